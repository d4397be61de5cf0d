#include "core/engine.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <system_error>
#include <thread>

#include <cmath>

#include "config.h"
#include "platform/disturbance.h"
#include "platform/platform.h"
#include "platform/sweep_services.h"
#include "core/texts.h"

namespace {

constexpr int64_t LINE_ELEMENTS = SWEEP_LINE_ELEMENTS;
constexpr int64_t MOST_REPEATS = INT64_C(1) << 30;
// How far a sum may stray from the model's count times value: the loops add
// in another order, each of their partial sums rounding on its own.
constexpr double SUM_TOLERANCE = 1.0e-6;

enum Command { COMMAND_TOUCH, COMMAND_SHUFFLE, COMMAND_KERNEL, COMMAND_CHECK, COMMAND_SAMPLE, COMMAND_QUIT };

// Each thread's own line: its slice and what it reports back.
struct alignas(64) Worker {
    int64_t begin;
    int64_t end;
    uint64_t finished_ns;
    int64_t mismatches;
    int pin_error;
    double sums[SWEEP_KERNELS];  // of the last repeat of each SUMS kernel, over the slice
    PlatformThreadCounters counters;  // the thread's own, at the last COMMAND_SAMPLE
};

// One point's threads. Thread 0 (the caller's) writes the command, then
// bumps generation; the others wait for the bump, carry the command out on
// their slices and count themselves into done.
struct Team {
    double* a;
    double* b;
    double* c;
    int threads;
    Command command;
    SweepKernel kernel;
    KernelLoop loop;  // the kernel's loop of the plan's width and kind of store
    KernelWalk walk;  // or, for another pattern than forward, its walk
    KernelFence fence;  // after a thread's last repeat of an nt loop (null for plain stores)
    AccessPattern pattern;
    uint32_t* lines;  // RANDOM's index: slice i's lines at lines + begin / 8
    int64_t repeats;
    // A width trial in memory runs over one part of each slice only (part
    // of its parts, each part_share of the slice; part_share 0: the whole).
    double part_share;
    int part;
    double expected[3];
    double untouched[3];  // what the first touch leaves: a STRIDE walk's other elements
    double summed[SWEEP_KERNELS];  // each element's share of a SUMS kernel's sum
    Worker* workers;
    alignas(64) std::atomic<uint64_t> generation;
    alignas(64) std::atomic<int> done;
};

// The command on one thread's slice, in pieces the kernels can count.
void perform(Team& team, Worker& worker) {
    switch (team.command) {
    case COMMAND_TOUCH:
        kernel_first_touch(team.a + worker.begin, team.b + worker.begin, team.c + worker.begin,
                           worker.end - worker.begin);
        break;
    case COMMAND_SHUFFLE: {
        // Lines 0 .. count-1 of the slice, in an order of Fisher and
        // Yates's shuffle drawn from a xorshift generator.
        uint32_t* lines = team.lines + worker.begin / LINE_ELEMENTS;
        const int64_t count = (worker.end - worker.begin) / LINE_ELEMENTS;
        for (int64_t i = 0; i < count; ++i) lines[i] = static_cast<uint32_t>(i);
        uint64_t state = MEMBW_SWEEP_RANDOM_SEED ^ (static_cast<uint64_t>(worker.begin) * UINT64_C(0x9E3779B97F4A7C15));
        if (state == 0) state = 1;
        for (int64_t i = count - 1; i > 0; --i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            const int64_t other = static_cast<int64_t>(state % static_cast<uint64_t>(i + 1));
            std::swap(lines[i], lines[other]);
        }
        break;
    }
    case COMMAND_KERNEL: {
        const SliceRange range = team.part_share > 0.0
                                     ? trial_part(worker.begin, worker.end, team.part_share, team.part)
                                     : SliceRange{worker.begin, worker.end};
        const int64_t j = range.begin;
        const int64_t n = range.end - range.begin;
        double sum = 0.0;
        if (team.walk == nullptr) {
            const KernelLoop loop = team.loop;
            for (int64_t r = 0; r < team.repeats; ++r) sum = loop(team.a + j, team.b + j, team.c + j, SWEEP_SCALAR, n);
        } else {
            const KernelWalk walk = team.walk;
            const int64_t stride = team.pattern.stride;
            const int64_t first = team.pattern.kind == PATTERN_STRIDE ? std::min(stride_start(j, stride), n) : 0;
            const uint32_t* lines = team.pattern.kind == PATTERN_RANDOM ? team.lines + j / LINE_ELEMENTS : nullptr;
            for (int64_t r = 0; r < team.repeats; ++r)
                sum = walk(team.a + j + first, team.b + j + first, team.c + j + first, SWEEP_SCALAR, n - first,
                           stride, lines);
        }
        // The streaming stores done before the thread's clock stops and it
        // counts itself done (which lets other threads read them): once per
        // run of repeats, the loops themselves never fence.
        if (team.fence != nullptr) team.fence();
        worker.sums[team.kernel] = sum;
        break;
    }
    case COMMAND_CHECK: {
        const int64_t j = worker.begin;
        const int64_t n = worker.end - worker.begin;
        int64_t touched = n;
        if (team.pattern.kind == PATTERN_STRIDE) {
            // Only every stride-th element is the kernels'; the others keep
            // the first touch's values.
            const int64_t stride = team.pattern.stride;
            const int64_t first = std::min(stride_start(j, stride), n);
            touched = (n - first + stride - 1) / stride;
            double* arrays[3] = {team.a + j, team.b + j, team.c + j};
            worker.mismatches = 0;
            for (int array = 0; array < 3; ++array)
                worker.mismatches +=
                    kernel_count_mismatches(arrays[array], team.untouched[array], first) +
                    kernel_count_stride_mismatches(arrays[array] + first, team.expected[array], team.untouched[array],
                                                   n - first, stride);
        } else {
            worker.mismatches = kernel_count_mismatches(team.a + j, team.expected[0], n) +
                                kernel_count_mismatches(team.b + j, team.expected[1], n) +
                                kernel_count_mismatches(team.c + j, team.expected[2], n);
        }
        for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel) {
            if (KERNEL_TABLE[kernel].kind != KIND_SUMS || std::isnan(team.summed[kernel])) continue;
            const double expected = static_cast<double>(touched) * team.summed[kernel];
            const double got = worker.sums[kernel];
            if (got != expected && !(std::fabs(got - expected) <= SUM_TOLERANCE * std::fabs(expected)))
                ++worker.mismatches;
        }
        break;
    }
    case COMMAND_SAMPLE: worker.counters = platform_thread_counters(); break;
    case COMMAND_QUIT: break;
    }
}

// Spins on the generation: the start of a pass must reach every thread at
// once. Threads that outnumber the processors give way now and then.
uint64_t wait_for_command(const Team& team, uint64_t seen) {
    for (unsigned spins = 0;; ++spins) {
        const uint64_t now = team.generation.load(std::memory_order_acquire);
        if (now != seen) return now;
        if ((spins & 0xFFFF) == 0xFFFF) std::this_thread::yield();
    }
}

void wait_for_team(const Team& team) {
    for (unsigned spins = 0; team.done.load(std::memory_order_acquire) != team.threads - 1; ++spins)
        if ((spins & 0xFFFF) == 0xFFFF) std::this_thread::yield();
}

void serve(Team* team, int index, int processing_unit) {
    Worker& worker = team->workers[index];
    if (processing_unit >= 0) worker.pin_error = platform_pin_current_thread(processing_unit);
    uint64_t seen = team->generation.load(std::memory_order_acquire);
    team->done.fetch_add(1, std::memory_order_release);  // pinned and waiting
    for (;;) {
        seen = wait_for_command(*team, seen);
        if (team->command == COMMAND_QUIT) return;
        perform(*team, worker);
        worker.finished_ns = platform_monotonic_nanoseconds();
        team->done.fetch_add(1, std::memory_order_release);
    }
}

// Hands the command to the other threads (the fields are set), carries it
// out on slice 0 and waits for all.
void run_command(Team& team) {
    team.done.store(0, std::memory_order_relaxed);
    team.generation.fetch_add(1, std::memory_order_release);
    if (team.command == COMMAND_QUIT) return;
    perform(team, team.workers[0]);
    wait_for_team(team);
}

// The command to run the kernel's loop of width isa and that kind of
// store, repeats times.
void give_kernel(Team& team, SweepKernel kernel, KernelIsa isa, StoreKind stores, int64_t repeats) {
    team.command = COMMAND_KERNEL;
    team.kernel = kernel;
    team.loop = sweep_loop(kernel, isa, stores);
    team.walk = team.pattern.kind == PATTERN_FORWARD ? nullptr : sweep_walk(kernel, isa, stores, team.pattern.kind);
    team.fence = sweep_fence(isa, stores);
    team.repeats = repeats;
}

// One timed pass: from the common start to the end of the slowest thread,
// the whole timing of all its repeats in seconds, combined over the
// processes.
double timed_pass(Team& team, SweepKernel kernel, KernelIsa isa, StoreKind stores, int64_t repeats,
                  const SweepHooks& hooks) {
    give_kernel(team, kernel, isa, stores, repeats);
    team.done.store(0, std::memory_order_relaxed);
    if (hooks.before_pass != nullptr) hooks.before_pass(hooks.context);
    const uint64_t start = platform_monotonic_nanoseconds();
    team.generation.fetch_add(1, std::memory_order_release);
    perform(team, team.workers[0]);
    team.workers[0].finished_ns = platform_monotonic_nanoseconds();
    wait_for_team(team);
    uint64_t last = start;
    for (int i = 0; i < team.threads; ++i) last = std::max(last, team.workers[i].finished_ns);
    double seconds = 1.0e-9 * static_cast<double>(last - start);
    if (hooks.combine_pass_time != nullptr) seconds = hooks.combine_pass_time(seconds, hooks.context);
    return seconds;
}

// One untimed run of the kernel on every thread's slice.
void warm_up(Team& team, SweepKernel kernel, KernelIsa isa, StoreKind stores) {
    give_kernel(team, kernel, isa, stores, 1);
    run_command(team);
}

// How long one timing lasts at least, in nanoseconds.
double timing_target_ns(const SweepPlan& plan) {
    return plan.timing_target_ns > 0 ? static_cast<double>(plan.timing_target_ns) : MEMBW_SWEEP_TIMING_TARGET_NS;
}

// A kernel's timing at the plan's width: how many repeats of the pass make
// it last the target, and the least seconds of its trials at that count.
struct Calibration {
    int64_t repeats;
    double seconds;
};

// The repeats doubled from 1, each trial a pass of its own (which also
// warms the caches and the pages). A count is kept only when every one of
// its trials lasts the target, so that one trial slowed by another process
// (a thread off its core) cannot settle on passes far too short to time.
// The combined times decide, so every process arrives at the same count.
// The caller touches the arrays again after.
Calibration calibrated_repeats(Team& team, const SweepPlan& plan, SweepKernel kernel, StoreKind stores,
                               const SweepHooks& hooks) {
    const double target = timing_target_ns(plan);
    Calibration calibration{1, 0.0};
    for (int trial = 0; trial < MEMBW_SWEEP_CALIBRATION_TRIALS && calibration.repeats < MOST_REPEATS; ++trial) {
        const double seconds = timed_pass(team, kernel, plan.isa, stores, calibration.repeats, hooks);
        if (seconds * 1.0e9 < target) {
            calibration.repeats *= 2;
            calibration.seconds = 0.0;
            trial = -1;  // the doubled count starts its trials afresh
        } else if (calibration.seconds <= 0.0 || seconds < calibration.seconds) {
            calibration.seconds = seconds;
        }
    }
    return calibration;
}

// Under --isa auto, the width the kernel runs at here, its timing
// calibrated at the plan's (widest) width: each narrower width of
// supported with a loop for the pattern is timed against it in short
// trials, the widths in turn and then back (the widest first and last), so
// that a drift of the machine's speed favours none; the best time of each
// decides (narrower_width). Where the pass is repeated,
// a trial repeats it fewer times. Where one pass lasts the target (the
// arrays in memory) a trial walks a part of each slice that no trial
// walked before it, forward only (the other walks' indices span the whole
// slice): in memory too a narrower width may be the faster for one kernel
// and the slower for another. Every process times the same passes and the
// combined times decide, so all choose alike. A faster width may need more
// repeats to last the target: the calibration's time shortened by the
// trials' ratio of times decides how many.
struct KernelTiming {
    KernelIsa isa;
    int64_t repeats;
};
KernelTiming chosen_width(Team& team, const SweepPlan& plan, SweepKernel kernel, StoreKind stores,
                          const Calibration& calibration, uint32_t supported, const SweepHooks& hooks) {
    const KernelTiming widest{plan.isa, calibration.repeats};
    const bool in_memory = calibration.repeats <= 1;
    // (No time: the repeats ran out before a timing lasted the target.)
    if (!plan.narrower_if_faster || calibration.seconds <= 0.0 || (in_memory && team.pattern.kind != PATTERN_FORWARD))
        return widest;
    KernelIsa order[KERNEL_ISAS];
    int widths = 0;
    order[widths++] = plan.isa;
    for (int isa = 0; isa < KERNEL_ISAS; ++isa) {
        const KernelIsa candidate = static_cast<KernelIsa>(isa);
        const bool has_loop = team.pattern.kind == PATTERN_FORWARD
                                  ? sweep_loop(kernel, candidate, stores) != nullptr
                                  : sweep_walk(kernel, candidate, stores, team.pattern.kind) != nullptr;
        if ((supported >> isa & 1) != 0 && has_loop &&
            KERNEL_ISA_TABLE[isa].vector_bytes < KERNEL_ISA_TABLE[plan.isa].vector_bytes)
            order[widths++] = candidate;
    }
    if (widths == 1) return widest;
    // A trial lasts a fraction of the build's timing target, whatever the
    // plan's (a quick run's timings are too short to tell widths apart).
    const double share = static_cast<double>(MEMBW_SWEEP_TIMING_TARGET_NS) / MEMBW_SWEEP_WIDTH_TRIAL_DIVISOR /
                         (calibration.seconds * 1.0e9);
    int64_t trial_repeats = 1;
    if (in_memory) {
        team.part_share = std::min(share, 1.0 / (widths * MEMBW_SWEEP_WIDTH_TRIALS));
    } else {
        trial_repeats =
            std::max<int64_t>(1, static_cast<int64_t>(std::ceil(static_cast<double>(calibration.repeats) * share)));
        warm_up(team, kernel, plan.isa, stores);
    }
    double best[KERNEL_ISAS] = {};
    for (int trial = 0; trial < MEMBW_SWEEP_WIDTH_TRIALS; ++trial)
        for (int i = 0; i < widths; ++i) {
            const KernelIsa isa = order[trial % 2 == 0 ? i : widths - 1 - i];
            team.part = trial * widths + i;
            const double seconds = timed_pass(team, kernel, isa, stores, trial_repeats, hooks);
            if (best[isa] <= 0.0 || seconds < best[isa]) best[isa] = seconds;
        }
    team.part_share = 0.0;
    KernelTiming chosen{narrower_width(plan.isa, best, MEMBW_SWEEP_NARROWER_MARGIN), calibration.repeats};
    const double pass_ns = calibration.seconds / calibration.repeats * best[chosen.isa] / best[plan.isa] * 1.0e9;
    while (pass_ns * chosen.repeats < timing_target_ns(plan) && chosen.repeats < MOST_REPEATS) chosen.repeats *= 2;
    return chosen;
}

// The measuring threads' counters so far, each read by its own thread
// between passes, summed, with their processing units' ticks and the clock.
PointCounters sample_counters(Team& team, const SweepPoint& point) {
    team.command = COMMAND_SAMPLE;
    run_command(team);
    PointCounters counters{team.threads, 1.0e-9 * static_cast<double>(platform_monotonic_nanoseconds()), 0, 0, 0, -1, -1};
    const auto add = [](int64_t* sum, int64_t value) { *sum = *sum < 0 || value < 0 ? -1 : *sum + value; };
    for (int i = 0; i < team.threads; ++i) {
        const PlatformThreadCounters& own = team.workers[i].counters;
        add(&counters.involuntary_switches, own.involuntary_switches);
        add(&counters.wait_ns, own.wait_ns);
        add(&counters.run_ns, own.run_ns);
    }
    PlatformProcessorTicks ticks;
    if (platform_processor_ticks(point.processing_units.data(), static_cast<int>(point.processing_units.size()), &ticks)) {
        counters.steal_ticks = static_cast<int64_t>(ticks.steal);
        counters.total_ticks = static_cast<int64_t>(ticks.total);
    }
    return counters;
}

// Slices of whole cache lines (the last takes the rest), one per thread.
void share_out(Worker* workers, int threads, int64_t elements) {
    for (int i = 0; i < threads; ++i) {
        workers[i] = Worker{};
        workers[i].begin = elements * i / threads / LINE_ELEMENTS * LINE_ELEMENTS;
    }
    for (int i = 0; i < threads; ++i) workers[i].end = i + 1 < threads ? workers[i + 1].begin : elements;
}

SweepRecord summary(SweepKernel kernel, KernelIsa isa, StoreKind stores, const AccessPattern& pattern,
                    const SweepPlan& plan, const SweepPoint& point, const double* timings, int64_t repeats,
                    const PointCounters& counters, int attempts) {
    SweepRecord record{};
    record.kernel = kernel;
    record.pattern = pattern;
    record.stores = stores;
    record.isa = isa;
    record.threads = point.threads;
    record.bind = plan.bind;
    record.array_bytes = point.array_bytes;
    record.repeats_per_timing = repeats;
    record.counters = counters;
    record.attempts = attempts;
    summarise_timings(&record, timings, plan.reps, plan.kernels.size());
    return record;
}

// One point: arrays, threads, the passes of each kind of store, the check.
bool run_point(const SweepPlan& plan, const SweepPoint& point, const SweepHooks& hooks, int index,
               uint32_t supported, std::vector<Worker>& workers, std::vector<double>& times,
               std::vector<SweepRecord>* records, std::string* failure) {
    const int64_t elements = point.array_bytes / 8;
    const ArrayLayout layout = array_layout(point.array_bytes);
    const size_t bytes = static_cast<size_t>(layout.bytes);
    double* region = static_cast<double*>(platform_reserve_memory(bytes, MEMBW_SWEEP_REGION_ALIGNMENT));
    if (region == nullptr) {
        *failure = "cannot obtain " + size_text(bytes) + " of memory for the arrays";
        if (hooks.combine_check != nullptr) hooks.combine_check(false, hooks.context);
        return false;
    }
    platform_prefer_large_pages(region, bytes);  // before the first touch
    if (hooks.place_memory != nullptr && !hooks.place_memory(region, bytes, failure, hooks.context)) {
        platform_release_memory(region, bytes);
        return false;
    }

    Team team;
    team.b = region + layout.b;
    team.c = region + layout.c;
    team.a = region + layout.a;
    team.threads = point.threads;
    team.workers = workers.data();
    team.generation.store(0);
    team.done.store(0);
    share_out(team.workers, point.threads, elements);
    const bool pinned = !point.processing_units.empty();

    bool ok = true;
    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<size_t>(point.threads));
    if (pinned) team.workers[0].pin_error = platform_pin_current_thread(point.processing_units[0]);
    try {
        for (int i = 1; i < point.threads; ++i)
            helpers.emplace_back(serve, &team, i, pinned ? point.processing_units[static_cast<size_t>(i)] : -1);
    } catch (const std::system_error& error) {
        *failure = "cannot start " + std::to_string(point.threads) + " threads: " + error.what();
        ok = false;
    }
    while (team.done.load(std::memory_order_acquire) != static_cast<int>(helpers.size())) std::this_thread::yield();
    for (int i = 0; ok && i < point.threads; ++i) {
        if (team.workers[i].pin_error != 0) {
            *failure = "cannot pin thread " + std::to_string(i) + " to processing unit " +
                       std::to_string(point.processing_units[static_cast<size_t>(i)]) + ": " +
                       error_text(team.workers[i].pin_error);
            ok = false;
        }
    }
    if (hooks.combine_check != nullptr && !hooks.combine_check(ok, hooks.context) && ok) {
        *failure = "another process could not set up its threads or memory";
        ok = false;
    }

    // RANDOM's index, made before any timing, each slice's part by its
    // own thread.
    std::vector<uint32_t> lines;
    team.lines = nullptr;
    team.pattern = AccessPattern{};
    team.part_share = 0.0;
    team.part = 0;
    const bool random = std::any_of(plan.patterns.begin(), plan.patterns.end(),
                                    [](const AccessPattern& pattern) { return pattern.kind == PATTERN_RANDOM; });
    if (ok && random) {
        try {
            lines.resize(static_cast<size_t>(elements / LINE_ELEMENTS) + 1);
        } catch (const std::bad_alloc&) {
            *failure = "cannot obtain " + size_text(4 * static_cast<uint64_t>(elements / LINE_ELEMENTS)) +
                       " of memory for the random pattern's index";
            ok = false;
        }
        team.lines = lines.data();
        team.command = COMMAND_SHUFFLE;
        if (ok) run_command(team);
    }
    {
        double unused[SWEEP_KERNELS];
        expected_values(plan.kernels, 0, nullptr, team.untouched, unused);
    }

    // Each pattern with each kind of store, patterns outermost.
    for (size_t s = 0; ok && s < plan.patterns.size() * plan.stores.size(); ++s) {
        const StoreKind stores = plan.stores[s % plan.stores.size()];
        const AccessPattern& pattern = plan.patterns[s / plan.stores.size()];
        team.pattern = pattern;
        const size_t kernels = plan.kernels.size();
        team.command = COMMAND_TOUCH;  // the first time, each thread's pages land near it
        run_command(team);
        const void* const arrays[3] = {team.b, team.c, team.a};  // in the order of their addresses
        if (s == 0 && hooks.check_memory != nullptr &&
            !hooks.check_memory(arrays, 3, static_cast<size_t>(point.array_bytes), failure, hooks.context)) {
            ok = false;
            break;
        }
        // Each kernel its own count: a kernel that moves fewer bytes, or
        // whose arrays fit in a nearer cache, needs more repeats to last the
        // target.
        int64_t repeats[SWEEP_KERNELS];  // --kernels names each kernel once
        KernelIsa isas[SWEEP_KERNELS];
        for (size_t i = 0; i < kernels; ++i) {
            const SweepKernel kernel = plan.kernels[i];
            const KernelTiming timing =
                chosen_width(team, plan, kernel, stores, calibrated_repeats(team, plan, kernel, stores, hooks),
                             supported, hooks);
            isas[i] = timing.isa;
            repeats[i] = timing.repeats;
        }
        team.command = COMMAND_TOUCH;  // again: the passes start from the values the model starts from
        run_command(team);
        // Arrays small enough to repeat the pass sit in the caches: there an
        // untimed run of the kernel comes first, so that its timing starts
        // from the kernel's own data in the caches, not the kernel's before.
        int64_t runs[SWEEP_KERNELS];
        for (size_t i = 0; i < kernels; ++i) runs[i] = repeats[i] + (repeats[i] > 1 ? 1 : 0);
        // The span's passes, and under --until-clean again while it is
        // judged disturbed and the run's budget lasts. The arrays grow with
        // every pass (MEMBW_SWEEP_MAX_REPS keeps them finite), so each
        // attempt is checked against the model and the next starts from the
        // first touch's values.
        PointCounters counters{};
        int attempts = 0;
        for (bool again = true; again;) {
            const int64_t started_ns = platform_monotonic_nanoseconds();
            if (attempts > 0) {
                team.command = COMMAND_TOUCH;
                run_command(team);
            }
            const PointCounters before = sample_counters(team, point);
            for (int k = 0; k < plan.reps; ++k) {
                for (size_t i = 0; i < kernels; ++i) {
                    if (repeats[i] > 1) warm_up(team, plan.kernels[i], isas[i], stores);
                    times[static_cast<size_t>(k) * kernels + i] =
                        timed_pass(team, plan.kernels[i], isas[i], stores, repeats[i], hooks);
                }
                if (hooks.progress != nullptr)
                    hooks.progress(index, static_cast<int>(plan.points.size()), point, hooks.context);
            }
            counters = counters_between(before, sample_counters(team, point));
            ++attempts;

            std::fill(team.summed, team.summed + SWEEP_KERNELS, std::nan(""));  // no sum to check
            expected_values(plan.kernels, plan.reps, runs, team.expected, team.summed);
            if (MEMBW_SWEEP_SPOIL_ARRAY) team.a[elements / 2] = -team.a[elements / 2];
            team.command = COMMAND_CHECK;
            run_command(team);
            int64_t mismatches = 0;
            for (int i = 0; i < point.threads; ++i) mismatches += team.workers[i].mismatches;
            bool passed = mismatches == 0;
            if (hooks.combine_check != nullptr) passed = hooks.combine_check(passed, hooks.context);
            if (!passed) {
                *failure = mismatches == 0 ? std::string("the arrays' check failed on another process")
                                           : "the arrays' check failed: " + std::to_string(mismatches) + " of " +
                                                 std::to_string(3 * elements) + " elements (" +
                                                 std::to_string(point.threads) + " threads, " +
                                                 size_text(static_cast<uint64_t>(point.array_bytes)) + " arrays, " +
                                                 store_kind_name(stores) + " stores, " + pattern_text(pattern) +
                                                 ") differ from the values the " + std::to_string(plan.reps) +
                                                 " passes must leave";
                ok = false;
                break;
            }
            if (plan.clean_seconds_left == nullptr) break;
            // The first attempt is the run's own time; each further one
            // spends the budget, touch and check included.
            if (attempts > 1)
                *plan.clean_seconds_left -= 1.0e-9 * static_cast<double>(platform_monotonic_nanoseconds() - started_ns);
            bool done = *plan.clean_seconds_left <= 0.0 || judge_point(counters).verdict != QUALITY_DISTURBED;
            if (hooks.combine_check != nullptr) done = hooks.combine_check(done, hooks.context);
            again = !done && attempts < INT_MAX;
        }
        if (!ok) break;
        for (size_t i = 0; i < kernels; ++i)
            records->push_back(
                summary(plan.kernels[i], isas[i], stores, pattern, plan, point, times.data() + i, repeats[i], counters,
                        attempts));
    }

    team.command = COMMAND_QUIT;
    run_command(team);
    for (std::thread& helper : helpers) helper.join();
    platform_release_memory(region, bytes);
    return ok;
}

}  // namespace

KernelIsa narrower_width(KernelIsa widest, const double seconds[KERNEL_ISAS], double margin) {
    int fastest = widest;
    for (int isa = 0; isa < KERNEL_ISAS; ++isa)
        if (seconds[isa] > 0.0 && (seconds[fastest] <= 0.0 || seconds[isa] < seconds[fastest])) fastest = isa;
    if (fastest == widest || seconds[widest] <= 0.0 ||
        KERNEL_ISA_TABLE[fastest].vector_bytes >= KERNEL_ISA_TABLE[widest].vector_bytes ||
        seconds[widest] < (1.0 + margin) * seconds[fastest])
        return widest;
    return static_cast<KernelIsa>(fastest);
}

void expected_values(const std::vector<SweepKernel>& kernels, int passes, const int64_t* runs, double values[3],
                     double summed[SWEEP_KERNELS]) {
    double a = KERNEL_FIRST_A;  // the first touch
    double b = KERNEL_FIRST_B;
    double c = KERNEL_FIRST_C;
    for (int k = 0; k < passes; ++k)
        for (size_t i = 0; i < kernels.size(); ++i)
            for (int64_t r = 0; r < runs[i]; ++r) {
                const SweepKernel kernel = kernels[i];
                const double was[3] = {a, b, c};
                const double value = KERNEL_TABLE[kernel].model(&a, &b, &c, SWEEP_SCALAR);
                if (KERNEL_TABLE[kernel].kind == KIND_SUMS) summed[kernel] = value;
                // A run that changed nothing gives the same on every run
                // after it: the millions of repeats of a small array are
                // then one step.
                if (a == was[0] && b == was[1] && c == was[2]) break;
            }
    values[0] = a;
    values[1] = b;
    values[2] = c;
}

bool run_sweep(const SweepPlan& plan, const SweepHooks& hooks, std::vector<SweepRecord>* records,
               std::string* failure) {
    int most_threads = 1;
    for (const SweepPoint& point : plan.points) {
        most_threads = std::max(most_threads, point.threads);
        if (!point.processing_units.empty() && point.processing_units.size() < static_cast<size_t>(point.threads)) {
            *failure = "only " + std::to_string(point.processing_units.size()) + " processing units to pin " +
                       std::to_string(point.threads) + " threads to";
            return false;
        }
    }
    std::vector<Worker> workers(static_cast<size_t>(most_threads));
    if (plan.kernels.empty()) {
        *failure = "no kernel to run";
        return false;
    }
    if (plan.kernels.size() > SWEEP_KERNELS) {
        *failure = "a kernel named twice in one run";
        return false;
    }
    const uint32_t supported = kernel_isas_supported(platform_processor_features());
    if (plan.isa < 0 || plan.isa >= KERNEL_ISAS || (supported >> plan.isa & 1) == 0) {
        *failure = std::string("this processor cannot run the ") + isa_name(plan.isa) + " loops";
        return false;
    }
    std::vector<double> times(static_cast<size_t>(plan.reps) * plan.kernels.size());
    for (const AccessPattern& pattern : plan.patterns)
        if (pattern.kind < 0 || pattern.kind >= SWEEP_PATTERNS || pattern.stride < 1) {
            *failure = "no such pattern: " + pattern_text(pattern);
            return false;
        }
    if (plan.patterns.empty()) {
        *failure = "no pattern to run";
        return false;
    }
    records->reserve(records->size() +
                     plan.points.size() * plan.patterns.size() * plan.stores.size() * plan.kernels.size());
    for (size_t p = 0; p < plan.points.size(); ++p) {
        if (hooks.progress != nullptr)
            hooks.progress(static_cast<int>(p), static_cast<int>(plan.points.size()), plan.points[p], hooks.context);
        if (!run_point(plan, plan.points[p], hooks, static_cast<int>(p), supported, workers, times, records, failure))
            return false;
    }
    return true;
}

std::string error_text(int error) {
    char text[256];
    platform_error_text(error, text, sizeof text);
    return text;
}

MachineLimits machine_limits(const MachineFacts& facts) {
    MachineLimits limits;
    limits.cores = facts.cores;
    limits.processing_units = facts.processing_units;
    limits.last_level_cache_bytes = facts.last_level_cache_bytes;
    const PlatformMemoryRoom room = platform_memory_room();
    limits.available_memory_bytes = room.bytes;
    limits.memory_bound = room.bound;
    limits.memory_limit_bytes = room.limit_bytes;
    limits.isas = kernel_isas_supported(platform_processor_features());
    return limits;
}

