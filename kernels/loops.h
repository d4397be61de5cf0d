// The loops of every kernel in the table, for one vector width: included
// once by each width's translation unit (x86_sse2.cpp, x86_avx2.cpp, ...),
// after it defines
//   MEMBW_ISA          the width's name in the loops' names (sse2, ...)
//   VECTOR, WIDTH      the vector type and its doubles
//   VLOAD(p), VSTORE(p, v), VSTREAM(p, v)   unaligned load, store, and the
//                      store around the caches (p aligned to the vector)
//   VSET1(x), VZERO, ADD(x, y), MUL(x, y)
//   VSUM(v)            v's lanes added up, halves first (lane 0 + lane
//                      WIDTH/2, ...), down to one double: a fixed order
//   VSPILL(p, v)       v into WIDTH doubles at p, for the final sum
//   STREAM_FENCE()     what orders the streaming stores before the stores
//                      and loads after it
// and nothing else, so that no inline function of a header is built here
// with wider instructions than the baseline.
//
// Each STORES kernel gets loop_<id>_plain_<isa> and loop_<id>_nt_<isa>:
// plain stores up to the first element aligned to the vector, then four
// vectors per step (eight for a kernel that only stores), then single
// vectors, then the scalar rest; the nt loop
// the same with streaming stores. No loop fences its streaming stores:
// store_fence_<isa> (the width's IsaEntry::store_fence) does, once after a
// thread's last run of a loop, before the thread's clock stops and before
// another thread reads what it stored. Each SUMS kernel gets
// loop_<id>_plain_<isa>, with eight independent vector sums.
//
// The steps of whole vectors count one index up to a bound computed before
// them, and every load and store of a step is addressed off it: one add and
// one compare per step, the vectors in the order of their addresses.
#include "kernels/table.h"

// The ## operator joins its operands exactly as written, without expanding a macro among them
// first. Given MEMBW_ISA directly, this would build a name ending in the letters MEMBW_ISA, the
// same in each width's translation unit, and the units would then clash when linked. So the loops
// go through MEMBW_LOOP_NAME below, which hands this macro the width's own name. With a kernel id
// of x, stores plain and a width that defines MEMBW_ISA as neon, the result is loop_x_plain_neon.
#define MEMBW_PASTE_(id, stores, isa) loop_##id##_##stores##_##isa
// The extra level exists for the preprocessor's order of work: an argument that is not next to #
// or ## is fully expanded before it is put in place, so MEMBW_ISA has become neon, say, by the
// time MEMBW_PASTE_ joins the pieces. The same expansion reaches id and stores, so neither a
// kernel's id nor the words plain and nt may be the name of a macro defined at that point; it
// would be replaced on the way and the function would come out under another name than the one its
// callers use.
#define MEMBW_LOOP_NAME(id, stores, isa) MEMBW_PASTE_(id, stores, isa)
// This pastes like MEMBW_PASTE_ but takes only the width: a fence does not depend on which kernel
// ran or on how it stored, so one function per width serves all of its loops. With neon the name
// is store_fence_neon. It has the same limit, that a macro given here directly is pasted by its
// own name and not by its value.
#define MEMBW_FENCE_NAME_(isa) store_fence_##isa
// Expands MEMBW_ISA before the paste, as MEMBW_LOOP_NAME does for the loops. Both take the width
// from the same macro, so a file's fence and its loops carry the same suffix and a table entry for
// one width can pair them by name. MEMBW_ISA therefore has to be defined before this header is
// included and must keep its value to the header's end, since the loops for the other patterns
// further down are named from it too.
#define MEMBW_FENCE_NAME(isa) MEMBW_FENCE_NAME_(isa)

// The kernel's vector expression names no index of its own; it reads wherever k points. A loop
// that uses it must have a parameter called a and a local called k, and must set k before each
// use. That is why the unrolled steps assign k again before every vector: the text of the
// expression stays the same while k moves from j to j + WIDTH, j + 2 * WIDTH and so on. The scalar
// expression is indexed by j instead, so renaming either variable in a loop breaks the expressions
// pasted into it.
#define LOAD_A VLOAD(a + k)
// The load has to be one that accepts any element's address, because the loops bring only one
// array to a vector boundary: the target of a store, or a in a sum. The others keep whatever
// offset they have from it. With WIDTH 2, if target starts 8 bytes past a 16-byte boundary and b
// starts on one, the scalar head handles one element; target + 1 is then aligned, but b + 1 is 8
// bytes past a boundary, and so is b + k for each vector that follows.
#define LOAD_B VLOAD(b + k)
// These three are expanded where MEMBW_KERNELS is invoked, not where the loop macros are defined,
// so the definition in force at that moment decides how a kernel loads. The contiguous, REVERSE
// and RANDOM loops all use these: only the way k is computed differs (j, j - WIDTH, or a line's
// first element plus w). For STRIDE the three are undefined and defined anew as gathers before the
// table is expanded again. Moving that redefinition above an earlier expansion would make those
// loops refer to stride_index, which they do not declare.
#define LOAD_C VLOAD(c + k)
// Names the local that each loop function fills once with VSET1(s) before its first step, so that
// s is spread over the lanes a single time and not again for every vector. A function that takes a
// kernel's vector expression must declare scalar_vector under exactly this name; MEMBW_WALK_HEAD
// does so for the other patterns. A kernel that does not use the factor leaves it unread, which is
// what the cast to void after its declaration is for.
#define SCALAR_V scalar_vector

// True when the address is a multiple of the vector's size in bytes. The mask works only because
// that size is a power of two: with WIDTH 2 it is 16 - 1 = 15, so an address ending in hex 08
// leaves 8 and fails, while one ending in 10 leaves 0 and passes. The parentheses round p matter:
// the cast binds tighter than +, so without them target + j would add j bytes, not j doubles. From
// an address that is a multiple of 8, at most WIDTH - 1 elements pass before the test holds.
#define MEMBW_ALIGNED(p) ((reinterpret_cast<uintptr_t>(p) & (WIDTH * sizeof(double) - 1)) == 0)

// The first pair of parentheses belongs to the macro and yields the name, the second is the
// function's empty parameter list. Keeping the fence out of the loops means a thread that runs a
// loop many times pays for it once, and its cost is not counted into each run. The duty then lies
// with the caller: after an nt loop returns, its streaming stores may still be on their way to
// memory until this has been called. A sum stores to none of the arrays, so it leaves nothing here
// to order.
void MEMBW_FENCE_NAME(MEMBW_ISA)() { STREAM_FENCE(); }

// The scalar head must come first, since STORE may be VSTREAM, which needs an aligned address.
// Masking with minus the step rounds the remaining count down to whole steps, which needs a step
// that is a power of two and lets the loop end on !=. With WIDTH 2, four vectors a step, n = 22
// and target 8 bytes past a boundary: the head stores element 0, 21 & -8 is 16, so steps_end is
// 17; two steps store 1 to 16, two single vectors 17 to 20, and the scalar rest 21. With n = 0 no
// loop runs.
#define MEMBW_STORE_LOOP(id, reads, stores, STORE, target, vector, scalar)                                    \
    double MEMBW_LOOP_NAME(id, stores, MEMBW_ISA)(double* __restrict a, double* __restrict b,                 \
                                                  double* __restrict c, double s, int64_t n) {                \
        (void)a;                                                                                              \
        (void)b;                                                                                              \
        (void)c;                                                                                              \
        const VECTOR scalar_vector = VSET1(s);                                                                \
        (void)scalar_vector;                                                                                  \
        int64_t j = 0;                                                                                        \
        for (; j < n && !MEMBW_ALIGNED(target + j); ++j) target[j] = scalar;                                  \
        /* Stores alone take eight vectors a step, which several cores storing */                             \
        /* into L1 at once need to keep their rate; others four. */                                           \
        constexpr int64_t STEP_VECTORS = (reads) == 0 ? 8 : 4;                                                \
        const int64_t steps_end = j + ((n - j) & -(STEP_VECTORS * WIDTH));                                    \
        for (; j != steps_end; j += STEP_VECTORS * WIDTH) {                                                   \
            int64_t k = j;                                                                                    \
            STORE(target + k, vector);                                                                        \
            k = j + WIDTH;                                                                                    \
            STORE(target + k, vector);                                                                        \
            k = j + 2 * WIDTH;                                                                                \
            STORE(target + k, vector);                                                                        \
            k = j + 3 * WIDTH;                                                                                \
            STORE(target + k, vector);                                                                        \
            if constexpr (STEP_VECTORS == 8) {                                                                \
                k = j + 4 * WIDTH;                                                                            \
                STORE(target + k, vector);                                                                    \
                k = j + 5 * WIDTH;                                                                            \
                STORE(target + k, vector);                                                                    \
                k = j + 6 * WIDTH;                                                                            \
                STORE(target + k, vector);                                                                    \
                k = j + 7 * WIDTH;                                                                            \
                STORE(target + k, vector);                                                                    \
            }                                                                                                 \
        }                                                                                                     \
        for (; j + WIDTH <= n; j += WIDTH) {                                                                  \
            const int64_t k = j;                                                                              \
            STORE(target + k, vector);                                                                        \
        }                                                                                                     \
        for (; j < n; ++j) target[j] = scalar;                                                                \
        return 0.0;                                                                                           \
    }

// VSTORE and VSTREAM travel as bare names: a macro with parameters is expanded only when a
// parenthesis follows, which first happens inside the loop's body. The words plain and nt only go
// into the function's name. Both forms come from one body, with the same head, step and rest, so a
// difference in their speed comes from the store used and not from the loop round it. The nt form
// still writes its unaligned head and its last few elements, at most WIDTH - 1 each, with ordinary
// scalar stores. Where VSTREAM is the same store as VSTORE, both do the same work.
#define MEMBW_DEFINE_STORES(id, reads, target, vector, scalar)                                                \
    MEMBW_STORE_LOOP(id, reads, plain, VSTORE, target, vector, scalar)                                        \
    MEMBW_STORE_LOOP(id, reads, nt, VSTREAM, target, vector, scalar)

// An addition takes several cycles, so one running sum would make each vector wait for the last;
// eight separate ones let the loads set the pace. There is no array to store to, so target goes
// unused and the head aligns a. With WIDTH 2, n = 40 and a 8 bytes past a boundary: one scalar, 39
// & -16 = 32 elements in two steps, three single vectors into s0, one scalar. The grouping differs
// from a plain left-to-right sum and shifts with a's alignment, so the last bits may too.
// Returning the total keeps the loads from being optimised away.
#define MEMBW_DEFINE_SUMS(id, reads, target, vector, scalar)                                                  \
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
        const int64_t steps_end = j + ((n - j) & -(8 * WIDTH));                                               \
        for (; j != steps_end; j += 8 * WIDTH) {                                                              \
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
        total += VSUM(s0);                                                                                    \
        for (; j < n; ++j) total += scalar;                                                                   \
        return total;                                                                                         \
    }

// Its parameters must match the columns of a table line in number and order, as must those of
// MEMBW_DEFINE_WALKS and MEMBW_DEFINE_STRIDES, so a new column means a change to all three. The
// columns not needed here are simply dropped. The kind is pasted as written and picks
// MEMBW_DEFINE_STORES or MEMBW_DEFINE_SUMS; a new kind would also need its MEMBW_WALKS_ and
// MEMBW_STRIDES_ forms. Commas inside a vector expression do no harm, because ADD(x, y) keeps them
// within parentheses and the whole still counts as one argument.
#define MEMBW_DEFINE_LOOPS(ID, id, name, formula, reads, writes, bytes, kind, target, vector, scalar)         \
    MEMBW_DEFINE_##kind(id, reads, target, vector, scalar)

// Here the contiguous loops come into being: two functions for a STORES line, one for a SUMS line.
// No semicolon follows because each expansion is a complete function definition. It must stand
// after the LOAD_ macros and before they are undefined for STRIDE, as their meaning is taken at
// this point. The same table is expanded twice more below with other drivers, so a kernel added to
// it gets its loops for the other patterns without further code. The functions are not static or
// inline, so a second inclusion with the same MEMBW_ISA would define them twice.
MEMBW_KERNELS(MEMBW_DEFINE_LOOPS)

// The loops of the patterns that have their own (table.h's MEMBW_PATTERNS,
// WALK), from the same lines of the table, named
// loop_<id>_<stores>_<isa>_<pattern>: each pattern's STORES and SUMS forms
// below, made for every kernel by MEMBW_WALKS_STORES and MEMBW_WALKS_SUMS
// (STRIDE's, which load through VGATHER, at the end). Each width's file also
// defines
//   VINDEX, VSTRIDE_INDEX(stride)  what VGATHER takes: the lanes' offsets
//   VGATHER(p, stride, index)      the vector of p[0], p[stride], ...: a
//                                  gather, or single loads put together
//   VSTREAM1(p, x)                 one double stored around the caches
#define MEMBW_WALK_NAME_(id, stores, isa, pattern) loop_##id##_##stores##_##isa##_##pattern
#define MEMBW_WALK_NAME(id, stores, isa, pattern) MEMBW_WALK_NAME_(id, stores, isa, pattern)
#define MEMBW_WALK_HEAD(id, stores, pattern)                                                                  \
    double MEMBW_WALK_NAME(id, stores, MEMBW_ISA, pattern)(double* __restrict a, double* __restrict b,        \
                                                           double* __restrict c, double s, int64_t n,         \
                                                           int64_t stride, const uint32_t* __restrict lines) { \
        (void)a;                                                                                              \
        (void)b;                                                                                              \
        (void)c;                                                                                              \
        (void)stride;                                                                                         \
        (void)lines;                                                                                          \
        const VECTOR scalar_vector = VSET1(s);                                                                \
        (void)scalar_vector;

#define MEMBW_PLAIN1(p, x) (*(p) = (x))

// REVERSE: the scalar tail down to a vector's alignment, four vectors per
// step downward, single vectors, the scalar head.
#define MEMBW_REVERSE_STORES(id, stores, STORE, target, vector, scalar)                                       \
    MEMBW_WALK_HEAD(id, stores, reverse)                                                                      \
    int64_t j = n;                                                                                            \
    while (j > 0 && !MEMBW_ALIGNED(target + j)) {                                                             \
        --j;                                                                                                  \
        target[j] = scalar;                                                                                   \
    }                                                                                                         \
    for (; j >= 4 * WIDTH; j -= 4 * WIDTH) {                                                                  \
        int64_t k = j - WIDTH;                                                                                \
        STORE(target + k, vector);                                                                            \
        k = j - 2 * WIDTH;                                                                                    \
        STORE(target + k, vector);                                                                            \
        k = j - 3 * WIDTH;                                                                                    \
        STORE(target + k, vector);                                                                            \
        k = j - 4 * WIDTH;                                                                                    \
        STORE(target + k, vector);                                                                            \
    }                                                                                                         \
    for (; j >= WIDTH; j -= WIDTH) {                                                                          \
        const int64_t k = j - WIDTH;                                                                          \
        STORE(target + k, vector);                                                                            \
    }                                                                                                         \
    while (j > 0) {                                                                                           \
        --j;                                                                                                  \
        target[j] = scalar;                                                                                   \
    }                                                                                                         \
    return 0.0;                                                                                               \
    }

#define MEMBW_REVERSE_SUMS(id, target, vector, scalar)                                                        \
    MEMBW_WALK_HEAD(id, plain, reverse)                                                                       \
    double total = 0.0;                                                                                       \
    int64_t j = n;                                                                                            \
    while (j > 0 && !MEMBW_ALIGNED(a + j)) {                                                                  \
        --j;                                                                                                  \
        total += scalar;                                                                                      \
    }                                                                                                         \
    VECTOR s0 = VZERO, s1 = VZERO, s2 = VZERO, s3 = VZERO, s4 = VZERO, s5 = VZERO, s6 = VZERO,               \
           s7 = VZERO;                                                                                        \
    for (; j >= 8 * WIDTH; j -= 8 * WIDTH) {                                                                  \
        int64_t k = j - WIDTH;                                                                                \
        s0 = ADD(s0, vector);                                                                                 \
        k = j - 2 * WIDTH;                                                                                    \
        s1 = ADD(s1, vector);                                                                                 \
        k = j - 3 * WIDTH;                                                                                    \
        s2 = ADD(s2, vector);                                                                                 \
        k = j - 4 * WIDTH;                                                                                    \
        s3 = ADD(s3, vector);                                                                                 \
        k = j - 5 * WIDTH;                                                                                    \
        s4 = ADD(s4, vector);                                                                                 \
        k = j - 6 * WIDTH;                                                                                    \
        s5 = ADD(s5, vector);                                                                                 \
        k = j - 7 * WIDTH;                                                                                    \
        s6 = ADD(s6, vector);                                                                                 \
        k = j - 8 * WIDTH;                                                                                    \
        s7 = ADD(s7, vector);                                                                                 \
    }                                                                                                         \
    for (; j >= WIDTH; j -= WIDTH) {                                                                          \
        const int64_t k = j - WIDTH;                                                                          \
        s0 = ADD(s0, vector);                                                                                 \
    }                                                                                                         \
    s0 = ADD(ADD(ADD(s0, s1), ADD(s2, s3)), ADD(ADD(s4, s5), ADD(s6, s7)));                                   \
    double lanes[WIDTH];                                                                                      \
    VSPILL(lanes, s0);                                                                                        \
    for (int lane = 0; lane < WIDTH; ++lane) total += lanes[lane];                                            \
    while (j > 0) {                                                                                           \
        --j;                                                                                                  \
        total += scalar;                                                                                      \
    }                                                                                                         \
    return total;                                                                                             \
    }

// STRIDE: one element per step, four steps unrolled; each load its own
// (a different cache line once stride reaches one).
#define MEMBW_STRIDE_ONE(at, STORE1, target, scalar)                                                        \
    {                                                                                                         \
        const int64_t j = at;                                                                                 \
        STORE1(target + j, scalar);                                                                           \
    }
#define MEMBW_STRIDE_STORES(id, stores, STORE1, target, vector, scalar)                                       \
    MEMBW_WALK_HEAD(id, stores, stride)                                                                       \
    int64_t at = 0;                                                                                           \
    for (; at + 3 * stride < n; at += 4 * stride) {                                                           \
        MEMBW_STRIDE_ONE(at, STORE1, target, scalar)                                                          \
        MEMBW_STRIDE_ONE(at + stride, STORE1, target, scalar)                                                 \
        MEMBW_STRIDE_ONE(at + 2 * stride, STORE1, target, scalar)                                             \
        MEMBW_STRIDE_ONE(at + 3 * stride, STORE1, target, scalar)                                             \
    }                                                                                                         \
    for (; at < n; at += stride) MEMBW_STRIDE_ONE(at, STORE1, target, scalar)                                 \
    return 0.0;                                                                                               \
    }

// The loads of a STRIDE sum: WIDTH elements stride apart per vector.
#define MEMBW_STRIDE_SUMS(id, target, vector, scalar)                                                         \
    MEMBW_WALK_HEAD(id, plain, stride)                                                                        \
    const VINDEX stride_index = VSTRIDE_INDEX(stride);                                                        \
    (void)stride_index;                                                                                       \
    const int64_t step = stride * WIDTH;                                                                      \
    double total = 0.0;                                                                                       \
    int64_t j = 0;                                                                                            \
    VECTOR s0 = VZERO, s1 = VZERO, s2 = VZERO, s3 = VZERO;                                                    \
    for (; j + (4 * WIDTH - 1) * stride < n; j += 4 * step) {                                                 \
        int64_t k = j;                                                                                        \
        s0 = ADD(s0, vector);                                                                                 \
        k = j + step;                                                                                         \
        s1 = ADD(s1, vector);                                                                                 \
        k = j + 2 * step;                                                                                     \
        s2 = ADD(s2, vector);                                                                                 \
        k = j + 3 * step;                                                                                     \
        s3 = ADD(s3, vector);                                                                                 \
    }                                                                                                         \
    for (; j + (WIDTH - 1) * stride < n; j += step) {                                                         \
        const int64_t k = j;                                                                                  \
        s0 = ADD(s0, vector);                                                                                 \
    }                                                                                                         \
    s0 = ADD(ADD(s0, s1), ADD(s2, s3));                                                                       \
    double lanes[WIDTH];                                                                                      \
    VSPILL(lanes, s0);                                                                                        \
    for (int lane = 0; lane < WIDTH; ++lane) total += lanes[lane];                                            \
    for (; j < n; j += stride) total += scalar;                                                               \
    return total;                                                                                             \
    }

// RANDOM: a line of the index per step, its vectors in order; two lines
// per step so that the next line's index is read while this one loads.
#define MEMBW_RANDOM_STORES(id, stores, STORE, target, vector, scalar)                                        \
    MEMBW_WALK_HEAD(id, stores, random)                                                                       \
    const int64_t count = n / KERNEL_LINE_ELEMENTS;                                                           \
    int64_t i = 0;                                                                                            \
    for (; i + 2 <= count; i += 2) {                                                                          \
        const int64_t first = static_cast<int64_t>(lines[i]) * KERNEL_LINE_ELEMENTS;                          \
        const int64_t second = static_cast<int64_t>(lines[i + 1]) * KERNEL_LINE_ELEMENTS;                     \
        for (int64_t w = 0; w < KERNEL_LINE_ELEMENTS; w += WIDTH) {                                           \
            const int64_t k = first + w;                                                                      \
            STORE(target + k, vector);                                                                        \
        }                                                                                                     \
        for (int64_t w = 0; w < KERNEL_LINE_ELEMENTS; w += WIDTH) {                                           \
            const int64_t k = second + w;                                                                     \
            STORE(target + k, vector);                                                                        \
        }                                                                                                     \
    }                                                                                                         \
    for (; i < count; ++i) {                                                                                  \
        const int64_t first = static_cast<int64_t>(lines[i]) * KERNEL_LINE_ELEMENTS;                          \
        for (int64_t w = 0; w < KERNEL_LINE_ELEMENTS; w += WIDTH) {                                           \
            const int64_t k = first + w;                                                                      \
            STORE(target + k, vector);                                                                        \
        }                                                                                                     \
    }                                                                                                         \
    for (int64_t j = count * KERNEL_LINE_ELEMENTS; j < n; ++j) target[j] = scalar;                            \
    return 0.0;                                                                                               \
    }

// A RANDOM sum: each line's vectors added together, then into one of four
// sums, four lines per step.
#define MEMBW_LINE_SUM(sum, line, vector)                                                                            \
    {                                                                                                         \
        const int64_t base = static_cast<int64_t>(line) * KERNEL_LINE_ELEMENTS;                               \
        int64_t k = base;                                                                                     \
        VECTOR t = vector;                                                                                    \
        for (int64_t w = WIDTH; w < KERNEL_LINE_ELEMENTS; w += WIDTH) {                                       \
            k = base + w;                                                                                     \
            t = ADD(t, vector);                                                                               \
        }                                                                                                     \
        sum = ADD(sum, t);                                                                                    \
    }
#define MEMBW_RANDOM_SUMS(id, target, vector, scalar)                                                         \
    MEMBW_WALK_HEAD(id, plain, random)                                                                        \
    const int64_t count = n / KERNEL_LINE_ELEMENTS;                                                           \
    double total = 0.0;                                                                                       \
    VECTOR s0 = VZERO, s1 = VZERO, s2 = VZERO, s3 = VZERO;                                                    \
    int64_t i = 0;                                                                                            \
    for (; i + 4 <= count; i += 4) {                                                                          \
        MEMBW_LINE_SUM(s0, lines[i], vector)                                                                          \
        MEMBW_LINE_SUM(s1, lines[i + 1], vector)                                                                      \
        MEMBW_LINE_SUM(s2, lines[i + 2], vector)                                                                      \
        MEMBW_LINE_SUM(s3, lines[i + 3], vector)                                                                      \
    }                                                                                                         \
    for (; i < count; ++i) MEMBW_LINE_SUM(s0, lines[i], vector)                                                       \
    s0 = ADD(ADD(s0, s1), ADD(s2, s3));                                                                       \
    double lanes[WIDTH];                                                                                      \
    VSPILL(lanes, s0);                                                                                        \
    for (int lane = 0; lane < WIDTH; ++lane) total += lanes[lane];                                            \
    for (int64_t j = count * KERNEL_LINE_ELEMENTS; j < n; ++j) total += scalar;                               \
    return total;                                                                                             \
    }

#define MEMBW_WALKS_STORES(id, target, vector, scalar)                                                        \
    MEMBW_REVERSE_STORES(id, plain, VSTORE, target, vector, scalar)                                           \
    MEMBW_REVERSE_STORES(id, nt, VSTREAM, target, vector, scalar)                                             \
    MEMBW_RANDOM_STORES(id, plain, VSTORE, target, vector, scalar)                                            \
    MEMBW_RANDOM_STORES(id, nt, VSTREAM, target, vector, scalar)
#define MEMBW_WALKS_SUMS(id, target, vector, scalar)                                                          \
    MEMBW_REVERSE_SUMS(id, target, vector, scalar)                                                            \
    MEMBW_RANDOM_SUMS(id, target, vector, scalar)
#define MEMBW_DEFINE_WALKS(ID, id, name, formula, reads, writes, bytes, kind, target, vector, scalar)         \
    MEMBW_WALKS_##kind(id, target, vector, scalar)
MEMBW_KERNELS(MEMBW_DEFINE_WALKS)

// STRIDE's loads: the vectors of elements stride apart (VGATHER).
#undef LOAD_A
#undef LOAD_B
#undef LOAD_C
#define LOAD_A VGATHER(a + k, stride, stride_index)
#define LOAD_B VGATHER(b + k, stride, stride_index)
#define LOAD_C VGATHER(c + k, stride, stride_index)
#define MEMBW_STRIDES_STORES(id, target, vector, scalar)                                                      \
    MEMBW_STRIDE_STORES(id, plain, MEMBW_PLAIN1, target, vector, scalar)                                      \
    MEMBW_STRIDE_STORES(id, nt, VSTREAM1, target, vector, scalar)
#define MEMBW_STRIDES_SUMS(id, target, vector, scalar) MEMBW_STRIDE_SUMS(id, target, vector, scalar)
#define MEMBW_DEFINE_STRIDES(ID, id, name, formula, reads, writes, bytes, kind, target, vector, scalar)       \
    MEMBW_STRIDES_##kind(id, target, vector, scalar)
MEMBW_KERNELS(MEMBW_DEFINE_STRIDES)
