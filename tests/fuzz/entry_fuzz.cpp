// Fuzz target for the console entry, driven from memory. Every input must
// end in a stored value, an unchanged target, or one of the entry's
// failures, consume whole lines after a value, and never crash, hang or
// leak. Lines that hold just an
// integer or a plain decimal number, however long, must give the value
// the C library reads from them.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t skip_digits(const char* line, size_t i, size_t n) {
    while (i < n && is_digit(line[i])) ++i;
    return i;
}

// A line that is nothing but a number in its plainest forms, blanks around
// it: an integer ("-0042"), or digits with a point or an exponent after
// "e" or both ("12.5e-3"). The entry must give the integer's value, or the
// truncated value of the decimal as strtod rounds it, or a conversion error
// outside the 32-bit range.
void check_plain_number(const char* line, size_t n, bool ended_by_lf, EntryResult result, int32_t target) {
    size_t i = 0;
    while (i < n && is_blank(line[i])) ++i;
    const size_t start = i;
    if (i < n && (line[i] == '+' || line[i] == '-')) ++i;
    const size_t mantissa = i;
    i = skip_digits(line, i, n);
    bool decimal = false;
    if (i < n && line[i] == '.') {
        decimal = true;
        i = skip_digits(line, i + 1, n);
    }
    if (i - mantissa == (decimal ? 1u : 0u)) return;  // no digit
    if (i < n && line[i] == 'e') {
        decimal = true;
        ++i;
        if (i < n && (line[i] == '+' || line[i] == '-')) ++i;
        const size_t exponent = i;
        i = skip_digits(line, i, n);
        if (i == exponent) return;
    }
    const size_t end = i;
    while (i < n && is_blank(line[i])) ++i;
    if (ended_by_lf && i == n - 1 && line[i] == '\r') ++i;  // the CR before the LF
    if (i != n) return;
    const std::string text(line + start, end - start);
    double expected;
    if (decimal) {
        expected = std::strtod(text.c_str(), nullptr);  // correctly rounded; infinity beyond the range
    } else {
        size_t first = mantissa;  // leading zeros change nothing
        while (first + 1 < end && line[first] == '0') ++first;
        if (end - first > 12) {
            check(result == ENTRY_CONVERSION_ERROR);
            return;
        }
        expected = static_cast<double>(std::strtoll(std::string(line + first, end - first).c_str(), nullptr, 10));
        if (line[start] == '-') expected = -expected;
    }
    if (!(expected > -2147483649.0 && expected < 2147483648.0)) {
        check(result == ENTRY_CONVERSION_ERROR);
    } else {
        check(result == ENTRY_STORED && target == static_cast<int32_t>(expected));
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
        case ENTRY_END_OF_FILE:
        case ENTRY_SYNTAX_ERROR:
        case ENTRY_CONVERSION_ERROR:
        case ENTRY_RECORD_TOO_LONG: check(target == UNTOUCHED); break;
        case ENTRY_READ_ERROR:
            check(target == UNTOUCHED && in.fail_with != 0 && error == in.fail_with && in.position == in.size);
            break;
        default: std::abort();
        }
        // After a value, whole lines: the entry ends after an LF or at the
        // end of the bytes.
        const bool value = result == ENTRY_STORED || result == ENTRY_UNCHANGED;
        if (value || result == ENTRY_END_OF_FILE)
            check(in.position == in.size || in.bytes[in.position - 1] == '\n');
        const char* line = in.bytes + start;
        const void* lf = std::memchr(line, '\n', in.size - start);
        const size_t length = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - line) : in.size - start;
        if (result != ENTRY_READ_ERROR) check_plain_number(line, length, lf != nullptr, result, target);
        if (result != ENTRY_STORED && result != ENTRY_UNCHANGED) break;
    }
    return 0;
}
