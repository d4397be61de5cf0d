/*
 * Runs the whole benchmark and prints its report. run_benchmark finds the word size, prints the
 * parameters, fills three arrays, times one doubling pass as an estimate and measures the clock's
 * step; then it times four kernels NTIMES times over and reduces the times to a table. The arrays
 * share one region, and the order of the steps matters: each kernel reads what earlier ones wrote,
 * so the checksums printed last depend on every pass.
 */
#include "bench/driver.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "bench/kernels.h"
#include "bench/probes.h"
#include "config.h"
#include "console/lines.h"
#include "platform/platform.h"
#include "shell/messages.h"

namespace {

constexpr int32_t N = MEMBW_N;
constexpr int32_t OFFSET = MEMBW_OFFSET;
constexpr int32_t NTIMES = MEMBW_NTIMES;
constexpr int KERNELS = 4;

static_assert(N > 0 && OFFSET >= 0 && NTIMES > 0, "array size and repetitions must be positive");
static_assert(static_cast<int64_t>(N) + OFFSET <= INT32_MAX, "elements of one array must fit 32 bits");

// OFFSET adds unused elements after each array's N, which shifts where c and a start: with N =
// 1000 and OFFSET = 8 they begin at elements 1008 and 2016. The 64-bit type keeps the products
// with 3 from wrapping.
constexpr int64_t ARRAY_LENGTH = static_cast<int64_t>(N) + OFFSET;

// One region holding b, then c, then a, with no gaps.
constexpr size_t REGION_BYTES = sizeof(double) * 3 * ARRAY_LENGTH;
#if MEMBW_REGION_AT_START
double* region;  // obtained before anything is written
double* b;
double* c;
double* a;
#else
alignas(MEMBW_REGION_ALIGNMENT) double region[3 * ARRAY_LENGTH];
double* const b = region;
double* const c = region + ARRAY_LENGTH;
double* const a = region + 2 * ARRAY_LENGTH;
#endif

// Seconds of each pass: one row per repetition, one column per kernel in the order of label.
double times[NTIMES][KERNELS];
double rmstime[KERNELS];  // the sum of squared times, then the RMS time
double mintime[KERNELS];
double maxtime[KERNELS];

const char* const label[KERNELS] = {"Copy:      ", "Scale:     ", "Add:       ", "Triad:     "};
// Doubles moved per index, reads plus writes: copy reads one and writes one, add reads two and
// writes one.
const int32_t bytes[KERNELS] = {2, 2, 3, 3};

const char RULE_52[] = "----------------------------------------------------";

// nbpw x 3N bytes in MB, truncated toward zero, in 64 bits so that no word
// size wraps it; a figure beyond 32 bits is held at the 32-bit limit, which
// the 4-column field shows as asterisks all the same.
int32_t memory_megabytes(int32_t nbpw) {
    int64_t words = 3 * static_cast<int64_t>(N);
    int64_t total;
    // words is positive, so the sign of nbpw alone tells which limit an overflow passed; nbpw can
    // be a number typed by the user, negative ones included.
    if (__builtin_mul_overflow(static_cast<int64_t>(nbpw), words, &total))
        return nbpw < 0 ? INT32_MIN : INT32_MAX;
    int64_t megabytes = total / 1048576;
    if (megabytes > INT32_MAX) return INT32_MAX;
    if (megabytes < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(megabytes);
}

// bytes(j) x nbpw x N as a double. The first product is exact in 64 bits
// and so is its conversion; the one rounding of the second product is the
// rounding a 64-bit product would get on conversion, with no overflow.
double bytes_moved(int kernel, int32_t nbpw) {
    int64_t per_index = static_cast<int64_t>(bytes[kernel]) * nbpw;
    return static_cast<double>(per_index) * static_cast<double>(N);
}

}  // namespace

void run_benchmark() {
#if MEMBW_REGION_AT_START
    region = static_cast<double*>(platform_reserve_memory(REGION_BYTES, MEMBW_REGION_ALIGNMENT));
    if (region == nullptr) report_memory_failure();
    b = region;
    c = region + ARRAY_LENGTH;
    a = region + 2 * ARRAY_LENGTH;
#endif
    // REALSIZE prints its own lines and may ask a question, so its output comes ahead of the
    // parameters. Its result affects only the printed memory figure and the rates, as the region
    // is sized by sizeof(double).
    const int32_t nbpw = REALSIZE();

    write_layout_line(LAYOUT_SIZE, {text_value("Array size = "), integer_value(N)});
    write_layout_line(LAYOUT_SIZE, {text_value("Offset     = "), integer_value(OFFSET)});
    write_layout_line(LAYOUT_MEMORY, {text_value("The total memory requirement is "),
                                      integer_value(memory_megabytes(nbpw)), text_value(" MB")});
    write_layout_line(LAYOUT_REPEAT, {text_value("You are running each test "), integer_value(NTIMES),
                                      text_value(" times")});
    write_layout_line(LAYOUT_REPEAT, {text_value("The *best* time for each test is used")});

    platform_prefer_large_pages(region, REGION_BYTES);  // before the first touch
    kernel_initialise(a, b, c, N);

    // kernel_initialise has already touched these elements, so the estimate does not include the
    // cost of first touches.
    double t = SECOND();
    kernel_double(a, N);
    t = elapsed_seconds(t, SECOND());

    write_free_line({text_value(RULE_52)});
    const int32_t quantum = CHECKTICK();
    write_layout_line(LAYOUT_GRANULARITY, {text_value("Your clock granularity/precision appears to be "),
                                           integer_value(quantum), text_value(" microseconds")});

    write_free_line({text_value("The tests below will each take a time on the order ")});
    // A pass of 0.02 s becomes 20000 microseconds, and a quantum of 10000 makes that 2 ticks.
    // CHECKTICK returns at least 1, so the division is defined.
    t = 1.0e6 * t;
    write_free_line({text_value("of "), integer_value(nearest_integer(t)), text_value(" microseconds")});
    write_free_line({text_value("   (= "), integer_value(nearest_integer(t / quantum)), text_value(" clock ticks)")});
    write_free_line({text_value("Increase the size of the arrays if this shows that")});
    write_free_line({text_value("you are not getting at least 20 clock ticks per test.")});
    write_free_line({text_value(RULE_52)});
    write_free_line({text_value("WARNING -- The above is only a rough guideline.")});
    write_free_line({text_value("For best results, please be sure you know the")});
    write_free_line({text_value("precision of your system timer.")});
    write_free_line({text_value(RULE_52)});

    // a holds 2.0 after the doubling pass, so scalar is 3.0. The first round then gives c = 2, b =
    // 6, c = 8, a = 30: each round multiplies a by 15.
    const double scalar = 1.5 * a[0];

    for (int k = 0; k < NTIMES; ++k) {
        double s = SECOND();
        kernel_copy(c, a, N);
        times[k][0] = elapsed_seconds(s, SECOND());

        s = SECOND();
        kernel_scale(b, c, scalar, N);
        times[k][1] = elapsed_seconds(s, SECOND());

        s = SECOND();
        kernel_add(c, a, b, N);
        times[k][2] = elapsed_seconds(s, SECOND());

        s = SECOND();
        kernel_triad(a, b, c, scalar, N);
        times[k][3] = elapsed_seconds(s, SECOND());
    }

    for (int j = 0; j < KERNELS; ++j) {
        rmstime[j] = 0.0;
        mintime[j] = 1.0e36;
        maxtime[j] = 0.0;
    }
    for (int k = 0; k < NTIMES; ++k) {
        for (int j = 0; j < KERNELS; ++j) {
            const double x = times[k][j];
            rmstime[j] += x * x;
            if (x < mintime[j]) mintime[j] = x;
            if (x > maxtime[j]) maxtime[j] = x;
        }
    }

    write_layout_line(LAYOUT_HEADER, {});
    constexpr double INVERSE_NTIMES = 1.0 / NTIMES;
    for (int j = 0; j < KERNELS; ++j) {
        rmstime[j] = std::sqrt(INVERSE_NTIMES * rmstime[j]);
        // The best time gives the rate, in units of 10^6 bytes per second, whereas
        // memory_megabytes counts 1048576 bytes to the MB.
        const double rate = bytes_moved(j, nbpw) / (mintime[j] * 1.0e6);
        write_layout_line(LAYOUT_ROW, {text_value(label[j]), double_value(rate), double_value(rmstime[j]),
                                       double_value(mintime[j]), double_value(maxtime[j])});
    }

    // Each array holds one repeated value, so a sum is about N times it: after a single round,
    // 30N, 6N and 8N.
    double sums[3];
    kernel_checksums(a, b, c, N, sums);
    const double suma = sums[0];
    const double sumb = sums[1];
    const double sumc = sums[2];
    write_free_line({text_value("Sum of a is = "), double_value(suma)});
    write_free_line({text_value("Sum of b is = "), double_value(sumb)});
    write_free_line({text_value("Sum of c is = "), double_value(sumc)});
}
