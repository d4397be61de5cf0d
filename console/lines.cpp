/*
 * Turns lists of tagged values into finished console lines, in one of two ways. A layout line is
 * drawn onto a blank-filled buffer by a recursive walk over a table of fields, which consumes the
 * values in order and restarts part of the table while values remain. A free-form line is built by
 * appending, and is flushed whenever the next value does not fit. Both paths keep two spare bytes
 * behind their text, because the shared output step puts the line ending there.
 */
#include "console/lines.h"

#include <cstring>

#include "config.h"
#include "console/render.h"
#include "platform/platform.h"
#include "shell/messages.h"

// ---- Line values -------------------------------------------------------

LineValue text_value(const char* text) {
    return text_value(text, static_cast<int>(std::strlen(text)));
}
// Keeps the pointer, not the characters, so the text must stay alive until the line has been
// written. No terminator is needed here.
LineValue text_value(const char* text, int length) {
    return LineValue{VALUE_TEXT, text, length, 0, 0.0};
}
LineValue integer_value(int32_t value) {
    return LineValue{VALUE_INTEGER, nullptr, 0, value, 0.0};
}
LineValue double_value(double value) {
    return LineValue{VALUE_DOUBLE, nullptr, 0, 0, value};
}

// ---- The program's line layouts -----------------------------------------

namespace {

constexpr LayoutField literal(const char* text) { return {FIELD_LITERAL, text, 0, 0, 0, 0}; }
constexpr LayoutField text() { return {FIELD_TEXT, nullptr, 0, 0, 0, 0}; }
constexpr LayoutField integer(int width) { return {FIELD_INTEGER, nullptr, width, 0, 0, 0}; }
constexpr LayoutField fixed(int width, int decimals) { return {FIELD_FIXED, nullptr, width, decimals, 0, 0}; }
constexpr LayoutField space(int count) { return {FIELD_SPACE, nullptr, 0, 0, count, 0}; }
// group_length counts the table entries that directly follow this one, so it must change together
// with the group.
constexpr LayoutField repeat(int count, int group_length) {
    return {FIELD_REPEAT, nullptr, 0, 0, count, group_length};
}

// With a 12-character label the numbers fill columns 12-21, 24-33, 36-45 and 48-57. The last space
// moves the column to 60 but the line ends after 58 characters, as skipped columns count only once
// something is written beyond them.
constexpr LayoutField ROW_FIELDS[] = {text(), repeat(4, 2), fixed(10, 4), space(2)};
constexpr LayoutField HEADER_FIELDS[] = {literal("Function"), space(5),
                                         literal("Rate (MB/s)  RMS time   Min time  Max time")};
constexpr LayoutField REPEAT_FIELDS[] = {space(1), text(), integer(3), text(), text()};
constexpr LayoutField MEMORY_FIELDS[] = {space(1), text(), integer(4), text()};
constexpr LayoutField SIZE_FIELDS[] = {space(1), text(), integer(10)};
constexpr LayoutField GRANULARITY_FIELDS[] = {space(1), text(), integer(6), text()};
constexpr LayoutField RULE_FIELDS[] = {text()};
constexpr LayoutField DIGITS_FIELDS[] = {space(1), text(), integer(2), text()};
// One column holds 0 to 9 only; a wider value prints as an asterisk.
constexpr LayoutField ASSUME_FIELDS[] = {space(1), text(), integer(1), text()};

// Takes the field count from the array type, so adding a field to a table needs no second edit.
template <int n>
constexpr LineLayout layout(const LayoutField (&fields)[n]) {
    return LineLayout{fields, n};
}

}  // namespace

// The extern declarations in the header give these constants external linkage; a namespace-scope
// const would otherwise be local to this source.
const LineLayout LAYOUT_ROW = layout(ROW_FIELDS);
const LineLayout LAYOUT_HEADER = layout(HEADER_FIELDS);
const LineLayout LAYOUT_REPEAT = layout(REPEAT_FIELDS);
const LineLayout LAYOUT_MEMORY = layout(MEMORY_FIELDS);
const LineLayout LAYOUT_SIZE = layout(SIZE_FIELDS);
const LineLayout LAYOUT_GRANULARITY = layout(GRANULARITY_FIELDS);
const LineLayout LAYOUT_RULE = layout(RULE_FIELDS);
const LineLayout LAYOUT_DIGITS = layout(DIGITS_FIELDS);
const LineLayout LAYOUT_ASSUME = layout(ASSUME_FIELDS);

// ---- Writing out a line ---------------------------------------------------

namespace {

// Hands a finished line and its CR LF to standard output in one write.
// line must have two bytes of room after its n characters.
void write_out(char* line, int n) {
    line[n] = '\r';
    line[n + 1] = '\n';
    int error = platform_write(PLATFORM_OUTPUT, line, static_cast<size_t>(n) + 2);
    if (error != 0) report_write_failure(error);
}

// ---- Fixed-layout lines ---------------------------------------------------

struct LayoutLine {
    char buffer[MEMBW_LAYOUT_LINE_CAPACITY + 2];
    int column;     // 0-based current column
    int rightmost;  // characters in the finished line
    const LineValue* next;
    const LineValue* end;
};

// Blanks the buffer because spaces only move the column and never write. next and end are left
// alone, since the remaining values carry over to the following line.
void start_layout_line(LayoutLine& line) {
    std::memset(line.buffer, ' ', sizeof line.buffer);
    line.column = 0;
    line.rightmost = 0;
}

void put(LayoutLine& line, const char* text, int n) {
    if (n == 0) return;  // writes nothing: the line does not reach the column
    // Negative once the column has passed the capacity; then nothing is copied. Text beyond the
    // capacity is cut off, yet the column still advances by the full length.
    int room = MEMBW_LAYOUT_LINE_CAPACITY - line.column;
    int kept = n < room ? n : room;
    if (kept > 0) std::memcpy(line.buffer + line.column, text, static_cast<size_t>(kept));
    line.column += n;
    int written = line.column < MEMBW_LAYOUT_LINE_CAPACITY ? line.column : MEMBW_LAYOUT_LINE_CAPACITY;
    if (written > line.rightmost) line.rightmost = written;
}

// Walks fields [first, last); false when a value-taking field found no value.
bool walk_fields(LayoutLine& line, const LayoutField* first, const LayoutField* last) {
    for (const LayoutField* field = first; field < last; ++field) {
        switch (field->kind) {
        case FIELD_LITERAL:
            put(line, field->literal, static_cast<int>(std::strlen(field->literal)));
            break;
        case FIELD_SPACE:
            line.column += field->count;
            break;
        case FIELD_REPEAT:
            for (int round = 0; round < field->count; ++round)
                if (!walk_fields(line, field + 1, field + 1 + field->group_length)) return false;
            // Steps over the group just walked; the loop's own increment then passes its last
            // field.
            field += field->group_length;
            break;
        case FIELD_TEXT:
        case FIELD_INTEGER:
        case FIELD_FIXED: {
            if (line.next == line.end) return false;
            const LineValue& value = *line.next++;
            if (field->kind == FIELD_TEXT) {
                put(line, value.text, value.length);
            } else {
                char number[MEMBW_LAYOUT_LINE_CAPACITY];
                // Keeps the rendered number inside the local buffer.
                int width = field->width < MEMBW_LAYOUT_LINE_CAPACITY ? field->width : MEMBW_LAYOUT_LINE_CAPACITY;
                if (field->kind == FIELD_INTEGER)
                    render_integer(number, value.integer, width);
                else
                    render_fixed(number, value.real, width, field->decimals);
                put(line, number, width);
            }
            break;
        }
        }
    }
    return true;
}

// Where the walk resumes when values are left at the end of the layout:
// the last repeat group at the top level, else the first field.
const LayoutField* resume_point(const LineLayout& layout) {
    const LayoutField* resume = layout.fields;
    const LayoutField* end = layout.fields + layout.field_count;
    for (const LayoutField* field = layout.fields; field < end; ++field) {
        if (field->kind == FIELD_REPEAT) {
            resume = field;
            field += field->group_length;
        }
    }
    return resume;
}

// ---- Free-form lines --------------------------------------------------------

enum PreviousKind { PREVIOUS_NONE, PREVIOUS_TEXT, PREVIOUS_NUMBER };

struct FreeLine {
    char buffer[FREE_LINE_LIMIT + 2];
    int used;
    // True exactly while used is 0.
    bool empty;
    PreviousKind previous;
};

void start_free_line(FreeLine& line) {
    line.used = 0;
    line.empty = true;
    line.previous = PREVIOUS_NONE;
}

void finish_free_line(FreeLine& line) {
    write_out(line.buffer, line.used);
    start_free_line(line);
}

void append(FreeLine& line, char c) {
    line.buffer[line.used++] = c;
    line.empty = false;
}

// Needs no separator, as every rendered number starts with a blank: the longest integer takes 11
// of its 12 columns. Six integers fill 72 columns, so a seventh goes to a new line.
void place_number(FreeLine& line, const LineValue& value) {
    int width = value.kind == VALUE_INTEGER ? FREE_INTEGER_WIDTH : FREE_DOUBLE_WIDTH;
    if (FREE_LINE_LIMIT - line.used < width) finish_free_line(line);
    if (value.kind == VALUE_INTEGER)
        render_integer(line.buffer + line.used, value.integer, width);
    else
        render_free_double(line.buffer + line.used, value.real);
    line.used += width;
    line.empty = false;
    line.previous = PREVIOUS_NUMBER;
}

// Each line that starts with text gets a leading blank, leaving 79 characters for it. Text too
// long for the rest of a started line moves to a fresh one, and is split only if it exceeds 79:
// 160 characters become 79, 79 and 2. Consecutive texts join without a blank.
void place_text(FreeLine& line, const LineValue& value) {
    const int space_left = FREE_LINE_LIMIT - line.used;
    if (line.previous == PREVIOUS_NUMBER && space_left >= 1) append(line, ' ');
    if (value.length > space_left && !line.empty) finish_free_line(line);
    int placed = 0;
    for (;;) {
        if (line.empty) append(line, ' ');
        while (line.used < FREE_LINE_LIMIT && placed < value.length)
            line.buffer[line.used++] = value.text[placed++];
        // Tested before flushing, so text that ends exactly at the limit does not leave an extra
        // blank line behind.
        if (placed == value.length) break;
        finish_free_line(line);
    }
    line.previous = PREVIOUS_TEXT;
}

}  // namespace

void write_layout_line(const LineLayout& layout, const LineValue* values, int count) {
    static LayoutLine line;  // static: a line may be long, and one is built at a time
    line.next = values;
    line.end = values + count;
    const LayoutField* first = layout.fields;
    const LayoutField* last = layout.fields + layout.field_count;
    for (;;) {
        start_layout_line(line);
        // Detects a walk that consumed nothing. LAYOUT_HEADER has no value field, so a value
        // passed to it would otherwise repeat the header forever.
        const LineValue* before = line.next;
        bool reached_end = walk_fields(line, first, last);
        // Values left over start a new line; a walk that takes none ends it.
        if (!reached_end || line.next == line.end || line.next == before) break;
        write_out(line.buffer, line.rightmost);
        first = resume_point(layout);
    }
    write_out(line.buffer, line.rightmost);
}

void write_free_line(const LineValue* values, int count) {
    FreeLine line;
    start_free_line(line);
    for (int i = 0; i < count; ++i) {
        if (values[i].kind == VALUE_TEXT)
            place_text(line, values[i]);
        else
            place_number(line, values[i]);
    }
    // Happens only when count is 0, since even an empty text places its leading blank.
    if (line.used == 0) append(line, ' ');  // a statement that placed nothing
    write_out(line.buffer, line.used);
}
