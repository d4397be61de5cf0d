// The chain: one cycle through every line, whatever the size and seed, and
// in a buffer the addresses of lines of that buffer with the other words
// left alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/chain.h"

namespace {

// Follows next from line 0: the lines seen before coming back, or 0 when a
// line is seen twice or an index falls outside.
size_t cycle_length(const std::vector<uint64_t>& slots, size_t lines, size_t stride) {
    std::vector<bool> seen(lines, false);
    size_t line = 0;
    for (size_t steps = 1;; ++steps) {
        seen[line] = true;
        const uint64_t next = slots[line * stride];
        if (next >= lines) return 0;
        if (next == 0) return steps;
        if (seen[next]) return 0;
        line = next;
    }
}

const size_t SIZES[] = {1, 2, 3, 5, 8, 64, 1000, 4097, 65536};

TEST(Chain, OneCycleThroughEveryLine) {
    for (size_t lines : SIZES) {
        for (uint64_t seed : {UINT64_C(0), UINT64_C(1), UINT64_C(0x6D656D62)}) {
            for (size_t stride : {size_t{1}, size_t{8}}) {
                std::vector<uint64_t> slots(lines * stride, 7);
                single_cycle(slots.data(), lines, stride, seed);
                EXPECT_EQ(cycle_length(slots, lines, stride), lines) << lines << " lines, seed " << seed;
                for (size_t i = 0; i < slots.size(); ++i) {
                    if (i % stride != 0) {
                        ASSERT_EQ(slots[i], 7u) << "a word between the slots was written";
                    }
                }
                // No line leads to its neighbour everywhere: the order is shuffled.
                if (lines >= 64) {
                    size_t neighbours = 0;
                    for (size_t i = 0; i < lines; ++i) neighbours += slots[i * stride] == (i + 1) % lines ? 1 : 0;
                    EXPECT_LT(neighbours, lines / 8) << lines << " lines, seed " << seed;
                }
            }
        }
    }
}

TEST(Chain, LinkedLinesPointIntoTheBuffer) {
    for (size_t lines : SIZES) {
        const size_t line_bytes = 64;
        std::vector<uint64_t> buffer(lines * line_bytes / 8, 7);
        link_chain(buffer.data(), lines, line_bytes, 42);
        const char* const base = reinterpret_cast<const char*>(buffer.data());
        // Back to indices, then the same cycle check as above.
        std::vector<uint64_t> slots(lines);
        for (size_t i = 0; i < lines; ++i) {
            const char* next = reinterpret_cast<const char*>(static_cast<uintptr_t>(buffer[i * line_bytes / 8]));
            ASSERT_GE(next, base);
            ASSERT_LT(next, base + lines * line_bytes);
            ASSERT_EQ(static_cast<size_t>(next - base) % line_bytes, 0u);
            slots[i] = static_cast<uint64_t>(next - base) / line_bytes;
        }
        EXPECT_EQ(cycle_length(slots, lines, 1), lines) << lines << " lines";
        for (size_t i = 0; i < buffer.size(); ++i) {
            if (i % (line_bytes / 8) != 0) {
                ASSERT_EQ(buffer[i], 7u);
            }
        }
    }
}

}  // namespace
