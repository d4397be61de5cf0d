// The table's entries, made from MEMBW_KERNELS: each kernel's scalar model
// and its loops of every vector width this processor family has.
#include "kernels/table.h"

#include "platform/sweep_services.h"

namespace {

// The body of a STORES model. The table writes its scalar column in terms of j, so j is pinned to
// 0 and the same text works on single elements. The value is computed in full before the store, so
// a kernel that also reads its target, such as UPDATE, sees the old element. For TRIAD with b[0] =
// 2, c[0] = 0.5 and s = 3, a[0] becomes 3.5 and 3.5 is returned.
#define MEMBW_MODEL_STORES(target, scalar)                                                                     \
    {                                                                                                          \
        const int j = 0;                                                                                       \
        target[j] = scalar;                                                                                    \
        return target[j];                                                                                      \
    }
// Takes target only to have the same parameters as the STORES form, since the caller picks between
// them by pasting kind. No array is changed.
#define MEMBW_MODEL_SUMS(target, scalar)                                                                       \
    {                                                                                                          \
        const int j = 0;                                                                                       \
        return scalar;                                                                                         \
    }
// Each kernel's scalar expression names only some of the parameters (COPY never mentions b or s),
// so the void casts keep the rest from raising unused-parameter warnings. All models share one
// signature because KernelEntry::model points to them.
#define MEMBW_DEFINE_MODEL(ID, id, name, formula, reads, writes, bytes, kind, target, vector, scalar)         \
    double model_##id(double* a, double* b, double* c, double s) {                                            \
        (void)a;                                                                                               \
        (void)b;                                                                                               \
        (void)c;                                                                                               \
        (void)s;                                                                                               \
        MEMBW_MODEL_##kind(target, scalar)                                                                     \
    }
MEMBW_KERNELS(MEMBW_DEFINE_MODEL)

}  // namespace

// The names pasted here must match the definitions of the loops exactly, and the parameter types
// must match KernelLoop, or the table's initializers fail to compile or link.
#define MEMBW_DECLARE_STORES(id, isa)                                                                          \
    double loop_##id##_plain_##isa(double*, double*, double*, double, int64_t);                               \
    double loop_##id##_nt_##isa(double*, double*, double*, double, int64_t);
#define MEMBW_DECLARE_SUMS(id, isa) double loop_##id##_plain_##isa(double*, double*, double*, double, int64_t);
// A SUMS kernel stores nothing: its nt form is its plain loop.
#define MEMBW_NT_STORES(id, isa) loop_##id##_nt_##isa
#define MEMBW_NT_SUMS(id, isa) loop_##id##_plain_##isa

// The loops of the patterns that have their own (the WALK rows of
// MEMBW_PATTERNS), for one kernel and width; a SUMS kernel's nt loop is
// its plain one.
#define MEMBW_WALK_PROTO(id, stores, isa, pattern) \
    double loop_##id##_##stores##_##isa##_##pattern(double*, double*, double*, double, int64_t, int64_t, const uint32_t*);
#define MEMBW_DECLARE_WALKS_STORES(id, isa, pattern) \
    MEMBW_WALK_PROTO(id, plain, isa, pattern) MEMBW_WALK_PROTO(id, nt, isa, pattern)
#define MEMBW_DECLARE_WALKS_SUMS(id, isa, pattern) MEMBW_WALK_PROTO(id, plain, isa, pattern)
// Expands to nothing, since an OWN pattern has no separate loops; its row in walks is left null to
// match.
#define MEMBW_DECLARE_PATTERN_OWN(id, kind, isa, pattern)
#define MEMBW_DECLARE_PATTERN_WALK(id, kind, isa, pattern) MEMBW_DECLARE_WALKS_##kind(id, isa, pattern)
// The pattern's own id column is called pattern here because id is the kernel's, which arrives
// with kind and isa through the trailing arguments of MEMBW_PATTERNS.
#define MEMBW_DECLARE_PATTERN(ID, pattern, loops, steps, description, id, kind, isa) \
    MEMBW_DECLARE_PATTERN_##loops(id, kind, isa, pattern)
#define MEMBW_DECLARE_WALKS(id, kind, isa) MEMBW_PATTERNS(MEMBW_DECLARE_PATTERN, id, kind, isa)
#define MEMBW_WALK_NT_STORES(id, isa, pattern) loop_##id##_nt_##isa##_##pattern
#define MEMBW_WALK_NT_SUMS(id, isa, pattern) loop_##id##_plain_##isa##_##pattern
// Plain first, nt second: the order of KernelStores, which indexes the pair.
#define MEMBW_WALK_PAIR(id, kind, isa, pattern) {loop_##id##_plain_##isa##_##pattern, MEMBW_WALK_NT_##kind(id, isa, pattern)}
// A kernel's walks, a row per pattern: null for those its own loops walk.
#define MEMBW_WALK_ROW_OWN(id, kind, pattern) {},
// MEMBW_WALK_ROW is defined further down, once per processor family; that works because macros are
// expanded only where the table is built.
#define MEMBW_WALK_ROW_WALK(id, kind, pattern) MEMBW_WALK_ROW(id, kind, pattern),
#define MEMBW_WALK_ROW_OF(ID, pattern, loops, steps, description, id, kind) MEMBW_WALK_ROW_##loops(id, kind, pattern)

#if defined(__x86_64__)
#define MEMBW_DECLARE_X86(ID, id, name, formula, reads, writes, bytes, kind, target, vector, scalar)          \
    MEMBW_DECLARE_##kind(id, sse2) MEMBW_DECLARE_##kind(id, avx2) MEMBW_DECLARE_##kind(id, avx512)                \
    MEMBW_DECLARE_WALKS(id, kind, sse2) MEMBW_DECLARE_WALKS(id, kind, avx2) MEMBW_DECLARE_WALKS(id, kind, avx512)
MEMBW_KERNELS(MEMBW_DECLARE_X86)
void store_fence_sse2();
void store_fence_avx2();
void store_fence_avx512();
#define MEMBW_X86_FENCE(isa) store_fence_##isa
// The argument is dropped, not pasted, so the neon row compiles here without referring to a fence
// that this build does not declare.
#define MEMBW_ARM_FENCE(isa) nullptr
#define MEMBW_WALK_ROW(id, kind, pattern)                                                                      \
    {MEMBW_WALK_PAIR(id, kind, sse2, pattern), MEMBW_WALK_PAIR(id, kind, avx2, pattern),                        \
     MEMBW_WALK_PAIR(id, kind, avx512, pattern), {nullptr, nullptr}}
// Rows follow the order of KernelIsa, with the neon slot null. A new width needs its row at the
// same position here, in MEMBW_WALK_ROW and in KERNEL_ISA_TABLE.
#define MEMBW_LOOPS(id, kind)                                                                                  \
    {{loop_##id##_plain_sse2, MEMBW_NT_##kind(id, sse2)},                                                      \
     {loop_##id##_plain_avx2, MEMBW_NT_##kind(id, avx2)},                                                      \
     {loop_##id##_plain_avx512, MEMBW_NT_##kind(id, avx512)},                                                  \
     {nullptr, nullptr}}
#elif defined(__aarch64__)
// Passes SUMS whatever the kernel's kind, so only plain loops are declared: the neon width has no
// separate nt loops, even for kernels that store.
#define MEMBW_DECLARE_ARM(ID, id, name, formula, reads, writes, bytes, kind, target, vector, scalar)          \
    MEMBW_DECLARE_SUMS(id, neon) MEMBW_DECLARE_WALKS(id, SUMS, neon)
MEMBW_KERNELS(MEMBW_DECLARE_ARM)
void store_fence_neon();
#define MEMBW_X86_FENCE(isa) nullptr
#define MEMBW_ARM_FENCE(isa) store_fence_##isa
#define MEMBW_WALK_ROW(id, kind, pattern)                                                                      \
    {{nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr},                                               \
     {loop_##id##_plain_neon_##pattern, loop_##id##_plain_neon_##pattern}}
// Both slots hold the plain loop, so asking for nt stores on neon still gives a callable pointer.
#define MEMBW_LOOPS(id, kind)                                                                                  \
    {{nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {loop_##id##_plain_neon, loop_##id##_plain_neon}}
#else
#error "the sweep's kernels are built for x86-64 and aarch64"
#endif

// Indexed by KernelIsa, so the rows must keep the enum's order. Both families' widths are listed
// in every build; a null fence marks the foreign ones.
const IsaEntry KERNEL_ISA_TABLE[KERNEL_ISAS] = {
    {"sse2", PLATFORM_FEATURE_SSE2, 16, true, MEMBW_X86_FENCE(sse2)},
    {"avx2", PLATFORM_FEATURE_AVX2, 32, true, MEMBW_X86_FENCE(avx2)},
    {"avx512", PLATFORM_FEATURE_AVX512F, 64, true, MEMBW_X86_FENCE(avx512)},
    {"neon", PLATFORM_FEATURE_NEON, 16, false, MEMBW_ARM_FENCE(neon)},
};

// The values are positional and must follow the field order of KernelEntry. The lower-case id is
// used twice: as a string for the name and as a token in the names of the model and loops.
#define MEMBW_ENTRY(ID, id, name, formula, reads, writes, bytes, kind, target, vector, scalar)                \
    {#id, name, formula, reads, writes, bytes, KIND_##kind, model_##id, MEMBW_LOOPS(id, kind),                  \
     {MEMBW_PATTERNS(MEMBW_WALK_ROW_OF, id, kind)}},
const KernelEntry KERNEL_TABLE[SWEEP_KERNELS] = {MEMBW_KERNELS(MEMBW_ENTRY)};

// The trailing ellipsis takes the empty argument left by MEMBW_PATTERNS(X, ).
#define MEMBW_PATTERN_ENTRY(ID, id, loops, steps, description, ...) {#id, MEMBW_PATTERN_WALKS_##loops, steps, description},
#define MEMBW_PATTERN_WALKS_OWN false
#define MEMBW_PATTERN_WALKS_WALK true
const PatternEntry PATTERN_TABLE[SWEEP_PATTERNS] = {MEMBW_PATTERNS(MEMBW_PATTERN_ENTRY, )};

uint32_t kernel_isas_supported(uint32_t features) {
    uint32_t isas = 0;
    for (int isa = 0; isa < KERNEL_ISAS; ++isa) {
        // The first kernel can answer for all of them, because MEMBW_LOOPS fills the same isa
        // slots for every kernel.
        const bool built = KERNEL_TABLE[0].loops[isa][KERNEL_PLAIN_STORES] != nullptr;
        // Comparing with the whole mask demands every bit of feature, not just one. On x86-64,
        // features holding only the SSE2 and AVX2 bits give bits 0 and 1, so the result is 3.
        if (built && (features & KERNEL_ISA_TABLE[isa].feature) == KERNEL_ISA_TABLE[isa].feature)
            isas |= UINT32_C(1) << isa;
    }
    return isas;
}

KernelIsa widest_isa(uint32_t isas) {
    // KERNEL_ISAS doubles as "none found yet" and is one past the table's end, so the test for it
    // below must come before the table is indexed with widest. The comparison is strict, so the
    // earlier isa wins a tie. For isas = 3, sse2 is taken first with 16 bytes, then avx2 replaces
    // it with 32.
    KernelIsa widest = KERNEL_ISAS;
    for (int isa = 0; isa < KERNEL_ISAS; ++isa)
        if ((isas >> isa & 1) != 0 &&
            (widest == KERNEL_ISAS || KERNEL_ISA_TABLE[isa].vector_bytes > KERNEL_ISA_TABLE[widest].vector_bytes))
            widest = static_cast<KernelIsa>(isa);
    return widest;
}
