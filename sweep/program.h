// membw-sweep from the command line to the results, in steps that a build
// spanning several processes reuses around its own hooks.
#ifndef MEMBW_SWEEP_PROGRAM_H
#define MEMBW_SWEEP_PROGRAM_H

#include <hwloc.h>

#include <string>
#include <vector>

#include "sweep/engine.h"
#include "sweep/options.h"
#include "sweep/results.h"

// Exit statuses.
constexpr int SWEEP_SUCCESS = 0;
constexpr int SWEEP_FAILURE = 1;    // the arrays' check, memory, threads, a result file
constexpr int SWEEP_BAD_USAGE = 2;  // the command line; nothing was run

// The processing units this process may run on: the machine's allowed set
// narrowed to the process's current binding (taskset, a batch system).
// The caller destroys it with hwloc_bitmap_free.
hwloc_bitmap_t process_allowed_set(hwloc_topology_t topology);

MachineLimits machine_limits(const MachineFacts& facts);

// The points, stores and placement the options ask for.
SweepPlan sweep_plan(const SweepOptions& options, hwloc_topology_t topology, hwloc_const_cpuset_t allowed);

// program + ": " + text + LF on standard error; complain says it as
// "membw-sweep".
void complain_as(const char* program, const std::string& text);
void complain(const std::string& text);

// Why a result file the options name cannot be written, or "" when every
// one can; check_result_files complains of it: SWEEP_SUCCESS or
// SWEEP_FAILURE.
std::string result_files_problem(const SweepOptions& options);
std::string result_files_problem(const std::string& json_path, const std::string& csv_path);
int check_result_files(const SweepOptions& options);

// text on standard output, or text into the file at path ("-": standard
// output; empty: nowhere) as a whole. SWEEP_SUCCESS, or SWEEP_FAILURE
// after complaining as program.
int write_output(const std::string& text, const char* program = SWEEP_PROGRAM);
int write_result(const std::string& path, const std::string& text, const char* program = SWEEP_PROGRAM);

// The table on standard output (unless a result goes there), then the JSON
// and CSV files. SWEEP_SUCCESS, or SWEEP_FAILURE after complaining.
int write_results(const SweepOptions& options, const MachineFacts& machine, const std::vector<SweepRecord>& records);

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

// The whole program on one process; returns its exit status.
int sweep_main(int argc, const char* const argv[]);

#endif
