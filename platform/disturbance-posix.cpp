// Linux: getrusage(RUSAGE_THREAD) for the switches, the thread's
// schedstat for its time on and waiting for a processor, /proc/stat for
// the hypervisor's steal.
#include "platform/disturbance.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/sweep_services.h"

namespace {

// The whole of a small file of /proc into text[capacity], ended by a zero;
// its length, or -1.
long read_small_file(const char* path, char* text, size_t capacity) {
    int error = 0;
    const long length = platform_read_file(path, text, capacity - 1, &error);
    text[length < 0 ? 0 : length] = '\0';
    return length;
}

}  // namespace

PlatformThreadCounters platform_thread_counters() {
    PlatformThreadCounters counters{-1, -1, -1};
    struct rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) == 0) counters.involuntary_switches = usage.ru_nivcsw;
    // "run_ns wait_ns timeslices", kept where the kernel has scheduler statistics.
    char text[128];
    if (read_small_file("/proc/thread-self/schedstat", text, sizeof text) > 0) {
        char* end = nullptr;
        const long long run = std::strtoll(text, &end, 10);
        if (end != text) {
            char* after = nullptr;
            const long long wait = std::strtoll(end, &after, 10);
            if (after != end) {
                counters.run_ns = run;
                counters.wait_ns = wait;
            }
        }
    }
    return counters;
}

bool platform_processor_ticks(const int* units, int count, PlatformProcessorTicks* ticks) {
    *ticks = PlatformProcessorTicks{0, 0};
    // A line per processing unit and one for all: 1 MiB holds thousands.
    constexpr size_t CAPACITY = size_t(1) << 20;
    static char text[CAPACITY];
    if (read_small_file("/proc/stat", text, CAPACITY) <= 0) return false;
    bool found = false;
    for (char* line = text; line != nullptr && *line != '\0';) {
        char* next = std::strchr(line, '\n');
        if (next != nullptr) *next++ = '\0';
        if (std::strncmp(line, "cpu", 3) == 0) {
            char* fields = line + 3;
            bool wanted = false;
            if (*fields == ' ') {
                wanted = count == 0;
            } else {
                char* end = nullptr;
                const long unit = std::strtol(fields, &end, 10);
                wanted = end != fields && count > 0 && std::find(units, units + count, static_cast<int>(unit)) != units + count;
                fields = end;
            }
            if (wanted) {
                // user nice system idle iowait irq softirq steal guest guest_nice:
                // guest time is counted in user already.
                uint64_t values[8] = {};
                char* at = fields;
                int read_fields = 0;
                for (; read_fields < 8; ++read_fields) {
                    char* end = nullptr;
                    const unsigned long long value = std::strtoull(at, &end, 10);
                    if (end == at) break;
                    values[read_fields] = value;
                    at = end;
                }
                if (read_fields >= 4) {
                    for (int i = 0; i < read_fields; ++i) ticks->total += values[i];
                    ticks->steal += values[7];
                    found = true;
                }
            }
        }
        line = next;
    }
    return found;
}
