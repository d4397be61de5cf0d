// The machine object of membw-report's document, from hwloc and the
// processor.
#include "report/measure.h"

#include <algorithm>

#include "core/results.h"
#include "platform/sweep_services.h"

nlohmann::ordered_json machine_document(hwloc_topology_t topology, hwloc_const_cpuset_t allowed,
                                        const MachineFacts& facts, KernelIsa isa) {
    nlohmann::ordered_json machine = machine_json(facts);
    machine["isa_used"] = isa_name(isa);
    machine["vector_bytes"] = KERNEL_ISA_TABLE[isa].vector_bytes;
    machine["hypervisor"] = platform_under_hypervisor();
    // The machine's own counts beside those the run could use (an affinity
    // mask may allow fewer), so that a reader does not take one for the other.
    (void)allowed;
    machine["machine_cores"] = std::max(facts.cores, hwloc_get_nbobjs_by_type(topology, HWLOC_OBJ_CORE));
    machine["machine_processing_units"] =
        std::max(facts.processing_units, hwloc_get_nbobjs_by_type(topology, HWLOC_OBJ_PU));
    // The caches, a row per level and kind, as hwloc reports them.
    nlohmann::ordered_json caches = nlohmann::ordered_json::array();
    const hwloc_obj_type_t types[] = {HWLOC_OBJ_L1CACHE, HWLOC_OBJ_L1ICACHE, HWLOC_OBJ_L2CACHE, HWLOC_OBJ_L3CACHE,
                                      HWLOC_OBJ_L4CACHE, HWLOC_OBJ_L5CACHE};
    for (hwloc_obj_type_t type : types) {
        const int count = hwloc_get_nbobjs_by_type(topology, type);
        if (count <= 0) continue;
        hwloc_obj_t first = hwloc_get_obj_by_type(topology, type, 0);
        const int cores = hwloc_get_nbobjs_inside_cpuset_by_type(topology, first->cpuset, HWLOC_OBJ_CORE);
        const char* kind = first->attr->cache.type == HWLOC_OBJ_CACHE_INSTRUCTION ? "instruction"
                           : first->attr->cache.type == HWLOC_OBJ_CACHE_DATA      ? "data"
                                                                                   : "unified";
        caches.push_back({{"level", first->attr->cache.depth},
                          {"kind", kind},
                          {"bytes", static_cast<int64_t>(first->attr->cache.size)},
                          {"count", count},
                          {"line_bytes", first->attr->cache.linesize},
                          {"cores_sharing", cores > 0 ? cores : 1}});
    }
    machine["caches"] = caches;
    // Page sizes: those of the first memory domain.
    nlohmann::ordered_json pages = nlohmann::ordered_json::array();
    hwloc_obj_t node = hwloc_get_obj_by_type(topology, HWLOC_OBJ_NUMANODE, 0);
    if (node != nullptr)
        for (unsigned i = 0; i < node->attr->numanode.page_types_len; ++i)
            if (node->attr->numanode.page_types[i].size > 0)
                pages.push_back(static_cast<int64_t>(node->attr->numanode.page_types[i].size));
    machine["page_bytes"] = pages;
    return machine;
}
