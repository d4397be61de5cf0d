// membw-sweep's speed on this machine against its references, side by side
// in one run: at each thread count, membw-sweep (--bind spread, plain and
// non-temporal rows, its JSON read back) and membw_sweep_reference (the same
// loops in OpenMP, and with hand-written streaming stores, threads bound
// spread over the cores) run in turn, A B B A, each with half the passes, on
// arrays of the same size with the same number of passes. Rates are best-pass MB/s
// (10^6 bytes/s; Copy and Scale 16 bytes per element, Add and Triad 24).
//
//   membw_sweep_perf [--threads LIST] [--size BYTES] [--reps N] [--rounds N]
//
// Targets, at all cores: every plain kernel at least 0.95 of the OpenMP
// loop, every nt row at least 0.95 of the streaming-store loop. A target
// missed in a round is measured again, up to three rounds, and the median
// ratio decides; exit status 1 if one is still missed, 2 for a bad command
// line or a program that could not be run or read.
#include <hwloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "perf/processor.h"
#include "perf/run_program.h"
#include "core/topology.h"

namespace {

constexpr double TARGET = 0.95;
constexpr int MOST_ROUNDS = 3;
// The kernels, in the order of membw-sweep's table as its JSON lists it.
std::vector<std::string> kernels;
const char* const STORES[] = {"plain", "nt"};

// (threads, kernel, stores) -> one rate per round.
using Point = std::tuple<int, std::string, std::string>;
struct Rates {
    std::vector<double> sweep, reference;
};
std::map<Point, Rates> measured;


// A run's best rate of each kernel and kind of store.
using RunRates = std::map<std::pair<std::string, std::string>, double>;

// The records of a run's JSON at the given thread count; sets *array_bytes.
RunRates read_rates(const std::string& program, const std::string& output, int threads, int64_t* array_bytes) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(output);
    } catch (const nlohmann::json::exception& error) {
        throw Failure{program + " wrote no JSON result: " + error.what()};
    }
    RunRates rates;
    try {
        if (document.at("check").get<std::string>() != "passed") throw Failure{program + ": the arrays' check failed"};
        if (document.contains("kernels") && kernels.empty())
            for (const nlohmann::json& kernel : document.at("kernels")) kernels.push_back(kernel.at("name"));
        for (const nlohmann::json& record : document.at("results")) {
            if (record.at("threads").get<int>() != threads) continue;
            rates[{record.at("kernel").get<std::string>(), record.at("stores").get<std::string>()}] =
                record.at("best_rate_mbs").get<double>();
            *array_bytes = record.at("array_bytes").get<int64_t>();
        }
    } catch (const nlohmann::json::exception& error) {
        throw Failure{program + " wrote an unexpected JSON result: " + error.what()};
    }
    if (rates.size() != 2 * kernels.size())
        throw Failure{program + " reported " + std::to_string(rates.size()) + " rows for " + std::to_string(threads) +
                      " threads, not " + std::to_string(2 * kernels.size())};
    return rates;
}

struct Settings {
    std::string sweep_program = MEMBW_SWEEP_PROGRAM;
    std::string reference_program = MEMBW_SWEEP_REFERENCE;
    std::vector<int> threads;
    std::string size;
    int reps = 20;
    int rounds = 1;
};

// Bytes of one array, as membw-sweep reports them: the references use the same.
int64_t array_bytes = 0;

RunRates run_sweep_once(const Settings& settings, int threads, int reps) {
    std::vector<std::string> sweep = {settings.sweep_program, "--threads", std::to_string(threads), "--bind",
                                      "spread", "--stores", "plain,nt", "--kernels", "all", "--reps", std::to_string(reps),
                                      "--json", "-"};
    if (!settings.size.empty()) sweep.insert(sweep.end(), {"--size", settings.size});
    int64_t bytes = 0;
    RunRates rates = read_rates("membw-sweep", run_program(sweep, {}), threads, &bytes);
    if (array_bytes != 0 && bytes != array_bytes)
        throw Failure{"membw-sweep changed its array size from " + std::to_string(array_bytes) + " to " +
                      std::to_string(bytes) + " bytes"};
    array_bytes = bytes;
    return rates;
}

// The reference's threads wait for the next pass spinning, as membw-sweep's do.
RunRates run_reference_once(const Settings& settings, int threads, int reps) {
    const std::vector<std::string> reference = {settings.reference_program, "--threads", std::to_string(threads),
                                                "--array-bytes", std::to_string(array_bytes), "--reps",
                                                std::to_string(reps), "--stores", "plain,nt"};
    int64_t bytes = 0;
    return read_rates("membw_sweep_reference",
                      run_program(reference, {"OMP_NUM_THREADS=" + std::to_string(threads), "OMP_PROC_BIND=spread",
                                              "OMP_PLACES=cores", "OMP_WAIT_POLICY=active"}),
                      threads, &bytes);
}

// One round at one thread count: each program twice with half the passes,
// in the order A B B A (membw-sweep first or second, as asked; first on the
// very first point, which sets the array size), so that a change in what
// else the machine does weighs on both alike; each side's rate is the best
// of its passes in both runs.
void measure(const Settings& settings, int threads, bool sweep_first) {
    sweep_first = sweep_first || array_bytes == 0;
    const int halves[2] = {settings.reps / 2, settings.reps - settings.reps / 2};
    RunRates sweep, reference;
    for (int turn = 0; turn < 4; ++turn) {
        const bool sweep_turn = (turn == 0 || turn == 3) == sweep_first;
        const int reps = halves[turn / 2];
        const RunRates rates =
            sweep_turn ? run_sweep_once(settings, threads, reps) : run_reference_once(settings, threads, reps);
        RunRates& best = sweep_turn ? sweep : reference;
        for (const auto& [row, rate] : rates) best[row] = std::max(best[row], rate);
    }
    for (const auto& [row, rate] : sweep) measured[{threads, row.first, row.second}].sweep.push_back(rate);
    for (const auto& [row, rate] : reference) measured[{threads, row.first, row.second}].reference.push_back(rate);
}

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}

double median_ratio(const Rates& rates) {
    std::vector<double> ratios;
    for (size_t i = 0; i < rates.sweep.size() && i < rates.reference.size(); ++i)
        ratios.push_back(rates.sweep[i] / rates.reference[i]);
    return median(ratios);
}

bool missing_a_target(int cores) {
    for (const std::string& kernel : kernels)
        for (const char* stores : STORES)
            if (median_ratio(measured[{cores, kernel, stores}]) < TARGET) return true;
    return false;
}

// The cores membw-sweep counts as all of them: those of the machine this
// process may run on.
int core_count() {
    std::string error;
    hwloc_topology_t topology = load_machine_topology(&error);
    if (topology == nullptr) throw Failure{"cannot read the machine's topology: " + error};
    hwloc_bitmap_t allowed = hwloc_bitmap_dup(hwloc_topology_get_allowed_cpuset(topology));
    hwloc_bitmap_t bound = hwloc_bitmap_alloc();
    if (hwloc_get_cpubind(topology, bound, HWLOC_CPUBIND_PROCESS) == 0 && hwloc_bitmap_intersects(bound, allowed))
        hwloc_bitmap_and(allowed, allowed, bound);
    const int cores = allowed_cores(topology, allowed);
    hwloc_bitmap_free(bound);
    hwloc_bitmap_free(allowed);
    hwloc_topology_destroy(topology);
    if (cores < 1) throw Failure{"the topology names no cores"};
    return cores;
}

// How busy the rest of the machine was: the processor time every process
// used (from /proc/stat) less this program's and its children's, over the
// wall time, in cores.
struct Usage {
    double wall, busy, ours;
};

Usage usage_now() {
    Usage usage{0.0, NAN, 0.0};
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    usage.wall = static_cast<double>(now.tv_sec) + 1.0e-9 * static_cast<double>(now.tv_nsec);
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

// Colour only for a person at a terminal that shows it.
bool colour_shown() {
    const char* terminal = std::getenv("TERM");
    return isatty(STDOUT_FILENO) && std::getenv("NO_COLOR") == nullptr && terminal != nullptr &&
           std::strcmp(terminal, "dumb") != 0;
}

std::string verdict(bool met) {
    if (!colour_shown()) return met ? "ok" : "MISSED";
    return met ? "\033[32mok\033[0m" : "\033[1;31mMISSED\033[0m";
}

void print_table(const Settings& settings, int cores) {
    std::printf("\n%-8s %-6s %12s %12s %7s   %12s %12s %7s\n", "threads", "kernel", "sweep MB/s", "OpenMP MB/s",
                "ratio", "sweep nt", "streaming", "ratio");
    for (int threads : settings.threads) {
        for (const std::string& kernel : kernels) {
            std::printf("%-8d %-6s", threads, kernel.c_str());
            for (const char* stores : STORES) {
                const Rates& rates = measured[{threads, kernel, stores}];
                std::printf(" %12.0f %12.0f %7.3f %s", median(rates.sweep), median(rates.reference),
                            median_ratio(rates), std::strcmp(stores, "plain") == 0 ? " " : "");
            }
            if (threads == cores) {
                const bool plain = median_ratio(measured[{threads, kernel, "plain"}]) >= TARGET;
                const bool nt = median_ratio(measured[{threads, kernel, "nt"}]) >= TARGET;
                std::printf(" %s", verdict(plain && nt).c_str());
            }
            std::printf("\n");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    CLI::App app{"membw-sweep against an OpenMP loop and a streaming-store loop, side by side."};
    std::string threads_text;
    app.add_option("-t,--threads", threads_text, "thread counts, e.g. 1,2,4,8 (default 1,2,4,8 and all cores)");
    app.add_option("-s,--size", settings.size, "bytes of one array, as membw-sweep --size takes it "
                                               "(default: membw-sweep's own)");
    app.add_option("-r,--reps", settings.reps, "timed passes per point, both sides (default 20)")
        ->check(CLI::Range(2, 1000));
    app.add_option("--rounds", settings.rounds, "rounds at every thread count (default 1; a missed target is "
                                                "measured again up to 3 rounds)")
        ->check(CLI::Range(1, 20));
    app.add_option("--program", settings.sweep_program, "membw-sweep to measure");
    app.add_option("--reference", settings.reference_program, "membw_sweep_reference to measure it against");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : 2;  // --help, or a bad command line
    }

    try {
        const int cores = core_count();
        std::set<int> counts;
        if (threads_text.empty()) {
            for (int count : {1, 2, 4, 8, cores})
                if (count <= cores) counts.insert(count);
        } else {
            std::stringstream list(threads_text);
            std::string item;
            while (std::getline(list, item, ',')) {
                char* end = nullptr;
                const long count = std::strtol(item.c_str(), &end, 10);
                if (item.empty() || *end != '\0' || count < 1 || count > cores) {
                    std::fprintf(stderr, "membw_sweep_perf: --threads: '%s' is not a thread count from 1 to %d\n",
                                 item.c_str(), cores);
                    return 2;
                }
                counts.insert(static_cast<int>(count));
            }
        }
        settings.threads.assign(counts.begin(), counts.end());

        std::printf("membw-sweep speed: %s, %d cores; best of %d passes per point\n", processor_model().c_str(),
                    cores, settings.reps);
        const Usage begun = usage_now();
        std::fflush(stdout);
        int round = 0;
        for (; round < settings.rounds; ++round) {
            for (size_t i = 0; i < settings.threads.size(); ++i) {
                std::fprintf(stderr, "round %d, %d threads\n", round + 1, settings.threads[i]);
                measure(settings, settings.threads[i], (round + i) % 2 == 0);
            }
        }
        const bool targets_held = counts.count(cores) != 0;
        for (; targets_held && round < MOST_ROUNDS && missing_a_target(cores); ++round) {
            std::fprintf(stderr, "round %d, %d threads (a target was missed: measured again)\n", round + 1, cores);
            measure(settings, cores, round % 2 == 0);
        }

        print_table(settings, cores);
        std::printf("\nRates are medians over the rounds of each point's best pass; ratio = membw-sweep / reference,\n"
                    "the median of the rounds' ratios. Plain rows against the OpenMP loops, nt rows against the\n"
                    "streaming-store loops. Other processes kept %.1f of the %d cores busy meanwhile.\n",
                    others_cores(begun, usage_now()), cores);
        if (!targets_held) {
            std::printf("No targets checked: the thread counts leave out all %d cores.\n", cores);
            return 0;
        }
        const bool missed = missing_a_target(cores);
        std::printf("At %d cores every plain and nt row at least %.2f of its reference (%d round%s): %s\n", cores,
                    TARGET, round, round == 1 ? "" : "s, median ratio", verdict(!missed).c_str());
        return missed ? 1 : 0;
    } catch (const Failure& failure) {
        std::fflush(stdout);
        std::fprintf(stderr, "membw_sweep_perf: %s\n", failure.text.c_str());
        return 2;
    }
}
