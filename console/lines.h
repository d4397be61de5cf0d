// The console line writer: every line of the report is one statement here,
// either a fixed-layout line (values placed by a line layout) or a
// free-form line (values in their default forms, at most 80 characters a
// line). Each finished line leaves with its CR LF in one write to standard
// output; a failed write ends the run with run-time message 38.
#ifndef MEMBW_LINES_H
#define MEMBW_LINES_H

#include <cstdint>
#include <initializer_list>

enum LineValueKind { VALUE_TEXT, VALUE_INTEGER, VALUE_DOUBLE };

struct LineValue {
    LineValueKind kind;
    const char* text;  // VALUE_TEXT: length bytes, trailing blanks included
    int length;
    int32_t integer;   // VALUE_INTEGER
    double real;       // VALUE_DOUBLE
};

LineValue text_value(const char* text);  // a NUL-terminated text
LineValue text_value(const char* text, int length);
LineValue integer_value(int32_t value);
LineValue double_value(double value);

enum FieldKind {
    FIELD_LITERAL,  // writes literal
    FIELD_TEXT,     // writes a text value at its own length
    FIELD_INTEGER,  // an integer value in width columns
    FIELD_FIXED,    // a double in width columns with decimals
    FIELD_SPACE,    // moves the column count places, writes nothing
    FIELD_REPEAT,   // the next group_length fields, count times over
};

struct LayoutField {
    FieldKind kind;
    const char* literal;
    int width;
    int decimals;
    int count;
    int group_length;
};

struct LineLayout {
    const LayoutField* fields;
    int field_count;
};

extern const LineLayout LAYOUT_ROW;
extern const LineLayout LAYOUT_HEADER;
extern const LineLayout LAYOUT_REPEAT;
extern const LineLayout LAYOUT_MEMORY;
extern const LineLayout LAYOUT_SIZE;
extern const LineLayout LAYOUT_GRANULARITY;
extern const LineLayout LAYOUT_RULE;
extern const LineLayout LAYOUT_DIGITS;
extern const LineLayout LAYOUT_ASSUME;

// Width of a free-form line.
constexpr int FREE_LINE_LIMIT = 80;

void write_layout_line(const LineLayout& layout, const LineValue* values, int count);
void write_free_line(const LineValue* values, int count);

inline void write_layout_line(const LineLayout& layout, std::initializer_list<LineValue> values) {
    write_layout_line(layout, values.begin(), static_cast<int>(values.size()));
}
inline void write_free_line(std::initializer_list<LineValue> values) {
    write_free_line(values.begin(), static_cast<int>(values.size()));
}

#endif
