// The verdict on a point's counters, on made-up counters at and around each
// bound, and the passes' percentiles.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/quality.h"

namespace {

// Checks three separate steps: judging one span of counters, taking that span as the difference of
// two readings, and ranking pass timings. The first two share PointCounters, in which -1 stands
// for a count that is not known. The bounds are fixed here rather than taken from a configuration,
// so the cases below can sit exactly on them: WAIT and STEAL are shares of time, SWITCHES a rate
// per thread-second.
constexpr double WAIT = 0.02, STEAL = 0.02, SWITCHES = 50.0;

// Two threads over a second: 2 thread-seconds.
PointCounters counters(int64_t switches, int64_t wait_ns, int64_t steal_ticks, int64_t total_ticks) {
    // Waiting and running add up to the 2 thread-seconds, so a wait of 40000000 ns is a share of
    // 40000000 / 2000000000 = 0.02, exactly WAIT. A wait of -1 counts as 0 here, so that the
    // running time stays at the full 2 s.
    return PointCounters{2, 1.0, switches, wait_ns, 2000000000 - (wait_ns < 0 ? 0 : wait_ns), steal_ticks, total_ticks};
}

TEST(PointVerdict, EachBoundDisturbsAtItsShareAndNotBelow) {
    struct Case {
        const char* what;
        PointCounters counters;
        QualityVerdict verdict;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"quiet", counters(3, 1000000, 0, 200), QUALITY_CLEAN, ""},
        {"waited just below", counters(3, 39999999, 0, 200), QUALITY_CLEAN, ""},
        {"waited at the bound", counters(3, 40000000, 0, 200), QUALITY_DISTURBED, "waited 2.0 % of the time for a CPU"},
        {"waited half", counters(300, 1000000000, 0, 200), QUALITY_DISTURBED, "waited 50 % of the time for a CPU"},
        {"stolen", counters(3, 0, 9, 200), QUALITY_DISTURBED, "4.5 % steal"},
        {"both", counters(3, 760000000, 9, 200), QUALITY_DISTURBED,
         "waited 38 % of the time for a CPU; 4.5 % steal"},
        // Switches count only where no waiting time is kept.
        {"switches with a wait kept", counters(500, 0, 0, 200), QUALITY_CLEAN, ""},
        {"switches alone", counters(100, -1, -1, -1), QUALITY_DISTURBED,
         "50 involuntary context switches a second"},
        {"a few switches alone", counters(99, -1, -1, -1), QUALITY_CLEAN, ""},
        {"nothing kept", counters(-1, -1, -1, -1), QUALITY_UNKNOWN, "the system keeps no counters of it"},
    };
    for (const Case& c : cases) {
        const PointQuality quality = judge_point(c.counters, WAIT, STEAL, SWITCHES);
        EXPECT_EQ(quality.verdict, c.verdict) << c.what;
        EXPECT_EQ(quality_reason(quality), c.reason) << c.what;
        // Several reasons are joined with a semicolon, as in the case "both", which leaves the
        // text one field.
        EXPECT_EQ(quality_reason(quality).find(','), std::string::npos) << c.what << ": a CSV field";
    }
    EXPECT_STREQ(verdict_name(QUALITY_DISTURBED), "disturbed");
}

TEST(PointVerdict, ASpanIsTheDifferenceAndUnknownWhereEitherEndIs) {
    const PointCounters before{4, 10.0, 7, 100, 900, 5, 1000};
    const PointCounters after{4, 12.5, 9, 350, 9000, -1, 1400};
    // The steal count is unknown at the end only, yet the span's must be -1 and not -1 - 5 = -6.
    const PointCounters span = counters_between(before, after);
    EXPECT_DOUBLE_EQ(span.span_s, 2.5);
    EXPECT_EQ(span.threads, 4);
    EXPECT_EQ(span.involuntary_switches, 2);
    EXPECT_EQ(span.wait_ns, 250);
    EXPECT_EQ(span.run_ns, 8100);
    EXPECT_EQ(span.steal_ticks, -1);
    EXPECT_EQ(span.total_ticks, 400);
    // A counter that went back (another thread's) is no count.
    EXPECT_EQ(counters_between(after, before).wait_ns, -1);
}

TEST(PassPercentiles, NearestRankOverStridedTimings) {
    // Ten timings of one kernel among two, in no order.
    std::vector<double> timings;
    for (double t : {5.0, 1.0, 9.0, 3.0, 7.0, 10.0, 2.0, 8.0, 4.0, 6.0}) {
        timings.push_back(t);
        timings.push_back(-1.0);  // the other kernel's
    }
    // The count is of this kernel's timings, not of the array's 20 entries; with the stride
    // ignored, a -1.0 would come out as the lowest.
    const PassPercentiles ten = pass_percentiles(timings.data(), 10, 2);
    EXPECT_EQ(ten.p10, 1.0);
    // Nearest rank gives a measured timing, the 5th of ten, not the mean 5.5 of the middle two.
    EXPECT_EQ(ten.median, 5.0);
    EXPECT_EQ(ten.p90, 9.0);
    const double one = 4.0;
    const PassPercentiles single = pass_percentiles(&one, 1, 1);
    EXPECT_EQ(single.p10, 4.0);
    EXPECT_EQ(single.p90, 4.0);
}

}  // namespace
