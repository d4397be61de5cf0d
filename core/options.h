// membw-sweep's command line: what to measure, checked against the machine
// before anything is allocated or run.
#ifndef MEMBW_CORE_OPTIONS_H
#define MEMBW_CORE_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/formats.h"
#include "core/records.h"
#include "platform/sweep_services.h"

struct SweepOptions {
    std::vector<int> thread_counts;    // ascending, no repeats
    std::vector<int64_t> array_bytes;  // of one array, a multiple of 8, ascending
    bool size_sweep;                   // --sizes: one thread count, many sizes
    bool size_cut_to_memory;           // the default size, less than DEFAULT_MEMORY_BYTES to fit free memory
    PlatformMemoryBound memory_bound = PLATFORM_MEMORY_FREE;  // what it fits: free memory, the memory cgroup or RLIMIT_AS
    bool matrix;                       // --matrix: every domain's cores against every domain's memory
    std::vector<SweepKernel> kernels;  // in the order given, no repeats
    KernelIsa isa;                     // one the machine has
    bool narrower_if_faster = false;   // --isa auto: a narrower width where clearly faster
    BindPolicy bind;
    int reps;
    std::vector<StoreKind> stores;  // plain before nt
    std::vector<AccessPattern> patterns = {AccessPattern{}};  // --pattern, in the order given
    ResultPaths results;            // each format's file
    double until_clean_s = 0.0;     // --until-clean: seconds to measure disturbed spans again; 0 none
};

// What the arguments are checked against.
struct MachineLimits {
    int cores;
    int processing_units;
    int64_t last_level_cache_bytes;
    uint64_t available_memory_bytes;  // 0: unknown, not checked
    uint32_t isas;                    // the vector widths it runs: bit 1 << KernelIsa
    // What available_memory_bytes is (platform_memory_room): free memory,
    // or what a limit of limit_bytes leaves.
    PlatformMemoryBound memory_bound = PLATFORM_MEMORY_FREE;
    uint64_t memory_limit_bytes = 0;
};

enum OptionsOutcome {
    OPTIONS_RUN,       // *options filled in
    OPTIONS_ANSWERED,  // --help or --version: *text is the answer for standard output
    OPTIONS_BAD,       // *text is the one-line complaint, without the program's name
};

namespace CLI {
class App;
class Option;
class Validator;
}

// A build with options of its own adds them to the command line (and may
// rename the program and change the help's footer) before it is parsed.
struct OptionsExtension {
    void (*add)(CLI::App* app, void* context);
    void* context;
    bool one_process;  // the build runs on one process, so it offers --matrix
    uint32_t formats;  // the result formats it writes: bits 1 << ResultFormat
};

// The checks of a command line every program's options share, each false
// with the complaint in *text: before the parse, a "--name=" of one of
// app's options, which gives it no value; after it, an option given an
// empty value.
bool no_assignment_without_value(CLI::App* app, int argc, const char* const argv[], std::string* text);
bool no_empty_value(const CLI::App& app, std::string* text);

// A check of each value against a list: "'x' " + complaint when it is none
// of values.
CLI::Validator one_of(std::vector<std::string> values, std::string complaint);

// app's parse of the command line with the shared checks before it:
// OPTIONS_RUN when the options are set, OPTIONS_ANSWERED with the help or
// "name version" in *text, or OPTIONS_BAD with the one-line complaint.
OptionsOutcome parse_command_line(CLI::App* app, int argc, const char* const argv[], const char* version,
                                  std::string* text);

// --isa, with this build's widths and those of the machine (isas, bits
// 1 << KernelIsa) in its help, its value into *isa_text ("auto" unless
// given). auto and widest are the widest width the machine has; for a
// program that times its kernels in the caches (narrower), auto also lets
// a narrower width run where it is clearly faster (SweepPlan's
// narrower_if_faster). parse_isa turns the value into the width and,
// where narrower_if_faster is not null, whether auto was asked for; false
// with the one-line complaint in *text when it names none or one the
// machine lacks.
CLI::Option* add_isa_option(CLI::App* app, uint32_t isas, std::string* isa_text, bool narrower);
bool parse_isa(const std::string& isa_text, uint32_t isas, KernelIsa* isa, bool* narrower_if_faster,
               std::string* text);

// --list WHAT, this build's facts as JSON for scripts and the tests, each
// made from its one source, for the lists a program offers (ListWhat
// bits): "kernels" (the kernel table), "widths" (the vector widths,
// whether this build has their loops and whether this processor runs
// them: isas, bits 1 << KernelIsa), "patterns" (the pattern table) or
// "options" (app's own, as --help shows them). Each is a document with
// its schema_version, the program and its version, and the list under its
// word. list_answer, after the parse, is true with the JSON in *text when
// --list was given.
enum ListWhat : unsigned { LIST_KERNELS = 1, LIST_WIDTHS = 2, LIST_PATTERNS = 4, LIST_OPTIONS = 8 };
CLI::Option* add_list_option(CLI::App* app, unsigned lists, std::string* list_text);
bool list_answer(const CLI::App& app, const std::string& list_text, uint32_t isas, std::string* text);

OptionsOutcome parse_sweep_options(int argc, const char* const argv[], const MachineLimits& limits,
                                   SweepOptions* options, std::string* text,
                                   const OptionsExtension* extension = nullptr);

// The default of each array: at least 1 GiB, so that the arrays reach main
// memory even where the machine reports less cache than it has (a virtual
// machine), and at least 4 times the last-level cache; less than 1 GiB
// (never less than the cache's floor) where the three arrays would not
// otherwise fit in available_memory_bytes (0: unknown), which *cut says.
constexpr int64_t DEFAULT_MEMORY_BYTES = INT64_C(1) << 30;
// The share of the memory there is room for that a default size may take,
// leaving the rest to the system and the other processes.
constexpr double DEFAULT_MEMORY_SHARE = 0.9;
int64_t default_array_bytes(int64_t last_level_cache_bytes, uint64_t available_memory_bytes = 0,
                            bool* cut = nullptr);

// 1, 2, 4, ... below cores, then cores.
std::vector<int> default_thread_counts(int cores);

// "60", "0.5", "1e3": a number with a fraction in *value, written as digits
// with an optional point and exponent; false for anything else (a sign,
// hexadecimal, a space, inf or nan), as the command line's whole numbers.
bool parse_decimal(const std::string& text, double* value);

// --pattern's value: "forward", "reverse", "stride:N", "random", or several
// of them with commas, into *patterns in the order given; false with the
// one-line complaint in *complaint for an unknown word, a stride that is no
// whole number from 1 to MEMBW_SWEEP_MAX_STRIDE, or a pattern given twice.
bool parse_pattern_list(const std::string& text, std::vector<AccessPattern>* patterns, std::string* complaint);

// "512M", "32K", "1G", "4096", "2GiB": bytes in *bytes, powers of 1024;
// false for anything else, 0 included.
bool parse_size(const std::string& text, int64_t* bytes);

#endif
