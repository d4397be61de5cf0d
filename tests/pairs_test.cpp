// The benchmarks' rule in C++ (perf/pairs.h), on the made-up pair ratios
// of tests/comparison_test.py, which checks perf/comparison.py's: the
// median's interval, the verdicts and the alternation of the pairs. Nothing
// here is timed.
#include "perf/pairs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PairsRule, OrderStatisticsHoldTheMedianAt95Percent) {
    const size_t cases[][2] = {{1, 0}, {5, 0}, {6, 1}, {8, 1}, {9, 2}, {12, 3}, {24, 7}, {36, 12}};
    for (const auto& c : cases) EXPECT_EQ(interval_rank(c[0]), c[1]) << c[0];
}

// Sorted, the sixth and seventh ratios are 0.98 and 0.99, so the median is 0.985. The third is
// 0.95 and the tenth 1.02; the outliers 0.60 and 1.30 fall outside and move nothing.
TEST(PairsRule, SpreadOfTwelveRatiosIsTheirThirdAndTenth) {
    const Spread spread = spread_of({1.00, 0.91, 1.04, 0.99, 0.97, 1.30, 0.96, 0.98, 1.01, 0.60, 1.02, 0.95});
    EXPECT_DOUBLE_EQ(spread.median, 0.985);
    EXPECT_DOUBLE_EQ(spread.low, 0.95);
    EXPECT_DOUBLE_EQ(spread.high, 1.02);
}

// The interval decides, against 0.95: the first case's low end is 0.97, so it is met; the second's
// high end is 0.94, so it is missed; the third runs from 0.94 to 0.97 and is undecided. The last
// case's low end is exactly 0.95, which counts as met.
TEST(PairsRule, EachVerdictFromMadeUpPairs) {
    struct Case {
        std::vector<double> ratios;
        Verdict verdict;
    };
    const Case cases[] = {
        {{0.96, 0.97, 0.98, 0.99, 1.00, 1.01, 0.97, 0.98, 0.99, 1.00, 0.96, 1.02}, VERDICT_MET},
        {{0.90, 0.91, 0.92, 0.93, 0.94, 0.89, 0.91, 0.92, 0.93, 0.90, 0.96, 0.99}, VERDICT_MISSED},
        {{0.93, 0.94, 0.95, 0.96, 0.97, 0.98, 0.94, 0.95, 0.96, 0.97, 0.93, 0.98}, VERDICT_NOISE},
        // the median alone above the target, its interval not: undecided
        {{0.80, 0.85, 0.90, 0.96, 0.97, 0.98, 0.99, 1.00, 0.96, 0.92, 0.99, 1.00}, VERDICT_NOISE},
        // every ratio but the lowest two above: still met
        {{0.50, 0.60, 0.95, 0.96, 0.97, 0.98, 0.99, 1.00, 0.96, 0.97, 0.99, 1.00}, VERDICT_MET},
    };
    for (const Case& c : cases) EXPECT_EQ(at_least(spread_of(c.ratios), 0.95), c.verdict) << c.ratios[0];
}

// Five ratios have no interval, so even unanimous ones far from the target stay undecided; a sixth
// is enough to decide.
TEST(PairsRule, TooFewPairsDecideNothing) {
    for (double ratio : {1.5, 0.5}) {
        EXPECT_EQ(at_least(spread_of(std::vector<double>(5, ratio)), 0.95), VERDICT_NOISE) << ratio;
        EXPECT_EQ(within(spread_of(std::vector<double>(5, ratio)), 0.95, 1.05), VERDICT_NOISE) << ratio;
    }
    EXPECT_EQ(at_least(spread_of(std::vector<double>(6, 1.5)), 0.95), VERDICT_MET);
}

TEST(PairsRule, AtMostAndABand) {
    EXPECT_EQ(at_most({1.1, 1.05, 1.15}, 1.2), VERDICT_MET);
    EXPECT_EQ(at_most({1.25, 1.21, 1.30}, 1.2), VERDICT_MISSED);
    EXPECT_EQ(at_most({1.2, 1.15, 1.25}, 1.2), VERDICT_NOISE);
    // Each row is low, high and the expected verdict, held as a double and cast back. The median
    // stays 1.0 even where it lies outside the interval, so only the ends can decide.
    const double bands[][3] = {{0.97, 1.04, VERDICT_MET},   {1.06, 1.10, VERDICT_MISSED}, {0.80, 0.94, VERDICT_MISSED},
                               {0.93, 1.01, VERDICT_NOISE}, {1.02, 1.07, VERDICT_NOISE}};
    for (const auto& b : bands)
        EXPECT_EQ(within({1.0, b[0], b[1]}, 0.95, 1.05), static_cast<Verdict>(b[2])) << b[0] << "-" << b[1];
}

TEST(PairsRule, PairsAlternateWhichSideRunsFirstAcrossRounds) {
    PairedRow row;
    std::string order;
    auto ours = [&] { order += 'A'; return 2.0; };
    auto theirs = [&] { order += 'B'; return 1.0; };
    run_round(&row, 3, ours, theirs);
    run_round(&row, 2, ours, theirs);
    // The pairs run AB, BA, AB and then BA, AB: the second round opens with B instead of starting
    // the pattern again.
    EXPECT_EQ(order, "ABBAABBAAB");
    EXPECT_EQ(row.rounds, 2);
    EXPECT_EQ(pair_ratios(row.ours, row.theirs), std::vector<double>(5, 2.0));
}

}  // namespace
