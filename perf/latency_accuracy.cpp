// membw-latency's accuracy on this machine, side by side in one run.
//
// Both by the comparisons' method (perf/pairs.h, perf/comparison.py): tight
// adjacent pairs (A B, B A, ...), --pairs of them a round, a row's ratio the
// median of its pairs' ratios with that median's 95 % interval as its
// spread, a target decided only outside the spread, a row within noise run
// again up to three rounds and then reported within noise.
//
// Idle: at each chain size from 4 KiB to 1 GiB, membw-latency (its JSON read
// back) against a pointer chase written here, independently (its own random
// single cycle: a shuffled order of the lines, each linked to the next;
// the same page size; pinned to the processing unit membw-latency's thread
// used), each run a best of 8 timings. Target: membw-latency within 5 % of
// the chase at every size (the interval inside 0.95-1.05).
//
// Loaded: at delay 0, the bandwidth membw-latency's load threads move (every
// kernel of the table, plain and nt stores) against membw-sweep's best rate
// of the same kernel and stores alone at the same thread count (-r 8).
// Target: 0.90 to 1.05, two-sided: a load that moves more than the cores
// move alone reports something other than its span.
//
//   membw_latency_perf [--sizes FROM:TO] [--pages 4k|2m] [--threads LIST] [--pairs N] [--skip-idle] [--skip-loaded]
//
// Exit status 1 if a row missed its target, 0 otherwise (rows within noise
// are counted apart), 2 for a bad command line or a program that could not
// be run or read.
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernels/table.h"
#include "perf/pairs.h"
#include "perf/processor.h"
#include "perf/run_program.h"

namespace {

constexpr double IDLE_TOLERANCE = 0.05;
constexpr double LOADED_LEAST = 0.90;
constexpr double LOADED_MOST = 1.05;
constexpr size_t LINE = 64;

nlohmann::json parse_document(const std::string& program, const std::string& output) {
    try {
        return nlohmann::json::parse(output);
    } catch (const nlohmann::json::exception& error) {
        throw Failure{program + " wrote no JSON result: " + error.what()};
    }
}

double now_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return 1.0e9 * static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec);
}

// ---- The independent chase -----------------------------------------------

void* volatile chase_sink;

__attribute__((noinline)) void* follow(void* start, int64_t loads) {
    void** p = static_cast<void**>(start);
    for (int64_t i = 0; i < loads; ++i) p = static_cast<void**>(*p);
    return p;
}

// Nanoseconds per load of a random single cycle through every line of a
// buffer of bytes: the lines in a shuffled order, each linked to the next
// and the last to the first; loads doubled from 10^6 until a timing lasts
// 5 ms, then the best of 8 such timings.
double reference_chase(size_t bytes, bool large_pages) {
    const size_t lines = bytes / LINE;
    const size_t alignment = 2u << 20;
    const size_t mapped = bytes + alignment;
    void* map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw Failure{"cannot map " + std::to_string(bytes) + " bytes for the chase"};
    char* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(map) + alignment - 1) & ~(alignment - 1));
    madvise(base, bytes, large_pages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    std::vector<uint32_t> order(lines);
    std::iota(order.begin(), order.end(), 0u);
    std::mt19937_64 random(12345);
    std::shuffle(order.begin(), order.end(), random);
    for (size_t k = 0; k < lines; ++k)
        *reinterpret_cast<void**>(base + order[k] * LINE) = base + order[(k + 1) % lines] * LINE;
    void* p = base;
    int64_t loads = 1000000;
    for (;;) {
        const double start = now_ns();
        p = follow(p, loads);
        if (now_ns() - start >= 5.0e6 || loads >= (INT64_C(1) << 40)) break;
        loads *= 2;
    }
    double best = INFINITY;
    for (int t = 0; t < 8; ++t) {
        const double start = now_ns();
        p = follow(p, loads);
        const double ns = now_ns() - start;
        best = std::min(best, ns / static_cast<double>(loads));
    }
    chase_sink = p;
    munmap(map, mapped);
    return best;
}

// ---- The two comparisons -------------------------------------------------

struct Settings {
    std::string latency_program = MEMBW_LATENCY_PROGRAM;
    std::string sweep_program = MEMBW_SWEEP_PROGRAM;
    int64_t from = 4096;
    int64_t to = INT64_C(1) << 30;
    std::string pages = "4k";
    std::vector<int> threads;
    bool idle = true;
    bool loaded = true;
    int pairs = PAIRS;
};

Spread ratio_spread(const PairedRow& row) { return spread_of(pair_ratios(row.ours, row.theirs)); }
double median(const std::vector<double>& values) { return spread_of(values).median; }

std::vector<int64_t> idle_sizes(int64_t from, int64_t to) {
    // membw-latency's steps: doubling, with the step half way between.
    std::vector<int64_t> sizes;
    for (int64_t bytes = from; bytes < to; bytes *= 2) {
        sizes.push_back(bytes);
        const int64_t between = (bytes + bytes / 2) / 64 * 64;
        if (between > bytes && between < to) sizes.push_back(between);
    }
    sizes.push_back(to);
    return sizes;
}

int latency_unit = 0;

double membw_latency_idle(const Settings& settings, int64_t bytes) {
    const std::string size = std::to_string(bytes);
    const nlohmann::json document = parse_document(
        "membw-latency", run_program({settings.latency_program, "--sizes", size + ":" + size, "--pages", settings.pages,
                                      "--json", "-"}));
    latency_unit = document.at("latency_unit").get<int>();
    for (const nlohmann::json& record : document.at("results"))
        if (record.at("size_bytes").get<int64_t>() == bytes) return record.at("latency_ns").get<double>();
    throw Failure{"membw-latency reported no latency at " + size + " bytes"};
}

// The chase, pinned for itself alone to the processing unit membw-latency
// used: the programs run after it inherit this process's processors.
double pinned_chase(const Settings& settings, int64_t bytes) {
    cpu_set_t mine;
    sched_getaffinity(0, sizeof mine, &mine);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(latency_unit, &set);
    sched_setaffinity(0, sizeof set, &set);
    const double ns = reference_chase(static_cast<size_t>(bytes), settings.pages == "2m");
    sched_setaffinity(0, sizeof mine, &mine);
    return ns;
}

Verdict idle_verdict(const PairedRow& row) { return within(ratio_spread(row), 1.0 - IDLE_TOLERANCE, 1.0 + IDLE_TOLERANCE); }
Verdict loaded_verdict(const PairedRow& row) { return within(ratio_spread(row), LOADED_LEAST, LOADED_MOST); }

// (threads, kernel, stores)
struct LoadedPoint {
    int threads;
    std::string kernel;
    std::string stores;
    bool operator<(const LoadedPoint& other) const {
        return std::tie(threads, kernel, stores) < std::tie(other.threads, other.kernel, other.stores);
    }
};

double load_bandwidth(const Settings& settings, const LoadedPoint& point) {
    const nlohmann::json document = parse_document(
        "membw-latency", run_program({settings.latency_program, "--loaded", "--threads", std::to_string(point.threads),
                                      "--load", point.kernel, "--stores", point.stores, "--delays", "0", "--json", "-"}));
    return document.at("results").at(0).at("bandwidth_mbs").get<double>();
}

// membw-sweep's best rate of one kernel and kind of stores alone at this
// thread count, a best of 8 timings.
double sweep_rate(const Settings& settings, const LoadedPoint& point) {
    const nlohmann::json document = parse_document(
        "membw-sweep", run_program({settings.sweep_program, "--threads", std::to_string(point.threads), "--kernels",
                                    point.kernel, "--stores", point.stores, "-r", "8", "--json", "-"}));
    return document.at("results").at(0).at("best_rate_mbs").get<double>();
}

struct Usage {
    double wall, busy, ours;
};

Usage usage_now() {
    Usage usage{now_ns() * 1.0e-9, NAN, 0.0};
    std::ifstream stat("/proc/stat");
    std::string cpu;
    double user, nice, system, idle, iowait, irq, softirq, steal;
    if (stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal && cpu == "cpu")
        usage.busy = (user + nice + system + irq + softirq) / static_cast<double>(sysconf(_SC_CLK_TCK));
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage used;
        getrusage(who, &used);
        for (const timeval& t : {used.ru_utime, used.ru_stime})
            usage.ours += static_cast<double>(t.tv_sec) + 1.0e-6 * static_cast<double>(t.tv_usec);
    }
    return usage;
}

double others_cores(const Usage& from, const Usage& to) {
    return std::max(0.0, (to.busy - from.busy - (to.ours - from.ours)) / (to.wall - from.wall));
}


std::string size_label(int64_t bytes) {
    char text[32];
    if (bytes >= (INT64_C(1) << 30) && bytes % (INT64_C(1) << 30) == 0)
        std::snprintf(text, sizeof text, "%lld GiB", static_cast<long long>(bytes >> 30));
    else if (bytes >= (INT64_C(1) << 20))
        std::snprintf(text, sizeof text, "%g MiB", static_cast<double>(bytes) / 1048576.0);
    else
        std::snprintf(text, sizeof text, "%g KiB", static_cast<double>(bytes) / 1024.0);
    return text;
}

int64_t size_value(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    const std::string unit = end;
    const double scale = unit == "" ? 1 : unit == "K" ? 1024.0 : unit == "M" ? 1048576.0 : unit == "G" ? 1073741824.0 : -1;
    if (end == text.c_str() || scale < 0 || value * scale < 64) return -1;
    return static_cast<int64_t>(value * scale) / 64 * 64;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    CLI::App app{"membw-latency against an independent pointer chase (idle) and membw-sweep (the load), side by side."};
    std::string sizes = "4K:1G";
    std::string threads_text;
    bool skip_idle = false;
    bool skip_loaded = false;
    app.add_option("--sizes", sizes, "idle chain sizes FROM:TO with K, M, G (default 4K:1G)");
    app.add_option("--pages", settings.pages, "4k or 2m, both sides (default 4k)")->check(CLI::IsMember({"4k", "2m"}));
    app.add_option("-t,--threads", threads_text, "load thread counts, e.g. 4,14 (default 4 and every core but one)");
    app.add_option("--pairs", settings.pairs, "pairs per row and round (default 12)")->check(CLI::Range(1, 1000));
    app.add_flag("--skip-idle", skip_idle, "leave out the idle comparison");
    app.add_flag("--skip-loaded", skip_loaded, "leave out the loaded comparison");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : 2;
    }
    const size_t colon = sizes.find(':');
    settings.from = colon == std::string::npos ? -1 : size_value(sizes.substr(0, colon));
    settings.to = colon == std::string::npos ? -1 : size_value(sizes.substr(colon + 1));
    if (settings.from < 0 || settings.to < settings.from) {
        std::fprintf(stderr, "membw_latency_perf: --sizes '%s' is not FROM:TO such as 4K:1G\n", sizes.c_str());
        return 2;
    }
    settings.idle = !skip_idle;
    settings.loaded = !skip_loaded;
    cpu_set_t mine;
    sched_getaffinity(0, sizeof mine, &mine);
    const int cores = CPU_COUNT(&mine);
    if (threads_text.empty()) {
        for (int count : {4, cores - 1})
            if (count >= 1 && count <= cores - 1 &&
                std::find(settings.threads.begin(), settings.threads.end(), count) == settings.threads.end())
                settings.threads.push_back(count);
    } else {
        std::stringstream list(threads_text);
        std::string item;
        while (std::getline(list, item, ',')) {
            char* end = nullptr;
            const long count = std::strtol(item.c_str(), &end, 10);
            if (item.empty() || *end != '\0' || count < 1 || count > cores - 1) {
                std::fprintf(stderr, "membw_latency_perf: --threads: '%s' is not a load thread count from 1 to %d\n",
                             item.c_str(), cores - 1);
                return 2;
            }
            settings.threads.push_back(static_cast<int>(count));
        }
    }

    try {
        std::printf("membw-latency accuracy: %s, %d processing units, %s pages\n", processor_model().c_str(), cores,
                    settings.pages.c_str());
        std::fflush(stdout);
        int counts[3] = {0, 0, 0};  // by Verdict
        if (settings.idle) {
            const Usage begun = usage_now();
            std::map<int64_t, PairedRow> rows;
            const std::vector<int64_t> steps = idle_sizes(settings.from, settings.to);
            for (int64_t bytes : steps) {
                PairedRow& row = rows[bytes];
                do {
                    std::fprintf(stderr, "idle, %s, round %d\n", size_label(bytes).c_str(), row.rounds + 1);
                    run_round(&row, settings.pairs, [&] { return membw_latency_idle(settings, bytes); },
                              [&] { return pinned_chase(settings, bytes); });
                } while (idle_verdict(row) == VERDICT_NOISE && row.rounds < MOST_ROUNDS);
            }
            std::printf("\nIdle latency, ns per load (medians of the runs; ratio = membw-latency / chase, the median of"
                        " the pairs' ratios;\nspread: its 95 %% interval)\n");
            std::printf("%10s %14s %12s %8s %-12s %6s  %s\n", "chain", "membw-latency", "chase", "ratio", "spread",
                        "pairs", "verdict");
            for (int64_t bytes : steps) {
                const PairedRow& row = rows[bytes];
                const Spread spread = ratio_spread(row);
                const Verdict verdict = idle_verdict(row);
                ++counts[verdict];
                std::printf("%10s %14.2f %12.2f %8.3f %-12s %6zu  %s\n", size_label(bytes).c_str(), median(row.ours),
                            median(row.theirs), spread.median, spread_text(spread).c_str(), row.ours.size(),
                            verdict_text(verdict).c_str());
            }
            std::printf("Other processes kept %.1f of the %d processing units busy meanwhile.\n",
                        others_cores(begun, usage_now()), cores);
            std::printf("Every size within %.0f %% of the chase, outside the spread.\n", 100 * IDLE_TOLERANCE);
            std::fflush(stdout);
        }
        if (settings.loaded) {
            const Usage begun = usage_now();
            std::map<LoadedPoint, PairedRow> rows;
            for (int threads : settings.threads) {
                for (const KernelEntry& kernel : KERNEL_TABLE) {
                    for (const char* stores : {"plain", "nt"}) {
                        if (kernel.kind == KIND_SUMS && std::string(stores) == "nt") continue;  // it stores nothing
                        const LoadedPoint point{threads, kernel.id, stores};
                        PairedRow& row = rows[point];
                        do {
                            std::fprintf(stderr, "loaded, %d load threads, %s %s, round %d\n", threads, kernel.id,
                                         stores, row.rounds + 1);
                            run_round(&row, settings.pairs, [&] { return load_bandwidth(settings, point); },
                                      [&] { return sweep_rate(settings, point); });
                        } while (loaded_verdict(row) == VERDICT_NOISE && row.rounds < MOST_ROUNDS);
                    }
                }
            }
            std::printf("\nLoad at delay 0 against membw-sweep at the same thread count, MB/s (medians of the runs;"
                        " ratio: of the pairs' ratios)\n");
            std::printf("%8s %-7s %-6s %14s %14s %8s %-12s %6s  %s\n", "threads", "kernel", "stores", "membw-latency",
                        "membw-sweep", "ratio", "spread", "pairs", "verdict");
            for (const auto& [point, row] : rows) {
                const Spread spread = ratio_spread(row);
                const Verdict verdict = loaded_verdict(row);
                ++counts[verdict];
                std::printf("%8d %-7s %-6s %14.0f %14.0f %8.3f %-12s %6zu  %s\n", point.threads, point.kernel.c_str(),
                            point.stores.c_str(), median(row.ours), median(row.theirs), spread.median,
                            spread_text(spread).c_str(), row.ours.size(), verdict_text(verdict).c_str());
            }
            std::printf("Other processes kept %.1f of the %d processing units busy meanwhile.\n",
                        others_cores(begun, usage_now()), cores);
            std::printf("Every load from %.2f to %.2f of membw-sweep's rate, outside the spread.\n", LOADED_LEAST,
                        LOADED_MOST);
        }
        std::printf("Rows: %d met, %d missed, %d within noise\n", counts[VERDICT_MET], counts[VERDICT_MISSED],
                    counts[VERDICT_NOISE]);
        const bool missed = counts[VERDICT_MISSED] > 0;
        return missed ? 1 : 0;
    } catch (const Failure& failure) {
        std::fflush(stdout);
        std::fprintf(stderr, "membw_latency_perf: %s\n", failure.text.c_str());
        return 2;
    }
}
