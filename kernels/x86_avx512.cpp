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
#define VSUM2(h) _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)))
#define VSUM4(q) VSUM2(_mm_add_pd(_mm256_castpd256_pd128(q), _mm256_extractf128_pd(q, 1)))
// A half of v: the masked extract, as GCC 12's cast and plain extract warn
// of an uninitialised vector in their own header.
#define VHALF(v, half) _mm512_maskz_extractf64x4_pd(0xFF, v, half)
#define VSUM(v) VSUM4(_mm256_add_pd(VHALF(v, 0), VHALF(v, 1)))
#define VSET1(x) _mm512_set1_pd(x)
#define VZERO _mm512_setzero_pd()
#define ADD(x, y) _mm512_add_pd(x, y)
#define MUL(x, y) _mm512_mul_pd(x, y)
#define STREAM_FENCE() _mm_sfence()

#define VINDEX __m512i
#define VSTRIDE_INDEX(stride) \
    _mm512_set_epi64(7 * (stride), 6 * (stride), 5 * (stride), 4 * (stride), 3 * (stride), 2 * (stride), (stride), 0)
#define VGATHER(p, stride, index) _mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xFF, index, p, 8)
#define VSTREAM1(p, x) _mm_stream_si64(reinterpret_cast<long long*>(p), _mm_cvtsi128_si64(_mm_castpd_si128(_mm_set_sd(x))))

#include "kernels/loops.h"
