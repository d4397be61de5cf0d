#include "cluster/cluster_share.h"

#include <vector>

namespace {

// The allowed parts of the objects of one type, in topology order, those
// with nothing allowed left out, and those overlapping an earlier one (a
// second memory domain of the same processors, such as on-package memory).
std::vector<hwloc_bitmap_t> allowed_parts(hwloc_topology_t topology, hwloc_obj_type_t type, hwloc_const_cpuset_t allowed) {
    std::vector<hwloc_bitmap_t> parts;
    for (hwloc_obj_t object = hwloc_get_next_obj_by_type(topology, type, nullptr); object != nullptr;
         object = hwloc_get_next_obj_by_type(topology, type, object)) {
        if (object->cpuset == nullptr || !hwloc_bitmap_intersects(object->cpuset, allowed)) continue;
        bool overlaps = false;
        for (hwloc_bitmap_t earlier : parts) overlaps = overlaps || hwloc_bitmap_intersects(earlier, object->cpuset);
        if (overlaps) continue;
        hwloc_bitmap_t part = hwloc_bitmap_alloc();
        hwloc_bitmap_and(part, object->cpuset, allowed);
        parts.push_back(part);
    }
    return parts;
}

// The union of parts [n * rank / ranks, n * (rank + 1) / ranks).
hwloc_bitmap_t run_of(const std::vector<hwloc_bitmap_t>& parts, int rank, int ranks) {
    const size_t n = parts.size();
    const size_t first = n * static_cast<size_t>(rank) / static_cast<size_t>(ranks);
    const size_t last = n * static_cast<size_t>(rank + 1) / static_cast<size_t>(ranks);
    hwloc_bitmap_t share = hwloc_bitmap_alloc();
    for (size_t i = first; i < last; ++i) hwloc_bitmap_or(share, share, parts[i]);
    return share;
}

void free_parts(std::vector<hwloc_bitmap_t>* parts) {
    for (hwloc_bitmap_t part : *parts) hwloc_bitmap_free(part);
    parts->clear();
}

}  // namespace

hwloc_bitmap_t rank_share(hwloc_topology_t topology, hwloc_const_cpuset_t allowed, int local_rank, int local_ranks) {
    if (local_ranks < 1 || local_rank < 0 || local_rank >= local_ranks) return nullptr;
    const hwloc_obj_type_t levels[] = {HWLOC_OBJ_NUMANODE, HWLOC_OBJ_CORE, HWLOC_OBJ_PU};
    for (hwloc_obj_type_t type : levels) {
        std::vector<hwloc_bitmap_t> parts = allowed_parts(topology, type, allowed);
        if (parts.size() >= static_cast<size_t>(local_ranks)) {
            hwloc_bitmap_t share = run_of(parts, local_rank, local_ranks);
            free_parts(&parts);
            return share;
        }
        free_parts(&parts);
    }
    return nullptr;
}
