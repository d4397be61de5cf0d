// Built with -fno-tree-loop-distribute-patterns, so that the compiler keeps
// these loops as loops instead of turning them into memcpy or memset calls,
// and with -ffp-contract=off like the rest of the program, so that the
// triad rounds its product before the sum.
#include "bench/kernels.h"

void kernel_initialise(double* __restrict a, double* __restrict b, double* __restrict c, int32_t n) {
    for (int32_t j = 0; j < n; ++j) {
        a[j] = 1.0;
        b[j] = 2.0;
        c[j] = 0.0;
    }
}

void kernel_double(double* __restrict a, int32_t n) {
    for (int32_t j = 0; j < n; ++j) a[j] = 2.0 * a[j];
}

void kernel_copy(double* __restrict c, const double* __restrict a, int32_t n) {
    for (int32_t j = 0; j < n; ++j) c[j] = a[j];
}

void kernel_scale(double* __restrict b, const double* __restrict c, double scalar, int32_t n) {
    for (int32_t j = 0; j < n; ++j) b[j] = scalar * c[j];
}

void kernel_add(double* __restrict c, const double* __restrict a, const double* __restrict b, int32_t n) {
    for (int32_t j = 0; j < n; ++j) c[j] = a[j] + b[j];
}

void kernel_triad(double* __restrict a, const double* __restrict b, const double* __restrict c,
                  double scalar, int32_t n) {
    for (int32_t j = 0; j < n; ++j) a[j] = b[j] + scalar * c[j];
}

double kernel_sum(const double* __restrict x, int32_t n) {
    // In index order, one running sum: the checksum's last digits are then
    // those of the plain sum from the first element to the last.
    double sum = 0.0;
    for (int32_t j = 0; j < n; ++j) sum += x[j];
    return sum;
}
