/*
 * Turns sizes, counts, memory limits and foreign text into what a person reads on a terminal.
 * Sizes go through format_size, with size_text as the variant that returns a string. terminal_text
 * decodes its input one UTF-8 sequence at a time with the helpers above it, while cut_text only
 * counts code points and escapes nothing.
 */
#include "core/texts.h"

#include <algorithm>
#include <cstdio>
#include <string>

void format_size(uint64_t bytes, char* text, size_t capacity) {
    const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Stops at the last unit, so a huge count stays in PiB: 2048 PiB is printed as such.
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    // Whole values drop the decimal: 32768 gives 32 KiB and 1536 gives 1.5 KiB. The unit is chosen
    // before rounding, so 1048575 bytes prints as 1024.0 KiB, not 1 MiB.
    if (unit == 0 || value == static_cast<double>(static_cast<int64_t>(value)))
        std::snprintf(text, capacity, "%.0f %s", value, units[unit]);
    else
        std::snprintf(text, capacity, "%.1f %s", value, units[unit]);
}

// limit_bytes is used only for the two bounds that have a limit; for free memory it is ignored.
std::string memory_room_text(PlatformMemoryBound bound, uint64_t limit_bytes) {
    switch (bound) {
    case PLATFORM_MEMORY_CGROUP: return " left under the memory cgroup's limit of " + size_text(limit_bytes);
    case PLATFORM_MEMORY_ADDRESS_SPACE: return " of address space left under RLIMIT_AS (" + size_text(limit_bytes) + ")";
    case PLATFORM_MEMORY_FREE: break;
    }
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
    char text[32];
    format_size(bytes, text, sizeof text);
    return text;
}

std::string plural(long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

namespace {

// The length of the UTF-8 sequence at text[i], or 0 when it is none.
size_t sequence_length(const std::string& text, size_t i) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // 0x80 to 0xC1 can't start a sequence: they are continuation bytes or leads of overlong forms.
    // From 0xF5 on, the value would pass U+10FFFF.
    const size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                          : lead >= 0xF0 && lead < 0xF5                  ? 4
                                                                          : 0;
    // Tested before the loop, so that a sequence broken off at the end of the text isn't read past
    // it.
    if (length == 0 || i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
    return length;
}

// Needs the nonzero length that sequence_length gave for the same i. E2 80 AE gives 2, then 0x80,
// then 0x202E.
uint32_t code_point(const std::string& text, size_t i, size_t length) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    uint32_t point = length == 1 ? lead : length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
    for (size_t k = 1; k < length; ++k) point = point << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    return point;
}

// Code points above ASCII that steer a terminal or the text's direction.
bool steering(uint32_t point) {
    return (point >= 0x80 && point <= 0x9F) || (point >= 0x200B && point <= 0x200F) ||
           (point >= 0x2028 && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069) || point == 0xFEFF;
}

}  // namespace

std::string terminal_text(const std::string& text) {
    std::string safe;
    char escape[16];
    for (size_t i = 0; i < text.size();) {
        const size_t length = sequence_length(text, i);
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        // Only one byte is escaped and passed over, so decoding picks up again at the very next
        // byte. An ESC comes out as \x1b.
        if (length == 0 || (length == 1 && (byte < 0x20 || byte == 0x7F))) {
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            safe += escape;
            ++i;
            continue;
        }
        const uint32_t point = code_point(text, i, length);
        // Doubling keeps a backslash that was in the text apart from the escapes written here.
        if (point == '\\') {
            safe += "\\\\";
        } else if (steering(point)) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(point));
            safe += escape;
        } else {
            safe.append(text, i, length);
        }
        i += length;
    }
    return safe;
}

std::string cut_text(const std::string& text, size_t width) {
    // The floor of 4 keeps width - 3 from wrapping below zero and leaves room for one character
    // before the dots.
    width = std::max<size_t>(width, 4);
    size_t points = 0;
    size_t end = 0;  // where the first width - 3 code points end
    for (size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes are skipped, so end falls only on the start of a code point and the
        // cut can't split one.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (points == width - 3) end = i;
        ++points;
    }
    // A text of exactly width characters is returned whole. At width 8, ten letters abcdefghij
    // become abcde...
    if (points <= width) return text;
    return text.substr(0, end) + "...";
}
