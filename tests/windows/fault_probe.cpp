// A stand-in for the benchmark run that commits the processor exception
// named by MEMBW_FAULT, so that the real start-up and guard report it:
// null-store, divide, in-page, trap or recursion; without one it writes a
// line and returns. In-page errors need a failing paging device, so that
// one is raised by hand.
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

#include <windows.h>

namespace {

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

__attribute__((noinline)) void fault(const char* chosen) {
    if (std::strcmp(chosen, "null-store") == 0) *nowhere = 1;
    if (std::strcmp(chosen, "divide") == 0) zero = one / zero;
    if (std::strcmp(chosen, "trap") == 0) __builtin_trap();
    if (std::strcmp(chosen, "recursion") == 0) zero = recurse(0);
    if (std::strcmp(chosen, "in-page") == 0) RaiseException(STATUS_IN_PAGE_ERROR, 0, 0, nullptr);
}

}  // namespace

void run_benchmark() {
    const char* chosen = std::getenv("MEMBW_FAULT");
    fault(chosen != nullptr ? chosen : "");
    const char none[] = "no fault\r\n";
    platform_write(PLATFORM_OUTPUT, none, sizeof none - 1);
}
