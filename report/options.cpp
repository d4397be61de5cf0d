/*
 * Turns the command line into a ReportOptions that has been checked against the machine's limits,
 * or into a text to show instead. CLI11 first fills local variables, mostly plain text; these are
 * then parsed and tested in order, later defaults building on earlier values such as the mode and
 * the thread count. The result is collected in a local struct and copied out only on success, so a
 * refused command line leaves the caller's options as they were. A wrapper adds a pointer to
 * --help to each refusal.
 */
#include "report/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include "core/engine.h"
#include "core/texts.h"

namespace {

// The size curves start here, and it is also a lower bound for --largest.
constexpr int64_t SMALLEST_BYTES = 2048;
// Array sizes are cut to multiples of this, 8 bytes for each element of a line.
constexpr int64_t LINE_BYTES = SWEEP_LINE_ELEMENTS * 8;

// Returns at the first problem with its message in *text. *options is written in just two places,
// for a comparison and for a measurement.
OptionsOutcome parse_checked(int argc, const char* const argv[], const ReportLimits& limits, ReportOptions* options,
                             std::string* text) {
    CLI::App app("membw-report: the machine's memory hierarchy measured in one run (bandwidth against size at one "
                 "thread and at all cores, latency idle and under load, scaling with threads) and written as one "
                 "self-contained HTML page and, with --json, as one JSON document",
                 REPORT_PROGRAM);
    // CLI11 keeps references to these variables and fills them during parsing, so they must stay
    // in scope until parse_command_line has returned.
    bool quick = false;
    bool full = false;
    std::string html_path;
    ResultPaths formats;
    std::vector<std::string> compare;
    std::string isa_text = "auto";
    // Numbers are taken as text, so that the checks below can quote exactly what was typed along
    // with the range allowed.
    std::string threads_text;
    std::string largest_text;
    std::string until_clean_text;
    app.set_version_flag("-V,--version", std::string(REPORT_PROGRAM) + " " + REPORT_VERSION);
    CLI::Option* quick_flag = app.add_flag("--quick", quick, "A shorter run (about a quarter of the default's time), "
                                                             "fewer sizes, thread counts and passes");
    CLI::Option* full_flag =
        app.add_flag("--full", full, "A longer run: more sizes, every thread count, more passes, longer timings");
    CLI::Option* html_option =
        app.add_option("--html", html_path, "Write the page to FILE (default membw-report-HOST-DATE-TIME.html, never replaced)")
            ->type_name("FILE");
    add_format_options(&app, REPORT_FORMATS, &formats);
    // Must come after add_format_options, which registers --json: CLI11's get_option throws for a
    // name it does not know.
    CLI::Option* json_option = app.get_option("--json");
    CLI::Option* compare_option =
        app.add_option("--compare", compare,
                       "Measure nothing: lay the two JSON documents side by side (a table on standard output, and "
                       "the page with --html)")
            ->type_name("A.json B.json")
            ->expected(2);
    CLI::Option* isa_option = add_isa_option(&app, limits.isas, &isa_text, true);
    CLI::Option* threads_option =
        app.add_option("--threads", threads_text, "The thread count of the all-core measurements (default: every core)")
            ->type_name("N");
    CLI::Option* largest_option =
        app.add_option("--largest", largest_text,
                       "The largest array measured, main memory's size, and the load's arrays under loaded latency "
                       "(default membw-sweep's default array, less where free memory requires); smaller makes a "
                       "short run that may never leave the caches")
            ->type_name("BYTES");
    CLI::Option* until_clean_option =
        app.add_option("--until-clean", until_clean_text,
                       "Where a bandwidth point's passes were disturbed, measure them again until clean, within "
                       "SECONDS in all (default " + std::to_string(MEMBW_REPORT_UNTIL_CLEAN_S) + ", --quick " +
                           std::to_string(MEMBW_REPORT_QUICK_UNTIL_CLEAN_S) + ", --full " +
                           std::to_string(MEMBW_REPORT_FULL_UNTIL_CLEAN_S) + "; 0: each measured once)")
            ->type_name("SECONDS");
    app.footer("Exit status: 0 success; 1 run-time failure (memory, threads, the arrays' check, a result file, a "
               "document --compare cannot read); 2 bad command line.");
    quick_flag->excludes(full_flag);
    // A comparison measures nothing, so it refuses each option that shapes a run, and --json too.
    // --html is not in the list, since a comparison can also write a page.
    for (CLI::Option* option :
         {quick_flag, full_flag, json_option, isa_option, threads_option, largest_option, until_clean_option})
        compare_option->excludes(option);
    (void)html_option;

    const OptionsOutcome parsed_outcome = parse_command_line(&app, argc, argv, REPORT_VERSION, text);
    // Any outcome but OPTIONS_RUN ends here, before the values are looked at.
    if (parsed_outcome != OPTIONS_RUN) return parsed_outcome;
    // The || stops at the first check that fails, so its message is the one the user sees.
    if (!no_empty_value(app, text) || !format_paths_given(app, formats, text)) return OPTIONS_BAD;

    ReportOptions parsed;
    parsed.mode = quick ? REPORT_QUICK : full ? REPORT_FULL : REPORT_DEFAULT;
    parsed.html_path = html_path;
    parsed.formats = formats;
    parsed.compare = compare;
    // Holds the place until parse_isa picks an instruction set; under --compare it stays, as
    // nothing is run.
    parsed.isa = KERNEL_ISAS;
    parsed.smallest_bytes = SMALLEST_BYTES;
    // "-" stands for standard output, and two documents written to it would run into each other.
    if (html_path == "-" && formats.path[FORMAT_JSON] == "-") {
        *text = "--html - and --json -: only one result can go to standard output";
        return OPTIONS_BAD;
    }
    // CLI11 was told to expect two values, so a list that is not empty has both entries.
    if (!compare.empty()) {
        // The paths are compared as text: a.json and ./a.json count as two documents.
        if (compare[0] == compare[1]) {
            *text = "--compare " + compare[0] + " " + compare[1] + ": a document compared with itself";
            return OPTIONS_BAD;
        }
        *options = parsed;
        // A comparison returns before the thread count and the array sizes are set, so a caller
        // must test compare before it reads those.
        return OPTIONS_RUN;
    }
    if (!parse_isa(isa_text, limits.isas, &parsed.isa, &parsed.narrower_if_faster, text)) return OPTIONS_BAD;
    parsed.until_clean_s = quick  ? MEMBW_REPORT_QUICK_UNTIL_CLEAN_S
                           : full ? MEMBW_REPORT_FULL_UNTIL_CLEAN_S
                                  : MEMBW_REPORT_UNTIL_CLEAN_S;
    // Replaces the budget chosen by the mode. An explicit 0 is accepted and turns the repeats off.
    if (app.count("--until-clean") > 0 &&
        (!parse_decimal(until_clean_text, &parsed.until_clean_s) || parsed.until_clean_s > MEMBW_SWEEP_MAX_UNTIL_CLEAN_S)) {
        *text = "--until-clean '" + until_clean_text + "' is not a number of seconds from 0 to " +
                std::to_string(MEMBW_SWEEP_MAX_UNTIL_CLEAN_S);
        return OPTIONS_BAD;
    }
    // Never below 1, even if the limits report no cores: later code divides work among this many
    // threads.
    parsed.threads = std::max(1, limits.cores);
    if (app.count("--threads") > 0) {
        // At most 6 digits keep std::stoi within an int, and it never sees an empty or non-numeric
        // text, for which it would throw. Such input becomes -1 and fails the range test below.
        const bool digits = !threads_text.empty() && threads_text.size() <= 6 &&
                            threads_text.find_first_not_of("0123456789") == std::string::npos;
        parsed.threads = digits ? std::stoi(threads_text) : -1;
        // The upper bound is processing units, not cores, so a user may ask for more threads than
        // the default of one per core.
        if (parsed.threads < 1 || parsed.threads > limits.processing_units) {
            *text = "--threads " + threads_text + ": not a whole number from 1 to the " +
                    std::to_string(limits.processing_units) + " processing units threads can be pinned to here";
            return OPTIONS_BAD;
        }
    }
    parsed.largest_bytes = report_largest_bytes(limits.last_level_cache_bytes, limits.available_memory_bytes);
    // Taken before --quick shrinks the largest array, so the load keeps its full size. From 1 GiB
    // with a 32 MiB last-level cache, --quick measures up to 512 MiB while the load stays at 1
    // GiB; with a 256 MiB cache nothing is cut.
    parsed.load_bytes = parsed.largest_bytes;
    // --quick: half of it, still 4 times the last-level cache or 64 MiB.
    if (quick)
        parsed.largest_bytes = std::min(parsed.largest_bytes,
                                        std::max({parsed.largest_bytes / 2, 4 * limits.last_level_cache_bytes,
                                                  INT64_C(64) << 20}));
    // Comes after the halving, so an explicit size is used as given under --quick too.
    if (app.count("--largest") > 0) {
        if (!parse_size(largest_text, &parsed.largest_bytes)) {
            *text = "--largest '" + largest_text + "' is not a size (bytes, or a number with K, M, G or T, powers "
                                                   "of 1024)";
            return OPTIONS_BAD;
        }
        // Rounded down before the lower bound is tested, so a size that shrinks below the bound is
        // refused as well.
        parsed.largest_bytes -= parsed.largest_bytes % LINE_BYTES;
        // A run cut short (the tests') keeps its load as small.
        parsed.load_bytes = parsed.largest_bytes;
        // Each thread needs at least one line of its own, so the bound grows with the thread
        // count; this is why --threads is settled first.
        const int64_t least = std::max(SMALLEST_BYTES, LINE_BYTES * parsed.threads);
        if (parsed.largest_bytes < least) {
            *text = "--largest " + largest_text + ": less than the " + size_text(static_cast<uint64_t>(least)) +
                    " the smallest point needs";
            return OPTIONS_BAD;
        }
    }
    // largest_bytes is the size of one array, while free memory has to hold all three. A limit of
    // 0 means unknown and skips the test; a need equal to the limit passes.
    const uint64_t needed = region_bytes(parsed.largest_bytes);
    if (limits.available_memory_bytes > 0 && needed > limits.available_memory_bytes) {
        *text = "--largest " + largest_text + ": the three arrays need " + size_text(needed) + ", more than the " +
                size_text(limits.available_memory_bytes) + " of free memory";
        return OPTIONS_BAD;
    }
    *options = parsed;
    return OPTIONS_RUN;
}

}  // namespace

int64_t report_largest_bytes(int64_t last_level_cache_bytes, uint64_t available_memory_bytes) {
    // membw-sweep's default: well past every cache, a host's under a
    // hypervisor included (several times what the guest is told), cut to
    // the free memory.
    const int64_t bytes = default_array_bytes(last_level_cache_bytes, available_memory_bytes);
    // Rounding down keeps the result within what default_array_bytes allowed for the free memory.
    return bytes - bytes % LINE_BYTES;
}

// Adds the hint in one place for all of parse_checked's refusals. Other outcomes pass through with
// their text unchanged, so help and version output carry no hint.
OptionsOutcome parse_report_options(int argc, const char* const argv[], const ReportLimits& limits,
                                    ReportOptions* options, std::string* text) {
    const OptionsOutcome outcome = parse_checked(argc, argv, limits, options, text);
    if (outcome == OPTIONS_BAD) *text += std::string(" (see ") + REPORT_PROGRAM + " --help)";
    return outcome;
}
