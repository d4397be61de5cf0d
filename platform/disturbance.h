// What took the processors from a measurement: the counters the system keeps
// of a thread's lost turns and of the time a hypervisor took, read before and
// after a span of timed passes and compared.
#ifndef MEMBW_PLATFORM_DISTURBANCE_H
#define MEMBW_PLATFORM_DISTURBANCE_H

#include <cstdint>

// The calling thread's counters so far; a field the system does not keep
// is -1.
struct PlatformThreadCounters {
    int64_t involuntary_switches;  // times the scheduler took its processor from it
    int64_t run_ns;                // on a processor
    int64_t wait_ns;               // runnable, waiting for a processor
};
PlatformThreadCounters platform_thread_counters();

// Clock ticks the system counted on some processing units so far: all of
// them, and those a hypervisor ran something else on (steal).
struct PlatformProcessorTicks {
    uint64_t total;
    uint64_t steal;
};
// Of the units[count] given (operating-system indices), or of every unit when
// count is 0. False when the system does not tell (ticks then zero).
bool platform_processor_ticks(const int* units, int count, PlatformProcessorTicks* ticks);

#endif
