/*
 * Carries one sweep from the command line to an exit status. The topology is loaded first because
 * the arguments are checked against limits derived from it, so even a request for help ends in
 * CORE_FAILURE when the load fails. Parsing then decides between printing an answer, complaining
 * about usage, or going on to a plan, a matrix or an ordinary sweep. Once the topology is loaded,
 * the branches of the switch leave through a common end that frees the allowed set and the
 * topology. The outer entry point turns standard exceptions into a complaint and a failure status.
 */
#include "sweep/program.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>

#include "config.h"
#include "core/outputs.h"
#include "core/results.h"
#include "core/texts.h"
#include "core/topology.h"
#include "platform/platform.h"
#include "platform/sweep_services.h"
#include "sweep/matrix.h"

namespace {

// The untyped context is the caller's bool, which the parser writes when it meets the flag, so
// that bool must outlive the parse.
void add_plan_option(CLI::App* app, void* plan_only) {
    app->add_flag("--plan", *static_cast<bool*>(plan_only),
                  "Print the processing units each point's threads are pinned to, then end without measuring "
                  "(also for a machine hwloc is only told of: HWLOC_SYNTHETIC, HWLOC_XMLFILE)");
}

// The points in order, each with the processing units of its threads.
std::string plan_text(const SweepPlan& plan) {
    std::string text = std::string(SWEEP_PROGRAM) + " plan: " + plural(static_cast<long long>(plan.points.size()), "point", "points") +
                       ", threads " +
                       (plan.bind == BIND_NONE ? std::string("unpinned") : "pinned " + std::string(bind_policy_name(plan.bind))) +
                       "\n";
    for (const SweepPoint& point : plan.points) {
        text += "  " + plural(point.threads, "thread", "threads") + ", " +
                size_text(static_cast<uint64_t>(point.array_bytes)) + " per array: ";
        // A point without processing units is one whose threads are not pinned; two units 0 and 2
        // read "processing units 0, 2".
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
    // Nothing has been acquired when this fails, so returning at once is right here; later exits
    // must break out of the switch to reach the frees at the end.
    hwloc_topology_t topology = load_machine_topology(&problem);
    if (topology == nullptr) {
        complain_as(SWEEP_PROGRAM, problem);
        return CORE_FAILURE;
    }
    hwloc_bitmap_t allowed = process_allowed_set(topology);
    MachineFacts facts = machine_facts(topology, allowed);
    facts.isas = kernel_isas_supported(platform_processor_features());

    SweepOptions options;
    std::string text;
    int status = CORE_SUCCESS;
    bool plan_only = false;
    const OptionsExtension plan_option{add_plan_option, &plan_only, true, EVERY_FORMAT};
    switch (parse_sweep_options(argc, argv, machine_limits(facts), &options, &text, &plan_option)) {
    case OPTIONS_ANSWERED: status = write_output(text, SWEEP_PROGRAM); break;
    case OPTIONS_BAD:
        complain_as(SWEEP_PROGRAM, text);
        status = CORE_BAD_USAGE;
        break;
    case OPTIONS_RUN:
        // Checked before the plan or any measurement, so an unusable result file ends the run
        // before time is spent on it.
        status = check_result_files(SWEEP_PROGRAM, options.results);
        if (status != CORE_SUCCESS) break;
        if (plan_only) {
            status = write_output(options.matrix ? matrix_plan_text(matrix_plan(topology, allowed), options)
                                                 : plan_text(sweep_plan(options, topology, allowed)),
                                  SWEEP_PROGRAM);
            break;
        }
        // This comes after the plan branch on purpose: a plan can be printed for a described
        // machine, but measuring needs threads pinned on the real one.
        if (!foreign_topology(topology).empty()) {
            complain_as(SWEEP_PROGRAM, "the topology hwloc reads is not this machine's (" + foreign_topology(topology) +
                     "): its threads could not be pinned by it, so nothing is measured; --plan prints the "
                     "plan (see membw-sweep --help)");
            status = CORE_BAD_USAGE;
            break;
        }
        if (options.matrix) {
            status = run_matrix(options, topology, allowed, facts);
            break;
        }
        {
            SweepPlan plan = sweep_plan(options, topology, allowed);
            double clean_seconds_left = options.until_clean_s;
            // The plan holds only a pointer to this local, which therefore has to stay in scope
            // until run_sweep returns.
            if (clean_seconds_left > 0.0) plan.clean_seconds_left = &clean_seconds_left;
            ProgressLine line = progress_line_start();
            SweepHooks hooks{};
            hooks.progress = draw_progress;
            hooks.context = &line;
            std::vector<SweepRecord> records;
            const bool done = run_sweep(plan, hooks, &records, &problem);
            // Erased on success and failure alike, before the complaint or report is written, so
            // neither lands on a half-drawn progress line.
            erase_progress(&line);
            if (!done) {
                complain_as(SWEEP_PROGRAM, problem);
                status = CORE_FAILURE;
                break;
            }
            const SweepDescription sweep{options.size_sweep, options.reps, options.bind, options.size_cut_to_memory,
                                         options.memory_bound};
            status = write_report(SWEEP_PROGRAM, options.results, sweep_report(facts, sweep, records));
        }
        break;
    }
    hwloc_bitmap_free(allowed);
    hwloc_topology_destroy(topology);
    return status;
}

}  // namespace

int sweep_main(int argc, const char* const argv[]) {
    platform_take_over_standard_streams();  // a reader that goes away is a failed write
    if (provide_stacks(SWEEP_PROGRAM) != CORE_SUCCESS) return CORE_FAILURE;  // whatever ulimit -s says
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so its handler has to stand first to be reached.
        complain_as(SWEEP_PROGRAM, "out of memory");
    } catch (const std::exception& error) {
        complain_as(SWEEP_PROGRAM, error.what());
    }
    return CORE_FAILURE;
}
