#include "console/render.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace {

// Digits computed for one value: no more are ever significant.
constexpr int MAX_SIGNIFICANT_DIGITS = 37;

// Room for the integer part of the largest double (309 digits), a point and
// the decimals of any field the program can ask for.
constexpr int DIGITS_CAPACITY = 400;

void fill(char* out, char c, int n) {
    std::memset(out, c, static_cast<size_t>(n));
}

// Right-aligns text of length n in width columns.
void right_align(char* out, int width, const char* text, int n) {
    fill(out, ' ', width - n);
    std::memcpy(out + (width - n), text, static_cast<size_t>(n));
}

// Left-aligns text after one blank, blanks after it; asterisks if too wide.
void special_value(char* out, int width, const char* text) {
    int n = static_cast<int>(std::strlen(text));
    if (n + 1 > width) {
        fill(out, '*', width);
        return;
    }
    fill(out, ' ', width);
    std::memcpy(out + 1, text, static_cast<size_t>(n));
}

// The scientific digits of magnitude (> 0) rounded to `digits` significant
// digits: the digits alone into mantissa, the decimal exponent returned.
int scientific_digits(double magnitude, int digits, char* mantissa) {
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, magnitude,
                                std::chars_format::scientific, digits - 1);
    const char* p = text;
    int count = 0;
    for (; p < result.ptr && *p != 'e'; ++p)
        if (*p != '.') mantissa[count++] = *p;
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+'), result.ptr, exponent);
    return exponent;
}

// |value| rounded to `decimals` decimals as "int.frac" (no sign), at most
// 37 significant digits and zeros after them, into out's capacity bytes.
// Returns its length, or -1 when the text would not fit.
int fixed_magnitude(double magnitude, int decimals, char* out, int capacity) {
    if (capacity < 1) return -1;
    // One byte kept back for the point that to_chars leaves out at 0 decimals.
    auto result = std::to_chars(out, out + (capacity - 1), magnitude, std::chars_format::fixed, decimals);
    if (result.ec != std::errc()) return -1;
    int n = static_cast<int>(result.ptr - out);
    if (decimals == 0) out[n++] = '.';  // the point is written even then
    int significant = 0;
    bool leading = true;
    for (int i = 0; i < n; ++i) {
        if (out[i] == '.') continue;
        if (leading && out[i] == '0') continue;
        leading = false;
        ++significant;
    }
    if (significant <= MAX_SIGNIFICANT_DIGITS) return n;

    // Too many digits: round to 37 significant, write zeros for the rest.
    char mantissa[MAX_SIGNIFICANT_DIGITS];
    const int exponent = scientific_digits(magnitude, MAX_SIGNIFICANT_DIGITS, mantissa);
    if ((exponent > 0 ? exponent : 0) + 2 + decimals > capacity) return -1;
    auto digit_at = [&](int position) {  // position 0 is the units digit
        int index = exponent - position;
        return index >= 0 && index < MAX_SIGNIFICANT_DIGITS ? mantissa[index] : '0';
    };
    int length = 0;
    for (int position = exponent > 0 ? exponent : 0; position >= 0; --position)
        out[length++] = digit_at(position);
    out[length++] = '.';
    for (int k = 1; k <= decimals; ++k) out[length++] = digit_at(-k);
    return length;
}

bool all_zero_digits(const char* text, int n) {
    for (int i = 0; i < n; ++i)
        if (text[i] != '0' && text[i] != '.') return false;
    return true;
}

}  // namespace

void render_integer(char* out, int32_t value, int width) {
    char text[16];
    auto result = std::to_chars(text, text + sizeof text, value);
    int n = static_cast<int>(result.ptr - text);
    if (n > width)
        fill(out, '*', width);
    else
        right_align(out, width, text, n);
}

void render_fixed(char* out, double value, int width, int decimals) {
    if (std::isnan(value)) return special_value(out, width, "NaN");
    if (std::isinf(value)) return special_value(out, width, value > 0 ? "Infinity" : "-Infinity");

    char text[DIGITS_CAPACITY + 1];
    char* digits = text + 1;  // room for a sign before them
    int n = fixed_magnitude(std::fabs(value), decimals, digits, DIGITS_CAPACITY);
    if (n < 0) return fill(out, '*', width);
    char* start = digits;
    if (std::signbit(value) && !all_zero_digits(digits, n)) {
        *--start = '-';
        ++n;
    }
    // The one shortening: drop the "0" before the point when that makes it fit.
    if (n == width + 1) {
        char* zero = start + (*start == '-');
        if (zero[0] == '0' && zero[1] == '.') {
            std::memmove(start + 1, start, static_cast<size_t>(zero - start));
            ++start;
            --n;
        }
    }
    if (n > width)
        fill(out, '*', width);
    else
        right_align(out, width, start, n);
}

void render_free_double(char* out, double value) {
    if (std::isnan(value)) return special_value(out, FREE_DOUBLE_WIDTH, "NaN");
    if (std::isinf(value))
        return special_value(out, FREE_DOUBLE_WIDTH, value > 0 ? "Infinity" : "-Infinity");
    if (value == 0.0) {
        std::memcpy(out, "  0.000000000000000E+000", FREE_DOUBLE_WIDTH);
        return;
    }
    const double magnitude = std::fabs(value);
    const bool negative = value < 0;
    char mantissa[MAX_SIGNIFICANT_DIGITS];

    // The form is chosen on the 15-digit rounding: K digits before the point.
    const int k = scientific_digits(magnitude, 15, mantissa) + 1;
    if (k >= 0 && k <= 15) {
        constexpr int POSITIONAL_WIDTH = 19;
        char text[48];
        char* digits = text + 1;  // room for the sign
        int n = fixed_magnitude(magnitude, 15 - k, digits, static_cast<int>(sizeof text) - 1);
        char* start = digits;
        if (negative) {
            *--start = '-';
            ++n;
        }
        right_align(out, POSITIONAL_WIDTH, start, n);
        fill(out + POSITIONAL_WIDTH, ' ', FREE_DOUBLE_WIDTH - POSITIONAL_WIDTH);
        return;
    }

    // Exponent form, 16 significant digits: d.dddddddddddddddE+xxx.
    const int exponent = scientific_digits(magnitude, 16, mantissa);
    char text[32];
    int n = 0;
    if (negative) text[n++] = '-';
    text[n++] = mantissa[0];
    text[n++] = '.';
    std::memcpy(text + n, mantissa + 1, 15);
    n += 15;
    text[n++] = 'E';
    text[n++] = exponent < 0 ? '-' : '+';
    const int size = exponent < 0 ? -exponent : exponent;
    text[n++] = static_cast<char>('0' + size / 100);
    text[n++] = static_cast<char>('0' + size / 10 % 10);
    text[n++] = static_cast<char>('0' + size % 10);
    right_align(out, FREE_DOUBLE_WIDTH, text, n);
}
