// A stand-in for the benchmark run that commits the processor exception
// named by MEMBW_FAULT, so that the real start-up and guard report it:
// null-store, divide, in-page, trap or recursion; without one it writes a
// line and returns. Each fault sits in a routine of its own, kept out of
// line, so that the traceback's first frame can be checked against it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

volatile int zero = 0;
volatile int one = 1;
int* volatile nowhere = nullptr;
volatile bool keep_going = true;
volatile int sink;

__attribute__((noinline)) void store_through_null_pointer() { *nowhere = 1; }

__attribute__((noinline)) void trap() { __builtin_trap(); }

__attribute__((noinline)) void divide_by_zero() { sink = one / zero; }

__attribute__((noinline)) int recurse(int depth) {
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    if (keep_going) return recurse(depth + 1) + frame[0];
    return frame[0];
}

#ifdef _WIN32
// In-page errors need a failing paging device: raised by hand, inside the
// system's code.
__attribute__((noinline)) int read_past_end_of_file() {
    RaiseException(STATUS_IN_PAGE_ERROR, 0, 0, nullptr);
    return -1;
}
#else
// A read from a mapped page that its file no longer backs.
__attribute__((noinline)) int read_past_end_of_file() {
    FILE* file = std::tmpfile();
    if (file == nullptr || ftruncate(fileno(file), 0) != 0) return -1;
    long page = sysconf(_SC_PAGESIZE);
    void* map = mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_SHARED, fileno(file), 0);
    if (map == MAP_FAILED) return -1;
    return *static_cast<volatile char*>(map);
}
#endif

}  // namespace

void run_benchmark() {
    const char* fault = std::getenv("MEMBW_FAULT");
    if (fault != nullptr) {
        if (std::strcmp(fault, "null-store") == 0) store_through_null_pointer();
        if (std::strcmp(fault, "trap") == 0) trap();
        if (std::strcmp(fault, "divide") == 0) divide_by_zero();
        if (std::strcmp(fault, "recursion") == 0) recurse(0);
        if (std::strcmp(fault, "in-page") == 0) read_past_end_of_file();
    }
    const char none[] = "no fault\r\n";
    platform_write(PLATFORM_OUTPUT, none, sizeof none - 1);
}
