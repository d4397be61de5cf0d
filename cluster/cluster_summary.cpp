/*
 * Combines the sweep records of all ranks into cluster totals and one set of figures per machine,
 * then renders them as a text table and as JSON. summarise_cluster comes first, since the
 * ClusterSummary it returns feeds the rest. It merges the ranks' records index by index over the
 * whole sweep, but takes the machine figures, medians and slow marks from the sweep's last point
 * alone. cluster_table and cluster_document both read that summary, so text and JSON agree;
 * cluster_json and cluster_report only pack their results into a Report.
 */
#include "cluster/cluster_summary.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/texts.h"

namespace {

using Json = nlohmann::ordered_json;

// The layout must consume exactly one double. snprintf cuts the result at 63 characters.
std::string format(const char* layout, double value) {
    char text[64];
    std::snprintf(text, sizeof text, layout, value);
    return text;
}

// Ends the digit loops of limit_text and ratio_text: a value that no short decimal matches, such
// as a limit of 1.0 / 3, is shown with nine decimals.
constexpr int MOST_RATIO_DECIMALS = 9;
constexpr size_t RATIO_COLUMNS = 7;  // the narrowest ratios' column: "  ratio", "   1.00"

// The limit with two decimals, or as many more as it takes to read as given.
std::string limit_text(double limit) {
    // Prints, reads the text back and stops once that gives the same double: 0.9 stops at "0.90",
    // while 0.875 first gives "0.88", which reads differently, and then "0.875".
    for (int decimals = 2;; ++decimals) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", decimals, limit);
        if (decimals == MOST_RATIO_DECIMALS || std::strtod(text, nullptr) == limit) return text;
    }
}

// A ratio with the limit's decimals, or as many more as it takes to read
// on the side of the limit it is on (0.8968 below 0.90 as 0.897, not 0.90);
// unpadded.
std::string ratio_text(double ratio, double limit) {
    // The side is decided on the unrounded values, the same test that sets the table's star, so
    // digits and star agree unless the nine-decimal cap cuts the search short.
    const bool below = ratio < limit;
    const std::string limit_shown = limit_text(limit);
    // The limit as the reader sees it, since the printed ratio is compared by eye with the printed
    // limit.
    const double shown_limit = std::strtod(limit_shown.c_str(), nullptr);
    // The digits after the point: "0.875" has 5 characters with the point at index 1, so 5 - 1 - 1
    // = 3.
    const int limit_decimals = static_cast<int>(limit_shown.size() - limit_shown.find('.') - 1);
    // With a limit of 0.90, a ratio of 0.8996 gives "0.90" and "0.900", neither below the limit,
    // then "0.8996", which is. A ratio of 0.95 is already right at two decimals.
    for (int decimals = limit_decimals;; ++decimals) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", decimals, ratio);
        const double shown = std::strtod(text, nullptr);
        if (decimals == MOST_RATIO_DECIMALS || (shown < shown_limit) == below) return text;
    }
}

// Works line by line, cutting blanks only at line ends, so the padding that aligns the columns
// stays.
std::string without_trailing_blanks(const std::string& text) {
    std::string lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        size_t last = end;
        while (last > start && text[last - 1] == ' ') --last;
        lines.append(text, start, last - start);
        // A newline is written only where the text had one, so a last line without one stays so;
        // start then lands past the end and the loop stops.
        if (end < text.size()) lines += '\n';
        start = end + 1;
    }
    return lines;
}

// {"plain": {"Copy": x, ...}, "nt": {...}} for the kinds of store present.
Json by_kernel(const ClusterSummary& summary, const double (&values)[2][SWEEP_KERNELS]) {
    // The presence flags for kinds and for kernels are separate: when both kinds are present, a
    // kernel measured with just one of them is listed under the other too, with whatever value the
    // array holds there.
    Json kinds = Json::object();
    for (StoreKind stores : {STORES_PLAIN, STORES_NT}) {
        if (!summary.stores_present[stores]) continue;
        Json kernels = Json::object();
        for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel)
            if (summary.kernel_present[kernel]) kernels[kernel_name(static_cast<SweepKernel>(kernel))] = values[stores][kernel];
        kinds[store_kind_name(stores)] = kernels;
    }
    return kinds;
}

// The records as the single-machine document holds them.
Json records_json(const std::vector<SweepRecord>& records) {
    Json items = Json::array();
    for (const SweepRecord& record : records) items.push_back(record_json(record));
    return items;
}

}  // namespace

const char* cluster_mode_name(ClusterMode mode) {
    return mode == CLUSTER_ONE_AT_A_TIME ? "one-at-a-time" : "together";
}

// Takes its argument by value because it sorts it; the caller's order is untouched. An even count
// gives the mean of the middle two: 10, 20, 30, 40 gives 25. An empty list gives 0.
double median_of(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}

// Records are matched across ranks by index, so every rank must have run the same sweep in the
// same order. A machine is slow when its ratio to the median is under slow_below for at least one
// kernel and kind of store present.
ClusterSummary summarise_cluster(const std::vector<RankResults>& ranks, double slow_below) {
    ClusterSummary summary{};
    summary.slow_below = slow_below;
    // Without data the summary has no totals and no machines, just the limit.
    if (ranks.empty() || ranks.front().records.empty()) return summary;

    // The first rank's records serve as templates for the sweep's points. Threads and rate are
    // zeroed because the loop below adds the first rank again; the times can stay, as taking the
    // maximum with themselves changes nothing.
    summary.totals = ranks.front().records;
    for (SweepRecord& total : summary.totals) {
        total.threads = 0;
        total.best_rate_mbs = 0.0;
    }
    for (const RankResults& rank : ranks) {
        // The second bound guards against a rank with fewer records than the first: it simply adds
        // nothing to the later points.
        for (size_t i = 0; i < summary.totals.size() && i < rank.records.size(); ++i) {
            SweepRecord& total = summary.totals[i];
            const SweepRecord& record = rank.records[i];
            total.threads += record.threads;
            total.best_rate_mbs += record.best_rate_mbs;
            // Rates add up across ranks but times do not: the ranks' longest time stands for the
            // point.
            total.avg_time_s = std::max(total.avg_time_s, record.avg_time_s);
            total.min_time_s = std::max(total.min_time_s, record.min_time_s);
            total.max_time_s = std::max(total.max_time_s, record.max_time_s);
            total.repeats_per_timing = std::max(total.repeats_per_timing, record.repeats_per_timing);
        }
    }

    // The last record fixes the point that the table and the slow marks use. In a sweep over 1, 2
    // and 4 threads that is 4 threads, with that record's array size.
    const SweepRecord& last = ranks.front().records.back();
    summary.threads_per_rank = last.threads;
    summary.array_bytes = last.array_bytes;
    const auto at_point = [&](const SweepRecord& record) {
        return record.threads == last.threads && record.array_bytes == last.array_bytes;
    };
    for (size_t i = 0; i < summary.totals.size(); ++i) {
        const SweepRecord& total = summary.totals[i];
        // Tests the first rank's own record, not the total: total.threads is by now summed over
        // the ranks and would not equal last.threads with several ranks.
        if (!at_point(ranks.front().records[i])) continue;
        summary.stores_present[total.stores] = true;
        summary.kernel_present[total.kernel] = true;
        summary.total[total.stores][total.kernel] = total.best_rate_mbs;
    }

    for (const RankResults& rank : ranks) {
        // The machine number is used as an index and must not be negative. Ranks may come in any
        // order, so the list grows to fit the highest number met so far.
        if (static_cast<size_t>(rank.machine) >= summary.machines.size())
            summary.machines.resize(static_cast<size_t>(rank.machine) + 1, MachineFigures{});
        // Taken after the resize, which may move the elements and leave an earlier reference
        // dangling.
        MachineFigures& machine = summary.machines[static_cast<size_t>(rank.machine)];
        // Zero ranks marks an entry not yet filled: the first rank met on a machine supplies its
        // host and facts.
        if (machine.ranks == 0) {
            machine.host = rank.host;
            machine.facts = rank.facts;
        }
        ++machine.ranks;
        // Each rank counts with the last point's threads: 4 ranks of 8 threads make 32.
        machine.threads += last.threads;
        // Machine rates come from machine_records, while the cluster totals above come from
        // records, so the machines' rates need not add up to the total.
        for (const SweepRecord& record : rank.machine_records)
            if (at_point(record)) machine.rate[record.stores][record.kernel] += record.best_rate_mbs;
    }
    // A number no rank names (a gap in the numbering) is no machine.
    summary.machines.erase(std::remove_if(summary.machines.begin(), summary.machines.end(),
                                          [](const MachineFigures& machine) { return machine.ranks == 0; }),
                           summary.machines.end());

    // Runs after the erase, since an empty entry's zero rates would pull the median down. Rates of
    // 100, 98 and 80 have the median 98, so the third machine's ratio is 80 / 98, about 0.82,
    // which is slow under a limit of 0.90.
    for (int stores = 0; stores < 2; ++stores) {
        for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel) {
            if (!summary.kernel_present[kernel]) continue;
            std::vector<double> rates;
            for (const MachineFigures& machine : summary.machines) rates.push_back(machine.rate[stores][kernel]);
            const double median = median_of(rates);
            summary.median[stores][kernel] = median;
            for (MachineFigures& machine : summary.machines) {
                // A median of zero gives a ratio of zero instead of a division by zero.
                machine.ratio[stores][kernel] = median > 0.0 ? machine.rate[stores][kernel] / median : 0.0;
                // Kinds of store that were not measured have zero ratios; without the presence
                // test they would mark every machine slow.
                if (summary.stores_present[stores] && machine.ratio[stores][kernel] < slow_below) machine.slow = true;
            }
        }
    }
    for (const MachineFigures& machine : summary.machines) summary.any_slow = summary.any_slow || machine.slow;
    return summary;
}

std::string cluster_table(const ClusterSummary& summary, const SweepDescription& sweep, ClusterMode mode,
                          int rank_count) {
    const int machines = static_cast<int>(summary.machines.size());
    std::string text = std::string(CLUSTER_PROGRAM) + " " + SWEEP_VERSION + ": " +
                       plural(machines, "machine", "machines") + ", " + plural(rank_count, "rank", "ranks") + ", " +
                       (mode == CLUSTER_TOGETHER ? "every pass started on all ranks at once"
                                                 : "one machine at a time, each alone") +
                       "\n";
    text += "  " + plural(sweep.reps, "timed pass", "timed passes") + " per point, threads " +
            (sweep.bind == BIND_NONE ? std::string("unpinned") : std::string("pinned ") + bind_policy_name(sweep.bind)) +
            "\n";
    // Decides the wording only. Comparing the summed threads works because the totals are summed
    // over the same ranks.
    bool several_points = false;
    for (const SweepRecord& total : summary.totals)
        several_points = several_points || total.threads != summary.totals.front().threads ||
                         total.array_bytes != summary.totals.front().array_bytes;
    text += std::string("  figures at ") + (several_points ? "the sweep's last point, " : "") +
            plural(summary.threads_per_rank, "thread", "threads") + " per rank, each array " +
            size_text(static_cast<uint64_t>(summary.array_bytes)) + " (" + std::to_string(summary.array_bytes / 8) +
            " doubles)" + (several_points ? "; the JSON holds every point\n" : "\n");

    // Starts at the length of "machine", the longest fixed label. No label may be longer than
    // width, or the unsigned subtraction in label would wrap around.
    size_t width = 7;
    for (const MachineFigures& machine : summary.machines) width = std::max(width, machine.host.size());
    const auto label = [&](const std::string& name) { return "  " + name + std::string(width - name.size(), ' '); };
    const auto count = [](int n) { return format("%6.0f", static_cast<double>(n)); };
    // Text wider than its column is kept whole, not cut, and shifts what follows.
    const auto right = [](const std::string& text, size_t columns) {
        return std::string(columns > text.size() ? columns - text.size() : 0, ' ') + text;
    };

    for (StoreKind stores : {STORES_PLAIN, STORES_NT}) {
        if (!summary.stores_present[stores]) continue;
        // The ratios' column: as wide as its heading and its longest ratio,
        // which as many digits as it takes may make longer, a blank before.
        size_t ratio_width = RATIO_COLUMNS;
        for (const MachineFigures& machine : summary.machines)
            for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel)
                if (summary.kernel_present[kernel])
                    ratio_width = std::max(ratio_width,
                                           1 + ratio_text(machine.ratio[stores][kernel], summary.slow_below).size());
        text += "\n" + std::string(stores == STORES_NT ? "Non-temporal stores" : "Plain stores") +
                ": best rate in MB/s (10^6 bytes/s) of each machine (its ranks summed), and its ratio to the median\n";
        text += label("machine") + " ranks threads";
        // Each kernel takes 12 columns for the rate, ratio_width for the ratio and one for the
        // star; the rows below must keep the same widths.
        for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel) {
            if (!summary.kernel_present[kernel]) continue;
            text += right(kernel_name(static_cast<SweepKernel>(kernel)), 12) + right("ratio", ratio_width) + " ";
        }
        text += "\n";
        for (const MachineFigures& machine : summary.machines) {
            text += label(machine.host) + count(machine.ranks) + " " + count(machine.threads) + " ";
            for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel) {
                if (!summary.kernel_present[kernel]) continue;
                const double ratio = machine.ratio[stores][kernel];
                text += format("%12.1f", machine.rate[stores][kernel]) +
                        right(ratio_text(ratio, summary.slow_below), ratio_width) +
                        (ratio < summary.slow_below ? "*" : " ");
            }
            text += machine.slow ? " slow\n" : "\n";
        }
        int ranks = 0;
        int threads = 0;
        for (const MachineFigures& machine : summary.machines) {
            ranks += machine.ranks;
            threads += machine.threads;
        }
        // The rates here are the summary's totals, not the sum of the rows above. Blanks fill the
        // place of the ratio and the star.
        text += label("total") + count(ranks) + " " + count(threads) + " ";
        for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel)
            if (summary.kernel_present[kernel])
                text += format("%12.1f", summary.total[stores][kernel]) + std::string(ratio_width + 1, ' ');
        // The 14 blanks stand for the two counts the median row lacks: 6 + 1 + 6 + 1.
        text += "\n" + label("median") + std::string(14, ' ');
        for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel)
            if (summary.kernel_present[kernel])
                text += format("%12.1f", summary.median[stores][kernel]) + std::string(ratio_width + 1, ' ');
        text += "\n";
    }

    text += "\n";
    text += mode == CLUSTER_TOGETHER
                ? "total: every rank's bytes over each pass's slowest rank, what the cluster moves at once.\n"
                : "total: the machines measured alone, each pass timed by its machine's slowest rank, added.\n";
    text += "A machine: its ranks' bytes over each pass's slowest rank on that machine.\n";
    std::string slow;
    for (const MachineFigures& machine : summary.machines)
        if (machine.slow) slow += (slow.empty() ? "" : ", ") + machine.host;
    // Printed by limit_text, the same text ratio_text compares its digits with.
    text += "Machines below " + limit_text(summary.slow_below) + " of the median (*): " +
            (slow.empty() ? std::string("none") : slow) + "\n";
    // Rows end in an empty star column or blank ratio columns, which are cut here.
    return without_trailing_blanks(text);
}

Json cluster_document(const MachineFacts& first_machine, const SweepDescription& sweep, ClusterMode mode,
                      const ClusterSummary& summary, const std::vector<RankResults>& ranks) {
    // Starts from the single-machine document, with the cluster's totals as its records, and adds
    // the keys "cluster" and "ranks" after it.
    Json document = results_document(first_machine, sweep, summary.totals);

    Json cluster = Json::object();
    cluster["mode"] = cluster_mode_name(mode);
    cluster["ranks"] = ranks.size();
    cluster["machines_count"] = summary.machines.size();
    cluster["threads_per_rank"] = summary.threads_per_rank;
    cluster["array_bytes"] = summary.array_bytes;
    cluster["slow_below"] = summary.slow_below;
    cluster["total_mbs"] = by_kernel(summary, summary.total);
    cluster["median_mbs"] = by_kernel(summary, summary.median);
    // Created as arrays so that an empty list, such as no slow machines, is written as [] and not
    // null.
    Json machines = Json::array();
    Json slow = Json::array();
    for (const MachineFigures& machine : summary.machines) {
        machines.push_back({{"host", machine.host},
                            {"processor", machine.facts.processor},
                            {"memory_domains", machine.facts.memory_domains},
                            {"memory_bytes", machine.facts.memory_bytes},
                            {"ranks", machine.ranks},
                            {"threads", machine.threads},
                            {"best_rate_mbs", by_kernel(summary, machine.rate)},
                            {"ratio_to_median", by_kernel(summary, machine.ratio)},
                            {"slow", machine.slow}});
        if (machine.slow) slow.push_back(machine.host);
    }
    cluster["machines"] = machines;
    cluster["slow_machines"] = slow;
    document["cluster"] = cluster;

    Json entries = Json::array();
    // The machine_index written here is the number the rank gave, not a position in the "machines"
    // list: with numbers 0 and 2 in use, machine 2 stands second there.
    for (const RankResults& rank : ranks) {
        entries.push_back({{"host", rank.host},
                           {"rank", rank.rank},
                           {"local_rank", rank.local_rank},
                           {"machine_index", rank.machine},
                           {"machine", machine_json(rank.facts)},
                           {"processing_units", rank.processing_units},
                           {"results", records_json(rank.records)},
                           {"machine_results", records_json(rank.machine_records)}});
    }
    document["ranks"] = entries;
    return document;
}

// Fills in the document alone, without building the table.
std::string cluster_json(const MachineFacts& first_machine, const SweepDescription& sweep, ClusterMode mode,
                         const ClusterSummary& summary, const std::vector<RankResults>& ranks) {
    Report report;
    report.document = cluster_document(first_machine, sweep, mode, summary, ranks);
    return report_json(report);
}

Report cluster_report(const MachineFacts& first_machine, const SweepDescription& sweep, ClusterMode mode,
                      const ClusterSummary& summary, const std::vector<RankResults>& ranks) {
    // The table's layout is the cluster's own: the header holds all of it.
    Report report;
    report.header = cluster_table(summary, sweep, mode, static_cast<int>(ranks.size()));
    report.document = cluster_document(first_machine, sweep, mode, summary, ranks);
    report.fields = record_fields();
    // One row per point of the sweep, where the table shows only the last.
    for (const SweepRecord& total : summary.totals) report.records.push_back(record_values(total));
    return report;
}
