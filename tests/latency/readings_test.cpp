// What membw-latency reads from its curves, on made-up ones: the levels of
// an idle curve named against hwloc's caches (this virtual machine's
// smaller usable caches, a machine as hwloc describes it, sizes that do
// not cover the hierarchy, too few sizes, a stride of a page), where small
// pages start to cost more than large ones, and the delays placed after a
// loaded run's coarse pass (a knee the coarse pass misses, noise, a flat
// curve, one that falls at once, too few points).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/chain.h"
#include "core/latency.h"

namespace {

constexpr int64_t KIB = 1024;
constexpr int64_t MIB = 1024 * KIB;

const std::vector<HierarchyLevel> HIERARCHY = {
    {"L1d", 32 * KIB, 16 * KIB}, {"L2", 512 * KIB, 256 * KIB}, {"L3", 32 * MIB, 16 * MIB}, {"memory", 0, 256 * MIB}};

struct Step {
    int64_t up_to;  // the largest chain on this level
    double ns;
};

// Idle records at the default sizes from..to: each size the latency of the
// first step it fits in, the size after a step's end half way (in ratio)
// to the next; past the last cache the latency rises by 1.2 a doubling, as
// page walks make it.
std::vector<LatencyRecord> idle_curve(const std::vector<Step>& steps, int64_t from, int64_t to) {
    std::vector<LatencyRecord> records;
    for (int64_t bytes : size_steps(from, to)) {
        size_t s = 0;
        while (s + 1 < steps.size() && steps[s].up_to < bytes) ++s;
        double ns = steps[s].ns;
        if (s > 0 && bytes < steps[s - 1].up_to * 3 / 2) ns = std::sqrt(steps[s - 1].ns * steps[s].ns);
        if (s + 1 == steps.size())
            ns *= std::pow(1.2, std::log2(static_cast<double>(bytes) / static_cast<double>(steps[s - 1].up_to)));
        LatencyRecord record{};
        record.mode = LATENCY_IDLE;
        record.size_bytes = bytes;
        record.page_bytes = LATENCY_SMALL_PAGE;
        record.latency_ns = ns;
        record.cpu_domain = -1;
        records.push_back(record);
    }
    return records;
}

// Steps at 12-24 KiB, 384-512 KiB and 2-3 MiB, as this virtual machine's.
const std::vector<Step> SMALL_CACHES = {{12 * KIB, 1.4}, {384 * KIB, 8.5}, {2 * MIB, 28.0}, {0, 150.0}};
// Steps where hwloc puts them.
const std::vector<Step> AS_HWLOC_SAYS = {{32 * KIB, 1.2}, {512 * KIB, 4.0}, {32 * MIB, 15.0}, {0, 110.0}};

std::vector<std::string> names(const LevelReading& reading) {
    std::vector<std::string> list;
    for (const FoundLevel& level : reading.levels) list.push_back(level.name);
    return list;
}

// Whether a note begins with start.
bool noted(const LevelReading& reading, const std::string& start) {
    for (const std::string& note : reading.notes)
        if (note.compare(0, start.size(), start) == 0) return true;
    return false;
}

TEST(LatencyLevels, NamedFromTheCurvesStepsWithALineWhereHwlocDisagrees) {
    const LevelReading reading = latency_levels(HIERARCHY, idle_curve(SMALL_CACHES, 4 * KIB, 1024 * MIB));
    ASSERT_TRUE(reading.found);
    ASSERT_EQ(names(reading), std::vector<std::string>({"L1d", "L2", "L3", "memory"}));
    const int64_t knees[] = {16 * KIB, 448 * KIB, 2560 * KIB};
    for (size_t l = 0; l < 3; ++l) {
        const double ratio = static_cast<double>(reading.levels[l].knee_bytes) / static_cast<double>(knees[l]);
        EXPECT_GT(ratio, 1 / 1.5) << l;
        EXPECT_LT(ratio, 1.5) << l;
        EXPECT_EQ(reading.levels[l].cache_bytes, HIERARCHY[l].cache_bytes);
    }
    EXPECT_NEAR(reading.levels[1].latency_ns, 8.5, 0.5);
    EXPECT_NEAR(reading.levels[2].latency_ns, 28.0, 2.0);
    EXPECT_EQ(reading.levels[3].knee_bytes, 0);
    // The page walks' rise past the caches is memory's, not a level.
    EXPECT_EQ(reading.levels[3].last_bytes, 1024 * MIB);
    // L1d and L3 disagree with hwloc, L2 (448 against 512 KiB) does not.
    EXPECT_TRUE(noted(reading, "L1d: the curve leaves it at "));
    EXPECT_FALSE(noted(reading, "L2:"));
    EXPECT_TRUE(noted(reading, "L3: the curve leaves it at "));
    EXPECT_NE(std::find(reading.notes.begin(), reading.notes.end(),
                        "L3: the curve leaves it at " +
                            std::string(reading.notes.back().substr(27, reading.notes.back().find(',') - 27)) +
                            ", hwloc reports 32 MiB; at half that, 16 MiB, the chain is in memory's level."),
              reading.notes.end())
        << reading.notes.back();
    EXPECT_EQ(reading.notes.size(), 2u);
    // Each size's level, as the CSV's and JSON's records give it.
    EXPECT_EQ(level_at(reading, 8 * KIB)->name, "L1d");
    EXPECT_EQ(level_at(reading, 16 * MIB)->name, "memory");
}

TEST(LatencyLevels, AMachineAsHwlocDescribesItHasNoNotes) {
    const LevelReading reading = latency_levels(HIERARCHY, idle_curve(AS_HWLOC_SAYS, 4 * KIB, 1024 * MIB));
    EXPECT_EQ(names(reading), std::vector<std::string>({"L1d", "L2", "L3", "memory"}));
    EXPECT_TRUE(reading.notes.empty()) << reading.notes.front();
}

TEST(LatencyLevels, SizesThatDoNotCoverTheLevelsSaySoAndNameWhatTheyReach) {
    const struct {
        const char* what;
        int64_t from;
        int64_t to;
        std::vector<std::string> names;
        const char* note;
    } cases[] = {
        {"starting past L2", 1 * MIB, 1024 * MIB, {"L3", "memory"},
         "The sizes start at 1 MiB, past hwloc's L2 (512 KiB): the first level is taken for L3."},
        {"ending in the caches", 4 * KIB, 1 * MIB, {"L1d", "L2", "L3"}, "The sizes end at 1 MiB, inside the caches"},
        {"one level", 4 * KIB, 12 * KIB, {"L1d"}, "No step between 4 KiB and 12 KiB: one level, taken for L1d."},
        {"in memory alone", 64 * MIB, 1024 * MIB, {"memory"}, "The sizes start at 64 MiB, past hwloc's L3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LevelReading reading = latency_levels(HIERARCHY, idle_curve(SMALL_CACHES, c.from, c.to));
        EXPECT_TRUE(reading.found);
        EXPECT_EQ(names(reading), c.names);
        EXPECT_TRUE(noted(reading, c.note)) << (reading.notes.empty() ? "" : reading.notes.front());
    }
    // Too few sizes to find a step: said, no level named.
    const LevelReading few = latency_levels(HIERARCHY, idle_curve(SMALL_CACHES, 4 * KIB, 6 * KIB));
    EXPECT_FALSE(few.found);
    EXPECT_TRUE(few.levels.empty());
    EXPECT_TRUE(noted(few, "Too few sizes (2, 4 at least)"));
}

// With one load every 4 KiB the steps are the ways of the caches' sets
// and the TLBs: no level is named from them, and the reading says why.
TEST(LatencyLevels, NoneFromAStrideOfMoreThanALine) {
    std::vector<LatencyRecord> records = idle_curve(SMALL_CACHES, 4 * KIB, 1024 * MIB);
    for (LatencyRecord& record : records) record.stride_bytes = 4 * KIB;
    const LevelReading reading = latency_levels(HIERARCHY, records);
    EXPECT_FALSE(reading.found);
    EXPECT_TRUE(reading.levels.empty());
    ASSERT_EQ(reading.notes.size(), 1u);
    EXPECT_TRUE(noted(reading, "With one load every 4 KiB the curve's steps show how many lines of that stride"))
        << reading.notes.front();
    for (LatencyRecord& record : records) record.stride_bytes = LATENCY_LINE_BYTES;
    EXPECT_EQ(names(latency_levels(HIERARCHY, records)), std::vector<std::string>({"L1d", "L2", "L3", "memory"}));
}

struct Walk {
    int64_t bytes;
    double large_ns;
    double added_ns;  // what small pages add
};

// The idle records of a run at both page sizes, ascending in size at
// each, the small pages' with what they add.
std::vector<LatencyRecord> page_walks(const std::vector<Walk>& walks) {
    std::vector<LatencyRecord> records;
    for (int64_t page : {LATENCY_SMALL_PAGE, LATENCY_LARGE_PAGE}) {
        for (const Walk& walk : walks) {
            LatencyRecord record{};
            record.mode = LATENCY_IDLE;
            record.size_bytes = walk.bytes;
            record.page_bytes = page;
            record.stride_bytes = 4 * KIB;
            const bool small = page == LATENCY_SMALL_PAGE;
            record.latency_ns = walk.large_ns + (small ? walk.added_ns : 0.0);
            record.page_walk_ns = small ? walk.added_ns : std::nan("");
            record.cpu_domain = -1;
            records.push_back(record);
        }
    }
    return records;
}

// One load every 4 KiB: small pages start to cost at 24 MiB (+3.4 ns on
// 20 ns), then +8 to +37 ns on a level of 40 to 130 ns, where +8 ns is
// less than a tenth.
const std::vector<Walk> TLB_STEP = {
    {1 * MIB, 4.0, 0.1},     {2 * MIB, 4.0, -0.02},   {4 * MIB, 12.0, 0.2},   {8 * MIB, 20.0, -0.2},
    {12 * MIB, 20.0, 0.3},   {16 * MIB, 20.0, 0.1},   {24 * MIB, 20.0, 3.4},  {32 * MIB, 40.0, 8.0},
    {48 * MIB, 90.0, 8.0},   {64 * MIB, 110.0, 9.0},  {96 * MIB, 120.0, 12.0}, {128 * MIB, 125.0, 20.0},
    {192 * MIB, 128.0, 30.0}, {256 * MIB, 130.0, 37.0},
};
// This machine's, the same stride: small pages faster from 4 to 12 MiB
// (they scatter the lines over more of the caches' sets), costing from
// 24 MiB on, +1.8 ns on 19 ns first.
const std::vector<Walk> THIS_MACHINE = {
    {2 * MIB, 4.87, -0.05},   {3 * MIB, 5.35, -0.22},   {4 * MIB, 7.42, -0.62},   {6 * MIB, 13.0, -2.35},
    {8 * MIB, 14.6, -2.85},   {12 * MIB, 14.6, -2.64},  {16 * MIB, 18.5, -0.03},  {24 * MIB, 19.4, 1.82},
    {32 * MIB, 21.9, 3.2},    {48 * MIB, 24.8, 4.61},   {64 * MIB, 27.1, 7.06},   {96 * MIB, 30.8, 57.6},
    {128 * MIB, 60.3, 49.4},  {192 * MIB, 123.0, 21.1}, {256 * MIB, 129.0, 34.4}, {512 * MIB, 154.0, 71.4},
};

TEST(PageWalks, TheReachIsWhereSmallPagesStartToCost) {
    const PageWalkFinding walks = page_walk_finding(page_walks(TLB_STEP));
    ASSERT_TRUE(walks.measured);
    EXPECT_EQ(walks.reach_bytes, 24 * MIB);
    EXPECT_EQ(walks.largest_bytes, 256 * MIB);
    EXPECT_DOUBLE_EQ(walks.largest_added_ns, 37.0);
    EXPECT_TRUE(walks.largest_costs_more);
    // The noise about the reach's 20 ns: the small pages' chain of 16 MiB
    // 1 % faster than that of 12 MiB (not the 3 % by which 2 MiB's is
    // faster than 1 MiB's, at 4 ns).
    EXPECT_NEAR(walks.noise_share, 0.2 / 20.3, 1e-9);
    EXPECT_EQ(walks.noise_bytes, 16 * MIB);
    // Small pages faster over a stretch of sizes is neither a cost nor
    // noise.
    const PageWalkFinding here = page_walk_finding(page_walks(THIS_MACHINE));
    EXPECT_EQ(here.reach_bytes, 24 * MIB);
    EXPECT_EQ(here.noise_share, 0.0);
}

TEST(PageWalks, ACostWithinTheNoiseIsNone) {
    const struct {
        const char* what;
        std::vector<Walk> walks;
        int64_t reach_bytes;
        bool largest_costs_more;
    } cases[] = {
        // Small pages 48 ns faster at the largest size: no cost, and their
        // curve falls by 45 %, noise that hides the costs below it.
        {"faster at the largest", {{16 * MIB, 20.0, 0.1}, {32 * MIB, 100.0, 30.0}, {64 * MIB, 120.0, -48.0}}, 0, false},
        // A curve that falls by 10 % somewhere.
        {"within the noise",
         {{16 * MIB, 100.0, 0.0}, {24 * MIB, 90.0, 0.0}, {32 * MIB, 100.0, 8.0}, {64 * MIB, 100.0, 9.0}}, 0, false},
        {"beyond the noise",
         {{16 * MIB, 100.0, 0.0}, {24 * MIB, 98.0, 0.0}, {32 * MIB, 100.0, 8.0}, {64 * MIB, 100.0, 9.0}}, 32 * MIB,
         true},
        // Less than a nanosecond is no cost on a fast level, whatever its
        // share.
        {"under a nanosecond", {{16 * KIB, 1.0, 0.5}, {32 * KIB, 1.0, 0.6}}, 0, false},
        // A timing slowed by 3 ns at 1 ns is no noise at 100 ns.
        {"slowed at another latency",
         {{4 * KIB, 0.9, 3.0}, {8 * KIB, 0.9, 0.02}, {16 * KIB, 0.9, 0.02}, {32 * MIB, 100.0, 8.0},
          {64 * MIB, 100.0, 9.0}},
         32 * MIB, true},
        // One size in a row that a timing missed breaks no run.
        {"a lone miss", {{16 * MIB, 100.0, 8.0}, {32 * MIB, 100.0, 1.0}, {64 * MIB, 100.0, 9.0}}, 16 * MIB, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PageWalkFinding walks = page_walk_finding(page_walks(c.walks));
        EXPECT_EQ(walks.reach_bytes, c.reach_bytes);
        EXPECT_EQ(walks.largest_costs_more, c.largest_costs_more);
    }
}

// The bandwidth of a load whose line takes line_ns plus turn_ns a turn of
// the delay, limited to the memory's peak.
double modelled(int64_t delay, double peak_mbs, double line_ns, double turn_ns) {
    return std::min(peak_mbs, 64.0 * 1e3 / (line_ns + turn_ns * static_cast<double>(delay)));
}

std::vector<LoadPoint> coarse_pass(double peak_mbs, double line_ns, double turn_ns) {
    std::vector<LoadPoint> curve;
    for (int64_t delay : default_delays()) curve.push_back({delay, modelled(delay, peak_mbs, line_ns, turn_ns)});
    return curve;
}

TEST(PlacedDelays, PutFivePointsBetweenHalfThePeakAndThePeak) {
    // This machine's: 70 GB/s at delay 0, 39 at 10, 27 at 20.
    const struct {
        const char* what;
        std::vector<LoadPoint> coarse;
        double peak_mbs, line_ns, turn_ns;
    } cases[] = {
        {"a knee between the first two delays", coarse_pass(1e9, 0.907, 0.0729), 1e9, 0.907, 0.0729},
        {"flat at the peak, then falling", coarse_pass(40e3, 0.5, 0.1), 40e3, 0.5, 0.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<LoadPoint> curve = c.coarse;
        EXPECT_LT(knee_count(curve).between, 5);
        std::vector<int64_t> placed = placed_delays(curve, 5);
        ASSERT_FALSE(placed.empty());
        EXPECT_TRUE(std::is_sorted(placed.begin(), placed.end()));
        for (int64_t delay : placed) {
            for (const LoadPoint& point : c.coarse) EXPECT_NE(delay, point.delay);
            curve.push_back({delay, modelled(delay, c.peak_mbs, c.line_ns, c.turn_ns)});
        }
        EXPECT_GE(knee_count(curve).between, 5);
        EXPECT_LE(placed.size(), 5u);
        EXPECT_TRUE(placed_delays(curve, 5).empty());  // nothing more to place
    }
}

TEST(PlacedDelays, ANoisyCoarsePointIsPassedOver) {
    std::vector<LoadPoint> curve = coarse_pass(1e9, 0.907, 0.0729);
    curve[1].bandwidth_mbs *= 0.3;  // another process had a load thread's processor at delay 10
    const std::vector<int64_t> placed = placed_delays(curve, 5);
    ASSERT_FALSE(placed.empty());
    for (int64_t delay : placed) curve.push_back({delay, modelled(delay, 1e9, 0.907, 0.0729)});
    EXPECT_GE(knee_count(curve).between, 5);
}

TEST(PlacedDelays, NoneWhereNoWholeDelayCanResolveTheKnee) {
    const struct {
        const char* what;
        std::vector<LoadPoint> curve;
    } cases[] = {
        {"no points", {}},
        {"one point", {{0, 50e3}}},
        {"no bandwidth measured", {{0, 0.0}, {10, 0.0}, {20, -1.0}}},
        {"flat with few points", {{0, 50e3}, {10, 50e3}, {20, 50e3}}},
        {"falling at once", {{0, 70e3}, {1, 10e3}, {2, 5e3}}},
        {"enough already", coarse_pass(40e3, 0.5, 0.001)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(placed_delays(c.curve, 5).empty());
    }
    EXPECT_GE(knee_count(coarse_pass(40e3, 0.5, 0.001)).between, 5);
}

}  // namespace
