// The console integer entry: one free-form integer read from standard input,
// the program's only input. The scanner reads through a byte source, so it
// can be driven from memory; read_free_integer drives it from standard
// input and turns a failure into its run-time message.
#ifndef MEMBW_ENTRY_H
#define MEMBW_ENTRY_H

#include <cstddef>
#include <cstdint>

// Where the scanner's bytes come from. read behaves as platform_read_input:
// up to capacity bytes, never one after the first LF it delivers; returns
// the count (> 0), 0 at the end of the input, or -1 with *error set.
struct ByteSource {
    long (*read)(void* context, char* buffer, size_t capacity, int* error);
    void* context;
};

// How one entry ended.
enum EntryResult {
    ENTRY_STORED,            // the value read is in the target
    ENTRY_UNCHANGED,         // a null value or a slash: the target is as it was
    ENTRY_END_OF_FILE,       // the input ended before a value
    ENTRY_READ_ERROR,        // the source failed
    ENTRY_SYNTAX_ERROR,      // a character or an arrangement no value has
    ENTRY_CONVERSION_ERROR,  // well formed, but no 32-bit value
    ENTRY_RECORD_TOO_LONG,   // a number with more digits than can be counted
};

// Longest delimited text the entry collects; one character more is a
// syntax error.
constexpr long DELIMITED_TEXT_LIMIT = 2049;

// Scans one entry from source, starting on a new line. Stores into *target
// only for ENTRY_STORED. For ENTRY_READ_ERROR, *platform_error holds the
// source's error number. After a value, a null value or a slash the line is
// consumed to its LF, and nothing after that LF is asked for. A failure
// ends the entry where it is found: the source is not asked for the rest of
// that line, so an endless or slow line cannot hold the failure back.
EntryResult scan_free_integer(const ByteSource& source, int32_t* target, int* platform_error);

// One entry from standard input. Returns with the value stored in *target,
// or *target unchanged for a null value or a slash; any failure ends the
// process with its run-time message for unit -4 "CONIN$".
void read_free_integer(int32_t* target);

#endif
