// Number rendering: every digit from the exact binary value, ties to even,
// the special values, asterisks and the one shortening.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "console/render.h"

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();

std::string fixed(double value, int width, int decimals) {
    std::string out(static_cast<size_t>(width), '?');
    render_fixed(out.data(), value, width, decimals);
    return out;
}

std::string free_double(double value) {
    std::string out(FREE_DOUBLE_WIDTH, '?');
    render_free_double(out.data(), value);
    return out;
}

std::string integer(int32_t value, int width) {
    std::string out(static_cast<size_t>(width), '?');
    render_integer(out.data(), value, width);
    return out;
}

struct FixedCase {
    double value;
    int width;
    int decimals;
    const char* text;
};

TEST(RenderFixed, ReportFieldAndRounding) {
    const FixedCase cases[] = {
        // The report's field: width 10, 4 decimals.
        {0.0, 10, 4, "    0.0000"},
        {-0.0, 10, 4, "    0.0000"},
        {0.5, 10, 4, "    0.5000"},
        {3.0, 10, 4, "    3.0000"},
        {12.3456789, 10, 4, "   12.3457"},
        {-1.5, 10, 4, "   -1.5000"},
        {-0.00005, 10, 4, "   -0.0001"},  // the double lies just beyond the half
        {-0.00001, 10, 4, "    0.0000"},  // rounds to zero: no sign
        {30241.9744, 10, 4, "30241.9744"},
        {99999.99994, 10, 4, "99999.9999"},
        {-9999.99994, 10, 4, "-9999.9999"},
        {99999.99996, 10, 4, "**********"},
        {-9999.99996, 10, 4, "**********"},
        {123456.0, 10, 4, "**********"},
        {2468.2995, 10, 4, " 2468.2995"},
        {0.12307, 10, 4, "    0.1231"},
        {0.125, 10, 4, "    0.1250"},
        // Exact halves go to the even digit.
        {0.125, 5, 2, " 0.12"},
        {0.375, 5, 2, " 0.38"},
        {2.5, 3, 0, " 2."},
        {1.5, 3, 0, " 2."},
        {0.03125, 7, 4, " 0.0312"},
        {0.09375, 7, 4, " 0.0938"},
        // Everything else by the exact binary value, however near the half.
        {1234.56785, 10, 4, " 1234.5678"},
        {0.00025, 7, 4, " 0.0003"},
        {0.00015, 7, 4, " 0.0001"},
        {89643.34895, 10, 4, "89643.3489"},
        // Carries run through every digit.
        {0.99995, 10, 4, "    1.0000"},
        {9.99995, 10, 4, "   10.0000"},
        // Digits of the exact value, not the shortest text that reads back.
        {0.1, 22, 18, "  0.100000000000000006"},
        // The point stays with no decimals.
        {0.5, 3, 0, " 0."},
        {1234.5, 6, 0, " 1234."},
        // The one shortening: the "0" before the point, when that fits.
        {0.5, 5, 4, ".5000"},
        {-0.5, 6, 4, "-.5000"},
        {-0.5, 5, 4, "*****"},
        {12.5, 5, 4, "*****"},
        // Subnormals from their exact value.
        {4.9406564584124654e-324, 10, 4, "    0.0000"},
        // Beyond 37 significant digits the rest are zeros.
        // (1e40 is exactly 10000000000000000303786028427003666890280.0...)
        {1.0e40, 45, 2, " 10000000000000000303786028427003666890000.00"},
        {0.1, 42, 40, "0.1000000000000000055511151231257827021000"},
        {std::ldexp(1.0, 200) / 3, 70, 0,
         "         535646014752996728779660432739556678800000000000000000000000."},
    };
    for (const FixedCase& c : cases)
        EXPECT_EQ(fixed(c.value, c.width, c.decimals), c.text)
            << c.value << " in width " << c.width << " with " << c.decimals;
}

TEST(RenderFixed, TextBeyondTheDigitBufferIsAsterisks) {
    // 309 integer digits and 100 decimals: wider than any field can be.
    EXPECT_EQ(fixed(std::numeric_limits<double>::max(), 12, 100), "************");
}

TEST(RenderFixed, SpecialValuesAreNotRounded) {
    EXPECT_EQ(fixed(INF, 10, 4), " Infinity ");
    EXPECT_EQ(fixed(-INF, 10, 4), " -Infinity");
    EXPECT_EQ(fixed(NAN_VALUE, 10, 4), " NaN      ");
    EXPECT_EQ(fixed(-NAN_VALUE, 10, 4), " NaN      ");
    EXPECT_EQ(fixed(std::numeric_limits<double>::signaling_NaN(), 10, 4), " NaN      ");
}

TEST(RenderFreeDouble, PositionalAndExponentForms) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "  0.000000000000000E+000"},
        {-0.0, "  0.000000000000000E+000"},
        {1.0, "   1.00000000000000     "},
        {-1.0, "  -1.00000000000000     "},
        {0.1, "  0.100000000000000     "},
        {2.0 / 3.0, "  0.666666666666667     "},
        {100.0, "   100.000000000000     "},
        {123456789012345.0, "   123456789012345.     "},
        {1.0e15, "  1.000000000000000E+015"},
        {999999999999999.9, "  9.999999999999999E+014"},
        {0.09999, "  9.999000000000000E-002"},
        {0.09999999999999999, "  0.100000000000000     "},
        {1.0e19, "  1.000000000000000E+019"},
        {-2.5e19, " -2.500000000000000E+019"},
        {1.0e-100, "  1.000000000000000E-100"},
        {4.9406564584124654e-324, "  4.940656458412465E-324"},
        {std::numeric_limits<double>::max(), "  1.797693134862316E+308"},
        {21798807938789062500.0, "  2.179880793878906E+019"},
        {-123.456, "  -123.456000000000     "},
        {INF, " Infinity               "},
        {-INF, " -Infinity              "},
        {NAN_VALUE, " NaN                    "},
    };
    for (const auto& c : cases) EXPECT_EQ(free_double(c.value), c.text) << c.value;
}

TEST(RenderInteger, WidthsSignsAndAsterisks) {
    const struct {
        int32_t value;
        int width;
        const char* text;
    } cases[] = {
        {8, 1, "8"},           {10, 1, "*"},          {16, 2, "16"},
        {-5, 2, "-5"},         {-10, 2, "**"},        {10, 3, " 10"},
        {432, 4, " 432"},      {12345, 4, "****"},    {-999, 4, "-999"},
        {-1000, 4, "****"},    {0, 4, "   0"},        {10000, 6, " 10000"},
        {18901234, 10, "  18901234"},                 {10, 12, "          10"},
        {0, 12, "           0"},                      {INT32_MIN, 12, " -2147483648"},
        {INT32_MAX, 10, "2147483647"},                {INT32_MIN, 10, "**********"},
    };
    for (const auto& c : cases) EXPECT_EQ(integer(c.value, c.width), c.text) << c.value;
}

}  // namespace
