/*
 * Implements the platform calls over plain global variables, so that a test sets the input, clock
 * and failures beforehand and reads the captured output afterwards. The state outlives a test, so
 * reset() has to run before each scenario. Exits throw scripted::Exit, which unwinds through the
 * calling code to the test. The calls for large pages, stream takeover and event handlers do
 * nothing.
 */
#include "support/scripted_platform.h"

#include <cstring>

#include "platform/common.h"

namespace scripted {

// Empty until reset() or a test assigns it; reading the time before then would throw
// std::bad_function_call.
std::function<PlatformTime()> clock;
int clock_readings = 0;
std::string output;
std::string error_output;
int fail_output_with = 0;
int output_writes_before_failure = 0;
std::string input;
size_t input_position = 0;
int fail_input_with = 0;

void reset() {
    clock = [] { return PlatformTime{0, 0, 0, 0}; };
    clock_readings = 0;
    output.clear();
    error_output.clear();
    fail_output_with = 0;
    output_writes_before_failure = 0;
    input.clear();
    input_position = 0;
    fail_input_with = 0;
}

std::function<PlatformTime()> stepping_clock(PlatformTime start, int step_ms) {
    long long start_ms = ((start.hour * 60LL + start.minute) * 60 + start.second) * 1000 + start.millisecond;
    return [start_ms, step_ms]() mutable {
        // Wraps at midnight: from 23:59:59.900 with a step of 200 ms, the second reading is
        // 00:00:00.100.
        long long now = start_ms % 86400000LL;
        start_ms += step_ms;
        return PlatformTime{static_cast<int>(now / 3600000), static_cast<int>(now / 60000 % 60),
                            static_cast<int>(now / 1000 % 60), static_cast<int>(now % 1000)};
    };
}

}  // namespace scripted

void platform_local_time(PlatformTime* now) {
    ++scripted::clock_readings;
    *now = scripted::clock();
}

void platform_prefer_large_pages(void*, size_t) {}
void platform_avoid_large_pages(void*, size_t) {}

int platform_write(PlatformChannel channel, const char* bytes, size_t n) {
    // Error output is captured even while standard output is set to fail, so the message about
    // that failure can still be read.
    if (channel == PLATFORM_ERROR) {
        scripted::error_output.append(bytes, n);
        return 0;
    }
    if (scripted::fail_output_with != 0) {
        // The count stays at 0 once used up, so this write and each later one fail without storing
        // anything.
        if (scripted::output_writes_before_failure == 0) return scripted::fail_output_with;
        --scripted::output_writes_before_failure;
    }
    scripted::output.append(bytes, n);
    return 0;
}

long platform_read_input(char* buffer, size_t capacity, int* error) {
    // A set failure comes before any input still unread.
    if (scripted::fail_input_with != 0) {
        *error = scripted::fail_input_with;
        return -1;
    }
    size_t n = 0;
    while (n < capacity && scripted::input_position < scripted::input.size()) {
        char c = scripted::input[scripted::input_position++];
        buffer[n++] = c;
        // Stops after an LF, so a read gives at most one line even when more would fit.
        if (c == '\n') break;
    }
    return static_cast<long>(n);
}

size_t platform_error_text(int error, char* buffer, size_t capacity) {
    const char* text = std::strerror(error);
    return copy_cut_to_fit(buffer, capacity, text, std::strlen(text));
}

void platform_take_over_standard_streams() {}

void platform_exit(uint32_t status) { throw scripted::Exit{status, false}; }
void platform_exit_interrupted() { throw scripted::Exit{0, true}; }

void platform_install_event_handler(void (*)(PlatformEvent)) {}

// Calls the body directly and never the fault handler, so a thrown Exit passes straight through to
// the test.
void platform_run_guarded(void (*body)(), void (*)(PlatformFault, const PlatformFaultContext*)) { body(); }

int platform_backtrace(const PlatformFaultContext*, PlatformFrame* frames, int max) {
    // Only the image and address of one frame are filled in; the context and the other fields are
    // left alone.
    if (max < 1) return 0;
    std::strcpy(frames[0].image, "membw");
    frames[0].address = 0x1234ABCDu;
    return 1;
}
