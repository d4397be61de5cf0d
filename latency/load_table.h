// The load kernels of the loaded latency, as one table: a new kernel is one
// entry. Each moves whole cache lines of its arrays per turn.
#ifndef MEMBW_LATENCY_LOAD_TABLE_H
#define MEMBW_LATENCY_LOAD_TABLE_H

#include "latency/loops.h"

struct LoadKernel {
    const char* name;   // as --load names it
    LoadLoop plain;     // plain stores
    LoadLoop nt;        // non-temporal stores; null for a kernel that stores nothing
    int arrays;         // arrays it touches, each a cache line (64 bytes) a turn
};

extern const LoadKernel LOAD_KERNELS[];
extern const int LOAD_KERNEL_COUNT;

// The entry of this name, or -1.
int load_kernel_index(const char* name);

#endif
