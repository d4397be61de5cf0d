// The loops that touch the arrays: plain loops over contiguous doubles, in
// increasing index order, with no calls inside. They live in a translation
// unit of their own so that their code can be checked and tuned alone.
#ifndef MEMBW_KERNELS_H
#define MEMBW_KERNELS_H

#include <cstdint>

// a = 1, b = 2, c = 0: the first touch of every element.
void kernel_initialise(double* a, double* b, double* c, int32_t n);
// a = 2 a: the pass that gives the timing estimate.
void kernel_double(double* a, int32_t n);

void kernel_copy(double* c, const double* a, int32_t n);                        // c = a
void kernel_scale(double* b, const double* c, double scalar, int32_t n);        // b = s c
void kernel_add(double* c, const double* a, const double* b, int32_t n);        // c = a + b
void kernel_triad(double* a, const double* b, const double* c, double scalar, int32_t n);  // a = b + s c

// The checksums: sums[0], sums[1], sums[2] = the sums of a, b, c over [0, n),
// each accumulated in index order.
void kernel_checksums(const double* a, const double* b, const double* c, int32_t n, double* sums);

#endif
