/*
 * Pairs each load's name with its plain and streaming loops, and finds an entry by a linear,
 * case-sensitive search that returns the first match.
 */
#include "latency/load_table.h"

#include <cstring>

const LoadKernel LOAD_KERNELS[] = {
    {"read", load_read, nullptr, 1},
    {"copy", load_copy, load_copy_nt, 2},
    {"triad", load_triad, load_triad_nt, 3},
    {"write", load_write, load_write_nt, 1},
};
const int LOAD_KERNEL_COUNT = sizeof LOAD_KERNELS / sizeof LOAD_KERNELS[0];

int load_kernel_index(const char* name) {
    for (int k = 0; k < LOAD_KERNEL_COUNT; ++k)
        if (std::strcmp(LOAD_KERNELS[k].name, name) == 0) return k;
    return -1;
}
