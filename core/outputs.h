// What every all-core program does with its results: the exit statuses,
// complaints on standard error, the result files of its report's formats
// (checked before the run, written after it) and the progress line.
#ifndef MEMBW_CORE_OUTPUTS_H
#define MEMBW_CORE_OUTPUTS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/engine.h"
#include "core/formats.h"

// Exit statuses.
constexpr int CORE_SUCCESS = 0;
constexpr int CORE_FAILURE = 1;    // the arrays' check, memory, threads, a result file
constexpr int CORE_BAD_USAGE = 2;  // the command line; nothing was run

// program + ": " + text + LF on standard error.
void complain_as(const char* program, const std::string& text);

// Every thread's stack (see platform_provide_stacks): CORE_SUCCESS, or
// CORE_FAILURE after program has complained that the stack limit is too
// small to run.
int provide_stacks(const char* program);

// standard output gets text, or program complains: CORE_SUCCESS or
// CORE_FAILURE.
int write_output(const std::string& text, const char* program);

// The result files paths names checked before the run. A path naming one
// of the process's descriptors (see platform_stream_descriptor) is a
// stream, written in place as "-" is; any other is a file, replaced whole.
// Two results on one file (as a link, another spelling) or one stream are a
// bad command line; a link whose target is missing, a file that cannot be
// made or that the user may not write, or a stream not open for writing, a
// failure. Returns CORE_SUCCESS, or the status after program has complained
// of it.
int check_result_files(const char* program, const ResultPaths& paths);

// A result file of a program's own beside its report's formats (such as
// membw-report's page): its option and where the command line sends it
// ("" none, "-" standard output, else a path).
struct OwnResult {
    const char* option;
    std::string path;
};
// The same check over the formats' paths and the program's own results
// together: no two of them on one file or stream.
int check_result_files(const char* program, const ResultPaths& paths, const OwnResult* own, size_t own_count);

// The files a program reads (each with the option that names it) against
// its results: a result on an input's file (as a link, another spelling)
// is a bad command line, so that no output replaces what was read. Returns
// CORE_SUCCESS, or CORE_BAD_USAGE after program has complained.
int check_inputs_apart(const char* program, const OwnResult* inputs, size_t input_count, const ResultPaths& paths,
                       const OwnResult* own, size_t own_count);

// One result's text to path, as the formats' are written: a stream in
// place, a file replaced whole. CORE_SUCCESS, or CORE_FAILURE after
// program has complained.
int write_result_file(const char* program, const std::string& path, const std::string& text);

// The report's text on standard output (unless a result goes to that
// stream), then each format's result where paths sends it. CORE_SUCCESS, or
// CORE_FAILURE after program has complained.
int write_report(const char* program, const ResultPaths& paths, const Report& report);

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
