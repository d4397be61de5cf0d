// The measurement's contract with its callers, on real threads and memory
// but with the pass times supplied by the hooks, so that nothing depends
// on the machine's speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config.h"
#include "platform/sweep_services.h"
#include "core/engine.h"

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

const std::vector<SweepKernel> FOUR_KERNELS = {KERNEL_COPY, KERNEL_SCALE, KERNEL_ADD, KERNEL_TRIAD};

// The calibration's target, in seconds: the pass times below are in its terms.
constexpr double TARGET = MEMBW_SWEEP_TIMING_TARGET_NS * 1.0e-9;

// A kernel's calibration that settles on 4 repeats: 1 and 2 repeats fall
// short, then three trials of 4 last the target.
const std::vector<double> FOUR_REPEATS = {0.3 * TARGET, 0.6 * TARGET, 1.2 * TARGET, 1.2 * TARGET, 1.2 * TARGET};

uint32_t supported_isas() { return kernel_isas_supported(platform_processor_features()); }

SweepPlan small_plan() {
    SweepPlan plan;
    plan.points = {{1, 64 * 1024, {}}, {2, 64 * 1024, {}}};
    plan.kernels = FOUR_KERNELS;
    plan.isa = widest_isa(supported_isas());
    plan.stores = {STORES_PLAIN, STORES_NT};
    plan.reps = 3;
    plan.bind = BIND_NONE;
    return plan;
}

// The calibration's tests: one point of 2 threads over 4 KiB arrays, plain
// stores only, every pass's time from record.
bool run_one_point(Calls* record, std::vector<SweepRecord>* records, std::string* failure) {
    SweepPlan plan = small_plan();
    plan.points = {{2, 4096, {}}};
    plan.stores = {STORES_PLAIN};
    return run_sweep(plan, counting_hooks(record), records, failure);
}

TEST(Engine, EveryPassIsSynchronisedAndItsCombinedTimeCounts) {
    Calls record;
    record.times = {1.0};  // far above the calibration target: one repeat per timing
    std::vector<SweepRecord> records;
    std::string failure;
    ASSERT_TRUE(run_sweep(small_plan(), counting_hooks(&record), &records, &failure)) << failure;
    // Per point and kind of store: three calibration trials of each kernel,
    // then 3 x 4 timed passes.
    EXPECT_EQ(record.before_pass, 2 * 2 * (3 * 4 + 3 * 4));
    EXPECT_EQ(record.combined, record.before_pass);
    EXPECT_EQ(record.checks, 2 * (1 + 2));  // per point: set-up, then a check per kind of store
    EXPECT_GE(record.progress, 2);
    ASSERT_EQ(records.size(), 16u);
    size_t i = 0;
    for (int threads : {1, 2}) {
        for (StoreKind stores : {STORES_PLAIN, STORES_NT}) {
            for (int kernel = 0; kernel < 4; ++kernel, ++i) {
                const SweepRecord& r = records[i];
                EXPECT_EQ(r.kernel, kernel) << i;
                EXPECT_EQ(r.stores, stores) << i;
                EXPECT_EQ(r.isa, small_plan().isa) << i;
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
    // Each kernel is calibrated on its own: Copy settles on 4 repeats, Scale
    // on 2, Add on 1 and Triad on 8; then every kernel's three timings take
    // 2, 1.5 and 2.5 times the target.
    record.times = FOUR_REPEATS;
    record.times.insert(record.times.end(), {0.6 * TARGET, 1.2 * TARGET, 1.2 * TARGET, 1.2 * TARGET});
    record.times.insert(record.times.end(), {1.2 * TARGET, 1.2 * TARGET, 1.2 * TARGET});
    record.times.insert(record.times.end(), {0.15 * TARGET, 0.3 * TARGET, 0.6 * TARGET, 1.2 * TARGET, 1.2 * TARGET,
                                             1.2 * TARGET});
    for (double timing : {2.0, 1.5, 2.5}) record.times.insert(record.times.end(), 4, timing * TARGET);
    std::vector<SweepRecord> records;
    std::string failure;
    ASSERT_TRUE(run_one_point(&record, &records, &failure)) << failure;
    EXPECT_EQ(record.before_pass, 5 + 4 + 3 + 6 + 3 * 4);  // the untimed first runs have no pass of their own
    ASSERT_EQ(records.size(), 4u);
    const int64_t repeats[] = {4, 2, 1, 8};
    for (size_t i = 0; i < records.size(); ++i) {
        const SweepRecord& r = records[i];
        EXPECT_EQ(r.repeats_per_timing, repeats[i]) << i;
        EXPECT_DOUBLE_EQ(r.min_time_s, 1.5 * TARGET / static_cast<double>(repeats[i])) << i;
        EXPECT_DOUBLE_EQ(r.max_time_s, 2.5 * TARGET / static_cast<double>(repeats[i])) << i;
        EXPECT_DOUBLE_EQ(r.avg_time_s, 2.0 * TARGET / static_cast<double>(repeats[i])) << i;
    }
}

TEST(Engine, OneSlowCalibrationTrialDoesNotSettleTheRepeats) {
    Calls record;
    // Copy's first trial of 1 repeat is slowed past the target (another
    // process took a core) and the second shows the pass's real 0.3 of it;
    // 2 repeats fall short too; with 4 every trial lasts the target. The
    // other kernels' passes all last the target: 1 repeat each.
    record.times = {1.5 * TARGET};
    record.times.insert(record.times.end(), FOUR_REPEATS.begin(), FOUR_REPEATS.end());
    record.times.push_back(2.0 * TARGET);
    std::vector<SweepRecord> records;
    std::string failure;
    ASSERT_TRUE(run_one_point(&record, &records, &failure)) << failure;
    EXPECT_EQ(record.before_pass, 6 + 3 * 3 + 3 * 4);
    ASSERT_EQ(records.size(), 4u);
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].repeats_per_timing, i == 0 ? 4 : 1) << i;
}

TEST(Engine, AFailureElsewhereStopsTheRunEverywhere) {
    const struct {
        int failing_check;
        const char* failure;
        int passes;
    } cases[] = {
        {0, "another process could not set up", 0},
        {1, "the arrays' check failed on another process", 3 * 4 + 3 * 4},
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

// The arrays' layout, for sizes below, at and past the aliasing period and
// the large page, a power of two or not: each array on lines of its own, in
// order, and every two starts at least the spacing apart modulo the period,
// either way round, with no more than a period's waste between two arrays;
// from a large page on, an odd number of large pages and the spacing apart,
// with less than two large pages' waste.
TEST(Engine, TheArraysStartsLieTheSpacingApartModuloTheAliasingPeriod) {
    constexpr int64_t PERIOD = MEMBW_SWEEP_ALIAS_BYTES;
    constexpr int64_t SPACING = MEMBW_SWEEP_ARRAY_SPACING_LINES * 64;
    constexpr int64_t LARGE_PAGE = MEMBW_SWEEP_REGION_ALIGNMENT;
    for (int64_t bytes : {INT64_C(8), INT64_C(64), INT64_C(1344), INT64_C(1352), INT64_C(4096), INT64_C(16384),
                          INT64_C(16392), INT64_C(262144), INT64_C(1) << 20, LARGE_PAGE - 64, LARGE_PAGE,
                          (INT64_C(3) << 20) + 56, INT64_C(8) << 20, (INT64_C(1) << 30) + LARGE_PAGE,
                          INT64_C(1) << 30, INT64_C(1) << 40}) {
        SCOPED_TRACE(bytes);
        const ArrayLayout layout = array_layout(bytes);
        const int64_t lines = (bytes + 63) / 64 * 64;
        const int64_t starts[3] = {8 * layout.b, 8 * layout.c, 8 * layout.a};  // in bytes
        EXPECT_EQ(layout.b, 0);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(starts[i] % 64, 0);
        EXPECT_GE(starts[1], starts[0] + lines);
        EXPECT_GE(starts[2], starts[1] + lines);
        for (int i = 0; i < 2; ++i) {
            const int64_t apart = starts[i + 1] - starts[i];
            if (lines < LARGE_PAGE) {
                EXPECT_LT(apart, lines + PERIOD);
            } else {
                EXPECT_EQ((apart - SPACING) % LARGE_PAGE, 0) << apart;
                EXPECT_EQ((apart - SPACING) / LARGE_PAGE % 2, 1) << apart;
                EXPECT_LT(apart, lines + 2 * LARGE_PAGE + SPACING);
            }
        }
        EXPECT_GE(static_cast<int64_t>(layout.bytes), starts[2] + lines);
        EXPECT_EQ(region_bytes(bytes), layout.bytes);
        for (int i = 0; i < 3; ++i)
            for (int k = i + 1; k < 3; ++k) {
                const int64_t apart = (starts[k] - starts[i]) % PERIOD;
                EXPECT_GE(std::min(apart, PERIOD - apart), SPACING) << "arrays " << i << " and " << k;
            }
    }
}

TEST(Engine, ExpectedValuesAreMembwsPowersOfFifteen) {
    double power = 1.0;  // 15^(k-1)
    for (int k = 1; k <= 13; ++k, power *= 15.0) {
        double values[3];
        double summed[SWEEP_KERNELS] = {};
        const int64_t runs[] = {1, 1, 1, 1};
        expected_values(FOUR_KERNELS, k, runs, values, summed);
        EXPECT_EQ(values[0], 2.0 * power * 15.0) << k;
        EXPECT_EQ(values[1], 6.0 * power) << k;
        EXPECT_EQ(values[2], 8.0 * power) << k;
    }
}

TEST(Engine, TheModelFollowsTheKernelsOrderAndRepeats) {
    // From a = 2, b = 2, c = 0.5, each kernel run as often as runs says:
    // Update twice (a = 8, then 14), Read (sums 14), Write three times
    // (b = 3), Update twice more (a = 23, then 32), Read, Write.
    double values[3];
    double summed[SWEEP_KERNELS] = {};
    const int64_t runs[] = {2, 1, 3};
    expected_values({KERNEL_UPDATE, KERNEL_READ, KERNEL_WRITE}, 2, runs, values, summed);
    EXPECT_EQ(values[0], 32.0);
    EXPECT_EQ(values[1], 3.0);
    EXPECT_EQ(values[2], 0.5);
    EXPECT_EQ(summed[KERNEL_READ], 32.0);  // the last pass's Read, after a = 32
}

// A store of zeros over zeros, or a sum of zeros, takes a processor's
// faster path: no kernel may load or store only zeros. Each kernel from
// the first touch alone, and after every sequence of one or two others
// (any order): every array it loads holds a value other than zero, and so
// does what it stores or sums.
TEST(Engine, NoKernelInAnyOrderLoadsOrStoresOnlyZeros) {
    double first[3];
    double unused[SWEEP_KERNELS];
    expected_values({}, 0, nullptr, first, unused);  // what the first touch leaves
    constexpr int LONGEST = 3;
    int sequences = 0;
    for (int length = 1; length <= LONGEST; ++length) {
        int count = 1;
        for (int i = 0; i < length; ++i) count *= SWEEP_KERNELS;
        for (int sequence = 0; sequence < count; ++sequence, ++sequences) {
            double values[3] = {first[0], first[1], first[2]};
            std::string order;
            for (int step = 0, rest = sequence; step < length; ++step, rest /= SWEEP_KERNELS) {
                const KernelEntry& entry = KERNEL_TABLE[rest % SWEEP_KERNELS];
                order += std::string(order.empty() ? "" : ", ") + entry.name;
                for (int array = 0; array < 3; ++array) {
                    if ((entry.reads >> array & 1) == 0) continue;
                    EXPECT_NE(values[array], 0.0) << order << ": loads only zeros from " << "abc"[array];
                }
                const double value = entry.model(&values[0], &values[1], &values[2], SWEEP_SCALAR);
                EXPECT_NE(value, 0.0) << order << (entry.kind == KIND_SUMS ? ": sums only zeros" : ": stores only zeros");
            }
        }
    }
    EXPECT_EQ(sequences, SWEEP_KERNELS + SWEEP_KERNELS * SWEEP_KERNELS + SWEEP_KERNELS * SWEEP_KERNELS * SWEEP_KERNELS);
}

// Every kernel, in an order of its own, with every vector width this
// processor runs, plain and non-temporal, on slices whose ends are not
// aligned to a vector, with several repeats per timing: the arrays and the
// sums pass the check against the model.
TEST(Engine, EveryKernelOfEveryWidthPassesTheCheck) {
    const uint32_t isas = supported_isas();
    ASSERT_NE(isas, 0u);
    for (int isa = 0; isa < KERNEL_ISAS; ++isa) {
        if ((isas >> isa & 1) == 0) continue;
        SCOPED_TRACE(KERNEL_ISA_TABLE[isa].name);
        Calls record;
        // Per kind of store, each kernel's calibration (four repeats per
        // timing, and so an untimed first run too), then 3 passes of every
        // kernel.
        for (int stores = 0; stores < 2; ++stores) {
            for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel)
                record.times.insert(record.times.end(), FOUR_REPEATS.begin(), FOUR_REPEATS.end());
            record.times.insert(record.times.end(), 3 * SWEEP_KERNELS, 2.0 * TARGET);
        }
        SweepPlan plan = small_plan();
        plan.points = {{3, 8 * 1003, {}}};  // slices of 328, 336 and 339 elements
        plan.isa = static_cast<KernelIsa>(isa);
        plan.kernels.clear();
        for (int kernel = SWEEP_KERNELS - 1; kernel >= 0; --kernel) plan.kernels.push_back(static_cast<SweepKernel>(kernel));
        std::vector<SweepRecord> records;
        std::string failure;
        ASSERT_TRUE(run_sweep(plan, counting_hooks(&record), &records, &failure)) << failure;
        ASSERT_EQ(records.size(), 2u * SWEEP_KERNELS);
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].kernel, plan.kernels[i % SWEEP_KERNELS]);
            EXPECT_EQ(records[i].isa, isa);
            EXPECT_EQ(records[i].repeats_per_timing, 4);
        }
    }
}

TEST(Engine, AWidthTheProcessorLacksIsRefused) {
    const uint32_t isas = supported_isas();
    for (int isa = 0; isa < KERNEL_ISAS; ++isa) {
        if ((isas >> isa & 1) != 0) continue;
        SweepPlan plan = small_plan();
        plan.isa = static_cast<KernelIsa>(isa);
        std::vector<SweepRecord> records;
        std::string failure;
        EXPECT_FALSE(run_sweep(plan, SweepHooks{}, &records, &failure));
        EXPECT_EQ(failure, std::string("this processor cannot run the ") + KERNEL_ISA_TABLE[isa].name + " loops");
    }
}

}  // namespace

TEST(Engine, NarrowerWidthOnlyWhenClearlyFaster) {
    constexpr double NONE = 0.0;  // not tried
    const struct {
        double sse2, avx2, avx512;
        KernelIsa chosen;
    } cases[] = {
        {NONE, 1.00, 1.00, ISA_AVX512},  // as fast: the widest
        {NONE, 0.95, 1.00, ISA_AVX512},  // faster within the margin
        {NONE, 0.60, 1.00, ISA_AVX2},    // clearly faster
        {0.80, 0.60, 1.00, ISA_AVX2},    // the fastest of the narrower ones
        {0.55, 0.60, 1.00, ISA_SSE2},
        {NONE, 1.20, 1.00, ISA_AVX512},  // slower
        {NONE, 0.50, NONE, ISA_AVX512},  // the widest untimed: nothing to compare with
    };
    for (const auto& c : cases) {
        const double seconds[KERNEL_ISAS] = {c.sse2, c.avx2, c.avx512, NONE};
        EXPECT_EQ(narrower_width(ISA_AVX512, seconds, 0.10), c.chosen) << c.sse2 << " " << c.avx2 << " " << c.avx512;
    }
    // A width is narrower by its vectors, not its place in the table.
    const double seconds[KERNEL_ISAS] = {0.5, 1.0, NONE, NONE};
    EXPECT_EQ(narrower_width(ISA_AVX2, seconds, 0.10), ISA_SSE2);
    EXPECT_EQ(narrower_width(ISA_SSE2, seconds, 0.10), ISA_SSE2);
}

TEST(Engine, AutoRunsANarrowerWidthWhereItsTrialsAreClearlyFaster) {
    const uint32_t isas = supported_isas();
    const KernelIsa widest = widest_isa(isas);
    // The trials' order: the widest, then each narrower width in the
    // table's order; then back.
    std::vector<KernelIsa> order = {widest};
    for (int isa = 0; isa < KERNEL_ISAS; ++isa)
        if ((isas >> isa & 1) != 0 && KERNEL_ISA_TABLE[isa].vector_bytes < KERNEL_ISA_TABLE[widest].vector_bytes)
            order.push_back(static_cast<KernelIsa>(isa));
    if (order.size() < 2) GTEST_SKIP() << "this processor runs one vector width: auto has nothing to choose";
    KernelIsa faster = order[1];  // the widest of the narrower ones
    for (KernelIsa isa : order)
        if (isa != widest && KERNEL_ISA_TABLE[isa].vector_bytes > KERNEL_ISA_TABLE[faster].vector_bytes) faster = isa;
    std::vector<double> trials[2];  // Copy's, Read's
    for (int trial = 0; trial < MEMBW_SWEEP_WIDTH_TRIALS; ++trial)
        for (size_t i = 0; i < order.size(); ++i) {
            const KernelIsa isa = order[trial % 2 == 0 ? i : order.size() - 1 - i];
            trials[0].push_back(isa == faster ? 0.08 * TARGET : 0.1 * TARGET);  // 1.25 times as fast
            trials[1].push_back(isa == widest ? 0.1 * TARGET : 0.099 * TARGET);  // within the margin
        }
    Calls record;
    for (const std::vector<double>& kernel_trials : trials) {
        record.times.insert(record.times.end(), FOUR_REPEATS.begin(), FOUR_REPEATS.end());
        record.times.insert(record.times.end(), kernel_trials.begin(), kernel_trials.end());
    }
    record.times.insert(record.times.end(), 3 * 2, 2.0 * TARGET);
    SweepPlan plan = small_plan();
    plan.points = {{2, 4096, {}}};
    plan.stores = {STORES_PLAIN};
    plan.kernels = {KERNEL_COPY, KERNEL_READ};
    plan.narrower_if_faster = true;
    std::vector<SweepRecord> records;
    std::string failure;
    // Both widths' stores leave the values the check expects.
    ASSERT_TRUE(run_sweep(plan, counting_hooks(&record), &records, &failure)) << failure;
    EXPECT_EQ(record.combined, static_cast<int>(record.times.size()));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].isa, faster);
    EXPECT_EQ(records[0].repeats_per_timing, 8);  // 1.25 times as fast: twice the repeats last the target
    EXPECT_EQ(records[1].isa, widest);
    EXPECT_EQ(records[1].repeats_per_timing, 4);

    // A pass that alone lasts the target (memory): the trials walk parts of
    // the slices, once each, and the faster width keeps one repeat, its
    // pass still longer than the target.
    Calls slow;
    for (const std::vector<double>& kernel_trials : trials) {
        slow.times.insert(slow.times.end(), 3, 10.0 * TARGET);
        slow.times.insert(slow.times.end(), kernel_trials.begin(), kernel_trials.end());
    }
    slow.times.insert(slow.times.end(), 3 * 2, 10.0 * TARGET);
    records.clear();
    ASSERT_TRUE(run_sweep(plan, counting_hooks(&slow), &records, &failure)) << failure;
    EXPECT_EQ(slow.combined, static_cast<int>(slow.times.size()));  // no warm-up: a pass each trial, no more
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].isa, faster);
    EXPECT_EQ(records[0].repeats_per_timing, 1);
    EXPECT_EQ(records[1].isa, widest);
    EXPECT_EQ(records[1].repeats_per_timing, 1);

    // Other walks than forward index the whole slice: in memory they keep
    // the widest, untried.
    Calls walks;
    walks.times = {1.0};
    plan.patterns = {AccessPattern{PATTERN_REVERSE, 1}};
    records.clear();
    ASSERT_TRUE(run_sweep(plan, counting_hooks(&walks), &records, &failure)) << failure;
    EXPECT_EQ(walks.combined, 2 * (3 + 3));  // each kernel's calibration and its 3 passes
    for (const SweepRecord& r : records) EXPECT_EQ(r.isa, widest);
}

TEST(Engine, WidthTrialsInMemoryEachWalkAPartOfTheSliceNoneWalkedBefore) {
    const struct {
        int64_t begin, end;
        double share;
    } cases[] = {
        {0, 8 * 1000, 0.25},        // parts of whole lines
        {8 * 3, 8 * 1003, 0.1},     // a slice not at the start, parts of 100 lines
        {8 * 7, 8 * 7 + 61, 0.25},  // 7 lines and a part of one: parts of a line
        {0, 8 * 3, 0.1},            // fewer lines than parts: a line each, then nothing
    };
    for (const auto& c : cases) {
        int64_t next = c.begin;
        for (int part = 0; part < static_cast<int>(1.0 / c.share); ++part) {
            const SliceRange range = trial_part(c.begin, c.end, c.share, part);
            EXPECT_EQ(range.begin, std::min(next, c.end)) << c.begin << " " << part;  // after the one before
            EXPECT_LE(range.end, c.end);
            EXPECT_EQ((range.begin - c.begin) % SWEEP_LINE_ELEMENTS, 0);
            if (range.begin < c.end) {
                EXPECT_GE(range.end - range.begin, SWEEP_LINE_ELEMENTS);
            }
            next = range.end;
        }
    }
}
