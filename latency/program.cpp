/*
 * Carries one invocation from its arguments to an exit status. The run first reads the topology
 * and gathers the machine's limits, since the arguments are checked against them, and then parses
 * the command line. Depending on the mode it makes one of three measurements, each filling the
 * same vector of records and drawing progress through a callback. The records, with the machine's
 * facts and the LatencyRun filled along the way, become the report that is written out. The outer
 * function prepares streams and stacks beforehand and turns exceptions into a failure status.
 */
#include "latency/program.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>

#include "config.h"
#include "platform/platform.h"
#include "platform/sweep_services.h"
#include "core/membind.h"
#include "core/options.h"
#include "core/outputs.h"
#include "core/results.h"
#include "core/topology.h"

namespace {

void complain_latency(const std::string& text) { complain_as(LATENCY_PROGRAM, text); }

// The progress line, as membw-sweep draws it: on a terminal, once the run
// has lasted a second, between timings.
void draw_progress(int point, int points, const char* what, void* context) {
    ProgressLine& line = *static_cast<ProgressLine*>(context);
    // A point is drawn once, however often it is reported. One that comes before the delay below
    // has passed leaves drawn_point alone, so a later call for it can still draw it.
    if (!line.terminal || point == line.drawn_point) return;
    if (platform_monotonic_nanoseconds() - line.start_ns < MEMBW_SWEEP_PROGRESS_DELAY_NS) return;
    char text[160];
    const int length =
        std::snprintf(text, sizeof text, "\r%s: point %d of %d: %s\033[K", LATENCY_PROGRAM, point + 1, points, what);
    // snprintf returns the length the whole text would have had, so a text of 200 characters is
    // written as the 159 that fit before the terminator.
    if (length > 0) (void)platform_write(PLATFORM_ERROR, text, std::min(static_cast<size_t>(length), sizeof text - 1));
    line.drawn_point = point;
}

int run(int argc, const char* const argv[]) {
    std::string problem;
    hwloc_topology_t topology = load_machine_topology(&problem);
    if (topology == nullptr) {
        complain_latency(problem);
        return CORE_FAILURE;
    }
    hwloc_bitmap_t allowed = process_allowed_set(topology);
    MachineFacts facts = machine_facts(topology, allowed);
    facts.isas = kernel_isas_supported(platform_processor_features());  // the machine object's vector widths
    // Placed without load threads, since their number is not known until the arguments are parsed,
    // while the limits for parsing already need this unit's cache levels.
    const LatencyPlacement first = latency_placement(topology, allowed, 0);

    LatencyLimits limits;
    limits.last_level_cache_bytes = facts.last_level_cache_bytes;
    limits.most_load_threads = most_load_threads(topology, allowed);
    const PlatformMemoryRoom room = platform_memory_room();
    limits.available_memory_bytes = room.bytes;
    limits.memory_bound = room.bound;
    limits.memory_limit_bytes = room.limit_bytes;
    limits.isas = facts.isas;
    limits.free_huge_pages = platform_free_huge_pages(static_cast<size_t>(LATENCY_HUGE_PAGE));
    // The options pointer stays null until the arguments have parsed; latency_report dereferences
    // it, so it must be set before the report.
    LatencyRun run{nullptr, first.latency_unit, 0, {}, {}, platform_under_hypervisor()};
    PlatformTlb tlbs[32];
    run.tlbs.assign(tlbs, tlbs + platform_tlbs(tlbs, 32));
    run.levels = hierarchy_levels(topology, first.latency_unit, facts.last_level_cache_bytes);
    // These exact sizes are what the report later looks up among the records to give each level
    // its latency.
    for (const HierarchyLevel& level : run.levels) limits.summary_bytes.push_back(level.chain_bytes);

    LatencyOptions options;
    std::string text;
    int status = CORE_SUCCESS;
    switch (parse_latency_options(argc, argv, limits, &options, &text)) {
    case OPTIONS_ANSWERED: status = write_output(text, LATENCY_PROGRAM); break;
    case OPTIONS_BAD:
        complain_latency(text);
        status = CORE_BAD_USAGE;
        break;
    case OPTIONS_RUN: {
        if (!foreign_topology(topology).empty()) {
            complain_latency("the topology hwloc reads is not this machine's (" + foreign_topology(topology) +
                             "): its threads could not be pinned by it, so nothing is measured "
                             "(see membw-latency --help)");
            status = CORE_BAD_USAGE;
            break;
        }
        // Before any timing, so that a failure here costs no measurement.
        status = check_result_files(LATENCY_PROGRAM, options.results);
        if (status != CORE_SUCCESS) break;
        run.options = &options;
        ProgressLine line = progress_line_start();
        const LatencyProgress progress{draw_progress, &line};
        std::vector<LatencyRecord> records;
        bool done = false;
        if (options.mode == LATENCY_IDLE) {
            done = measure_idle(options, first.latency_unit, progress, &records, &problem);
        } else if (options.mode == LATENCY_LOADED) {
            const LatencyPlacement placement = latency_placement(topology, allowed, options.load_threads);
            done = measure_loaded(options, placement, progress, &records, &problem);
        } else {
            const std::vector<MemoryDomain> domains = memory_domains(topology, allowed);
            run.memory_domains = static_cast<int>(domains.size());
            done = measure_matrix(options, topology, domains, progress, &records, &problem);
        }
        erase_progress(&line);
        if (!done) {
            complain_latency(problem);
            status = CORE_FAILURE;
            break;
        }
        status = write_report(LATENCY_PROGRAM, options.results, latency_report(facts, run, records));
        break;
    }
    }
    // The cases leave the switch by break, failures too, to reach these two calls; a return inside
    // it would leak both.
    hwloc_bitmap_free(allowed);
    hwloc_topology_destroy(topology);
    return status;
}

}  // namespace

int latency_main(int argc, const char* const argv[]) {
    platform_take_over_standard_streams();  // a reader that goes away is a failed write
    if (provide_stacks(LATENCY_PROGRAM) != CORE_SUCCESS) return CORE_FAILURE;  // whatever ulimit -s says
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        complain_latency("out of memory");
    } catch (const std::exception& error) {
        complain_latency(error.what());
    }
    return CORE_FAILURE;
}
