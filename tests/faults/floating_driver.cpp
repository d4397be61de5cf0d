// A stand-in for the benchmark run that reports the floating-point
// environment the real start-up leaves it, one "name value" line each on
// standard output. Before main it spoils the environment (traps on, flush
// to zero, rounding upward, x87 extended precision), so only the start-up
// can make the checks pass.
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "platform/platform.h"

namespace {

__attribute__((constructor)) void spoil_environment() {
    std::fesetround(FE_UPWARD);
    feenableexcept(FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW | FE_UNDERFLOW);
#if defined(__aarch64__)
    unsigned long control;
    __asm__ volatile("mrs %0, fpcr" : "=r"(control));
    control |= (1UL << 24) | (1UL << 25);  // flush-to-zero, default NaN
    __asm__ volatile("msr fpcr, %0" : : "r"(control));
#else
    _mm_setcsr(_mm_getcsr() | 0x8040);  // flush-to-zero and denormals-are-zero
    unsigned short word;
    __asm__ volatile("fnstcw %0" : "=m"(word));
    word = static_cast<unsigned short>((word & ~0x003F) | 0x0300);  // x87 traps on, 64-bit precision
    __asm__ volatile("fldcw %0" : : "m"(word));
#endif
}

void report(const char* name, const char* value) {
    char line[128];
    int n = std::snprintf(line, sizeof line, "%s %s\n", name, value);
    platform_write(PLATFORM_OUTPUT, line, static_cast<size_t>(n));
}

void report(const char* name, double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%a", value);
    report(name, text);
}

void report_hex(const char* name, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X", value);
    report(name, text);
}

}  // namespace

void run_benchmark() {
    report_hex("pending", static_cast<unsigned>(std::fetestexcept(FE_ALL_EXCEPT)));
    report("rounding", std::fegetround() == FE_TONEAREST ? "nearest" : "other");
#if defined(__aarch64__)
    unsigned long control;
    __asm__ volatile("mrs %0, fpcr" : "=r"(control));
    report_hex("fpcr", static_cast<unsigned>(control));
#else
    report_hex("mxcsr", _mm_getcsr());
    unsigned short word;
    __asm__ volatile("fnstcw %0" : "=m"(word));
    report_hex("x87", word);
#endif

    volatile double one = 1.0, zero = 0.0, smallest_normal = 0x1p-1022, tiny = 0x1p-1074;
    report("one/zero", one / zero);
    report("-one/zero", -one / zero);
    report("zero/zero", std::isnan(zero / zero) ? "nan" : "number");
    report("smallest_normal/4", smallest_normal / 4);  // a denormal result
    report("tiny*3", tiny * 3);                        // a denormal operand
    report("1+0x1.8p-54", one + 0x1.8p-54);            // rounds to nearest: 1
#if defined(__x86_64__) || defined(__i386__)
    volatile long double extended_one = 1.0L;
    // Computed on the x87 unit: 1 only when it rounds to 53 bits.
    report("x87:1+0x1p-60", extended_one + 0x1p-60L == 1.0L ? "one" : "more");
#endif
}
