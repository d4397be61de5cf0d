// membw-report's command line, checked before anything is measured.
#ifndef MEMBW_REPORT_OPTIONS_H
#define MEMBW_REPORT_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/formats.h"
#include "core/options.h"
#include "core/records.h"

constexpr const char* REPORT_PROGRAM = "membw-report";
constexpr const char* REPORT_VERSION = MEMBW_VERSION;
// The formats of the core's table membw-report writes besides its page.
constexpr uint32_t REPORT_FORMATS = 1u << FORMAT_JSON;

enum ReportMode { REPORT_DEFAULT, REPORT_QUICK, REPORT_FULL };

struct ReportOptions {
    ReportMode mode;
    std::string html_path;  // empty: the default name, made from the host and the date
    ResultPaths formats;    // --json's path (empty: none; "-": standard output)
    std::vector<std::string> compare;  // two documents to lay side by side; empty: measure
    KernelIsa isa;
    bool narrower_if_faster = false;  // --isa auto: the bandwidth rows may run a narrower width
    int threads;              // the "all cores" count
    int64_t largest_bytes;    // of one array, the largest size measured (main memory's)
    int64_t load_bytes;       // each array of the load under loaded latency: in memory
    int64_t smallest_bytes;   // of one array
    double until_clean_s = 0.0;  // seconds to measure disturbed bandwidth points again; 0 none
};

// What the options are checked against.
struct ReportLimits {
    int cores;
    int processing_units;
    int64_t last_level_cache_bytes;
    uint64_t available_memory_bytes;  // 0: unknown
    uint32_t isas;
};

// The default largest array: membw-sweep's default array, less where free
// memory holds no more.
int64_t report_largest_bytes(int64_t last_level_cache_bytes, uint64_t available_memory_bytes);

OptionsOutcome parse_report_options(int argc, const char* const argv[], const ReportLimits& limits,
                                    ReportOptions* options, std::string* text);

#endif
