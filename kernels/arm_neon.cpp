// The loops with 16-byte NEON vectors, the baseline of aarch64. NEON has
// no streaming store the compiler offers: the nt loops store plainly, and
// the table says so (IsaEntry::streams). Their fence is a release barrier
// all the same (dmb ish), what the engine's once-a-run fence is there for:
// the stores done before the thread's clock stops and another thread reads.
#include <arm_neon.h>

#include <cstdint>

#define MEMBW_ISA neon
#define VECTOR float64x2_t
#define WIDTH 2
#define VLOAD(p) vld1q_f64(p)
#define VSTORE(p, v) vst1q_f64(p, v)
#define VSTREAM(p, v) vst1q_f64(p, v)
#define VSPILL(p, v) vst1q_f64(p, v)
#define VSUM(v) vaddvq_f64(v)
#define VSET1(x) vdupq_n_f64(x)
#define VZERO vdupq_n_f64(0.0)
#define ADD(x, y) vaddq_f64(x, y)
#define MUL(x, y) vmulq_f64(x, y)
#define STREAM_FENCE() __atomic_thread_fence(__ATOMIC_RELEASE)

#define VINDEX int64_t
#define VSTRIDE_INDEX(stride) (stride)
#define VGATHER(p, stride, index) vld1q_lane_f64((p) + (stride), vld1q_dup_f64(p), 1)
#define VSTREAM1(p, x) (*(p) = (x))

#include "kernels/loops.h"
