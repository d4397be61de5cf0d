/*
 * Runs the report's measurements through the core's sweep and latency functions and turns their
 * records into members of one JSON document. The bandwidth half fills "bandwidth", "scaling" and,
 * with two or more memory domains, "matrix"; the latency half fills "latency". Each builds a plan
 * or request from the options, has the core run it, and regroups the flat records into series for
 * the page. Neither half reads what the other wrote. A failure returns false at once, and members
 * finished before it stay in the document. Progress reaches the caller's draw through
 * StageProgress, which adds the stage to what the core's callbacks know.
 */
#include "report/measure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "config.h"
#include "core/engine.h"
#include "core/latency.h"
#include "core/membind.h"
#include "core/texts.h"

namespace {

constexpr int64_t SMALLEST_SHARE_BYTES = 4096;  // of one array, for each thread

// The engine's progress hook for one stage.
struct StageProgress {
    // Borrowed: the caller's ReportProgress must outlive the measuring call that carries this
    // struct as its context.
    const ReportProgress* progress;
    ReportStage stage;
};

// run_sweep calls this for the scaling curve and size_curves calls it directly. The cast is
// unchecked, so context must point to a StageProgress either way.
void engine_progress(int point, int points, const SweepPoint& at, void* context) {
    const StageProgress& stage = *static_cast<const StageProgress*>(context);
    if (stage.progress->draw == nullptr) return;
    char size[32];
    format_size(static_cast<uint64_t>(at.array_bytes), size, sizeof size);
    char what[96];
    std::snprintf(what, sizeof what, "%d %s, %s arrays", at.threads, at.threads == 1 ? "thread" : "threads", size);
    // A stage with no points counts as 0 done instead of dividing by zero. The text lies in this
    // function's buffer, so draw must use it before it returns.
    stage.progress->draw(stage.stage, points > 0 ? static_cast<double>(point) / points : 0.0, what,
                         stage.progress->context);
}

// Goes into a plan's reps. timing_ns reads the same mode, so a mode sets both the number of passes
// and the target length of a timing.
int reps(const ReportOptions& options) {
    return options.mode == REPORT_QUICK ? 2 : options.mode == REPORT_FULL ? 5 : 3;
}

int64_t timing_ns(const ReportOptions& options) {
    return options.mode == REPORT_QUICK  ? MEMBW_REPORT_QUICK_TIMING_NS
           : options.mode == REPORT_FULL ? MEMBW_REPORT_FULL_TIMING_NS
                                         : MEMBW_REPORT_TIMING_NS;
}

// How many of the kernel's arrays it touches.
int arrays_touched(SweepKernel kernel) {
    // The union of both masks counts an array once even where the kernel reads and writes it;
    // adding the two counts would make the footprint too large.
    const unsigned arrays = KERNEL_TABLE[kernel].reads | KERNEL_TABLE[kernel].writes;
    return ((arrays & ARRAY_A) != 0) + ((arrays & ARRAY_B) != 0) + ((arrays & ARRAY_C) != 0);
}

// The spread of a record's timings: the slowest over the fastest, less 1.
double spread(const SweepRecord& record) {
    // Timings from 1.0 s to 1.2 s give 0.2. A fastest time of 0 gives 0 instead of a division by
    // zero.
    return record.min_time_s > 0 ? record.max_time_s / record.min_time_s - 1.0 : 0.0;
}

// Records of one kernel and kind of store, one per point, as a series.
nlohmann::ordered_json size_series(const std::vector<SweepRecord>& records, SweepKernel kernel, StoreKind stores,
                                   int threads) {
    // The records of several kernels share one vector, so each series filters out its own. Points
    // keep the order of the records.
    nlohmann::ordered_json points = nlohmann::ordered_json::array();
    for (const SweepRecord& record : records)
        if (record.kernel == kernel && record.stores == stores)
            points.push_back({{"array_bytes", record.array_bytes},
                              {"footprint_bytes", record.array_bytes * arrays_touched(kernel)},
                              {"best_mbs", record.best_rate_mbs},
                              {"spread", spread(record)},
                              {"isa", isa_name(record.isa)}});
    return {{"kernel", kernel_name(kernel)}, {"stores", store_kind_name(stores)}, {"threads", threads},
            {"points", points}};
}

// clean_seconds_left: the bandwidth stages' budget of --until-clean, which
// all their sweeps share.
SweepPlan plan_for(const ReportOptions& options, std::vector<SweepKernel> kernels, StoreKind stores,
                   double* clean_seconds_left) {
    SweepPlan plan;
    // The plan holds a pointer, not a copy, so sweeps draw on one budget and the caller's variable
    // must outlive them. With nothing left the pointer keeps its default, and a plan made later
    // gets no budget.
    if (*clean_seconds_left > 0.0) plan.clean_seconds_left = clean_seconds_left;
    plan.kernels = std::move(kernels);
    plan.isa = options.isa;
    plan.narrower_if_faster = options.narrower_if_faster;
    plan.stores = {stores};
    plan.reps = reps(options);
    plan.bind = BIND_SPREAD;
    plan.timing_target_ns = timing_ns(options);
    return plan;
}

// The kernels against size, plain stores then the write's non-temporal
// ones, at one thread count.
bool size_curves(const ReportOptions& options, hwloc_topology_t topology, hwloc_const_cpuset_t allowed, int threads,
                 ReportStage stage, const ReportProgress& progress, double* clean_seconds_left,
                 nlohmann::ordered_json* series, std::string* failure) {
    // The thread count is the same for the whole curve, so one placement serves every point.
    const std::vector<int> units = placement_plan(topology, allowed, BIND_SPREAD, threads);
    const std::vector<SweepKernel> plain = {KERNEL_READ, KERNEL_COPY, KERNEL_TRIAD, KERNEL_WRITE};
    StageProgress stage_progress{&progress, stage};
    std::vector<SweepRecord> plain_records;
    std::vector<SweepRecord> nt_records;
    SweepPlan plan = plan_for(options, plain, STORES_PLAIN, clean_seconds_left);
    SweepPlan nt = plan_for(options, {KERNEL_WRITE}, STORES_NT, clean_seconds_left);
    for (int64_t bytes : report_sizes(options)) {
        // With 8 threads, sizes under 32 KiB are left out; with one thread none are. Skipping in
        // both plans at once keeps plan.points[p] and nt.points[p] the same size, which the loop
        // below relies on.
        if (threads > 1 && bytes < SMALLEST_SHARE_BYTES * threads) continue;  // a share each thread's start and end do not swamp
        plan.points.push_back(SweepPoint{threads, bytes, units});
        nt.points.push_back(SweepPoint{threads, bytes, units});
    }
    // Both plans in step, a point at a time, so that the progress is even.
    for (size_t p = 0; p < plan.points.size(); ++p) {
        // The copies carry the same budget pointer, so splitting the plans into single points does
        // not give each point a budget of its own.
        SweepPlan one = plan;
        SweepPlan one_nt = nt;
        one.points = {plan.points[p]};
        one_nt.points = {nt.points[p]};
        engine_progress(static_cast<int>(p), static_cast<int>(plan.points.size()), plan.points[p], &stage_progress);
        // Empty hooks, because progress has just been drawn: from inside a one-point run the
        // engine could count only that point, not the place in the curve.
        SweepHooks quiet{};
        // Every call gets the same two vectors, and the series below need the records of all
        // points gathered there.
        if (!run_sweep(one, quiet, &plain_records, failure) || !run_sweep(one_nt, quiet, &nt_records, failure))
            return false;
    }
    for (SweepKernel kernel : plain) series->push_back(size_series(plain_records, kernel, STORES_PLAIN, threads));
    series->push_back(size_series(nt_records, KERNEL_WRITE, STORES_NT, threads));
    return true;
}

// The latency's progress hook for one stage.
void latency_progress(int point, int points, const char* what, void* context) {
    // The same adapter for the latency functions, which bring their own description, so nothing is
    // formatted here.
    const StageProgress& stage = *static_cast<const StageProgress*>(context);
    if (stage.progress->draw != nullptr)
        stage.progress->draw(stage.stage, points > 0 ? static_cast<double>(point) / points : 0.0, what,
                             stage.progress->context);
}

}  // namespace

std::vector<int64_t> report_sizes(const ReportOptions& options) {
    const int steps = options.mode == REPORT_QUICK ? 1 : options.mode == REPORT_FULL ? 4 : 2;
    std::vector<int64_t> sizes;
    for (int i = 0;; ++i) {
        // Each size is computed from the smallest, not from the one before, so that rounding down
        // to 64 bytes does not add up. From 2048 with 2 steps to a doubling: 2048, 2896 cut to
        // 2880, 4096.
        const double bytes = static_cast<double>(options.smallest_bytes) * std::pow(2.0, static_cast<double>(i) / steps);
        int64_t whole = static_cast<int64_t>(bytes) / 64 * 64;
        if (whole >= options.largest_bytes) break;
        // Close steps can round to the same multiple of 64: from 64 bytes with 4 steps, 76 becomes
        // 64 again and is dropped. The list therefore rises strictly.
        if (sizes.empty() || whole > sizes.back()) sizes.push_back(whole);
    }
    // The loop stops below the largest size, so it is added once, exactly as given and not
    // rounded. It is the only entry when the smallest size is not below it.
    sizes.push_back(options.largest_bytes);
    return sizes;
}

std::vector<int> scaling_threads(const ReportOptions& options) {
    std::vector<int> counts;
    for (int n = 1; n < options.threads; ++n) {
        // Clearing the lowest set bit leaves 0 only for a power of 2: 8 & 7 is 0, 12 & 11 is 8.
        // For 12 threads --quick gives 1, 2, 4, 8, 12 and the default 1 to 8, 10, 12.
        const bool power = (n & (n - 1)) == 0;
        if (options.mode == REPORT_FULL || (options.mode == REPORT_DEFAULT && (n <= 8 || n % 2 == 0)) || power)
            counts.push_back(n);
    }
    // The loop ends before this count, so it appears exactly once, also when it is 1.
    counts.push_back(options.threads);
    return counts;
}

bool measure_bandwidth(const ReportOptions& options, hwloc_topology_t topology, hwloc_const_cpuset_t allowed,
                       const ReportProgress& progress, nlohmann::ordered_json* document, std::string* failure) {
    nlohmann::ordered_json series = nlohmann::ordered_json::array();
    // One variable for the whole function: the curves, the scaling and the matrix all take its
    // address through plan_for, so what one stage uses up is gone for the next.
    double clean_seconds_left = options.until_clean_s;
    if (!size_curves(options, topology, allowed, 1, STAGE_ONE_THREAD, progress, &clean_seconds_left, &series, failure))
        return false;
    // With one thread the all-core curves would repeat those just measured, so they are left out
    // of the series.
    if (options.threads > 1 && !size_curves(options, topology, allowed, options.threads, STAGE_ALL_CORES, progress,
                                            &clean_seconds_left, &series, failure))
        return false;
    (*document)["bandwidth"] = series;

    // Main memory's bandwidth against the thread count.
    const std::vector<SweepKernel> kernels = {KERNEL_READ, KERNEL_COPY, KERNEL_TRIAD};
    SweepPlan plan = plan_for(options, kernels, STORES_PLAIN, &clean_seconds_left);
    // All thread counts go into one plan and one run_sweep call, unlike the size curves, so here
    // the engine's own hook can report the progress.
    for (int threads : scaling_threads(options))
        plan.points.push_back(
            SweepPoint{threads, options.largest_bytes, placement_plan(topology, allowed, BIND_SPREAD, threads)});
    StageProgress stage_progress{&progress, STAGE_SCALING};
    SweepHooks hooks{};
    hooks.progress = engine_progress;
    hooks.context = &stage_progress;
    std::vector<SweepRecord> records;
    if (!run_sweep(plan, hooks, &records, failure)) return false;
    nlohmann::ordered_json scaling = nlohmann::ordered_json::array();
    // run_sweep returns the three kernels in one vector; each pass picks one of them, its points
    // in the order of the records.
    for (SweepKernel kernel : kernels) {
        nlohmann::ordered_json points = nlohmann::ordered_json::array();
        for (const SweepRecord& record : records)
            if (record.kernel == kernel)
                points.push_back({{"threads", record.threads}, {"best_mbs", record.best_rate_mbs}, {"spread", spread(record)}});
        scaling.push_back({{"kernel", kernel_name(kernel)}, {"stores", "plain"}, {"points", points}});
    }
    (*document)["scaling"] = {{"array_bytes", options.largest_bytes}, {"series", scaling}};

    // Each domain's cores against each domain's memory, where there are two or more.
    const std::vector<MemoryDomain> domains = memory_domains(topology, allowed);
    // With a single domain there is nothing to compare. The document then has no "matrix" member
    // at all, which is a success and not a failure.
    if (domains.size() < 2) return true;
    nlohmann::ordered_json cells = nlohmann::ordered_json::array();
    struct Place {
        // What the two memory hooks need. The lambdas capture nothing and get it through the
        // context pointer.
        hwloc_topology_t topology;
        int domain;
    };
    size_t done = 0;
    for (const MemoryDomain& cpu : domains) {
        // A domain without usable processing units cannot run threads, so it gets no row, but it
        // still appears as memory in the other rows.
        if (cpu.units.empty()) continue;
        for (const MemoryDomain& memory : domains) {
            // Must live until run_sweep returns, since the hooks read it through bind.context.
            Place place{topology, memory.index};
            SweepPlan cell = plan_for(options, {KERNEL_TRIAD}, STORES_PLAIN, &clean_seconds_left);
            // Runs one thread on each of the domain's units, whatever options.threads says,
            // against arrays of the largest size.
            cell.points = {SweepPoint{static_cast<int>(cpu.units.size()), options.largest_bytes, cpu.units}};
            SweepHooks bind{};
            bind.context = &place;
            // Binds the region to the memory domain of this cell; check_memory below then tests
            // the arrays against the same domain, so a cell is not credited to the wrong memory.
            bind.place_memory = [](void* region, size_t bytes, std::string* why, void* context) {
                const Place& at = *static_cast<const Place*>(context);
                return bind_to_domain(at.topology, region, bytes, at.domain, why);
            };
            bind.check_memory = [](const void* const* arrays, int count, size_t bytes, std::string* why, void* context) {
                const Place& at = *static_cast<const Place*>(context);
                return check_on_domain(at.topology, arrays, count, bytes, at.domain, "array", why);
            };
            if (progress.draw != nullptr)
                progress.draw(STAGE_MATRIX, static_cast<double>(done++) / static_cast<double>(domains.size() * domains.size()),
                              "domain matrix", progress.context);
            std::vector<SweepRecord> cell_records;
            if (!run_sweep(cell, bind, &cell_records, failure)) return false;
            // One kernel, one kind of store and one point, so the first record is the cell's
            // result.
            cells.push_back({{"cpu_domain", cpu.index},
                             {"memory_domain", memory.index},
                             {"threads", cell_records.front().threads},
                             {"kernel", "Triad"},
                             {"best_mbs", cell_records.front().best_rate_mbs}});
        }
    }
    (*document)["matrix"] = cells;
    return true;
}

bool measure_latency(const ReportOptions& options, hwloc_topology_t topology, hwloc_const_cpuset_t allowed,
                     const ReportProgress& progress, nlohmann::ordered_json* document, std::string* failure) {
    // One thread is kept back for the latency chain. With --threads 1 this is 0 and the loaded
    // part below is skipped.
    const int load_threads = std::min(options.threads - 1, most_load_threads(topology, allowed));
    // At least one load thread is asked for even when none will run, because the idle measurement
    // also needs the latency unit from this placement.
    const LatencyPlacement placement = latency_placement(topology, allowed, std::max(load_threads, 1));
    LatencyRequest request{};
    request.mode = LATENCY_IDLE;
    request.pages = {LATENCY_SMALL_PAGE};
    request.stride_bytes = LATENCY_LINE_BYTES;
    request.load_kernel = KERNEL_READ;
    request.isa = options.isa;
    request.stores = STORES_PLAIN;
    // One chain a doubling (two under --full) from 4 KiB: the levels come
    // from the bandwidth's finer curve, the chain's latency is read off at
    // their sizes.
    ReportOptions chains = options;
    // Only this copy is changed. report_sizes turns the mode into steps: --full becomes the
    // default's 2 to a doubling, the other modes --quick's 1.
    chains.smallest_bytes = 2 * options.smallest_bytes;
    chains.mode = options.mode == REPORT_FULL ? REPORT_DEFAULT : REPORT_QUICK;
    const std::vector<int64_t> sizes = report_sizes(chains);
    for (size_t i = 0; i < sizes.size(); ++i) {
        // Under --quick every second doubling, and the largest.
        if (options.mode == REPORT_QUICK && i % 2 == 1 && i + 1 < sizes.size()) continue;
        // The largest size is not rounded by report_sizes, so it is cut to whole lines here. The
        // test below then drops a length that no longer exceeds the one before.
        const int64_t lines = sizes[i] / LATENCY_LINE_BYTES * LATENCY_LINE_BYTES;
        if (request.chain_bytes.empty() || lines > request.chain_bytes.back()) request.chain_bytes.push_back(lines);
    }
    StageProgress idle_stage{&progress, STAGE_IDLE};
    std::vector<LatencyRecord> idle;
    // The context struct is a local, so it has to stay in scope until this call returns.
    if (!measure_idle(request, placement.latency_unit, LatencyProgress{latency_progress, &idle_stage}, &idle, failure))
        return false;
    nlohmann::ordered_json latency;
    latency["latency_unit"] = placement.latency_unit;
    nlohmann::ordered_json points = nlohmann::ordered_json::array();
    for (const LatencyRecord& record : idle)
        points.push_back({{"size_bytes", record.size_bytes}, {"latency_ns", record.latency_ns}});
    latency["idle"] = points;

    // Without load threads or units for them, "latency" holds only the idle points and no "loaded"
    // member.
    if (load_threads >= 1 && !placement.load_units.empty()) {
        // From full load to almost none, a coarse pass: every default
        // delay under --full, every second by default, every third under
        // --quick, the last always; then delays placed where the bandwidth
        // falls from its peak to half of it.
        const std::vector<int64_t> delays = default_delays();
        // With 10 delays, a step of 3 takes indices 0, 3, 6, 9; a step of 2 takes 0 to 8, and the
        // last is then added.
        const size_t step = options.mode == REPORT_FULL ? 1 : options.mode == REPORT_QUICK ? 3 : 2;
        request.mode = LATENCY_LOADED;
        request.delays.clear();
        for (size_t d = 0; d < delays.size(); d += step) request.delays.push_back(delays[d]);
        // Comparing values avoids measuring the last delay twice when the step already landed on
        // it. Both calls to back() need default_delays() to return at least one.
        if (request.delays.back() != delays.back()) request.delays.push_back(delays.back());
        request.knee_points = MEMBW_LATENCY_KNEE_POINTS;
        // Only the longest chain is kept, the one meant to lie in main memory. The idle pass
        // filled the list with at least one length, so back() is valid.
        request.chain_bytes = {request.chain_bytes.back()};
        // The count comes from the units really placed, not from the number asked for above.
        request.load_threads = static_cast<int>(placement.load_units.size());
        request.load_bytes = options.load_bytes;
        StageProgress loaded_stage{&progress, STAGE_LOADED};
        std::vector<LatencyRecord> loaded;
        if (!measure_loaded(request, placement, LatencyProgress{latency_progress, &loaded_stage}, &loaded, failure))
            return false;
        nlohmann::ordered_json curve = nlohmann::ordered_json::array();
        for (const LatencyRecord& record : loaded)
            curve.push_back({{"delay", record.delay},
                             {"load_threads", record.load_threads},
                             {"bandwidth_mbs", record.bandwidth_mbs},
                             {"latency_ns", record.latency_ns},
                             {"placed", record.placed}});
        latency["loaded"] = curve;
    }
    (*document)["latency"] = latency;
    // The member is stored only once every latency part has succeeded, so a failed run leaves no
    // half-filled "latency".
    return true;
}
