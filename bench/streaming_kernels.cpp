// Built like kernels.cpp: -O3, -fno-tree-loop-distribute-patterns and
// -ffp-contract=off, so the triad rounds its product before the sum and
// gives the plain kernel's values bit for bit.
//
// A streaming store writes a whole 16-byte pair and wants it aligned: each
// loop stores plainly up to the first aligned element, streams pairs, and
// stores the last odd element plainly. The final fence orders the streamed
// stores before whatever the caller does next (another thread reading them).
#include "bench/streaming_kernels.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#define MEMBW_STREAMING 1
#else
#define MEMBW_STREAMING 0
#endif

namespace {

// Elements before the first 16-byte boundary (0 or 1 for aligned doubles).
inline int32_t unaligned_head(const double* x, int32_t n) {
    const int32_t head = (reinterpret_cast<uintptr_t>(x) & 15) != 0 ? 1 : 0;
    return head < n ? head : n;
}

}  // namespace

bool streaming_stores_available() {
    return MEMBW_STREAMING != 0;
}

#if MEMBW_STREAMING

void kernel_copy_nt(double* __restrict c, const double* __restrict a, int32_t n) {
    int32_t j = unaligned_head(c, n);
    if (j == 1) c[0] = a[0];
    for (; j + 2 <= n; j += 2) _mm_stream_pd(c + j, _mm_loadu_pd(a + j));
    if (j < n) c[j] = a[j];
    _mm_sfence();
}

void kernel_scale_nt(double* __restrict b, const double* __restrict c, double scalar, int32_t n) {
    const __m128d s = _mm_set1_pd(scalar);
    int32_t j = unaligned_head(b, n);
    if (j == 1) b[0] = scalar * c[0];
    for (; j + 2 <= n; j += 2) _mm_stream_pd(b + j, _mm_mul_pd(s, _mm_loadu_pd(c + j)));
    if (j < n) b[j] = scalar * c[j];
    _mm_sfence();
}

void kernel_add_nt(double* __restrict c, const double* __restrict a, const double* __restrict b, int32_t n) {
    int32_t j = unaligned_head(c, n);
    if (j == 1) c[0] = a[0] + b[0];
    for (; j + 2 <= n; j += 2) _mm_stream_pd(c + j, _mm_add_pd(_mm_loadu_pd(a + j), _mm_loadu_pd(b + j)));
    if (j < n) c[j] = a[j] + b[j];
    _mm_sfence();
}

void kernel_triad_nt(double* __restrict a, const double* __restrict b, const double* __restrict c,
                     double scalar, int32_t n) {
    const __m128d s = _mm_set1_pd(scalar);
    int32_t j = unaligned_head(a, n);
    if (j == 1) a[0] = b[0] + scalar * c[0];
    for (; j + 2 <= n; j += 2)
        _mm_stream_pd(a + j, _mm_add_pd(_mm_loadu_pd(b + j), _mm_mul_pd(s, _mm_loadu_pd(c + j))));
    if (j < n) a[j] = b[j] + scalar * c[j];
    _mm_sfence();
}

#else

void kernel_copy_nt(double* __restrict c, const double* __restrict a, int32_t n) {
    for (int32_t j = 0; j < n; ++j) c[j] = a[j];
}

void kernel_scale_nt(double* __restrict b, const double* __restrict c, double scalar, int32_t n) {
    for (int32_t j = 0; j < n; ++j) b[j] = scalar * c[j];
}

void kernel_add_nt(double* __restrict c, const double* __restrict a, const double* __restrict b, int32_t n) {
    for (int32_t j = 0; j < n; ++j) c[j] = a[j] + b[j];
}

void kernel_triad_nt(double* __restrict a, const double* __restrict b, const double* __restrict c,
                     double scalar, int32_t n) {
    for (int32_t j = 0; j < n; ++j) a[j] = b[j] + scalar * c[j];
}

#endif

int64_t kernel_count_mismatches(const double* __restrict x, double expected, int32_t n) {
    int64_t mismatches = 0;
    for (int32_t j = 0; j < n; ++j) mismatches += x[j] != expected ? 1 : 0;
    return mismatches;
}
