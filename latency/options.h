// membw-latency's command line, checked against the machine before
// anything is allocated or run.
#ifndef MEMBW_LATENCY_OPTIONS_H
#define MEMBW_LATENCY_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/latency.h"
#include "core/options.h"
#include "core/records.h"

constexpr const char* LATENCY_PROGRAM = "membw-latency";
// The project's version, as membw-sweep's.
constexpr const char* LATENCY_VERSION = MEMBW_VERSION;

// The request with where its results go.
struct LatencyOptions : LatencyRequest {
    ResultPaths results;  // each format's file
    // The default sizes (4K:1G) or the default load arrays, cut to fit the
    // memory there is room for, and what bounds it.
    bool sizes_cut_to_memory = false;
    bool load_cut_to_memory = false;
    PlatformMemoryBound memory_bound = PLATFORM_MEMORY_FREE;
};

// What the arguments are checked against.
struct LatencyLimits {
    int64_t last_level_cache_bytes;   // all of them together
    int most_load_threads;            // processing units apart from the latency thread's core
    uint64_t available_memory_bytes;  // 0: unknown, not checked
    std::vector<int64_t> summary_bytes;  // each cache level's half and memory's size, measured as well
    uint32_t isas;                    // the vector widths the load's loops run: bit 1 << KernelIsa
    uint64_t free_huge_pages = 0;     // of 1 GiB in the system's pool (hugetlbfs), for --pages 1g
    // What available_memory_bytes is (platform_memory_room): free memory,
    // or what a limit of limit_bytes leaves.
    PlatformMemoryBound memory_bound = PLATFORM_MEMORY_FREE;
    uint64_t memory_limit_bytes = 0;
};

OptionsOutcome parse_latency_options(int argc, const char* const argv[], const LatencyLimits& limits,
                                     LatencyOptions* options, std::string* text);

#endif
