// What every all-core program does with its results: the exit statuses,
// complaints on standard error, the result files a table of them names
// (checked before the run, written after it) and the progress line.
#ifndef MEMBW_CORE_OUTPUTS_H
#define MEMBW_CORE_OUTPUTS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/engine.h"

// Exit statuses.
constexpr int CORE_SUCCESS = 0;
constexpr int CORE_FAILURE = 1;    // the arrays' check, memory, threads, a result file
constexpr int CORE_BAD_USAGE = 2;  // the command line; nothing was run

// program + ": " + text + LF on standard error.
void complain_as(const char* program, const std::string& text);

// standard output gets text, or program complains: CORE_SUCCESS or
// CORE_FAILURE.
int write_output(const std::string& text, const char* program);

// A result file the options may name: its option, where the options keep
// its path (empty: none; "-": standard output), and what makes its text
// from the program's results. A program's table of them drives both the
// check of its result files before the run and their writing after it.
// Each program has options of its own, so both the options and the
// results reach the table's routines untyped.
struct ResultFile {
    const char* option;
    const std::string& (*path)(const void* options);
    std::string (*text)(const void* results);
};

// The path routine of a table row for the options' member holding it.
template <class Options, std::string Options::*member>
const std::string& option_path(const void* options) {
    return static_cast<const Options*>(options)->*member;
}

// The result files the options name checked before the run. A path naming
// one of the process's descriptors (see platform_stream_descriptor) is a
// stream, written in place as "-" is; any other is a file, replaced whole.
// Two results on one file (as a link, another spelling) or one stream are a
// bad command line; a link whose target is missing, a file that cannot be
// made or that the user may not write, or a stream not open for writing, a
// failure. Returns CORE_SUCCESS, or the status after program has complained
// of it.
int check_result_files(const char* program, const void* options, const ResultFile* files, size_t count);

// The table on standard output (unless a result goes to that stream), then each
// result file the options name. CORE_SUCCESS, or CORE_FAILURE after
// program has complained.
int write_result_files(const char* program, const void* options, const ResultFile* files, size_t count,
                       const std::string& table, const void* results);

// A progress line on standard error, when it is a terminal and the sweep
// has run for more than a second: the hook to pass as SweepHooks::progress
// with a ProgressLine as its context, and the end that erases the line.
struct ProgressLine {
    bool terminal;
    uint64_t start_ns;
    int drawn_point;  // -1: nothing on the line
};
ProgressLine progress_line_start();
void draw_progress(int point, int points, const SweepPoint& at, void* line);
void erase_progress(ProgressLine* line);

#endif
