// The results as a person reads them (a table under a short header naming
// the machine) and as a script does (JSON, CSV): one record per point.
#ifndef MEMBW_CORE_RESULTS_H
#define MEMBW_CORE_RESULTS_H

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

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

// The table for standard output: per kind of store, a row per thread count
// (or size) with each kernel's best rate and its ratio to the one-thread
// rate (the first row's, when one thread was not measured), or under a size
// sweep to the rate at the largest size.
std::string results_table(const MachineFacts& machine, const SweepDescription& sweep,
                          const std::vector<SweepRecord>& records);

// The JSON document: program, version, machine, sweep, reps, check, kernels,
// results.
nlohmann::ordered_json results_document(const MachineFacts& machine, const SweepDescription& sweep,
                                        const std::vector<SweepRecord>& records);
// The same as text.
std::string results_json(const MachineFacts& machine, const SweepDescription& sweep,
                         const std::vector<SweepRecord>& records);

// The "machine" object of the JSON document, and one record's object: the
// pieces the other programs' documents share.
nlohmann::ordered_json machine_json(const MachineFacts& machine);
nlohmann::ordered_json record_json(const SweepRecord& record);
// The kernel table (name, formula, bytes per element of each kernel), so
// that a reader knows every kernel a record may name.
nlohmann::ordered_json kernel_table_json();

// A header line, then a line per record.
std::string results_csv(const std::vector<SweepRecord>& records);

#endif
