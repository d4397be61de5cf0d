#include "sweep/program.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>

#include "config.h"
#include "platform/platform.h"
#include "platform/sweep_services.h"
#include "sweep/matrix.h"
#include "sweep/texts.h"
#include "sweep/topology.h"

int write_output(const std::string& text, const char* program) {
    const int error = platform_write(PLATFORM_OUTPUT, text.data(), text.size());
    if (error == 0) return SWEEP_SUCCESS;
    complain_as(program, "cannot write standard output: " + error_text(error));
    return SWEEP_FAILURE;
}

namespace {

// Writes text to the file path names, or to standard output for "-".
int write_result(const char* program, const std::string& path, const std::string& text) {
    if (path == "-") return write_output(text, program);
    const int error = platform_replace_file(path.c_str(), text.data(), text.size());
    if (error == 0) return SWEEP_SUCCESS;
    complain_as(program, "cannot write " + path + ": " + error_text(error));
    return SWEEP_FAILURE;
}

// What membw-sweep's results are made of, for its result files' writers.
struct SweepResults {
    const MachineFacts* machine;
    SweepDescription sweep;
    const std::vector<SweepRecord>* records;
};

const ResultFile SWEEP_RESULT_FILES[] = {
    {"--json", option_path<SweepOptions, &SweepOptions::json_path>,
     [](const void* results) {
         const SweepResults& made = *static_cast<const SweepResults*>(results);
         return results_json(*made.machine, made.sweep, *made.records);
     }},
    {"--csv", option_path<SweepOptions, &SweepOptions::csv_path>,
     [](const void* results) { return results_csv(*static_cast<const SweepResults*>(results)->records); }},
};
constexpr size_t SWEEP_RESULT_FILE_COUNT = sizeof SWEEP_RESULT_FILES / sizeof SWEEP_RESULT_FILES[0];

void add_plan_option(CLI::App* app, void* plan_only) {
    app->add_flag("--plan", *static_cast<bool*>(plan_only),
                  "Print the processing units each point's threads are pinned to, then end without measuring "
                  "(also for a machine hwloc is only told of: HWLOC_SYNTHETIC, HWLOC_XMLFILE)");
}

std::string counted(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The points in order, each with the processing units of its threads.
std::string plan_text(const SweepPlan& plan) {
    std::string text = std::string(SWEEP_PROGRAM) + " plan: " + counted(plan.points.size(), "point", "points") +
                       ", threads " +
                       (plan.bind == BIND_NONE ? std::string("unpinned") : "pinned " + std::string(bind_policy_name(plan.bind))) +
                       "\n";
    for (const SweepPoint& point : plan.points) {
        text += "  " + counted(static_cast<size_t>(point.threads), "thread", "threads") + ", " +
                size_text(static_cast<uint64_t>(point.array_bytes)) + " per array: ";
        if (point.processing_units.empty()) text += "unpinned";
        else text += point.processing_units.size() == 1 ? "processing unit " : "processing units ";
        for (size_t i = 0; i < point.processing_units.size(); ++i)
            text += (i > 0 ? ", " : "") + std::to_string(point.processing_units[i]);
        text += "\n";
    }
    return text;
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
    bool plan_only = false;
    const OptionsExtension plan_option{add_plan_option, &plan_only, true};
    switch (parse_sweep_options(argc, argv, machine_limits(facts), &options, &text, &plan_option)) {
    case OPTIONS_ANSWERED: status = write_output(text); break;
    case OPTIONS_BAD:
        complain(text);
        status = SWEEP_BAD_USAGE;
        break;
    case OPTIONS_RUN:
        if (plan_only) {
            status = write_output(options.matrix ? matrix_plan_text(matrix_plan(topology, allowed), options)
                                                 : plan_text(sweep_plan(options, topology, allowed)));
            break;
        }
        if (!topology_is_this_machine(topology)) {
            complain("the topology hwloc reads is not this machine's (HWLOC_SYNTHETIC or HWLOC_XMLFILE describes "
                     "another): its threads could not be pinned by it, so nothing is measured; --plan prints the "
                     "plan (see membw-sweep --help)");
            status = SWEEP_BAD_USAGE;
            break;
        }
        if (options.matrix) {
            status = run_matrix(options, topology, allowed, facts);
            break;
        }
        status = check_result_files(SWEEP_PROGRAM, &options, SWEEP_RESULT_FILES, SWEEP_RESULT_FILE_COUNT);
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
            const SweepDescription sweep{options.size_sweep, options.reps, options.bind, options.size_cut_to_memory};
            const SweepResults results{&facts, sweep, &records};
            status = write_result_files(SWEEP_PROGRAM, &options, SWEEP_RESULT_FILES, SWEEP_RESULT_FILE_COUNT,
                                        results_table(facts, results.sweep, records), &results);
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

int check_result_files(const char* program, const void* options, const ResultFile* files, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const std::string& path = files[i].path(options);
        if (path.empty() || path == "-") continue;
        for (size_t j = 0; j < i; ++j) {
            const std::string& earlier = files[j].path(options);
            if (earlier.empty() || earlier == "-" || !platform_same_file(earlier.c_str(), path.c_str())) continue;
            complain_as(program, std::string(files[j].option) + " " + earlier + " and " + files[i].option + " " +
                                     path + " name the same file: each result needs one of its own (see " +
                                     program + " --help)");
            return SWEEP_BAD_USAGE;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        const std::string& path = files[i].path(options);
        if (path.empty() || path == "-") continue;
        char target[4096];
        bool dangling = false;
        int error = platform_follow_links(path.c_str(), target, sizeof target, &dangling);
        if (error == 0 && dangling) {
            complain_as(program, "cannot write " + path + ": it links to " + target + ", which does not exist");
            return SWEEP_FAILURE;
        }
        if (error == 0) error = platform_check_replaceable(path.c_str());
        if (error == 0) continue;
        complain_as(program, "cannot write " + path + ": " + error_text(error));
        return SWEEP_FAILURE;
    }
    return SWEEP_SUCCESS;
}

int write_result_files(const char* program, const void* options, const ResultFile* files, size_t count,
                       const std::string& table, const void* results) {
    bool table_shown = true;
    for (size_t i = 0; i < count; ++i) table_shown = table_shown && files[i].path(options) != "-";
    int status = table_shown ? write_result(program, "-", table) : SWEEP_SUCCESS;
    for (size_t i = 0; i < count; ++i) {
        const std::string& path = files[i].path(options);
        if (!path.empty()) status = std::max(status, write_result(program, path, files[i].text(results)));
    }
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
