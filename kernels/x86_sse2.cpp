// The loops with 16-byte SSE2 vectors, the baseline of x86-64: built
// without wider flags.
#include <emmintrin.h>

#include <cstdint>

#define MEMBW_ISA sse2
#define VECTOR __m128d
#define WIDTH 2
#define VLOAD(p) _mm_loadu_pd(p)
#define VSTORE(p, v) _mm_storeu_pd(p, v)
// Unlike the load and store above, this one faults unless p is 16-byte aligned.
#define VSTREAM(p, v) _mm_stream_pd(p, v)
#define VSPILL(p, v) _mm_storeu_pd(p, v)
// Adds the high lane to the low one: (1, 2) gives 3.
#define VSUM(v) _mm_cvtsd_f64(_mm_add_sd(v, _mm_unpackhi_pd(v, v)))
#define VSET1(x) _mm_set1_pd(x)
#define VZERO _mm_setzero_pd()
#define ADD(x, y) _mm_add_pd(x, y)
#define MUL(x, y) _mm_mul_pd(x, y)
#define STREAM_FENCE() _mm_sfence()

#define VINDEX int64_t
#define VSTRIDE_INDEX(stride) (stride)
// With stride 3 this pairs p[0] and p[3]; index is not used.
#define VGATHER(p, stride, index) _mm_loadh_pd(_mm_load_sd(p), (p) + (stride))
// Moves the double's bits unchanged through an integer register to stream eight bytes.
#define VSTREAM1(p, x) _mm_stream_si64(reinterpret_cast<long long*>(p), _mm_cvtsi128_si64(_mm_castpd_si128(_mm_set_sd(x))))

#include "kernels/loops.h"
