// The arrays' first touch and their check, plain loops built like the
// kernels.
#include <cstdint>

#include "kernels/table.h"

void kernel_first_touch(double* __restrict a, double* __restrict b, double* __restrict c, int64_t n) {
    for (int64_t j = 0; j < n; ++j) {
        a[j] = KERNEL_FIRST_A;
        b[j] = KERNEL_FIRST_B;
        c[j] = KERNEL_FIRST_C;
    }
}

int64_t kernel_count_mismatches(const double* __restrict x, double expected, int64_t n) {
    int64_t mismatches = 0;
    for (int64_t j = 0; j < n; ++j) mismatches += x[j] != expected ? 1 : 0;
    return mismatches;
}

int64_t kernel_count_stride_mismatches(const double* __restrict x, double touched, double untouched, int64_t n,
                                       int64_t stride) {
    // Every element against untouched, then the touched ones against
    // touched, less what the first loop counted of them.
    int64_t differ = 0;
    for (int64_t j = 0; j < n; ++j) differ += x[j] != untouched ? 1 : 0;
    int64_t counted = 0;
    int64_t wrong = 0;
    for (int64_t j = 0; j < n; j += stride) {
        counted += x[j] != untouched ? 1 : 0;
        wrong += x[j] != touched ? 1 : 0;
    }
    return differ - counted + wrong;
}
