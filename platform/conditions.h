// How the system was set while a program measured: its load, the kernel's
// settings that change what memory measurements give, as text a document
// can carry.
#ifndef MEMBW_PLATFORM_CONDITIONS_H
#define MEMBW_PLATFORM_CONDITIONS_H

#include <string>

struct PlatformLoad {
    double averages[3];  // over 1, 5 and 15 minutes; -1 unknown
    int runnable;        // tasks runnable or running now, on every processor; -1 unknown
};
PlatformLoad platform_load();

// The kernel's transparent huge page mode ("always", "madvise", "never"),
// its clock source ("tsc", "kvm-clock", ...), and the frequency governor
// of processing unit 0 ("performance", ...): "" where the system shows none.
std::string platform_large_page_mode();
std::string platform_clock_source();
std::string platform_frequency_governor();

#endif
