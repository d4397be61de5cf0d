// The levels of a memory hierarchy as a measured curve shows them: the
// curve (bandwidth or latency against the bytes a kernel or chain touches)
// cut into plateaus, flat stretches in which the value hardly changes, and
// the knee between two plateaus placed where the curve crosses half way
// (in ratio) from one plateau's value to the next. A pure function of the
// points, so that it can be tried on made-up curves.
#ifndef MEMBW_CORE_LEVELS_H
#define MEMBW_CORE_LEVELS_H

#include <cstddef>
#include <cstdint>
#include <vector>

struct CurvePoint {
    int64_t bytes;  // ascending, no repeats
    double value;   // > 0
};

struct Plateau {
    int first;     // index of its first and last point in the curve
    int last;
    double value;  // the median of its points
    // Where the curve leaves it for the next plateau: the bytes at which
    // it crosses the geometric mean of the two plateaus' values (0 for the
    // last plateau).
    int64_t knee_bytes;
};

// The plateaus of curve in order of size. Two neighbouring stretches are
// one plateau unless their values differ by more than min_step (0.25: by
// more than 25 %); a stretch of fewer than min_points points is taken for
// the slope between plateaus, not a level, unless it is the first or the
// last. Points with a value of 0 or less are skipped. Empty for an empty
// curve.
std::vector<Plateau> find_plateaus(const std::vector<CurvePoint>& curve, double min_step, int min_points);

// find_plateaus, then only the steps that can be told from noise: two
// neighbouring plateaus are one unless their values differ by more than
// both min_step and the noise of each, the median spread of its points
// (spreads[i] that of curve[i]: the slowest timed pass over the fastest,
// less 1), again after each round of joining.
std::vector<Plateau> find_plateaus_beyond_noise(const std::vector<CurvePoint>& curve, const std::vector<double>& spreads,
                                                double min_step, int min_points);

// The levels of a latency curve (chain size against nanoseconds a load),
// which rises from level to level and, past the caches, goes on rising as
// the page walks grow: the plateaus of its rising envelope (best_envelope),
// at the least step from min_step up (half as much again each time, up to
// 2: three times the latency) that leaves at most most_levels of them, so
// that the largest steps are the levels; then every plateau that starts at
// tail_bytes or later is one with the one before it (no cache is that
// large: the latency still rising there is not another level). Plateau
// indices are those of curve.
std::vector<Plateau> find_latency_plateaus(const std::vector<CurvePoint>& curve, double min_step, size_t most_levels,
                                           int64_t tail_bytes);

// The curve as the machine can do it: each point's value the best measured
// at its size or any larger one (the highest for a falling curve such as
// bandwidth, the lowest for a rising one such as latency). Another process
// only ever makes a timing worse, so a point below its larger neighbours
// is its noise, not a level.
std::vector<CurvePoint> best_envelope(const std::vector<CurvePoint>& curve, bool falling);

// The value of curve at bytes, interpolated on logarithmic scales between
// the two points around it (the end points' values beyond them); 0 for an
// empty curve.
double value_at(const std::vector<CurvePoint>& curve, int64_t bytes);

#endif
