/*
 * Words counts, sizes and memory limits for headers and messages; size_text wraps format_size, and
 * memory_room_text builds on size_text.
 */
#include "core/texts.h"

#include <cstdio>
#include <string>

void format_size(uint64_t bytes, char* text, size_t capacity) {
    const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Stops at PiB, the last entry of units, so larger sizes just grow in number.
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    // Whole values and plain bytes get no decimal: 32768 gives "32 KiB", 1536 gives "1.5 KiB".
    if (unit == 0 || value == static_cast<double>(static_cast<int64_t>(value)))
        std::snprintf(text, capacity, "%.0f %s", value, units[unit]);
    else
        std::snprintf(text, capacity, "%.1f %s", value, units[unit]);
}

std::string memory_room_text(PlatformMemoryBound bound, uint64_t limit_bytes) {
    switch (bound) {
    case PLATFORM_MEMORY_CGROUP: return " left under the memory cgroup's limit of " + size_text(limit_bytes);
    case PLATFORM_MEMORY_ADDRESS_SPACE: return " of address space left under RLIMIT_AS (" + size_text(limit_bytes) + ")";
    case PLATFORM_MEMORY_FREE: break;
    }
    // The limit is not used here, since free memory has no fixed limit to name.
    return " of free memory";
}

const char* memory_cut_text(PlatformMemoryBound bound) {
    switch (bound) {
    case PLATFORM_MEMORY_CGROUP: return "the memory cgroup's limit allows no more";
    case PLATFORM_MEMORY_ADDRESS_SPACE: return "RLIMIT_AS allows no more";
    case PLATFORM_MEMORY_FREE: break;
    }
    return "the free memory holds no more";
}

std::string size_text(uint64_t bytes) {
    // Room enough for the largest 64-bit size, about 16384 PiB.
    char text[32];
    format_size(bytes, text, sizeof text);
    return text;
}

std::string plural(long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}
