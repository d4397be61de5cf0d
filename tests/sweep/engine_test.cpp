// The measurement's contract with its callers, on real threads and memory
// but with the pass times supplied by the hooks, so that nothing depends
// on the machine's speed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sweep/engine.h"

namespace {

struct Calls {
    int before_pass = 0;
    int combined = 0;
    int checks = 0;
    int progress = 0;
    std::vector<double> times;  // what combine_pass_time returns, in turn; then the last again
    int failing_check = -1;     // the combine_check call at which another process fails
};

Calls& calls(void* context) { return *static_cast<Calls*>(context); }

SweepHooks counting_hooks(Calls* record) {
    SweepHooks hooks{};
    hooks.before_pass = [](void* context) { ++calls(context).before_pass; };
    hooks.combine_pass_time = [](double, void* context) {
        Calls& c = calls(context);
        const size_t at = static_cast<size_t>(c.combined++);
        return c.times[at < c.times.size() ? at : c.times.size() - 1];
    };
    hooks.combine_check = [](bool passed, void* context) {
        Calls& c = calls(context);
        return passed && c.checks++ != c.failing_check;
    };
    hooks.progress = [](int, int, const SweepPoint&, void* context) { ++calls(context).progress; };
    hooks.context = record;
    return hooks;
}

SweepPlan small_plan() {
    SweepPlan plan;
    plan.points = {{1, 64 * 1024, {}}, {2, 64 * 1024, {}}};
    plan.stores = {STORES_PLAIN, STORES_NT};
    plan.reps = 3;
    plan.bind = BIND_NONE;
    return plan;
}

TEST(Engine, EveryPassIsSynchronisedAndItsCombinedTimeCounts) {
    Calls record;
    record.times = {1.0};  // far above the calibration target: one repeat per timing
    std::vector<SweepRecord> records;
    std::string failure;
    ASSERT_TRUE(run_sweep(small_plan(), counting_hooks(&record), &records, &failure)) << failure;
    // Per point and kind of store: one calibration pass, then 3 x 4 timed passes.
    EXPECT_EQ(record.before_pass, 2 * 2 * (1 + 3 * 4));
    EXPECT_EQ(record.combined, record.before_pass);
    EXPECT_EQ(record.checks, 2 * (1 + 2));  // per point: set-up, then a check per kind of store
    EXPECT_GE(record.progress, 2);
    ASSERT_EQ(records.size(), 16u);
    size_t i = 0;
    for (int threads : {1, 2}) {
        for (StoreKind stores : {STORES_PLAIN, STORES_NT}) {
            for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel, ++i) {
                const SweepRecord& r = records[i];
                EXPECT_EQ(r.kernel, kernel) << i;
                EXPECT_EQ(r.stores, stores) << i;
                EXPECT_EQ(r.threads, threads) << i;
                EXPECT_EQ(r.bind, BIND_NONE) << i;
                EXPECT_EQ(r.array_bytes, 64 * 1024) << i;
                EXPECT_EQ(r.repeats_per_timing, 1) << i;
                EXPECT_EQ(r.min_time_s, 1.0) << i;
                EXPECT_EQ(r.avg_time_s, 1.0) << i;
                EXPECT_EQ(r.max_time_s, 1.0) << i;
                // 8192 elements of 16 or 24 bytes in one second.
                EXPECT_DOUBLE_EQ(r.best_rate_mbs, (kernel < 2 ? 16 : 24) * 8192 * 1.0e-6) << i;
            }
        }
    }
}

TEST(Engine, ShortPassesRepeatInsideOneTimingUntilItIsLongEnough) {
    Calls record;
    // Calibration: 0.6 ms with 1 repeat, 1.2 ms with 2, 2.4 ms with 4; then
    // every kernel's three timings of 4 repeats take 4, 3 and 5 ms.
    record.times = {0.6e-3, 1.2e-3, 2.4e-3, 4e-3, 4e-3, 4e-3, 4e-3, 3e-3, 3e-3, 3e-3, 3e-3, 5e-3};
    SweepPlan plan = small_plan();
    plan.points = {{2, 4096, {}}};
    plan.stores = {STORES_PLAIN};
    std::vector<SweepRecord> records;
    std::string failure;
    ASSERT_TRUE(run_sweep(plan, counting_hooks(&record), &records, &failure)) << failure;
    EXPECT_EQ(record.before_pass, 3 + 3 * 4);
    ASSERT_EQ(records.size(), 4u);
    for (const SweepRecord& r : records) {
        EXPECT_EQ(r.repeats_per_timing, 4);
        EXPECT_DOUBLE_EQ(r.min_time_s, 0.75e-3);
        EXPECT_DOUBLE_EQ(r.max_time_s, 1.25e-3);
        EXPECT_DOUBLE_EQ(r.avg_time_s, 1.0e-3);
    }
}

TEST(Engine, AFailureElsewhereStopsTheRunEverywhere) {
    const struct {
        int failing_check;
        const char* failure;
        int passes;
    } cases[] = {
        {0, "another process could not set up", 0},
        {1, "the arrays' check failed on another process", 1 + 3 * 4},
    };
    for (const auto& c : cases) {
        Calls record;
        record.times = {1.0};
        record.failing_check = c.failing_check;
        std::vector<SweepRecord> records;
        std::string failure;
        EXPECT_FALSE(run_sweep(small_plan(), counting_hooks(&record), &records, &failure));
        EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        EXPECT_EQ(record.before_pass, c.passes);
        EXPECT_EQ(record.checks, c.failing_check + 1);
        EXPECT_TRUE(records.empty());
    }
}

TEST(Engine, FailuresToPinOrToGetMemoryAreReported) {
    std::vector<SweepRecord> records;
    std::string failure;
    SweepPlan plan = small_plan();
    plan.points = {{1, 4096, {1 << 20}}};
    EXPECT_FALSE(run_sweep(plan, SweepHooks{}, &records, &failure));
    EXPECT_NE(failure.find("cannot pin thread 0 to processing unit 1048576"), std::string::npos) << failure;

    plan.points = {{1, INT64_C(1) << 50, {}}};
    EXPECT_FALSE(run_sweep(plan, SweepHooks{}, &records, &failure));
    EXPECT_NE(failure.find("cannot obtain"), std::string::npos) << failure;
    EXPECT_TRUE(records.empty());
}

TEST(Engine, ExpectedValuesAreMembwsPowersOfFifteen) {
    double power = 1.0;  // 15^(k-1)
    for (int k = 1; k <= 13; ++k, power *= 15.0) {
        double a, b, c;
        expected_values(k, &a, &b, &c);
        EXPECT_EQ(a, 2.0 * power * 15.0) << k;
        EXPECT_EQ(b, 6.0 * power) << k;
        EXPECT_EQ(c, 8.0 * power) << k;
    }
}

}  // namespace
