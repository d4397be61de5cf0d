#include "core/chain.h"

#include <algorithm>

namespace {

// splitmix64: a full-period generator with well-mixed output, enough to
// scatter lines; nothing here needs more.
uint64_t next_random(uint64_t* state) {
    uint64_t z = (*state += UINT64_C(0x9E3779B97F4A7C15));
    z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
    z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
    return z ^ (z >> 31);
}

// A number in [0, bound) without the bias of a plain remainder worth
// speaking of (the multiply-high reduction).
uint64_t below(uint64_t bound, uint64_t* state) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(next_random(state)) * bound) >> 64);
}

}  // namespace

void single_cycle(uint64_t* slots, size_t lines, size_t stride, uint64_t seed) {
    for (size_t i = 0; i < lines; ++i) slots[i * stride] = i;
    // Sattolo's shuffle: swapping each place only with an earlier one makes
    // the permutation a single cycle.
    uint64_t state = seed;
    for (size_t i = lines; i-- > 1;) {
        const size_t j = static_cast<size_t>(below(i, &state));
        const uint64_t held = slots[i * stride];
        slots[i * stride] = slots[j * stride];
        slots[j * stride] = held;
    }
}

void link_chain(void* buffer, size_t lines, size_t line_bytes, uint64_t seed) {
    uint64_t* const slots = static_cast<uint64_t*>(buffer);
    const size_t stride = line_bytes / sizeof(uint64_t);
    single_cycle(slots, lines, stride, seed);
    char* const base = static_cast<char*>(buffer);
    for (size_t i = 0; i < lines; ++i) {
        char* const next = base + slots[i * stride] * line_bytes;
        slots[i * stride] = reinterpret_cast<uintptr_t>(next);
    }
}

std::vector<int64_t> size_steps(int64_t from, int64_t to) {
    std::vector<int64_t> sizes;
    for (int64_t bytes = from; bytes < to; bytes *= 2) {
        sizes.push_back(bytes);
        const int64_t between = (bytes + bytes / 2) / LATENCY_LINE_BYTES * LATENCY_LINE_BYTES;
        if (between > bytes && between < to && between < 2 * bytes) sizes.push_back(between);
    }
    sizes.push_back(to);
    return sizes;
}

int64_t memory_chain_bytes(int64_t last_level_cache_bytes) {
    const int64_t bytes = 8 * std::max<int64_t>(last_level_cache_bytes, INT64_C(1) << 20);
    return bytes / LATENCY_LINE_BYTES * LATENCY_LINE_BYTES;
}
