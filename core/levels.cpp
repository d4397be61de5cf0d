/*
 * Cuts a measured curve into flat stretches and places a knee between neighbours. find_plateaus
 * does the base work: flat_runs splits the usable points into runs, short inner runs are dropped,
 * close neighbours are joined and place_knees interpolates the crossings.
 * find_plateaus_beyond_noise and find_latency_plateaus start from its result and join further, by
 * the points' spreads or by a growing step. Where a filtered copy of the points is used, plateau
 * indices are mapped back to the caller's curve last, after the code that reads the copy.
 */
#include "core/levels.h"

#include <algorithm>
#include <cmath>

namespace {

// For an even count the geometric mean of the two middle values, in keeping with levels compared
// by ratio: 10 and 40 give 20. Needs first <= last, as an empty range has no middle to read.
double median(const std::vector<CurvePoint>& curve, int first, int last) {
    std::vector<double> values;
    for (int i = first; i <= last; ++i) values.push_back(curve[static_cast<size_t>(i)].value);
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : std::sqrt(values[n / 2 - 1] * values[n / 2]);
}

// Within [first, last]: the longest run of points whose largest value is
// at most ratio times their smallest (the first of the longest), pushed
// into *runs, then the same on either side of it.
void flat_runs(const std::vector<CurvePoint>& curve, int first, int last, double ratio,
               std::vector<std::pair<int, int>>* runs) {
    if (first > last) return;
    int best_first = first;
    int best_last = first;
    for (int i = first; i <= last; ++i) {
        double low = curve[static_cast<size_t>(i)].value;
        double high = low;
        for (int j = i; j <= last; ++j) {
            low = std::min(low, curve[static_cast<size_t>(j)].value);
            high = std::max(high, curve[static_cast<size_t>(j)].value);
            // More points can lower low or raise high but undo neither, so no longer run from i
            // can pass once this one fails.
            if (high > ratio * low) break;
            if (j - i > best_last - best_first) {
                best_first = i;
                best_last = j;
            }
        }
    }
    // Left part, this run, right part: the runs come out in order of size without gaps. With ratio
    // 1.25, the values 10, 10.5, 20, 40, 41, 40 give (0,1), (2,2), (3,5), although (3,5) is found
    // first.
    flat_runs(curve, first, best_first - 1, ratio, runs);
    runs->emplace_back(best_first, best_last);
    flat_runs(curve, best_last + 1, last, ratio, runs);
}

// The bytes between points from and to where the curve crosses target,
// on logarithmic scales; the first crossing, or the point nearest to it.
int64_t crossing(const std::vector<CurvePoint>& curve, int from, int to, double target) {
    const double goal = std::log(target);
    for (int i = from; i < to; ++i) {
        const CurvePoint& a = curve[static_cast<size_t>(i)];
        const CurvePoint& b = curve[static_cast<size_t>(i + 1)];
        const double ya = std::log(a.value) - goal;
        const double yb = std::log(b.value) - goal;
        if (ya == 0.0) return a.bytes;
        // Both ends lie on the same side, so no crossing here. yb == 0 is let through and gives t
        // = 1, the point b; ya == 0 has returned already, so ya - yb below is not 0.
        if ((ya < 0.0) == (yb < 0.0) && yb != 0.0) continue;
        // From 1 MiB at 100 to 4 MiB at 25 with target 50, ya is ln 2 and yb is -ln 2, so t is 0.5
        // and the result is 2 MiB.
        const double t = ya / (ya - yb);
        const double la = std::log(static_cast<double>(a.bytes));
        const double lb = std::log(static_cast<double>(b.bytes));
        return static_cast<int64_t>(std::llround(std::exp(la + t * (lb - la))));
    }
    return curve[static_cast<size_t>(to)].bytes;
}

// The middle of values (the mean of the two middle ones for an even count).
double middle_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An arithmetic mean, unlike median above: a spread may be 0, and a geometric mean would then
    // hide the other value. 0 and 0.2 give 0.1.
    return n == 0 ? 0.0 : n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Each plateau's knee on curve, whose values are all above 0.
void place_knees(const std::vector<CurvePoint>& curve, std::vector<Plateau>* plateaus) {
    for (size_t p = 0; p < plateaus->size(); ++p) {
        Plateau& plateau = (*plateaus)[p];
        plateau.knee_bytes = p + 1 == plateaus->size()
                                 ? 0
                                 : crossing(curve, plateau.last, (*plateaus)[p + 1].first,
                                            std::sqrt(plateau.value * (*plateaus)[p + 1].value));
    }
}

}  // namespace

std::vector<Plateau> find_plateaus_beyond_noise(const std::vector<CurvePoint>& measured,
                                                const std::vector<double>& spreads, double min_step, int min_points) {
    // The measured points and their spreads; plateau indices are into these
    // until the end.
    std::vector<CurvePoint> curve;
    std::vector<double> noise_of_point;
    std::vector<int> index;
    for (size_t i = 0; i < measured.size(); ++i)
        if (measured[i].value > 0.0 && std::isfinite(measured[i].value)) {
            curve.push_back(measured[i]);
            noise_of_point.push_back(i < spreads.size() && spreads[i] > 0.0 ? spreads[i] : 0.0);
            index.push_back(static_cast<int>(i));
        }
    std::vector<Plateau> plateaus = find_plateaus(curve, min_step, min_points);
    const auto noise = [&](const Plateau& plateau) {
        return middle_of(std::vector<double>(noise_of_point.begin() + plateau.first,
                                             noise_of_point.begin() + plateau.last + 1));
    };
    // A round that joins something leaves fewer plateaus, so the loop ends. A joined plateau has a
    // new value and noise, so its neighbours are compared again.
    for (bool joined = true; joined && plateaus.size() > 1;) {
        // Every step decided on the plateaus as they stand, then joined at once.
        std::vector<bool> real(plateaus.size(), true);
        joined = false;
        for (size_t p = 1; p < plateaus.size(); ++p) {
            const double a = plateaus[p - 1].value;
            const double b = plateaus[p].value;
            // With values 100 and 130, min_step 0.25 and noises 0.1 and 0.4, least is 1.4: 130
            // does not exceed 140, so the two are joined.
            const double least = 1.0 + std::max({min_step, noise(plateaus[p - 1]), noise(plateaus[p])});
            real[p] = std::max(a, b) > least * std::min(a, b);
            joined = joined || !real[p];
        }
        std::vector<Plateau> kept;
        for (size_t p = 0; p < plateaus.size(); ++p) {
            if (p > 0 && !real[p]) kept.back().last = plateaus[p].last;
            else kept.push_back(plateaus[p]);
        }
        for (Plateau& plateau : kept) plateau.value = median(curve, plateau.first, plateau.last);
        plateaus = kept;
    }
    // The knees from find_plateaus belong to the plateaus before joining, so they are placed anew,
    // while the indices still point into curve.
    place_knees(curve, &plateaus);
    for (Plateau& plateau : plateaus) {
        plateau.first = index[static_cast<size_t>(plateau.first)];
        plateau.last = index[static_cast<size_t>(plateau.last)];
    }
    return plateaus;
}

std::vector<Plateau> find_plateaus(const std::vector<CurvePoint>& measured, double min_step, int min_points) {
    std::vector<CurvePoint> curve;
    for (const CurvePoint& point : measured)
        if (point.value > 0.0 && std::isfinite(point.value)) curve.push_back(point);
    std::vector<Plateau> plateaus;
    if (curve.empty()) return plateaus;
    const int n = static_cast<int>(curve.size());
    std::vector<std::pair<int, int>> runs;
    flat_runs(curve, 0, n - 1, 1.0 + min_step, &runs);
    for (size_t r = 0; r < runs.size(); ++r) {
        const bool end = r == 0 || r + 1 == runs.size();
        if (!end && runs[r].second - runs[r].first + 1 < min_points) continue;  // a slope between levels
        plateaus.push_back(Plateau{runs[r].first, runs[r].second, median(curve, runs[r].first, runs[r].second), 0});
    }
    // Neighbours that a stray point cut apart are one level.
    for (size_t p = 1; p < plateaus.size();) {
        const double a = plateaus[p - 1].value;
        const double b = plateaus[p].value;
        if (std::max(a, b) <= (1.0 + min_step) * std::min(a, b)) {
            // Points of dropped runs between the two now fall inside the joined plateau and count
            // in its median. p stays put, since the new value must be compared with the next
            // neighbour.
            plateaus[p - 1].last = plateaus[p].last;
            plateaus[p - 1].value = median(curve, plateaus[p - 1].first, plateaus[p - 1].last);
            plateaus.erase(plateaus.begin() + static_cast<std::ptrdiff_t>(p));
        } else {
            ++p;
        }
    }
    place_knees(curve, &plateaus);
    // Indices into the caller's curve, which may hold skipped points.
    for (Plateau& plateau : plateaus) {
        for (int side = 0; side < 2; ++side) {
            int& index = side == 0 ? plateau.first : plateau.last;
            const int64_t bytes = curve[static_cast<size_t>(index)].bytes;
            for (size_t i = 0; i < measured.size(); ++i)
                if (measured[i].bytes == bytes) index = static_cast<int>(i);
        }
    }
    return plateaus;
}

std::vector<CurvePoint> best_envelope(const std::vector<CurvePoint>& curve, bool falling) {
    std::vector<CurvePoint> envelope = curve;
    // From the largest size down, so envelope[i] already holds the best from i up. Falling, 50,
    // 80, 60 becomes 80, 80, 60; rising, 5, 3, 9 becomes 3, 3, 9. A value of 0 or less takes the
    // later one and is not passed on itself.
    for (size_t i = envelope.size(); i-- > 1;) {
        double& value = envelope[i - 1].value;
        const double later = envelope[i].value;
        if (later > 0 && (value <= 0 || (falling ? later > value : later < value))) value = later;
    }
    return envelope;
}

double value_at(const std::vector<CurvePoint>& curve, int64_t bytes) {
    if (curve.empty()) return 0.0;
    if (bytes <= curve.front().bytes) return curve.front().value;
    if (bytes >= curve.back().bytes) return curve.back().value;
    for (size_t i = 0; i + 1 < curve.size(); ++i) {
        const CurvePoint& a = curve[i];
        const CurvePoint& b = curve[i + 1];
        if (bytes > b.bytes) continue;
        if (a.value <= 0.0 || b.value <= 0.0) return bytes - a.bytes < b.bytes - bytes ? a.value : b.value;
        // Between 1024 bytes at 100 and 4096 bytes at 25, 2048 bytes gives t = 0.5 and a value of
        // 50.
        const double t = std::log(static_cast<double>(bytes) / static_cast<double>(a.bytes)) /
                         std::log(static_cast<double>(b.bytes) / static_cast<double>(a.bytes));
        return std::exp(std::log(a.value) + t * std::log(b.value / a.value));
    }
    return curve.back().value;
}

std::vector<Plateau> find_latency_plateaus(const std::vector<CurvePoint>& curve, double min_step, size_t most_levels,
                                           int64_t tail_bytes) {
    const std::vector<CurvePoint> envelope = best_envelope(curve, false);
    std::vector<Plateau> plateaus;
    // From 0.25 the steps are 0.25, 0.375, 0.5625, 0.84375, 1.265625 and 1.8984375. The next would
    // pass 2, so the loop stops there even if more than most_levels plateaus are left.
    for (double step = min_step;; step *= 1.5) {
        plateaus = find_plateaus(envelope, step, 2);
        // The tail's plateaus into the one before them.
        for (size_t p = 1; p < plateaus.size();) {
            // envelope has one point for each of curve's, so these indices fit both. The tail is
            // joined before the levels are counted and so uses up none of most_levels.
            if (curve[static_cast<size_t>(plateaus[p].first)].bytes < tail_bytes) {
                ++p;
                continue;
            }
            Plateau& before = plateaus[p - 1];
            before.last = plateaus[p].last;
            before.knee_bytes = plateaus[p].knee_bytes;
            std::vector<CurvePoint> points;
            for (int i = before.first; i <= before.last; ++i)
                if (envelope[static_cast<size_t>(i)].value > 0.0) points.push_back(envelope[static_cast<size_t>(i)]);
            if (!points.empty()) before.value = median(points, 0, static_cast<int>(points.size()) - 1);
            plateaus.erase(plateaus.begin() + static_cast<std::ptrdiff_t>(p));
        }
        if (plateaus.size() <= std::max<size_t>(most_levels, 1) || step * 1.5 > 2.0 + 1e-9) break;
    }
    return plateaus;
}
