// The arrays' check, a plain loop built like the kernels.
#include <cstdint>

#include "kernels/table.h"

int64_t kernel_count_mismatches(const double* __restrict x, double expected, int64_t n) {
    int64_t mismatches = 0;
    for (int64_t j = 0; j < n; ++j) mismatches += x[j] != expected ? 1 : 0;
    return mismatches;
}
