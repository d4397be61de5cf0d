// membw-sweep-mpi's one result for the whole cluster, from every rank's
// records: the cluster's totals, each machine's figures (its ranks summed),
// the median machine, each machine's ratio to it and the machines marked
// slow; as a table and as the JSON document.
#ifndef MEMBW_CLUSTER_SUMMARY_H
#define MEMBW_CLUSTER_SUMMARY_H

#include <string>
#include <vector>

#include "core/records.h"
#include "core/results.h"

constexpr const char* CLUSTER_PROGRAM = "membw-sweep-mpi";
constexpr int SWEEP_SLOW_MACHINE = 3;  // its exit status: a machine was marked slow, every result written

enum ClusterMode {
    CLUSTER_TOGETHER,       // every pass starts on every rank at once; it lasts as long as its slowest rank
    CLUSTER_ONE_AT_A_TIME,  // machine after machine, each alone; a pass lasts as long as the machine's slowest rank
};
const char* cluster_mode_name(ClusterMode mode);  // "together", "one-at-a-time"

// What one rank measured, as gathered on rank 0.
struct RankResults {
    int rank;
    int local_rank;  // among the ranks on its machine
    int machine;     // ranks on one machine share it; machines are numbered in order of their first rank
    std::string host;
    MachineFacts facts;                 // its machine, cores and processing units those of its share
    std::vector<int> processing_units;  // its threads', in thread order (empty: unpinned)
    // Rates of this rank's bytes over the pass times that count (those of
    // the slowest rank measured with it), as the engine records them.
    std::vector<SweepRecord> records;
    // The same passes timed by its machine: from their common start to the
    // end of the slowest rank on this rank's machine.
    std::vector<SweepRecord> machine_records;
};

// One machine at the summary's point.
struct MachineFigures {
    std::string host;
    MachineFacts facts;  // as its first rank read them
    int ranks;
    int threads;
    double rate[2][SWEEP_KERNELS];   // [stores][kernel]: its ranks' rates over its own passes, summed
    double ratio[2][SWEEP_KERNELS];  // to the median machine's
    bool slow;                       // some ratio below the limit
};

struct ClusterSummary {
    // Per point, kind of store and kernel, in the ranks' order: threads and
    // rates summed over the ranks, times the longest of any rank's.
    std::vector<SweepRecord> totals;
    bool stores_present[2];
    bool kernel_present[SWEEP_KERNELS];  // the kernels that ran: the others have no figures
    // The point the per-machine figures are taken at: the sweep's last (the
    // most threads, the largest size).
    int threads_per_rank;
    int64_t array_bytes;
    std::vector<MachineFigures> machines;
    double total[2][SWEEP_KERNELS];   // the totals at that point
    double median[2][SWEEP_KERNELS];  // of the machines' rates
    double slow_below;
    bool any_slow;
};

// Every rank must hold the same points in the same order.
ClusterSummary summarise_cluster(const std::vector<RankResults>& ranks, double slow_below);

// The table for standard output.
std::string cluster_table(const ClusterSummary& summary, const SweepDescription& sweep, ClusterMode mode,
                          int rank_count);

// The JSON document: that of the single-machine program (with rank 0's
// machine and the cluster's totals as its results), and "cluster" (the
// summary) and "ranks" (each rank's host, placement and records).
nlohmann::ordered_json cluster_document(const MachineFacts& first_machine, const SweepDescription& sweep,
                                        ClusterMode mode, const ClusterSummary& summary,
                                        const std::vector<RankResults>& ranks);
std::string cluster_json(const MachineFacts& first_machine, const SweepDescription& sweep, ClusterMode mode,
                         const ClusterSummary& summary, const std::vector<RankResults>& ranks);

// The report for the result formats: the table above as its text, the JSON
// document, the cluster's totals as CSV.
Report cluster_report(const MachineFacts& first_machine, const SweepDescription& sweep, ClusterMode mode,
                      const ClusterSummary& summary, const std::vector<RankResults>& ranks);

// The median: the middle value, or the mean of the two middle ones; 0 for
// no values.
double median_of(std::vector<double> values);

#endif
