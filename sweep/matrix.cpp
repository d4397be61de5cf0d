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
#include "core/results.h"
#include "core/texts.h"

namespace {

struct CellRun {
    hwloc_topology_t topology;
    const MatrixCell* cell;
    int index;
    int cells;
    ProgressLine* line;
};

bool place_memory(void* region, size_t bytes, std::string* failure, void* context) {
    const CellRun& run = *static_cast<CellRun*>(context);
    return bind_to_domain(run.topology, region, bytes, run.cell->memory_domain, failure);
}

bool check_memory(const void* region, size_t bytes, std::string* failure, void* context) {
    const CellRun& run = *static_cast<CellRun*>(context);
    if (check_on_domain(run.topology, region, bytes, run.cell->memory_domain, "arrays", failure)) return true;
    *failure += " (threads on domain " + std::to_string(run.cell->cpu_domain) + "'s cores)";
    return false;
}

void draw_cell(int, int, const SweepPoint&, void* context) {
    const CellRun& run = *static_cast<CellRun*>(context);
    ProgressLine& line = *run.line;
    if (!line.terminal || run.index == line.drawn_point) return;
    if (platform_monotonic_nanoseconds() - line.start_ns < MEMBW_SWEEP_PROGRESS_DELAY_NS) return;
    char text[160];
    const int length = std::snprintf(text, sizeof text, "\r%s: cell %d of %d: domain %d's cores, domain %d's memory\033[K",
                                     SWEEP_PROGRAM, run.index + 1, run.cells, run.cell->cpu_domain,
                                     run.cell->memory_domain);
    if (length > 0) (void)platform_write(PLATFORM_ERROR, text, std::min(static_cast<size_t>(length), sizeof text - 1));
    line.drawn_point = run.index;
}

std::string matrix_table(const MachineFacts& machine, const SweepOptions& options, const std::vector<MatrixCell>& cells,
                         const std::vector<SweepRecord>& records, int domains) {
    // The sweep's own header, with no rows under it.
    // Every core of a domain in order: compact placement, one domain at a time.
    std::string text =
        results_table(machine, SweepDescription{false, options.reps, BIND_COMPACT, options.size_cut_to_memory, options.memory_bound}, {});
    text += "  the matrix: a thread on every core of each memory domain (rows) over arrays of " +
            size_text(static_cast<uint64_t>(options.array_bytes[0])) + " each bound to each domain (columns)";
    text += domains == 1 ? "; one memory domain here, so the matrix is 1 x 1\n" : "\n";
    // Each cell's records: per kind of store, the selected kernels in their order.
    const size_t kernels = options.kernels.size();
    const size_t per_cell = options.stores.size() * kernels;
    for (size_t s = 0; s < options.stores.size(); ++s) {
        for (size_t kernel = 0; kernel < kernels; ++kernel) {
            text += std::string("\n") + kernel_name(options.kernels[kernel]) + ", " +
                    store_kind_name(options.stores[s]) + " stores: best rate in MB/s\n  cores of";
            for (int j = 0; j < domains; ++j) {
                char column[24];
                std::snprintf(column, sizeof column, "%12s", ("memory " + std::to_string(j)).c_str());
                text += column;
            }
            int row = -1;
            for (size_t c = 0; c < cells.size() && (c + 1) * per_cell <= records.size(); ++c) {
                if (cells[c].cpu_domain != row) {
                    row = cells[c].cpu_domain;
                    char label[24];
                    std::snprintf(label, sizeof label, "\n%10s", ("domain " + std::to_string(row)).c_str());
                    text += label;
                }
                char value[24];
                std::snprintf(value, sizeof value, "%12.1f",
                              records[c * per_cell + s * kernels + kernel].best_rate_mbs);
                text += value;
            }
            text += "\n";
        }
    }
    return text;
}

// What the matrix's results are made of, for its result files' writers.
struct MatrixResults {
    const MachineFacts* machine;
    const SweepOptions* options;
    const std::vector<MatrixCell>* cells;
    const std::vector<SweepRecord>* records;
    int domains;
};

std::string matrix_json(const MatrixResults& made) {
    const size_t per_cell = made.options->stores.size() * made.options->kernels.size();
    nlohmann::ordered_json document;
    document["program"] = SWEEP_PROGRAM;
    document["version"] = SWEEP_VERSION;
    document["machine"] = machine_json(*made.machine);
    document["sweep"] = "matrix";
    document["memory_domains"] = made.domains;
    document["reps"] = made.options->reps;
    document["check"] = "passed";  // results are written only when it passed
    document["kernels"] = kernel_table_json();
    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (size_t r = 0; r < made.records->size(); ++r) {
        nlohmann::ordered_json item = record_json((*made.records)[r]);
        item["cpu_domain"] = (*made.cells)[r / per_cell].cpu_domain;
        item["memory_domain"] = (*made.cells)[r / per_cell].memory_domain;
        results.push_back(item);
    }
    document["results"] = results;
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// The sweep's own lines, each led by its cell's two domains.
std::string matrix_csv(const MatrixResults& made) {
    const size_t per_cell = made.options->stores.size() * made.options->kernels.size();
    std::string text = "cpu_domain,memory_domain," + results_csv({});
    for (size_t r = 0; r < made.records->size(); ++r) {
        const std::string line_text = results_csv({(*made.records)[r]});
        const MatrixCell& cell = (*made.cells)[r / per_cell];
        text += std::to_string(cell.cpu_domain) + "," + std::to_string(cell.memory_domain) + "," +
                line_text.substr(line_text.find('\n') + 1);
    }
    return text;
}

const ResultFile MATRIX_RESULT_FILES[] = {
    {"--json", option_path<SweepOptions, &SweepOptions::json_path>,
     [](const void* results) { return matrix_json(*static_cast<const MatrixResults*>(results)); }},
    {"--csv", option_path<SweepOptions, &SweepOptions::csv_path>,
     [](const void* results) { return matrix_csv(*static_cast<const MatrixResults*>(results)); }},
};
constexpr size_t MATRIX_RESULT_FILE_COUNT = sizeof MATRIX_RESULT_FILES / sizeof MATRIX_RESULT_FILES[0];

}  // namespace

std::vector<MatrixCell> matrix_plan(hwloc_topology_t topology, hwloc_const_cpuset_t allowed) {
    const std::vector<MemoryDomain> domains = memory_domains(topology, allowed);
    std::vector<MatrixCell> cells;
    for (const MemoryDomain& cores : domains) {
        if (cores.units.empty()) continue;
        for (const MemoryDomain& memory : domains) cells.push_back(MatrixCell{cores.index, memory.index, cores.units});
    }
    return cells;
}

std::string matrix_plan_text(const std::vector<MatrixCell>& cells, const SweepOptions& options) {
    std::string text = std::string(SWEEP_PROGRAM) + " plan: the matrix, " + std::to_string(cells.size()) +
                       (cells.size() == 1 ? " cell" : " cells") + " over arrays of " +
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
    const int checked = check_result_files(SWEEP_PROGRAM, &options, MATRIX_RESULT_FILES, MATRIX_RESULT_FILE_COUNT);
    if (checked != CORE_SUCCESS) return checked;
    const std::vector<MatrixCell> cells = matrix_plan(topology, allowed);
    const int domains = static_cast<int>(memory_domains(topology, allowed).size());
    ProgressLine line = progress_line_start();
    std::vector<SweepRecord> records;
    std::string failure;
    bool done = true;
    for (size_t c = 0; c < cells.size() && done; ++c) {
        CellRun run{topology, &cells[c], static_cast<int>(c), static_cast<int>(cells.size()), &line};
        SweepPlan plan;
        plan.points.push_back(
            SweepPoint{static_cast<int>(cells[c].units.size()), options.array_bytes[0], cells[c].units});
        plan.kernels = options.kernels;
        plan.isa = options.isa;
        plan.stores = options.stores;
        plan.reps = options.reps;
        plan.bind = BIND_COMPACT;
        SweepHooks hooks{};
        hooks.progress = draw_cell;
        hooks.place_memory = place_memory;
        hooks.check_memory = check_memory;
        hooks.context = &run;
        done = run_sweep(plan, hooks, &records, &failure);
    }
    erase_progress(&line);
    if (!done) {
        complain_as(SWEEP_PROGRAM, failure);
        return CORE_FAILURE;
    }

    const MatrixResults results{&facts, &options, &cells, &records, domains};
    return write_result_files(SWEEP_PROGRAM, &options, MATRIX_RESULT_FILES, MATRIX_RESULT_FILE_COUNT,
                              matrix_table(facts, options, cells, records, domains), &results);
}
