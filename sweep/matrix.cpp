/*
 * Measures bandwidth for pairs of a domain's cores and a domain's memory, and reports the results
 * as a matrix. The plan lists the cells row by row, and the run makes one single-point sweep of
 * each, with hooks that bind the arrays to the cell's memory domain, check where they landed and
 * draw progress. The records of all sweeps go into one flat list, a fixed number per cell, and the
 * report finds a record's cell by its position alone. The order of the cells, of the kinds of
 * store and of the kernels must therefore stay the same from plan to report.
 */
#include "sweep/matrix.h"

#include <algorithm>
#include <cstdio>

#include "config.h"
#include "platform/platform.h"
#include "platform/sweep_services.h"
#include "core/engine.h"
#include "core/membind.h"
#include "core/options.h"
#include "core/outputs.h"
#include "core/results.h"
#include "core/topology.h"
#include "core/texts.h"

namespace {

// What the sweep's hooks receive as context. It borrows its pointers from run_matrix and is used
// for the one run_sweep call of its cell.
struct CellRun {
    hwloc_topology_t topology;
    const MatrixCell* cell;
    // Counts from 0; draw_cell adds 1 for display and compares it with the last cell drawn.
    int index;
    int cells;
    ProgressLine* line;
};

// The binding has to be explicit: the threads run on the cores of cpu_domain, and where first
// touch decides, their pages would usually land beside those cores instead of in the column's
// domain.
bool place_memory(void* region, size_t bytes, std::string* failure, void* context) {
    const CellRun& run = *static_cast<CellRun*>(context);
    return bind_to_domain(run.topology, region, bytes, run.cell->memory_domain, failure);
}

bool check_memory(const void* const* arrays, int count, size_t bytes, std::string* failure, void* context) {
    const CellRun& run = *static_cast<CellRun*>(context);
    // The checking routine knows the memory domain alone, so the cores' domain is added to the
    // failure text to identify the cell.
    if (check_on_domain(run.topology, arrays, count, bytes, run.cell->memory_domain, "arrays", failure)) return true;
    *failure += " (threads on domain " + std::to_string(run.cell->cpu_domain) + "'s cores)";
    return false;
}

// The sweep's own point numbers are ignored, since each sweep here has a single point; the cell's
// index takes their place.
void draw_cell(int, int, const SweepPoint&, void* context) {
    const CellRun& run = *static_cast<CellRun*>(context);
    ProgressLine& line = *run.line;
    // Draws a cell once at most, however often the sweep calls back.
    if (!line.terminal || run.index == line.drawn_point) return;
    // A short run shows no progress line. drawn_point is left alone here, so a later call in the
    // same cell can still draw it.
    if (platform_monotonic_nanoseconds() - line.start_ns < MEMBW_SWEEP_PROGRESS_DELAY_NS) return;
    char text[160];
    const int length = std::snprintf(text, sizeof text, "\r%s: cell %d of %d: domain %d's cores, domain %d's memory\033[K",
                                     SWEEP_PROGRAM, run.index + 1, run.cells, run.cell->cpu_domain,
                                     run.cell->memory_domain);
    if (length > 0) (void)platform_write(PLATFORM_ERROR, text, std::min(static_cast<size_t>(length), sizeof text - 1));
    line.drawn_point = run.index;
}

// What the matrix's report is made of.
struct MatrixRun {
    const MachineFacts* machine;
    const SweepOptions* options;
    const std::vector<MatrixCell>* cells;
    // Laid out by cell, then kind of store, then kernel; the index arithmetic below depends on it.
    const std::vector<SweepRecord>* records;
    // Counts the domains without usable cores too, so it is the number of columns; there may be
    // fewer rows.
    int domains;
};

// The records of a cell: per kind of store, the selected kernels in their order.
size_t records_per_cell(const SweepOptions& options) { return options.stores.size() * options.kernels.size(); }

// The sweep's own header, with no rows under it, and the matrix's line.
std::string matrix_header(const MatrixRun& made) {
    // Every core of a domain in order: compact placement, one domain at a time.
    const SweepOptions& options = *made.options;
    // The empty list of rows makes the sweep's header serve as an introduction; the tables follow
    // separately.
    std::string text =
        sweep_header(*made.machine, SweepDescription{false, options.reps, BIND_COMPACT, options.size_cut_to_memory, options.memory_bound}, {});
    // The matrix uses one array size, the first in the options, and run_matrix takes the same
    // element.
    text += "  the matrix: a thread on every core of each memory domain (rows) over arrays of " +
            size_text(static_cast<uint64_t>(options.array_bytes[0])) + " each bound to each domain (columns)";
    return text + (made.domains == 1 ? "; one memory domain here, so the matrix is 1 x 1\n" : "\n");
}

// One kernel's table at one kind of store: a row per domain of cores.
ReportTable cell_table(const MatrixRun& made, size_t stores, size_t kernel) {
    const SweepOptions& options = *made.options;
    ReportTable table;
    table.title = std::string(kernel_name(options.kernels[kernel])) + ", " + store_kind_name(options.stores[stores]) +
                  " stores: best rate in MB/s";
    table.columns.push_back({"cores of", 10});
    for (int j = 0; j < made.domains; ++j) table.columns.push_back({"memory " + std::to_string(j), 12});
    const std::vector<MatrixCell>& cells = *made.cells;
    const size_t per_cell = records_per_cell(options);
    // Stops at the last cell whose records are complete, so the index below stays inside the list.
    for (size_t c = 0; c < cells.size() && (c + 1) * per_cell <= made.records->size(); ++c) {
        // A new row starts when the cores' domain changes, which works because matrix_plan keeps a
        // row's cells together. The test for c == 0 also guards the look at the cell before.
        if (c == 0 || cells[c].cpu_domain != cells[c - 1].cpu_domain)
            table.rows.push_back({"domain " + std::to_string(cells[c].cpu_domain)});
        char value[24];
        // Skips whole cells, then whole kinds of store. With 2 kinds and 4 kernels a cell has 8
        // records, so cell 3, second kind, third kernel is record 3 * 8 + 1 * 4 + 2 = 30.
        std::snprintf(value, sizeof value, "%.1f",
                      (*made.records)[c * per_cell + stores * options.kernels.size() + kernel].best_rate_mbs);
        table.rows.back().push_back(value);
    }
    return table;
}

// Flattens the matrix into one result per record, each naming its two domains, so a reader needs
// no knowledge of the cells' order.
nlohmann::ordered_json matrix_document(const MatrixRun& made) {
    const size_t per_cell = records_per_cell(*made.options);
    nlohmann::ordered_json document = document_head(SWEEP_PROGRAM, *made.machine);
    document["sweep"] = "matrix";
    document["memory_domains"] = made.domains;
    document["reps"] = made.options->reps;
    document["check"] = "passed";  // results are written only when it passed
    document["kernels"] = kernel_table_json();
    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (size_t r = 0; r < made.records->size(); ++r) {
        nlohmann::ordered_json item = record_json((*made.records)[r]);
        // Integer division turns a record's position into its cell: at 8 records a cell, record 30
        // belongs to cell 3.
        item["cpu_domain"] = (*made.cells)[r / per_cell].cpu_domain;
        item["memory_domain"] = (*made.cells)[r / per_cell].memory_domain;
        results.push_back(item);
    }
    document["results"] = results;
    return document;
}

// Gives the same records three forms: tables for people, the JSON document, and rows of fields and
// values. The tables run through the kernels within each kind of store, as the records do.
Report matrix_report(const MatrixRun& made) {
    Report report;
    report.header = matrix_header(made);
    for (size_t s = 0; s < made.options->stores.size(); ++s)
        for (size_t kernel = 0; kernel < made.options->kernels.size(); ++kernel)
            report.tables.push_back(cell_table(made, s, kernel));
    report.document = matrix_document(made);
    // The sweep's own fields, each record led by its cell's two domains.
    report.fields = {"cpu_domain", "memory_domain"};
    for (const std::string& field : record_fields()) report.fields.push_back(field);
    const size_t per_cell = records_per_cell(*made.options);
    for (size_t r = 0; r < made.records->size(); ++r) {
        const MatrixCell& cell = (*made.cells)[r / per_cell];
        // The two domains lead here because they lead report.fields; names and values are matched
        // by position, so both must change together.
        std::vector<std::string> values = {std::to_string(cell.cpu_domain), std::to_string(cell.memory_domain)};
        for (const std::string& value : record_values((*made.records)[r])) values.push_back(value);
        report.records.push_back(values);
    }
    return report;
}

}  // namespace

// Fixes the order the rest relies on: the cores' domain in the outer loop, the memory's in the
// inner one.
std::vector<MatrixCell> matrix_plan(hwloc_topology_t topology, hwloc_const_cpuset_t allowed) {
    const std::vector<MemoryDomain> domains = memory_domains(topology, allowed);
    std::vector<MatrixCell> cells;
    for (const MemoryDomain& cores : domains) {
        // A domain with memory but no usable cores gets no row, yet stays a column. Two domains
        // with cores and one without give 2 x 3 = 6 cells.
        if (cores.units.empty()) continue;
        for (const MemoryDomain& memory : domains) cells.push_back(MatrixCell{cores.index, memory.index, cores.units});
    }
    return cells;
}

// Describes the planned cells without running them, listing the processing units that a cell's
// threads would be pinned to.
std::string matrix_plan_text(const std::vector<MatrixCell>& cells, const SweepOptions& options) {
    std::string text = std::string(SWEEP_PROGRAM) + " plan: the matrix, " +
                       plural(static_cast<long long>(cells.size()), "cell", "cells") + " over arrays of " +
                       size_text(static_cast<uint64_t>(options.array_bytes[0])) + ", threads pinned compact\n";
    for (const MatrixCell& cell : cells) {
        text += "  domain " + std::to_string(cell.cpu_domain) + "'s cores over domain " +
                std::to_string(cell.memory_domain) + "'s memory: processing unit" +
                (cell.units.size() == 1 ? " " : "s ");
        for (size_t i = 0; i < cell.units.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(cell.units[i]);
        text += "\n";
    }
    return text;
}

int run_matrix(const SweepOptions& options, hwloc_topology_t topology, hwloc_const_cpuset_t allowed,
               const MachineFacts& facts) {
    const std::vector<MatrixCell> cells = matrix_plan(topology, allowed);
    const int domains = static_cast<int>(memory_domains(topology, allowed).size());
    ProgressLine line = progress_line_start();
    std::vector<SweepRecord> records;
    std::string failure;
    bool done = true;
    // Declared outside the loop and handed on by pointer, so that the cells share one allowance:
    // what one sweep takes from it is gone for those after it.
    double clean_seconds_left = options.until_clean_s;  // the whole matrix's
    for (size_t c = 0; c < cells.size() && done; ++c) {
        CellRun run{topology, &cells[c], static_cast<int>(c), static_cast<int>(cells.size()), &line};
        SweepPlan plan;
        plan.points.push_back(
            SweepPoint{static_cast<int>(cells[c].units.size()), options.array_bytes[0], cells[c].units});
        plan.kernels = options.kernels;
        plan.isa = options.isa;
        plan.narrower_if_faster = options.narrower_if_faster;
        plan.stores = options.stores;
        plan.reps = options.reps;
        plan.bind = BIND_COMPACT;
        // With nothing left, or no such time asked for, the plan's pointer keeps its default.
        if (clean_seconds_left > 0.0) plan.clean_seconds_left = &clean_seconds_left;
        // The empty braces make the hooks not set below null, which the sweep takes as absent.
        SweepHooks hooks{};
        hooks.progress = draw_cell;
        hooks.place_memory = place_memory;
        hooks.check_memory = check_memory;
        hooks.context = &run;
        // Appends this cell's records behind those of the earlier cells, which is what ties a
        // position to a cell. A failure ends the loop through done.
        done = run_sweep(plan, hooks, &records, &failure);
    }
    erase_progress(&line);
    // One failed cell discards the whole matrix, the finished cells included; the document's
    // "passed" rests on this.
    if (!done) {
        complain_as(SWEEP_PROGRAM, failure);
        return CORE_FAILURE;
    }

    // MatrixRun holds only pointers to locals and parameters of this function, so the report is
    // built while they are still alive.
    return write_report(SWEEP_PROGRAM, options.results, matrix_report(MatrixRun{&facts, &options, &cells, &records, domains}));
}
