// The measurement: for each point of a sweep (a thread count and an array
// size) the threads are started and pinned, each touches its own slice of
// the three arrays first, and every kernel the plan names is timed over all
// slices at once, pass after pass, with the loops of the plan's vector
// width; then the arrays (and the sums of the kernels that sum) are checked
// against the table's scalar model.
//
// A caller that spans several processes (one per machine or per memory
// domain) supplies hooks: all of them start each pass together and the
// pass time is combined over all of them.
#ifndef MEMBW_CORE_ENGINE_H
#define MEMBW_CORE_ENGINE_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "core/options.h"
#include "core/records.h"

// The region that holds a point's three arrays: b, then c, then a, each
// starting on a cache line. A processor tells a load from the stores still
// in flight before it by the low 12 bits of their addresses at first (4K
// aliasing): a load that shares them with a store waits for it. So, modulo
// MEMBW_SWEEP_ALIAS_BYTES, the arrays' starts lie a third of that apart
// (MEMBW_SWEEP_ARRAY_SPACING_LINES lines): b at 0, c at one third, a at two.
// Whichever array a kernel stores and whichever it loads, element j's store
// then shares those bits only with loads at least a third of 4 KiB (21
// lines) ahead of it, forward or backward, beyond the loads in flight; and
// elements j of the three never fall on the same cache set when the size
// is a power of two. Arrays of a large page (the region's alignment) or
// more start an odd number of large pages apart beyond that: elements j of
// the three then differ in the address bit of the large page, where arrays
// a power of two long would otherwise agree in every bit from the page's
// up to their length's, and streams that agree in those bits slow one
// another in memory.
constexpr int64_t SWEEP_LINE_ELEMENTS = 8;  // a thread's share is whole cache lines
struct ArrayLayout {
    int64_t b, c, a;  // each array's first element, in elements from the region's start
    uint64_t bytes;   // of the region
};
// The layout of three arrays of array_bytes each (a multiple of 8).
inline ArrayLayout array_layout(int64_t array_bytes) {
    constexpr int64_t PERIOD = MEMBW_SWEEP_ALIAS_BYTES / 8;  // in elements
    constexpr int64_t SPACING = MEMBW_SWEEP_ARRAY_SPACING_LINES * SWEEP_LINE_ELEMENTS;
    static_assert(MEMBW_SWEEP_ALIAS_BYTES % (8 * SWEEP_LINE_ELEMENTS) == 0 && SPACING > 0 &&
                      3 * SPACING <= PERIOD,
                  "three arrays spaced MEMBW_SWEEP_ARRAY_SPACING_LINES lines apart fit in MEMBW_SWEEP_ALIAS_BYTES");
    const int64_t lines = (array_bytes / 8 + SWEEP_LINE_ELEMENTS - 1) / SWEEP_LINE_ELEMENTS * SWEEP_LINE_ELEMENTS;
    constexpr int64_t LARGE_PAGE = MEMBW_SWEEP_REGION_ALIGNMENT / 8;
    static_assert(MEMBW_SWEEP_REGION_ALIGNMENT % MEMBW_SWEEP_ALIAS_BYTES == 0,
                  "a large page is a whole number of aliasing periods");
    // The least distance from one start to the next that holds an array
    // and is SPACING past a multiple of PERIOD; from a large page on, past
    // an odd multiple of the large page.
    int64_t stride = lines <= SPACING ? SPACING : (lines - SPACING + PERIOD - 1) / PERIOD * PERIOD + SPACING;
    if (lines >= LARGE_PAGE) {
        const int64_t pages = (lines + LARGE_PAGE - 1) / LARGE_PAGE;
        stride = (pages % 2 == 0 ? pages + 1 : pages) * LARGE_PAGE + SPACING;
    }
    ArrayLayout layout;
    layout.b = 0;
    layout.c = stride;
    layout.a = 2 * stride;
    layout.bytes = static_cast<uint64_t>(layout.a + lines) * 8;
    return layout;
}
// Bytes of the region holding the three arrays of array_bytes each.
inline uint64_t region_bytes(int64_t array_bytes) { return array_layout(array_bytes).bytes; }

struct SweepPoint {
    int threads;
    int64_t array_bytes;  // of one array, a multiple of 8
    // Operating-system indices of the processing units threads 0, 1, ...
    // are pinned to (placement_plan); empty: threads are left unpinned.
    std::vector<int> processing_units;
};

struct SweepPlan {
    std::vector<SweepPoint> points;
    std::vector<SweepKernel> kernels;  // timed in this order in every pass
    KernelIsa isa;                     // whose loops run; the processor must have it
    // --isa auto: at each point and kind of store, a kernel runs the
    // narrower width of the processor's that is clearly faster there, if
    // one is (narrower_width; in memory tried for the forward walk only);
    // its record says which ran.
    bool narrower_if_faster = false;
    std::vector<StoreKind> stores;     // each a set of rows of its own, in this order
    // The ways the kernels walk the arrays, each a set of rows of its own
    // (outermost, in this order).
    std::vector<AccessPattern> patterns = {AccessPattern{}};
    int reps;                       // timed passes of each kernel per point and kind of store
    BindPolicy bind;                // recorded with the results
    // How long one timing of a kernel lasts at least; 0: the build's
    // MEMBW_SWEEP_TIMING_TARGET_NS. A shorter one makes a quicker run.
    int64_t timing_target_ns = 0;
    // --until-clean: the run's seconds left to measure a disturbed span (a
    // kind of store and pattern at a point) again until it is judged clean,
    // shared by the run's sweeps and spent as they go; a span started with
    // some left runs to its end. Null: each span is measured once.
    double* clean_seconds_left = nullptr;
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
    // returns whether every process did, so that all stop together. Under
    // --until-clean also whether this process is done with a span (clean,
    // or no time left), so that all measure it again together.
    bool (*combine_check)(bool passed, void* context);
    // Between passes, never inside one: where the sweep is, for a
    // progress line. point counts from 0.
    void (*progress)(int point, int points, const SweepPoint& at, void* context);
    // Right after the arrays' region is reserved, before its first touch
    // (binding the whole region to a memory domain), and right after the
    // first touch (checking where the pages of the arrays landed: the
    // arrays in the order of their addresses, count of them, bytes each;
    // the region between them is never touched): false with *failure set
    // stops the run there.
    bool (*place_memory)(void* region, size_t bytes, std::string* failure, void* context);
    bool (*check_memory)(const void* const* arrays, int count, size_t bytes, std::string* failure, void* context);
    void* context;
};

// Runs the plan and appends a record per kernel, kind of store, pattern and
// point to *records, in that order within a point (patterns outermost, then
// kinds of store, then kernels in the plan's order); a span measured again
// keeps the timings and counters of its last attempt. RANDOM's index is made
// once per point, before any timing: each thread shuffles the lines of its
// own slice (a permutation fixed by MEMBW_SWEEP_RANDOM_SEED and the slice). Returns true, or false with
// *failure set (memory not obtained, a thread not pinned, the arrays'
// check failed) and the run stopped there.
bool run_sweep(const SweepPlan& plan, const SweepHooks& hooks, std::vector<SweepRecord>* records,
               std::string* failure);

// Elements [begin, end) of the arrays.
struct SliceRange {
    int64_t begin, end;
};
// Part part (from 0) of the slice [begin, end) cut in parts of share of it
// each (0 < share <= 1, part < 1 / share), whole cache lines from the
// slice's start: where a width is tried in memory, each trial walks a part
// no trial walked before it, so that none finds its data in the caches.
// At least a line, where the slice has one.
inline SliceRange trial_part(int64_t begin, int64_t end, double share, int part) {
    const int64_t lines = (end - begin) / SWEEP_LINE_ELEMENTS;
    const int64_t part_lines = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(lines) * share));
    const int64_t first = std::min(begin + part * part_lines * SWEEP_LINE_ELEMENTS, end);
    return SliceRange{first, std::min(first + part_lines * SWEEP_LINE_ELEMENTS, end)};
}

// The width a kernel runs at under --isa auto, from the best seconds of its
// trials at each width (seconds[isa]; 0 or less: not tried): the widest,
// unless the fastest width tried is narrower and the widest took at least
// 1 + margin times as long as it.
KernelIsa narrower_width(KernelIsa widest, const double seconds[KERNEL_ISAS], double margin);

// The table's loop of kernel at width isa with stores of that kind.
inline KernelLoop sweep_loop(SweepKernel kernel, KernelIsa isa, StoreKind stores) {
    return KERNEL_TABLE[kernel].loops[isa][stores == STORES_NT ? KERNEL_NT_STORES : KERNEL_PLAIN_STORES];
}
// The same for a pattern other than FORWARD (null for FORWARD).
inline KernelWalk sweep_walk(SweepKernel kernel, KernelIsa isa, StoreKind stores, SweepPattern pattern) {
    return KERNEL_TABLE[kernel].walks[pattern][isa][stores == STORES_NT ? KERNEL_NT_STORES : KERNEL_PLAIN_STORES];
}
// What a thread runs after its last repeat of one of these loops, before
// its clock stops: the width's fence of its nt loops, null for plain stores.
inline KernelFence sweep_fence(KernelIsa isa, StoreKind stores) {
    return stores == STORES_NT ? KERNEL_ISA_TABLE[isa].store_fence : nullptr;
}

// A STRIDE walk over the slice [begin, end) of the arrays touches the
// elements whose index is a multiple of stride: the first of them is
// stride_start(begin, stride) elements into the slice.
inline int64_t stride_start(int64_t begin, int64_t stride) {
    return (stride - begin % stride) % stride;
}

// The scalar the kernels use (s in the table's formulas).
// Above zero, as the first values are (KERNEL_FIRST_A...): no kernel then
// stores zeros.
constexpr double SWEEP_SCALAR = 3.0;  // as membw's 1.5 x a[0], with a = 2 after the first touch

// What the arrays hold after passes passes of kernels from the first touch,
// each pass running every kernel in turn, runs[i] times kernels[i] (its
// repeats and, where it has one, its untimed first run): values[0, 1, 2]
// is every element of a, b and c; summed[kernel] the value each element
// added to the last sum of a SUMS kernel (untouched for the others).
// Computed by the table's scalar model, as the loops compute them.
void expected_values(const std::vector<SweepKernel>& kernels, int passes, const int64_t* runs, double values[3],
                     double summed[SWEEP_KERNELS]);

// What the options are checked against on this machine: its facts, the
// memory this process can take (free memory, its memory cgroup's limit,
// RLIMIT_AS: the least) and the widths its processor runs.
MachineLimits machine_limits(const MachineFacts& facts);

// The platform's text for an error number, for a failure message.
std::string error_text(int error);

#endif
