/*
 * Composes run-time messages in fixed buffers and sends them to standard error. The report
 * functions share one path: a message line, a traceback, then an exit whose status carries the
 * message number, so they do not return. Event messages take another: prepare_messages lays them
 * out in a static array, and event_message merely hands one out, so the preparation has to come
 * first.
 */
#include "shell/messages.h"

#include <cstring>

#include "config.h"

namespace {

// A line under construction; no formatting library, so that the same code
// serves a signal handler.
struct MessageLine {
    char text[256];
    // Bytes filled so far; the text has no terminating zero. It must stay at or below 254 until
    // write_line adds the line end, or the unsigned room in add would wrap around.
    size_t used;
};

// Text that does not fit is cut without notice: with 250 bytes used there is room for 4, and the
// rest is dropped.
void add(MessageLine& line, const char* text, size_t n) {
    size_t room = sizeof line.text - 2 - line.used;  // keep room for CR LF
    if (n > room) n = room;
    std::memcpy(line.text + line.used, text, n);
    line.used += n;
}
void add(MessageLine& line, const char* text) { add(line, text, std::strlen(text)); }

void add_decimal(MessageLine& line, long value) {
    char digits[24];
    int n = 0;
    // Negating in unsigned arithmetic also handles the lowest long, whose positive counterpart a
    // long cannot hold.
    unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    // Digits are stored from the end of the buffer backwards. For -42 the 2 goes to index 23, the
    // 4 to 22 and the sign to 21, and three bytes are copied from there. Testing after the first
    // pass makes 0 print as one digit.
    do {
        digits[sizeof digits - 1 - n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[sizeof digits - 1 - n++] = '-';
    add(line, digits + sizeof digits - n, static_cast<size_t>(n));
}

// Text padded with blanks (or cut) to exactly width columns, left-aligned.
void add_column(MessageLine& line, const char* text, size_t width) {
    size_t n = std::strlen(text);
    if (n > width) n = width;
    add(line, text, n);
    for (; n < width; ++n) add(line, " ", 1);
}

void write_line(MessageLine& line) {
    // These two bytes need no check, because add leaves them free.
    line.text[line.used++] = '\r';
    line.text[line.used++] = '\n';
    // A message that cannot be written is lost; the process still ends.
    (void)platform_write(PLATFORM_ERROR, line.text, line.used);
    // Emptied so that the caller can build the next line in the same buffer, as the traceback
    // does.
    line.used = 0;
}

// "membw: <class> (<number>): "
void start_message(MessageLine& line, const char* class_word, int number) {
    line.used = 0;
    add(line, MEMBW_RUNTIME_TAG ": ");
    add(line, class_word);
    add(line, " (");
    add_decimal(line, number);
    add(line, "): ");
}

// The numbers here are those that the unit and memory reports use; processor exceptions take their
// text from FAULT_MESSAGES.
const char* severe_text(int number) {
    switch (number) {
    case MESSAGE_RECORD_TOO_LONG: return "input record too long";
    case MESSAGE_END_OF_FILE: return "end-of-file during read";
    case MESSAGE_WRITE_ERROR: return "error during write";
    case MESSAGE_READ_ERROR: return "error during read";
    case MESSAGE_INSUFFICIENT_MEMORY: return "insufficient virtual memory";
    case MESSAGE_SYNTAX_ERROR: return "list-directed I/O syntax error";
    case MESSAGE_CONVERSION_ERROR: return "input conversion error";
    }
    return "unknown error";
}

// The severe message of each processor exception, in the order of
// PlatformFault.
constexpr struct {
    int number;
    const char* text;
} FAULT_MESSAGES[] = {
    {157, "Program Exception - access violation"},
    {164, "Program Exception - integer divide by zero"},
    {167, "Program Exception - in page error"},
    {168, "Program Exception - illegal instruction"},
    {170, "Program Exception - stack overflow"},
};
// Checks the number of entries against the last fault, not their order. The table is indexed by
// the fault's value, so a new fault needs its entry at the matching position.
static_assert(sizeof FAULT_MESSAGES / sizeof FAULT_MESSAGES[0] == PLATFORM_FAULT_STACK_OVERFLOW + 1,
              "one message for each fault");

void write_platform_error_line(int platform_error) {
    MessageLine line{};
    char text[200];
    platform_error_text(platform_error, text, sizeof text);
    add(line, MEMBW_RUNTIME_TAG ": ");
    add(line, text);
    write_line(line);
}

// The header, then one line per frame, innermost first.
void write_traceback(const PlatformFaultContext* context) {
    constexpr int MAX_FRAMES = 20;
    static PlatformFrame frames[MAX_FRAMES];  // static: the fault stack is small
    MessageLine line{};
    add_column(line, "Image", 19);
    add_column(line, "PC", 10);
    add_column(line, "Routine", 19);
    add_column(line, "Line", 12);
    add_column(line, "Source", 19);
    write_line(line);
    int count = platform_backtrace(context, frames, MAX_FRAMES);
    for (int i = 0; i < count; ++i) {
        // The widths here plus the two-blank gaps match the header: 17 + 2 for the image, 8 + 2
        // for the address, 17 + 2 for the routine, 10 + 2 for the line. Change both together.
        add_column(line, frames[i].image, 17);
        add(line, "  ");
        char hex[8];
        // Highest digit first, with shifts from 28 down to 0, so leading zeros are kept and the
        // column stays 8 wide.
        for (int digit = 0; digit < 8; ++digit)
            hex[digit] = "0123456789ABCDEF"[(frames[i].address >> (28 - 4 * digit)) & 0xF];
        add(line, hex, 8);
        add(line, "  ");
        add_column(line, "Unknown", 17);  // the routine
        add(line, "  ");
        add(line, "   Unknown");  // the line number, right-aligned in 10
        add(line, "  ");
        add(line, "Unknown");  // the source
        write_line(line);
    }
}

// Every severe message ends the process with 0xC0000000 plus its number, of
// which a POSIX parent sees the low byte.
[[noreturn]] void end_severe(int number) {
    // Message 38 gives 0xC0000026, whose low byte is 38 again. That holds for numbers below 256,
    // as the base has a zero low byte.
    platform_exit(0xC0000000u + static_cast<uint32_t>(number));
}

// A platform_error of 0 means there is no system error to explain, and the first line is left out.
// A long file name can only shorten the message, since add cuts it.
[[noreturn]] void report_unit_failure(int number, int platform_error, int unit, const char* file) {
    if (platform_error != 0) write_platform_error_line(platform_error);
    MessageLine line{};
    start_message(line, "severe", number);
    add(line, severe_text(number));
    add(line, ", unit ");
    add_decimal(line, unit);
    add(line, ", file ");
    add(line, file);
    write_line(line);
    write_traceback(nullptr);
    end_severe(number);
}

// Indexed by PlatformEvent. Static storage starts zeroed, so before prepare_messages each length
// is 0.
MessageLine event_lines[3];

}  // namespace

void prepare_messages() {
    // The order must follow the values of PlatformEvent, because event_message uses the event as
    // the index.
    static const char* const names[3] = {"control-C", "control-BREAK", "window-CLOSE"};
    for (int event = 0; event < 3; ++event) {
        MessageLine& line = event_lines[event];
        start_message(line, "error", MESSAGE_EVENT);
        add(line, "program aborting due to ");
        add(line, names[event]);
        // The line end is part of the text here, as these lines are handed out without passing
        // through write_line.
        add(line, " event\r\n");
    }
}

const char* event_message(PlatformEvent event, size_t* length) {
    *length = event_lines[event].used;
    // Points into the static array, so the caller must not free it, and must use the length
    // because no zero ends the text.
    return event_lines[event].text;
}

void report_write_failure(int platform_error) {
    report_unit_failure(MESSAGE_WRITE_ERROR, platform_error, OUTPUT_UNIT, OUTPUT_FILE);
}

void report_input_failure(int number, int platform_error) {
    report_unit_failure(number, platform_error, INPUT_UNIT, INPUT_FILE);
}

void report_memory_failure() {
    // The line lives on the stack and the frames in static storage, so composing this message
    // takes no heap memory.
    MessageLine line{};
    start_message(line, "severe", MESSAGE_INSUFFICIENT_MEMORY);
    add(line, severe_text(MESSAGE_INSUFFICIENT_MEMORY));
    write_line(line);
    write_traceback(nullptr);
    end_severe(MESSAGE_INSUFFICIENT_MEMORY);
}

void report_processor_exception(PlatformFault fault, const PlatformFaultContext* context) {
    MessageLine line{};
    // The fault is used as an index without a range check, so it must be one of the table's
    // entries. The first one reports 157 and exits with 0xC000009D.
    start_message(line, "severe", FAULT_MESSAGES[fault].number);
    add(line, FAULT_MESSAGES[fault].text);
    write_line(line);
    write_traceback(context);
    end_severe(FAULT_MESSAGES[fault].number);
}
