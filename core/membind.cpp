#include "core/membind.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/topology.h"

namespace {

constexpr size_t PAGE_BYTES = 4096;       // move_pages answers per small page, large pages included
constexpr size_t CHUNK_BYTES = 2097152;   // asked at once; a chunk off its domain is then asked page by page

// Gives nullptr for a domain the topology lacks, which the callers that take a domain number test
// for.
hwloc_obj_t numa_node(hwloc_topology_t topology, int domain) {
    return hwloc_get_obj_by_type(topology, HWLOC_OBJ_NUMANODE, static_cast<unsigned>(domain));
}

// The pages looked at, and those of them elsewhere or not in memory.
struct PageCount {
    int64_t pages, misplaced, absent;
};

// Counts the whole pages [begin, begin + length) (both on a page's start)
// into *count, those elsewhere than nodes also into elsewhere: a chunk at a
// time, a chunk off its domain page by page. False when the system cannot
// tell where they lie.
bool count_pages(hwloc_topology_t topology, hwloc_const_nodeset_t nodes, const char* begin, size_t length,
                 hwloc_bitmap_t found, hwloc_bitmap_t elsewhere, PageCount* count) {
    count->pages += static_cast<int64_t>(length / PAGE_BYTES);
    for (size_t offset = 0; offset < length; offset += CHUNK_BYTES) {
        const size_t chunk = std::min(length - offset, CHUNK_BYTES);
        if (hwloc_get_area_memlocation(topology, begin + offset, chunk, found, HWLOC_MEMBIND_BYNODESET) != 0)
            return false;
        if (hwloc_bitmap_isequal(found, nodes)) continue;
        // A page elsewhere, or none in memory: page by page. (A chunk whose
        // pages in memory all lie on the domain passes whole: the system
        // names where pages lie, not which of them are absent.)
        for (size_t page = 0; page < chunk; page += PAGE_BYTES) {
            if (hwloc_get_area_memlocation(topology, begin + offset + page, PAGE_BYTES, found, HWLOC_MEMBIND_BYNODESET) != 0)
                return false;
            if (hwloc_bitmap_iszero(found)) {
                ++count->absent;
            } else if (!hwloc_bitmap_isequal(found, nodes)) {
                ++count->misplaced;
                hwloc_bitmap_or(elsewhere, elsewhere, found);
            }
        }
    }
    return true;
}

std::string nodes_text(hwloc_topology_t topology, hwloc_const_nodeset_t nodes) {
    std::string text;
    for (int node = 0; node < hwloc_get_nbobjs_by_type(topology, HWLOC_OBJ_NUMANODE); ++node) {
        // The set is tested by os_index but the text shows the logical number: a node the system
        // calls 8 at logical index 1 prints as 1.
        if (!hwloc_bitmap_isset(nodes, numa_node(topology, node)->os_index)) continue;
        text += (text.empty() ? "" : ", ") + std::to_string(node);
    }
    return text;
}

}  // namespace

std::vector<MemoryDomain> memory_domains(hwloc_topology_t topology, hwloc_const_cpuset_t allowed) {
    std::vector<MemoryDomain> domains;
    const int nodes = hwloc_get_nbobjs_by_type(topology, HWLOC_OBJ_NUMANODE);
    // Without core objects each processing unit stands for a core of its own.
    const hwloc_obj_type_t core_type =
        hwloc_get_nbobjs_by_type(topology, HWLOC_OBJ_CORE) > 0 ? HWLOC_OBJ_CORE : HWLOC_OBJ_PU;
    for (int d = 0; d < nodes; ++d) {
        hwloc_obj_t node = numa_node(topology, d);
        MemoryDomain domain{d, node->os_index, {}};
        // A core belongs to the first domain whose processing units hold all
        // of its own, as the placement plan counts them.
        for (hwloc_obj_t core = hwloc_get_next_obj_by_type(topology, core_type, nullptr); core != nullptr;
             core = hwloc_get_next_obj_by_type(topology, core_type, core)) {
            if (node->cpuset == nullptr || !hwloc_bitmap_isincluded(core->cpuset, node->cpuset)) continue;
            // Two nodes can cover the same processing units; the core then goes to the
            // lower-numbered one only, so no unit is listed under two domains.
            bool earlier = false;
            for (int e = 0; e < d && !earlier; ++e) {
                hwloc_obj_t other = numa_node(topology, e);
                earlier = other->cpuset != nullptr && hwloc_bitmap_isincluded(core->cpuset, other->cpuset);
            }
            if (earlier) continue;
            // Works on a copy because the cpuset belongs to the topology. The lowest allowed unit
            // stands for the core: with units 3 and 67 and only 67 allowed, that is 67. A core
            // with none allowed gives -1 and is left out.
            hwloc_bitmap_t units = hwloc_bitmap_dup(core->cpuset);
            hwloc_bitmap_and(units, units, allowed);
            const int first = hwloc_bitmap_first(units);
            hwloc_bitmap_free(units);
            if (first >= 0) domain.units.push_back(first);
        }
        // A domain without usable cores is kept with empty units: its memory can still be measured
        // from other domains.
        domains.push_back(domain);
    }
    if (domains.empty()) {
        // No NUMA node named: the whole machine is one domain.
        MemoryDomain domain{0, 0, {}};
        domain.units = placement_plan(topology, allowed, BIND_COMPACT, allowed_cores(topology, allowed));
        domains.push_back(domain);
    }
    return domains;
}

LatencyPlacement latency_placement(hwloc_topology_t topology, hwloc_const_cpuset_t allowed, int load_threads) {
    LatencyPlacement placement{-1, {}};
    const std::vector<int> first = placement_plan(topology, allowed, BIND_SPREAD, 1);
    if (first.empty()) return placement;
    placement.latency_unit = first[0];
    // The whole core of the latency thread is taken out, not just its unit, so that no load thread
    // runs on a sibling unit and shares its core's caches. Where no core is known, only the unit
    // itself goes.
    hwloc_bitmap_t others = hwloc_bitmap_dup(allowed);
    hwloc_obj_t unit = hwloc_get_pu_obj_by_os_index(topology, static_cast<unsigned>(first[0]));
    hwloc_obj_t core = unit != nullptr ? hwloc_get_ancestor_obj_by_type(topology, HWLOC_OBJ_CORE, unit) : nullptr;
    if (core != nullptr)
        hwloc_bitmap_andnot(others, others, core->cpuset);
    else
        hwloc_bitmap_clr(others, static_cast<unsigned>(first[0]));
    if (load_threads > 0) placement.load_units = placement_plan(topology, others, BIND_SPREAD, load_threads);
    hwloc_bitmap_free(others);
    return placement;
}

int most_load_threads(hwloc_topology_t topology, hwloc_const_cpuset_t allowed) {
    // Asks for as many load threads as there are allowed units and counts those the plan places; 0
    // when even the latency thread has no place.
    return static_cast<int>(latency_placement(topology, allowed, allowed_processing_units(topology, allowed))
                                .load_units.size());
}

bool bind_to_domain(hwloc_topology_t topology, void* start, size_t bytes, int domain, std::string* failure) {
    hwloc_obj_t node = numa_node(topology, domain);
    if (node == nullptr) {
        if (domain == 0 && hwloc_get_nbobjs_by_type(topology, HWLOC_OBJ_NUMANODE) == 0) return true;
        *failure = "no memory domain " + std::to_string(domain);
        return false;
    }
    // The set given is of nodes, not processing units, hence BYNODESET; STRICT asks for an error
    // rather than a looser binding. Without a migrate flag, pages already touched are not asked to
    // move, so this comes before the first touch.
    if (hwloc_set_area_membind(topology, start, bytes, node->nodeset, HWLOC_MEMBIND_BIND,
                               HWLOC_MEMBIND_BYNODESET | HWLOC_MEMBIND_STRICT) != 0) {
        *failure = "cannot bind memory to domain " + std::to_string(domain) +
                   " (hwloc_set_area_membind: " + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

bool check_on_domain(hwloc_topology_t topology, const void* const* starts, int count, size_t bytes, int domain,
                     const char* what, std::string* failure) {
    hwloc_obj_t node = numa_node(topology, domain);
    if (node == nullptr) return true;  // one domain the topology does not name: nowhere else to be
    hwloc_bitmap_t found = hwloc_bitmap_alloc();
    hwloc_bitmap_t elsewhere = hwloc_bitmap_alloc();
    PageCount tally{};
    bool answered = true;
    uintptr_t looked_at = 0;  // the end of the pages the spans before covered
    for (int i = 0; i < count && answered && bytes > 0; ++i) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(starts[i]);
        const uintptr_t end = (start + bytes + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES;
        const uintptr_t begin = std::max(start / PAGE_BYTES * PAGE_BYTES, looked_at);
        if (end <= begin) continue;
        answered = count_pages(topology, node->nodeset, reinterpret_cast<const char*>(begin), end - begin, found,
                               elsewhere, &tally);
        looked_at = end;
    }
    const int error = errno;
    if (!answered) {
        *failure = std::string("cannot tell where the pages of the ") + what + " lie (hwloc_get_area_memlocation: " +
                   std::strerror(error) + ")";
    } else if (tally.misplaced > 0) {
        *failure = std::to_string(tally.misplaced) + " of " + std::to_string(tally.pages) + " pages of the " +
                   what + " landed on memory domain " + nodes_text(topology, elsewhere) + ", not on domain " +
                   std::to_string(domain) + " they were bound to";
    } else if (tally.absent > 0) {
        *failure = std::to_string(tally.absent) + " of " + std::to_string(tally.pages) + " pages of the " +
                   what + " are not in memory after their first touch";
    }
    hwloc_bitmap_free(found);
    hwloc_bitmap_free(elsewhere);
    return answered && tally.misplaced == 0 && tally.absent == 0;
}
