// The loops only the all-core sweep runs: the four kernels with stores that
// bypass the caches, and the count of elements that differ from a value.
// Plain loops with no calls inside, like kernels.h, in a translation unit
// of their own.
#ifndef MEMBW_STREAMING_KERNELS_H
#define MEMBW_STREAMING_KERNELS_H

#include <cstdint>

// The same arithmetic as kernel_copy, kernel_scale, kernel_add and
// kernel_triad, element for element, but with non-temporal (streaming)
// stores where the processor has them (SSE2), plain stores elsewhere.
void kernel_copy_nt(double* c, const double* a, int32_t n);                        // c = a
void kernel_scale_nt(double* b, const double* c, double scalar, int32_t n);        // b = s c
void kernel_add_nt(double* c, const double* a, const double* b, int32_t n);        // c = a + b
void kernel_triad_nt(double* a, const double* b, const double* c, double scalar, int32_t n);  // a = b + s c

// Whether the _nt kernels really store around the caches in this build.
bool streaming_stores_available();

// How many of x[0, n) differ from expected.
int64_t kernel_count_mismatches(const double* x, double expected, int32_t n);

#endif
