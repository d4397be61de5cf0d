// Memory bound to a domain of this machine and checked after the first
// touch: touched pages pass, pages never touched are named as missing, and
// a domain the machine lacks is refused.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>

#include "core/membind.h"
#include "core/topology.h"

namespace {

constexpr size_t BYTES = 8u << 20;

TEST(MemoryBinding, EveryTouchedPageLiesOnItsDomain) {
    std::string error;
    hwloc_topology_t topology = load_machine_topology(&error);
    ASSERT_NE(topology, nullptr) << error;
    const int last = hwloc_get_nbobjs_by_type(topology, HWLOC_OBJ_NUMANODE) - 1;
    ASSERT_GE(last, 0);
    void* start = mmap(nullptr, BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(start, MAP_FAILED);
    std::string failure;
    ASSERT_TRUE(bind_to_domain(topology, start, BYTES, last, &failure)) << failure;

    // Half of it touched: the other half is not in memory, and says so.
    std::memset(start, 1, BYTES / 2);
    EXPECT_FALSE(check_on_domain(topology, start, BYTES, last, "chain", &failure));
    EXPECT_EQ(failure, "1024 of 2048 pages of the chain are not in memory after their first touch");

    std::memset(start, 1, BYTES);
    failure.clear();
    EXPECT_TRUE(check_on_domain(topology, start, BYTES, last, "chain", &failure)) << failure;
    EXPECT_EQ(failure, "");

    EXPECT_FALSE(bind_to_domain(topology, start, BYTES, last + 1, &failure));
    EXPECT_EQ(failure, "no memory domain " + std::to_string(last + 1));
    munmap(start, BYTES);
    hwloc_topology_destroy(topology);
}

}  // namespace
