// Kernel speed on this machine: the program's own kernel routines over the
// default arrays, each beside its baselines on the very same arrays (memcpy
// for the copy traffic, the same loop built with -O3 -march=native), the
// cost of one wall-clock reading beside a bare clock query, the first touch
// of the arrays, the clock probe and a whole default run of membw. A summary
// against the targets ends the run, by the comparisons' method
// (perf/pairs.h): a kernel's pass and its baselines' run back to back, in
// turn first, and each such pair gives a ratio; a target's figure is the
// median of its pairs' ratios (SECOND against the bare clock: of the
// repetitions', paired in order; the run's share: of its runs), decided only
// outside that median's 95 % interval. A target within noise is measured
// again, its measures pooled, up to three rounds, and then reported within
// noise. The exit status is 1 if a target is missed.
//
//   membw_perf [--small-pages] [benchmark flags]
//
// --small-pages leaves out the program's large-page advice for the arrays
// timed here, to show what it brings (the membw it runs stays as built).
// Linux only: it maps fresh memory and starts membw itself.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bench/kernels.h"
#include "bench/probes.h"
#include "config.h"
#include "perf/native_loops.h"
#include "perf/pairs.h"
#include "perf/processor.h"
#include "platform/platform.h"

extern char** environ;

namespace {

constexpr int32_t N = MEMBW_N;
constexpr int64_t LENGTH = static_cast<int64_t>(N) + MEMBW_OFFSET;
constexpr size_t REGION_BYTES = 3 * LENGTH * sizeof(double);
constexpr size_t COPY_BYTES = N * sizeof(double);
constexpr double SCALAR = 3.0;  // the run's scalar

// The report's byte counts: Copy and Scale move two arrays, Add and Triad three.
constexpr double TWO_ARRAYS = 2.0 * 8 * N;
constexpr double THREE_ARRAYS = 3.0 * 8 * N;

constexpr double KERNEL_TARGET = 0.97;  // kernel rate / best baseline rate, at least
constexpr double CLOCK_TARGET = 1.2;    // SECOND / bare clock query, at most
constexpr double RUN_TARGET = 0.95;     // share of kernels, initialisation and clock probe, at least

// The arrays as the program lays them out: one static region, b then c then
// a, with the program's alignment and the program's large-page advice.
alignas(MEMBW_REGION_ALIGNMENT) double region[3 * LENGTH];
double* const b = region;
double* const c = region + LENGTH;
double* const a = region + 2 * LENGTH;

bool large_pages = true;

double monotonic_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + 1.0e-9 * static_cast<double>(now.tv_nsec);
}

using Pass = void (*)();

struct Routine {
    const char* name;  // "Kernel/variant"
    Pass pass;
    double bytes;
};

// The time of every pass of every routine, for the summary.
std::map<std::string, std::vector<double>> pass_seconds;

// A kernel side by side with its baselines: every iteration runs one pass of
// each, back to back and in turn first, so that whatever else the machine
// does at the moment weighs on all of them alike. The arrays start freshly
// initialised, so that no value drifts towards overflow whatever ran before.
void measure_side_by_side(benchmark::State& state, const Routine* routines, int count) {
    kernel_initialise(a, b, c, N);
    std::vector<std::vector<double>> seconds(count);
    int first = 0;
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            const int r = (first + i) % count;
            const double begun = monotonic_seconds();
            routines[r].pass();
            benchmark::ClobberMemory();
            seconds[r].push_back(monotonic_seconds() - begun);
        }
        first = (first + 1) % count;
    }
    for (int r = 0; r < count; ++r) {
        const std::string name = routines[r].name;
        double total = 0.0;
        for (double x : seconds[r]) total += x;
        state.counters[name.substr(name.find('/') + 1) + " MB/s"] =
            routines[r].bytes * static_cast<double>(seconds[r].size()) / total / 1.0e6;
        std::vector<double>& all = pass_seconds[name];
        all.insert(all.end(), seconds[r].begin(), seconds[r].end());
    }
}

// The first touch: every iteration initialises a fresh, never touched
// mapping of the region's size, placed and advised as the program's static
// region is, so that the page faults are part of the time as in the run.
void measure_first_touch(benchmark::State& state, void (*initialise)(double*, double*, double*, int32_t)) {
    const size_t mapped = REGION_BYTES + MEMBW_REGION_ALIGNMENT;
    for (auto _ : state) {
        void* mapping = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) {
            state.SkipWithError("cannot map fresh memory");
            break;
        }
        const uintptr_t start = (reinterpret_cast<uintptr_t>(mapping) + MEMBW_REGION_ALIGNMENT - 1) &
                                ~static_cast<uintptr_t>(MEMBW_REGION_ALIGNMENT - 1);
        double* fresh = reinterpret_cast<double*>(start);
        if (large_pages) platform_prefer_large_pages(fresh, REGION_BYTES);
        const double begun = monotonic_seconds();
        initialise(fresh + 2 * LENGTH, fresh, fresh + LENGTH, N);
        state.SetIterationTime(monotonic_seconds() - begun);
        benchmark::DoNotOptimize(fresh[N - 1]);
        munmap(mapping, mapped);
    }
    state.SetBytesProcessed(static_cast<int64_t>(THREE_ARRAYS) * state.iterations());
}

void measure_second(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(SECOND());
}

// What SECOND cannot do without: one clock query and its conversion to
// the local time of day.
void measure_bare_clock(benchmark::State& state) {
    for (auto _ : state) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        tm local;
        localtime_r(&now.tv_sec, &local);
        benchmark::DoNotOptimize(local);
    }
}

void measure_clock_probe(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(CHECKTICK());
}

// The phases of a whole run, from the moments its report lines arrive: each
// line leaves the program in one write the moment it is complete.
enum RunPhase { PHASE_WHOLE, PHASE_INITIALISE, PHASE_PROBE, PHASE_KERNELS, PHASE_CHECKSUMS, PHASE_REST, PHASES };
const char* const PHASE_NAMES[PHASES] = {"whole run", "initialisation, doubling", "clock probe",
                                         "timed kernels", "checksums", "rest (start, output, exit)"};
std::vector<double> phase_seconds[PHASES];
std::vector<double> run_shares;  // kernels, initialisation and clock probe / whole run

// Seconds from the start to the arrival of the first line holding text at or
// after line from; sets *index to that line. NAN when there is none.
double line_arrival(const std::vector<std::string>& lines, const std::vector<double>& arrivals, size_t from,
                    const char* text, size_t* index) {
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) {
            *index = i;
            return arrivals[i];
        }
    }
    *index = lines.size();
    return NAN;
}

// The whole default run of the program built beside this benchmark, from
// its start to the parent seeing it end, its report read through a pipe.
void measure_whole_run(benchmark::State& state) {
    for (auto _ : state) {
        int channel[2];
        if (pipe(channel) != 0) {
            state.SkipWithError("cannot make a pipe");
            break;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, channel[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, channel[0]);
        posix_spawn_file_actions_addclose(&actions, channel[1]);
        char program[] = MEMBW_PROGRAM;
        char* arguments[] = {program, nullptr};
        pid_t child;
        const double begun = monotonic_seconds();
        const int failure = posix_spawn(&child, program, &actions, nullptr, arguments, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(channel[1]);
        if (failure != 0) {
            close(channel[0]);
            state.SkipWithError("cannot start " MEMBW_PROGRAM);
            break;
        }
        std::vector<std::string> lines(1);
        std::vector<double> arrivals;
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(channel[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            const double now = monotonic_seconds() - begun;
            for (ssize_t i = 0; i < got; ++i) {
                if (buffer[i] == '\n') {
                    arrivals.push_back(now);
                    lines.emplace_back();
                } else {
                    lines.back() += buffer[i];
                }
            }
        }
        close(channel[0]);
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        const double whole = monotonic_seconds() - begun;
        state.SetIterationTime(whole);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError(MEMBW_PROGRAM " did not end with status 0");
            break;
        }
        lines.pop_back();  // what followed the last line end
        size_t at = 0;
        const double parameters = line_arrival(lines, arrivals, 0, "The *best* time", &at);
        const double initialised = at + 1 < arrivals.size() ? arrivals[at + 1] : NAN;  // the rule
        const double probed = line_arrival(lines, arrivals, at + 1, "clock granularity", &at);
        line_arrival(lines, arrivals, at, "precision of your system timer", &at);
        const double advice_end = at + 1 < arrivals.size() ? arrivals[at + 1] : NAN;
        const double timed = line_arrival(lines, arrivals, at, "Function", &at);
        const double rows = line_arrival(lines, arrivals, at, "Triad:", &at);
        const double summed = line_arrival(lines, arrivals, at, "Sum of a", &at);
        double phase[PHASES];
        phase[PHASE_WHOLE] = whole;
        phase[PHASE_INITIALISE] = initialised - parameters;
        phase[PHASE_PROBE] = probed - initialised;
        phase[PHASE_KERNELS] = timed - advice_end;
        phase[PHASE_CHECKSUMS] = summed - rows;
        phase[PHASE_REST] = whole - phase[PHASE_INITIALISE] - phase[PHASE_PROBE] - phase[PHASE_KERNELS] -
                            phase[PHASE_CHECKSUMS];
        for (int i = 0; i < PHASES; ++i) phase_seconds[i].push_back(phase[i]);
        run_shares.push_back((phase[PHASE_INITIALISE] + phase[PHASE_PROBE] + phase[PHASE_KERNELS]) / whole);
    }
}

void checksums(void (*sum)(const double*, const double*, const double*, int32_t, double*)) {
    double sums[3];
    sum(a, b, c, N, sums);
    benchmark::DoNotOptimize(sums);
}

const Routine ROUTINES[] = {
    {"Copy/kernel", [] { kernel_copy(c, a, N); }, TWO_ARRAYS},
    {"Copy/native", [] { native_copy(c, a, N); }, TWO_ARRAYS},
    {"Copy/memcpy", [] { std::memcpy(c, a, COPY_BYTES); }, TWO_ARRAYS},
    {"Scale/kernel", [] { kernel_scale(b, c, SCALAR, N); }, TWO_ARRAYS},
    {"Scale/native", [] { native_scale(b, c, SCALAR, N); }, TWO_ARRAYS},
    {"Add/kernel", [] { kernel_add(c, a, b, N); }, THREE_ARRAYS},
    {"Add/native", [] { native_add(c, a, b, N); }, THREE_ARRAYS},
    {"Triad/kernel", [] { kernel_triad(a, b, c, SCALAR, N); }, THREE_ARRAYS},
    {"Triad/native", [] { native_triad(a, b, c, SCALAR, N); }, THREE_ARRAYS},
    {"Doubling/kernel", [] { kernel_double(a, N); }, TWO_ARRAYS},
    {"Doubling/native", [] { native_double(a, N); }, TWO_ARRAYS},
    {"Checksums/kernel", [] { checksums(kernel_checksums); }, THREE_ARRAYS},
    {"Checksums/native", [] { checksums(native_checksums); }, THREE_ARRAYS},
};

std::string kernel_of(const Routine& routine) {
    return std::string(routine.name, std::strchr(routine.name, '/'));
}

// Passes the medians (and their spread) to the console and keeps the time
// per iteration of every repetition for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> seconds;

    // Colours only for a terminal, never into a file or a pipe.
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        bool aggregated = false;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate) {
                aggregated = true;
                if (run.aggregate_name == "median" || run.aggregate_name == "cv") shown.push_back(run);
            } else if (!run.error_occurred && run.iterations > 0) {
                seconds[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                              static_cast<double>(run.iterations));
            }
        }
        ConsoleReporter::ReportRuns(aggregated ? shown : runs);
    }
};

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}

double median_seconds(const SummaryReporter& reporter, const std::string& name) {
    auto passes = pass_seconds.find(name);
    if (passes != pass_seconds.end()) return median(passes->second);
    auto found = reporter.seconds.find(name);
    return found == reporter.seconds.end() ? NAN : median(found->second);
}

// The targets, and the benchmarks (a filter) that measure each.
enum Target { TARGET_COPY, TARGET_SCALE, TARGET_ADD, TARGET_TRIAD, TARGET_CLOCK, TARGET_RUN, TARGETS };
const char* const TARGET_BENCHMARKS[TARGETS] = {"Copy", "Scale", "Add", "Triad", "Clock/(SECOND|bare)",
                                                "Run/whole"};
int target_rounds[TARGETS];  // the rounds that measured each

// The kernel's rate over its best baseline's, pass by pass: the passes of
// one iteration ran back to back.
std::vector<double> kernel_pair_ratios(const std::string& name) {
    std::vector<double> ratios;
    const auto kernel = pass_seconds.find(name + "/kernel");
    const auto native = pass_seconds.find(name + "/native");
    const auto copy = pass_seconds.find(name + "/memcpy");
    if (kernel == pass_seconds.end() || native == pass_seconds.end()) return ratios;
    for (size_t i = 0; i < kernel->second.size() && i < native->second.size(); ++i) {
        double best = native->second[i];
        if (copy != pass_seconds.end() && i < copy->second.size()) best = std::min(best, copy->second[i]);
        ratios.push_back(best / kernel->second[i]);
    }
    return ratios;
}

std::vector<double> reported(const SummaryReporter& reporter, const char* name) {
    const auto found = reporter.seconds.find(name);
    return found == reporter.seconds.end() ? std::vector<double>{} : found->second;
}

// The figure of a target and its spread, from all its rounds.
Spread target_spread(const SummaryReporter& reporter, Target target) {
    switch (target) {
    case TARGET_COPY: return spread_of(kernel_pair_ratios("Copy"));
    case TARGET_SCALE: return spread_of(kernel_pair_ratios("Scale"));
    case TARGET_ADD: return spread_of(kernel_pair_ratios("Add"));
    case TARGET_TRIAD: return spread_of(kernel_pair_ratios("Triad"));
    case TARGET_CLOCK: return spread_of(pair_ratios(reported(reporter, "Clock/SECOND"), reported(reporter, "Clock/bare")));
    default: return spread_of(run_shares);
    }
}

Verdict target_verdict(const SummaryReporter& reporter, Target target) {
    const Spread spread = target_spread(reporter, target);
    if (target == TARGET_CLOCK) return at_most(spread, CLOCK_TARGET);
    return at_least(spread, target == TARGET_RUN ? RUN_TARGET : KERNEL_TARGET);
}

// Runs the benchmarks once, then again those of the targets within noise,
// their measures pooled, up to MOST_ROUNDS rounds in all.
void run_rounds(SummaryReporter& reporter) {
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int t = 0; t < TARGETS; ++t) target_rounds[t] = 1;
    for (int round = 2; round <= MOST_ROUNDS; ++round) {
        std::string filter;
        for (int t = 0; t < TARGETS; ++t) {
            // Not measured at all (filtered out) is no round to repeat.
            if (std::isnan(target_spread(reporter, static_cast<Target>(t)).median) ||
                target_verdict(reporter, static_cast<Target>(t)) != VERDICT_NOISE)
                continue;
            ++target_rounds[t];
            filter += (filter.empty() ? "" : "|") + std::string(TARGET_BENCHMARKS[t]);
        }
        if (filter.empty()) break;
        std::printf("\nWithin noise, measured again (round %d of %d): %s\n", round, MOST_ROUNDS, filter.c_str());
        std::fflush(stdout);
        benchmark::RunSpecifiedBenchmarks(&reporter, "^(" + filter + ")(/|$)");  // names go on with /iterations:...
    }
}

bool missed_target = false;
int noisy_targets = 0;

// The verdict on a target: its figure's spread, its rounds and the verdict.
void verdict(const SummaryReporter& reporter, Target target) {
    const Spread spread = target_spread(reporter, target);
    const Verdict verdict = target_verdict(reporter, target);
    std::printf(" %-12s %d  %s\n", spread_text(spread).c_str(), target_rounds[target], verdict_text(verdict).c_str());
    if (verdict == VERDICT_MISSED) missed_target = true;
    if (verdict == VERDICT_NOISE) ++noisy_targets;
}

// The kernel's median rate over its best baseline's, for the routines
// without a target.
double kernel_ratio(const SummaryReporter& reporter, const std::string& name, double bytes) {
    const double kernel = bytes / median_seconds(reporter, name + "/kernel") / 1.0e6;
    const double native = bytes / median_seconds(reporter, name + "/native") / 1.0e6;
    const double copy = bytes / median_seconds(reporter, name + "/memcpy") / 1.0e6;
    double best = std::isnan(native) ? 0.0 : native;
    if (!std::isnan(copy) && copy > best) best = copy;
    return kernel / best;
}

// One line per routine: its rate, its baselines' rates and the ratio of the
// kernel to the best of them (for a target: the median of its pairs'
// ratios, its spread and rounds).
void print_rates(const SummaryReporter& reporter, const char* label, const std::string& name, double bytes,
                 int target = -1) {
    const double kernel = bytes / median_seconds(reporter, name + "/kernel") / 1.0e6;
    const double native = bytes / median_seconds(reporter, name + "/native") / 1.0e6;
    const double copy = bytes / median_seconds(reporter, name + "/memcpy") / 1.0e6;
    std::printf("%-24s %12.1f %12.1f ", label, kernel, native);
    if (std::isnan(copy))
        std::printf("%12s", "-");
    else
        std::printf("%12.1f", copy);
    if (target >= 0) {
        std::printf(" %8.3f", target_spread(reporter, static_cast<Target>(target)).median);
        verdict(reporter, static_cast<Target>(target));
    } else {
        std::printf(" %8.3f\n", kernel_ratio(reporter, name, bytes));
    }
}

void print_summary(const SummaryReporter& reporter) {
    std::printf("\nmembw kernel speed: %s; N = %d; region aligned to %d bytes; large pages %s\n",
                processor_model().c_str(), N, MEMBW_REGION_ALIGNMENT, large_pages ? "advised" : "not advised");
    std::printf("Rates: medians of all passes (run side by side) and of the repetitions, of every round; MB/s =\n"
                "10^6 bytes/s with the report's byte counts. ratio: the median of the pairs' ratios (a pass of\n"
                "the kernel over the best of its baselines' passes beside it); spread: its 95 %% interval.\n\n");
    std::printf("%-24s %12s %12s %12s %8s %-12s %s\n", "routine", "kernel MB/s", "native MB/s", "memcpy MB/s",
                "ratio", "spread", "rounds verdict");
    print_rates(reporter, "Copy", "Copy", TWO_ARRAYS, TARGET_COPY);
    print_rates(reporter, "Scale", "Scale", TWO_ARRAYS, TARGET_SCALE);
    print_rates(reporter, "Add", "Add", THREE_ARRAYS, TARGET_ADD);
    print_rates(reporter, "Triad", "Triad", THREE_ARRAYS, TARGET_TRIAD);
    print_rates(reporter, "Initialise (first touch)", "Initialise", THREE_ARRAYS);
    print_rates(reporter, "Doubling", "Doubling", TWO_ARRAYS);
    print_rates(reporter, "Checksums", "Checksums", THREE_ARRAYS);
    std::printf("(ratio = kernel / best baseline; the four kernels must reach %.2f)\n\n", KERNEL_TARGET);

    const double second = median_seconds(reporter, "Clock/SECOND");
    const double bare = median_seconds(reporter, "Clock/bare");
    std::printf("SECOND %.1f ns, clock_gettime + localtime_r %.1f ns: ratio %.3f (at most %.2f)", 1.0e9 * second,
                1.0e9 * bare, target_spread(reporter, TARGET_CLOCK).median, CLOCK_TARGET);
    verdict(reporter, TARGET_CLOCK);

    std::printf("\nWhole default run of membw, its phases from the arrival of its report lines:\n");
    const double whole = median(phase_seconds[PHASE_WHOLE]);
    for (int i = 0; i < PHASES; ++i) {
        const double seconds = median(phase_seconds[i]);
        std::printf("  %-28s %7.3f s %6.1f %%\n", PHASE_NAMES[i], seconds, 100 * seconds / whole);
    }
    const double share = target_spread(reporter, TARGET_RUN).median;
    std::printf("Kernels, initialisation and clock probe: %.1f %% of the run (at least %.0f %%)", 100 * share,
                100 * RUN_TARGET);
    verdict(reporter, TARGET_RUN);
    if (noisy_targets > 0) std::printf("%d target%s within noise: neither met nor missed\n", noisy_targets,
                                       noisy_targets == 1 ? "" : "s");
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults first, so that flags given on the command line override them.
    std::vector<char*> arguments = {argv[0]};
    static char repetitions[] = "--benchmark_repetitions=6";  // the fewest with a 95 % interval of the median
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    static char min_time[] = "--benchmark_min_time=0.3";
    arguments.insert(arguments.end(), {repetitions, interleaving, min_time});
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--small-pages") == 0)
            large_pages = false;
        else
            arguments.push_back(argv[i]);
    }
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 2;

    if (large_pages) platform_prefer_large_pages(region, sizeof region);
    kernel_initialise(a, b, c, N);

    // One benchmark per kernel, with its baselines: the routines that follow
    // it in the table under the same kernel name.
    const size_t routines = std::size(ROUTINES);
    for (size_t first = 0; first < routines;) {
        const std::string kernel = kernel_of(ROUTINES[first]);
        size_t last = first + 1;
        while (last < routines && kernel_of(ROUTINES[last]) == kernel) ++last;
        benchmark::RegisterBenchmark(kernel.c_str(), measure_side_by_side, &ROUTINES[first],
                                     static_cast<int>(last - first))
            ->UseRealTime()
            ->Iterations(20)
            ->Unit(benchmark::kMillisecond);
        first = last;
    }
    benchmark::RegisterBenchmark("Initialise/kernel", measure_first_touch, kernel_initialise)
        ->UseManualTime()
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Initialise/native", measure_first_touch, native_initialise)
        ->UseManualTime()
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Clock/SECOND", measure_second)->UseRealTime();
    benchmark::RegisterBenchmark("Clock/bare", measure_bare_clock)->UseRealTime();
    benchmark::RegisterBenchmark("Clock/probe", measure_clock_probe)
        ->UseRealTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Run/whole", measure_whole_run)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);

    SummaryReporter reporter;
    run_rounds(reporter);
    benchmark::Shutdown();
    print_summary(reporter);
    return missed_target ? 1 : 0;
}
