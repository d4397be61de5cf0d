// The benchmark run under scripted clocks (built with N = 1000), and the
// clock and probe routines it rests on.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/driver.h"
#include "bench/probes.h"
#include "support/scripted_platform.h"

namespace {

// The single-precision 0.01 widened to double, a little below 0.01. The tests compare seconds
// exactly, so the plain double 0.01 would not match.
constexpr double HUNDREDTH = 0.009999999776482582;

// Cuts the captured output at each CR LF and drops the pair. A last piece without one is recorded
// as a failure and left out, but the lines before it are still returned.
std::vector<std::string> output_lines() {
    std::vector<std::string> lines;
    const std::string& out = scripted::output;
    for (size_t start = 0; start < out.size();) {
        size_t end = out.find("\r\n", start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "output does not end in CR LF";
            break;
        }
        lines.push_back(out.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// A clock that steps `step_ms` per reading for the first `moving` readings
// and then stands still.
std::function<PlatformTime()> clock_stopping_after(int moving, PlatformTime start, int step_ms) {
    // The stepping clock is captured by value and advances inside the closure, hence the mutable
    // lambda. The static keeps the last reading to repeat once the count passes the limit; it is
    // one variable for every clock made here, so two such clocks should not be used in turn.
    auto stepping = scripted::stepping_clock(start, step_ms);
    return [stepping, moving]() mutable {
        static PlatformTime last;
        if (scripted::clock_readings <= moving) last = stepping();
        return last;
    };
}

// The lines that do not depend on the clock, at their places in the report.
void expect_fixed_lines(const std::vector<std::string>& lines) {
    // A failed ASSERT leaves only this function, not the test that called it, so callers must
    // check the size again before they index the lines.
    ASSERT_EQ(lines.size(), 29u);
    const std::string rule46(46, '-'), rule52 = " " + std::string(52, '-');
    // Indices count from 0. Left out are 10, 12 and 13 (granularity and estimate) and 22 to 25
    // (the four kernels), which depend on the clock and are checked by the caller.
    const struct {
        size_t index;
        std::string text;
    } fixed[] = {
        {0, rule46},
        {1, " Double precision appears to have 16 digits of accuracy"},
        {2, " Assuming 8 bytes per DOUBLE PRECISION word"},
        {3, rule46},
        {4, " Array size =       1000"},
        {5, " Offset     =          0"},
        {6, " The total memory requirement is    0 MB"},
        {7, " You are running each test  10 times"},
        {8, " The *best* time for each test is used"},
        {9, rule52},
        {11, " The tests below will each take a time on the order "},
        {14, " Increase the size of the arrays if this shows that"},
        {15, " you are not getting at least 20 clock ticks per test."},
        {16, rule52},
        {17, " WARNING -- The above is only a rough guideline."},
        {18, " For best results, please be sure you know the"},
        {19, " precision of your system timer."},
        {20, rule52},
        {21, "Function     Rate (MB/s)  RMS time   Min time  Max time"},
        // 1000 elements end as a = 2 x 15^10, b = 6 x 15^9, c = 8 x 15^9.
        {26, " Sum of a is =   1.153300781250000E+015"},
        {27, " Sum of b is =    230660156250000.     "},
        {28, " Sum of c is =    307546875000000.     "},
    };
    for (const auto& line : fixed) EXPECT_EQ(lines[line.index], line.text) << "line " << line.index + 1;
}

class DriverTest : public ::testing::Test {
protected:
    // The scripted clock and output are globals, so each test starts from a reset. Tests that loop
    // over cases with output reset again for each case, as this runs once per test.
    void SetUp() override { scripted::reset(); }
};

// Expected values are built from the same weights as the result and compared exactly. Milliseconds
// count only as whole hundredths: 890 and 899 both give 89, and 9 gives 0.
TEST_F(DriverTest, SecondCombinesTheLocalTimeOfDay) {
    const struct {
        PlatformTime time;
        double seconds;
    } cases[] = {
        {{13, 45, 7, 890}, 3600.0 * 13 + 60.0 * 45 + 7 + 89 * HUNDREDTH},
        {{13, 45, 7, 899}, 3600.0 * 13 + 60.0 * 45 + 7 + 89 * HUNDREDTH},  // hundredths truncate
        {{0, 0, 0, 0}, 0.0},
        {{0, 0, 0, 9}, 0.0},
        {{23, 59, 59, 990}, 3600.0 * 23 + 60.0 * 59 + 59 + 99 * HUNDREDTH},
    };
    for (const auto& c : cases) {
        // Captures the case by reference, which holds because the table outlives the loop and the
        // clock is replaced right after it.
        scripted::clock = [&] { return c.time; };
        EXPECT_EQ(SECOND(), c.seconds);
    }
    scripted::clock = [] { return PlatformTime{13, 45, 7, 890}; };
    // 89 times the single-precision hundredth falls about 2e-8 short of 0.89, far more than the
    // spacing of doubles near 49507, so the strict comparison can see it.
    EXPECT_LT(SECOND(), 3600.0 * 13 + 60.0 * 45 + 7.89);  // the single-precision weight
    EXPECT_EQ(scripted::clock_readings, 1 + 5);          // one clock reading per call
}

// A later reading that is smaller than the earlier one means midnight has passed, and 86400
// seconds are added: from 86399.99 to 0.0 is about 0.01 s. Equal readings must give 0, not a whole
// day.
TEST_F(DriverTest, ElapsedTimeAcrossMidnightGetsTheDayBack) {
    EXPECT_EQ(elapsed_seconds(10.0, 12.5), 2.5);
    EXPECT_EQ(elapsed_seconds(86399.99, 0.0), 86400.0 - 86399.99);
    EXPECT_EQ(elapsed_seconds(5.0, 5.0), 0.0);
}

// Results outside 32 bits, infinities and NaN give INT32_MIN. That is also a proper result:
// -2147483648.4 rounds to it, while -2147483648.5 rounds away to -2147483649 and no longer fits. A
// caller cannot tell the two apart from the value alone.
TEST_F(DriverTest, NearestIntegerRoundsHalvesAwayFromZero) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double x;
        int32_t nearest;
    } cases[] = {
        {0.0, 0},          {-0.0, 0},          {2.5, 3},           {-2.5, -3},
        {2.4999, 2},       {-2.4999, -2},      {0.49999999999999994, 1},  // x + 0.5 rounds to 1.0
        {10000.0, 10000},  {9999.5, 10000},    {2147483647.4, 2147483647},
        {2147483647.5, INT32_MIN},             {-2147483648.4, INT32_MIN},
        {-2147483648.5, INT32_MIN},            {1.0e300, INT32_MIN},
        {inf, INT32_MIN},  {-inf, INT32_MIN},  {std::numeric_limits<double>::quiet_NaN(), INT32_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(nearest_integer(c.x), c.nearest) << c.x;
}

TEST_F(DriverTest, PowersOfTenAndTheWordSizeProbe) {
    // For negative exponents the exact digits matter: they come from multiplying the rounded 0.1
    // by itself. Dividing 1 by 10^15 would give 1e-15, a different double from the one expected
    // below.
    EXPECT_EQ(integer_power(10.0, 0), 1.0);
    EXPECT_EQ(integer_power(10.0, 3), 1000.0);
    EXPECT_EQ(integer_power(2.0, -2), 0.25);
    // 0.1^15 stays above half the spacing next to 1.0; 0.1^16 does not.
    EXPECT_EQ(integer_power(10.0, -15), 1.0000000000000017e-15);
    EXPECT_EQ(integer_power(10.0, -16), 1.0000000000000017e-16);
    EXPECT_GT(1.0 + integer_power(10.0, -15), 1.0);
    EXPECT_EQ(1.0 + integer_power(10.0, -16), 1.0);

    // The sum above stops changing at the 16th power, the number of digits in the text expected
    // here. The output is compared whole, so nothing else may have been written before it in this
    // test.
    EXPECT_EQ(REALSIZE(), 8);
    const std::string rule(46, '-');
    EXPECT_EQ(scripted::output, rule + "\r\n Double precision appears to have 16 digits of accuracy\r\n"
                                       " Assuming 8 bytes per DOUBLE PRECISION word\r\n" + rule + "\r\n");
}

// Granularity is in microseconds and is the smallest change the clock shows, not the step of the
// script. With 1 ms or 7 ms steps many readings repeat the same hundredth, and the first visible
// change is still 10000.
TEST_F(DriverTest, CheckTickOnClocksOfSeveralGrains) {
    const struct {
        PlatformTime start;
        int step_ms;
        int32_t granularity;
    } cases[] = {
        {{13, 45, 7, 890}, 10, 10000},  // a hundredth per reading
        {{13, 45, 7, 890}, 1, 10000},   // finer readings, the same hundredths
        {{13, 45, 7, 890}, 30, 30000},
        {{23, 59, 59, 900}, 10, 10000},  // across midnight
        {{23, 59, 59, 995}, 7, 10000},
    };
    for (const auto& c : cases) {
        scripted::reset();
        scripted::clock = scripted::stepping_clock(c.start, c.step_ms);
        EXPECT_EQ(CHECKTICK(), c.granularity) << c.step_ms << " ms steps";
        // The probe only returns its result; printing is left to the report.
        EXPECT_EQ(scripted::output, "");
    }
}

TEST_F(DriverTest, ReportUnderScriptedClocks) {
    // Copy and Scale touch two arrays, 2 x 1000 x 8 = 16000 bytes, Add and Triad three. A megabyte
    // is 10^6 bytes here, so 16000 bytes in 0.01 s is 1.6 MB/s.
    const std::string hundredth_rates[4] = {
        // Every kernel run spans one hundredth: 16000 or 24000 bytes in 0.01 s.
        "Copy:          1.6000      0.0100      0.0100      0.0100",
        "Scale:         1.6000      0.0100      0.0100      0.0100",
        "Add:           2.4000      0.0100      0.0100      0.0100",
        "Triad:         2.4000      0.0100      0.0100      0.0100",
    };
    // Midnight inside the clock probe, and again (a day later, for the
    // script) inside the timing estimate: no time, rate or step goes negative.
    const std::vector<std::pair<size_t, std::string>> across_midnight = {
        {10, " Your clock granularity/precision appears to be  10000 microseconds"},
        {12, " of        10000  microseconds"},
        {22, hundredth_rates[0]},
        {25, hundredth_rates[3]},
    };
    // In the millisecond case each of the ten passes takes eight readings, so a kernel's start
    // moves by 8 ms a pass and meets a change of hundredth in two passes of ten. The RMS is then
    // sqrt(2 x 0.01^2 / 10) = 0.0045, the maximum 0.01 and the minimum 0, which makes the rate
    // infinite.
    const struct {
        const char* name;
        std::function<PlatformTime()> clock;
        std::vector<std::pair<size_t, std::string>> lines;  // index, text
        int clock_readings;                                  // -1: not counted
    } cases[] = {
        {"a hundredth per reading",
         scripted::stepping_clock({13, 45, 7, 890}, 10),
         {{10, " Your clock granularity/precision appears to be  10000 microseconds"},
          {12, " of        10000  microseconds"},
          {13, "    (=            1  clock ticks)"},
          {22, hundredth_rates[0]},
          {23, hundredth_rates[1]},
          {24, hundredth_rates[2]},
          {25, hundredth_rates[3]}},
         2 + 21 + 80},
        // The clock shows hundredths: most kernel runs see no change.
        {"a millisecond per reading",
         scripted::stepping_clock({13, 45, 7, 895}, 1),
         {{10, " Your clock granularity/precision appears to be  10000 microseconds"},
          {12, " of            0  microseconds"},
          {13, "    (=            0  clock ticks)"},
          {22, "Copy:       Infinity       0.0045      0.0000      0.0100"},
          {23, "Scale:      Infinity       0.0045      0.0000      0.0100"},
          {24, "Add:        Infinity       0.0045      0.0000      0.0100"},
          {25, "Triad:      Infinity       0.0045      0.0000      0.0100"}},
         -1},
        {"a clock that stops for the kernels",
         clock_stopping_after(2 + 21, {9, 0, 0, 0}, 10),
         {{22, "Copy:       Infinity       0.0000      0.0000      0.0000"},
          {23, "Scale:      Infinity       0.0000      0.0000      0.0000"},
          {24, "Add:        Infinity       0.0000      0.0000      0.0000"},
          {25, "Triad:      Infinity       0.0000      0.0000      0.0000"}},
         -1},
        {"midnight in the clock probe", scripted::stepping_clock({23, 59, 59, 900}, 10), across_midnight, -1},
        {"midnight at the clock probe's end", scripted::stepping_clock({23, 59, 59, 990}, 10), across_midnight, -1},
        {"midnight in the kernels",
         scripted::stepping_clock({23, 59, 59, 500}, 10),
         {{22, hundredth_rates[0]}, {25, hundredth_rates[3]}},
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset comes before the clock is set, so that it cannot replace the case's clock, and
        // it keeps the previous case's report out of this one's lines.
        scripted::reset();
        scripted::clock = c.clock;
        run_benchmark();
        const auto lines = output_lines();
        expect_fixed_lines(lines);
        // Repeats the check in expect_fixed_lines, whose failure does not stop this test; without
        // it a short report would be indexed past its end.
        ASSERT_EQ(lines.size(), 29u);
        for (const auto& line : c.lines) EXPECT_EQ(lines[line.first], line.second) << "line " << line.first + 1;
        if (c.clock_readings >= 0) {
            // The expected 103 is 23 readings before the kernels and 80 in them: four kernels, ten
            // runs each, one reading before and one after. An added reading would also shift the
            // moment at which the stopping clock stands still.
            EXPECT_EQ(scripted::clock_readings, c.clock_readings);
        }
    }
}

}  // namespace
