// How ranks divide a machine, on synthetic topologies.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cluster/cluster_share.h"

namespace {

hwloc_topology_t synthetic(const char* description) {
    hwloc_topology_t topology;
    EXPECT_EQ(hwloc_topology_init(&topology), 0);
    EXPECT_EQ(hwloc_topology_set_synthetic(topology, description), 0) << description;
    EXPECT_EQ(hwloc_topology_load(topology), 0);
    return topology;
}

std::vector<int> units(hwloc_const_bitmap_t set) {
    std::vector<int> indices;
    for (int i = hwloc_bitmap_first(set); i >= 0; i = hwloc_bitmap_next(set, i)) indices.push_back(i);
    return indices;
}

// Each rank's processing units, when local_ranks share the machine.
std::vector<std::vector<int>> shares(const char* description, int local_ranks) {
    hwloc_topology_t topology = synthetic(description);
    std::vector<std::vector<int>> result;
    for (int rank = 0; rank < local_ranks; ++rank) {
        hwloc_bitmap_t share = rank_share(topology, hwloc_topology_get_allowed_cpuset(topology), rank, local_ranks);
        if (share == nullptr) {
            result.clear();
            break;
        }
        result.push_back(units(share));
        hwloc_bitmap_free(share);
    }
    hwloc_topology_destroy(topology);
    return result;
}

using Shares = std::vector<std::vector<int>>;

TEST(RankShare, RanksDivideDomainsThenCoresThenUnits) {
    struct Case {
        const char* topology;
        int ranks;
        Shares expected;
    };
    const Case cases[] = {
        // One rank: the whole machine.
        {"pack:2 [numa] core:2 pu:2", 1, {{0, 1, 2, 3, 4, 5, 6, 7}}},
        // As many ranks as domains: a domain each, both its cores' units.
        {"pack:2 [numa] core:2 pu:2", 2, {{0, 1, 2, 3}, {4, 5, 6, 7}}},
        // Fewer ranks than domains: whole domains, as evenly as they go.
        {"pack:4 [numa] core:1 pu:1", 3, {{0}, {1}, {2, 3}}},
        // More ranks than domains: contiguous runs of cores, across domains.
        {"pack:2 [numa] core:2 pu:2", 3, {{0, 1}, {2, 3}, {4, 5, 6, 7}}},
        {"pack:2 [numa] core:2 pu:2", 4, {{0, 1}, {2, 3}, {4, 5}, {6, 7}}},
        // More ranks than cores: runs of processing units.
        {"pack:1 [numa] core:2 pu:2", 3, {{0}, {1}, {2, 3}}},
        // More ranks than processing units: no share.
        {"pack:1 [numa] core:2 pu:1", 3, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(shares(c.topology, c.ranks), c.expected) << c.topology << ", " << c.ranks << " ranks";
}

TEST(RankShare, SharesNeverOverlapAndCoverTheMachine) {
    const std::pair<const char*, size_t> machines[] = {{"pack:2 l3:2 [numa] core:3 pu:2", 24}, {"pack:1 [numa] core:5 pu:1", 5}};
    for (const auto& [topology, processing_units] : machines) {
        for (int ranks = 1; ranks <= 25; ++ranks) {
            const Shares result = shares(topology, ranks);
            std::vector<int> seen;
            for (const std::vector<int>& share : result) {
                EXPECT_FALSE(share.empty());
                seen.insert(seen.end(), share.begin(), share.end());
            }
            std::vector<int> sorted = seen;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) << topology << ", " << ranks;
            EXPECT_EQ(result.empty(), static_cast<size_t>(ranks) > processing_units) << topology << ", " << ranks;
            if (result.empty()) continue;
            EXPECT_EQ(sorted, seen) << "in topology order: " << topology << ", " << ranks;
            EXPECT_EQ(seen.size(), processing_units) << topology << ", " << ranks;
        }
    }
}

}  // namespace
