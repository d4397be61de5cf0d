// membw-sweep --matrix: the bandwidth of each memory domain's cores over
// arrays bound to each domain's memory, one cell per pair of domains.
#ifndef MEMBW_SWEEP_MATRIX_H
#define MEMBW_SWEEP_MATRIX_H

#include <string>
#include <vector>

#include "core/options.h"
#include "core/records.h"
#include "core/topology.h"

// One cell: a thread on every core of cpu_domain (their processing units),
// the arrays on memory_domain. Rows are the domains with allowed cores, in
// order; columns every domain.
struct MatrixCell {
    int cpu_domain;
    int memory_domain;
    std::vector<int> units;
};
std::vector<MatrixCell> matrix_plan(hwloc_topology_t topology, hwloc_const_cpuset_t allowed);

// The cells in order, each with the processing units of its threads, for
// --plan.
std::string matrix_plan_text(const std::vector<MatrixCell>& cells, const SweepOptions& options);

// Runs the matrix (its result files checked) and writes its results as the
// options say; the exit status.
int run_matrix(const SweepOptions& options, hwloc_topology_t topology, hwloc_const_cpuset_t allowed,
               const MachineFacts& facts);

#endif
