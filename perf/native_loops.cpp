// Built with -O3 -march=native and, like the kernels, with
// -fno-tree-loop-distribute-patterns (memcpy is a baseline of its own) and
// -ffp-contract=off (the same arithmetic as the kernels).
#include "perf/native_loops.h"

void native_initialise(double* __restrict a, double* __restrict b, double* __restrict c, int32_t n) {
    for (int32_t j = 0; j < n; ++j) {
        a[j] = 1.0;
        b[j] = 2.0;
        c[j] = 0.0;
    }
}

void native_double(double* __restrict a, int32_t n) {
    for (int32_t j = 0; j < n; ++j) a[j] = 2.0 * a[j];
}

void native_copy(double* __restrict c, const double* __restrict a, int32_t n) {
    for (int32_t j = 0; j < n; ++j) c[j] = a[j];
}

void native_scale(double* __restrict b, const double* __restrict c, double scalar, int32_t n) {
    for (int32_t j = 0; j < n; ++j) b[j] = scalar * c[j];
}

void native_add(double* __restrict c, const double* __restrict a, const double* __restrict b, int32_t n) {
    for (int32_t j = 0; j < n; ++j) c[j] = a[j] + b[j];
}

void native_triad(double* __restrict a, const double* __restrict b, const double* __restrict c,
                  double scalar, int32_t n) {
    for (int32_t j = 0; j < n; ++j) a[j] = b[j] + scalar * c[j];
}

void native_checksums(const double* __restrict a, const double* __restrict b, const double* __restrict c,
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
