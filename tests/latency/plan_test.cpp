// The plans that need the memory domains, on machines this one is not
// (hwloc's synthetic topologies, operating-system indices in order): the
// domain matrix of membw-sweep and membw-latency, and the latency thread's
// placement apart from the load threads.
#include <gtest/gtest.h>

#include <hwloc.h>

#include <vector>

#include "sweep/matrix.h"
#include "core/membind.h"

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

// 2 packages x 2 memory domains x 4 cores: domain d holds cores 4d to 4d + 3.
constexpr const char* FOUR_DOMAINS = "pack:2 numa:2 core:4 pu:1";

TEST(Matrix, EveryDomainsCoresAgainstEveryDomainsMemory) {
    Synthetic machine(FOUR_DOMAINS);
    const std::vector<MatrixCell> cells = matrix_plan(machine.topology, machine.all());
    ASSERT_EQ(cells.size(), 16u);
    for (size_t c = 0; c < cells.size(); ++c) {
        const int row = static_cast<int>(c / 4);
        EXPECT_EQ(cells[c].cpu_domain, row);
        EXPECT_EQ(cells[c].memory_domain, static_cast<int>(c % 4));
        EXPECT_EQ(cells[c].units, Units({4 * row, 4 * row + 1, 4 * row + 2, 4 * row + 3}));
    }
    // The latency matrix's core of each domain is its first.
    const std::vector<MemoryDomain> domains = memory_domains(machine.topology, machine.all());
    ASSERT_EQ(domains.size(), 4u);
    for (int d = 0; d < 4; ++d) {
        EXPECT_EQ(domains[static_cast<size_t>(d)].index, d);
        EXPECT_EQ(domains[static_cast<size_t>(d)].units.front(), 4 * d);
    }
}

TEST(Matrix, OneDomainIsOneByOne) {
    Synthetic machine("pack:1 numa:1 core:4 pu:2");
    const std::vector<MatrixCell> cells = matrix_plan(machine.topology, machine.all());
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells[0].cpu_domain, 0);
    EXPECT_EQ(cells[0].memory_domain, 0);
    EXPECT_EQ(cells[0].units, Units({0, 2, 4, 6}));  // one thread per core, its first unit
}

TEST(Matrix, RowsOnlyForAllowedCores) {
    Synthetic machine(FOUR_DOMAINS);
    hwloc_bitmap_t allowed = hwloc_bitmap_alloc();
    hwloc_bitmap_set_range(allowed, 2, 5);  // cores 2 and 3 of domain 0, 4 and 5 of domain 1
    const std::vector<MatrixCell> cells = matrix_plan(machine.topology, allowed);
    hwloc_bitmap_free(allowed);
    ASSERT_EQ(cells.size(), 8u);  // 2 rows, every domain's memory a column
    EXPECT_EQ(cells[0].units, Units({2, 3}));
    EXPECT_EQ(cells[4].units, Units({4, 5}));
    EXPECT_EQ(cells[7].memory_domain, 3);
}

// The latency thread takes the first core spread picks; the load threads
// spread over the rest, never on its core, its second processing unit
// included.
TEST(LatencyPlacement, LatencyThreadOnACoreOfItsOwn) {
    const struct {
        const char* machine;
        int load_threads;
        int latency_unit;
        Units load_units;
    } cases[] = {
        // Domains in spread's order 0, 2, 1, 3; domain 0 keeps cores 1 to 3.
        {FOUR_DOMAINS, 3, 0, {1, 8, 4}},
        {FOUR_DOMAINS, 15, 0, {1, 8, 4, 12, 2, 9, 5, 13, 3, 10, 6, 14, 11, 7, 15}},
        {FOUR_DOMAINS, 40, 0, {1, 8, 4, 12, 2, 9, 5, 13, 3, 10, 6, 14, 11, 7, 15}},
        {"pack:2 numa:2 core:4 pu:2", 2, 0, {2, 16}},  // processing unit 1 is the latency core's too
        {"pack:1 numa:1 core:2 pu:1", 1, 0, {1}},
        {"pack:1 numa:1 core:2 pu:2", 4, 0, {2, 3}},
        {"pack:1 numa:1 core:1 pu:2", 1, 0, {}},
    };
    for (const auto& c : cases) {
        Synthetic machine(c.machine);
        const LatencyPlacement placement = latency_placement(machine.topology, machine.all(), c.load_threads);
        EXPECT_EQ(placement.latency_unit, c.latency_unit) << c.machine;
        EXPECT_EQ(placement.load_units, c.load_units) << c.machine << ", " << c.load_threads << " load threads";
        EXPECT_EQ(most_load_threads(machine.topology, machine.all()),
                  static_cast<int>(latency_placement(machine.topology, machine.all(), 1000).load_units.size()));
    }
}

}  // namespace
