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

constexpr int64_t LATENCY_SMALL_PAGE = 4096;
constexpr int64_t LATENCY_LARGE_PAGE = INT64_C(2) << 20;
constexpr int64_t LATENCY_HUGE_PAGE = INT64_C(1) << 30;

// What to measure.
struct LatencyRequest {
    LatencyMode mode;
    std::vector<int64_t> chain_bytes;  // ascending, whole cache lines; one under load and in the matrix
    // The chain's pages, each size its own run of chain_bytes (one under
    // load and in the matrix): LATENCY_SMALL_PAGE, LATENCY_LARGE_PAGE
    // (transparent huge pages, checked after the first touch) or
    // LATENCY_HUGE_PAGE (hugetlbfs).
    std::vector<int64_t> pages;
    int64_t stride_bytes;              // between two loads of the chase: whole cache lines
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
    int64_t page_bytes;   // the pages asked for
    int64_t large_page_bytes;  // of the chain, on pages larger than 4 KiB as the kernel says
    int64_t stride_bytes;
    // Idle on small pages: how much longer a load takes than on large
    // pages at the same size and stride (the page walks' share); NaN when
    // that was not measured.
    double page_walk_ns;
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

// One part of a loaded point's interval: the latency thread's time and
// loads, and the cache lines the load threads moved over that same span,
// all of them together and the fewest any one of them moved.
struct LoadedPart {
    uint64_t ns;
    int64_t loads;
    int64_t lines;
    int64_t fewest_lines;
};

// The part a loaded point is taken from, or -1 when none will do.
int loaded_part(const LoadedPart* parts, int count);

// The latency of one memory-sized chain while the load threads run at each
// delay.
bool measure_loaded(const LatencyRequest& request, const LatencyPlacement& placement,
                    const LatencyProgress& progress, std::vector<LatencyRecord>* records, std::string* failure);

// From the first core of each domain with cores to memory bound to each
// domain, each page's domain checked after the first touch.
bool measure_matrix(const LatencyRequest& request, hwloc_topology_t topology, const std::vector<MemoryDomain>& domains,
                    const LatencyProgress& progress, std::vector<LatencyRecord>* records, std::string* failure);

// Where small pages start to cost more than large ones, from the idle
// records at both sizes: the TLB's reach, as far as it shows.
struct PageWalkFinding {
    bool measured;           // some size and stride at both page sizes
    // The least size from which small pages cost more at every larger size
    // but lone ones; 0: none (not even at the largest).
    int64_t reach_bytes;
    int64_t largest_bytes;   // the largest size at both
    double largest_added_ns;  // what small pages add there
};
// "Costs more": by PAGE_WALK_SHARE of the large pages' latency at least.
constexpr double PAGE_WALK_SHARE = 0.1;
PageWalkFinding page_walk_finding(const std::vector<LatencyRecord>& records);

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
