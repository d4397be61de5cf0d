#include "sweep/program.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>

#include "config.h"
#include "platform/platform.h"
#include "platform/sweep_services.h"
#include "sweep/texts.h"
#include "sweep/topology.h"

namespace {

// Standard output, or SWEEP_FAILURE after complaining.
int write_output(const std::string& text) {
    const int error = platform_write(PLATFORM_OUTPUT, text.data(), text.size());
    if (error == 0) return SWEEP_SUCCESS;
    complain("cannot write standard output: " + error_text(error));
    return SWEEP_FAILURE;
}

int write_result(const std::string& path, const std::string& text) {
    if (path.empty()) return SWEEP_SUCCESS;
    if (path == "-") return write_output(text);
    const int error = platform_replace_file(path.c_str(), text.data(), text.size());
    if (error == 0) return SWEEP_SUCCESS;
    complain("cannot write " + path + ": " + error_text(error));
    return SWEEP_FAILURE;
}

int run(int argc, const char* const argv[]) {
    std::string problem;
    hwloc_topology_t topology = load_machine_topology(&problem);
    if (topology == nullptr) {
        complain(problem);
        return SWEEP_FAILURE;
    }
    hwloc_bitmap_t allowed = process_allowed_set(topology);
    MachineFacts facts = machine_facts(topology, allowed);
    facts.isas = kernel_isas_supported(platform_processor_features());

    SweepOptions options;
    std::string text;
    int status = SWEEP_SUCCESS;
    switch (parse_sweep_options(argc, argv, machine_limits(facts), &options, &text)) {
    case OPTIONS_ANSWERED: status = write_output(text); break;
    case OPTIONS_BAD:
        complain(text);
        status = SWEEP_BAD_USAGE;
        break;
    case OPTIONS_RUN:
        status = check_result_files(options);
        if (status != SWEEP_SUCCESS) break;
        {
            const SweepPlan plan = sweep_plan(options, topology, allowed);
            ProgressLine line = progress_line_start();
            SweepHooks hooks{};
            hooks.progress = draw_progress;
            hooks.context = &line;
            std::vector<SweepRecord> records;
            const bool done = run_sweep(plan, hooks, &records, &problem);
            erase_progress(&line);
            if (!done) {
                complain(problem);
                status = SWEEP_FAILURE;
                break;
            }
            status = write_results(options, facts, records);
        }
        break;
    }
    hwloc_bitmap_free(allowed);
    hwloc_topology_destroy(topology);
    return status;
}

}  // namespace

hwloc_bitmap_t process_allowed_set(hwloc_topology_t topology) {
    hwloc_bitmap_t allowed = hwloc_bitmap_dup(hwloc_topology_get_allowed_cpuset(topology));
    hwloc_bitmap_t bound = hwloc_bitmap_alloc();
    if (hwloc_get_cpubind(topology, bound, HWLOC_CPUBIND_PROCESS) == 0 && hwloc_bitmap_intersects(bound, allowed))
        hwloc_bitmap_and(allowed, allowed, bound);
    hwloc_bitmap_free(bound);
    return allowed;
}

MachineLimits machine_limits(const MachineFacts& facts) {
    MachineLimits limits;
    limits.cores = facts.cores;
    limits.processing_units = facts.processing_units;
    limits.last_level_cache_bytes = facts.last_level_cache_bytes;
    limits.available_memory_bytes = platform_available_memory();
    limits.isas = kernel_isas_supported(platform_processor_features());
    return limits;
}

SweepPlan sweep_plan(const SweepOptions& options, hwloc_topology_t topology, hwloc_const_cpuset_t allowed) {
    SweepPlan plan;
    for (int threads : options.thread_counts) {
        const std::vector<int> units = placement_plan(topology, allowed, options.bind, threads);
        for (int64_t bytes : options.array_bytes) plan.points.push_back(SweepPoint{threads, bytes, units});
    }
    plan.kernels = options.kernels;
    plan.isa = options.isa;
    plan.stores = options.stores;
    plan.reps = options.reps;
    plan.bind = options.bind;
    return plan;
}

void complain_as(const char* program, const std::string& text) {
    const std::string line = std::string(program) + ": " + text + "\n";
    (void)platform_write(PLATFORM_ERROR, line.data(), line.size());
}

void complain(const std::string& text) { complain_as(SWEEP_PROGRAM, text); }

std::string result_files_problem(const SweepOptions& options) {
    for (const std::string* path : {&options.json_path, &options.csv_path}) {
        if (path->empty() || *path == "-") continue;
        const int error = platform_check_replaceable(path->c_str());
        if (error != 0) return "cannot write " + *path + ": " + error_text(error);
    }
    return "";
}

int check_result_files(const SweepOptions& options) {
    const std::string problem = result_files_problem(options);
    if (problem.empty()) return SWEEP_SUCCESS;
    complain(problem);
    return SWEEP_FAILURE;
}

int write_results(const SweepOptions& options, const MachineFacts& machine, const std::vector<SweepRecord>& records) {
    const SweepDescription sweep{options.size_sweep, options.reps, options.bind, options.size_cut_to_memory};
    int status = SWEEP_SUCCESS;
    if (options.json_path != "-" && options.csv_path != "-") status = write_output(results_table(machine, sweep, records));
    if (!options.json_path.empty()) status = std::max(status, write_result(options.json_path, results_json(machine, sweep, records)));
    if (!options.csv_path.empty()) status = std::max(status, write_result(options.csv_path, results_csv(records)));
    return status;
}

ProgressLine progress_line_start() {
    return ProgressLine{platform_error_is_terminal(), platform_monotonic_nanoseconds(), -1};
}

void draw_progress(int point, int points, const SweepPoint& at, void* context) {
    // Between the passes of a run: formatted in place, nothing allocated.
    ProgressLine& line = *static_cast<ProgressLine*>(context);
    if (!line.terminal || point == line.drawn_point) return;
    if (platform_monotonic_nanoseconds() - line.start_ns < MEMBW_SWEEP_PROGRESS_DELAY_NS) return;
    char size[32];
    format_size(static_cast<uint64_t>(at.array_bytes), size, sizeof size);
    char text[160];
    const int length = std::snprintf(text, sizeof text, "\r%s: point %d of %d: %d %s, %s per array\033[K",
                                     SWEEP_PROGRAM, point + 1, points, at.threads,
                                     at.threads == 1 ? "thread" : "threads", size);
    if (length > 0) (void)platform_write(PLATFORM_ERROR, text, std::min(static_cast<size_t>(length), sizeof text - 1));
    line.drawn_point = point;
}

void erase_progress(ProgressLine* line) {
    if (line->drawn_point < 0) return;
    (void)platform_write(PLATFORM_ERROR, "\r\033[K", 4);
    line->drawn_point = -1;
}

int sweep_main(int argc, const char* const argv[]) {
    platform_take_over_standard_streams();  // a reader that goes away is a failed write
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        complain("out of memory");
    } catch (const std::exception& error) {
        complain(error.what());
    }
    return SWEEP_FAILURE;
}
