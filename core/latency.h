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
    // Under load: 0 to measure the delays alone; else a coarse pass over
    // them, then delays placed (placed_delays) until this many points fall
    // between half the peak bandwidth and the peak, the records then in
    // order of delay.
    int knee_points = 0;
};

// Under load: the idle latency of the same chain with the load paused,
// measured just before the lightest delay as a loaded point is (the
// median of its parts' latencies, and their quartiles as its noise).
struct IdleReference {
    double latency_ns;  // NaN when none was measured
    double low_ns;
    double high_ns;
    int64_t delay;      // the lightest, measured right after it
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
    bool placed;           // under load: a delay placed after the coarse pass
    IdleReference reference;  // under load: the run's (the same in each of its records); else NaN
    // In the matrix; otherwise -1.
    int cpu_domain;
    int memory_domain;
};

// The default delays, from full load (0) to almost none: the coarse pass,
// a geometric set (1, 2, 5 in each decade), after which delays are placed
// where the bandwidth falls from the peak to half of it.
inline std::vector<int64_t> default_delays() {
    return {0, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
}

// A point of the loaded curve: a delay and the bandwidth the load moved.
struct LoadPoint {
    int64_t delay;
    double bandwidth_mbs;
};

// The delays to measure next so that at least wanted points fall between
// half the peak bandwidth and the peak (both included), none of them
// measured already, ascending. The bandwidth each wanted level, spread
// evenly over that band (0.55, 0.65, ... 0.95 of the peak for 5), is
// placed at between the two points of the curve around it, interpolated
// in the time a line takes (1 / bandwidth grows in step with the delay);
// a level that a point already lies near (within a quarter of the levels'
// spacing) is left out. The curve is first taken as the best bandwidth at
// each delay or any longer one: another process only ever slows the load.
// Empty when enough points lie in the band already, with fewer than two
// points of positive bandwidth, and for a level no whole delay between
// two measured ones reaches (a flat curve, one that falls at once).
std::vector<int64_t> placed_delays(const std::vector<LoadPoint>& measured, int wanted);

// How many points lie between half the peak bandwidth and the peak, and
// the peak.
struct KneeCount {
    int between;
    double peak_mbs;
};
KneeCount knee_count(const std::vector<LoadPoint>& measured);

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

// A loaded point from its interval's parts: the latency and the load's
// bandwidth over one and the same span, the parts in which every load
// thread moved (a part in which one stood still measured another load).
struct LoadedSpan {
    int parts;            // counted; 0 when none will do
    double latency_ns;    // the median of the counted parts' latencies
    int64_t loads;        // in the counted parts
    double lines_per_ns;  // the lines the load moved in the counted parts over their time
};
// count: at most MEMBW_LATENCY_LOADED_PARTS (config.h).
LoadedSpan loaded_span(const LoadedPart* parts, int count);

// The idle reference from its parts (the load standing still): the median
// of the parts' latencies and their quartiles; NaN without loads. count:
// at most MEMBW_LATENCY_LOADED_PARTS.
IdleReference idle_reference(const LoadedPart* parts, int count, int64_t delay);

// Whether a loaded latency equals the idle reference within noise: apart
// by no more than MEMBW_LATENCY_REFERENCE_SHARE (config.h) of it or the
// reference's quartiles' span, whichever is more.
bool agrees_with_reference(double latency_ns, const IdleReference& reference);

// The latency of one memory-sized chain while the load threads run at each
// delay, and the idle reference beside its lightest point.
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
    bool largest_costs_more;  // and whether that is more than the noise
    // The curves' noise at the reach (at the largest size without one):
    // the largest share of its latency by which a size of either page
    // size's curve came out faster than the size before it (a longer
    // chain is never faster but by chance), among the drops near its
    // latency (MEMBW_LATENCY_PAGE_WALK_NOISE_RANGE), and that size;
    // 0 and 0 when none did.
    double noise_share;
    int64_t noise_bytes;
};
// Whether small pages cost more than large ones at a size: by more than
// the curves' noise (noise_share of the large pages' latency), MEMBW_LATENCY_PAGE_WALK_SHARE of the large pages'
// latency and MEMBW_LATENCY_PAGE_WALK_NS (config.h).
bool page_walk_costs_more(double added_ns, double large_ns, double noise_share);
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

// A level as the idle curve's steps show it.
struct FoundLevel {
    std::string name;      // the hwloc cache's at its place ("L1d"), "memory", or "L4?" for one hwloc lacks
    int64_t first_bytes;   // its plateau's first and last size measured
    int64_t last_bytes;
    int64_t knee_bytes;    // where the curve leaves it, half way (in ratio) to the next; 0 for the last
    double latency_ns;     // the plateau's
    int64_t cache_bytes;   // hwloc's size of the cache named, 0 for memory and a level hwloc lacks
};

// The levels of an idle run, from its curve (the largest page size's
// records, the lowest latency at each size or a larger one), each named
// after hwloc's cache at its place in order, and lines where the curve
// and hwloc disagree or the sizes did not cover the hierarchy.
struct LevelReading {
    bool found;                       // the curve had sizes enough, a line apart, to look for steps
    std::vector<FoundLevel> levels;   // innermost first
    std::vector<std::string> notes;   // one line each, for people
};
// Fewer sizes than this are too few to find a step.
constexpr int LATENCY_LEVEL_LEAST_SIZES = 4;
// hierarchy: hierarchy_levels' (the caches, then memory with its size);
// MEMBW_LATENCY_LEVEL_STEP and MEMBW_LATENCY_SIZE_DISAGREEMENT (config.h).
LevelReading latency_levels(const std::vector<HierarchyLevel>& hierarchy, const std::vector<LatencyRecord>& records);

// The level of the reading whose stretch holds bytes (up to its knee), or
// nullptr.
const FoundLevel* level_at(const LevelReading& reading, int64_t bytes);

#endif
