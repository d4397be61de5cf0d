// Memory bound to a domain of this machine and checked after the first
// touch: touched pages pass, pages never touched are named as missing, the
// memory between arrays is not theirs, and a domain the machine lacks is
// refused.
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
    const void* const whole = start;
    EXPECT_FALSE(check_on_domain(topology, &whole, 1, BYTES, last, "chain", &failure));
    EXPECT_EQ(failure, "1024 of 2048 pages of the chain are not in memory after their first touch");

    std::memset(start, 1, BYTES);
    failure.clear();
    EXPECT_TRUE(check_on_domain(topology, &whole, 1, BYTES, last, "chain", &failure)) << failure;
    EXPECT_EQ(failure, "");

    EXPECT_FALSE(bind_to_domain(topology, start, BYTES, last + 1, &failure));
    EXPECT_EQ(failure, "no memory domain " + std::to_string(last + 1));
    munmap(start, BYTES);
    hwloc_topology_destroy(topology);
}

// Arrays laid out apart, as the engine lays out those of a large page or
// more: only their own pages count, each once, and the untouched memory
// between them is never looked at.
TEST(MemoryBinding, OnlyTheArraysOwnPagesCount) {
    std::string error;
    hwloc_topology_t topology = load_machine_topology(&error);
    ASSERT_NE(topology, nullptr) << error;
    const int last = hwloc_get_nbobjs_by_type(topology, HWLOC_OBJ_NUMANODE) - 1;
    ASSERT_GE(last, 0);
    char* start = static_cast<char*>(mmap(nullptr, BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(start, MAP_FAILED);
    madvise(start, BYTES, MADV_NOHUGEPAGE);  // a touch is then one page, not the large page around it
    std::string failure;
    ASSERT_TRUE(bind_to_domain(topology, start, BYTES, last, &failure)) << failure;
    // Three arrays of 1 MiB and 1344 bytes: the first and second share a
    // page (256 + 1 and 256 + 1 pages, one of them shared), the third lies
    // 2 MiB on, beyond untouched pages.
    constexpr size_t ARRAY = (1u << 20) + 1344;
    const void* const arrays[3] = {start, start + ARRAY, start + (4u << 20) + 1344};
    for (const void* array : arrays) std::memset(const_cast<void*>(array), 1, ARRAY);
    EXPECT_TRUE(check_on_domain(topology, arrays, 3, ARRAY, last, "arrays", &failure)) << failure;
    EXPECT_EQ(failure, "");
    // Their pages counted once each: 257 + 257 (one of them the first's) +
    // 257, the third's out of memory again.
    madvise(start + (4u << 20), ARRAY + 4096, MADV_DONTNEED);
    EXPECT_FALSE(check_on_domain(topology, arrays, 3, ARRAY, last, "arrays", &failure));
    EXPECT_EQ(failure, "257 of 770 pages of the arrays are not in memory after their first touch");
    munmap(start, BYTES);
    hwloc_topology_destroy(topology);
}

}  // namespace
