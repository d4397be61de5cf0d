// What membw-report measures, each part appended to the JSON document the
// page is drawn from: the machine as hwloc and the processor describe it,
// bandwidth against size at one thread and at all cores, bandwidth in main
// memory against the thread count, and the domain matrix. All of it
// through the shared core's engine.
#ifndef MEMBW_REPORT_MEASURE_H
#define MEMBW_REPORT_MEASURE_H

#include <nlohmann/json.hpp>

#include <string>

#include "core/topology.h"
#include "report/options.h"

// The parts of a run in order, for the progress line's time left.
enum ReportStage { STAGE_ONE_THREAD, STAGE_ALL_CORES, STAGE_SCALING, STAGE_MATRIX, STAGE_IDLE, STAGE_LOADED,
                   REPORT_STAGES };

// Where the run is, for the progress line: called between passes, never
// inside one, with the share of the stage done (0 to 1) and what is
// measured now ("1 thread, 64 KiB arrays").
struct ReportProgress {
    void (*draw)(ReportStage stage, double done, const char* what, void* context);
    void* context;
};

// The machine object: host, processor, widths available and used, cores,
// processing units, memory domains, the caches hwloc reports (level, kind,
// size, how many, line size, cores sharing one), memory size, page sizes,
// operating system, compiler, and whether a hypervisor runs it.
nlohmann::ordered_json machine_document(hwloc_topology_t topology, hwloc_const_cpuset_t allowed,
                                        const MachineFacts& facts, KernelIsa isa);

// The sizes of one array measured: from the smallest to the largest, steps
// a doubling apart under --quick, 2 to a doubling by default, 4 under
// --full.
std::vector<int64_t> report_sizes(const ReportOptions& options);

// The thread counts of the scaling curve: 1 to the all-core count, every
// one under --full, every one to 8 then every second by default, the
// powers of 2 under --quick; the all-core count always.
std::vector<int> scaling_threads(const ReportOptions& options);

// Runs the bandwidth parts into document["bandwidth"] and
// document["scaling"] (and document["matrix"] on more than one memory
// domain). False with *failure set when the engine fails.
bool measure_bandwidth(const ReportOptions& options, hwloc_topology_t topology, hwloc_const_cpuset_t allowed,
                       const ReportProgress& progress, nlohmann::ordered_json* document, std::string* failure);

// The idle latency against size (4 KiB to the largest size, a chain a
// doubling, two under --full) on the first processing unit, then the latency in memory under the load of the other
// cores at each delay, into document["latency"].
bool measure_latency(const ReportOptions& options, hwloc_topology_t topology, hwloc_const_cpuset_t allowed,
                     const ReportProgress& progress, nlohmann::ordered_json* document, std::string* failure);

#endif
