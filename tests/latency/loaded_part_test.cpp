// A loaded point from its interval's parts: the parts in which every load
// thread moved count, never one in which one of them stood still, and the
// point's latency and bandwidth both describe all of the counted parts,
// not the quietest of them.
#include <gtest/gtest.h>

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
