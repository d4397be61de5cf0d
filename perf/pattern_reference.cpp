// The references membw-sweep's patterns are held to in the speed
// comparison (pattern_compare.py): Read (a sum) and Copy (c = a) walking
// their arrays backward, every Nth element, or line by line through an
// index (a gather), written the usual OpenMP way (a static schedule,
// threads bound by the runtime) and built with -O3 -march=native for this
// very machine; never part of membw-sweep.
//
//   membw_pattern_reference --threads T --array-bytes B --pattern P [--reps N]
//
// P is reverse, stride:N or random. The rates count what membw-sweep's do:
// 8 bytes per array for each element touched, and for random the index's 4
// bytes per line. Each thread's share is a contiguous slice, as
// membw-sweep's: under random the index holds a permutation of the lines of
// each thread's own slice, made before any timing. Each pass is timed from
// a barrier with every thread ready to the end of the loop's closing
// barrier, repeated inside one timing until it lasts 20 ms; the best pass
// counts. After the passes the arrays are checked. The result goes to
// standard output as JSON: {"check": "passed", "results": [{"kernel",
// "pattern", "best_rate_mbs"}]}.
#include <omp.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels/table.h"  // the first values, membw-sweep's own

namespace {

constexpr size_t ARRAY_ALIGNMENT = 2 << 20;
constexpr int64_t LINE = 8;
constexpr double TARGET_SECONDS = 0.02;

double* map_array(size_t bytes) {
    const size_t mapped = bytes + ARRAY_ALIGNMENT;
    void* mapping = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(mapping) + ARRAY_ALIGNMENT - 1) & ~(ARRAY_ALIGNMENT - 1);
    madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<double*>(start);
}

enum Pattern { REVERSE, STRIDE, RANDOM };

struct Run {
    Pattern pattern;
    int64_t stride;
    int64_t n;
    double* a;
    double* c;
    uint32_t* lines;  // RANDOM: line numbers, thread t's within its slice
    std::vector<double> sums;  // Read's, per thread
};

// One pass of the kernel over the whole arrays, inside a parallel region:
// a static schedule gives every thread the same slice pass after pass, and
// no barrier comes between passes (each thread repeats its own slice, as
// membw-sweep's do). Read's sum is each thread's own, into run.sums.
// The slices of the index (RANDOM) are those of this very schedule.
void pass_read(Run& run) {
    // The thread's share of the static schedule, summed with omp simd so
    // that the compiler may keep several partial sums (a plain sum in one
    // variable waits on the adder for every element).
    const int64_t n = run.n;
    const double* a = run.a;
    const int t = omp_get_thread_num();
    const int all = omp_get_num_threads();
    const auto share = [&](int64_t count, int64_t* begin, int64_t* end) {
        const int64_t base = count / all, extra = count % all;
        *begin = t * base + std::min<int64_t>(t, extra);
        *end = *begin + base + (t < extra ? 1 : 0);
    };
    double sum = 0.0;
    int64_t begin, end;
    switch (run.pattern) {
    case REVERSE:
        share(n, &begin, &end);
#pragma omp simd reduction(+ : sum)
        for (int64_t i = begin; i < end; ++i) sum += a[n - 1 - i];
        break;
    case STRIDE: {
        const int64_t stride = run.stride;
        share((n + stride - 1) / stride, &begin, &end);
#pragma omp simd reduction(+ : sum)
        for (int64_t i = begin; i < end; ++i) sum += a[i * stride];
        break;
    }
    case RANDOM: {
        const uint32_t* lines = run.lines;
        share(n / LINE, &begin, &end);
#pragma omp simd reduction(+ : sum)
        for (int64_t i = begin; i < end; ++i) {
            const double* line = a + static_cast<int64_t>(lines[i]) * LINE;
            sum += ((line[0] + line[1]) + (line[2] + line[3])) + ((line[4] + line[5]) + (line[6] + line[7]));
        }
        break;
    }
    }
    run.sums[static_cast<size_t>(t)] = sum;
}

void pass_copy(Run& run) {
    const int64_t n = run.n;
    const double* a = run.a;
    double* c = run.c;
    switch (run.pattern) {
    case REVERSE:
#pragma omp for schedule(static) nowait
        for (int64_t i = 0; i < n; ++i) c[n - 1 - i] = a[n - 1 - i];
        break;
    case STRIDE: {
        const int64_t stride = run.stride;
        const int64_t count = (n + stride - 1) / stride;
#pragma omp for schedule(static) nowait
        for (int64_t i = 0; i < count; ++i) c[i * stride] = a[i * stride];
        break;
    }
    case RANDOM: {
        const uint32_t* lines = run.lines;
        const int64_t count = n / LINE;
#pragma omp for schedule(static) nowait
        for (int64_t i = 0; i < count; ++i) {
            const int64_t base = static_cast<int64_t>(lines[i]) * LINE;
            for (int64_t w = 0; w < LINE; ++w) c[base + w] = a[base + w];
        }
        break;
    }
    }
}

// The best time of one pass of the kernel, repeats calibrated to the target.
double best_time(Run& run, bool copy, int reps) {
    double best = 1e30;
#pragma omp parallel
    {
        int64_t repeats = 1;
        for (;;) {
#pragma omp barrier
            const double start = omp_get_wtime();
            for (int64_t r = 0; r < repeats; ++r) copy ? pass_copy(run) : pass_read(run);
#pragma omp barrier
            const double seconds = omp_get_wtime() - start;
            int64_t next = 0;
#pragma omp single copyprivate(next)
            next = seconds < TARGET_SECONDS ? repeats * 2 : repeats;
            if (next == repeats) break;
            repeats = next;
        }
        for (int k = 0; k < reps; ++k) {
#pragma omp barrier
            const double start = omp_get_wtime();
            for (int64_t r = 0; r < repeats; ++r) copy ? pass_copy(run) : pass_read(run);
#pragma omp barrier
            const double seconds = (omp_get_wtime() - start) / static_cast<double>(repeats);
#pragma omp single
            best = std::min(best, seconds);
        }
    }
    return best;
}

[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr, "membw_pattern_reference: %s\n"
                         "usage: membw_pattern_reference --threads T --array-bytes B --pattern P [--reps N]\n",
                 problem);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 0;
    int64_t array_bytes = 0;
    int reps = 5;
    std::string pattern_text;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--threads") threads = std::atoi(argv[i + 1]);
        else if (option == "--array-bytes") array_bytes = std::atoll(argv[i + 1]);
        else if (option == "--reps") reps = std::atoi(argv[i + 1]);
        else if (option == "--pattern") pattern_text = argv[i + 1];
        else usage("unknown option");
    }
    if (threads < 1 || array_bytes < 64 * threads || reps < 1) usage("bad values");
    Run run{};
    if (pattern_text == "reverse") run.pattern = REVERSE;
    else if (pattern_text == "random") run.pattern = RANDOM;
    else if (pattern_text.rfind("stride:", 0) == 0 && std::atoll(pattern_text.c_str() + 7) >= 1) {
        run.pattern = STRIDE;
        run.stride = std::atoll(pattern_text.c_str() + 7);
    } else usage("no such pattern");
    omp_set_num_threads(threads);
    run.n = array_bytes / 8;
    run.a = map_array(static_cast<size_t>(array_bytes));
    run.c = map_array(static_cast<size_t>(array_bytes));
    if (run.a == nullptr || run.c == nullptr) usage("no memory");
    const int64_t count = run.n / LINE;
    std::vector<uint32_t> lines;
    if (run.pattern == RANDOM) lines.resize(static_cast<size_t>(count) + 1);
    run.lines = lines.data();
#pragma omp parallel
    {
        // The first touch by the schedule's own slices, with membw-sweep's
        // first values; under RANDOM each thread's slice of the index is a
        // permutation of its own lines (the static schedule of the lines'
        // loop gives the same slices).
        const int t = omp_get_thread_num();
        const int all = omp_get_num_threads();
#pragma omp for schedule(static)
        for (int64_t j = 0; j < run.n; ++j) {
            run.a[j] = KERNEL_FIRST_A;
            run.c[j] = KERNEL_FIRST_C;
        }
        if (run.pattern == RANDOM) {
            const int64_t base = count / all, extra = count % all;
            const int64_t begin = t * base + std::min<int64_t>(t, extra);
            const int64_t end = begin + base + (t < extra ? 1 : 0);
            for (int64_t i = begin; i < end; ++i) lines[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
            std::mt19937_64 random(static_cast<uint64_t>(t) + 1);
            std::shuffle(lines.begin() + begin, lines.begin() + end, random);
        }
    }
    if (omp_get_max_threads() != threads) usage("the runtime has not the threads asked for");
    run.sums.assign(static_cast<size_t>(threads), 0.0);
    const double read_time = best_time(run, false, reps);
    double read_sum = 0.0;
    for (double sum : run.sums) read_sum += sum;
    const double copy_time = best_time(run, true, reps);
    // The check: every element touched holds a's first value, the others
    // c's (whole numbers and halves: the sum is exact in any order).
    const int64_t touched = run.pattern == STRIDE ? (run.n + run.stride - 1) / run.stride
                            : run.pattern == RANDOM ? count * LINE
                                                    : run.n;
    int64_t wrong = read_sum == KERNEL_FIRST_A * static_cast<double>(touched) ? 0 : 1;
    for (int64_t j = 0; j < run.n; ++j) {
        const bool hit = run.pattern == STRIDE ? j % run.stride == 0 : run.pattern != RANDOM || j < count * LINE;
        wrong += run.c[j] != (hit ? KERNEL_FIRST_A : KERNEL_FIRST_C) ? 1 : 0;
    }
    if (wrong != 0) {
        std::fprintf(stderr, "membw_pattern_reference: the check failed (%lld)\n", static_cast<long long>(wrong));
        return 1;
    }
    const double index = run.pattern == RANDOM ? 4.0 * static_cast<double>(count) : 0.0;
    const double read_rate = (8.0 * static_cast<double>(touched) + index) / read_time * 1e-6;
    const double copy_rate = (16.0 * static_cast<double>(touched) + index) / copy_time * 1e-6;
    std::printf("{\"check\": \"passed\", \"results\": [\n"
                "  {\"kernel\": \"Read\", \"pattern\": \"%s\", \"best_rate_mbs\": %.17g},\n"
                "  {\"kernel\": \"Copy\", \"pattern\": \"%s\", \"best_rate_mbs\": %.17g}]}\n",
                pattern_text.c_str(), read_rate, pattern_text.c_str(), copy_rate);
    return 0;
}
