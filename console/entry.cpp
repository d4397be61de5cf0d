#include "console/entry.h"

#include <charconv>
#include <cstring>
#include <system_error>

#include "config.h"
#include "platform/platform.h"
#include "shell/messages.h"

namespace {

static_assert(MEMBW_INPUT_CHUNK >= 16, "the input chunk must hold a few bytes");
static_assert(MEMBW_NUMBER_DIGITS_KEPT >= 10, "an integer's ten digits must be kept");

// What next_char returns besides the bytes 0 to 255; raw_byte returns the
// last two as well, for the end and the failure of the source.
constexpr int LINE_END = -1;     // LF (one CR before it dropped), or the input ended inside a line
constexpr int INPUT_END = -2;    // no further line: the end of the input, or a line of just 0x1A
constexpr int READ_FAILED = -3;  // the source failed; its error number is kept

constexpr int END_OF_FILE_MARK = 0x1A;

// How much one read asks for: a little after a line ended, so that many
// short lines stay cheap (a file or pipe is looked at that far ahead for the
// LF, and what lies beyond it is read again for the next line), doubled
// while a line goes on, so that a long line arrives in large blocks.
constexpr size_t FIRST_LOOK_AHEAD = 256;

// A number's digit counts stay below this; a number that needs more is one
// that cannot be held (no input ever gets there: it is 10^18 characters).
constexpr int64_t COUNT_LIMIT = 1000000000000000000;
// An exponent beyond this is kept as this: still far outside any count.
constexpr int64_t EXPONENT_CAP = 4 * COUNT_LIMIT;

// Where a number token stands in the decimal form: sign and digits with a
// point, then an exponent letter, or a sign, before the exponent's digits.
enum NumberPart { MANTISSA, AFTER_LETTER, EXPONENT_SIGNED, EXPONENT_DIGITS, MALFORMED };

// A number token as it arrives, in bounded memory whatever its length. Its
// arrangement is checked at each character (a syntax error at once); what
// the conversion needs is kept: leading zeros are passed over, the first
// MEMBW_NUMBER_DIGITS_KEPT significant digits kept and the rest counted,
// the exponent's value held.
struct NumberToken {
    bool negative;      // a leading "-"
    bool point;
    bool letter;        // an exponent letter
    bool repeat;        // ended by "*": the number is a repeat count
    bool digit_seen;    // any digit, the exponent's included
    bool sign_waiting;  // a sign with no digit after it yet
    bool after_sign;    // the previous character was a sign
    bool inner_sign;    // a sign after the first character
    NumberPart part;
    bool mantissa_digit;   // a digit before the exponent
    char digits[MEMBW_NUMBER_DIGITS_KEPT];
    int kept;
    bool dropped_nonzero;  // a digit past the kept ones was not 0
    int64_t significant;   // digits from the first nonzero one on, kept or counted
    int64_t order;         // the value is 0.<digits> x 10^(order + exponent)
    bool exponent_negative;
    int64_t exponent;
};

// The entry's whole state: the bytes of the current line as they arrive
// (the source never delivers one past an LF, so nothing here belongs to a
// later line), where the scan stands in them, and the number being read.
struct Reader {
    const ByteSource* source;
    char buffer[MEMBW_INPUT_CHUNK];
    size_t next;        // buffer[next, end) is not consumed yet
    size_t end;
    size_t look_ahead;  // what the next read asks for
    bool input_ended;   // the source said end of input: never ask it again in this entry
    bool failed;        // the source failed: error holds its error number
    int error;
    bool line_done;     // the current line's end has been delivered; the next byte starts a line
    bool closed;        // a line of just 0x1A was met
    bool held_valid;    // a character handed back by the scanner
    int held;
    NumberToken number;
};

Reader reader;  // static: the buffer is large

int raw_byte(Reader& r) {
    if (r.next == r.end) {
        if (r.failed) return READ_FAILED;
        if (r.input_ended) return INPUT_END;
        const size_t asked = r.look_ahead < sizeof r.buffer ? r.look_ahead : sizeof r.buffer;
        long got = r.source->read(r.source->context, r.buffer, asked, &r.error);
        if (got < 0) {
            r.failed = true;
            return READ_FAILED;
        }
        if (got == 0) {
            r.input_ended = true;
            return INPUT_END;
        }
        r.next = 0;
        r.end = static_cast<size_t>(got) < asked ? static_cast<size_t>(got) : asked;
        r.look_ahead = r.buffer[r.end - 1] == '\n' ? FIRST_LOOK_AHEAD : 2 * asked;
    }
    return static_cast<unsigned char>(r.buffer[r.next++]);
}

// The next raw byte of the line, left unconsumed.
int peek_raw(Reader& r) {
    int c = raw_byte(r);
    if (c >= 0) --r.next;
    return c;
}

void hand_back(Reader& r, int c) {
    r.held = c;
    r.held_valid = true;
}

int next_char(Reader& r) {
    if (r.held_valid) {
        r.held_valid = false;
        return r.held;
    }
    if (r.closed) return INPUT_END;
    const bool line_start = r.line_done;
    int c = raw_byte(r);
    if (c == READ_FAILED) return READ_FAILED;
    if (c == INPUT_END) {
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
        if (after == '\n' || after == INPUT_END) {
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

// The first byte of buffer[i, end) that is neither blank nor tab, or end.
// Eight bytes at a time, so that a long blank line is skipped as fast as it
// can be read.
size_t skip_blank_run(const char* buffer, size_t i, size_t end) {
    constexpr uint64_t BLANKS = 0x2020202020202020ull;
    constexpr uint64_t TABS = 0x0909090909090909ull;
    while (end - i >= 8) {
        uint64_t word;
        std::memcpy(&word, buffer + i, sizeof word);
        if ((nonzero_bytes(word ^ BLANKS) & nonzero_bytes(word ^ TABS)) != 0) break;
        i += 8;
    }
    while (i < end && is_blank(buffer[i])) ++i;
    return i;
}

// Passes over blanks, tabs and line ends; returns what comes next. Runs of
// blanks are skipped inside the buffer, so a long blank line costs little.
int skip_blanks(Reader& r) {
    for (;;) {
        if (!r.held_valid && !r.closed) {
            const size_t i = skip_blank_run(r.buffer, r.next, r.end);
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
bool discard_rest_of_line(Reader& r) {
    for (;;) {
        if (r.held_valid) {
            int c = next_char(r);
            if (c == LINE_END || c == INPUT_END) return true;
            if (c == READ_FAILED) return false;
            continue;
        }
        if (r.line_done) return true;
        const void* lf = std::memchr(r.buffer + r.next, '\n', r.end - r.next);
        if (lf != nullptr) {
            r.next = static_cast<size_t>(static_cast<const char*>(lf) - r.buffer) + 1;
            r.line_done = true;
            return true;
        }
        r.next = r.end;
        int c = raw_byte(r);
        if (c == READ_FAILED) return false;
        if (c == INPUT_END || c == '\n') {
            r.line_done = true;
            return true;
        }
    }
}

// ---- Number tokens ----------------------------------------------------------

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_sign(int c) { return c == '+' || c == '-'; }
bool is_exponent_letter(int c) {
    return c == 'E' || c == 'e' || c == 'D' || c == 'd' || c == 'Q' || c == 'q';
}
bool ends_token(int c) { return is_blank(c) || c == ',' || c == '/' || c == ')' || c == LINE_END; }

// A digit into the part of the number it stands in. False when the counts
// would pass what can be held.
bool take_digit(NumberToken& t, int c) {
    switch (t.part) {
    case MANTISSA:
        t.mantissa_digit = true;
        if (c == '0' && t.significant == 0) {
            // A leading zero: before the point it changes nothing, after it
            // the order.
            if (t.point && --t.order <= -COUNT_LIMIT) return false;
            return true;
        }
        if (++t.significant >= COUNT_LIMIT) return false;
        if (!t.point) ++t.order;
        if (t.kept < MEMBW_NUMBER_DIGITS_KEPT) {
            t.digits[t.kept++] = static_cast<char>(c);
        } else if (c != '0') {
            t.dropped_nonzero = true;
        }
        return true;
    case AFTER_LETTER:
    case EXPONENT_SIGNED: t.part = EXPONENT_DIGITS; [[fallthrough]];
    case EXPONENT_DIGITS:
        t.exponent = t.exponent > EXPONENT_CAP / 10 ? EXPONENT_CAP : t.exponent * 10 + (c - '0');
        return true;
    case MALFORMED: return true;
    }
    return true;
}

// Collects a number token from its first character c: its arrangement is
// checked as it arrives, its value waits for the token's end.
EntryResult collect_number(Reader& r, int c) {
    NumberToken& t = r.number;
    t = NumberToken{};
    t.part = MANTISSA;
    for (bool first = true;; c = next_char(r), first = false) {
        if (is_digit(c)) {
            t.digit_seen = true;
            t.sign_waiting = false;
            t.after_sign = false;
            if (!take_digit(t, c)) return ENTRY_RECORD_TOO_LONG;
        } else if (is_sign(c)) {
            if (t.sign_waiting) return ENTRY_SYNTAX_ERROR;
            t.sign_waiting = true;
            t.after_sign = true;
            if (first) {
                t.negative = c == '-';
            } else {
                t.inner_sign = true;  // a signed exponent, with or without its letter
                t.exponent_negative = c == '-';
                t.part = t.part == MANTISSA || t.part == AFTER_LETTER ? EXPONENT_SIGNED : MALFORMED;
            }
        } else if (c == '.') {
            if (t.point) return ENTRY_SYNTAX_ERROR;
            t.point = true;
            t.after_sign = false;
            if (t.part != MANTISSA) t.part = MALFORMED;
        } else if (is_exponent_letter(c)) {
            if (t.letter || !t.digit_seen || t.after_sign) return ENTRY_SYNTAX_ERROR;
            t.letter = true;
            t.part = t.part == MANTISSA ? AFTER_LETTER : MALFORMED;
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
    }
    if (!t.digit_seen || t.sign_waiting) return ENTRY_SYNTAX_ERROR;
    return ENTRY_STORED;
}

// An optional sign and decimal digits, within the 32-bit range.
EntryResult convert_integer(const NumberToken& t, int32_t* value) {
    if (t.point || t.letter || t.inner_sign || t.significant > 10) return ENTRY_CONVERSION_ERROR;
    int64_t magnitude = 0;
    for (int i = 0; i < t.kept; ++i) magnitude = magnitude * 10 + (t.digits[i] - '0');
    if (magnitude > (t.negative ? 2147483648LL : 2147483647LL)) return ENTRY_CONVERSION_ERROR;
    *value = static_cast<int32_t>(t.negative ? -magnitude : magnitude);
    return ENTRY_STORED;
}

// Sign, digits with at most one point, then an exponent: a letter alone, a
// letter with optionally signed digits, or a sign with digits. Rounded to
// the nearest double, truncated toward zero; beyond the 32-bit range is a
// conversion error.
EntryResult convert_decimal(const NumberToken& t, int32_t* value) {
    if (t.part == MALFORMED || t.part == EXPONENT_SIGNED || !t.mantissa_digit) return ENTRY_CONVERSION_ERROR;
    const int64_t order = t.order + (t.exponent_negative ? -t.exponent : t.exponent);
    // 0.<digits> x 10^order: from order 11 on at least 10^10, below 0 less
    // than 0.1, which truncates to 0 (as does any number of zeros).
    if (t.significant != 0 && order > 10) return ENTRY_CONVERSION_ERROR;
    if (t.significant == 0 || order < 0) {
        *value = 0;
        return ENTRY_STORED;
    }
    // The kept digits, and a last 1 for any nonzero digit dropped after
    // them, round to the same double as the whole number would.
    char text[MEMBW_NUMBER_DIGITS_KEPT + 16];
    int n = 0;
    if (t.negative) text[n++] = '-';
    text[n++] = '0';
    text[n++] = '.';
    std::memcpy(text + n, t.digits, static_cast<size_t>(t.kept));
    n += t.kept;
    if (t.dropped_nonzero) text[n++] = '1';
    text[n++] = 'e';
    if (order >= 10) text[n++] = '1';
    text[n++] = static_cast<char>('0' + order % 10);
    double number = 0.0;
    std::from_chars_result read = std::from_chars(text, text + n, number, std::chars_format::general);
    if (read.ec != std::errc() || read.ptr != text + n) return ENTRY_CONVERSION_ERROR;
    if (!(number > -2147483649.0 && number < 2147483648.0)) return ENTRY_CONVERSION_ERROR;
    *value = static_cast<int32_t>(number);  // truncates toward zero
    return ENTRY_STORED;
}

// ---- The entry ----------------------------------------------------------------

// Delimited text after its opening delimiter: never a value.
EntryResult delimited_text(Reader& r, int delimiter) {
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

EntryResult scan_value(Reader& r, int32_t* value) {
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
        EntryResult shape = collect_number(r, c);
        if (shape != ENTRY_STORED) return shape;
        const NumberToken& t = r.number;
        if (!t.repeat) return t.point || t.letter ? convert_decimal(t, value) : convert_integer(t, value);
        int32_t count;  // taken as it is, whatever it holds
        if (convert_integer(t, &count) != ENTRY_STORED) return ENTRY_CONVERSION_ERROR;
        c = next_char(r);  // the repeated value starts right after the "*"
        if (is_blank(c) || c == ',' || c == LINE_END) return ENTRY_UNCHANGED;
    }
}

long read_standard_input(void*, char* buffer, size_t capacity, int* error) {
    return platform_read_input(buffer, capacity, error);
}

int message_number(EntryResult result) {
    switch (result) {
    case ENTRY_END_OF_FILE: return MESSAGE_END_OF_FILE;
    case ENTRY_READ_ERROR: return MESSAGE_READ_ERROR;
    case ENTRY_SYNTAX_ERROR: return MESSAGE_SYNTAX_ERROR;
    case ENTRY_CONVERSION_ERROR: return MESSAGE_CONVERSION_ERROR;
    case ENTRY_RECORD_TOO_LONG: return MESSAGE_RECORD_TOO_LONG;
    case ENTRY_STORED:
    case ENTRY_UNCHANGED: break;
    }
    return MESSAGE_READ_ERROR;
}

}  // namespace

EntryResult scan_free_integer(const ByteSource& source, int32_t* target, int* platform_error) {
    Reader& r = reader;
    r.source = &source;
    r.next = r.end = 0;
    r.look_ahead = FIRST_LOOK_AHEAD;
    r.input_ended = r.failed = r.closed = r.held_valid = false;
    r.error = 0;
    r.line_done = true;  // every entry starts on a new line
    int32_t value = 0;
    EntryResult result = scan_value(r, &value);
    // The line of a value is consumed to its end. A failure is reported as
    // soon as it is known: the rest of its line is not waited for.
    if ((result == ENTRY_STORED || result == ENTRY_UNCHANGED) && !discard_rest_of_line(r))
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
    report_input_failure(message_number(result), result == ENTRY_READ_ERROR ? error : 0);
}
