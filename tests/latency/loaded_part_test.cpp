// A loaded point from its interval's parts: the parts in which every load
// thread moved count, never one in which one of them stood still, and the
// point's latency and bandwidth both describe all of the counted parts,
// not the quietest of them; and the idle reference beside the lightest
// point.
#include <gtest/gtest.h>

#include <cmath>

#include "core/latency.h"

namespace {

struct Case {
    const char* what;
    std::vector<LoadedPart> parts;  // ns, loads, lines, fewest lines
    int counted;
    double latency_ns;
    double lines_per_ns;
};

TEST(LoadedSpan, TheCountedPartsWholeGiveLatencyAndBandwidth) {
    const Case cases[] = {
        // The median part's latency (100 ns), the bandwidth of all three
        // parts together: not the quickest part's 50 ns with its 0.6 lines
        // a nanosecond, a moment the machine's other work paused.
        {"all three parts", {{1000, 10, 500, 250}, {1000, 20, 600, 300}, {1000, 5, 400, 200}}, 3, 100.0, 0.5},
        // An even count: half way between the middle two.
        {"an even count", {{1000, 10, 500, 250}, {1000, 20, 300, 150}, {1000, 4, 600, 300}, {1000, 5, 600, 300}}, 4,
         150.0, 0.5},
        // The parts differ in length: the lines over the parts' time.
        {"parts of unequal time", {{1000, 10, 100, 50}, {3000, 30, 900, 450}}, 2, 100.0, 0.25},
        {"not the load standing still", {{1000, 10, 500, 250}, {1000, 40, 0, 0}, {1000, 20, 300, 150}}, 2, 75.0, 0.4},
        {"not one load thread standing still", {{1000, 10, 500, 250}, {1000, 40, 300, 0}}, 1, 100.0, 0.5},
        {"none with the load running", {{1000, 10, 0, 0}, {1000, 40, 300, 0}}, 0, 0.0, 0.0},
        {"no loads counted", {{1000, 0, 500, 250}}, 0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        const LoadedSpan span = loaded_span(c.parts.data(), static_cast<int>(c.parts.size()));
        EXPECT_EQ(span.parts, c.counted) << c.what;
        if (c.counted == 0) continue;
        EXPECT_DOUBLE_EQ(span.latency_ns, c.latency_ns) << c.what;
        EXPECT_DOUBLE_EQ(span.lines_per_ns, c.lines_per_ns) << c.what;
    }
}

// The loads of every counted part, the parts' latencies in any order.
TEST(LoadedSpan, CountsEveryCountedPartsLoads) {
    std::vector<LoadedPart> parts = {{1000, 30, 100, 10}, {1000, 10, 100, 10}, {1000, 0, 100, 10}, {1000, 20, 100, 10}};
    const LoadedSpan span = loaded_span(parts.data(), static_cast<int>(parts.size()));
    EXPECT_EQ(span.parts, 3);
    EXPECT_EQ(span.loads, 60);
    EXPECT_DOUBLE_EQ(span.latency_ns, 50.0);
}

}  // namespace

namespace {

// The idle reference: the median of its parts' latencies and their
// quartiles, parts without loads left out; the lightest loaded point
// agrees with it within 5 % or the quartiles' span, whichever is more.
TEST(IdleReference, MedianAndQuartilesOfTheParts) {
    // Latencies 100, 110, 120, 130, 140 ns and a part with no loads.
    const std::vector<LoadedPart> parts = {
        {1300, 10, 0, 0}, {1000, 10, 0, 0}, {1200, 10, 0, 0}, {500, 0, 0, 0}, {1400, 10, 0, 0}, {1100, 10, 0, 0}};
    const IdleReference reference = idle_reference(parts.data(), static_cast<int>(parts.size()), 20000);
    EXPECT_DOUBLE_EQ(reference.latency_ns, 120.0);
    EXPECT_DOUBLE_EQ(reference.low_ns, 110.0);
    EXPECT_DOUBLE_EQ(reference.high_ns, 130.0);
    EXPECT_EQ(reference.delay, 20000);
    const struct {
        double latency_ns;
        bool agrees;
    } points[] = {{120.0, true}, {140.0, true}, {100.0, true}, {140.1, false}, {99.9, false}, {551.0, false}};
    for (const auto& point : points)
        EXPECT_EQ(agrees_with_reference(point.latency_ns, reference), point.agrees) << point.latency_ns;
    // A quiet reference: 5 % of it is the noise.
    const std::vector<LoadedPart> quiet = {{1810, 10, 0, 0}, {1810, 10, 0, 0}, {1810, 10, 0, 0}};
    const IdleReference still = idle_reference(quiet.data(), static_cast<int>(quiet.size()), 10);
    EXPECT_TRUE(agrees_with_reference(190.0, still));
    EXPECT_FALSE(agrees_with_reference(191.0, still));
    // None measured: nothing agrees with it.
    const std::vector<LoadedPart> none = {{1000, 0, 0, 0}};
    const IdleReference missing = idle_reference(none.data(), 1, 10);
    EXPECT_TRUE(std::isnan(missing.latency_ns));
    EXPECT_FALSE(agrees_with_reference(181.0, missing));
}

}  // namespace
