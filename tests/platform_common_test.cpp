// The platform files' shared helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/common.h"

namespace {

TEST(CopyCutToFit, KeepsWhatFitsWithItsTerminator) {
    const struct {
        size_t capacity;
        const char* kept;
    } cases[] = {
        {1, ""}, {2, "a"}, {5, "abcd"}, {6, "abcde"}, {7, "abcde"}, {64, "abcde"},
    };
    for (const auto& c : cases) {
        // One byte more than the largest capacity tried, so that the byte just past it can be
        // checked there too.
        char buffer[65];
        std::memset(buffer, '#', sizeof buffer);
        // The count returned leaves out the terminator: capacity 5 keeps "abcd" and returns 4.
        EXPECT_EQ(copy_cut_to_fit(buffer, c.capacity, "abcde", 5), std::strlen(c.kept)) << c.capacity;
        EXPECT_STREQ(buffer, c.kept);
        EXPECT_EQ(buffer[c.capacity], '#') << "nothing written past the capacity";
    }
}

// With no room even for a terminator, the buffer must stay as it was.
TEST(CopyCutToFit, ZeroCapacityWritesNothing) {
    char buffer[2] = {'#', '#'};
    EXPECT_EQ(copy_cut_to_fit(buffer, 0, "abc", 3), 0u);
    EXPECT_EQ(std::string(buffer, 2), "##");
}

}  // namespace
