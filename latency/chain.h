// The chain a latency measurement follows: the cache lines of a buffer
// linked in one random cycle, so that every line is visited once a round
// and no prefetcher can guess the next one.
#ifndef MEMBW_LATENCY_CHAIN_H
#define MEMBW_LATENCY_CHAIN_H

#include <cstddef>
#include <cstdint>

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
