// The comparisons' method for the benchmarks in C++, the rule of
// perf/comparison.py (which says it in full): tight adjacent pairs, a row's
// figure the median of its per-pair ratios, its spread the distribution-free
// 95 % confidence interval of that median (order statistics x(k) and
// x(n+1-k)), a target decided only where the spread lies wholly on one side
// of it, and a row within noise run again, up to MOST_ROUNDS rounds in all.
#ifndef MEMBW_PERF_PAIRS_H
#define MEMBW_PERF_PAIRS_H

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

constexpr int PAIRS = 12;       // pairs per row and round
constexpr int MOST_ROUNDS = 3;  // rounds a row within noise runs in all
constexpr double CONFIDENCE = 0.95;

enum Verdict { VERDICT_MET, VERDICT_MISSED, VERDICT_NOISE };

struct Spread {
    double median, low, high;
};

// The rank k (1-based) of the order statistics that hold the median with at
// least CONFIDENCE; 0 when none does (fewer than 6 values).
inline size_t interval_rank(size_t n) {
    size_t best = 0;
    double below = 0.0, choose = 1.0;  // P(B <= k - 1), C(n, k - 1)
    for (size_t k = 1; k <= n / 2; ++k) {
        below += choose / std::pow(2.0, static_cast<double>(n));
        choose = choose * static_cast<double>(n - (k - 1)) / static_cast<double>(k);
        if (1.0 - 2.0 * below < CONFIDENCE) break;
        best = k;
    }
    return best;
}

inline Spread spread_of(std::vector<double> values) {
    if (values.empty()) return {NAN, NAN, NAN};
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
    const size_t k = interval_rank(n);
    if (k == 0) return {median, -INFINITY, INFINITY};  // too few for an interval: within noise
    return {median, values[k - 1], values[n - k]};
}

// The per-pair ratios ours / theirs.
inline std::vector<double> pair_ratios(const std::vector<double>& ours, const std::vector<double>& theirs) {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i) ratios.push_back(ours[i] / theirs[i]);
    return ratios;
}

inline Verdict at_least(const Spread& spread, double target) {
    if (spread.low >= target) return VERDICT_MET;
    if (spread.high < target) return VERDICT_MISSED;
    return VERDICT_NOISE;
}

inline Verdict at_most(const Spread& spread, double target) {
    if (spread.high <= target) return VERDICT_MET;
    if (spread.low > target) return VERDICT_MISSED;
    return VERDICT_NOISE;
}

// Within the band [least, most].
inline Verdict within(const Spread& spread, double least, double most) {
    if (spread.low >= least && spread.high <= most) return VERDICT_MET;
    if (spread.high < least || spread.low > most) return VERDICT_MISSED;
    return VERDICT_NOISE;
}

// Whether pair index (0-based) runs our side first: A B, B A, A B, ...
inline bool ours_first(int index) { return index % 2 == 0; }

// The measures of one row: ours and theirs, one of each per pair.
struct PairedRow {
    std::vector<double> ours, theirs;
    int rounds = 0;
};

// One round of pairs pairs of ours() and theirs(), each returning a measure,
// alternating which runs first and going on with the row's alternation.
template <typename Ours, typename Theirs>
void run_round(PairedRow* row, int pairs, Ours ours, Theirs theirs) {
    const int start = static_cast<int>(row->ours.size());
    for (int i = start; i < start + pairs; ++i) {
        if (ours_first(i)) {
            row->ours.push_back(ours());
            row->theirs.push_back(theirs());
        } else {
            row->theirs.push_back(theirs());
            row->ours.push_back(ours());
        }
    }
    ++row->rounds;
}

inline std::string spread_text(const Spread& spread) {
    char text[48];
    if (!std::isfinite(spread.high)) return "too few";
    std::snprintf(text, sizeof text, "%.3f-%.3f", spread.low, spread.high);
    return text;
}

inline std::string verdict_text(Verdict verdict) {
    const char* terminal = std::getenv("TERM");
    const bool colour = isatty(STDOUT_FILENO) && std::getenv("NO_COLOR") == nullptr && terminal != nullptr &&
                        std::string(terminal) != "dumb";
    switch (verdict) {
    case VERDICT_MET: return colour ? "\033[32mok\033[0m" : "ok";
    case VERDICT_MISSED: return colour ? "\033[1;31mMISSED\033[0m" : "MISSED";
    default: return "within noise";
    }
}

#endif
