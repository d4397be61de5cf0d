#include "shell/floating.h"

#include <cfenv>
#include <cstdint>

namespace {

#if defined(__x86_64__) || defined(__i386__)
// x87 control word: exception masks in bits 0-5, precision in bits 8-9,
// rounding in bits 10-11.
constexpr unsigned short X87_ALL_MASKS = 0x003F;
constexpr unsigned short X87_ROUNDING = 0x0C00;  // 00: to nearest
constexpr unsigned short X87_PRECISION = 0x0300;
constexpr unsigned short X87_PRECISION_53_BITS = 0x0200;

unsigned short x87_control_word() {
    unsigned short word;
    __asm__ volatile("fnstcw %0" : "=m"(word));
    return word;
}
void set_x87_control_word(unsigned short word) {
    __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(word));
}

// MXCSR, the SSE unit's control and status: flags in bits 0-5,
// denormals-are-zero bit 6, masks in bits 7-12, rounding in bits 13-14,
// flush-to-zero bit 15. Reached by instruction rather than by intrinsics,
// which a 32-bit build without SSE code generation would refuse.
constexpr unsigned MXCSR_FLAGS = 0x003F;
constexpr unsigned MXCSR_DENORMALS_ARE_ZERO = 0x0040;
constexpr unsigned MXCSR_ALL_MASKS = 0x1F80;
constexpr unsigned MXCSR_ROUNDING = 0x6000;  // 00: to nearest
constexpr unsigned MXCSR_FLUSH_TO_ZERO = 0x8000;

bool has_sse() {
#if defined(__x86_64__)
    return true;
#else
    return __builtin_cpu_supports("sse");
#endif
}
unsigned mxcsr() {
    unsigned word;
    __asm__ volatile("stmxcsr %0" : "=m"(word));
    return word;
}
void set_mxcsr(unsigned word) {
    __asm__ volatile("ldmxcsr %0" : : "m"(word));
}
#endif

#if defined(__aarch64__)
// FPCR, the floating-point control register: FIZ bit 0, AH bit 1, NEP bit 2
// (inputs flushed to zero and other alternate handling, where the processor
// has them), trap enables in bits 8-12 and 15, rounding in bits 22-23,
// flush-to-zero bit 24, default NaN bit 25.
constexpr uint64_t FPCR_ALTERNATE_HANDLING = 0x7;
constexpr uint64_t FPCR_ROUNDING = uint64_t(3) << 22;  // 00: to nearest
constexpr uint64_t FPCR_FLUSH_TO_ZERO = uint64_t(1) << 24;
constexpr uint64_t FPCR_DEFAULT_NAN = uint64_t(1) << 25;

uint64_t fpcr() {
    uint64_t word;
    __asm__ volatile("mrs %0, fpcr" : "=r"(word));
    return word;
}
void set_fpcr(uint64_t word) {
    __asm__ volatile("msr fpcr, %0" : : "r"(word));
}
#endif

}  // namespace

void set_floating_point_precision() {
#if defined(__x86_64__) || defined(__i386__)
    // The x87 unit rounds its significands to 53 bits on both: where it
    // computes doubles (32-bit x86 without SSE code) and where only library
    // routines use it, which then give the same results as the SSE code.
    set_x87_control_word(static_cast<unsigned short>(
        (x87_control_word() & ~(X87_PRECISION | X87_ROUNDING)) | X87_PRECISION_53_BITS));
    if (has_sse())
        set_mxcsr(mxcsr() & ~(MXCSR_ROUNDING | MXCSR_FLUSH_TO_ZERO | MXCSR_DENORMALS_ARE_ZERO | MXCSR_FLAGS));
#elif defined(__aarch64__)
    // Doubles are computed as doubles; denormals are kept and NaNs propagate.
    set_fpcr(fpcr() & ~(FPCR_ALTERNATE_HANDLING | FPCR_ROUNDING | FPCR_FLUSH_TO_ZERO | FPCR_DEFAULT_NAN));
#endif
    std::fesetround(FE_TONEAREST);
    std::feclearexcept(FE_ALL_EXCEPT);
}

void mask_floating_point_exceptions() {
    std::feclearexcept(FE_ALL_EXCEPT);
#if defined(__x86_64__) || defined(__i386__)
    // All six, the denormal-operand exception included, which <cfenv> does
    // not name.
    set_x87_control_word(static_cast<unsigned short>(x87_control_word() | X87_ALL_MASKS));
    if (has_sse()) set_mxcsr((mxcsr() | MXCSR_ALL_MASKS) & ~MXCSR_FLAGS);
#elif defined(__GLIBC__)
    fedisableexcept(FE_ALL_EXCEPT);
#endif
}
