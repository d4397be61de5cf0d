// membw-sweep's command line: what to measure, checked against the machine
// before anything is allocated or run.
#ifndef MEMBW_SWEEP_OPTIONS_H
#define MEMBW_SWEEP_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sweep/records.h"

constexpr const char* SWEEP_PROGRAM = "membw-sweep";
// The project's version, which the build gives (project(VERSION) in the top
// CMakeLists.txt).
constexpr const char* SWEEP_VERSION = MEMBW_VERSION;

struct SweepOptions {
    std::vector<int> thread_counts;    // ascending, no repeats
    std::vector<int64_t> array_bytes;  // of one array, a multiple of 8, ascending
    bool size_sweep;                   // --sizes: one thread count, many sizes
    bool matrix;                       // --matrix: every domain's cores against every domain's memory
    BindPolicy bind;
    int reps;
    std::vector<StoreKind> stores;  // plain before nt
    std::string json_path;          // empty: none; "-": standard output
    std::string csv_path;
};

// What the arguments are checked against.
struct MachineLimits {
    int cores;
    int processing_units;
    int64_t last_level_cache_bytes;
    uint64_t available_memory_bytes;  // 0: unknown, not checked
};

enum OptionsOutcome {
    OPTIONS_RUN,       // *options filled in
    OPTIONS_ANSWERED,  // --help or --version: *text is the answer for standard output
    OPTIONS_BAD,       // *text is the one-line complaint, without the program's name
};

namespace CLI {
class App;
}

// A build with options of its own adds them to the command line (and may
// rename the program and change the help's footer) before it is parsed.
struct OptionsExtension {
    void (*add)(CLI::App* app, void* context);
    void* context;
    bool one_process;  // the build runs on one process, so it offers --matrix
};

// The checks of a command line every program's options share, each false
// with the complaint in *text: before the parse, a "--name=" of one of
// app's options, which gives it no value; after it, an option given an
// empty value.
bool no_assignment_without_value(CLI::App* app, int argc, const char* const argv[], std::string* text);
bool no_empty_value(const CLI::App& app, std::string* text);

OptionsOutcome parse_sweep_options(int argc, const char* const argv[], const MachineLimits& limits,
                                   SweepOptions* options, std::string* text,
                                   const OptionsExtension* extension = nullptr);

// Each array at least 4 times the last-level cache and at least 18,901,234
// elements, in bytes.
int64_t default_array_bytes(int64_t last_level_cache_bytes);

// 1, 2, 4, ... below cores, then cores.
std::vector<int> default_thread_counts(int cores);

// "512M", "32K", "1G", "4096", "2GiB": bytes in *bytes, powers of 1024;
// false for anything else, 0 included.
bool parse_size(const std::string& text, int64_t* bytes);

// Bytes of the region holding the three arrays of array_bytes each.
uint64_t region_bytes(int64_t array_bytes);

// A size for people, in binary units: "144.2 MiB", "32 KiB".
std::string size_text(uint64_t bytes);
// The same into text[capacity], for callers that must not allocate.
void format_size(uint64_t bytes, char* text, size_t capacity);

#endif
