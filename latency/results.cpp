#include "latency/results.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "kernels/table.h"
#include "core/results.h"
#include "core/texts.h"

namespace {

std::string format(const char* layout, double value) {
    char text[64];
    std::snprintf(text, sizeof text, layout, value);
    return text;
}

// Three significant digits or so: 1.04, 12.3, 110.
std::string nanoseconds(double ns) {
    return format(ns < 10.0 ? "%.2f" : ns < 100.0 ? "%.1f" : "%.0f", ns) + " ns";
}

const char* pages_name(bool large) { return large ? "2m" : "4k"; }

const char* mode_name(LatencyMode mode) { return mode == LATENCY_LOADED ? "loaded" : "idle"; }

const char* run_name(LatencyMode mode) {
    return mode == LATENCY_LOADED ? "loaded" : mode == LATENCY_MATRIX ? "matrix" : "sizes";
}

const LatencyRecord* at_size(const std::vector<LatencyRecord>& records, int64_t bytes) {
    for (const LatencyRecord& record : records)
        if (record.mode == LATENCY_IDLE && record.cpu_domain < 0 && record.size_bytes == bytes) return &record;
    return nullptr;
}

}  // namespace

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

namespace {

std::string header(const MachineFacts& machine, const LatencyRun& run) {
    const LatencyOptions& options = *run.options;
    std::string text = report_header(LATENCY_PROGRAM, machine);
    text += std::string("  ") + (options.large_pages ? "large pages (2 MiB) advised" : "small pages (4 KiB)");
    if (options.mode != LATENCY_MATRIX) text += ", latency thread on processing unit " + std::to_string(run.latency_unit);
    return text + "\n";
}

ReportTable idle_table(const std::vector<LatencyRecord>& records) {
    ReportTable table{"Idle latency: nanoseconds per load along a random chain through every cache line",
                      {{"chain", 11}, {"latency", 12}, {"loads", 12}},
                      {}};
    for (const LatencyRecord& record : records)
        table.rows.push_back({size_text(static_cast<uint64_t>(record.size_bytes)), nanoseconds(record.latency_ns),
                              std::to_string(record.loads)});
    return table;
}

ReportTable loaded_table(const LatencyOptions& options, const std::vector<LatencyRecord>& records) {
    const KernelEntry& kernel = KERNEL_TABLE[options.load_kernel];
    ReportTable table{"Loaded latency: a " + size_text(static_cast<uint64_t>(options.chain_bytes[0])) + " chain while " +
                          plural(records.empty() ? 0 : records[0].load_threads, "thread runs", "threads run") + " the " +
                          kernel.id + " load (" + store_kind_name(options.stores) + " stores, " +
                          KERNEL_ISA_TABLE[options.isa].name + " loops) over " +
                          size_text(static_cast<uint64_t>(options.load_bytes)) + " per array",
                      {{"delay", 11}, {"bandwidth MB/s", 17}, {"latency", 12}},
                      {}};
    for (const LatencyRecord& record : records)
        table.rows.push_back({std::to_string(record.delay), format("%.1f", record.bandwidth_mbs),
                              nanoseconds(record.latency_ns)});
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
        if (r == 0 || records[r].cpu_domain != records[r - 1].cpu_domain)
            table.rows.push_back({"domain " + std::to_string(records[r].cpu_domain)});
        table.rows.back().push_back(nanoseconds(records[r].latency_ns));
    }
    return table;
}

nlohmann::ordered_json latency_document(const MachineFacts& machine, const LatencyRun& run,
                                        const std::vector<LatencyRecord>& records) {
    const LatencyOptions& options = *run.options;
    nlohmann::ordered_json document = document_head(LATENCY_PROGRAM, machine);
    document["run"] = run_name(options.mode);
    document["pages"] = pages_name(options.large_pages);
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
    }
    if (options.mode == LATENCY_MATRIX) document["memory_domains"] = run.memory_domains;
    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (const LatencyRecord& record : records) {
        nlohmann::ordered_json item = {{"mode", mode_name(record.mode)},
                                       {"size_bytes", record.size_bytes},
                                       {"pages", pages_name(record.large_pages)},
                                       {"latency_ns", record.latency_ns},
                                       {"loads", record.loads}};
        if (record.mode == LATENCY_LOADED) {
            item["delay"] = record.delay;
            item["load_kernel"] = KERNEL_TABLE[record.load_kernel].id;
            item["stores"] = store_kind_name(record.stores);
            item["isa"] = KERNEL_ISA_TABLE[record.isa].name;
            item["load_threads"] = record.load_threads;
            item["bandwidth_mbs"] = record.bandwidth_mbs;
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
std::vector<std::string> csv_values(const LatencyRecord& record) {
    std::vector<std::string> values = {mode_name(record.mode), std::to_string(record.size_bytes),
                                       pages_name(record.large_pages), number_text(record.latency_ns),
                                       std::to_string(record.loads)};
    const bool loaded = record.mode == LATENCY_LOADED;
    for (const std::string& value :
         {loaded ? std::to_string(record.delay) : "", loaded ? std::string(KERNEL_TABLE[record.load_kernel].id) : "",
          loaded ? std::string(store_kind_name(record.stores)) : "",
          loaded ? std::string(KERNEL_ISA_TABLE[record.isa].name) : "",
          loaded ? std::to_string(record.load_threads) : "", loaded ? number_text(record.bandwidth_mbs) : ""})
        values.push_back(value);
    const bool cell = record.cpu_domain >= 0;
    values.push_back(cell ? std::to_string(record.cpu_domain) : "");
    values.push_back(cell ? std::to_string(record.memory_domain) : "");
    return values;
}

}  // namespace

Report latency_report(const MachineFacts& machine, const LatencyRun& run, const std::vector<LatencyRecord>& records) {
    const LatencyOptions& options = *run.options;
    Report report;
    report.header = header(machine, run);
    if (options.mode == LATENCY_IDLE) {
        report.tables.push_back(idle_table(records));
        const std::string summary = hierarchy_summary(run.levels, records);
        if (!summary.empty()) report.footer = "\n" + summary + "\n";
    } else if (options.mode == LATENCY_LOADED) {
        report.tables.push_back(loaded_table(options, records));
    } else {
        report.tables.push_back(matrix_table(options, run.memory_domains, records));
    }
    report.document = latency_document(machine, run, records);
    report.fields = {"mode", "size_bytes", "pages", "latency_ns", "loads", "delay", "load_kernel", "stores", "isa",
                     "load_threads", "bandwidth_mbs", "cpu_domain", "memory_domain"};
    for (const LatencyRecord& record : records) report.records.push_back(csv_values(record));
    return report;
}
