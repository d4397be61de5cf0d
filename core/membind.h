// Memory on a chosen memory domain: bound through hwloc before its first
// touch and checked page by page after it, so that a page that landed
// elsewhere is a failure rather than a silent figure. Beside it the two
// plans that need the domains' cores: the domain matrix (each domain's
// cores against each domain's memory) and the latency thread's placement
// apart from the threads that load the memory.
#ifndef MEMBW_CORE_MEMBIND_H
#define MEMBW_CORE_MEMBIND_H

#include <hwloc.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A memory domain (hwloc NUMA node) and the first allowed processing unit
// of each of its cores, in core order; empty for a domain of memory alone.
struct MemoryDomain {
    int index;              // logical index, as reported
    unsigned os_index;      // the operating system's number of the node
    std::vector<int> units; // operating-system indices
};

// Every memory domain in logical order (one for a machine whose topology
// names none). Rows of the matrix are those with units; columns are all.
std::vector<MemoryDomain> memory_domains(hwloc_topology_t topology, hwloc_const_cpuset_t allowed);

// Where the latency thread runs, and the load threads: the latency thread
// on the first processing unit spread placement picks, the load threads
// placed as spread places them on the other cores, none sharing the
// latency thread's core. Fewer load units than asked when the machine has
// fewer.
struct LatencyPlacement {
    int latency_unit;           // -1: no allowed processing unit at all
    std::vector<int> load_units;
};
LatencyPlacement latency_placement(hwloc_topology_t topology, hwloc_const_cpuset_t allowed, int load_threads);

// The most load threads latency_placement can place.
int most_load_threads(hwloc_topology_t topology, hwloc_const_cpuset_t allowed);

// Binds [start, start + bytes) to the domain of this logical index before
// it is first touched (HWLOC_MEMBIND_BIND, strict). False with *failure set
// when the system refuses.
bool bind_to_domain(hwloc_topology_t topology, void* start, size_t bytes, int domain, std::string* failure);

// After the first touch: whether every page of the count spans of bytes
// each, span i from starts[i] (in the order of their addresses), lies on
// the domain of this logical index. Only the spans' own pages count, each
// once (a page two spans share, once): memory between them is never
// touched, so it is not looked at. False with *failure naming how many
// pages lie elsewhere (or are not in memory at all) and where.
bool check_on_domain(hwloc_topology_t topology, const void* const* starts, int count, size_t bytes, int domain,
                     const char* what, std::string* failure);

#endif
