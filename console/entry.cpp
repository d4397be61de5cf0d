#include "console/entry.h"

#include <charconv>
#include <cstring>
#include <system_error>

#include "config.h"
#include "platform/platform.h"

namespace {

static_assert(MEMBW_INPUT_CHUNK >= 16, "the input chunk must hold a few bytes");
static_assert(MEMBW_NUMBER_TOKEN_LIMIT >= 32, "numbers need a few dozen characters");

// What next_char returns besides the bytes 0 to 255.
constexpr int LINE_END = -1;     // LF (one CR before it dropped), or the input ended inside a line
constexpr int INPUT_END = -2;    // no further line: the end of the input, or a line of just 0x1A
constexpr int READ_FAILED = -3;  // the source failed; its error number is kept

// What raw_byte returns besides the bytes.
constexpr int RAW_END = -2;
constexpr int RAW_FAILED = -3;

constexpr int END_OF_FILE_MARK = 0x1A;

// The bytes of the current line as they arrive; the source never delivers
// one past an LF, so nothing here belongs to a later line.
char chunk[MEMBW_INPUT_CHUNK];

struct LineReader {
    const ByteSource* source;
    size_t next;        // chunk[next, end) is not consumed yet
    size_t end;
    bool input_ended;   // the source said end of input: never ask it again in this entry
    bool failed;        // the source failed: error holds its error number
    int error;
    bool line_done;     // the current line's end has been delivered; the next byte starts a line
    bool closed;        // a line of just 0x1A was met
    bool held_valid;    // a character handed back by the scanner
    int held;
};

// How much one read asks for: a little after a line ended, so that many
// short lines stay cheap (a file or pipe is looked at that far ahead for the
// LF, and what lies beyond it is read again for the next line), doubled
// while a line goes on, so that a long line arrives in large blocks.
constexpr size_t FIRST_LOOK_AHEAD = 256;
size_t look_ahead = FIRST_LOOK_AHEAD;

int raw_byte(LineReader& r) {
    if (r.next == r.end) {
        if (r.failed) return RAW_FAILED;
        if (r.input_ended) return RAW_END;
        const size_t asked = look_ahead < sizeof chunk ? look_ahead : sizeof chunk;
        long got = r.source->read(r.source->context, chunk, asked, &r.error);
        if (got < 0) {
            r.failed = true;
            return RAW_FAILED;
        }
        if (got == 0) {
            r.input_ended = true;
            return RAW_END;
        }
        r.next = 0;
        r.end = static_cast<size_t>(got) < asked ? static_cast<size_t>(got) : asked;
        look_ahead = chunk[r.end - 1] == '\n' ? FIRST_LOOK_AHEAD : 2 * asked;
    }
    return static_cast<unsigned char>(chunk[r.next++]);
}

// The next raw byte of the line, left unconsumed.
int peek_raw(LineReader& r) {
    int c = raw_byte(r);
    if (c >= 0) --r.next;
    return c;
}

void hand_back(LineReader& r, int c) {
    r.held = c;
    r.held_valid = true;
}

int next_char(LineReader& r) {
    if (r.held_valid) {
        r.held_valid = false;
        return r.held;
    }
    if (r.closed) return INPUT_END;
    const bool line_start = r.line_done;
    int c = raw_byte(r);
    if (c == RAW_FAILED) return READ_FAILED;
    if (c == RAW_END) {
        if (line_start) return INPUT_END;
        r.line_done = true;  // bytes without an LF still form a last line
        return LINE_END;
    }
    r.line_done = false;
    if (c == '\n') {
        r.line_done = true;
        return LINE_END;
    }
    if (c == '\r') {
        if (peek_raw(r) == '\n') {
            ++r.next;
            r.line_done = true;
            return LINE_END;
        }
        return c;  // any other CR is an ordinary character
    }
    if (c == END_OF_FILE_MARK && line_start) {
        int after = peek_raw(r);
        if (after == '\r') {
            ++r.next;
            after = peek_raw(r);
            if (after != '\n') {
                hand_back(r, '\r');  // not before an LF: an ordinary character
                return c;
            }
        }
        if (after == '\n' || after == RAW_END) {
            if (after == '\n') ++r.next;
            r.line_done = true;
            r.closed = true;
            return INPUT_END;
        }
    }
    return c;
}

bool is_blank(int c) { return c == ' ' || c == '\t'; }

// High bit of each byte of v that is not zero.
uint64_t nonzero_bytes(uint64_t v) {
    constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full;
    return (((v & LOW7) + LOW7) | v) & ~LOW7;
}

// The first byte of chunk[i, end) that is neither blank nor tab, or end.
// Eight bytes at a time, so that a long blank line is skipped as fast as it
// can be read.
size_t skip_blank_run(size_t i, size_t end) {
    constexpr uint64_t BLANKS = 0x2020202020202020ull;
    constexpr uint64_t TABS = 0x0909090909090909ull;
    while (end - i >= 8) {
        uint64_t word;
        std::memcpy(&word, chunk + i, sizeof word);
        if ((nonzero_bytes(word ^ BLANKS) & nonzero_bytes(word ^ TABS)) != 0) break;
        i += 8;
    }
    while (i < end && is_blank(chunk[i])) ++i;
    return i;
}

// Passes over blanks, tabs and line ends; returns what comes next. Runs of
// blanks are skipped inside the chunk, so a long blank line costs little.
int skip_blanks(LineReader& r) {
    for (;;) {
        if (!r.held_valid && !r.closed) {
            const size_t i = skip_blank_run(r.next, r.end);
            if (i != r.next) {
                r.next = i;
                r.line_done = false;
            }
        }
        int c = next_char(r);
        if (!is_blank(c) && c != LINE_END) return c;
    }
}

// Consumes the rest of the current line. False when a read fails.
bool discard_rest_of_line(LineReader& r) {
    for (;;) {
        if (r.held_valid) {
            int c = next_char(r);
            if (c == LINE_END || c == INPUT_END) return true;
            if (c == READ_FAILED) return false;
            continue;
        }
        if (r.line_done) return true;
        const void* lf = std::memchr(chunk + r.next, '\n', r.end - r.next);
        if (lf != nullptr) {
            r.next = static_cast<size_t>(static_cast<const char*>(lf) - chunk) + 1;
            r.line_done = true;
            return true;
        }
        r.next = r.end;
        int c = raw_byte(r);
        if (c == RAW_FAILED) return false;
        if (c == RAW_END || c == '\n') {
            r.line_done = true;
            return true;
        }
    }
}

// ---- Number tokens ----------------------------------------------------------

struct Token {
    char text[MEMBW_NUMBER_TOKEN_LIMIT];
    int length;
    bool point;
    bool exponent;
    bool repeat;  // ended by "*"; text is the repeat count
};

Token token;  // static: the limit may be large

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_sign(int c) { return c == '+' || c == '-'; }
bool is_exponent_letter(int c) {
    return c == 'E' || c == 'e' || c == 'D' || c == 'd' || c == 'Q' || c == 'q';
}
bool ends_token(int c) { return is_blank(c) || c == ',' || c == '/' || c == ')' || c == LINE_END; }

// Collects a number token from its first character c, checking its shape.
EntryResult collect_token(LineReader& r, int c, Token& t) {
    t.length = 0;
    t.point = t.exponent = t.repeat = false;
    bool digit_seen = false;
    bool sign_waiting = false;  // a sign with no digit after it yet
    bool after_sign = false;    // the previous character was a sign
    for (;; c = next_char(r)) {
        if (is_digit(c)) {
            digit_seen = true;
            sign_waiting = false;
            after_sign = false;
        } else if (is_sign(c)) {
            if (sign_waiting) return ENTRY_SYNTAX_ERROR;
            sign_waiting = true;
            after_sign = true;
        } else if (c == '.') {
            if (t.point) return ENTRY_SYNTAX_ERROR;
            t.point = true;
            after_sign = false;
        } else if (is_exponent_letter(c)) {
            if (t.exponent || !digit_seen || after_sign) return ENTRY_SYNTAX_ERROR;
            t.exponent = true;
        } else if (c == '*') {
            t.repeat = true;
            break;
        } else if (ends_token(c)) {
            break;
        } else if (c == READ_FAILED) {
            return ENTRY_READ_ERROR;
        } else {
            return ENTRY_SYNTAX_ERROR;  // any other character
        }
        if (t.length == MEMBW_NUMBER_TOKEN_LIMIT) return ENTRY_RECORD_TOO_LONG;
        t.text[t.length++] = static_cast<char>(c);
    }
    if (!digit_seen || sign_waiting) return ENTRY_SYNTAX_ERROR;
    return ENTRY_STORED;
}

// An optional sign and decimal digits, within the 32-bit range.
EntryResult convert_integer(const Token& t, int32_t* value) {
    if (t.point || t.exponent) return ENTRY_CONVERSION_ERROR;
    int i = 0;
    bool negative = false;
    if (is_sign(t.text[0])) {
        negative = t.text[0] == '-';
        i = 1;
    }
    int64_t magnitude = 0;
    for (; i < t.length; ++i) {
        if (!is_digit(t.text[i])) return ENTRY_CONVERSION_ERROR;  // a sign inside
        magnitude = magnitude * 10 + (t.text[i] - '0');
        if (magnitude > 2147483648LL) magnitude = 2147483649LL;  // beyond either limit
    }
    if (magnitude > (negative ? 2147483648LL : 2147483647LL)) return ENTRY_CONVERSION_ERROR;
    *value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return ENTRY_STORED;
}

// Sign, digits with at most one point, then an exponent: a letter alone, a
// letter with optionally signed digits, or a sign with digits. Rounded to
// the nearest double, truncated toward zero; beyond the 32-bit range (or
// the double range) is a conversion error.
EntryResult convert_decimal(const Token& t, int32_t* value) {
    static char normal[MEMBW_NUMBER_TOKEN_LIMIT + 4];
    int n = 0;
    int i = 0;
    if (is_sign(t.text[0])) {
        if (t.text[0] == '-') normal[n++] = '-';
        i = 1;
    }
    // Decimal order of the leading digit, to tell underflow from overflow.
    int64_t order = 0;
    bool significant = false;
    bool after_point = false;
    int mantissa_digits = 0;
    for (; i < t.length && (is_digit(t.text[i]) || t.text[i] == '.'); ++i) {
        const char c = t.text[i];
        normal[n++] = c;
        if (c == '.') {
            after_point = true;
            continue;
        }
        ++mantissa_digits;
        if (c != '0') significant = true;
        if (!after_point && significant) ++order;
        if (after_point && !significant) --order;
    }
    if (mantissa_digits == 0) return ENTRY_CONVERSION_ERROR;
    if (i < t.length) {
        const bool letter = is_exponent_letter(t.text[i]);
        if (!letter && !is_sign(t.text[i])) return ENTRY_CONVERSION_ERROR;
        if (letter) ++i;
        if (i < t.length) {  // "4e" alone has exponent 0
            normal[n++] = 'e';
            bool negative = false;
            if (is_sign(t.text[i])) {
                negative = t.text[i] == '-';
                normal[n++] = t.text[i++];
            }
            int64_t exponent = 0;
            int exponent_digits = 0;
            for (; i < t.length && is_digit(t.text[i]); ++i, ++exponent_digits) {
                normal[n++] = t.text[i];
                exponent = exponent * 10 + (t.text[i] - '0');
                if (exponent > 1000000000) exponent = 1000000000;
            }
            if (exponent_digits == 0 || i < t.length) return ENTRY_CONVERSION_ERROR;
            order += negative ? -exponent : exponent;
        }
    }
    double number = 0.0;
    std::from_chars_result read = std::from_chars(normal, normal + n, number, std::chars_format::general);
    if (read.ptr != normal + n) return ENTRY_CONVERSION_ERROR;
    if (read.ec == std::errc::result_out_of_range) {
        if (order > 0) return ENTRY_CONVERSION_ERROR;  // too large for a double
        number = 0.0;                                   // too small: 0
    } else if (read.ec != std::errc()) {
        return ENTRY_CONVERSION_ERROR;
    }
    if (!(number > -2147483649.0 && number < 2147483648.0)) return ENTRY_CONVERSION_ERROR;
    *value = static_cast<int32_t>(number);  // truncates toward zero
    return ENTRY_STORED;
}

// ---- The entry ----------------------------------------------------------------

// Delimited text after its opening delimiter: never a value.
EntryResult delimited_text(LineReader& r, int delimiter) {
    long collected = 0;
    for (;;) {
        int c = next_char(r);
        if (c == LINE_END) continue;  // lines are joined with nothing between
        if (c == INPUT_END) return ENTRY_END_OF_FILE;
        if (c == READ_FAILED) return ENTRY_READ_ERROR;
        if (c == delimiter) {
            int after = next_char(r);
            if (after != delimiter) {
                // Closed; a delimiter that ends a line closes the text too,
                // without waiting for the next line.
                hand_back(r, after);
                return ENTRY_CONVERSION_ERROR;
            }
        }
        if (++collected > DELIMITED_TEXT_LIMIT) return ENTRY_SYNTAX_ERROR;
    }
}

EntryResult scan_value(LineReader& r, int32_t* value) {
    int c = skip_blanks(r);
    bool pair_seen = false;
    for (;;) {
        switch (c) {
        case INPUT_END: return ENTRY_END_OF_FILE;
        case READ_FAILED: return ENTRY_READ_ERROR;
        case ',':
        case '/': return ENTRY_UNCHANGED;
        case '\'':
        case '"': return delimited_text(r, c);
        case '(':
            if (pair_seen) return ENTRY_SYNTAX_ERROR;
            pair_seen = true;
            c = skip_blanks(r);  // what follows decides as usual; ")" fails
            continue;
        case ')': return ENTRY_SYNTAX_ERROR;
        case 'T':
        case 't': *value = -1; return ENTRY_STORED;
        case 'F':
        case 'f': *value = 0; return ENTRY_STORED;
        case '.': {
            int after = next_char(r);
            if (after == 'T' || after == 't') {
                *value = -1;
                return ENTRY_STORED;
            }
            if (after == 'F' || after == 'f') {
                *value = 0;
                return ENTRY_STORED;
            }
            hand_back(r, after);
            break;
        }
        }
        EntryResult shape = collect_token(r, c, token);
        if (shape != ENTRY_STORED) return shape;
        if (!token.repeat) return token.point || token.exponent ? convert_decimal(token, value)
                                                               : convert_integer(token, value);
        int32_t count;  // taken as it is, whatever it holds
        if (convert_integer(token, &count) != ENTRY_STORED) return ENTRY_CONVERSION_ERROR;
        c = next_char(r);  // the repeated value starts right after the "*"
        if (is_blank(c) || c == ',' || c == LINE_END) return ENTRY_UNCHANGED;
    }
}

long read_standard_input(void*, char* buffer, size_t capacity, int* error) {
    return platform_read_input(buffer, capacity, error);
}

}  // namespace

EntryResult scan_free_integer(const ByteSource& source, int32_t* target, int* platform_error) {
    LineReader r{};
    r.source = &source;
    r.line_done = true;  // every entry starts on a new line
    int32_t value = 0;
    EntryResult result = scan_value(r, &value);
    // The failing line is consumed like any other, except one too long to hold.
    if (result != ENTRY_RECORD_TOO_LONG && result != ENTRY_END_OF_FILE && result != ENTRY_READ_ERROR &&
        !discard_rest_of_line(r))
        result = ENTRY_READ_ERROR;
    if (result == ENTRY_READ_ERROR) *platform_error = r.error;
    if (result == ENTRY_STORED) *target = value;
    return result;
}

void read_free_integer(int32_t* target) {
    const ByteSource standard_input{read_standard_input, nullptr};
    int error = 0;
    EntryResult result = scan_free_integer(standard_input, target, &error);
    if (result == ENTRY_STORED || result == ENTRY_UNCHANGED) return;
    report_input_failure(result, result == ENTRY_READ_ERROR ? error : 0);
}
