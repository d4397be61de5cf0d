// Numbers to text for the report's fields. Every digit of a double comes
// from its exact binary value, rounded once to what the field shows, ties to
// even. Each routine writes exactly the field's width and no terminator.
#ifndef MEMBW_RENDER_H
#define MEMBW_RENDER_H

#include <cstdint>

// Width of a free-form integer and a free-form double.
constexpr int FREE_INTEGER_WIDTH = 12;
constexpr int FREE_DOUBLE_WIDTH = 24;

// Right-aligned decimal integer; width asterisks when it does not fit.
void render_integer(char* out, int32_t value, int width);

// Fixed-point number with the given decimals, right-aligned; width
// asterisks when it does not fit even without a leading "0".
void render_fixed(char* out, double value, int width, int decimals);

// The 24-character free-form text of a double: positional form with 15
// significant digits from 0.1 up to 10^15, exponent form with 16 otherwise.
void render_free_double(char* out, double value);

#endif
