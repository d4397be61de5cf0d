// The conditions a program measured under, for its document: the share of
// the machine it was allowed, the load when it started and when its
// document was made, the kernel's settings that change memory figures and
// the virtual machine as the processor reports it; so that two documents
// can be told apart by more than their host name.
#ifndef MEMBW_CORE_CONDITIONS_H
#define MEMBW_CORE_CONDITIONS_H

#include <nlohmann/json.hpp>

#include "core/records.h"

// Notes the load now, as the run's start: machine_facts calls it, each
// program reading its machine before it measures.
void note_run_start();

// The "conditions" object: allowed_cpus (of the machine's), load_average
// at the start and now, transparent_huge_pages, clock_source,
// frequency_governor, kernel and virtual_machine (null where unknown).
nlohmann::ordered_json conditions_json(const MachineFacts& machine);

#endif
