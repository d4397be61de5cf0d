// The loops with 64-byte AVX-512 vectors: this translation unit alone is
// built with -mavx512f, and its loops run only where the processor and the
// operating system support them.
#include <immintrin.h>

#include <cstdint>

#define MEMBW_ISA avx512
#define VECTOR __m512d
#define WIDTH 8
#define VLOAD(p) _mm512_loadu_pd(p)
#define VSTORE(p, v) _mm512_storeu_pd(p, v)
#define VSTREAM(p, v) _mm512_stream_pd(p, v)
#define VSPILL(p, v) _mm512_storeu_pd(p, v)
#define VSET1(x) _mm512_set1_pd(x)
#define VZERO _mm512_setzero_pd()
#define ADD(x, y) _mm512_add_pd(x, y)
#define MUL(x, y) _mm512_mul_pd(x, y)
#define STREAM_FENCE() _mm_sfence()

#include "kernels/loops.h"
