// Run-time messages on standard error: a catalog of numbered texts, their
// layout ("membw: severe (38): error during write, unit -1, file CONOUT$"),
// the traceback that follows a severe message, and the end of the process.
#ifndef MEMBW_MESSAGES_H
#define MEMBW_MESSAGES_H

#include "platform/platform.h"

enum MessageNumber {
    MESSAGE_RECORD_TOO_LONG = 22,
    MESSAGE_END_OF_FILE = 24,
    MESSAGE_WRITE_ERROR = 38,
    MESSAGE_READ_ERROR = 39,
    MESSAGE_INSUFFICIENT_MEMORY = 41,
    MESSAGE_SYNTAX_ERROR = 59,
    MESSAGE_CONVERSION_ERROR = 64,
    MESSAGE_EVENT = 200,
};

// Standard output and standard input as the messages name them.
constexpr int OUTPUT_UNIT = -1;
constexpr const char* OUTPUT_FILE = "CONOUT$";
constexpr int INPUT_UNIT = -4;
constexpr const char* INPUT_FILE = "CONIN$";

// Lays out the lines that must be written where nothing may be prepared
// (the event handler). Call once at start-up, before events are taken.
void prepare_messages();

// The prepared one-line message 200 for an event, with its CR LF.
const char* event_message(PlatformEvent event, size_t* length);

// A failed write of standard output: the platform-error line, message 38
// for unit -1 "CONOUT$", the traceback, and the end of the process.
[[noreturn]] void report_write_failure(int platform_error);

// A failed entry from standard input: message number for unit -4
// "CONIN$", preceded by the platform-error line when platform_error is not
// 0, then the traceback and the end of the process.
[[noreturn]] void report_input_failure(int number, int platform_error);

// The system refused the memory of the arrays: message 41, the traceback,
// the end of the process.
[[noreturn]] void report_memory_failure();

// A processor exception while the driver runs: its message, the traceback
// from the faulting instruction, the end of the process. Safe in a signal
// handler.
[[noreturn]] void report_processor_exception(PlatformFault fault, const PlatformFaultContext* context);

#endif
