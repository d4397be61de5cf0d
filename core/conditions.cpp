/*
 * Gathers platform queries into one JSON object; the starting load waits in a file-wide variable,
 * so note_run_start must come before the measuring and conditions_json after it.
 */
#include "core/conditions.h"

#include "platform/conditions.h"
#include "platform/sweep_services.h"

namespace {

// Negative until noted, so load_json turns a start that was never noted into null.
PlatformLoad run_start{{-1.0, -1.0, -1.0}, -1};

nlohmann::ordered_json text_or_null(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

nlohmann::ordered_json load_json(const PlatformLoad& load) {
    // A negative one-minute average drops the whole object, the runnable count included.
    if (load.averages[0] < 0.0) return nullptr;
    // A negative runnable count becomes null by itself; the averages stay.
    return {{"one_minute", load.averages[0]},
            {"five_minutes", load.averages[1]},
            {"fifteen_minutes", load.averages[2]},
            {"runnable", load.runnable < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(load.runnable)}};
}

}  // namespace

void note_run_start() { run_start = platform_load(); }

nlohmann::ordered_json conditions_json(const MachineFacts& machine) {
    // A machine count of 0 or less falls back to the allowed count: 8 allowed and 0 gives 8 of 8.
    return {{"allowed_cpus", {{"allowed", machine.processing_units}, {"machine", machine.machine_processing_units > 0 ? machine.machine_processing_units : machine.processing_units}}},
            {"load_average", {{"start", load_json(run_start)}, {"end", load_json(platform_load())}}},
            {"transparent_huge_pages", text_or_null(platform_large_page_mode())},
            {"clock_source", text_or_null(platform_clock_source())},
            {"frequency_governor", text_or_null(platform_frequency_governor())},
            {"kernel", machine.operating_system},
            {"virtual_machine", text_or_null(platform_hypervisor())}};
}
