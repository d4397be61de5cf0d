// The chain a latency measurement follows: the cache lines of a buffer
// linked in one random cycle, so that every line is visited once a round
// and no prefetcher can guess the next one; and the sizes chains are
// measured at.
#ifndef MEMBW_CORE_CHAIN_H
#define MEMBW_CORE_CHAIN_H

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int64_t LATENCY_LINE_BYTES = 64;  // the chain's step: one cache line

// FROM to TO doubling, with the step half way between each (4K, 6K, 8K,
// 12K, ...), and TO itself; in whole cache lines.
std::vector<int64_t> size_steps(int64_t from, int64_t to);

// The chain under load and in the matrix: 8 times the last-level cache.
int64_t memory_chain_bytes(int64_t last_level_cache_bytes);

// Writes into slots[i * stride] the index of the line that follows line i,
// for lines 0 to lines - 1, all of them in one cycle chosen at random from
// seed (Sattolo's shuffle: every single cycle equally likely). One line
// follows itself.
void single_cycle(uint64_t* slots, size_t lines, size_t stride, uint64_t seed);

// Links the lines of line_bytes each from buffer into one random cycle:
// the first word of each line holds the address of the next. line_bytes is
// a multiple of 8. The buffer's other words are left as they were.
void link_chain(void* buffer, size_t lines, size_t line_bytes, uint64_t seed);

#endif
