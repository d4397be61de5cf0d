// membw-latency from the command line to the results.
#ifndef MEMBW_LATENCY_PROGRAM_H
#define MEMBW_LATENCY_PROGRAM_H

#include <hwloc.h>

#include <vector>

#include "latency/results.h"

// The data caches above processing unit unit, innermost first, each at half
// its size, then memory at memory_chain_bytes.
std::vector<HierarchyLevel> hierarchy_levels(hwloc_topology_t topology, int unit, int64_t last_level_cache_bytes);

// The whole program; returns its exit status (0, 1 run-time failure, 2 bad
// command line).
int latency_main(int argc, const char* const argv[]);

#endif
