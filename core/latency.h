// The latency measurements: the idle latency of a chain of each size, the
// latency under load at each delay, and the domain matrix. Each appends
// records; none allocates while a timing runs. membw-latency runs them from
// its command line; any program on the core can run them from a request.
#ifndef MEMBW_CORE_LATENCY_H
#define MEMBW_CORE_LATENCY_H

#include <hwloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/chain.h"
#include "core/membind.h"
#include "core/records.h"

enum LatencyMode { LATENCY_IDLE, LATENCY_LOADED, LATENCY_MATRIX };

// What to measure.
struct LatencyRequest {
    LatencyMode mode;
    std::vector<int64_t> chain_bytes;  // ascending, whole cache lines; one under load and in the matrix
    bool large_pages;                  // large pages advised for the chain
    int load_threads;                  // under load
    SweepKernel load_kernel;           // the kernel table's entry the load threads run
    KernelIsa isa;                     // its vector width (under load)
    StoreKind stores;
    std::vector<int64_t> delays;       // in the order given
    int64_t load_bytes;                // each load array, all load threads together
};

struct LatencyRecord {
    LatencyMode mode;     // LATENCY_IDLE or LATENCY_LOADED (matrix cells are idle)
    int64_t size_bytes;   // of the chain
    bool large_pages;
    double latency_ns;    // per load
    int64_t loads;        // in the timing that counts
    // Under load; otherwise 0, SWEEP_KERNELS, KERNEL_ISAS and 0.
    int64_t delay;
    SweepKernel load_kernel;
    KernelIsa isa;
    StoreKind stores;
    int load_threads;
    double bandwidth_mbs;  // 10^6 bytes per second the load threads moved
    // In the matrix; otherwise -1.
    int cpu_domain;
    int memory_domain;
};

// The default delays, from full load (0) to almost none.
inline std::vector<int64_t> default_delays() {
    return {0, 10, 20, 50, 100, 150, 200, 300, 400, 500, 700, 1000, 1500, 2000, 3000, 5000, 7000, 10000, 15000, 20000};
}

// Between timings, never inside one: where the run is, for a progress
// line. point counts from 0; what says it ("64 KiB chain", "delay 200").
struct LatencyProgress {
    void (*draw)(int point, int points, const char* what, void* context);
    void* context;
};

// The idle latency of each request.chain_bytes on processing unit unit.
bool measure_idle(const LatencyRequest& request, int unit, const LatencyProgress& progress,
                  std::vector<LatencyRecord>* records, std::string* failure);

// The latency of one memory-sized chain while the load threads run at each
// delay.
bool measure_loaded(const LatencyRequest& request, const LatencyPlacement& placement,
                    const LatencyProgress& progress, std::vector<LatencyRecord>* records, std::string* failure);

// From the first core of each domain with cores to memory bound to each
// domain, each page's domain checked after the first touch.
bool measure_matrix(const LatencyRequest& request, hwloc_topology_t topology, const std::vector<MemoryDomain>& domains,
                    const LatencyProgress& progress, std::vector<LatencyRecord>* records, std::string* failure);

// A level of a processing unit's memory hierarchy: a data cache ("L1d",
// "L2", ...) measured at half its size, or "memory" at 8 times the
// last-level cache.
struct HierarchyLevel {
    std::string name;
    int64_t cache_bytes;  // 0 for memory
    int64_t chain_bytes;  // where it is measured
};

// The data caches above processing unit unit, innermost first, then memory
// at memory_chain_bytes.
std::vector<HierarchyLevel> hierarchy_levels(hwloc_topology_t topology, int unit, int64_t last_level_cache_bytes);

#endif
