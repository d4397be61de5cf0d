// The level finder on made-up curves: staircases with and without noise,
// slopes between plateaus, dips another process would cause, a rising
// (latency) curve, and curves with no level at all; a latency curve whose
// memory level rises with the page walks; steps within the spread of their
// plateaus' points.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/levels.h"

namespace {

struct Step {
    int64_t up_to;  // bytes; the last step's is the end of the curve
    double value;
};

// A curve of sizes 2 KiB, 3 KiB, 4 KiB, 6 KiB, ... up to the last step's
// end, each point the value of the first step whose size it fits in; a
// point within a factor 1.5 past a step's end is half way (in ratio) to the
// next step, as a cache that still holds part of the data shows.
std::vector<CurvePoint> staircase(const std::vector<Step>& steps) {
    std::vector<CurvePoint> curve;
    for (int64_t bytes = 2048; bytes <= steps.back().up_to; bytes = bytes % 3 == 0 ? bytes / 3 * 4 : bytes / 2 * 3) {
        size_t s = 0;
        while (steps[s].up_to < bytes) ++s;
        double value = steps[s].value;
        if (s > 0 && bytes < steps[s - 1].up_to * 3 / 2)
            value = std::sqrt(steps[s - 1].value * steps[s].value);
        curve.push_back(CurvePoint{bytes, value});
    }
    return curve;
}

// Each value times a factor within 1 - noise to 1 + noise, the same every
// run (a fixed linear congruential sequence).
std::vector<CurvePoint> noisy(std::vector<CurvePoint> curve, double noise) {
    uint64_t state = 12345;
    for (CurvePoint& point : curve) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const double u = static_cast<double>(state >> 11) / 9007199254740992.0;  // [0, 1)
        point.value *= 1.0 - noise + 2.0 * noise * u;
    }
    return curve;
}

const std::vector<Step> BANDWIDTH = {{32 << 10, 200e3}, {512 << 10, 100e3}, {32 << 20, 40e3}, {512 << 20, 10e3}};
const std::vector<Step> LATENCY = {{48 << 10, 1.2}, {2 << 20, 4.0}, {64 << 20, 15.0}, {1 << 30, 110.0}};

struct Case {
    const char* name;
    std::vector<CurvePoint> curve;
    std::vector<int64_t> knees;  // where each level ends, within a factor of 1.5
    std::vector<double> values;  // each plateau's, within 10 %
};

TEST(FindPlateaus, FindsEachLevelOfTheCurve) {
    std::vector<CurvePoint> gentle_slope = staircase({{64 << 10, 100.0}, {4 << 20, 100.0}});
    // Between the two plateaus the value falls by 1.6 a step over six points.
    for (CurvePoint& point : gentle_slope)
        if (point.bytes > (64 << 10)) point.value = std::max(100.0 / std::pow(1.6, std::log2(point.bytes / 65536.0) * 2), 4.0);
    const Case cases[] = {
        {"bandwidth staircase", staircase(BANDWIDTH), {32 << 10, 512 << 10, 32 << 20}, {200e3, 100e3, 40e3, 10e3}},
        {"bandwidth with 8 % noise", noisy(staircase(BANDWIDTH), 0.08), {32 << 10, 512 << 10, 32 << 20},
         {200e3, 100e3, 40e3, 10e3}},
        {"latency staircase", staircase(LATENCY), {48 << 10, 2 << 20, 64 << 20}, {1.2, 4.0, 15.0, 110.0}},
        {"flat", staircase({{256 << 20, 50e3}}), {}, {50e3}},
        {"a step smaller than the least", staircase({{1 << 20, 100.0}, {64 << 20, 92.0}}), {}, {96.0}},
        {"a slope of many points between two levels", gentle_slope,
         {static_cast<int64_t>(65536 * std::pow(2.0, std::log(5.0) / std::log(1.6) / 2))}, {100.0, 4.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Plateau> plateaus = find_plateaus(c.curve, 0.25, 2);
        ASSERT_EQ(plateaus.size(), c.values.size());
        for (size_t p = 0; p < plateaus.size(); ++p) {
            EXPECT_NEAR(plateaus[p].value, c.values[p], 0.1 * c.values[p]) << "plateau " << p;
            EXPECT_LE(plateaus[p].first, plateaus[p].last);
            if (p > 0) {
                EXPECT_GT(plateaus[p].first, plateaus[p - 1].last);
            }
            if (p + 1 == plateaus.size()) {
                EXPECT_EQ(plateaus[p].knee_bytes, 0);
                continue;
            }
            const double ratio = static_cast<double>(plateaus[p].knee_bytes) / static_cast<double>(c.knees[p]);
            EXPECT_GT(ratio, 1 / 1.5) << "knee " << p << " at " << plateaus[p].knee_bytes;
            EXPECT_LT(ratio, 1.5) << "knee " << p << " at " << plateaus[p].knee_bytes;
        }
    }
}

TEST(FindPlateaus, IndicesAreThoseOfTheCurveGivenWithItsUnmeasuredPointsSkipped) {
    std::vector<CurvePoint> curve = staircase(BANDWIDTH);
    curve[3].value = 0;  // not measured
    const std::vector<Plateau> plateaus = find_plateaus(curve, 0.25, 2);
    ASSERT_EQ(plateaus.size(), 4u);
    EXPECT_EQ(plateaus[0].first, 0);
    EXPECT_EQ(curve[static_cast<size_t>(plateaus.back().last)].bytes, curve.back().bytes);
    EXPECT_TRUE(find_plateaus({}, 0.25, 2).empty());
}

TEST(BestEnvelope, TakesOutTheDipsOfAnotherProcessSoThatTheLevelsShowAgain) {
    std::vector<CurvePoint> curve = staircase(BANDWIDTH);
    // A busy core now and then, for two sizes in a row.
    for (size_t i = 1; i + 1 < curve.size(); i += 6) {
        curve[i].value *= 0.3;
        curve[i + 1].value *= 0.3;
    }
    EXPECT_NE(find_plateaus(curve, 0.25, 2).size(), 4u);
    const std::vector<Plateau> plateaus = find_plateaus(best_envelope(curve, true), 0.25, 2);
    ASSERT_EQ(plateaus.size(), 4u);
    EXPECT_NEAR(plateaus[0].value, 200e3, 20e3);
    EXPECT_NEAR(plateaus[3].value, 10e3, 1e3);
    // A latency curve's spikes go up: the rising envelope takes the lowest.
    std::vector<CurvePoint> latency = staircase(LATENCY);
    for (size_t i = 2; i < latency.size(); i += 5) latency[i].value *= 3;
    const std::vector<CurvePoint> envelope = best_envelope(latency, false);
    for (size_t i = 0; i < latency.size(); ++i) EXPECT_EQ(envelope[i].value, staircase(LATENCY)[i].value) << i;
}

TEST(FindLatencyPlateaus, ThePageWalksRisePastTheCachesAndASlopeAreNoLevels) {
    // Past 64 MiB the latency rises by 1.3 a step (page walks), and
    // between L2 and L3 it climbs over four sizes, as on a busy machine.
    std::vector<CurvePoint> curve = staircase(LATENCY);
    for (CurvePoint& point : curve) {
        if (point.bytes > (96 << 20)) point.value = 110.0 * std::pow(1.3, std::log2(point.bytes / double(96 << 20)) * 2);
        if (point.bytes > (2 << 20) && point.bytes <= (6 << 20))
            point.value = 4.0 * std::pow(15.0 / 4.0, std::log2(point.bytes / double(2 << 20)) / std::log2(3.0));
    }
    // The general finder takes the rise and the slope for levels of their own.
    EXPECT_GT(find_plateaus(best_envelope(curve, false), 0.5, 2).size(), 4u);
    const std::vector<Plateau> plateaus = find_latency_plateaus(curve, 0.5, 4, 128 << 20);
    ASSERT_EQ(plateaus.size(), 4u);
    EXPECT_EQ(curve[static_cast<size_t>(plateaus.back().last)].bytes, curve.back().bytes);
    EXPECT_EQ(plateaus.back().knee_bytes, 0);
    const double knees[] = {48 << 10, 2 << 20, 64 << 20};
    for (size_t p = 0; p < 3; ++p) {
        EXPECT_GT(static_cast<double>(plateaus[p].knee_bytes) / knees[p], 1 / 2.0) << p;
        EXPECT_LT(static_cast<double>(plateaus[p].knee_bytes) / knees[p], 2.0) << p;
    }
    // A curve with fewer levels than allowed keeps its steps.
    EXPECT_EQ(find_latency_plateaus(staircase(LATENCY), 0.5, 8, 1 << 30).size(), 4u);
}

TEST(FindPlateausBeyondNoise, AStepWithinItsPlateausSpreadIsNoLevel) {
    // 200, 100 and 40 GB/s: steps of 2 and 2.5.
    const std::vector<CurvePoint> curve = staircase({{32 << 10, 200e3}, {1 << 20, 100e3}, {64 << 20, 40e3}});
    struct Case {
        const char* name;
        double l2_spread;  // of each point past 32 KiB and up to 1 MiB
        size_t levels;
    };
    const Case cases[] = {
        {"quiet", 0.01, 3},
        {"passes of the middle level 1.2 apart: both steps stand", 0.2, 3},
        {"passes 2.1 apart: the step of 2 is noise, that of 2.5 stands", 1.1, 2},
        {"passes 2.6 apart: neither step is told from noise", 1.6, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> spreads;
        for (const CurvePoint& point : curve)
            spreads.push_back(point.bytes > (32 << 10) && point.bytes <= (1 << 20) ? c.l2_spread : 0.01);
        const std::vector<Plateau> plateaus = find_plateaus_beyond_noise(curve, spreads, 0.25, 2);
        ASSERT_EQ(plateaus.size(), c.levels);
        EXPECT_EQ(plateaus.front().first, 0);
        EXPECT_EQ(plateaus.back().last, static_cast<int>(curve.size()) - 1);
        EXPECT_EQ(plateaus.back().knee_bytes, 0);
        for (size_t p = 0; p + 1 < plateaus.size(); ++p) {
            EXPECT_GT(plateaus[p + 1].first, plateaus[p].last);
            EXPECT_GT(plateaus[p].knee_bytes, curve[static_cast<size_t>(plateaus[p].last)].bytes);
        }
    }
    // One noisy point in a plateau is no reason to doubt its step.
    std::vector<double> spreads(curve.size(), 0.01);
    spreads[8] = 30.0;
    EXPECT_EQ(find_plateaus_beyond_noise(curve, spreads, 0.25, 2).size(), 3u);
}

TEST(ValueAt, InterpolatesOnLogarithmicScales) {
    const std::vector<CurvePoint> curve = {{1024, 100.0}, {4096, 25.0}, {16384, 25.0}};
    EXPECT_DOUBLE_EQ(value_at(curve, 512), 100.0);
    EXPECT_NEAR(value_at(curve, 2048), 50.0, 1e-9);
    EXPECT_DOUBLE_EQ(value_at(curve, 8192), 25.0);
    EXPECT_DOUBLE_EQ(value_at(curve, 1 << 20), 25.0);
    EXPECT_EQ(value_at({}, 1024), 0.0);
}

}  // namespace
