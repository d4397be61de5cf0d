// The latency measurement's own loops: the pointer chase, and the idle turns a
// load thread spends between the cache lines it moves. The load itself runs
// the kernel table's loops (kernels/table.h). Plain loops with no calls
// inside, in a translation unit of their own built with -O3 like the
// kernels.
#ifndef MEMBW_CORE_LATENCY_LOOPS_H
#define MEMBW_CORE_LATENCY_LOOPS_H

#include <cstdint>

// Follows the chain from start for loads loads, each load's address the
// value the previous one read; returns where it stopped.
const void* chase(const void* start, int64_t loads);

// turns turns of an empty loop, which no compiler drops or folds.
void idle_turns(int64_t turns);

#endif
