/*
 * Turns the records of a finished run into a report: a text header, a table for the run's mode, a
 * footer of findings, a JSON document and CSV rows. latency_report drives it, choosing table and
 * footer by mode, and for an idle run it first reads the curve's levels so that footer, JSON and
 * CSV share one reading. Nothing here measures; the helpers look records up, format them or pass
 * them to functions that judge noise, knees and page walks. Two conventions run through it: NaN
 * marks a figure that was not obtained, and a cpu_domain of 0 or more marks a matrix cell.
 */
#include "latency/results.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "config.h"
#include "kernels/table.h"
#include "core/results.h"
#include "core/texts.h"

namespace {

// The layout has to take exactly one double. A text beyond 63 characters is cut, not overrun, as
// snprintf is given the buffer's size.
std::string format(const char* layout, double value) {
    char text[64];
    std::snprintf(text, sizeof text, layout, value);
    return text;
}

// Three significant digits or so: 1.04, 12.3, 110.
std::string nanoseconds(double ns) {
    // The layout is chosen before rounding, so 9.996 prints as 10.00 and 99.96 as 100.0, one digit
    // more than their neighbours above the bounds.
    return format(ns < 10.0 ? "%.2f" : ns < 100.0 ? "%.1f" : "%.0f", ns) + " ns";
}

// The same with its sign: "+45 ns", "-0.12 ns".
std::string signed_nanoseconds(double ns) { return (ns >= 0.0 ? "+" : "-") + nanoseconds(std::fabs(ns)); }

const char* pages_name(int64_t page_bytes) {
    // Any size other than the two named constants reads as 4k.
    return page_bytes == LATENCY_HUGE_PAGE ? "1g" : page_bytes == LATENCY_LARGE_PAGE ? "2m" : "4k";
}

// "4k,2m": the page sizes asked for.
std::string pages_list(const std::vector<int64_t>& pages) {
    std::string text;
    for (int64_t page : pages) text += (text.empty() ? "" : ",") + std::string(pages_name(page));
    return text;
}

// The header's words for the pages: what was asked for and, for large
// pages, how much of the chains the kernel gave them to.
std::string pages_said(const LatencyOptions& options, const std::vector<LatencyRecord>& records) {
    std::string text;
    for (int64_t page : options.pages) {
        // Summed over the records of this page size, so each chain weighs by its bytes: chains of
        // 4 and 12 MiB, with large pages under the whole of the second only, give 12 of 16, or 75
        // %.
        int64_t bytes = 0;
        int64_t large = 0;
        for (const LatencyRecord& record : records) {
            if (record.page_bytes != page) continue;
            bytes += record.size_bytes;
            large += record.large_page_bytes;
        }
        std::string said = page == LATENCY_HUGE_PAGE   ? "huge pages (1 GiB) from the system's pool"
                           : page == LATENCY_LARGE_PAGE ? "large pages (2 MiB)"
                                                        : "small pages (4 KiB)";
        // The test for bytes keeps an empty set of records from dividing by zero; the share is
        // said for 2 MiB pages alone.
        if (page == LATENCY_LARGE_PAGE && bytes > 0)
            said += format(" given for %.0f%% of the chains",
                           100.0 * static_cast<double>(large) / static_cast<double>(bytes));
        text += (text.empty() ? "" : " and ") + said;
    }
    return text;
}

// "L1 data 64 x 4 KiB (256 KiB), ...": what CPUID says of the TLBs for
// data, and what each reaches.
std::string tlbs_said(const std::vector<PlatformTlb>& tlbs) {
    std::string text;
    for (const PlatformTlb& tlb : tlbs) {
        // Instruction TLBs play no part in a chain of data loads; the JSON document lists them all
        // the same.
        if (tlb.kind == 'i') continue;
        text += (text.empty() ? "" : ", ") + std::string("L") + std::to_string(tlb.level) +
                (tlb.kind == 'u' ? " " : " data ") + std::to_string(tlb.entries) + " x " + size_text(tlb.page_bytes) +
                " (" + size_text(tlb.page_bytes * static_cast<uint64_t>(tlb.entries)) + ")";
    }
    return text;
}

// Under a run at both page sizes: what the page walks add at the largest
// size (none beyond the noise said as such), where small pages start to
// cost more, what counts as more, and CPUID's TLBs beside it, said to be
// the hypervisor's under one.
std::string page_walks_said(const LatencyRun& run, const std::vector<LatencyRecord>& records) {
    const PageWalkFinding walks = page_walk_finding(records);
    // Without a finding the footer gets nothing at all, not even the TLBs.
    if (!walks.measured) return "";
    const std::string largest = size_text(static_cast<uint64_t>(walks.largest_bytes));
    std::string text = "\nPage walks: ";
    if (walks.largest_costs_more)
        text += "small pages add " + signed_nanoseconds(walks.largest_added_ns) + " a load at " + largest;
    else
        text += "at " + largest + ", the largest size, small pages cost no more than large ones beyond the noise (" +
                signed_nanoseconds(walks.largest_added_ns) + ")";
    // A reach of 0 stands for no such size, and is worded rather than printed as a size.
    text += walks.reach_bytes > 0 ? "; they cost more than large pages from " +
                                        size_text(static_cast<uint64_t>(walks.reach_bytes)) +
                                        " on (the TLB's reach as it shows)\n"
                                  : std::string("; no size from which they cost more than large pages throughout\n");
    // The share quoted is the larger of the fixed one and the curves' own noise, so a noise of
    // 0.08 above the fixed share prints as 8.0 % and brings the explanation in brackets with it.
    const double share = std::max(MEMBW_LATENCY_PAGE_WALK_SHARE, walks.noise_share);
    text += "Costing more: adding more than " + format("%.1f", MEMBW_LATENCY_PAGE_WALK_NS) + " ns and " +
            format("%.1f", 100.0 * share) + " % of the large pages' latency" +
            (walks.noise_share > MEMBW_LATENCY_PAGE_WALK_SHARE
                 ? " (the curves' noise there: at " + size_text(static_cast<uint64_t>(walks.noise_bytes)) +
                       " a chain came out that much faster than the size before it, which only chance makes it)"
                 : std::string()) +
            "\n";
    const std::string tlbs = tlbs_said(run.tlbs);
    const std::string source = run.under_hypervisor ? "The hypervisor's CPUID (not the host processor's, not measured)"
                                                    : "The processor's CPUID (not measured)";
    return text + (tlbs.empty() ? source + " says nothing of the TLBs\n" : source + " gives the TLBs: " + tlbs + "\n");
}

// Names a record, not the run: anything but a loaded point reads idle, so a matrix cell is told
// apart by its domains.
const char* mode_name(LatencyMode mode) { return mode == LATENCY_LOADED ? "loaded" : "idle"; }

// Names the whole run, so the matrix gets its own word here and an idle run is called sizes.
const char* run_name(LatencyMode mode) {
    return mode == LATENCY_LOADED ? "loaded" : mode == LATENCY_MATRIX ? "matrix" : "sizes";
}

// Under load: the point of the largest delay, and that point where it is
// not the idle reference's latency within the noise (else nullptr).
const LatencyRecord* lightest(const std::vector<LatencyRecord>& records) {
    // The comparison is strict, so among equal delays the first record wins. The pointer goes into
    // the caller's vector and lasts no longer than its elements stay put.
    const LatencyRecord* light = nullptr;
    for (const LatencyRecord& record : records)
        if (record.mode == LATENCY_LOADED && (light == nullptr || record.delay > light->delay)) light = &record;
    return light;
}
const LatencyRecord* lightest_apart(const std::vector<LatencyRecord>& records) {
    const LatencyRecord* light = lightest(records);
    // The NaN test comes first: a reference that was not taken gives no grounds for marking the
    // point.
    return light != nullptr && !std::isnan(light->reference.latency_ns) &&
                   !agrees_with_reference(light->latency_ns, light->reference)
               ? light
               : nullptr;
}

// Finds the curve's record at exactly this size; a matrix cell has a cpu_domain and is passed
// over. When several page sizes were run, the first matching record is the one returned, so the
// order of the records decides which pages the summaries quote.
const LatencyRecord* at_size(const std::vector<LatencyRecord>& records, int64_t bytes) {
    for (const LatencyRecord& record : records)
        if (record.mode == LATENCY_IDLE && record.cpu_domain < 0 && record.size_bytes == bytes) return &record;
    return nullptr;
}

}  // namespace

// Gives one entry for a level that was measured, such as "L1 48 KiB: 1.04 ns". A level without a
// record at its chain size is left out, and one whose cache_bytes is 0 appears without a size.
std::string hierarchy_summary(const std::vector<HierarchyLevel>& levels, const std::vector<LatencyRecord>& records) {
    std::string text;
    for (const HierarchyLevel& level : levels) {
        const LatencyRecord* record = at_size(records, level.chain_bytes);
        if (record == nullptr) continue;
        text += (text.empty() ? "" : ", ") + level.name +
                (level.cache_bytes > 0 ? " " + size_text(static_cast<uint64_t>(level.cache_bytes)) : "") + ": " +
                nanoseconds(record->latency_ns);
    }
    return text;
}

// The lead-in goes before the first level only, and the line is ended only if there was one. Notes
// follow on lines of their own even when no level was found, so the text can be notes alone.
std::string levels_summary(const LevelReading& reading) {
    std::string text;
    for (const FoundLevel& level : reading.levels)
        text += (text.empty() ? "Levels from the curve's steps: " : ", ") + level.name +
                (level.knee_bytes > 0 ? " to " + size_text(static_cast<uint64_t>(level.knee_bytes)) : "") + ": " +
                nanoseconds(level.latency_ns);
    if (!text.empty()) text += "\n";
    for (const std::string& note : reading.notes) text += note + "\n";
    return text;
}

namespace {

// The name of what hwloc says a chain of bytes fits in: the innermost
// cache at least that large, else memory.
std::string hwloc_level(const std::vector<HierarchyLevel>& levels, int64_t bytes) {
    // Relies on the levels running from the innermost outward, as the first one large enough is
    // taken: with caches of 32 KiB and 1 MiB, a chain of 48 KiB is in the second, and one of
    // exactly 32 KiB still in the first.
    for (const HierarchyLevel& level : levels)
        if (level.cache_bytes >= bytes) return level.name;
    return "memory";
}

// Under load with placed delays: how many points lie between half the
// peak and the peak, and which delays were placed.
std::string knee_said(const LatencyOptions& options, const std::vector<LatencyRecord>& records) {
    // A knee_points of 0 means the delays were given, not placed, so there is no wanted number to
    // compare with.
    if (options.knee_points == 0 || records.empty()) return "";
    std::vector<LoadPoint> curve;
    int placed = 0;
    for (const LatencyRecord& record : records) {
        curve.push_back(LoadPoint{record.delay, record.bandwidth_mbs});
        placed += record.placed ? 1 : 0;
    }
    const KneeCount count = knee_count(curve);
    // Short of them: where the bandwidth falls most between two whole
    // delays next to each other, the upper in the band.
    std::string why;
    // The search below compares neighbours, so the points have to stand in order of delay whatever
    // order the records came in.
    std::sort(curve.begin(), curve.end(), [](const LoadPoint& a, const LoadPoint& b) { return a.delay < b.delay; });
    // A fall has to exceed a factor of 1.1 to be named, and from then on the largest so far.
    double most = 1.1;
    // With enough points in the band the loop does not start and the reason stays empty. Comparing
    // i + 1 with the size also keeps a curve of one point out.
    for (size_t i = 0; count.between < options.knee_points && i + 1 < curve.size(); ++i) {
        const LoadPoint& a = curve[i];
        const LoadPoint& b = curve[i + 1];
        // Only consecutive whole delays count, as no delay could be placed between them. With a
        // peak of 100000 MB/s, 90000 at delay 3 and 40000 at delay 4 pass: 90000 is at least half
        // the peak and the ratio is 2.25. The next pair starts at 40000, below 50000, and is
        // skipped. A lower bandwidth of 0 is refused before the division.
        if (b.delay != a.delay + 1 || a.bandwidth_mbs < 0.5 * count.peak_mbs || b.bandwidth_mbs <= 0.0 ||
            a.bandwidth_mbs / b.bandwidth_mbs <= most)
            continue;
        most = a.bandwidth_mbs / b.bandwidth_mbs;
        why = " (the bandwidth falls from " + format("%.1f", a.bandwidth_mbs) + " MB/s at delay " +
              std::to_string(a.delay) + " to " + format("%.1f", b.bandwidth_mbs) + " at delay " +
              std::to_string(b.delay) + ", and no whole delay lies between)";
    }
    // The coarse count is what remains of the records: 12 with 5 placed reads as 7 coarse.
    return "\n" + std::to_string(count.between) + (count.between == 1 ? " point lies" : " points lie") +
           " between half the peak bandwidth (" + format("%.1f", 0.5 * count.peak_mbs) + " MB/s) and the peak (" +
           format("%.1f", count.peak_mbs) + " MB/s)" +
           (count.between < options.knee_points
                ? ", fewer than the " + std::to_string(options.knee_points) + " wanted" + why
                : std::string()) +
           ": " + std::to_string(records.size() - static_cast<size_t>(placed)) + " delays of the coarse pass, " +
           std::to_string(placed) + " placed after it.\n";
}

// Under load: the idle reference beside the lightest point, and whether
// that point agrees with it.
std::string reference_said(const std::vector<LatencyRecord>& records) {
    const LatencyRecord* light = lightest(records);
    if (light == nullptr) return "";
    const IdleReference& reference = light->reference;
    if (std::isnan(reference.latency_ns))
        return "\nNo idle reference: the run ended before the lightest delay.\n";
    // Signed share of the reference: 110 ns against 100 gives 0.1, printed as +10 %.
    const double apart = light->latency_ns / reference.latency_ns - 1.0;
    return "\nIdle, the load standing still just before delay " + std::to_string(reference.delay) + ": " +
           nanoseconds(reference.latency_ns) + " (its parts' quartiles " + nanoseconds(reference.low_ns) + " to " +
           nanoseconds(reference.high_ns) + "); the lightest point, delay " + std::to_string(light->delay) + ", " +
           nanoseconds(light->latency_ns) + ", " +
           (agrees_with_reference(light->latency_ns, reference)
                ? "agrees with it within the noise"
                : "is " + format("%+.0f", 100.0 * apart) +
                      " % from it, beyond the noise (marked): the curve's latencies are not this load's alone") +
           ".\n";
}

std::string header(const MachineFacts& machine, const LatencyRun& run, const std::vector<LatencyRecord>& records) {
    const LatencyOptions& options = *run.options;
    std::string text = report_header(LATENCY_PROGRAM, machine);
    text += "  " + pages_said(options, records);
    if (options.stride_bytes != LATENCY_LINE_BYTES)
        text += ", one load every " + size_text(static_cast<uint64_t>(options.stride_bytes));
    // A matrix run measures from a core of each domain, so no single unit can be named.
    if (options.mode != LATENCY_MATRIX) text += ", latency thread on processing unit " + std::to_string(run.latency_unit);
    // Taking the last size as the largest relies on chain_bytes being in ascending order.
    if (options.sizes_cut_to_memory)
        text += ", chains up to " + size_text(static_cast<uint64_t>(options.chain_bytes.back())) +
                ", less than the default 1 GiB: " + memory_cut_text(options.memory_bound);
    return text + "\n";
}

ReportTable idle_table(const LatencyOptions& options, const std::vector<LatencyRecord>& records) {
    ReportTable table{"Idle latency: nanoseconds per load along a random chain through every cache line",
                      {{"chain", 11}, {"latency", 12}, {"loads", 12}},
                      {}};
    // At more than one page size, each record's and what page walks add.
    const bool pages = options.pages.size() > 1;
    // Replaces the columns as a whole; the rows below must have the same five cells in the same
    // order.
    if (pages) table.columns = {{"chain", 11}, {"pages", 6}, {"latency", 12}, {"loads", 12}, {"page walks", 12}};
    for (const LatencyRecord& record : records) {
        // An empty cell, not a zero, where the page walks' cost is not known.
        if (pages)
            table.rows.push_back({size_text(static_cast<uint64_t>(record.size_bytes)), pages_name(record.page_bytes),
                                  nanoseconds(record.latency_ns), std::to_string(record.loads),
                                  std::isnan(record.page_walk_ns) ? "" : signed_nanoseconds(record.page_walk_ns)});
        else
            table.rows.push_back({size_text(static_cast<uint64_t>(record.size_bytes)), nanoseconds(record.latency_ns),
                                  std::to_string(record.loads)});
    }
    return table;
}

ReportTable loaded_table(const LatencyOptions& options, const std::vector<LatencyRecord>& records) {
    // load_kernel and isa serve as indices into their tables, so both must be valid for the title
    // to be built.
    const KernelEntry& kernel = KERNEL_TABLE[options.load_kernel];
    // The thread count comes from the first record, or is 0 without records; the chain is the
    // first size of the request.
    ReportTable table{"Loaded latency: a " + size_text(static_cast<uint64_t>(options.chain_bytes[0])) + " chain while " +
                          plural(records.empty() ? 0 : records[0].load_threads, "thread runs", "threads run") + " the " +
                          kernel.id + " load (" + store_kind_name(options.stores) + " stores, " +
                          KERNEL_ISA_TABLE[options.isa].name + " loops) over " +
                          size_text(static_cast<uint64_t>(options.load_bytes)) + " per array" +
                          (options.load_cut_to_memory
                               ? std::string(", less than the default 1 GiB: ") + memory_cut_text(options.memory_bound)
                               : std::string()),
                      {{"delay", 11}, {"bandwidth MB/s", 17}, {"latency", 12}},
                      {}};
    // Placed delays marked where there are some, and the lightest point
    // where it is not the idle reference's latency.
    const bool placed = options.knee_points > 0;
    // The two marking columns are optional and independent. Rows below add their cells under the
    // same conditions and in the same order, placed first, or the marks would slip under the wrong
    // heading.
    if (placed) table.columns.push_back({"", 8});
    const LatencyRecord* off = lightest_apart(records);
    if (off != nullptr) table.columns.push_back({"", 12});
    for (const LatencyRecord& record : records) {
        table.rows.push_back({std::to_string(record.delay), format("%.1f", record.bandwidth_mbs),
                              nanoseconds(record.latency_ns)});
        if (placed) table.rows.back().push_back(record.placed ? "placed" : "");
        // Compares addresses, not delays, so exactly the record that was picked is marked; this
        // needs the loop to go by reference over the same vector.
        if (off != nullptr) table.rows.back().push_back(&record == off ? "not idle's" : "");
    }
    return table;
}

ReportTable matrix_table(const LatencyOptions& options, int memory_domains, const std::vector<LatencyRecord>& records) {
    ReportTable table;
    table.title = "Latency from one core of each memory domain (rows) to memory bound to each domain (columns), " +
                  size_text(static_cast<uint64_t>(options.chain_bytes[0])) + " chain" +
                  (memory_domains == 1 ? "; one memory domain here, so the matrix is 1 x 1" : "");
    table.columns.push_back({"cores of", 10});
    for (int j = 0; j < memory_domains; ++j) table.columns.push_back({"memory " + std::to_string(j), 10});
    // A row per domain of cores, in the records' order.
    for (size_t r = 0; r < records.size(); ++r) {
        // A new row starts where cpu_domain changes, so the records must be grouped by it and,
        // within a group, ordered by memory domain to fall under the right columns. Cells (0,0),
        // (0,1), (1,0), (1,1) make two rows, each a label and two latencies. Testing r == 0 first
        // keeps records[r - 1] in range and makes sure a row exists for the push below.
        if (r == 0 || records[r].cpu_domain != records[r - 1].cpu_domain)
            table.rows.push_back({"domain " + std::to_string(records[r].cpu_domain)});
        table.rows.back().push_back(nanoseconds(records[r].latency_ns));
    }
    return table;
}

// Keys are kept in the order they are assigned, as ordered_json does. Which keys exist depends on
// the mode, so a reader of the document should go by run first; within a mode, null stands for a
// value that was not found.
nlohmann::ordered_json latency_document(const MachineFacts& machine, const LatencyRun& run,
                                        const LevelReading& reading, const std::vector<LatencyRecord>& records) {
    const LatencyOptions& options = *run.options;
    nlohmann::ordered_json document = document_head(LATENCY_PROGRAM, machine);
    document["run"] = run_name(options.mode);
    document["pages"] = pages_list(options.pages);
    document["stride_bytes"] = options.stride_bytes;
    if (options.mode != LATENCY_MATRIX) document["latency_unit"] = run.latency_unit;
    if (options.mode == LATENCY_IDLE) {
        nlohmann::ordered_json levels = nlohmann::ordered_json::array();
        for (const HierarchyLevel& level : run.levels) {
            const LatencyRecord* record = at_size(records, level.chain_bytes);
            if (record == nullptr) continue;
            levels.push_back({{"level", level.name},
                              {"cache_bytes", level.cache_bytes},
                              {"size_bytes", level.chain_bytes},
                              {"latency_ns", record->latency_ns}});
        }
        document["hierarchy"] = levels;
        // Every cache level above the latency thread, measured or not, for
        // the chart's marks.
        nlohmann::ordered_json caches = nlohmann::ordered_json::array();
        for (const HierarchyLevel& level : run.levels)
            if (level.cache_bytes > 0) caches.push_back({{"level", level.name}, {"cache_bytes", level.cache_bytes}});
        document["caches"] = caches;
        // The levels as the curve's steps show them, and where they
        // disagree with hwloc.
        nlohmann::ordered_json found = nlohmann::ordered_json::array();
        // A knee or cache size of 0 becomes null, so that a reader cannot take it for a size.
        for (const FoundLevel& level : reading.levels)
            found.push_back({{"level", level.name},
                             {"first_bytes", level.first_bytes},
                             {"last_bytes", level.last_bytes},
                             {"knee_bytes", level.knee_bytes > 0 ? nlohmann::ordered_json(level.knee_bytes)
                                                                 : nlohmann::ordered_json(nullptr)},
                             {"latency_ns", level.latency_ns},
                             {"cache_bytes", level.cache_bytes > 0 ? nlohmann::ordered_json(level.cache_bytes)
                                                                   : nlohmann::ordered_json(nullptr)}});
        document["levels"] = found;
        document["level_notes"] = reading.notes;
    }
    if (options.mode == LATENCY_LOADED) {
        std::vector<LoadPoint> curve;
        nlohmann::ordered_json coarse = nlohmann::ordered_json::array();
        nlohmann::ordered_json placed = nlohmann::ordered_json::array();
        // The conditional picks one of the two arrays itself, not a copy, so the delay is appended
        // in place.
        for (const LatencyRecord& record : records) {
            curve.push_back(LoadPoint{record.delay, record.bandwidth_mbs});
            (record.placed ? placed : coarse).push_back(record.delay);
        }
        const KneeCount count = knee_count(curve);
        // Written whether the delays were placed or given, unlike the footer's sentence, which
        // needs placed ones.
        document["delays"] = {{"chosen", options.knee_points > 0 ? "placed" : "given"},
                              {"coarse", coarse},
                              {"placed", placed},
                              {"peak_mbs", count.peak_mbs},
                              {"between_half_and_peak", count.between}};
        // Without a reference the whole key is left out, not set to null.
        const LatencyRecord* light = lightest(records);
        if (light != nullptr && !std::isnan(light->reference.latency_ns))
            document["idle_reference"] = {{"delay", light->reference.delay},
                                          {"latency_ns", light->reference.latency_ns},
                                          {"low_ns", light->reference.low_ns},
                                          {"high_ns", light->reference.high_ns},
                                          {"lightest_latency_ns", light->latency_ns},
                                          {"lightest_agrees", agrees_with_reference(light->latency_ns, light->reference)}};
    }
    if (options.mode == LATENCY_MATRIX) document["memory_domains"] = run.memory_domains;
    nlohmann::ordered_json tlbs = nlohmann::ordered_json::array();
    // Reach is entries times page size, 64 x 4096 giving 262144; the cast keeps the product from
    // being worked out in a narrower type.
    for (const PlatformTlb& tlb : run.tlbs)
        tlbs.push_back({{"level", tlb.level},
                        {"kind", tlb.kind == 'i' ? "instructions" : tlb.kind == 'u' ? "unified" : "data"},
                        {"page_bytes", tlb.page_bytes},
                        {"entries", tlb.entries},
                        {"reach_bytes", tlb.page_bytes * static_cast<uint64_t>(tlb.entries)}});
    document["tlbs"] = tlbs;
    document["tlbs_from"] = run.under_hypervisor ? "hypervisor" : "processor";
    const PageWalkFinding walks = page_walk_finding(records);
    if (walks.measured)
        document["page_walks"] = {{"largest_bytes", walks.largest_bytes},
                                  {"largest_added_ns", walks.largest_added_ns},
                                  {"reach_bytes", walks.reach_bytes > 0 ? nlohmann::ordered_json(walks.reach_bytes)
                                                                        : nlohmann::ordered_json(nullptr)},
                                  {"largest_costs_more", walks.largest_costs_more},
                                  {"noise_share", walks.noise_share}};
    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (const LatencyRecord& record : records) {
        nlohmann::ordered_json item = {{"mode", mode_name(record.mode)},
                                       {"size_bytes", record.size_bytes},
                                       {"pages", pages_name(record.page_bytes)},
                                       {"latency_ns", record.latency_ns},
                                       {"loads", record.loads},
                                       {"page_bytes", record.page_bytes},
                                       {"large_page_bytes", record.large_page_bytes},
                                       {"stride_bytes", record.stride_bytes}};
        // The key belongs to the curve's records alone: null there when the cost is not known, and
        // missing from loaded points and matrix cells.
        if (record.mode == LATENCY_IDLE && record.cpu_domain < 0)
            item["page_walk_ns"] = std::isnan(record.page_walk_ns) ? nlohmann::ordered_json(nullptr)
                                                                   : nlohmann::ordered_json(record.page_walk_ns);
        if (record.mode == LATENCY_LOADED) {
            item["delay"] = record.delay;
            item["load_kernel"] = KERNEL_TABLE[record.load_kernel].id;
            item["stores"] = store_kind_name(record.stores);
            item["isa"] = KERNEL_ISA_TABLE[record.isa].name;
            item["load_threads"] = record.load_threads;
            item["bandwidth_mbs"] = record.bandwidth_mbs;
            item["placed"] = record.placed;
        }
        if (record.mode == LATENCY_IDLE && record.cpu_domain < 0) {
            // Two reasons lead to null: no levels were read from the curve, or level_at returns
            // none for this size. hwloc_level is written regardless, so the two views can be
            // compared.
            const FoundLevel* level = reading.found ? level_at(reading, record.size_bytes) : nullptr;
            item["level"] = level != nullptr ? nlohmann::ordered_json(level->name) : nlohmann::ordered_json(nullptr);
            item["hwloc_level"] = hwloc_level(run.levels, record.size_bytes);
        }
        if (record.cpu_domain >= 0) {
            item["cpu_domain"] = record.cpu_domain;
            item["memory_domain"] = record.memory_domain;
        }
        results.push_back(item);
    }
    document["results"] = results;
    return document;
}

// A record's CSV values: those of a loaded point and of a matrix cell left
// empty where they do not apply.
std::vector<std::string> csv_values(const LatencyRun& run, const LevelReading& reading, const LatencyRecord& record) {
    // The values must follow the order of report.fields in latency_report, one for one, empty ones
    // included: a row has 20 whatever the mode, so a field added or moved there needs the same
    // change here.
    std::vector<std::string> values = {mode_name(record.mode), std::to_string(record.size_bytes),
                                       pages_name(record.page_bytes), number_text(record.latency_ns),
                                       std::to_string(record.loads)};
    const bool loaded = record.mode == LATENCY_LOADED;
    // The table lookups sit inside the conditionals, so load_kernel and isa are used as indices
    // for loaded points only.
    for (const std::string& value :
         {loaded ? std::to_string(record.delay) : "", loaded ? std::string(KERNEL_TABLE[record.load_kernel].id) : "",
          loaded ? std::string(store_kind_name(record.stores)) : "",
          loaded ? std::string(KERNEL_ISA_TABLE[record.isa].name) : "",
          loaded ? std::to_string(record.load_threads) : "", loaded ? number_text(record.bandwidth_mbs) : ""})
        values.push_back(value);
    const bool cell = record.cpu_domain >= 0;
    values.push_back(cell ? std::to_string(record.cpu_domain) : "");
    values.push_back(cell ? std::to_string(record.memory_domain) : "");
    values.push_back(std::to_string(record.page_bytes));
    values.push_back(std::to_string(record.large_page_bytes));
    values.push_back(std::to_string(record.stride_bytes));
    values.push_back(std::isnan(record.page_walk_ns) ? "" : number_text(record.page_walk_ns));
    const bool idle = record.mode == LATENCY_IDLE && record.cpu_domain < 0;
    const FoundLevel* level = idle && reading.found ? level_at(reading, record.size_bytes) : nullptr;
    values.push_back(level != nullptr ? level->name : "");
    values.push_back(idle ? hwloc_level(run.levels, record.size_bytes) : "");
    // Three states: 1 for a placed delay, 0 for any other loaded point, empty where the record is
    // no loaded point.
    values.push_back(loaded ? (record.placed ? "1" : "0") : "");
    return values;
}

}  // namespace

// run.options must point to the parsed options. An idle run gets its table, the levels, the
// latencies at half the cache sizes and the page walks; a loaded one its table and the knee and
// reference sentences; a matrix its table alone, with no footer set. The document and the CSV rows
// are made for all three.
Report latency_report(const MachineFacts& machine, const LatencyRun& run, const std::vector<LatencyRecord>& records) {
    const LatencyOptions& options = *run.options;
    Report report;
    report.header = header(machine, run, records);
    // For other modes found is false, which keeps level_at from being asked about an empty
    // reading.
    const LevelReading reading =
        options.mode == LATENCY_IDLE ? latency_levels(run.levels, records) : LevelReading{false, {}, {}};
    if (options.mode == LATENCY_IDLE) {
        report.tables.push_back(idle_table(options, records));
        report.footer = "\n" + levels_summary(reading);
        // Under a stride of more than a line a chain holds less than its
        // size: the levels' note says so, and no cache's figure is read.
        const std::string summary =
            options.stride_bytes > LATENCY_LINE_BYTES ? std::string() : hierarchy_summary(run.levels, records);
        if (!summary.empty()) report.footer += "At half hwloc's cache sizes: " + summary + "\n";
        report.footer += page_walks_said(run, records);
    } else if (options.mode == LATENCY_LOADED) {
        report.tables.push_back(loaded_table(options, records));
        report.footer = knee_said(options, records) + reference_said(records);
    } else {
        report.tables.push_back(matrix_table(options, run.memory_domains, records));
    }
    report.document = latency_document(machine, run, reading, records);
    report.fields = {"mode", "size_bytes", "pages", "latency_ns", "loads", "delay", "load_kernel", "stores", "isa",
                     "load_threads", "bandwidth_mbs", "cpu_domain", "memory_domain", "page_bytes", "large_page_bytes",
                     "stride_bytes", "page_walk_ns", "level", "hwloc_level", "placed"};
    for (const LatencyRecord& record : records) report.records.push_back(csv_values(run, reading, record));
    return report;
}
