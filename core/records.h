// What membw-sweep measures and reports, as plain values: the kinds of
// store, the placement policies, one record per measured point and the
// facts about the machine. The kernels and vector widths are those of
// kernels/table.h. A caller (one process or many) gathers and writes the
// records as it likes.
#ifndef MEMBW_CORE_RECORDS_H
#define MEMBW_CORE_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/quality.h"
#include "kernels/table.h"

enum StoreKind { STORES_PLAIN, STORES_NT };
enum BindPolicy { BIND_SPREAD, BIND_COMPACT, BIND_NONE };

const char* kernel_name(SweepKernel kernel);      // the table's name: "Copy", ...
const char* isa_name(KernelIsa isa);              // "sse2", "avx2", "avx512", "neon"
std::string isa_names(uint32_t isas);             // of the bits 1 << KernelIsa: "sse2, avx2", or "none"
const char* store_kind_name(StoreKind kind);      // "plain", "nt"
const char* bind_policy_name(BindPolicy policy);  // "spread", "compact", "none"

// Bytes each element moves, from the table: 16 for Copy, 24 for Triad, ...
int kernel_bytes_per_element(SweepKernel kernel);

// How a kernel walks its arrays: the table's pattern and, for STRIDE, N
// (elements; 1 elsewhere).
struct AccessPattern {
    SweepPattern kind = PATTERN_FORWARD;
    int64_t stride = 1;
};
// "forward", "reverse", "stride:16", "random": as --pattern takes it.
std::string pattern_text(const AccessPattern& pattern);
// The arrays a kernel reads and writes, "2:1".
std::string kernel_mix(SweepKernel kernel);

// One kernel at one point of the sweep. Times are of one pass over the
// whole arrays by all threads, in seconds; when a small size repeats the
// pass inside one timing they are that timing divided by the repeats.
struct SweepRecord {
    SweepKernel kernel;
    StoreKind stores;
    KernelIsa isa;  // the vector width its loop was built for
    int threads;
    BindPolicy bind;
    int64_t array_bytes;  // of one array
    double best_rate_mbs;  // 10^6 bytes per second, from the best pass
    double avg_time_s;
    double min_time_s;
    double max_time_s;
    int64_t repeats_per_timing;
    AccessPattern pattern;
    double traffic_mbs;  // the memory's bytes under the write-allocate model (record_traffic_bytes), per second
    // The passes' seconds at the 10th, 50th and 90th percentiles, as the
    // times above.
    double p10_time_s;
    double median_time_s;
    double p90_time_s;
    // What disturbed the point's timed passes (those of all its kernels of
    // this kind of store and pattern), on this process.
    PointCounters counters;
    // Times the span's passes were run (--until-clean measures a disturbed
    // span again); the timings and counters are the last attempt's.
    int attempts;
};

// What one pass over the whole arrays counts, for a record's kernel,
// pattern, kind of store and size:
//   record_bytes: the bytes the kernel reads and writes (8 per array
//     element touched, as the table's bytes), and under RANDOM the index's
//     4 bytes per line read;
//   record_traffic_bytes: the bytes memory moves under the write-allocate
//     model: every cache line touched of each array read is read, of each
//     array written is written, and of each array written but not read is
//     also read first when the stores are plain (non-temporal stores write
//     the line without reading it); RANDOM's index is read as well. A
//     stride of 8 elements or more touches a line per element, a shorter
//     one every line of the array.
//   record_lines_per_access: cache lines of one array each element
//     touched pulls in: 1 for a stride of a line or more, N/8 below it,
//     1/8 for the other patterns (a line's eight elements share it).
double record_bytes(const SweepRecord& record);
double record_traffic_bytes(const SweepRecord& record);
double record_lines_per_access(const AccessPattern& pattern);
// Elements of each array a pass touches, and RANDOM's index bytes (0 for
// the other patterns).
int64_t record_elements_touched(const SweepRecord& record);
int64_t record_index_bytes(const SweepRecord& record);

// Sets record's minimum, mean, maximum and percentile times and its best rate from
// count timings, each of record->repeats_per_timing passes, read at
// timings[0], timings[stride], ...: the one place a record's figures are
// made, for one process's timings as for a machine's.
void summarise_timings(SweepRecord* record, const double* timings, int count, size_t stride);

// The machine as the report's header names it.
struct MachineFacts {
    std::string host;
    std::string processor;  // model name
    int cores;
    int processing_units;  // those this process may use
    int memory_domains;
    int64_t last_level_cache_bytes;  // all of the machine's last-level caches together
    int64_t memory_bytes;
    std::string operating_system;  // its name and release
    std::string compiler;
    uint32_t isas = 0;  // the vector widths this processor runs: bit 1 << KernelIsa
    int machine_processing_units = 0;  // the machine's, used or not; 0: not known
};

#endif
