// What the process does before the benchmark runs, and the console events
// that end it.
#ifndef MEMBW_STARTUP_H
#define MEMBW_STARTUP_H

#include "platform/platform.h"

// Takes over the standard streams, sets the floating-point environment and
// installs the console-event handler, in that order.
void start_up();

// Writes the event's one-line message 200 and ends the process: an
// interrupt as the platform ends interrupted programs, a break with status
// 1, a close with 2. Runs in signal (event) context: it uses only text
// prepared by start_up, platform_write and the platform_exit routines.
[[noreturn]] void handle_console_event(PlatformEvent event);

#endif
