/*
 * Turns counters read at both ends of a span into shares, a verdict and its wording, and timings
 * into percentiles. counters_between takes the differences, judge_point relates them to the
 * threads' time and sets the cause bits, and quality_reason words those bits. A value of -1 means
 * unknown from start to end, so it must never be added or divided as if it were a count.
 */
#include "core/quality.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "config.h"

namespace {

// A counter that went backwards is unknown too: 5 to 9 gives 4, while 9 to 5 or -1 to 9 gives -1.
int64_t difference(int64_t before, int64_t after) {
    return before < 0 || after < 0 || after < before ? -1 : after - before;
}

std::string percent_text(double share) {
    char text[32];
    const double percent = 100.0 * share;
    // One decimal below ten percent, none from there on: 0.041 gives "4.1" and 0.38 gives "38".
    std::snprintf(text, sizeof text, percent < 10.0 ? "%.1f" : "%.0f", percent);
    return text;
}

}  // namespace

PointCounters counters_between(const PointCounters& before, const PointCounters& after) {
    // The copy carries over the thread count of the later reading; the fields below are then
    // replaced by differences.
    PointCounters span = after;
    span.span_s = after.span_s - before.span_s;
    span.involuntary_switches = difference(before.involuntary_switches, after.involuntary_switches);
    span.wait_ns = difference(before.wait_ns, after.wait_ns);
    span.run_ns = difference(before.run_ns, after.run_ns);
    span.steal_ticks = difference(before.steal_ticks, after.steal_ticks);
    span.total_ticks = difference(before.total_ticks, after.total_ticks);
    return span;
}

PointQuality judge_point(const PointCounters& counters, double wait_bound, double steal_bound,
                         double switches_bound) {
    PointQuality quality{QUALITY_UNKNOWN, 0, -1.0, -1.0, -1.0};
    // The counters are sums over the threads, so the span is multiplied by their number: 4 threads
    // over 2 s make 8 thread-seconds, and 3.04e9 ns of waiting is a share of 0.38.
    const double thread_seconds = counters.span_s * std::max(1, counters.threads);
    if (thread_seconds > 0.0) {
        if (counters.wait_ns >= 0) quality.wait_share = 1.0e-9 * static_cast<double>(counters.wait_ns) / thread_seconds;
        if (counters.involuntary_switches >= 0)
            quality.switches_per_second = static_cast<double>(counters.involuntary_switches) / thread_seconds;
    }
    if (counters.steal_ticks >= 0 && counters.total_ticks > 0)
        quality.steal_share = static_cast<double>(counters.steal_ticks) / static_cast<double>(counters.total_ticks);
    // An unknown share is -1 and so stays below a bound of 0 or more.
    if (quality.wait_share >= wait_bound) quality.causes |= CAUSE_WAITED;
    if (quality.steal_share >= steal_bound) quality.causes |= CAUSE_STOLEN;
    // Switches stand in for the waiting time and count only when that is unknown.
    if (quality.wait_share < 0.0 && quality.switches_per_second >= switches_bound) quality.causes |= CAUSE_SWITCHED;
    // One known counter is enough for a verdict other than unknown.
    const bool known = quality.wait_share >= 0.0 || quality.steal_share >= 0.0 || quality.switches_per_second >= 0.0;
    quality.verdict = quality.causes != 0 ? QUALITY_DISTURBED : known ? QUALITY_CLEAN : QUALITY_UNKNOWN;
    return quality;
}

PointQuality judge_point(const PointCounters& counters) {
    return judge_point(counters, MEMBW_QUALITY_WAIT_SHARE, MEMBW_QUALITY_STEAL_SHARE,
                       MEMBW_QUALITY_SWITCHES_PER_SECOND);
}

const char* verdict_name(QualityVerdict verdict) {
    switch (verdict) {
    case QUALITY_CLEAN: return "clean";
    case QUALITY_DISTURBED: return "disturbed";
    case QUALITY_UNKNOWN: break;
    }
    return "unknown";
}

std::string quality_reason(const PointQuality& quality) {
    std::string reason;
    const auto add = [&](const std::string& text) { reason += (reason.empty() ? "" : "; ") + text; };
    if (quality.causes & CAUSE_WAITED) add("waited " + percent_text(quality.wait_share) + " % of the time for a CPU");
    if (quality.causes & CAUSE_STOLEN) add(percent_text(quality.steal_share) + " % steal");
    if (quality.causes & CAUSE_SWITCHED) {
        char text[64];
        std::snprintf(text, sizeof text, "%.0f involuntary context switches a second", quality.switches_per_second);
        add(text);
    }
    if (quality.verdict == QUALITY_UNKNOWN) add("the system keeps no counters of it");
    return reason;
}

PassPercentiles pass_percentiles(const double* timings, int count, size_t stride) {
    if (count <= 0) return PassPercentiles{0.0, 0.0, 0.0};
    std::vector<double> sorted(static_cast<size_t>(count));
    // Copied out so that sorting leaves the caller's timings in their order.
    for (int k = 0; k < count; ++k) sorted[static_cast<size_t>(k)] = timings[static_cast<size_t>(k) * stride];
    std::sort(sorted.begin(), sorted.end());
    const auto rank = [&](double q) {
        // For 5 timings the 10th percentile is ceil(0.5) - 1 = index 0, the median ceil(2.5) - 1 =
        // index 2 and the 90th ceil(4.5) - 1 = index 4. The clamp keeps rounding from leaving the
        // array.
        const int at = static_cast<int>(std::ceil(q * count)) - 1;
        return sorted[static_cast<size_t>(std::clamp(at, 0, count - 1))];
    };
    return PassPercentiles{rank(0.10), rank(0.50), rank(0.90)};
}
