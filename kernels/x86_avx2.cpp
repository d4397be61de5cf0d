// The loops with 32-byte AVX2 vectors: this translation unit alone is
// built with -mavx2, and its loops run only where the processor and the
// operating system support them.
#include <immintrin.h>

#include <cstdint>

#define MEMBW_ISA avx2
#define VECTOR __m256d
#define WIDTH 4
#define VLOAD(p) _mm256_loadu_pd(p)
#define VSTORE(p, v) _mm256_storeu_pd(p, v)
#define VSTREAM(p, v) _mm256_stream_pd(p, v)
#define VSPILL(p, v) _mm256_storeu_pd(p, v)
#define VSET1(x) _mm256_set1_pd(x)
#define VZERO _mm256_setzero_pd()
#define ADD(x, y) _mm256_add_pd(x, y)
#define MUL(x, y) _mm256_mul_pd(x, y)
#define STREAM_FENCE() _mm_sfence()

#include "kernels/loops.h"
