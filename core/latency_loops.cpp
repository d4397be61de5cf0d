// Built with -O3, -fno-tree-loop-distribute-patterns and -ffp-contract=off,
// as the kernels. The empty volatile statement in the idle turns keeps the
// compiler from dropping or folding their loop; it emits nothing.
#include "core/latency_loops.h"

const void* chase(const void* start, int64_t loads) {
    const void* const* p = static_cast<const void* const*>(start);
    for (int64_t i = 0; i < loads; ++i) p = static_cast<const void* const*>(*p);
    return p;
}

void idle_turns(int64_t turns) {
    for (int64_t turn = 0; turn < turns; ++turn) __asm__ __volatile__("");
}
