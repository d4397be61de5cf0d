// The start-up's floating-point environment on 32-bit Windows: the x87 unit
// at 53-bit precision, round to nearest, all six exceptions masked and no
// flag pending; SSE likewise, without flush-to-zero. The x87 unit starts
// spoiled here (extended precision, rounding up, traps on) so only the
// start-up can set it right.
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include "shell/startup.h"

namespace {

unsigned short x87_control_word() {
    unsigned short word;
    __asm__ volatile("fnstcw %0" : "=m"(word));
    return word;
}

unsigned short x87_status_word() {
    unsigned short word;
    __asm__ volatile("fnstsw %0" : "=m"(word));
    return word;
}

// 1 + 2^-60 added and compared on the x87 stack, never stored: equal to 1
// only when the unit rounds its significands to 53 bits.
bool x87_sum_rounds_to_one() {
    static const double tiny = 0x1p-60;
    unsigned char equal;
    __asm__ volatile(
        "fld1\n\t"
        "faddl %1\n\t"
        "fld1\n\t"
        "fucomip %%st(1), %%st\n\t"
        "fstp %%st(0)\n\t"
        "sete %0"
        : "=q"(equal)
        : "m"(tiny)
        : "cc");
    return equal != 0;
}

TEST(WindowsFloatingPoint, StartUpSetsTheX87UnitAndSse) {
    // Extended precision, round up, overflow and divide-by-zero traps on.
    const unsigned short spoiled = 0x0B73;
    __asm__ volatile("fldcw %0" : : "m"(spoiled));
    _mm_setcsr(0x8040 | 0x1F80 | 0x2000);  // flush to zero, denormals are zero, round down
    ASSERT_FALSE(x87_sum_rounds_to_one());

    start_up();

    EXPECT_EQ(x87_control_word() & 0x0F3F, 0x023F);  // precision 53 bits, to nearest, six masks
    EXPECT_EQ(x87_status_word() & 0x3F, 0);           // no exception flag pending
    EXPECT_EQ(_mm_getcsr(), 0x1F80u);                 // SSE: masks only
    EXPECT_TRUE(x87_sum_rounds_to_one());
}

}  // namespace
