// The loops of every kernel in the table, for one vector width: included
// once by each width's translation unit (x86_sse2.cpp, x86_avx2.cpp, ...),
// after it defines
//   MEMBW_ISA          the width's name in the loops' names (sse2, ...)
//   VECTOR, WIDTH      the vector type and its doubles
//   VLOAD(p), VSTORE(p, v), VSTREAM(p, v)   unaligned load, store, and the
//                      store around the caches (p aligned to the vector)
//   VSET1(x), VZERO, ADD(x, y), MUL(x, y), STREAM_FENCE()
//   VSPILL(p, v)       v into WIDTH doubles at p, for the final sum
// and nothing else, so that no inline function of a header is built here
// with wider instructions than the baseline.
//
// Each STORES kernel gets loop_<id>_plain_<isa> and loop_<id>_nt_<isa>:
// plain stores up to the first element aligned to the vector, then four
// vectors per step, then single vectors, then the scalar rest; the nt loop
// the same with streaming stores, and a fence at the end so that they are
// ordered before whatever the caller does next (another thread reading
// them). Each SUMS kernel gets loop_<id>_plain_<isa>, with eight
// independent vector sums.
#include "kernels/table.h"

#define MEMBW_PASTE_(id, stores, isa) loop_##id##_##stores##_##isa
#define MEMBW_LOOP_NAME(id, stores, isa) MEMBW_PASTE_(id, stores, isa)

#define LOAD_A VLOAD(a + k)
#define LOAD_B VLOAD(b + k)
#define LOAD_C VLOAD(c + k)
#define SCALAR_V scalar_vector

#define MEMBW_ALIGNED(p) ((reinterpret_cast<uintptr_t>(p) & (WIDTH * sizeof(double) - 1)) == 0)

#define MEMBW_STORE_LOOP(id, stores, STORE, FENCE, target, vector, scalar)                                   \
    double MEMBW_LOOP_NAME(id, stores, MEMBW_ISA)(double* __restrict a, double* __restrict b,                 \
                                                  double* __restrict c, double s, int64_t n) {                \
        (void)a;                                                                                              \
        (void)b;                                                                                              \
        (void)c;                                                                                              \
        const VECTOR scalar_vector = VSET1(s);                                                                \
        (void)scalar_vector;                                                                                  \
        int64_t j = 0;                                                                                        \
        for (; j < n && !MEMBW_ALIGNED(target + j); ++j) target[j] = scalar;                                  \
        for (; j + 4 * WIDTH <= n; j += 4 * WIDTH) {                                                          \
            int64_t k = j;                                                                                    \
            STORE(target + k, vector);                                                                        \
            k = j + WIDTH;                                                                                    \
            STORE(target + k, vector);                                                                        \
            k = j + 2 * WIDTH;                                                                                \
            STORE(target + k, vector);                                                                        \
            k = j + 3 * WIDTH;                                                                                \
            STORE(target + k, vector);                                                                        \
        }                                                                                                     \
        for (; j + WIDTH <= n; j += WIDTH) {                                                                  \
            const int64_t k = j;                                                                              \
            STORE(target + k, vector);                                                                        \
        }                                                                                                     \
        for (; j < n; ++j) target[j] = scalar;                                                                \
        FENCE;                                                                                                \
        return 0.0;                                                                                           \
    }

#define MEMBW_DEFINE_STORES(id, target, vector, scalar)                                                       \
    MEMBW_STORE_LOOP(id, plain, VSTORE, (void)0, target, vector, scalar)                                      \
    MEMBW_STORE_LOOP(id, nt, VSTREAM, STREAM_FENCE(), target, vector, scalar)

#define MEMBW_DEFINE_SUMS(id, target, vector, scalar)                                                         \
    double MEMBW_LOOP_NAME(id, plain, MEMBW_ISA)(double* __restrict a, double* __restrict b,                  \
                                                 double* __restrict c, double s, int64_t n) {                 \
        (void)a;                                                                                              \
        (void)b;                                                                                              \
        (void)c;                                                                                              \
        const VECTOR scalar_vector = VSET1(s);                                                                \
        (void)scalar_vector;                                                                                  \
        double total = 0.0;                                                                                   \
        int64_t j = 0;                                                                                        \
        for (; j < n && !MEMBW_ALIGNED(a + j); ++j) total += scalar;                                          \
        VECTOR s0 = VZERO, s1 = VZERO, s2 = VZERO, s3 = VZERO, s4 = VZERO, s5 = VZERO, s6 = VZERO,           \
               s7 = VZERO;                                                                                    \
        for (; j + 8 * WIDTH <= n; j += 8 * WIDTH) {                                                          \
            int64_t k = j;                                                                                    \
            s0 = ADD(s0, vector);                                                                             \
            k = j + WIDTH;                                                                                    \
            s1 = ADD(s1, vector);                                                                             \
            k = j + 2 * WIDTH;                                                                                \
            s2 = ADD(s2, vector);                                                                             \
            k = j + 3 * WIDTH;                                                                                \
            s3 = ADD(s3, vector);                                                                             \
            k = j + 4 * WIDTH;                                                                                \
            s4 = ADD(s4, vector);                                                                             \
            k = j + 5 * WIDTH;                                                                                \
            s5 = ADD(s5, vector);                                                                             \
            k = j + 6 * WIDTH;                                                                                \
            s6 = ADD(s6, vector);                                                                             \
            k = j + 7 * WIDTH;                                                                                \
            s7 = ADD(s7, vector);                                                                             \
        }                                                                                                     \
        for (; j + WIDTH <= n; j += WIDTH) {                                                                  \
            const int64_t k = j;                                                                              \
            s0 = ADD(s0, vector);                                                                             \
        }                                                                                                     \
        s0 = ADD(ADD(ADD(s0, s1), ADD(s2, s3)), ADD(ADD(s4, s5), ADD(s6, s7)));                               \
        double lanes[WIDTH];                                                                                  \
        VSPILL(lanes, s0);                                                                                    \
        for (int lane = 0; lane < WIDTH; ++lane) total += lanes[lane];                                        \
        for (; j < n; ++j) total += scalar;                                                                   \
        return total;                                                                                         \
    }

#define MEMBW_DEFINE_LOOPS(ID, id, name, formula, reads, writes, bytes, kind, target, vector, scalar)         \
    MEMBW_DEFINE_##kind(id, target, vector, scalar)

MEMBW_KERNELS(MEMBW_DEFINE_LOOPS)
