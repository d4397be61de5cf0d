#include "latency/results.h"

#include <nlohmann/json.hpp>

#include <charconv>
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

std::string plural(int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

const char* pages_name(bool large) { return large ? "2m" : "4k"; }

const char* mode_name(LatencyMode mode) { return mode == LATENCY_LOADED ? "loaded" : "idle"; }

const char* run_name(LatencyMode mode) {
    return mode == LATENCY_LOADED ? "loaded" : mode == LATENCY_MATRIX ? "matrix" : "sizes";
}

std::string number(double value) {
    char digits[64];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::string(digits, end);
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

std::string latency_table(const MachineFacts& machine, const LatencyRun& run, const std::vector<LatencyRecord>& records) {
    const LatencyOptions& options = *run.options;
    std::string text = std::string(LATENCY_PROGRAM) + " " + LATENCY_VERSION +
                       (machine.host.empty() ? "" : " on " + machine.host) + ": " + machine.processor + "\n";
    text += "  " + plural(machine.cores, "core", "cores") + " (" +
            plural(machine.processing_units, "processing unit", "processing units") + "), " +
            plural(machine.memory_domains, "memory domain", "memory domains") + ", last-level cache " +
            size_text(static_cast<uint64_t>(machine.last_level_cache_bytes)) + ", memory " +
            size_text(static_cast<uint64_t>(machine.memory_bytes)) + "\n";
    text += "  " + machine.operating_system + ", " + machine.compiler + "\n";
    text += std::string("  ") + (options.large_pages ? "large pages (2 MiB) advised" : "small pages (4 KiB)");
    if (options.mode != LATENCY_MATRIX) text += ", latency thread on processing unit " + std::to_string(run.latency_unit);
    if (options.sizes_cut_to_memory)
        text += ", chains up to " + size_text(static_cast<uint64_t>(options.chain_bytes.back())) +
                ", less than the default 1 GiB: " + memory_cut_text(options.memory_bound);
    text += "\n";

    if (options.mode == LATENCY_IDLE) {
        text += "\nIdle latency: nanoseconds per load along a random chain through every cache line\n";
        text += "      chain     latency       loads\n";
        for (const LatencyRecord& record : records) {
            char row[96];
            std::snprintf(row, sizeof row, "%11s %11s %11lld\n", size_text(static_cast<uint64_t>(record.size_bytes)).c_str(),
                          nanoseconds(record.latency_ns).c_str(), static_cast<long long>(record.loads));
            text += row;
        }
        const std::string summary = hierarchy_summary(run.levels, records);
        if (!summary.empty()) text += "\n" + summary + "\n";
    } else if (options.mode == LATENCY_LOADED) {
        const KernelEntry& kernel = KERNEL_TABLE[options.load_kernel];
        text += "\nLoaded latency: a " + size_text(static_cast<uint64_t>(options.chain_bytes[0])) + " chain while " +
                plural(records.empty() ? 0 : records[0].load_threads, "thread runs", "threads run") + " the " +
                kernel.id + " load (" + store_kind_name(options.stores) + " stores, " +
                KERNEL_ISA_TABLE[options.isa].name + " loops) over " +
                size_text(static_cast<uint64_t>(options.load_bytes)) + " per array" +
                (options.load_cut_to_memory ? std::string(", less than the default 1 GiB: ") +
                                                  memory_cut_text(options.memory_bound)
                                            : std::string()) +
                "\n";
        text += "      delay   bandwidth MB/s     latency\n";
        for (const LatencyRecord& record : records) {
            char row[96];
            std::snprintf(row, sizeof row, "%11lld %16.1f %11s\n", static_cast<long long>(record.delay),
                          record.bandwidth_mbs, nanoseconds(record.latency_ns).c_str());
            text += row;
        }
    } else {
        text += "\nLatency from one core of each memory domain (rows) to memory bound to each domain (columns), " +
                size_text(static_cast<uint64_t>(options.chain_bytes[0])) + " chain";
        text += run.memory_domains == 1 ? "; one memory domain here, so the matrix is 1 x 1\n" : "\n";
        text += "  cores of";
        for (int j = 0; j < run.memory_domains; ++j) {
            char column[24];
            std::snprintf(column, sizeof column, "%10s", ("memory " + std::to_string(j)).c_str());
            text += column;
        }
        text += "\n";
        int row = -1;
        for (const LatencyRecord& record : records) {
            if (record.cpu_domain != row) {
                if (row >= 0) text += "\n";
                row = record.cpu_domain;
                char label[24];
                std::snprintf(label, sizeof label, "%10s", ("domain " + std::to_string(row)).c_str());
                text += label;
            }
            char cell[24];
            std::snprintf(cell, sizeof cell, "%10s", nanoseconds(record.latency_ns).c_str());
            text += cell;
        }
        if (row >= 0) text += "\n";
    }
    return text;
}

std::string latency_json(const MachineFacts& machine, const LatencyRun& run, const std::vector<LatencyRecord>& records) {
    const LatencyOptions& options = *run.options;
    nlohmann::ordered_json document;
    document["program"] = LATENCY_PROGRAM;
    document["version"] = LATENCY_VERSION;
    document["machine"] = machine_json(machine);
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
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string latency_csv(const std::vector<LatencyRecord>& records) {
    std::string text = "mode,size_bytes,pages,latency_ns,loads,delay,load_kernel,stores,isa,load_threads,bandwidth_mbs,"
                       "cpu_domain,memory_domain\n";
    for (const LatencyRecord& record : records) {
        text += std::string(mode_name(record.mode)) + "," + std::to_string(record.size_bytes) + "," +
                pages_name(record.large_pages) + "," + number(record.latency_ns) + "," + std::to_string(record.loads);
        if (record.mode == LATENCY_LOADED)
            text += "," + std::to_string(record.delay) + "," + KERNEL_TABLE[record.load_kernel].id + "," +
                    store_kind_name(record.stores) + "," + KERNEL_ISA_TABLE[record.isa].name + "," +
                    std::to_string(record.load_threads) + "," +
                    number(record.bandwidth_mbs);
        else
            text += ",,,,,,";
        if (record.cpu_domain >= 0)
            text += "," + std::to_string(record.cpu_domain) + "," + std::to_string(record.memory_domain);
        else
            text += ",,";
        text += "\n";
    }
    return text;
}
