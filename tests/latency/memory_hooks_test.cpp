// The run's two memory hooks, which the domain matrix binds and checks its
// arrays through: the region is handed over untouched before the first
// touch, and the three arrays touched after it, once per point; a hook that
// fails stops the run with its text and no records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sweep_services.h"
#include "core/engine.h"
#include "core/options.h"

namespace {

struct Seen {
    int placed = 0;
    int checked = 0;
    size_t bytes = 0;
    bool touched_before = true;  // a word of the region was non-zero when it was placed
    bool touched_after = false;  // the first and last words of every array checked are non-zero
    int arrays = 0;              // checked, each of array_bytes
    size_t array_bytes = 0;
    bool in_order = true;        // in the order of their addresses, none overlapping the one before
    bool fail_check = false;
};

SweepHooks memory_hooks(Seen* seen) {
    SweepHooks hooks{};
    hooks.place_memory = [](void* region, size_t bytes, std::string*, void* context) {
        Seen& s = *static_cast<Seen*>(context);
        ++s.placed;
        s.bytes = bytes;
        // The reserved memory reads as zero until the threads touch it.
        s.touched_before = static_cast<const double*>(region)[0] != 0.0;
        return true;
    };
    hooks.check_memory = [](const void* const* arrays, int count, size_t bytes, std::string* failure, void* context) {
        Seen& s = *static_cast<Seen*>(context);
        ++s.checked;
        s.arrays = count;
        s.array_bytes = bytes;
        // The first touch stores values other than zero in every array.
        s.touched_after = true;
        for (int i = 0; i < count; ++i) {
            const double* array = static_cast<const double*>(arrays[i]);
            s.touched_after = s.touched_after && array[0] != 0.0 && array[bytes / 8 - 1] != 0.0;
            if (i > 0 && static_cast<const char*>(arrays[i]) < static_cast<const char*>(arrays[i - 1]) + bytes)
                s.in_order = false;
        }
        if (s.fail_check) *failure = "3 of 48 pages of the arrays landed on memory domain 1";
        return !s.fail_check;
    };
    hooks.context = seen;
    return hooks;
}

SweepPlan plan_of(int points) {
    SweepPlan plan;
    for (int p = 0; p < points; ++p) plan.points.push_back({2, 64 * 1024, {}});
    plan.kernels = {KERNEL_COPY, KERNEL_SCALE, KERNEL_ADD, KERNEL_TRIAD};
    plan.isa = widest_isa(kernel_isas_supported(platform_processor_features()));
    plan.stores = {STORES_PLAIN, STORES_NT};
    plan.reps = 1;
    plan.bind = BIND_NONE;
    return plan;
}

TEST(MemoryHooks, PlacedBeforeTheFirstTouchAndCheckedAfterIt) {
    Seen seen;
    std::vector<SweepRecord> records;
    std::string failure;
    ASSERT_TRUE(run_sweep(plan_of(2), memory_hooks(&seen), &records, &failure)) << failure;
    EXPECT_EQ(seen.placed, 2);
    EXPECT_EQ(seen.checked, 2);  // once per point, not per kind of store
    EXPECT_EQ(seen.bytes, region_bytes(64 * 1024));
    EXPECT_FALSE(seen.touched_before);
    // The three arrays, not the region between them.
    EXPECT_EQ(seen.arrays, 3);
    EXPECT_EQ(seen.array_bytes, 64u * 1024);
    EXPECT_TRUE(seen.in_order);
    EXPECT_TRUE(seen.touched_after);
    EXPECT_EQ(records.size(), 16u);
}

TEST(MemoryHooks, AFailedCheckStopsTheRun) {
    Seen seen;
    seen.fail_check = true;
    std::vector<SweepRecord> records;
    std::string failure;
    EXPECT_FALSE(run_sweep(plan_of(2), memory_hooks(&seen), &records, &failure));
    EXPECT_EQ(failure, "3 of 48 pages of the arrays landed on memory domain 1");
    EXPECT_EQ(seen.checked, 1);
    EXPECT_TRUE(records.empty());
}

}  // namespace
