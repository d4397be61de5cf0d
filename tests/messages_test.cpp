// The run-time messages byte for byte: their lines, the traceback's
// columns, the statuses they end with, and the console-event handler.
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "shell/messages.h"
#include "shell/startup.h"
#include "support/scripted_platform.h"

namespace {

// The scripted platform's one frame, in the traceback's columns.
const std::string TRACEBACK =
    "Image              PC        Routine            Line        Source             \r\n"
    "membw              1234ABCD  Unknown               Unknown  Unknown\r\n";

// Runs the report and catches the scripted::Exit that the scripted platform_exit or
// platform_exit_interrupted throws, so a call that would end the process yields its status
// instead. A report that returns is recorded as a failure, and the zeroed Exit lets the test go on
// to its own comparisons.
template <typename Report>
scripted::Exit exit_of(Report report) {
    try {
        report();
    } catch (const scripted::Exit& exit) {
        return exit;
    }
    ADD_FAILURE() << "the report returned";
    return {};
}

class Messages : public ::testing::Test {
protected:
    void SetUp() override {
        scripted::reset();
        // The texts are prepared once per test, and the later scripted::reset() calls inside the
        // loops clear only the scripted platform's state, so one preparation has to serve every
        // case.
        prepare_messages();
    }
};

TEST_F(Messages, FailedWriteGivesThePlatformLineMessage38AndTheTraceback) {
    scripted::Exit exit = exit_of([] { report_write_failure(EPIPE); });
    EXPECT_EQ(scripted::error_output,
              "membw: Broken pipe\r\n"
              "membw: severe (38): error during write, unit -1, file CONOUT$\r\n" + TRACEBACK);
    // The status is 0xC0000000 plus the message number: 38 is 0x26, hence 0xC0000026.
    EXPECT_EQ(exit.status, 0xC0000026u);
    EXPECT_FALSE(exit.interrupted);
}

// An error number of 0 means the platform has nothing to add, so the output starts at the severe
// line. With EIO the platform's text comes first, on a line of its own.
TEST_F(Messages, InputFailuresNameUnitMinus4AndThePlatformLineOnlyWithAnError) {
    struct Case {
        int number;
        int platform_error;
        const char* lines;
    } cases[] = {
        {24, 0, "membw: severe (24): end-of-file during read, unit -4, file CONIN$\r\n"},
        {39, EIO, "membw: Input/output error\r\nmembw: severe (39): error during read, unit -4, file CONIN$\r\n"},
        {59, 0, "membw: severe (59): list-directed I/O syntax error, unit -4, file CONIN$\r\n"},
        {64, 0, "membw: severe (64): input conversion error, unit -4, file CONIN$\r\n"},
        {22, 0, "membw: severe (22): input record too long, unit -4, file CONIN$\r\n"},
    };
    for (const Case& c : cases) {
        // Error output is appended to, so without this the second case would be compared with the
        // first one's text as well.
        scripted::reset();
        scripted::Exit exit = exit_of([&] { report_input_failure(c.number, c.platform_error); });
        EXPECT_EQ(scripted::error_output, c.lines + TRACEBACK) << c.number;
        EXPECT_EQ(exit.status, 0xC0000000u + static_cast<unsigned>(c.number));
    }
}

// The statuses follow the same sum as the other severe messages, written out here: 157 is 0x9D,
// giving 0xC000009D, and 170 is 0xAA, giving 0xC00000AA.
TEST_F(Messages, ProcessorExceptionsHaveTheirTextsAndNumbers) {
    struct Case {
        PlatformFault fault;
        const char* line;
        uint32_t status;
    } cases[] = {
        {PLATFORM_FAULT_ACCESS_VIOLATION, "membw: severe (157): Program Exception - access violation\r\n", 0xC000009D},
        {PLATFORM_FAULT_INTEGER_DIVIDE_BY_ZERO, "membw: severe (164): Program Exception - integer divide by zero\r\n",
         0xC00000A4},
        {PLATFORM_FAULT_IN_PAGE_ERROR, "membw: severe (167): Program Exception - in page error\r\n", 0xC00000A7},
        {PLATFORM_FAULT_ILLEGAL_INSTRUCTION, "membw: severe (168): Program Exception - illegal instruction\r\n",
         0xC00000A8},
        {PLATFORM_FAULT_STACK_OVERFLOW, "membw: severe (170): Program Exception - stack overflow\r\n", 0xC00000AA},
    };
    for (const Case& c : cases) {
        scripted::reset();
        // A null context is enough, because the scripted backtrace ignores it and gives its one
        // frame.
        scripted::Exit exit = exit_of([&] { report_processor_exception(c.fault, nullptr); });
        EXPECT_EQ(scripted::error_output, c.line + TRACEBACK);
        EXPECT_EQ(exit.status, c.status);
    }
}

// These messages carry no traceback. The interrupt ends through platform_exit_interrupted, for
// which the scripted platform reports status 0 and interrupted set; the other two end through
// platform_exit with 1 and 2.
TEST_F(Messages, EachConsoleEventWritesItsOneLineAndEndsAsItShould) {
    struct Case {
        PlatformEvent event;
        const char* line;
        uint32_t status;
        bool interrupted;
    } cases[] = {
        {EVENT_INTERRUPT, "membw: error (200): program aborting due to control-C event\r\n", 0, true},
        {EVENT_BREAK, "membw: error (200): program aborting due to control-BREAK event\r\n", 1, false},
        {EVENT_CLOSE, "membw: error (200): program aborting due to window-CLOSE event\r\n", 2, false},
    };
    for (const Case& c : cases) {
        size_t length;
        const char* prepared = event_message(c.event, &length);
        // The text is taken by its returned length, not up to a terminator, so a wrong length
        // fails here even if the bytes are right.
        EXPECT_EQ(std::string(prepared, length), c.line);
        scripted::reset();
        scripted::Exit exit = exit_of([&] { handle_console_event(c.event); });
        EXPECT_EQ(scripted::error_output, c.line);
        EXPECT_EQ(exit.status, c.status);
        EXPECT_EQ(exit.interrupted, c.interrupted);
    }
}

}  // namespace
