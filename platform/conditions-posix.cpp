// Linux: /proc/loadavg and the kernel's settings under /sys.
#include "platform/conditions.h"

#include <cstdio>
#include <fstream>

namespace {

// The file's first line, its ends trimmed; "" when it cannot be read.
std::string first_line(const char* path) {
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line)) return "";
    const size_t first = line.find_first_not_of(" \t");
    const size_t last = line.find_last_not_of(" \t\r");
    // Both positions count from 0, so " tsc " gives first 1 and last 3, a length of 3; a blank
    // line has no first.
    return first == std::string::npos ? "" : line.substr(first, last - first + 1);
}

}  // namespace

PlatformLoad platform_load() {
    PlatformLoad load{{-1.0, -1.0, -1.0}, -1};
    const std::string line = first_line("/proc/loadavg");
    double one = 0.0, five = 0.0, fifteen = 0.0;
    int runnable = 0, tasks = 0;
    // An empty line makes sscanf return EOF, which is negative, so both tests below fail and the
    // -1 values stay. "0.52 0.58 0.59 3/467 12345" gives 5; the last number is left unread.
    const int got = std::sscanf(line.c_str(), "%lf %lf %lf %d/%d", &one, &five, &fifteen, &runnable, &tasks);
    if (got >= 3) load.averages[0] = one, load.averages[1] = five, load.averages[2] = fifteen;
    // tasks is read only to prove that the "3/467" pair was whole.
    if (got == 5) load.runnable = runnable;
    return load;
}

std::string platform_large_page_mode() {
    // "always [madvise] never": the mode in force is bracketed.
    const std::string line = first_line("/sys/kernel/mm/transparent_hugepage/enabled");
    const size_t open = line.find('['), close = line.find(']');
    // In the example open is 7 and close 15, so 7 characters are kept. Brackets in the wrong order
    // would wrap the unsigned length.
    return open == std::string::npos || close == std::string::npos || close < open ? ""
                                                                                    : line.substr(open + 1, close - open - 1);
}

std::string platform_clock_source() {
    return first_line("/sys/devices/system/clocksource/clocksource0/current_clocksource");
}

std::string platform_frequency_governor() {
    // Without cpufreq support the file does not exist, and first_line turns that into "".
    return first_line("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor");
}
