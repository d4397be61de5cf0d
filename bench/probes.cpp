/*
 * Reads the wall clock and works out two facts the benchmark computes with: the clock's smallest
 * visible step and the bytes in a double. SECOND gives a time of day, so intervals go through
 * elapsed_seconds, which handles midnight; CHECKTICK builds on both and rounds with
 * nearest_integer. REALSIZE adds shrinking powers of ten to 1.0 until one vanishes, and falls back
 * on asking the user.
 */
#include "bench/probes.h"

#include "config.h"
#include "console/entry.h"
#include "console/lines.h"
#include "platform/platform.h"

namespace {

// The weight of one hundredth: the single-precision value of 0.01, as the
// clock has always combined it (exactly 0.009999999776482582).
constexpr double HUNDREDTH = static_cast<double>(0.01f);

constexpr double MICROSECONDS_PER_SECOND = 1.0e6;
constexpr double SECONDS_PER_DAY = 86400.0;

constexpr int TICKS_OBSERVED = 20;
constexpr int PROBE_POWERS = 30;

const char RULE_46[] = "----------------------------------------------";

// Asked when no power of ten vanishes against 1.0: one retry, and the
// second answer is taken whatever it is.
int32_t ask_word_size() {
    int32_t answer = 0;  // a null value or a slash leaves it so
    write_free_line({text_value("Hmmmm.  I am unable to determine the size.")});
    write_free_line({text_value("Please enter the number of Bytes per DOUBLE PRECISION"), text_value(" number : ")});
    read_free_integer(&answer);
    if (answer != 4 && answer != 8) {
        write_free_line({text_value("Your answer "), integer_value(answer), text_value(" does not make sense.")});
        write_free_line({text_value("Try again.")});
        write_free_line({text_value("Please enter the number of Bytes per "), text_value("DOUBLE PRECISION number : ")});
        read_free_integer(&answer);
    }
    write_free_line({text_value("You have manually entered a size of "), integer_value(answer),
                     text_value(" bytes per DOUBLE PRECISION number")});
    write_layout_line(LAYOUT_RULE, {text_value(RULE_46)});
    return answer;
}

}  // namespace

#if MEMBW_FINE_CLOCK
// The fine clock: the seconds of the day plus the nanoseconds, as finely as
// the system keeps the time of day.
double SECOND() {
    PlatformFineTime now;
    platform_local_time_fine(&now);
    return 60.0 * now.minute + 3600.0 * now.hour + now.second + static_cast<double>(now.nanosecond) / 1.0e9;
}
#else
double SECOND() {
    PlatformTime now;
    platform_local_time(&now);
    // Drops the last digit of the milliseconds: 987 becomes 98, worth just under 0.98 s.
    const int16_t hundredths = static_cast<int16_t>(now.millisecond / 10);
    return 60.0 * now.minute + 3600.0 * now.hour + now.second + hundredths * HUNDREDTH;
}
#endif

double elapsed_seconds(double earlier, double later) {
    double difference = later - earlier;
    // From 86399.5 to 0.25 the difference is -86399.25, which becomes 0.75. Only one day is added,
    // so the interval must be shorter than a day.
    if (difference < 0) difference += SECONDS_PER_DAY;
    return difference;
}

int32_t nearest_integer(double x) {
    if (x == 0) return 0;
    double shifted = x > 0 ? x + 0.5 : x - 0.5;
    // Out of range, and NaN, for which both comparisons are false.
    if (!(shifted > -2147483649.0 && shifted < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(shifted);  // truncates toward zero
}

double integer_power(double x, int32_t n) {
    if (n == 0) return 1.0;
    uint32_t bits = static_cast<uint32_t>(n);
    if (n < 0) {
        x = 1.0 / x;
        // Unsigned negation gives the magnitude even for INT32_MIN, where -n would overflow.
        bits = 0u - bits;
    }
    double result = 1.0;
    double power = x;
    // Each bit of the exponent, lowest first, decides whether the current square joins the result.
    // For 10 to the -5, x is 0.1 and bits is binary 101: 0.1 is taken, 0.01 skipped, 0.0001 taken,
    // giving 0.00001.
    for (;;) {
        if (bits & 1u) result *= power;
        bits >>= 1;
        if (bits == 0) return result;
        power *= power;
    }
}

int32_t CHECKTICK() {
    static double readings[TICKS_OBSERVED];
    static int32_t smallest_step;
    static int32_t step;

    // This starting value is not stored, so even the first reading kept is one taken just after a
    // clock change.
    double t1 = SECOND();
    for (int stored = 0; stored < TICKS_OBSERVED;) {
        double t2 = SECOND();
        if (t2 != t1) {
            readings[stored++] = t2;
            t1 = t2;
        }
    }

    smallest_step = 1000000;
    for (int i = 1; i < TICKS_OBSERVED; ++i) {
        step = nearest_integer(MICROSECONDS_PER_SECOND * elapsed_seconds(readings[i - 1], readings[i]));
        // A step too large for 32 bits arrives as INT32_MIN and counts as 0, which leads to the
        // return of 1 below.
        int32_t counted = step > 0 ? step : 0;
        if (counted < smallest_step) smallest_step = counted;
    }
    if (smallest_step > 0) return smallest_step;

    write_free_line({text_value("Your clock granularity appears to be less "), text_value("than one microsecond")});
    return 1;
}

int32_t REALSIZE() {
    static double probe[PROBE_POWERS];
    for (int j = 1; j <= PROBE_POWERS; ++j) probe[j - 1] = 1.0 + integer_power(10.0, -j);

    int32_t digits = 0;
    // The search stops at the first power that vanishes against 1.0. A true MEMBW_ASK_WORD_SIZE
    // keeps digits at 0 and so forces the question.
    for (int j = 1; j <= PROBE_POWERS && digits == 0; ++j)
        if (probe[j - 1] == 1.0 && !MEMBW_ASK_WORD_SIZE) digits = j;
    if (digits == 0) return ask_word_size();

    write_layout_line(LAYOUT_RULE, {text_value(RULE_46)});
    write_layout_line(LAYOUT_DIGITS, {text_value("Double precision appears to have "), integer_value(digits),
                                      text_value(" digits of accuracy")});
    // An 8-byte IEEE double first loses the added term at 10^-16, so digits is 16; a 4-byte one
    // loses it at 10^-8, and 8 is not above 8.
    const int32_t nbpw = digits > 8 ? 8 : 4;
    write_layout_line(LAYOUT_ASSUME, {text_value("Assuming "), integer_value(nbpw),
                                      text_value(" bytes per DOUBLE PRECISION word")});
    write_layout_line(LAYOUT_RULE, {text_value(RULE_46)});
    return nbpw;
}
