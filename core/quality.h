// How disturbed a measured point was: what the system counted of its
// measuring threads' lost turns and of the hypervisor's steal over the
// point's timed passes, and the verdict drawn from those counters against
// the bounds of config.h. Plain values: a record carries them between
// processes as bytes.
#ifndef MEMBW_CORE_QUALITY_H
#define MEMBW_CORE_QUALITY_H

#include <cstdint>
#include <string>

// Over one span of timed passes, summed over the measuring threads; a
// counter the system does not keep is -1.
struct PointCounters {
    int threads;
    double span_s;                 // wall time of the span
    int64_t involuntary_switches;  // the scheduler took a thread's processor
    int64_t wait_ns;               // runnable, waiting for a processor
    int64_t run_ns;                // on a processor
    int64_t steal_ticks;           // of the threads' processing units; -1 unknown
    int64_t total_ticks;
};

enum QualityVerdict { QUALITY_CLEAN, QUALITY_DISTURBED, QUALITY_UNKNOWN };

// The causes a point was found disturbed by, bits.
enum QualityCause : uint32_t {
    CAUSE_WAITED = 1u << 0,    // waited for a processor at least the bound's share of the span
    CAUSE_STOLEN = 1u << 1,    // the hypervisor's steal at least its bound
    CAUSE_SWITCHED = 1u << 2,  // no waiting time known; switches at least their bound a second
};

struct PointQuality {
    QualityVerdict verdict;
    uint32_t causes;
    double wait_share;   // of threads x span; -1 unknown
    double steal_share;  // of the units' ticks; -1 unknown
    double switches_per_second;  // a thread; -1 unknown
};

// The counters of a span that began with before and ended with after
// (each field the later less the earlier; unknown where either is).
PointCounters counters_between(const PointCounters& before, const PointCounters& after);

// The verdict on counters against the bounds given (config.h's by
// default): disturbed for any bound reached, unknown when the system kept
// none of the counters.
PointQuality judge_point(const PointCounters& counters, double wait_bound, double steal_bound,
                         double switches_bound);
PointQuality judge_point(const PointCounters& counters);

const char* verdict_name(QualityVerdict verdict);  // "clean", "disturbed", "unknown"
// Why, in words: "waited 38 % of the time for a CPU; 4.1 % steal"; "" when clean.
std::string quality_reason(const PointQuality& quality);

// The passes' seconds at the 10th, 50th and 90th percentiles (nearest
// rank) of count timings read at timings[0], timings[stride], ...
struct PassPercentiles {
    double p10, median, p90;
};
PassPercentiles pass_percentiles(const double* timings, int count, size_t stride);

#endif
