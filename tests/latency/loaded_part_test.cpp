// The part of a loaded point's interval that the point is taken from: the
// shortest latency among the parts in which every load thread moved, never
// a part in which one of them stood still, however short its latency.
#include <gtest/gtest.h>

#include "core/latency.h"

namespace {

TEST(LoadedPart, OnlyPartsWithTheWholeLoadRunningCount) {
    const struct {
        const char* what;
        std::vector<LoadedPart> parts;  // ns, loads, lines, fewest lines
        int chosen;
    } cases[] = {
        {"the shortest latency", {{1000, 10, 500, 250}, {1000, 20, 400, 200}, {1000, 5, 600, 300}}, 1},
        {"not the load standing still", {{1000, 10, 500, 250}, {1000, 40, 0, 0}, {1000, 20, 400, 200}}, 2},
        {"not one load thread standing still", {{1000, 10, 500, 250}, {1000, 40, 300, 0}}, 0},
        {"none with the load running", {{1000, 10, 0, 0}, {1000, 40, 300, 0}}, -1},
        {"no loads counted", {{1000, 0, 500, 250}}, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(loaded_part(c.parts.data(), static_cast<int>(c.parts.size())), c.chosen) << c.what;
}

}  // namespace
