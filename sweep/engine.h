// The measurement: for each point of a sweep (a thread count and an array
// size) the threads are started and pinned, each touches its own slice of
// the three arrays first, and every kernel is timed over all slices at
// once, pass after pass; then the arrays are checked.
//
// A caller that spans several processes (one per machine or per memory
// domain) supplies hooks: all of them start each pass together and the
// pass time is combined over all of them.
#ifndef MEMBW_SWEEP_ENGINE_H
#define MEMBW_SWEEP_ENGINE_H

#include <cstdint>
#include <string>
#include <vector>

#include "sweep/records.h"

struct SweepPoint {
    int threads;
    int64_t array_bytes;  // of one array, a multiple of 8
    // Operating-system indices of the processing units threads 0, 1, ...
    // are pinned to (placement_plan); empty: threads are left unpinned.
    std::vector<int> processing_units;
};

struct SweepPlan {
    std::vector<SweepPoint> points;
    std::vector<StoreKind> stores;  // each a set of rows of its own, in this order
    int reps;                       // timed passes of each kernel per point and kind of store
    BindPolicy bind;                // recorded with the results
};

// Called on the thread that drives the run (thread 0), while every other
// thread waits for the pass. Any of them may be null.
struct SweepHooks {
    // Right before each pass starts: a barrier with the other processes.
    void (*before_pass)(void* context);
    // The pass's time in seconds on this process; returns the time that
    // counts (the longest over the processes).
    double (*combine_pass_time)(double seconds, void* context);
    // Whether this process succeeded, once each point's memory and threads
    // are set up and after each arrays' check of a point and kind of store;
    // returns whether every process did, so that all stop together.
    bool (*combine_check)(bool passed, void* context);
    // Between passes, never inside one: where the sweep is, for a
    // progress line. point counts from 0.
    void (*progress)(int point, int points, const SweepPoint& at, void* context);
    // Right after the arrays' region is reserved, before its first touch
    // (binding it to a memory domain), and right after the first touch
    // (checking where its pages landed): false with *failure set stops
    // the run there.
    bool (*place_memory)(void* region, size_t bytes, std::string* failure, void* context);
    bool (*check_memory)(const void* region, size_t bytes, std::string* failure, void* context);
    void* context;
};

// Runs the plan and appends a record per kernel, kind of store and point to
// *records, in that order within a point. Returns true, or false with
// *failure set (memory not obtained, a thread not pinned, the arrays'
// check failed) and the run stopped there.
bool run_sweep(const SweepPlan& plan, const SweepHooks& hooks, std::vector<SweepRecord>* records,
               std::string* failure);

// The values every element of a, b and c holds after passes passes of the
// four kernels from the first touch, computed as the kernels compute them.
void expected_values(int passes, double* a, double* b, double* c);

// The platform's text for an error number, for a failure message.
std::string error_text(int error);

#endif
