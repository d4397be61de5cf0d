// Fuzz target for the console entry, driven from memory. Every input must
// end in a stored value, an unchanged target, or one of the entry's
// messages, consume whole lines only, and never crash, hang or leak.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "console/entry.h"
#include "support/memory_input.h"

// read_free_integer is not driven here; its services must never be reached.
void report_input_failure(int, int) { std::abort(); }
long platform_read_input(char*, size_t, int*) { std::abort(); }

namespace {

constexpr int32_t UNTOUCHED = 0x5A5A5A5A;

void check(bool holds) {
    if (!holds) std::abort();
}

// A line that is nothing but an integer in its plainest form, blanks
// around it: the entry must give its value, or 64 beyond 32 bits.
void check_plain_integer(const char* line, size_t n, bool ended_by_lf, EntryResult result, int32_t target) {
    size_t i = 0;
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    if (i < n && (line[i] == '+' || line[i] == '-')) ++i;
    const size_t digits = i;
    while (i < n && line[i] >= '0' && line[i] <= '9') ++i;
    const size_t end = i;
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (ended_by_lf && i == n - 1 && line[i] == '\r') ++i;  // the CR before the LF
    if (i != n || end == digits || end - digits > 18) return;
    char text[24] = {};
    std::memcpy(text, line + start, end - start);
    const long long expected = std::strtoll(text, nullptr, 10);
    if (expected < INT32_MIN || expected > INT32_MAX) {
        check(result == ENTRY_CONVERSION_ERROR);
    } else {
        check(result == ENTRY_STORED && target == expected);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte says how the input arrives: its chunk size (0 for
    // whole lines), and whether its end is a failed read.
    const uint8_t how = data[0];
    MemoryInput in{reinterpret_cast<const char*>(data + 1), size - 1, 0, static_cast<size_t>(how & 0x0F),
                   (how & 0x10) != 0 ? EIO : 0, 0};
    const ByteSource source = memory_source(&in);
    for (int entry = 0; entry < 2; ++entry) {  // the dialogue makes at most two
        const size_t start = in.position;
        int32_t target = UNTOUCHED;
        int error = 0;
        const EntryResult result = scan_free_integer(source, &target, &error);
        switch (result) {
        case ENTRY_STORED: break;
        case ENTRY_UNCHANGED:
        case ENTRY_RECORD_TOO_LONG:
        case ENTRY_END_OF_FILE:
        case ENTRY_SYNTAX_ERROR:
        case ENTRY_CONVERSION_ERROR: check(target == UNTOUCHED); break;
        case ENTRY_READ_ERROR:
            check(target == UNTOUCHED && in.fail_with != 0 && error == in.fail_with && in.position == in.size);
            break;
        default: std::abort();
        }
        // Whole lines: the entry ends after an LF or at the end of the bytes,
        // unless a number too long to keep stopped it.
        if (result != ENTRY_RECORD_TOO_LONG)
            check(in.position == in.size || in.bytes[in.position - 1] == '\n');
        const char* line = in.bytes + start;
        const void* lf = std::memchr(line, '\n', in.size - start);
        const size_t length = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - line) : in.size - start;
        if (result != ENTRY_READ_ERROR) check_plain_integer(line, length, lf != nullptr, result, target);
        if (result != ENTRY_STORED && result != ENTRY_UNCHANGED) break;
    }
    return 0;
}
