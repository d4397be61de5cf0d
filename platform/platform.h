// The operating-system services membw uses, and nothing else. One file per
// operating system implements them (posix.cpp, win32.cpp); no other part of
// the program includes an operating-system header.
#ifndef MEMBW_PLATFORM_H
#define MEMBW_PLATFORM_H

#include <cstddef>
#include <cstdint>

// Local time of day, as the wall clock needs it.
struct PlatformTime {
    int hour;         // 0-23
    int minute;       // 0-59
    int second;       // 0-59
    int millisecond;  // 0-999
};
void platform_local_time(PlatformTime* now);

// Local time of day at the finest resolution the system keeps (for the fine
// clock): nanoseconds of the real-time clock on POSIX, the precise system
// time (100 ns units) on Windows, made local as platform_local_time does.
struct PlatformFineTime {
    int hour;         // 0-23
    int minute;       // 0-59
    int second;       // 0-59
    long nanosecond;  // 0-999999999
};
void platform_local_time_fine(PlatformFineTime* now);

// Asks the system to back [start, start + bytes) with large pages where it
// can: fewer address-translation misses in the kernels and far fewer page
// faults on the first touch. Advice only, given before the memory is first
// touched; a system that declines (or has no such pages) changes nothing.
void platform_prefer_large_pages(void* start, size_t bytes);
// The opposite advice: small pages only for [start, start + bytes), where a
// measurement wants the address translation's share in it.
void platform_avoid_large_pages(void* start, size_t bytes);

// Standard output and standard error.
enum PlatformChannel { PLATFORM_OUTPUT, PLATFORM_ERROR };

// Writes the n bytes to the channel, completing short writes and retrying
// interrupted ones. A line goes out in one system write whenever the system
// takes it whole. Returns 0, or the platform's error number of the failure;
// what a file took of the bytes past its old end before failing is then cut
// off again, and its own bytes stay.
// Safe to call from an event handler, where it gives up after about
// MEMBW_EVENT_WRITE_SECONDS (a channel nobody reads must not keep the event
// from ending the program).
int platform_write(PlatformChannel channel, const char* bytes, size_t n);

// Reads up to capacity bytes of standard input and never takes a byte after
// the first LF it delivers, so whoever shares the input finds the rest.
// Returns the number of bytes read (> 0), 0 at the end of the input, or -1
// with *error set to the platform's error number.
long platform_read_input(char* buffer, size_t capacity, int* error);

// The platform's text for an error number, without any line end, cut to
// fit capacity and NUL-terminated (nothing at all for a zero capacity).
// Returns its length.
size_t platform_error_text(int error, char* buffer, size_t capacity);

// Makes standard input, output and error the program's own before the run:
// on POSIX a reader that goes away (EPIPE) or a file at its size limit
// (EFBIG) then fails the write instead of ending the process unannounced.
void platform_take_over_standard_streams();

// Ends the process at once with status, as the caller computed it. Where
// statuses hold 8 bits (POSIX) the low byte is what the parent sees.
[[noreturn]] void platform_exit(uint32_t status);

// Ends the process the way this platform ends a program interrupted from
// the console, so that callers never take it for a finished run.
[[noreturn]] void platform_exit_interrupted();

// Console events that end the run.
enum PlatformEvent { EVENT_INTERRUPT, EVENT_BREAK, EVENT_CLOSE };

// Installs handler for the console events. It runs in signal (or event
// thread) context: it may only call platform_write and the platform_exit
// routines, with text prepared beforehand. An event the process started
// with ignored (on POSIX, its signal at SIG_IGN) stays ignored; other
// events keep the action they started with.
void platform_install_event_handler(void (*handler)(PlatformEvent event));

// The processor exceptions the guard reports; any other keeps the system's
// default handling.
enum PlatformFault {
    PLATFORM_FAULT_ACCESS_VIOLATION,       // a read or write where no memory may be touched
    PLATFORM_FAULT_INTEGER_DIVIDE_BY_ZERO,
    PLATFORM_FAULT_IN_PAGE_ERROR,          // a mapped page the system cannot bring in
    PLATFORM_FAULT_ILLEGAL_INSTRUCTION,
    PLATFORM_FAULT_STACK_OVERFLOW,
};

// One frame of a traceback: the file name of the image holding the code
// (no folders) and the frame's address in 32 bits: on 32-bit Windows the
// address itself (every address fits, and a program loads where it was
// linked); on POSIX its offset inside the image, which fits however wide
// addresses are and stays the same wherever the image is loaded.
struct PlatformFrame {
    char image[64];
    uint32_t address;
};

// Opaque machine state of a fault, handed from the guard to the backtrace.
struct PlatformFaultContext;

// Runs body; a processor exception inside it calls on_fault (on a stack of
// its own, so even a stack overflow is reported), which must not return.
// A second exception while on_fault runs ends the process as the system
// ends a program that does not handle it.
void platform_run_guarded(void (*body)(),
                          void (*on_fault)(PlatformFault fault, const PlatformFaultContext* context));

// Walks the call stack, innermost first, from the faulting instruction of
// context, or from the caller when context is null. Returns the frames
// stored, at most max.
int platform_backtrace(const PlatformFaultContext* context, PlatformFrame* frames, int max);

// Reserves bytes of zero-filled memory starting on an alignment boundary (a
// power of two, at least a page), without touching it: its pages are placed
// where they are first touched. Returns null when the system refuses. The
// all-core programs' arrays come from it, and membw's where no program image
// holds them (64-bit Windows).
void* platform_reserve_memory(size_t bytes, size_t alignment);
void platform_release_memory(void* start, size_t bytes);

#endif
