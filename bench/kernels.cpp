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

// Three running sums side by side, each over its own array in index order:
// every checksum's last digits are those of the plain sum from the first
// element to the last, while the processor overlaps the three chains of
// additions (one pass instead of three, each bound by the latency of an add).
void kernel_checksums(const double* __restrict a, const double* __restrict b, const double* __restrict c,
                      int32_t n, double* sums) {
    double suma = 0.0;
    double sumb = 0.0;
    double sumc = 0.0;
    for (int32_t j = 0; j < n; ++j) {
        suma += a[j];
        sumb += b[j];
        sumc += c[j];
    }
    sums[0] = suma;
    sums[1] = sumb;
    sums[2] = sumc;
}
