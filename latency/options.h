// membw-latency's command line, checked against the machine before
// anything is allocated or run.
#ifndef MEMBW_LATENCY_OPTIONS_H
#define MEMBW_LATENCY_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/options.h"
#include "core/records.h"

constexpr const char* LATENCY_PROGRAM = "membw-latency";
// The project's version, as membw-sweep's.
constexpr const char* LATENCY_VERSION = MEMBW_VERSION;
constexpr int64_t LATENCY_LINE_BYTES = 64;  // the chain's step: one cache line

enum LatencyMode { LATENCY_IDLE, LATENCY_LOADED, LATENCY_MATRIX };

struct LatencyOptions {
    LatencyMode mode;
    std::vector<int64_t> chain_bytes;  // ascending, whole cache lines; one under --loaded and --matrix
    bool large_pages;                  // --pages 2m
    int load_threads;                  // --loaded
    SweepKernel load_kernel;           // the kernel table's entry the load threads run
    KernelIsa isa;                     // its vector width (under --loaded)
    StoreKind stores;
    std::vector<int64_t> delays;       // in the order given
    int64_t load_bytes;                // each load array, all load threads together
    ResultPaths results;               // each format's file
};

// What the arguments are checked against.
struct LatencyLimits {
    int64_t last_level_cache_bytes;   // all of them together
    int most_load_threads;            // processing units apart from the latency thread's core
    uint64_t available_memory_bytes;  // 0: unknown, not checked
    std::vector<int64_t> summary_bytes;  // each cache level's half and memory's size, measured as well
    uint32_t isas;                    // the vector widths the load's loops run: bit 1 << KernelIsa
};

// The default delays, from full load (0) to almost none.
std::vector<int64_t> default_delays();

// FROM to TO doubling, with the step half way between each (4K, 6K, 8K,
// 12K, ...), and TO itself; in whole cache lines.
std::vector<int64_t> size_steps(int64_t from, int64_t to);

// The chain under load and in the matrix: 8 times the last-level cache.
int64_t memory_chain_bytes(int64_t last_level_cache_bytes);

OptionsOutcome parse_latency_options(int argc, const char* const argv[], const LatencyLimits& limits,
                                     LatencyOptions* options, std::string* text);

#endif
