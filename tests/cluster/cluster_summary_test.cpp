// The cluster's one result from injected figures: totals, machines, the
// median and the machines marked slow.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cluster/cluster_summary.h"

namespace {

// A rank's records at one point (threads, 1 MiB arrays), plain stores,
// with the given counted and own rates of Copy, Scale, Add and Triad.
RankResults rank_at(int rank, int machine, const char* host, int threads, const double (&counted)[4],
                    const double (&own)[4]) {
    RankResults result;
    result.rank = rank;
    result.local_rank = 0;
    result.machine = machine;
    result.host = host;
    result.processing_units = {rank};
    // Records are pushed in the order of the enum from Copy to Triad, which is what lets the tests
    // below index them by kernel, as in machine_records[KERNEL_SCALE].
    for (int kernel = 0; kernel < 4; ++kernel) {
        SweepRecord record{};
        record.kernel = static_cast<SweepKernel>(kernel);
        record.stores = STORES_PLAIN;
        record.threads = threads;
        record.bind = BIND_SPREAD;
        record.array_bytes = 1 << 20;
        record.best_rate_mbs = counted[kernel];
        // Times grow with the rank so that a summary taking the slowest rank can be told from one
        // taking the first: rank 0 has a minimum of 0.001 s, rank 2 one of 0.003 s.
        record.avg_time_s = 0.002 + 0.001 * rank;
        record.min_time_s = 0.001 + 0.001 * rank;
        record.max_time_s = 0.003 + 0.001 * rank;
        record.repeats_per_timing = 1;
        result.records.push_back(record);
        // The same record goes into the second list with only its rate replaced, so threads, times
        // and array size agree between the two lists.
        record.best_rate_mbs = own[kernel];
        result.machine_records.push_back(record);
    }
    return result;
}

// One rank per machine, each with the same rate in every kernel.
std::vector<RankResults> machines_with(const std::vector<double>& rates) {
    std::vector<RankResults> ranks;
    // There are five names, so a caller may pass at most five rates; a sixth would read past the
    // array.
    const char* const hosts[] = {"node0", "node1", "node2", "node3", "node4"};
    for (size_t i = 0; i < rates.size(); ++i) {
        const double r = rates[i];
        ranks.push_back(rank_at(static_cast<int>(i), static_cast<int>(i), hosts[i], 2, {r, r, r, r}, {r, r, r, r}));
    }
    return ranks;
}

TEST(ClusterSummary, MedianOfOddAndEvenCounts) {
    // No values give 0.0 rather than an error. An odd count gives the middle of the sorted values,
    // and an even count the mean of the middle two: 1, 3, 5, 9 gives (3 + 5) / 2 = 4. The inputs
    // are unsorted so that the sorting is tested too.
    EXPECT_EQ(median_of({}), 0.0);
    EXPECT_EQ(median_of({7.0}), 7.0);
    EXPECT_EQ(median_of({9.0, 1.0, 5.0}), 5.0);
    EXPECT_EQ(median_of({9.0, 1.0, 5.0, 3.0}), 4.0);
    // The same rule seen through the summary: 100, 200, 300 has the median 200, and adding 400
    // moves it to (200 + 300) / 2 = 250.
    EXPECT_EQ(summarise_cluster(machines_with({100.0, 300.0, 200.0}), 0.9).median[STORES_PLAIN][KERNEL_ADD], 200.0);
    EXPECT_EQ(summarise_cluster(machines_with({100.0, 300.0, 200.0, 400.0}), 0.9).median[STORES_PLAIN][KERNEL_ADD], 250.0);
}

TEST(ClusterSummary, TotalsAreTheRanksSummedAndMachinesTheirRanksOwnRates) {
    // Two ranks on node0, one on node1.
    const std::vector<RankResults> ranks = {
        rank_at(0, 0, "node0", 2, {10, 20, 30, 40}, {11, 21, 31, 41}),
        rank_at(1, 0, "node0", 2, {12, 22, 32, 42}, {13, 23, 33, 43}),
        rank_at(2, 1, "node1", 2, {14, 24, 34, 44}, {15, 25, 35, 45}),
    };
    // The counted and own rates differ by 1 in each figure, so a summary that read the wrong list
    // would miss the expected sums.
    const ClusterSummary summary = summarise_cluster(ranks, 0.9);
    ASSERT_EQ(summary.totals.size(), 4u);
    for (int kernel = 0; kernel < 4; ++kernel) {
        const SweepRecord& total = summary.totals[static_cast<size_t>(kernel)];
        EXPECT_EQ(total.kernel, kernel);
        // Three ranks of 2 threads each.
        EXPECT_EQ(total.threads, 6);
        // Copy sums to 10 + 12 + 14 = 36, and each further kernel adds 10 on each of the three
        // ranks, so Scale is 66, Add 96 and Triad 126.
        EXPECT_DOUBLE_EQ(total.best_rate_mbs, 36.0 + 30.0 * kernel);
        EXPECT_DOUBLE_EQ(total.min_time_s, 0.003);  // the slowest rank's
        EXPECT_DOUBLE_EQ(summary.total[STORES_PLAIN][kernel], total.best_rate_mbs);
    }
    ASSERT_EQ(summary.machines.size(), 2u);
    EXPECT_EQ(summary.machines[0].host, "node0");
    EXPECT_EQ(summary.machines[0].ranks, 2);
    EXPECT_EQ(summary.machines[0].threads, 4);
    // The own rates of node0's two ranks, 11 + 13; the counted ones would give 22.
    EXPECT_DOUBLE_EQ(summary.machines[0].rate[STORES_PLAIN][KERNEL_COPY], 24.0);
    EXPECT_DOUBLE_EQ(summary.machines[1].rate[STORES_PLAIN][KERNEL_TRIAD], 45.0);
    // The median is over machines, not ranks: node0 has 24 and node1 has 15, whose mean is 19.5.
    // Over the three ranks' own rates 11, 13 and 15 it would be 13.
    EXPECT_DOUBLE_EQ(summary.median[STORES_PLAIN][KERNEL_COPY], 19.5);
    EXPECT_TRUE(summary.stores_present[STORES_PLAIN]);
    EXPECT_FALSE(summary.stores_present[STORES_NT]);
    EXPECT_EQ(summary.threads_per_rank, 2);
}

TEST(ClusterSummary, MachinesBelowTheLimitAreMarked) {
    struct Case {
        std::vector<double> rates;
        double slow_below;
        std::vector<bool> slow;
    };
    // Each rate is divided by the median of its own case, which need not be the best rate. For
    // 100, 80, 100, 79 the median is (80 + 100) / 2 = 90, so 80 gives about 0.889 and 79 about
    // 0.878, both below 0.90. In the first case the median is 100 and 85 gives 0.85.
    const Case cases[] = {
        {{100, 100, 85}, 0.90, {false, false, true}},
        {{100, 100, 95}, 0.90, {false, false, false}},
        {{100, 100, 90}, 0.90, {false, false, false}},  // at the limit is not below it
        {{100, 80, 100, 79}, 0.90, {false, true, false, true}},
        {{100, 10, 100}, 0.0, {false, false, false}},  // 0: nothing is marked
        {{100}, 0.99, {false}},                        // one machine is its own median
    };
    for (const Case& c : cases) {
        const ClusterSummary summary = summarise_cluster(machines_with(c.rates), c.slow_below);
        ASSERT_EQ(summary.machines.size(), c.slow.size());
        bool any = false;
        for (size_t i = 0; i < c.slow.size(); ++i) {
            EXPECT_EQ(summary.machines[i].slow, c.slow[i]) << "machine " << i << " of " << c.rates.size();
            any = any || c.slow[i];
        }
        EXPECT_EQ(summary.any_slow, any);
    }

    // One kernel alone below the limit marks the machine.
    std::vector<RankResults> ranks = machines_with({100, 100, 100});
    // Only the machine's own rate is lowered, since that list feeds the comparison between
    // machines. The Scale median of 100, 80, 100 stays 100, which makes the ratio 0.8.
    ranks[1].machine_records[KERNEL_SCALE].best_rate_mbs = 80.0;
    const ClusterSummary summary = summarise_cluster(ranks, 0.9);
    EXPECT_FALSE(summary.machines[0].slow);
    EXPECT_TRUE(summary.machines[1].slow);
    EXPECT_DOUBLE_EQ(summary.machines[1].ratio[STORES_PLAIN][KERNEL_SCALE], 0.8);

    const std::string table = cluster_table(summary, SweepDescription{false, 10, BIND_SPREAD}, CLUSTER_TOGETHER, 3);
    EXPECT_NE(table.find("0.80* "), std::string::npos) << table;
    // The line break straight after node1 makes this fail if another host were listed behind it.
    EXPECT_NE(table.find("Machines below 0.90 of the median (*): node1\n"), std::string::npos) << table;
    size_t slow_rows = 0;
    // Counts the rows that end in the mark, so that a slow mark on a second row is noticed as well
    // as a missing one.
    for (size_t at = table.find(" slow\n"); at != std::string::npos; at = table.find(" slow\n", at + 1)) ++slow_rows;
    EXPECT_EQ(slow_rows, 1u) << table;
    EXPECT_NE(table.find("\n  node1 "), std::string::npos);
}

// A ratio shows as many digits as it takes to read on the side of the
// limit it is on, and the limit as many as it takes to read as given.
TEST(ClusterSummary, ARatioReadsOnItsSideOfTheLimit) {
    struct Case {
        double rate;  // of the second machine, the others' 100
        double limit;
        const char* shown;
        const char* limit_shown;
    };
    // Two digits would show 0.8968 as 0.90, which reads as at the limit, so a third is needed.
    // 0.899996 still rounds to 0.90000 at five digits and takes six. The blanks in the expected
    // strings pin the padding, and the star appears only on ratios below the limit.
    const Case cases[] = {
        {89.68, 0.90, "  0.897* ", "0.90"},  // 0.8968 is below 0.90
        {89.9996, 0.90, "0.899996* ", "0.90"},
        {90.0, 0.90, "   0.90  ", "0.90"},  // at the limit: not below
        {90.4, 0.905, "  0.904* ", "0.905"},
        {90.5, 0.905, "  0.905  ", "0.905"},
        {80.0, 0.90, "   0.80* ", "0.90"},
    };
    for (const Case& c : cases) {
        std::vector<RankResults> ranks = machines_with({100, 100, 100});
        // With the other two machines at 100 the Scale median is 100 for every case, so the ratio
        // is simply the rate divided by 100.
        ranks[1].machine_records[KERNEL_SCALE].best_rate_mbs = c.rate;
        const ClusterSummary summary = summarise_cluster(ranks, c.limit);
        const std::string table = cluster_table(summary, SweepDescription{false, 10, BIND_SPREAD}, CLUSTER_TOGETHER, 3);
        EXPECT_NE(table.find(c.shown), std::string::npos) << c.rate << "\n" << table;
        // Expected for every case, including those at the limit where no machine is marked: the
        // line naming the limit is printed either way.
        EXPECT_NE(table.find(std::string("Machines below ") + c.limit_shown + " of the median"), std::string::npos)
            << table;
    }
}

// Where each word of line ends (the column after its last character).
std::vector<size_t> word_ends(const std::string& line) {
    std::vector<size_t> ends;
    // A word ends at a character that is not a blank and is followed by a blank or the end of the
    // line. "ab  c" gives 2 and 5.
    for (size_t i = 0; i < line.size(); ++i)
        if (line[i] != ' ' && (i + 1 == line.size() || line[i + 1] == ' ')) ends.push_back(i + 1);
    return ends;
}

// However many digits a ratio takes, each figure of a row ends where its
// column's heading does (a star and "slow" after it), a blank before it.
TEST(ClusterSummary, FiguresKeepToTheirColumns) {
    struct Case {
        std::vector<double> rates;  // a machine's in every kernel
        double scale;               // the last machine's Scale
        const char* shown;          // its Scale and ratio, as they read
    };
    // The Scale medians are 100000, 1 and 100, so the last machine's ratios are 0.89997, 1000 and
    // 0.8. The first needs five digits because four would round it to 0.9000, and the second is
    // wide before the point instead of after it.
    const Case cases[] = {
        {{100000, 100000, 100000}, 89997.0, "     89997.0 0.89997*"},  // many digits below the limit
        {{1, 1, 1000}, 1000.0, "      1000.0 1000.00"},                 // a ratio of four digits
        {{100, 100, 100}, 80.0, "        80.0   0.80*"},                 // the usual width
    };
    for (const Case& c : cases) {
        std::vector<RankResults> ranks = machines_with(c.rates);
        ranks.back().machine_records[KERNEL_SCALE].best_rate_mbs = c.scale;
        const ClusterSummary summary = summarise_cluster(ranks, 0.9);
        const std::string table = cluster_table(summary, SweepDescription{false, 10, BIND_SPREAD}, CLUSTER_TOGETHER, 3);
        EXPECT_NE(table.find(c.shown), std::string::npos) << table;
        std::vector<std::string> lines;
        for (size_t start = 0, end; start < table.size(); start = end + 1) {
            // A last line without a line break makes find return npos; the minimum cuts that to
            // the end of the text, and the next start then ends the loop.
            end = std::min(table.find('\n', start), table.size());
            lines.push_back(table.substr(start, end - start));
        }
        size_t heading = 0;
        while (heading < lines.size() && lines[heading].rfind("  machine ", 0) != 0) ++heading;
        // The three machine rows, the total and the median are read by their distance from the
        // heading. This also stops the test when no heading was found, as heading then equals the
        // number of lines.
        ASSERT_LT(heading + 5, lines.size()) << table;
        const std::vector<size_t> columns = word_ends(lines[heading]);
        // Three leading columns, then a rate and a ratio for each of the four kernels.
        ASSERT_EQ(columns.size(), 3u + 2 * 4) << lines[heading];
        for (size_t row = heading + 1; row <= heading + 3; ++row) {  // the machines
            std::string line = lines[row];
            // The trailing mark has no heading of its own and would count as an extra word.
            if (line.size() > 5 && line.compare(line.size() - 5, 5, " slow") == 0) line.resize(line.size() - 5);
            // A star touches its figure and would move the word's end one column to the right. It
            // is blanked rather than removed so that what follows keeps its position.
            for (char& character : line)
                if (character == '*') character = ' ';
            std::vector<size_t> ends = word_ends(line);
            // Figures that ran together without a blank would count as one word, so equal counts
            // also show that each is separated.
            ASSERT_EQ(ends.size(), columns.size()) << "\n" << lines[heading] << "\n" << lines[row];
            for (size_t column = 3; column < columns.size(); ++column)  // the host's name stands left
                EXPECT_EQ(ends[column], columns[column]) << "\n" << lines[heading] << "\n" << lines[row];
        }
        for (size_t row = heading + 4; row <= heading + 5; ++row) {  // total and median: no ratios
            std::vector<size_t> rates;
            // Steps of two from column 3 pick the rates and pass over the ratios between them.
            for (size_t column = 3; column < columns.size(); column += 2) rates.push_back(columns[column]);
            std::vector<size_t> ends = word_ends(lines[row]);
            ASSERT_GE(ends.size(), 4u) << lines[row];
            // Keeps the last four words, the rates, so the check does not depend on how many words
            // stand before them in the row.
            ends.erase(ends.begin(), ends.end() - 4);
            EXPECT_EQ(ends, rates) << "\n" << lines[heading] << "\n" << lines[row];
        }
    }
}

// A run of other kernels than the four: the figures are those kernels',
// and the kernels not run neither show nor mark a machine slow.
TEST(ClusterSummary, OnlyTheKernelsThatRanHaveFigures) {
    // The first two records of each list are kept and relabelled, and the Copy to Triad figures
    // vanish with the rest, so both machines have the ratio 1 in the kernels that remain.
    std::vector<RankResults> ranks = machines_with({100, 100});
    for (RankResults& rank : ranks) {
        for (std::vector<SweepRecord>* records : {&rank.records, &rank.machine_records}) {
            records->resize(2);
            (*records)[0].kernel = KERNEL_READ;
            (*records)[1].kernel = KERNEL_UPDATE;
        }
    }
    const ClusterSummary summary = summarise_cluster(ranks, 0.9);
    EXPECT_FALSE(summary.any_slow);
    const std::string table = cluster_table(summary, SweepDescription{false, 10, BIND_SPREAD}, CLUSTER_TOGETHER, 2);
    EXPECT_NE(table.find("Read  ratio"), std::string::npos) << table;
    EXPECT_NE(table.find("Update  ratio"), std::string::npos) << table;
    EXPECT_EQ(table.find("Copy"), std::string::npos) << table;
    // A kernel that did not run would betray itself by a zero ratio. Rates such as 100.0 do not
    // match, having one digit after the point.
    EXPECT_EQ(table.find("0.00"), std::string::npos) << table;
    MachineFacts machine{"node0", "a processor", 2, 2, 1, 1 << 20, 1 << 30, "Linux", "g++"};
    const nlohmann::json document = nlohmann::json::parse(
        cluster_json(machine, SweepDescription{false, 10, BIND_SPREAD}, CLUSTER_TOGETHER, summary, ranks));
    EXPECT_EQ(document["cluster"].dump().find("\"Copy\""), std::string::npos) << document["cluster"].dump();
}

TEST(ClusterSummary, JsonHoldsTheRanksAndTheTotals) {
    // The total is 150 and the median 75, so node1 stands at 50 / 75, about 0.67, and is slow
    // under the limit of 0.9, while node0 stands at about 1.33.
    std::vector<RankResults> ranks = machines_with({100, 50});
    ranks[1].processing_units = {4, 5};
    // These facts differ from those of the machine passed to cluster_json, so the checks below can
    // tell whose were written. The memory size of 2 to the 34th does not fit in 32 bits, which
    // would show a narrowing on the way to the document.
    ranks[1].facts = MachineFacts{"node1", "another processor", 2, 2, 2, 1 << 20, INT64_C(1) << 34, "Linux", "g++"};
    const ClusterSummary summary = summarise_cluster(ranks, 0.9);
    MachineFacts machine{"node0", "a processor", 2, 2, 1, 1 << 20, 1 << 30, "Linux", "g++"};
    const nlohmann::json document = nlohmann::json::parse(
        cluster_json(machine, SweepDescription{false, 10, BIND_SPREAD}, CLUSTER_ONE_AT_A_TIME, summary, ranks));
    EXPECT_EQ(document["program"], "membw-sweep");
    // One point with four kernels gives four totals, not one entry per rank; the ranks' own
    // records are checked under "ranks".
    EXPECT_EQ(document["results"].size(), 4u);
    EXPECT_DOUBLE_EQ(document["results"][0]["best_rate_mbs"].get<double>(), 150.0);
    // Two ranks of 2 threads, added up although the mode is one at a time.
    EXPECT_EQ(document["results"][0]["threads"], 4);
    EXPECT_EQ(document["cluster"]["mode"], "one-at-a-time");
    EXPECT_DOUBLE_EQ(document["cluster"]["total_mbs"]["plain"]["Triad"].get<double>(), 150.0);
    EXPECT_DOUBLE_EQ(document["cluster"]["median_mbs"]["plain"]["Copy"].get<double>(), 75.0);
    EXPECT_EQ(document["cluster"]["slow_machines"], nlohmann::json::array({"node1"}));
    ASSERT_EQ(document["ranks"].size(), 2u);
    EXPECT_EQ(document["ranks"][1]["host"], "node1");
    EXPECT_EQ(document["ranks"][1]["processing_units"], nlohmann::json::array({4, 5}));
    EXPECT_EQ(document["ranks"][1]["machine_index"], 1);
    EXPECT_EQ(document["ranks"][1]["machine"]["memory_bytes"], INT64_C(1) << 34);
    EXPECT_EQ(document["cluster"]["machines"][1]["processor"], "another processor");
    EXPECT_EQ(document["cluster"]["machines"][1]["memory_domains"], 2);
    EXPECT_EQ(document["ranks"][1]["results"].size(), 4u);
    EXPECT_EQ(document["ranks"][1]["machine_results"][3]["kernel"], "Triad");
}

}  // namespace
