// The placement plan on machines this one is not: hwloc's synthetic
// topologies, with operating-system indices numbered in order, so core k of
// a two-thread machine holds processing units 2k and 2k + 1.
#include <gtest/gtest.h>

#include <hwloc.h>

#include <vector>

#include "core/topology.h"

namespace {

struct Synthetic {
    hwloc_topology_t topology = nullptr;
    explicit Synthetic(const char* description) {
        hwloc_topology_init(&topology);
        EXPECT_EQ(hwloc_topology_set_synthetic(topology, description), 0) << description;
        EXPECT_EQ(hwloc_topology_load(topology), 0);
    }
    ~Synthetic() { hwloc_topology_destroy(topology); }
    hwloc_const_cpuset_t all() const { return hwloc_topology_get_complete_cpuset(topology); }
};

using Units = std::vector<int>;

// 2 packages x 2 memory domains x 4 cores x 2 processing units: domain d
// holds cores 4d to 4d + 3 (processing units 8d to 8d + 7), package 0
// domains 0 and 1. Spread deals threads round the domains 0, 2, 1, 3 and
// spaces each domain's threads evenly over its cores.
constexpr const char* FOUR_DOMAINS = "pack:2 numa:2 core:4 pu:2";

// Spread deals threads round the domains and packages and spaces them over
// each domain's cores; compact fills one domain's cores, then the next.
// Both take a core's second processing unit only once every core has one.
TEST(Placement, SpreadAndCompactOnFourDomains) {
    Synthetic machine(FOUR_DOMAINS);
    const struct {
        BindPolicy policy;
        int threads;
        Units units;
    } cases[] = {
        {BIND_SPREAD, 1, {0}},
        {BIND_SPREAD, 2, {0, 16}},
        {BIND_SPREAD, 3, {0, 16, 8}},
        {BIND_SPREAD, 8, {0, 16, 8, 24, 4, 20, 12, 28}},
        {BIND_SPREAD, 16, {0, 16, 8, 24, 2, 18, 10, 26, 4, 20, 12, 28, 6, 22, 14, 30}},
        {BIND_SPREAD, 18, {0, 16, 8, 24, 2, 18, 10, 26, 4, 20, 12, 28, 6, 22, 14, 30, 1, 17}},
        {BIND_COMPACT, 1, {0}},
        {BIND_COMPACT, 3, {0, 2, 4}},
        {BIND_COMPACT, 8, {0, 2, 4, 6, 8, 10, 12, 14}},
        {BIND_COMPACT, 16, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30}},
        {BIND_COMPACT, 17, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(placement_plan(machine.topology, machine.all(), c.policy, c.threads), c.units)
            << bind_policy_name(c.policy) << " " << c.threads;
}

TEST(Placement, SingleDomainMachine) {
    Synthetic machine("pack:1 core:8 pu:2");
    const Units cores = {0, 2, 4, 6, 8, 10, 12, 14};
    const Units every = {0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15};
    // Spread spaces three threads over the eight cores (runs of 3, 3 and 2
    // cores), compact packs them.
    EXPECT_EQ(placement_plan(machine.topology, machine.all(), BIND_SPREAD, 3), Units({0, 6, 12}));
    EXPECT_EQ(placement_plan(machine.topology, machine.all(), BIND_COMPACT, 3), Units({0, 2, 4}));
    for (BindPolicy policy : {BIND_SPREAD, BIND_COMPACT}) {
        EXPECT_EQ(placement_plan(machine.topology, machine.all(), policy, 1), Units({0}));
        EXPECT_EQ(placement_plan(machine.topology, machine.all(), policy, 8), cores);
        EXPECT_EQ(placement_plan(machine.topology, machine.all(), policy, 16), every);
        // Never more than the machine has.
        EXPECT_EQ(placement_plan(machine.topology, machine.all(), policy, 40), every);
    }
    EXPECT_EQ(allowed_cores(machine.topology, machine.all()), 8);
    EXPECT_EQ(allowed_processing_units(machine.topology, machine.all()), 16);
}

TEST(Placement, NoneBindsNothing) {
    Synthetic machine(FOUR_DOMAINS);
    EXPECT_TRUE(placement_plan(machine.topology, machine.all(), BIND_NONE, 8).empty());
}

// A share of the machine, as one of several processes gets it: the second
// package's first domain whole, and only the second processing unit of core 12.
TEST(Placement, StaysInsideTheAllowedSet) {
    Synthetic machine(FOUR_DOMAINS);
    hwloc_bitmap_t allowed = hwloc_bitmap_alloc();
    hwloc_bitmap_set_range(allowed, 16, 23);
    hwloc_bitmap_set(allowed, 25);
    EXPECT_EQ(allowed_cores(machine.topology, allowed), 5);
    EXPECT_EQ(allowed_processing_units(machine.topology, allowed), 9);
    EXPECT_EQ(placement_plan(machine.topology, allowed, BIND_SPREAD, 9), Units({16, 25, 18, 20, 22, 17, 19, 21, 23}));
    EXPECT_EQ(placement_plan(machine.topology, allowed, BIND_COMPACT, 9), Units({16, 18, 20, 22, 25, 17, 19, 21, 23}));
    hwloc_bitmap_free(allowed);
}

TEST(MachineFacts, CountsCoresDomainsAndTheLastLevelCache) {
    Synthetic machine("pack:2 numa:2 l3:1 core:4 pu:2");
    const MachineFacts facts = machine_facts(machine.topology, machine.all());
    EXPECT_EQ(facts.cores, 16);
    EXPECT_EQ(facts.processing_units, 32);
    EXPECT_EQ(facts.memory_domains, 4);
    hwloc_obj_t l3 = hwloc_get_obj_by_type(machine.topology, HWLOC_OBJ_L3CACHE, 0);
    ASSERT_NE(l3, nullptr);
    EXPECT_EQ(facts.last_level_cache_bytes, 4 * static_cast<int64_t>(l3->attr->cache.size));
    EXPECT_GT(facts.memory_bytes, 0);
    EXPECT_FALSE(facts.compiler.empty());
}

}  // namespace
