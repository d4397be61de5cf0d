// What membw-sweep measures and reports, as plain values: the kernels, the
// kinds of store, the placement policies, one record per measured point
// and the facts about the machine. A caller (one process or many) gathers
// and writes them as it likes.
#ifndef MEMBW_SWEEP_RECORDS_H
#define MEMBW_SWEEP_RECORDS_H

#include <cstdint>
#include <string>

enum SweepKernel { KERNEL_COPY, KERNEL_SCALE, KERNEL_ADD, KERNEL_TRIAD };
constexpr int SWEEP_KERNELS = 4;

enum StoreKind { STORES_PLAIN, STORES_NT };
enum BindPolicy { BIND_SPREAD, BIND_COMPACT, BIND_NONE };

const char* kernel_name(SweepKernel kernel);  // "Copy", "Scale", "Add", "Triad"
const char* store_kind_name(StoreKind kind);  // "plain", "nt"
const char* bind_policy_name(BindPolicy policy);  // "spread", "compact", "none"

// Bytes each element moves: 16 for Copy and Scale, 24 for Add and Triad.
int kernel_bytes_per_element(SweepKernel kernel);

// One kernel at one point of the sweep. Times are of one pass over the
// whole arrays by all threads, in seconds; when a small size repeats the
// pass inside one timing they are that timing divided by the repeats.
struct SweepRecord {
    SweepKernel kernel;
    StoreKind stores;
    int threads;
    BindPolicy bind;
    int64_t array_bytes;  // of one array
    double best_rate_mbs;  // 10^6 bytes per second, from the best pass
    double avg_time_s;
    double min_time_s;
    double max_time_s;
    int64_t repeats_per_timing;
};

// The machine as the report's header names it.
struct MachineFacts {
    std::string host;
    std::string processor;  // model name
    int cores;
    int processing_units;
    int memory_domains;
    int64_t last_level_cache_bytes;  // all of the machine's last-level caches together
    int64_t memory_bytes;
    std::string kernel;  // operating system and release
    std::string compiler;
};

#endif
