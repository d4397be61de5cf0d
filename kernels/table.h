// The kernels of the all-core programs (membw-sweep, membw-sweep-mpi and
// the benchmarks that compare them), in one table. membw itself runs its
// own four loops (bench/kernels.h) and never this table.
//
// Every kernel is one line of MEMBW_KERNELS below, and nothing else names
// a kernel: the loops of every vector width, the names reports and
// --kernels use, the bytes a rate counts, --help, --list kernels (which the
// tests read), and the scalar model the arrays' final check takes its
// expected values from are all made from it. Name the new kernel in the
// manual pages' --kernels and --load entries (tests/manual_pages_test.py
// says so when it is missing).
//
// To add a kernel, add one line, X(ID, id, "Name", "formula", reads,
// writes, bytes, kind, target, vector, scalar):
//   ID, id     the enumerator's suffix (KERNEL_ID) and the lower-case word
//              the loops are named by (loop_id_plain_avx2, ...), which is
//              also what --kernels accepts (in any case)
//   "Name"     as reports, JSON and CSV spell it
//   "formula"  for --help, in terms of the arrays a, b, c and the scalar s
//   reads, writes  the arrays touched, ARRAY_A | ARRAY_B | ARRAY_C (or 0)
//   bytes      bytes per element the rate counts: 8 per array read plus 8
//              per array written (an array both read and written counts
//              twice), as membw itself counts them
//   kind       STORES: each element's value is stored to target[j];
//              SUMS: the values are added up (several independent sums,
//              so the loop is not bound by the adder's latency), the sum
//              is returned and checked, and nothing is stored
//   target     a, b or c: the array STORES writes (ignored by SUMS)
//   vector     the value of the vector at element k, from LOAD_A, LOAD_B,
//              LOAD_C (the arrays' vectors at k), SCALAR_V (s in every
//              lane), ADD(x, y) and MUL(x, y)
//   scalar     the same value of element j in plain C, from a[j], b[j],
//              c[j] and s: the loops' unaligned heads and short tails, and
//              the model, run on single elements, use it
// Keep vector and scalar the same arithmetic in the same order (no fused
// multiply-add anywhere): the check compares bit for bit.
//
// This header needs nothing but <cstdint>; the translation units built for
// wider processors include it, so it must never gain an inline function.
#ifndef MEMBW_KERNELS_TABLE_H
#define MEMBW_KERNELS_TABLE_H

#include <cstdint>

// clang-format off
#define MEMBW_KERNELS(X)                                                                                       \
    X(COPY,   copy,   "Copy",   "c = a",       ARRAY_A,           ARRAY_C, 16, STORES, c, LOAD_A, a[j])         \
    X(SCALE,  scale,  "Scale",  "b = s c",     ARRAY_C,           ARRAY_B, 16, STORES, b,                        \
      MUL(SCALAR_V, LOAD_C), s * c[j])                                                                          \
    X(ADD,    add,    "Add",    "c = a + b",   ARRAY_A | ARRAY_B, ARRAY_C, 24, STORES, c,                        \
      ADD(LOAD_A, LOAD_B), a[j] + b[j])                                                                          \
    X(TRIAD,  triad,  "Triad",  "a = b + s c", ARRAY_B | ARRAY_C, ARRAY_A, 24, STORES, a,                        \
      ADD(LOAD_B, MUL(SCALAR_V, LOAD_C)), b[j] + s * c[j])                                                       \
    X(READ,   read,   "Read",   "sum of a",    ARRAY_A,           0,       8,  SUMS,   a, LOAD_A, a[j])         \
    X(WRITE,  write,  "Write",  "b = s",       0,                 ARRAY_B, 8,  STORES, b, SCALAR_V, s)          \
    X(UPDATE, update, "Update", "a = a + s b", ARRAY_A | ARRAY_B, ARRAY_A, 24, STORES, a,                        \
      ADD(LOAD_A, MUL(SCALAR_V, LOAD_B)), a[j] + s * b[j])                                                       \
    X(MIX_1_0, mix_1_0, "mix:1:0", "sum of b", ARRAY_B,        0,       8,  SUMS,   b, LOAD_B, b[j])             \
    X(MIX_3_1, mix_3_1, "mix:3:1", "a = a + b + c", ARRAY_A | ARRAY_B | ARRAY_C, ARRAY_A, 32, STORES, a,            \
      ADD(ADD(LOAD_A, LOAD_B), LOAD_C), (a[j] + b[j]) + c[j])                                                    \
    X(MIX_2_1, mix_2_1, "mix:2:1", "c = a + s b", ARRAY_A | ARRAY_B, ARRAY_C, 24, STORES, c,                        \
      ADD(LOAD_A, MUL(SCALAR_V, LOAD_B)), a[j] + s * b[j])                                                       \
    X(MIX_1_1, mix_1_1, "mix:1:1", "c = s a",     ARRAY_A,         ARRAY_C, 16, STORES, c,                        \
      MUL(SCALAR_V, LOAD_A), s * a[j])                                                                           \
    X(MIX_0_1, mix_0_1, "mix:0:1", "c = s",       0,               ARRAY_C, 8,  STORES, c, SCALAR_V, s)
// clang-format on

// The ways a loop walks its elements, a table beside the kernels': every
// kernel has a loop of each pattern for every width and kind of store,
// made by loops.h from the kernel's own line, and nothing else names a
// pattern: --pattern's words, its help and complaints, the tables' titles,
// --list patterns (which the tests read) and the result's table of
// patterns (membw-plot's order) are all made from it.
//
// To add a pattern, add one line, X(ID, id, loops, steps, "description"),
// and its walks in loops.h (a STORES and a SUMS form, called from
// MEMBW_WALKS_STORES and MEMBW_WALKS_SUMS); name it in the --pattern entry
// of sweep/membw-sweep.1 (tests/manual_pages_test.py says so when it is
// missing):
//   ID, id         the enumerator's suffix (PATTERN_ID) and the word
//                  --pattern takes and results print, which also names
//                  its loops (loop_<kernel>_<stores>_<isa>_<id>)
//   loops          OWN: the kernels' own loops walk it (KernelEntry::loops,
//                  FORWARD alone); WALK: loops of its own
//                  (KernelEntry::walks)
//   steps          true: it takes a step N (the word id:N, N from 1 to
//                  MEMBW_SWEEP_MAX_STRIDE) and visits every Nth element
//                  from the first; false: it visits every element once
//   "description"  for --help and the tables' titles
// MEMBW_PATTERNS(X, ...) passes what follows X to every X after the line's
// own columns (a kernel's id, say, for its loops' names; empty as in
// MEMBW_PATTERNS(X, ) when there is nothing to pass).
//
// How each walks:
//   FORWARD  elements 0, 1, ... n-1
//   REVERSE  n-1 down to 0
//   STRIDE   0, N, 2N, ... below n: the loads into vectors by AVX-512's
//            gather, by single loads paired (and the pairs joined) on the
//            other widths, the stores scalar
//   RANDOM   the cache lines of eight elements in the order of an index
//            of line numbers (a permutation of 0 .. n/8-1, read in order),
//            each line with whole vectors; then the last n % 8 elements
//            forward
// clang-format off
#define MEMBW_PATTERNS(X, ...)                                                                                 \
    X(FORWARD, forward, OWN,  false, "walking each array from its start", __VA_ARGS__)                         \
    X(REVERSE, reverse, WALK, false, "walking each array from its end", __VA_ARGS__)                           \
    X(STRIDE,  stride,  WALK, true,  "every Nth element", __VA_ARGS__)                                         \
    X(RANDOM,  random,  WALK, false, "64-byte lines in an order fixed for the run, read through an index of "   \
      "4 bytes per line that the rates count", __VA_ARGS__)
// clang-format on

#define MEMBW_PATTERN_ENUMERATOR(ID, ...) PATTERN_##ID,
enum SweepPattern { MEMBW_PATTERNS(MEMBW_PATTERN_ENUMERATOR, ) SWEEP_PATTERNS };
#undef MEMBW_PATTERN_ENUMERATOR

struct PatternEntry {
    const char* name;         // "forward", ...: --pattern, reports
    bool walks;               // loops of its own (KernelEntry::walks), not the kernels' own
    bool steps;               // takes N (name:N) and visits every Nth element
    const char* description;  // --help, the tables' titles
};
extern const PatternEntry PATTERN_TABLE[SWEEP_PATTERNS];

// Elements per cache line, the block RANDOM visits.
constexpr int64_t KERNEL_LINE_ELEMENTS = 8;

enum KernelArrays : unsigned { ARRAY_A = 1, ARRAY_B = 2, ARRAY_C = 4 };
enum KernelKind { KIND_STORES, KIND_SUMS };

#define MEMBW_KERNEL_ENUMERATOR(ID, ...) KERNEL_##ID,
enum SweepKernel { MEMBW_KERNELS(MEMBW_KERNEL_ENUMERATOR) SWEEP_KERNELS };
#undef MEMBW_KERNEL_ENUMERATOR

// The vector widths the loops are built for. The x86-64 ones need the
// processor feature (and the operating system's saving of its registers)
// that PlatformProcessorFeature names; NEON is the baseline of aarch64.
enum KernelIsa { ISA_SSE2, ISA_AVX2, ISA_AVX512, ISA_NEON, KERNEL_ISAS };

// A width's fence of its streaming stores (IsaEntry::store_fence).
using KernelFence = void (*)();

struct IsaEntry {
    const char* name;    // "sse2", "avx2", "avx512", "neon": --isa, reports
    uint32_t feature;    // the PLATFORM_FEATURE_ bit it needs
    int vector_bytes;    // 16, 32, 64
    bool streams;        // whether its nt loops store around the caches
    // What a thread runs once after its last run of an nt loop, before its
    // clock stops and before another thread reads the arrays: the loops
    // leave their streaming stores unfenced (sfence on x86-64, dmb on
    // aarch64). Null where the isa is not of this processor family.
    KernelFence store_fence;
};
extern const IsaEntry KERNEL_ISA_TABLE[KERNEL_ISAS];

// Every loop has this form; each uses the arrays its entry names (the
// others are not touched) over elements [0, n). Returns the sum for a SUMS
// kernel, 0 for the others.
using KernelLoop = double (*)(double* a, double* b, double* c, double s, int64_t n);
// The loops of the other patterns: the same over the elements the pattern
// visits of [0, n), stride the N of STRIDE, lines RANDOM's index of n / 8
// line numbers (each below n / 8); the others ignore what is not theirs.
using KernelWalk = double (*)(double* a, double* b, double* c, double s, int64_t n, int64_t stride,
                              const uint32_t* lines);

enum KernelStores { KERNEL_PLAIN_STORES, KERNEL_NT_STORES };

struct KernelEntry {
    const char* id;        // "copy": --kernels
    const char* name;      // "Copy": reports
    const char* formula;   // "c = a": --help
    unsigned reads;        // KernelArrays
    unsigned writes;
    int bytes_per_element;
    KernelKind kind;
    // Element j's value as the loops compute it, on one element of each
    // array: stores it to the target and returns it (STORES), or returns
    // what is summed (SUMS).
    double (*model)(double* a, double* b, double* c, double s);
    // [isa][stores]: null where the isa is not of this processor family.
    // A SUMS kernel's nt entry is its plain loop (it stores nothing); so
    // are those of an isa without streaming stores.
    KernelLoop loops[KERNEL_ISAS][2];
    // The same for the other patterns, [pattern][isa][stores]; the row
    // of a pattern the kernels' own loops walk (FORWARD) is null.
    KernelWalk walks[SWEEP_PATTERNS][KERNEL_ISAS][2];
};
extern const KernelEntry KERNEL_TABLE[SWEEP_KERNELS];

// The isas of this build's processor family whose features are all in
// features (PLATFORM_FEATURE_ bits): bit 1 << isa for each.
uint32_t kernel_isas_supported(uint32_t features);
// The widest of isas (bits as above); KERNEL_ISAS when there is none.
KernelIsa widest_isa(uint32_t isas);

// What the first touch stores in every element of a, b and c, the values
// the check's model starts from. All above zero, as s is: every kernel,
// alone or after any others, then loads and stores values above zero, never
// only zeros (which a processor stores and sums on a faster path). Whole
// numbers and halves, so that the sums and products of the repeated
// kernels stay exact.
constexpr double KERNEL_FIRST_A = 2.0;
constexpr double KERNEL_FIRST_B = 2.0;
constexpr double KERNEL_FIRST_C = 0.5;

// The first touch of a[0, n), b[0, n) and c[0, n): each its first value
// above, a plain loop.
void kernel_first_touch(double* a, double* b, double* c, int64_t n);

// How many of x[0, n) differ from expected: the arrays' check, a plain loop.
int64_t kernel_count_mismatches(const double* x, double expected, int64_t n);
// The same after a STRIDE walk: elements 0, stride, 2 stride, ... of
// x[0, n) must be touched, every other one untouched.
int64_t kernel_count_stride_mismatches(const double* x, double touched, double untouched, int64_t n,
                                       int64_t stride);

#endif
