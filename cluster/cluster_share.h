// How the ranks that share one machine divide it: each rank's processing
// units, without overlap, out of the set the processes may use.
#ifndef MEMBW_CLUSTER_SHARE_H
#define MEMBW_CLUSTER_SHARE_H

#include "core/topology.h"

// The processing units of rank local_rank of local_ranks on this machine,
// inside allowed (the processing units every rank of the machine may use):
// whole memory domains per rank when the
// ranks are no more than the domains, else contiguous runs of cores in
// topology order, else (more ranks than cores) runs of processing units.
// Returns null when the machine has fewer processing units than ranks. The
// caller frees the set with hwloc_bitmap_free.
hwloc_bitmap_t rank_share(hwloc_topology_t topology, hwloc_const_cpuset_t allowed, int local_rank, int local_ranks);

#endif
