// membw-sweep's report (a table under a short header naming the machine,
// JSON, CSV: one record per point), and the pieces of it the other
// programs' reports share.
#ifndef MEMBW_CORE_RESULTS_H
#define MEMBW_CORE_RESULTS_H

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/formats.h"
#include "core/records.h"
#include "platform/sweep_services.h"

// How the records were made, for the header and the JSON document.
struct SweepDescription {
    bool size_sweep;  // rows by array size at one thread count, else by thread count
    int reps;
    BindPolicy bind;
    bool size_cut_to_memory = false;  // the default size, cut to fit free memory: the header says so
    PlatformMemoryBound memory_bound = PLATFORM_MEMORY_FREE;  // or the limit it was cut to fit
};

// The version of the JSON documents' layout, at the top of every one
// ("schema_version"): raised when a field changes meaning or goes away, so
// that a reader of stored results knows which layout it holds.
constexpr int RESULTS_SCHEMA_VERSION = 1;

// The first lines of every program's report: the program, its version, the
// host and the machine, each ending in a line feed.
std::string report_header(const char* program, const MachineFacts& machine);

// The start of every program's JSON document: schema_version, program,
// version, machine.
nlohmann::ordered_json document_head(const char* program, const MachineFacts& machine);

// membw-sweep's report: the header with the run's line; per kind of store,
// a table with a row per thread count (or size) giving each kernel's best
// rate and its ratio to the one-thread rate (the first row's, when one
// thread was not measured), or under a size sweep to the rate at the
// largest size; the JSON document (program, version, machine, sweep, reps,
// check, kernels, results); a CSV record per record.
Report sweep_report(const MachineFacts& machine, const SweepDescription& sweep, const std::vector<SweepRecord>& records);

// The header of sweep_report alone, for reports of the same run laid out
// otherwise (the domain matrix).
std::string sweep_header(const MachineFacts& machine, const SweepDescription& sweep,
                         const std::vector<SweepRecord>& records);

// sweep_report's JSON document.
nlohmann::ordered_json results_document(const MachineFacts& machine, const SweepDescription& sweep,
                                        const std::vector<SweepRecord>& records);

// The "machine" object of the JSON document, and one record's object: the
// pieces the other programs' documents share.
nlohmann::ordered_json machine_json(const MachineFacts& machine);
nlohmann::ordered_json record_json(const SweepRecord& record);
// The kernel table (name, formula, bytes per element of each kernel), so
// that a reader knows every kernel a record may name.
nlohmann::ordered_json kernel_table_json();
// The pattern table (each pattern's name, the word --pattern takes for it
// and its description), in its order, that of --help.
nlohmann::ordered_json pattern_table_json();

// A record's CSV fields and their values; a number as its shortest exact
// text.
std::vector<std::string> record_fields();
std::vector<std::string> record_values(const SweepRecord& record);
std::string number_text(double value);

#endif
