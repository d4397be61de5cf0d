// The measurements of membw-latency: the idle latency of a chain of each
// size, the latency under load at each delay, and the domain matrix. Each
// appends records; none allocates while a timing runs.
#ifndef MEMBW_LATENCY_MEASURE_H
#define MEMBW_LATENCY_MEASURE_H

#include <hwloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "latency/options.h"
#include "core/membind.h"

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

// Between timings, never inside one: where the run is, for a progress
// line. point counts from 0; what says it ("64 KiB chain", "delay 200").
struct LatencyProgress {
    void (*draw)(int point, int points, const char* what, void* context);
    void* context;
};

// The idle latency of each options.chain_bytes on processing unit unit.
bool measure_idle(const LatencyOptions& options, int unit, const LatencyProgress& progress,
                  std::vector<LatencyRecord>* records, std::string* failure);

// The latency of one memory-sized chain while the load threads run at each
// delay.
bool measure_loaded(const LatencyOptions& options, const LatencyPlacement& placement, const LatencyProgress& progress,
                    std::vector<LatencyRecord>* records, std::string* failure);

// From the first core of each domain with cores to memory bound to each
// domain, each page's domain checked after the first touch.
bool measure_matrix(const LatencyOptions& options, hwloc_topology_t topology, const std::vector<MemoryDomain>& domains,
                    const LatencyProgress& progress, std::vector<LatencyRecord>* records, std::string* failure);

#endif
