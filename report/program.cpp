/*
 * Runs a whole reporting command: it loads the topology, gathers the machine's facts, parses the
 * options against them, and then either measures or compares two saved documents. A measuring run
 * grows one JSON document, from the machine and the run's settings through bandwidth and latency
 * to the analysis, and both the HTML page and the JSON output are made from that finished
 * document. The measuring calls report back through a callback, whose shared Progress record feeds
 * the terminal line and later the time each stage took. Result paths are checked before long work
 * starts, and failures come back as exit statuses, with exceptions turned into messages at the
 * outermost level.
 */
#include "report/program.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>

#include "config.h"
#include "core/outputs.h"
#include "core/results.h"
#include "core/topology.h"
#include "platform/platform.h"
#include "platform/sweep_services.h"
#include "report/analysis.h"
#include "report/document.h"
#include "report/measure.h"
#include "report/page.h"

namespace {

using Json = nlohmann::ordered_json;

void complain(const std::string& text) { complain_as(REPORT_PROGRAM, text); }

// The progress line on a terminal: the stage, what it measures, and the
// time left, estimated from the share of the run's expected time done.
struct Progress {
    // Silences the drawing alone; stage start times are still recorded when standard error is not
    // a terminal.
    bool terminal;
    uint64_t start_ns;
    // Meaningful only while drawn is true; draw tests that flag before it subtracts this time.
    uint64_t drawn_ns;
    bool drawn;
    double weights[REPORT_STAGES];  // each stage's share of the run's time, in any unit
    uint64_t began_ns[REPORT_STAGES];  // when each stage was first heard of; 0: not yet
};

// The stages' names in the document's run object.
const char* const STAGE_KEYS[REPORT_STAGES] = {"one_thread", "all_cores", "scaling", "matrix", "idle_latency",
                                               "loaded_latency"};

// Indexed by stage like STAGE_KEYS, so both lists and the weights in measure must keep the order
// of ReportStage. These are the words for the terminal; the keys above go into the JSON.
const char* const STAGE_NAMES[REPORT_STAGES] = {"bandwidth at 1 thread", "bandwidth at all cores",
                                                "memory bandwidth against threads", "domain matrix",
                                                "idle latency", "loaded latency"};

// membw-report-HOST-DATE-TIME.html, of the UTC stamp, the host's name in
// characters that are safe in a file name: no folder, no "..", no control.
std::string default_page_name(const std::string& host, const std::string& stamp) {
    // Built byte by byte: a byte outside the plain set becomes an underscore, so a multi-byte
    // character gives several. A dot is kept only after a character other than a dot, so "a..b"
    // becomes "a._b" and ".x" becomes "_x".
    std::string safe;
    for (const char c : host) {
        if (safe.size() == 64) break;  // the longest host name a system gives
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_';
        // The test for an empty name must come before back(), which is undefined on an empty
        // string.
        const bool dot = c == '.' && !safe.empty() && safe.back() != '.';
        safe += plain || dot ? c : '_';
    }
    if (safe.empty()) safe = "machine";
    // "2027-01-04T20:41:41Z": the date, then the time without its colons.
    const std::string time = stamp.substr(11, 2) + stamp.substr(14, 2) + stamp.substr(17, 3);
    // The fixed offsets need a stamp with a four-digit year, as utc_date writes it. The example
    // above gives "membw-report-HOST-2027-01-04-204141Z.html".
    return "membw-report-" + safe + "-" + stamp.substr(0, 10) + "-" + time + ".html";
}

// Called back by the measuring functions with the stage, the share of it done, and what is being
// measured; context is the Progress that measure owns.
void draw(ReportStage stage, double done, const char* what, void* context) {
    Progress& line = *static_cast<Progress*>(context);
    const uint64_t now = platform_monotonic_nanoseconds();
    // Must stay ahead of the early returns below: measure computes stage_seconds from these times,
    // also when nothing is drawn.
    if (line.began_ns[stage] == 0) line.began_ns[stage] = now;
    if (!line.terminal) return;
    if (line.drawn && now - line.drawn_ns < 200000000) return;  // five times a second at most
    double total = 0;
    double before = 0;
    for (int s = 0; s < REPORT_STAGES; ++s) {
        total += line.weights[s];
        if (s < stage) before += line.weights[s];
    }
    // Earlier stages count in full and the current one by its done share. With weights 15, 17, 10,
    // 0, 14, 5 (61 in all) and the third stage half done, the share is (15 + 17 + 5) / 61, about
    // 0.61; after 60 s the line says about 39 s left.
    const double share = total > 0 ? (before + line.weights[stage] * done) / total : 0;
    const double elapsed = 1e-9 * static_cast<double>(now - line.start_ns);
    char left[48] = "";
    // Near the start the division by a tiny share would give wild estimates, and at zero it would
    // have no meaning, so no time is shown until 3% is done.
    if (share > 0.03 && share < 1)
        std::snprintf(left, sizeof left, ", about %.0f s left", elapsed * (1 - share) / share);
    char text[200];
    // The carriage return redraws over the previous line, and the closing escape sequence clears
    // what a longer one left behind.
    const int length = std::snprintf(text, sizeof text, "\r%s: %s: %s%s\033[K", REPORT_PROGRAM, STAGE_NAMES[stage],
                                     what, left);
    // snprintf returns the length the full text would have had, so a truncated line is cut to the
    // 199 characters really in the buffer.
    if (length > 0) (void)platform_write(PLATFORM_ERROR, text, std::min(static_cast<size_t>(length), sizeof text - 1));
    line.drawn = true;
    line.drawn_ns = now;
}

// Clearing drawn makes a second call do nothing, and lets a later draw appear without waiting out
// the 200 ms.
void erase(Progress* line) {
    if (line->drawn) (void)platform_write(PLATFORM_ERROR, "\r\033[K", 4);
    line->drawn = false;
}

// Reads two saved documents, pairs their figures once, and renders the same rows as a table and,
// if a page was asked for, as HTML.
int compare(const ReportOptions& options) {
    // No result on a document read, before anything is read or written.
    const OwnResult page_file{"--html", options.html_path};
    // Both inputs carry the same option name because --compare takes two paths; the check sets
    // them against the page's path.
    const OwnResult inputs[] = {{"--compare", options.compare[0]}, {"--compare", options.compare[1]}};
    int status = check_inputs_apart(REPORT_PROGRAM, inputs, 2, options.formats, &page_file, 1);
    if (status != CORE_SUCCESS) return status;
    status = check_result_files(REPORT_PROGRAM, options.formats, &page_file, 1);
    if (status != CORE_SUCCESS) return status;
    Json a;
    Json b;
    std::string failure;
    // The second document is not read if the first fails, so failure holds the message of the one
    // that went wrong.
    if (!read_document(options.compare[0], &a, &failure) || !read_document(options.compare[1], &b, &failure)) {
        complain(failure);
        return CORE_FAILURE;
    }
    try {
        const std::vector<ComparisonRow> rows = compare_documents(a, b);
        const std::string table = comparison_table(options.compare[0], options.compare[1], a, b, rows);
        // With "-" the page itself goes to standard output, so the table is left out to keep the
        // two from mixing.
        if (options.html_path != "-") status = write_output(table, REPORT_PROGRAM);
        if (!options.html_path.empty()) {
            const std::string page = comparison_page(options.compare[0], options.compare[1], a, b, rows);
            // The larger of the two statuses is kept, so the page's result does not simply replace
            // the table's.
            status = std::max(status, write_result_file(REPORT_PROGRAM, options.html_path, page));
        }
    } catch (const nlohmann::json::exception& error) {
        // Valid JSON of another shape gets past read_document and shows up here, when a lookup or
        // conversion throws.
        complain("the documents do not have the layout membw-report writes: " + std::string(error.what()));
        return CORE_FAILURE;
    }
    return status;
}

// Takes the options by non-const reference because it fills in the page's path when the user gave
// none; the later checks and writes then use that name.
int measure(ReportOptions& options, hwloc_topology_t topology, hwloc_const_cpuset_t allowed, const MachineFacts& facts) {
    const std::string foreign = foreign_topology(topology);
    if (!foreign.empty()) {
        complain("the topology hwloc reads is not this machine's (" + foreign +
                 "): its threads could not be pinned by it, so nothing is measured (see membw-report --help)");
        return CORE_BAD_USAGE;
    }
    const int64_t started = platform_epoch_seconds();
    std::string date;
    std::string stamp;
    utc_date(started, &date, &stamp);
    if (options.html_path.empty()) {
        // A page of the program's naming never replaces one: results are
        // replaced only where the user names them.
        options.html_path = default_page_name(facts.host, stamp);
        if (platform_path_taken(options.html_path.c_str())) {
            complain(options.html_path + " is there already (a run in the same second): name the page with --html");
            return CORE_FAILURE;
        }
    }
    const OwnResult page_file{"--html", options.html_path};
    // Done before the measuring, so a path that fails the check costs no long run.
    int status = check_result_files(REPORT_PROGRAM, options.formats, &page_file, 1);
    if (status != CORE_SUCCESS) return status;

    Json document = document_head(REPORT_PROGRAM, facts);  // schema_version, program, version, machine
    // Replaces the machine entry that document_head made; an ordered_json object keeps an existing
    // key in its place, so the layout does not change.
    document["machine"] = machine_document(topology, allowed, facts, options.isa);
    document["date"] = stamp;
    const char* mode = options.mode == REPORT_QUICK ? "quick" : options.mode == REPORT_FULL ? "full" : "default";
    // The zeros for reps and seconds hold those keys' places in the output order; the real values
    // are assigned once the measuring has succeeded.
    document["run"] = {{"mode", mode}, {"threads", options.threads}, {"reps", 0}, {"seconds", 0.0},
                       {"largest_array_bytes", options.largest_bytes}, {"isa", isa_name(options.isa)},
                       {"until_clean_s", options.until_clean_s}};

    Progress line{platform_error_is_terminal(), platform_monotonic_nanoseconds(), 0, false, {15, 17, 10, 0, 14, 5}, {}};
    // The matrix weighs nothing on a machine with one memory domain, so it does not distort the
    // estimate of the time left.
    if (facts.memory_domains > 1) line.weights[STAGE_MATRIX] = 5;  // seconds a default run took here, roughly
    const ReportProgress progress{draw, &line};
    std::string failure;
    const uint64_t start = platform_monotonic_nanoseconds();
    // Latency is measured only if bandwidth succeeded; both add to the same document and share one
    // failure text.
    const bool done = measure_bandwidth(options, topology, allowed, progress, &document, &failure) &&
                      measure_latency(options, topology, allowed, progress, &document, &failure);
    // Comes before the complaint, so that the message does not start on top of a half-drawn
    // progress line.
    erase(&line);
    if (!done) {
        complain(failure);
        return CORE_FAILURE;
    }
    document["run"]["reps"] = options.mode == REPORT_QUICK ? 2 : options.mode == REPORT_FULL ? 5 : 3;
    const uint64_t end = platform_monotonic_nanoseconds();
    document["run"]["seconds"] = 1e-9 * static_cast<double>(end - start);
    Json stages = Json::object();
    for (int s = 0; s < REPORT_STAGES; ++s) {
        // A stage that never reported gets no entry, rather than a time of zero.
        if (line.began_ns[s] == 0) continue;
        // A stage lasts until the next one that began, or until the end of the run. If scaling
        // began at 40 s, the matrix never did and idle latency began at 52 s, scaling gets 12 s.
        uint64_t next = end;
        for (int later = s + 1; later < REPORT_STAGES; ++later)
            if (line.began_ns[later] != 0) {
                next = line.began_ns[later];
                break;
            }
        stages[STAGE_KEYS[s]] = 1e-9 * static_cast<double>(next - line.began_ns[s]);
    }
    document["run"]["stage_seconds"] = stages;
    // Needs the measurements in place, and must precede the copy into the report and the page,
    // which both show its findings.
    analyse(&document);

    // The page, then the formats; on standard output only the paths
    // written (none when a result goes there).
    Report report;
    report.document = document;
    status = write_result_file(REPORT_PROGRAM, options.html_path, report_page(document));
    const std::string& json_path = options.formats.path[FORMAT_JSON];
    if (!json_path.empty()) status = std::max(status, write_result_file(REPORT_PROGRAM, json_path, report_json(report)));
    // After a failed write no path is printed, so a script reading standard output is not told of
    // a result that may be missing.
    if (status != CORE_SUCCESS) return status;
    if (options.html_path != "-" && json_path != "-") {
        // A person at a terminal gets the findings too; a script the paths alone.
        std::string paths = platform_output_is_terminal() ? terminal_summary(document, options.html_path)
                                                          : options.html_path + "\n";
        if (!json_path.empty()) paths += json_path + "\n";
        status = write_output(paths, REPORT_PROGRAM);
    }
    return status;
}

// Owns the topology and the allowed set: measure borrows both, and they are released after the
// switch, whichever branch was taken.
int run(int argc, const char* const argv[]) {
    std::string problem;
    hwloc_topology_t topology = load_machine_topology(&problem);
    if (topology == nullptr) {
        complain(problem);
        return CORE_FAILURE;
    }
    hwloc_bitmap_t allowed = process_allowed_set(topology);
    MachineFacts facts = machine_facts(topology, allowed);
    facts.isas = kernel_isas_supported(platform_processor_features());
    // The machine's facts bound what the options may ask for, which is why the topology is loaded
    // before the command line is parsed.
    const ReportLimits limits{facts.cores, facts.processing_units, facts.last_level_cache_bytes,
                              platform_available_memory(), facts.isas};
    ReportOptions options;
    std::string text;
    int status = CORE_SUCCESS;
    switch (parse_report_options(argc, argv, limits, &options, &text)) {
    case OPTIONS_ANSWERED: status = write_output(text, REPORT_PROGRAM); break;
    case OPTIONS_BAD:
        complain(text);
        status = CORE_BAD_USAGE;
        break;
    case OPTIONS_RUN:
        // Two paths in options.compare select the comparison, which needs neither the topology nor
        // the facts.
        status = options.compare.empty() ? measure(options, topology, allowed, facts) : compare(options);
        break;
    }
    hwloc_bitmap_free(allowed);
    hwloc_topology_destroy(topology);
    return status;
}

}  // namespace

void utc_date(long long seconds, std::string* date, std::string* stamp) {
    // Days to the civil date (the proleptic Gregorian calendar).
    long long days = seconds / 86400;
    // Division truncates toward zero, so a time before 1970 leaves a negative rest, and a day is
    // borrowed. For -1 this gives day -1 and 86399 s, that is 1969-12-31T23:59:59Z.
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Moves day 0 from 1970-01-01 to 0000-03-01. With years that begin in March, the leap day
    // falls at the very end of a year and disturbs no month before it.
    days += 719468;
    // An era is 400 years, or 146097 days; the adjustment for negative days makes the division
    // round down.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long day_of_era = days - era * 146097;
    // Takes out the leap days so that dividing by 365 gives the year, 0 to 399. For 1970-01-01,
    // day_of_era is 135080 and the year of the era 369.
    const long long year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Five months from March always span 153 days, hence the factor. Day_of_year 306 gives month
    // index 10, which is January, and day 1.
    const long long month_index = (5 * day_of_year + 2) / 153;
    const int day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
    const int month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
    // January and February belong to the March-based year before, so they need one added: 369 + 4
    // * 400 + 1 = 1970.
    const long long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02d", year, month, day);
    *date = text;
    std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02dZ", year, month, day, static_cast<int>(rest / 3600),
                  static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    *stamp = text;
}

int report_main(int argc, const char* const argv[]) {
    platform_take_over_standard_streams();  // a reader that goes away is a failed write
    if (provide_stacks(REPORT_PROGRAM) != CORE_SUCCESS) return CORE_FAILURE;  // whatever ulimit -s says
    try {
        // Last stop for exceptions: bad_alloc is caught first because it derives from
        // std::exception, and each kind ends in a message and CORE_FAILURE.
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        complain("out of memory");
    } catch (const std::exception& error) {
        complain(error.what());
    }
    return CORE_FAILURE;
}
