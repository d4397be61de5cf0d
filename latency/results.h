// membw-latency's results: a table for people (with the hierarchy's
// summary), JSON and CSV for scripts, one record per measured point.
#ifndef MEMBW_LATENCY_RESULTS_H
#define MEMBW_LATENCY_RESULTS_H

#include <string>
#include <vector>

#include "core/formats.h"
#include "core/latency.h"
#include "core/records.h"
#include "latency/options.h"

struct LatencyRun {
    const LatencyOptions* options;
    int latency_unit;              // processing unit of the latency thread (idle and loaded)
    int memory_domains;            // in the matrix
    std::vector<HierarchyLevel> levels;
    std::vector<PlatformTlb> tlbs;  // what CPUID says of them
    bool under_hypervisor;          // CPUID's, then the hypervisor's word
};

// "L1d 48 KiB: 1.0 ns, L2 1 MiB: 3.4 ns, ..., memory: 110 ns", from the
// records measured at half hwloc's sizes of the levels; levels not
// measured are left out.
std::string hierarchy_summary(const std::vector<HierarchyLevel>& levels, const std::vector<LatencyRecord>& records);

// "Levels from the curve's steps: L1d to 26 KiB: 1.42 ns, ..., memory:
// 159 ns" and a line for each of the reading's notes.
std::string levels_summary(const LevelReading& reading);

// The report of a run: the header with the pages and the latency thread's
// unit, the run's table (and the hierarchy's summary under an idle run),
// the JSON document, a CSV record per record.
Report latency_report(const MachineFacts& machine, const LatencyRun& run, const std::vector<LatencyRecord>& records);

#endif
