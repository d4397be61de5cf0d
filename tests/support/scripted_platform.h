// A platform layer for tests: a scripted clock, captured output, scripted
// input, and an exit that throws instead of ending the test process.
#ifndef MEMBW_SCRIPTED_PLATFORM_H
#define MEMBW_SCRIPTED_PLATFORM_H

#include <cstdint>
#include <functional>
#include <string>

#include "platform/platform.h"

namespace scripted {

// Thrown by platform_exit and platform_exit_interrupted.
struct Exit {
    uint32_t status;
    bool interrupted;
};

// Called for every reading of the local time.
extern std::function<PlatformTime()> clock;
extern int clock_readings;

// What was written, by channel.
extern std::string output;
extern std::string error_output;
// When not 0, writes to standard output fail with this error number once
// this many writes have succeeded.
extern int fail_output_with;
extern int output_writes_before_failure;

// Standard input; at its end reads return 0. When not 0, reads fail with
// this error number instead.
extern std::string input;
extern size_t input_position;
extern int fail_input_with;

// Back to an empty state and a clock stopped at midnight.
void reset();

// A clock stepping `step_ms` milliseconds on every reading from start.
std::function<PlatformTime()> stepping_clock(PlatformTime start, int step_ms);

}  // namespace scripted

#endif
