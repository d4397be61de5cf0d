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
#define VSUM2(h) _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)))
#define VSUM(v) VSUM2(_mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1)))
#define VSET1(x) _mm256_set1_pd(x)
#define VZERO _mm256_setzero_pd()
#define ADD(x, y) _mm256_add_pd(x, y)
#define MUL(x, y) _mm256_mul_pd(x, y)
#define STREAM_FENCE() _mm_sfence()

// A stride's vectors from single loads, two pairs joined: AVX2's gather
// is slower than its single loads in L1 (from L2 on, both wait on the
// lines alike).
#define VINDEX int64_t
#define VSTRIDE_INDEX(stride) (stride)
#define VGATHER(p, stride, index) \
    _mm256_set_m128d(_mm_loadh_pd(_mm_load_sd((p) + 2 * (stride)), (p) + 3 * (stride)), _mm_loadh_pd(_mm_load_sd(p), (p) + (stride)))
#define VSTREAM1(p, x) _mm_stream_si64(reinterpret_cast<long long*>(p), _mm_cvtsi128_si64(_mm_castpd_si128(_mm_set_sd(x))))

#include "kernels/loops.h"
