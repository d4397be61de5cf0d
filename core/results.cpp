/*
 * Turns a sweep's records into its report: text header, tables, a note on disturbed points, a JSON
 * document and CSV rows. sweep_report drives the work: it derives the kernels and patterns from
 * the records, asks for one table per pattern and kind of store, and then adds the document and
 * the CSV values from the same records. Nothing is kept between calls, so what is known of the run
 * comes from the arguments. The helpers lean on the records' order: points in the order they ran,
 * with the kernels of a point side by side.
 */
#include "core/results.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "core/conditions.h"
#include "core/texts.h"

namespace {

// layout must hold exactly one conversion for a double, such as "%.1f". snprintf bounds the write,
// so a text longer than 63 characters is cut rather than overrunning the buffer.
std::string format(const char* layout, double value) {
    char text[64];
    std::snprintf(text, sizeof text, layout, value);
    return text;
}

// Gives a row's first cell, which has to match the column title chosen in stores_table: the size
// per array under a size sweep, the thread count otherwise.
std::string row_label(const SweepDescription& sweep, const SweepRecord& record) {
    return sweep.size_sweep ? size_text(static_cast<uint64_t>(record.array_bytes)) : std::to_string(record.threads);
}

// The kernels in the order they ran, from the first point's records.
std::vector<SweepKernel> kernels_run(const std::vector<SweepRecord>& records) {
    // Stops at the first kernel seen twice, since that is where the second point begins: Copy,
    // Triad, Copy, Triad gives Copy, Triad. It therefore needs the first point to hold every
    // kernel, next to one another. No records give an empty list.
    std::vector<SweepKernel> kernels;
    for (const SweepRecord& record : records) {
        if (std::find(kernels.begin(), kernels.end(), record.kernel) != kernels.end()) break;
        kernels.push_back(record.kernel);
    }
    return kernels;
}

// The widths the records ran, bits 1 << KernelIsa.
uint32_t widths_run(const std::vector<SweepRecord>& records) {
    // A set of widths as a mask, so repeats cost nothing. No records leave it 0, a mask that names
    // no width.
    uint32_t widths = 0;
    for (const SweepRecord& record : records) widths |= UINT32_C(1) << record.isa;
    return widths;
}

// The widest width the records ran: --isa auto runs it unless a narrower
// one was clearly faster.
KernelIsa widest_run(const std::vector<SweepRecord>& records) { return widest_isa(widths_run(records)); }

// ", avx512 loops", and where some records ran a narrower width the ones
// they are: ", avx512 loops (avx2, marked *, where faster: Copy, Triad)".
std::string widths_text(const std::vector<SweepRecord>& records) {
    // Callers pass at least one record, as sweep_header does, so that the mask holds a width for
    // widest_isa to pick.
    const uint32_t widths = widths_run(records);
    const KernelIsa widest = widest_isa(widths);
    // Each kernel that ran narrower at some point is named once, in order of first appearance,
    // however many points it did so at.
    std::vector<SweepKernel> kernels;
    for (const SweepRecord& record : records)
        if (record.isa != widest && std::find(kernels.begin(), kernels.end(), record.kernel) == kernels.end())
            kernels.push_back(record.kernel);
    std::string text = ", " + std::string(isa_name(widest)) + " loops";
    if (kernels.empty()) return text;
    std::string names;
    for (SweepKernel kernel : kernels) names += (names.empty() ? "" : ", ") + std::string(kernel_name(kernel));
    // Clearing the widest width's bit leaves the narrower ones for isa_names to list. The *
    // explained here is the one stores_table puts after a rate.
    return text + " (" + isa_names(widths & ~(UINT32_C(1) << widest)) + ", marked *, where faster: " + names + ")";
}

// Stride takes part in the comparison, so strides of 2 and 8 are two patterns, each with tables of
// its own.
bool same(const AccessPattern& one, const AccessPattern& other) {
    return one.kind == other.kind && one.stride == other.stride;
}

// The patterns in the order they ran.
std::vector<AccessPattern> patterns_run(const std::vector<SweepRecord>& records) {
    // Unlike kernels_run this looks through all the records, because a pattern's records may span
    // many points before the next pattern starts. A pattern is kept at its first appearance only.
    std::vector<AccessPattern> patterns;
    for (const SweepRecord& record : records)
        if (std::none_of(patterns.begin(), patterns.end(),
                         [&](const AccessPattern& pattern) { return same(pattern, record.pattern); }))
            patterns.push_back(record.pattern);
    return patterns;
}

// What a table's title says of its pattern (nothing for forward, the
// default).
std::string pattern_title(const AccessPattern& pattern) {
    // The range test comes before the first use of kind as an index, so a kind outside
    // PATTERN_TABLE yields no title text instead of a read past the table.
    if (pattern.kind == PATTERN_FORWARD || pattern.kind < 0 || pattern.kind >= SWEEP_PATTERNS) return "";
    if (!PATTERN_TABLE[pattern.kind].steps)
        return ", " + pattern_text(pattern) + " (" + PATTERN_TABLE[pattern.kind].description + ")";
    const int64_t n = pattern.stride;
    // From KERNEL_LINE_ELEMENTS elements on, successive accesses fall in different lines and each
    // pulls a whole one; below that several share a line, and the share is printed as a fraction.
    const std::string lines = n >= KERNEL_LINE_ELEMENTS ? std::string("1 cache line")
                                                        : format("%g", record_lines_per_access(pattern)) + " of a cache line";
    // The last two digits decide the exceptions 11 to 13, the last digit the rest: 22 gives 22nd,
    // while 112 has 12 as its last two digits and gives 112th. A stride of 1 drops the number and
    // reads "every element".
    const int64_t tens = n % 100;
    const int64_t units = n % 10;
    const char* suffix = tens >= 11 && tens <= 13 ? "th"
                         : units == 1             ? "st"
                         : units == 2             ? "nd"
                         : units == 3             ? "rd"
                                                  : "th";
    return ", " + pattern_text(pattern) + " (every " + (n == 1 ? std::string("") : std::to_string(n) + suffix + " ") +
           "element; each access pulls " + lines + " of each array; the rates count only the 8 bytes of each element touched)";
}

// The record of kernel at the point of first (its stores, pattern,
// threads and size), null if there is none.
const SweepRecord* record_at(const std::vector<SweepRecord>& records, const SweepRecord& first, SweepKernel kernel) {
    // A linear search that returns the first match. The pointer aims into records, so it holds
    // only as long as the caller's vector is neither changed nor destroyed.
    for (const SweepRecord& record : records)
        if (record.stores == first.stores && same(record.pattern, first.pattern) && record.threads == first.threads &&
            record.array_bytes == first.array_bytes && record.kernel == kernel)
            return &record;
    return nullptr;
}

// One kind of store's table under one pattern: a row per point, each
// kernel's rate and ratio to the reference point's. No rows when that kind
// was not measured.
ReportTable stores_table(const SweepDescription& sweep, const std::vector<SweepRecord>& records,
                         const std::vector<SweepKernel>& kernels, StoreKind stores, const AccessPattern& pattern) {
    // kernels must not be empty, since its first entry is used to find the points; sweep_report
    // checks that before calling. An empty table is the sign for "not measured", and the caller
    // drops it.
    ReportTable table;
    std::vector<const SweepRecord*> points;
    // Taking only the first kernel's records gives one entry per point, in the order they ran. A
    // point without that kernel would get no row.
    for (const SweepRecord& record : records)
        if (record.stores == stores && same(record.pattern, pattern) && record.kernel == kernels.front())
            points.push_back(&record);
    if (points.empty()) return table;
    // Taken over all the records, not just this table's, so that a * means the same width in every
    // table and agrees with the one the header names.
    const KernelIsa widest = widest_run(records);
    // A size sweep compares with its last point, which the title calls the largest size, so the
    // records must run from small to large. A thread sweep compares with its first point, whatever
    // its thread count is.
    const SweepRecord& reference = sweep.size_sweep ? *points.back() : *points.front();
    const std::string reference_name = sweep.size_sweep ? "the largest size" : plural(reference.threads, "thread", "threads");
    // Loops of a width without streaming stores can't write non-temporally, so the title then says
    // that the rates are those of plain stores. The width of the first point speaks for the whole
    // table.
    const char* title = stores == STORES_PLAIN                          ? "Plain stores"
                        : KERNEL_ISA_TABLE[points.front()->isa].streams ? "Non-temporal stores"
                                                                        : "Non-temporal stores (plain ones: these loops have none)";
    table.title = std::string(title) + pattern_title(pattern) + ": best rate in MB/s (10^6 bytes/s), and its ratio to " + reference_name;
    table.columns.push_back({sweep.size_sweep ? "per array" : "threads", 10});
    // Two columns per kernel, in the same order as the cells pushed below; changing one loop
    // without the other would put rates under the wrong names.
    for (SweepKernel kernel : kernels) {
        table.columns.push_back({kernel_name(kernel), 12});
        table.columns.push_back({"ratio", 7});
    }
    for (const SweepRecord* point : points) {
        std::vector<std::string> row = {row_label(sweep, *point)};
        for (SweepKernel kernel : kernels) {
            // Both lookups are by kernel, so Triad is compared with Triad at the reference point
            // and not with another kernel.
            const SweepRecord* at = record_at(records, *point, kernel);
            const SweepRecord* base_record = record_at(records, reference, kernel);
            // A kernel with no record at this point shows 0.0 and a ratio of 0.00, which keeps the
            // later cells in their columns.
            const double value = at != nullptr ? at->best_rate_mbs : 0.0;
            const double base = base_record != nullptr ? base_record->best_rate_mbs : 0.0;
            // The marks follow the number, * before !, so a disturbed rate from a narrower width
            // reads like 12345.6*!.
            row.push_back(format("%.1f", value) + (at != nullptr && at->isa != widest ? "*" : "") +
                          (at != nullptr && judge_point(at->counters).verdict == QUALITY_DISTURBED ? "!" : ""));
            // The test on base avoids a division by zero when the reference is missing or has no
            // rate. With a base of 10000.0, a value of 25000.0 gives 2.50.
            row.push_back(format("%.2f", base > 0.0 ? value / base : 0.0));
        }
        table.rows.push_back(row);
    }
    return table;
}

// A line per disturbed point (its kernels share the span and the verdict),
// after the tables: "" when every point was clean.
std::string disturbed_said(const SweepDescription& sweep, const std::vector<SweepRecord>& records) {
    std::string text;
    const SweepRecord* previous = nullptr;
    for (const SweepRecord& record : records) {
        // Only the record just before is compared, which is enough because a point's kernels are
        // neighbours. With four kernels at one disturbed point, the first writes the line and the
        // other three are skipped.
        const bool same_span = previous != nullptr && previous->threads == record.threads &&
                               previous->array_bytes == record.array_bytes && previous->stores == record.stores &&
                               same(previous->pattern, record.pattern);
        // Set before the continue below, so that skipped records count as the previous one too;
        // otherwise a later kernel of the same point could be taken for a new point.
        previous = &record;
        const PointQuality quality = judge_point(record.counters);
        if (same_span || quality.verdict != QUALITY_DISTURBED) continue;
        // Names the point as the table's row does, by size or thread count, then by its stores
        // and, unless it is forward, its pattern, so that a reader can find the marked row.
        text += "  " + (sweep.size_sweep ? size_text(static_cast<uint64_t>(record.array_bytes)) + " per array"
                                         : plural(record.threads, "thread", "threads")) +
                ", " + store_kind_name(record.stores) + " stores" +
                (record.pattern.kind == PATTERN_FORWARD ? std::string() : ", " + pattern_text(record.pattern)) + ": " +
                quality_reason(quality) +
                (record.attempts > 1 ? " (still, after " + std::to_string(record.attempts) + " attempts)" : "") + "\n";
    }
    return text.empty() ? text : "\nDisturbed while measured (rates marked !, which may be low):\n" + text;
}

}  // namespace

std::string report_header(const char* program, const MachineFacts& machine) {
    // An empty host drops the " on ..." part, so the line goes from the version straight to the
    // colon and the processor.
    std::string text = std::string(program) + " " + SWEEP_VERSION + (machine.host.empty() ? "" : " on " + machine.host) +
                       ": " + machine.processor + "\n";
    text += "  " + plural(machine.cores, "core", "cores") + " (" +
            plural(machine.processing_units, "processing unit", "processing units") + "), " +
            plural(machine.memory_domains, "memory domain", "memory domains") + ", last-level cache " +
            size_text(static_cast<uint64_t>(machine.last_level_cache_bytes)) + ", memory " +
            size_text(static_cast<uint64_t>(machine.memory_bytes)) + "\n";
    return text + "  " + machine.operating_system + ", " + machine.compiler + "\n";
}

std::string sweep_header(const MachineFacts& machine, const SweepDescription& sweep,
                         const std::vector<SweepRecord>& records) {
    std::string text = report_header(SWEEP_PROGRAM, machine);
    // This opens a single line that the parts below extend; the line feed comes only at the
    // return, so each part brings its own leading comma.
    text += "  " + plural(sweep.reps, "timed pass", "timed passes") + " per point, threads " +
            (sweep.bind == BIND_NONE ? std::string("unpinned") : std::string("pinned ") + bind_policy_name(sweep.bind));
    // Under a size sweep the array size differs from row to row, so the header leaves it out and
    // gives the thread count further down instead. The first record's size speaks for the whole
    // run.
    if (!records.empty() && !sweep.size_sweep) {
        const int64_t bytes = records.front().array_bytes;
        // A double takes 8 bytes, so 1 GiB, 1073741824 bytes, is shown as 134217728 doubles.
        text += ", each array " + size_text(static_cast<uint64_t>(bytes)) + " (" + std::to_string(bytes / 8) +
                " doubles" + (sweep.size_cut_to_memory ? std::string(", less than the default 1 GiB: ") + memory_cut_text(sweep.memory_bound)
                                          : std::string()) +
                ")";
    }
    // Without records there is no width or thread count to tell, and front() on an empty vector is
    // undefined, hence the tests.
    if (!records.empty()) text += widths_text(records);
    if (!records.empty() && sweep.size_sweep) text += ", " + plural(records.front().threads, "thread", "threads");
    return text + "\n";
}

Report sweep_report(const MachineFacts& machine, const SweepDescription& sweep, const std::vector<SweepRecord>& records) {
    Report report;
    report.header = sweep_header(machine, sweep, records);
    const std::vector<SweepKernel> kernels = kernels_run(records);
    // Tables are grouped by pattern, plain stores before non-temporal ones within each. With two
    // patterns and both kinds measured that makes four tables.
    for (const AccessPattern& pattern : patterns_run(records))
        for (StoreKind stores : {STORES_PLAIN, STORES_NT}) {
            // stores_table reads the first kernel of the list, so an empty list must not reach it.
            if (kernels.empty()) break;
            ReportTable table = stores_table(sweep, records, kernels, stores, pattern);
            if (!table.rows.empty()) report.tables.push_back(table);
        }
    report.footer = disturbed_said(sweep, records);
    report.document = results_document(machine, sweep, records);
    // The field names and each row of values pair up by position alone, so record_fields and
    // record_values must change together.
    report.fields = record_fields();
    for (const SweepRecord& record : records) report.records.push_back(record_values(record));
    return report;
}

// ordered_json keeps keys in the order they are added, so the layout version comes first in the
// output. Callers append their own keys to the object returned.
nlohmann::ordered_json document_head(const char* program, const MachineFacts& machine) {
    nlohmann::ordered_json document;
    document["schema_version"] = RESULTS_SCHEMA_VERSION;
    document["program"] = program;
    document["version"] = SWEEP_VERSION;
    document["machine"] = machine_json(machine);
    document["conditions"] = conditions_json(machine);
    return document;
}

nlohmann::ordered_json machine_json(const MachineFacts& machine) {
    nlohmann::ordered_json isas = nlohmann::ordered_json::array();
    // Bit isa of the mask stands for entry isa of KERNEL_ISA_TABLE: a mask of 5, binary 101, lists
    // entries 0 and 2. A machine with no bits set gives an empty array, not null.
    for (int isa = 0; isa < KERNEL_ISAS; ++isa)
        if ((machine.isas >> isa & 1) != 0) isas.push_back(KERNEL_ISA_TABLE[isa].name);
    // The JSON library reads a list of pairs that each start with a string as an object, so every
    // entry here has to keep that shape.
    return {{"host", machine.host},
            {"processor", machine.processor},
            {"cores", machine.cores},
            {"processing_units", machine.processing_units},
            {"memory_domains", machine.memory_domains},
            {"last_level_cache_bytes", machine.last_level_cache_bytes},
            {"memory_bytes", machine.memory_bytes},
            {"kernel", machine.operating_system},
            {"compiler", machine.compiler},
            {"isas", isas}};
}

namespace {

// A share, or null where the system did not tell.
nlohmann::ordered_json share_json(double share) {
    // Unknown is told by a negative value. Zero is a measured share and stays 0, so a reader can
    // tell "none" from "not known".
    return share < 0.0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(share);
}
// The same rule as share_json, for whole counts: -1 becomes null and 0 stays 0.
nlohmann::ordered_json counter_json(int64_t counter) {
    return counter < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(counter);
}

// Puts the verdict beside the raw counters it was judged from, so that a reader of stored results
// can judge them anew. The best pass is the min_time_s that record_json also gives at the top
// level.
nlohmann::ordered_json quality_json(const SweepRecord& record) {
    const PointQuality quality = judge_point(record.counters);
    const PointCounters& counters = record.counters;
    return {{"verdict", verdict_name(quality.verdict)},
            {"reason", quality_reason(quality)},
            {"span_s", counters.span_s},
            {"involuntary_switches", counter_json(counters.involuntary_switches)},
            {"wait_ns", counter_json(counters.wait_ns)},
            {"run_ns", counter_json(counters.run_ns)},
            {"wait_share", share_json(quality.wait_share)},
            {"steal_share", share_json(quality.steal_share)},
            {"attempts", record.attempts},
            {"passes_s",
             {{"best", record.min_time_s},
              {"p10", record.p10_time_s},
              {"median", record.median_time_s},
              {"p90", record.p90_time_s}}}};
}

}  // namespace

// Here the quality is a nested object, while record_values spreads part of it over flat columns.
// span_s, wait_ns and run_ns appear only in the JSON.
nlohmann::ordered_json record_json(const SweepRecord& record) {
    return {{"kernel", kernel_name(record.kernel)},
            {"stores", store_kind_name(record.stores)},
            {"isa", isa_name(record.isa)},
            {"threads", record.threads},
            {"bind", bind_policy_name(record.bind)},
            {"array_bytes", record.array_bytes},
            {"best_rate_mbs", record.best_rate_mbs},
            {"avg_time_s", record.avg_time_s},
            {"min_time_s", record.min_time_s},
            {"max_time_s", record.max_time_s},
            {"repeats_per_timing", record.repeats_per_timing},
            {"pattern", pattern_text(record.pattern)},
            {"stride_elements", record.pattern.kind == PATTERN_STRIDE ? record.pattern.stride : INT64_C(1)},
            {"lines_per_access", record_lines_per_access(record.pattern)},
            {"index_bytes", record_index_bytes(record)},
            {"mix", kernel_mix(record.kernel)},
            {"traffic_mbs", record.traffic_mbs},
            {"quality", quality_json(record)}};
}

nlohmann::ordered_json kernel_table_json() {
    nlohmann::ordered_json kernels = nlohmann::ordered_json::array();
    // The index doubles as the SweepKernel value passed to kernel_mix, so KERNEL_TABLE has to stay
    // in the order of that enum.
    for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel)
        kernels.push_back({{"name", KERNEL_TABLE[kernel].name},
                           {"formula", KERNEL_TABLE[kernel].formula},
                           {"bytes_per_element", KERNEL_TABLE[kernel].bytes_per_element},
                           {"mix", kernel_mix(static_cast<SweepKernel>(kernel))}});
    return kernels;
}

nlohmann::ordered_json pattern_table_json() {
    nlohmann::ordered_json patterns = nlohmann::ordered_json::array();
    // A pattern that takes a step gets ":N" after its name in word, to show that a number belongs
    // there; the others are written as the bare name.
    for (const PatternEntry& pattern : PATTERN_TABLE)
        patterns.push_back({{"name", pattern.name},
                            {"word", std::string(pattern.name) + (pattern.steps ? ":N" : "")},
                            {"description", pattern.description}});
    return patterns;
}

nlohmann::ordered_json results_document(const MachineFacts& machine, const SweepDescription& sweep,
                                        const std::vector<SweepRecord>& records) {
    // Starts from the head shared by the programs and adds the sweep's own keys after it, with the
    // results last. No records give an empty results array.
    nlohmann::ordered_json document = document_head(SWEEP_PROGRAM, machine);
    document["sweep"] = sweep.size_sweep ? "sizes" : "threads";
    document["reps"] = sweep.reps;
    document["check"] = "passed";  // results are written only when it passed
    // The kernel table, so that a reader knows every kernel a result may name.
    document["kernels"] = kernel_table_json();
    document["patterns"] = pattern_table_json();  // and every pattern, in their order
    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (const SweepRecord& record : records) results.push_back(record_json(record));
    document["results"] = results;
    return document;
}

// The CSV order differs from the JSON's: isa, for instance, comes after repeats_per_timing here.
// Code that reads columns by position depends on this order.
std::vector<std::string> record_fields() {
    return {"kernel", "stores", "threads", "bind", "array_bytes", "best_rate_mbs", "avg_time_s", "min_time_s",
            "max_time_s", "repeats_per_timing", "isa", "pattern", "stride_elements", "lines_per_access",
            "index_bytes", "mix", "traffic_mbs", "p10_time_s", "median_time_s", "p90_time_s", "verdict",
            "wait_share", "steal_share", "involuntary_switches", "attempts", "reason"};
}

std::string number_text(double value) {
    char digits[64];
    // to_chars without a precision writes the shortest digits that read back as the same double,
    // so 0.1 stays 0.1. It ignores the locale and writes no terminating zero, so the string is
    // built from the end pointer. The longest such text of a double has 24 characters, well within
    // the buffer.
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::string(digits, end);
}

std::vector<std::string> record_values(const SweepRecord& record) {
    // Judged once per row and used for the verdict, both shares and the reason, so that these
    // columns agree with one another.
    const PointQuality quality = judge_point(record.counters);
    return {kernel_name(record.kernel),
            store_kind_name(record.stores),
            std::to_string(record.threads),
            bind_policy_name(record.bind),
            std::to_string(record.array_bytes),
            number_text(record.best_rate_mbs),
            number_text(record.avg_time_s),
            number_text(record.min_time_s),
            number_text(record.max_time_s),
            std::to_string(record.repeats_per_timing),
            isa_name(record.isa),
            pattern_text(record.pattern),
            std::to_string(record.pattern.kind == PATTERN_STRIDE ? record.pattern.stride : 1),
            number_text(record_lines_per_access(record.pattern)),
            std::to_string(record_index_bytes(record)),
            kernel_mix(record.kernel),
            number_text(record.traffic_mbs),
            number_text(record.p10_time_s),
            number_text(record.median_time_s),
            number_text(record.p90_time_s),
            verdict_name(quality.verdict),
            quality.wait_share < 0.0 ? "" : number_text(quality.wait_share),
            quality.steal_share < 0.0 ? "" : number_text(quality.steal_share),
            record.counters.involuntary_switches < 0 ? "" : std::to_string(record.counters.involuntary_switches),
            std::to_string(record.attempts),
            quality_reason(quality)};
}
