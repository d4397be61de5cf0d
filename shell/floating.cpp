#include "shell/floating.h"

#include <cfenv>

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
