// membw-latency's results: a table for people (with the hierarchy's
// summary), JSON and CSV for scripts, one record per measured point.
#ifndef MEMBW_LATENCY_RESULTS_H
#define MEMBW_LATENCY_RESULTS_H

#include <string>
#include <vector>

#include "core/latency.h"
#include "core/records.h"
#include "latency/options.h"

struct LatencyRun {
    const LatencyOptions* options;
    int latency_unit;              // processing unit of the latency thread (idle and loaded)
    int memory_domains;            // in the matrix
    std::vector<HierarchyLevel> levels;
};

// "L1d 48 KiB: 1.0 ns, L2 1 MiB: 3.4 ns, ..., memory: 110 ns", from the
// records measured at the levels' sizes; levels not measured are left out.
std::string hierarchy_summary(const std::vector<HierarchyLevel>& levels, const std::vector<LatencyRecord>& records);

std::string latency_table(const MachineFacts& machine, const LatencyRun& run, const std::vector<LatencyRecord>& records);
std::string latency_json(const MachineFacts& machine, const LatencyRun& run, const std::vector<LatencyRecord>& records);
std::string latency_csv(const std::vector<LatencyRecord>& records);

#endif
