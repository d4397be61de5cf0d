#include "core/topology.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/conditions.h"
#include "platform/sweep_services.h"

namespace {

const char* info(hwloc_obj_t object, const char* name) {
    const char* value = object != nullptr ? hwloc_obj_get_info_by_name(object, name) : nullptr;
    return value != nullptr ? value : "";
}

std::string trimmed(const char* text) {
    std::string value = text;
    const size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

std::string compiler_name() {
#if defined(__clang__)
    return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
    return std::string("g++ ") + __VERSION__;
#else
    return "unknown compiler";
#endif
}

// The allowed processing units of each core (or of each processing unit
// where the topology names no cores), cores grouped by memory domain: the
// first domain whose processing units include all of the core's. Cores in
// no domain form one last group. Empty cores and domains are left out.
using Core = std::vector<int>;
struct Domain {
    int package;  // logical index of the package holding its first core, -1: none
    std::vector<Core> cores;
};

std::vector<Domain> cores_by_domain(hwloc_topology_t topology, hwloc_const_cpuset_t allowed) {
    const int numa_nodes = hwloc_get_nbobjs_by_type(topology, HWLOC_OBJ_NUMANODE);
    std::vector<Domain> domains(static_cast<size_t>(numa_nodes) + 1, Domain{-1, {}});
    const hwloc_obj_type_t core_type =
        hwloc_get_nbobjs_by_type(topology, HWLOC_OBJ_CORE) > 0 ? HWLOC_OBJ_CORE : HWLOC_OBJ_PU;
    for (hwloc_obj_t core = hwloc_get_next_obj_by_type(topology, core_type, nullptr); core != nullptr;
         core = hwloc_get_next_obj_by_type(topology, core_type, core)) {
        Core units;
        for (hwloc_obj_t unit = hwloc_get_next_obj_inside_cpuset_by_type(topology, core->cpuset, HWLOC_OBJ_PU, nullptr);
             unit != nullptr; unit = hwloc_get_next_obj_inside_cpuset_by_type(topology, core->cpuset, HWLOC_OBJ_PU, unit)) {
            if (hwloc_bitmap_isset(allowed, unit->os_index)) units.push_back(static_cast<int>(unit->os_index));
        }
        if (units.empty()) continue;
        size_t domain = static_cast<size_t>(numa_nodes);
        for (int node = 0; node < numa_nodes; ++node) {
            hwloc_obj_t memory = hwloc_get_obj_by_type(topology, HWLOC_OBJ_NUMANODE, static_cast<unsigned>(node));
            if (memory->cpuset != nullptr && hwloc_bitmap_isincluded(core->cpuset, memory->cpuset)) {
                domain = static_cast<size_t>(node);
                break;
            }
        }
        if (domains[domain].cores.empty()) {
            hwloc_obj_t package = hwloc_get_ancestor_obj_by_type(topology, HWLOC_OBJ_PACKAGE, core);
            domains[domain].package = package != nullptr ? static_cast<int>(package->logical_index) : -1;
        }
        domains[domain].cores.push_back(units);
    }
    domains.erase(std::remove_if(domains.begin(), domains.end(), [](const Domain& d) { return d.cores.empty(); }),
                  domains.end());
    return domains;
}

// The domains in the order spread deals cores to them: the first domain of
// each package, then the second of each, and so on, so that two threads
// already use two packages' memory and caches.
std::vector<Domain> interleaved_by_package(std::vector<Domain> domains) {
    std::vector<std::pair<int, int>> rank;  // (place within its package, package) per domain
    for (size_t d = 0; d < domains.size(); ++d) {
        int place = 0;
        for (size_t e = 0; e < d; ++e) place += domains[e].package == domains[d].package ? 1 : 0;
        rank.emplace_back(place, domains[d].package);
    }
    std::vector<size_t> order(domains.size());
    for (size_t d = 0; d < order.size(); ++d) order[d] = d;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return rank[x] < rank[y]; });
    std::vector<Domain> interleaved;
    for (size_t d : order) interleaved.push_back(std::move(domains[d]));
    return interleaved;
}

hwloc_topology_t emulated = nullptr;  // loaded through the seam for tests

}  // namespace

hwloc_topology_t load_machine_topology(std::string* error, const char* synthetic) {
    hwloc_topology_t topology;
    if (hwloc_topology_init(&topology) != 0) {
        *error = "cannot read the machine's topology (hwloc_topology_init failed)";
        return nullptr;
    }
    if (synthetic != nullptr && hwloc_topology_set_synthetic(topology, synthetic) != 0) {
        hwloc_topology_destroy(topology);
        *error = std::string("cannot read the machine's topology (not a synthetic description: ") + synthetic + ")";
        return nullptr;
    }
    if (hwloc_topology_load(topology) != 0) {
        hwloc_topology_destroy(topology);
        *error = "cannot read the machine's topology (hwloc_topology_load failed)";
        return nullptr;
    }
    if (synthetic != nullptr) emulated = topology;
    return topology;
}

namespace {

// The processing units the operating system lets this process (or its
// parent) run on, or null when it cannot tell.
hwloc_bitmap_t affinity(bool of_parent) {
    std::vector<int> units(4096);
    const int capacity = static_cast<int>(units.size());
    int error = 0;
    int count = platform_allowed_processing_units(of_parent, units.data(), capacity, &error);
    if (count < 0 && of_parent) count = platform_allowed_processing_units(false, units.data(), capacity, &error);
    if (count <= 0) return nullptr;
    hwloc_bitmap_t set = hwloc_bitmap_alloc();
    for (int i = 0; i < count; ++i) hwloc_bitmap_set(set, static_cast<unsigned>(units[static_cast<size_t>(i)]));
    return set;
}

}  // namespace

std::string foreign_topology(hwloc_topology_t topology) {
    if (topology == emulated) return "";
    if (hwloc_topology_is_thissystem(topology) == 0)
        return "HWLOC_SYNTHETIC or HWLOC_XMLFILE describes another";
    // Those hwloc knows of, in the cgroup or not, online or not, may not be
    // fewer than the system has online; those it has online not more.
    const int known = hwloc_bitmap_weight(hwloc_topology_get_complete_cpuset(topology));
    const int described = hwloc_bitmap_weight(hwloc_topology_get_topology_cpuset(topology));
    const int online = platform_online_processing_units();
    if (online > 0 && (known < online || described > online))
        return "it has " + std::to_string(known < online ? known : described) + " processing units, the system " +
               std::to_string(online) + " online";
    hwloc_bitmap_t mine = affinity(false);
    const bool inside = mine == nullptr || hwloc_bitmap_isincluded(mine, hwloc_topology_get_topology_cpuset(topology));
    if (mine != nullptr) hwloc_bitmap_free(mine);
    if (!inside) return "this process may run on processing units it lacks";
    return "";
}

int allowed_cores(hwloc_topology_t topology, hwloc_const_cpuset_t allowed) {
    int cores = 0;
    for (const Domain& domain : cores_by_domain(topology, allowed)) cores += static_cast<int>(domain.cores.size());
    return cores;
}

int allowed_processing_units(hwloc_topology_t topology, hwloc_const_cpuset_t allowed) {
    int units = 0;
    for (const Domain& domain : cores_by_domain(topology, allowed))
        for (const Core& core : domain.cores) units += static_cast<int>(core.size());
    return units;
}

MachineFacts machine_facts(hwloc_topology_t topology, hwloc_const_cpuset_t allowed) {
    note_run_start();
    MachineFacts facts;
    hwloc_obj_t root = hwloc_get_root_obj(topology);
    facts.host = trimmed(info(root, "HostName"));
    facts.processor = trimmed(info(hwloc_get_obj_by_type(topology, HWLOC_OBJ_PACKAGE, 0), "CPUModel"));
    if (facts.processor.empty()) facts.processor = "unknown processor";
    facts.cores = allowed_cores(topology, allowed);
    facts.processing_units = allowed_processing_units(topology, allowed);
    facts.machine_processing_units = std::max(1, hwloc_get_nbobjs_by_type(topology, HWLOC_OBJ_PU));
    facts.memory_domains = std::max(1, hwloc_get_nbobjs_by_type(topology, HWLOC_OBJ_NUMANODE));
    // The last level: the deepest-numbered cache present, all of its caches.
    facts.last_level_cache_bytes = 0;
    const hwloc_obj_type_t caches[] = {HWLOC_OBJ_L5CACHE, HWLOC_OBJ_L4CACHE, HWLOC_OBJ_L3CACHE, HWLOC_OBJ_L2CACHE,
                                       HWLOC_OBJ_L1CACHE};
    for (hwloc_obj_type_t type : caches) {
        const int count = hwloc_get_nbobjs_by_type(topology, type);
        if (count <= 0) continue;
        for (int i = 0; i < count; ++i) {
            hwloc_obj_t cache = hwloc_get_obj_by_type(topology, type, static_cast<unsigned>(i));
            facts.last_level_cache_bytes += static_cast<int64_t>(cache->attr->cache.size);
        }
        break;
    }
    facts.memory_bytes = static_cast<int64_t>(root->total_memory);
    facts.operating_system = trimmed((std::string(info(root, "OSName")) + " " + info(root, "OSRelease")).c_str());
    facts.compiler = compiler_name();
    return facts;
}

std::vector<int> placement_plan(hwloc_topology_t topology, hwloc_const_cpuset_t allowed, BindPolicy policy,
                                int threads) {
    std::vector<int> plan;
    if (policy == BIND_NONE || threads <= 0) return plan;
    std::vector<Domain> domains = cores_by_domain(topology, allowed);
    if (policy == BIND_SPREAD) domains = interleaved_by_package(std::move(domains));
    size_t most_units = 0;
    for (const Domain& domain : domains)
        for (const Core& core : domain.cores) most_units = std::max(most_units, core.size());
    for (size_t layer = 0; layer < most_units && plan.size() < static_cast<size_t>(threads); ++layer) {
        // The cores that still have a processing unit for this layer.
        std::vector<std::vector<int>> units(domains.size());
        size_t cores = 0;
        for (size_t d = 0; d < domains.size(); ++d)
            for (const Core& core : domains[d].cores)
                if (layer < core.size()) units[d].push_back(core[layer]);
        for (const std::vector<int>& domain : units) cores += domain.size();
        const size_t wanted = std::min(cores, static_cast<size_t>(threads) - plan.size());
        if (policy == BIND_COMPACT) {
            for (const std::vector<int>& domain : units)
                for (int unit : domain)
                    if (plan.size() < static_cast<size_t>(threads)) plan.push_back(unit);
            continue;
        }
        // Spread: the threads dealt round the domains in turn, then each
        // domain's cores cut into as many runs as it has threads (the longer
        // runs first) and each thread put on the first core of its run, so
        // that a few threads sit far apart and use caches and links of their
        // own.
        std::vector<size_t> share(domains.size(), 0);
        for (size_t dealt = 0, d = 0; dealt < wanted; d = (d + 1) % domains.size())
            if (share[d] < units[d].size()) {
                ++share[d];
                ++dealt;
            }
        std::vector<size_t> taken(domains.size(), 0);
        for (size_t dealt = 0, d = 0; dealt < wanted; d = (d + 1) % domains.size())
            if (taken[d] < share[d]) {
                const size_t run = units[d].size() / share[d];
                const size_t longer = units[d].size() % share[d];
                plan.push_back(units[d][taken[d] * run + std::min(taken[d], longer)]);
                ++taken[d];
                ++dealt;
            }
    }
    return plan;
}

hwloc_bitmap_t process_allowed_set(hwloc_topology_t topology, bool launchers_set) {
    hwloc_bitmap_t allowed = hwloc_bitmap_dup(hwloc_topology_get_allowed_cpuset(topology));
    if (!foreign_topology(topology).empty() || topology == emulated) return allowed;
    // The system's word, not hwloc's reading of cgroups (a /sys without
    // them, as under ip netns exec, makes that the whole machine).
    hwloc_bitmap_t set = affinity(launchers_set);
    if (set != nullptr) {
        hwloc_bitmap_and(set, set, hwloc_topology_get_topology_cpuset(topology));
        if (!hwloc_bitmap_iszero(set)) hwloc_bitmap_copy(allowed, set);
        hwloc_bitmap_free(set);
    }
    return allowed;
}

SweepPlan sweep_plan(const SweepOptions& options, hwloc_topology_t topology, hwloc_const_cpuset_t allowed) {
    SweepPlan plan;
    for (int threads : options.thread_counts) {
        const std::vector<int> units = placement_plan(topology, allowed, options.bind, threads);
        for (int64_t bytes : options.array_bytes) plan.points.push_back(SweepPoint{threads, bytes, units});
    }
    plan.kernels = options.kernels;
    plan.isa = options.isa;
    plan.narrower_if_faster = options.narrower_if_faster;
    plan.stores = options.stores;
    plan.patterns = options.patterns;
    plan.reps = options.reps;
    plan.bind = options.bind;
    return plan;
}

