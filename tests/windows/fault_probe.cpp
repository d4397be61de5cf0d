// Runs one processor fault under the guard, as the driver would meet it:
//   fault_probe access|divide|illegal|stack|in-page
// The fault's run-time message and traceback go to standard error, and the
// process ends with its status. In-page errors need a failing paging device,
// so that one is raised by hand.
#include <cstring>

#include "platform/platform.h"
#include "shell/messages.h"

#include <windows.h>

namespace {

const char* chosen = "";
volatile int zero = 0;
volatile int one = 1;
int* volatile nowhere = nullptr;

// Not inlined, so that the traceback shows the chain of callers.
__attribute__((noinline)) int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (zero == 12345) return 0;  // never: zero stays 0, but the compiler cannot know
    return recurse(depth + 1) + frame[0];
}

__attribute__((noinline)) void fault() {
    if (std::strcmp(chosen, "access") == 0) *nowhere = 1;
    if (std::strcmp(chosen, "divide") == 0) zero = one / zero;
    if (std::strcmp(chosen, "illegal") == 0) __builtin_trap();
    if (std::strcmp(chosen, "stack") == 0) zero = recurse(0);
    if (std::strcmp(chosen, "in-page") == 0) RaiseException(STATUS_IN_PAGE_ERROR, 0, 0, nullptr);
}

__attribute__((noinline)) void body() {
    fault();
    const char none[] = "no fault\r\n";
    platform_write(PLATFORM_OUTPUT, none, sizeof none - 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) chosen = argv[1];
    prepare_messages();
    platform_run_guarded(body, report_processor_exception);
    platform_exit(0);
}
