// The machine as hwloc reads it: the facts for the report and the placement
// plan, the processing units threads are pinned to, in thread order.
#ifndef MEMBW_CORE_TOPOLOGY_H
#define MEMBW_CORE_TOPOLOGY_H

#include <hwloc.h>

#include <string>
#include <vector>

#include "core/engine.h"
#include "core/options.h"
#include "core/records.h"

// Loads this machine's topology, or with synthetic the machine that hwloc
// synthetic description names, taken as this one's (a seam for the tests of
// machines this one is not). Returns null with *error set on failure.
hwloc_topology_t load_machine_topology(std::string* error, const char* synthetic = nullptr);

// "" when the topology is this system's, whose processing units threads
// can be pinned to; else why it is not, in a few words: hwloc was told of
// another machine (HWLOC_SYNTHETIC, HWLOC_XMLFILE), or, should it believe
// one is this system (HWLOC_THISSYSTEM=1), it knows of fewer processing
// units than the system has online, or has more online, or the process may
// run on a processing unit it lacks. A topology of the synthetic seam is this system's.
std::string foreign_topology(hwloc_topology_t topology);

// Facts about the machine; cores and processing units are those inside
// allowed (the processes' share of the machine), caches and memory those
// of the whole machine.
MachineFacts machine_facts(hwloc_topology_t topology, hwloc_const_cpuset_t allowed);

// Cores with at least one processing unit inside allowed, and those units.
int allowed_cores(hwloc_topology_t topology, hwloc_const_cpuset_t allowed);
int allowed_processing_units(hwloc_topology_t topology, hwloc_const_cpuset_t allowed);

// The operating-system indices of the processing units that threads
// 0, 1, ... are pinned to: at most threads of them (fewer only when allowed
// has fewer), and none under BIND_NONE.
//
// spread: one thread per core, the threads dealt round the memory domains
// in turn, the domains taken package by package in turn (the first domain
// of each package, then the second of each, ...), and the threads a
// domain gets spaced evenly over its cores: its cores cut into as many
// runs as it has threads, the longer runs first, each thread on the first
// core of its run (8 threads on 15 cores: cores 0, 2, 4, ..., 14);
// compact: every core of the first domain, then of the next. Either way a
// core's second processing unit is used only once every core has one
// thread, then its third, and so on, placed the same way.
std::vector<int> placement_plan(hwloc_topology_t topology, hwloc_const_cpuset_t allowed, BindPolicy policy,
                                int threads);

// The processing units this process may run on, as the operating system
// says (its affinity: taskset, a cpuset, a batch system), whatever hwloc
// reads of cgroups; with launchers_set those the process that started this
// one may run on (an MPI daemon, whose own binding of its ranks is then
// ignored). For a topology not this system's, the topology's allowed set.
// The caller destroys it with hwloc_bitmap_free.
hwloc_bitmap_t process_allowed_set(hwloc_topology_t topology, bool launchers_set = false);

// The points, stores and placement the options ask for.
SweepPlan sweep_plan(const SweepOptions& options, hwloc_topology_t topology, hwloc_const_cpuset_t allowed);

#endif
