#include "core/latency.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>

#include "config.h"
#include "kernels/table.h"
#include "platform/platform.h"
#include "platform/sweep_services.h"
#include "core/engine.h"
#include "core/latency_loops.h"
#include "core/levels.h"
#include "core/texts.h"

namespace {

constexpr size_t REGION_ALIGNMENT = MEMBW_SWEEP_REGION_ALIGNMENT;  // a large page, as array_layout takes it
constexpr int64_t MOST_LOADS = INT64_C(1) << 40;
constexpr int64_t BURST_LOADS = INT64_C(1) << 12;  // between two looks at the clock under load
constexpr int64_t BLOCK_LINES = 64;                // a load thread's lines between two counts
constexpr int64_t SHORT_BLOCK_LINES = 4;           // the same at LONG_DELAY and more
// The same at delay 0, a loop's run over them: long enough that the call
// and the count weigh little beside the lines, short enough to count often.
constexpr int64_t FULL_LOAD_BLOCK_LINES = 4096;
constexpr int64_t LONG_DELAY = 1000;
constexpr int PLACING_ROUNDS = 2;  // of delays placed after the coarse pass
constexpr int64_t LATENCY_TAIL_MULTIPLE = 4;  // past this many times the largest cache, only memory
constexpr int64_t LINE_DOUBLES = LATENCY_LINE_BYTES / 8;
// The load kernels' scalar s. Their arrays start at 1, 2 and 0.5 and stay
// finite and normal however long the load runs: only Update grows, by 6
// per pass.
constexpr double LOAD_SCALAR = 3.0;

// Where a chase ends, kept so that no compiler drops the loads.
const void* volatile chase_end;

// A chain in memory of its own, linked and ready: pages as asked, bound to
// domain (>= 0) before the first touch and checked after it.
struct Chain {
    void* start;
    size_t bytes;           // reserved: whole pages of the size asked
    int64_t page_bytes;
    int64_t large_bytes;    // on large pages, as the kernel says
};

void release_chain(const Chain& chain) {
    if (chain.page_bytes == LATENCY_HUGE_PAGE)
        platform_release_huge_pages(chain.start, chain.bytes);
    else
        platform_release_memory(chain.start, chain.bytes);
}

bool make_chain(int64_t bytes, int64_t page_bytes, int64_t stride, hwloc_topology_t topology, int domain, Chain* chain,
                std::string* failure) {
    // Large pages whole, so that the smallest chain lies on one.
    const int64_t page = std::max<int64_t>(page_bytes, 1);
    chain->bytes = static_cast<size_t>((bytes + page - 1) / page * page);
    chain->page_bytes = page_bytes;
    if (page_bytes == LATENCY_HUGE_PAGE) {
        chain->start = platform_reserve_huge_pages(chain->bytes, static_cast<size_t>(page_bytes));
        if (chain->start == nullptr) {
            *failure = "--pages 1g: the system's huge page pool cannot give " + size_text(chain->bytes) +
                       " in 1 GiB pages for the chain";
            return false;
        }
    } else {
        chain->start = platform_reserve_memory(chain->bytes, REGION_ALIGNMENT);
        if (chain->start == nullptr) {
            *failure = "cannot obtain " + size_text(chain->bytes) + " of memory for the chain";
            return false;
        }
        if (page_bytes == LATENCY_LARGE_PAGE)
            platform_prefer_large_pages(chain->start, chain->bytes);
        else
            platform_avoid_large_pages(chain->start, chain->bytes);
    }
    if (domain >= 0 && !bind_to_domain(topology, chain->start, chain->bytes, domain, failure)) {
        release_chain(*chain);
        return false;
    }
    const size_t lines = static_cast<size_t>(bytes / stride);
    link_chain(chain->start, lines, static_cast<size_t>(stride), UINT64_C(0x6D656D62) ^ lines);
    const void* const chain_start = chain->start;
    if (domain >= 0 && !check_on_domain(topology, &chain_start, 1, chain->bytes, domain, "chain", failure)) {
        release_chain(*chain);
        return false;
    }
    if (page_bytes == LATENCY_HUGE_PAGE) {
        chain->large_bytes = bytes;
    } else {
        chain->large_bytes = std::min<int64_t>(std::max<int64_t>(platform_large_page_bytes(chain->start, chain->bytes), 0),
                                               bytes);
        if (page_bytes == LATENCY_LARGE_PAGE && chain->large_bytes == 0) {
            *failure = "--pages 2m: the kernel gave the " + size_text(static_cast<uint64_t>(bytes)) +
                       " chain no large pages (transparent huge pages are off for this process or the system, "
                       "or none was free)";
            release_chain(*chain);
            return false;
        }
    }
    return true;
}

// Nanoseconds of loads loads from *position, which moves on.
uint64_t timed_chase(const void** position, int64_t loads) {
    const uint64_t start = platform_monotonic_nanoseconds();
    *position = chase(*position, loads);
    return platform_monotonic_nanoseconds() - start;
}

// The best nanoseconds per load: loads doubled until a timing lasts the
// target (these timings warm the caches and the translations), then the
// best of timings of that many, at least MEMBW_LATENCY_TIMINGS of them and
// MEMBW_LATENCY_POINT_NS in all.
double idle_latency(const Chain& chain, int64_t* loads_counted) {
    const void* position = chain.start;
    // The first measurement of a run waits until the processor has left
    // its idle state and reached its working clock.
    static bool warm = false;
    for (const uint64_t start = platform_monotonic_nanoseconds();
         !warm && platform_monotonic_nanoseconds() - start < MEMBW_LATENCY_WARM_UP_NS;)
        position = chase(position, BURST_LOADS);
    warm = true;
    int64_t loads = MEMBW_LATENCY_LEAST_LOADS;
    while (timed_chase(&position, loads) < MEMBW_LATENCY_TIMING_TARGET_NS && loads < MOST_LOADS) loads *= 2;
    // Short timings, many of them: on a shared machine some fall between
    // the turns another process takes on this processor.
    double best = std::numeric_limits<double>::infinity();
    uint64_t timed = 0;
    for (int t = 0; t < MEMBW_LATENCY_TIMINGS || timed < MEMBW_LATENCY_POINT_NS; ++t) {
        const uint64_t ns = timed_chase(&position, loads);
        timed += ns;
        best = std::min(best, static_cast<double>(ns) / static_cast<double>(loads));
    }
    chase_end = position;
    *loads_counted = loads;
    return best;
}

LatencyRecord idle_record(const LatencyRequest& request, int64_t bytes, const Chain& chain) {
    LatencyRecord record{};
    record.mode = LATENCY_IDLE;
    record.size_bytes = bytes;
    record.page_bytes = chain.page_bytes;
    record.large_page_bytes = chain.large_bytes;
    record.stride_bytes = request.stride_bytes;
    record.page_walk_ns = std::numeric_limits<double>::quiet_NaN();
    record.load_kernel = SWEEP_KERNELS;
    record.isa = KERNEL_ISAS;
    record.stores = STORES_PLAIN;
    record.cpu_domain = -1;
    record.memory_domain = -1;
    const double none = std::numeric_limits<double>::quiet_NaN();
    record.reference = IdleReference{none, none, none, 0};
    return record;
}

void show(const LatencyProgress& progress, int point, int points, const char* what) {
    if (progress.draw != nullptr) progress.draw(point, points, what, progress.context);
}

bool pin(int unit, const char* who, std::string* failure) {
    const int error = unit >= 0 ? platform_pin_current_thread(unit) : 0;
    if (error == 0) return true;
    *failure = std::string("cannot pin the ") + who + " to processing unit " + std::to_string(unit) + ": " +
               error_text(error);
    return false;
}

// ---- The load ----------------------------------------------------------------

struct alignas(64) LoadWorker {
    std::atomic<int64_t> lines;  // moved so far, counted after each block
    int64_t begin;               // first and past-the-last line of its slice
    int64_t end;
    int unit;
    int pin_error;
    double sink;
};

struct Load {
    double* a;
    double* b;
    double* c;
    KernelLoop loop;
    KernelFence fence;  // after the load's last run of the loop (null for plain stores)
    LoadWorker* workers;
    int threads;
    alignas(64) std::atomic<int64_t> delay;
    alignas(64) std::atomic<bool> stop;
    alignas(64) std::atomic<int> ready;
    alignas(64) std::atomic<bool> paused;  // for the idle reference
    alignas(64) std::atomic<int> resting;  // load threads standing still
};

void run_load(Load* load, int index) {
    LoadWorker& worker = load->workers[index];
    worker.pin_error = worker.unit >= 0 ? platform_pin_current_thread(worker.unit) : 0;
    // The first touch, on the thread's own core: its slice's pages land in
    // its own domain.
    for (int64_t j = worker.begin * LINE_DOUBLES; j < worker.end * LINE_DOUBLES; ++j) {
        load->a[j] = 1.0;
        load->b[j] = 2.0;
        load->c[j] = 0.5;
    }
    load->ready.fetch_add(1, std::memory_order_release);
    if (MEMBW_LATENCY_STALLED_LOAD) load->resting.fetch_add(1, std::memory_order_release);
    while (MEMBW_LATENCY_STALLED_LOAD && !load->stop.load(std::memory_order_relaxed)) std::this_thread::yield();
    double sink = 0.0;
    int64_t moved = 0;
    while (!load->stop.load(std::memory_order_relaxed)) {
        for (int64_t line = worker.begin, n = 0; line < worker.end && !load->stop.load(std::memory_order_relaxed);
             line += n) {
            // Long delays count after fewer lines, so that a short part of
            // the interval still sees its share of them.
            if (load->paused.load(std::memory_order_acquire)) {
                // Standing still, off the memory, while the idle reference
                // is measured.
                load->resting.fetch_add(1, std::memory_order_release);
                while (load->paused.load(std::memory_order_acquire) && !load->stop.load(std::memory_order_relaxed))
                    std::this_thread::yield();
                load->resting.fetch_sub(1, std::memory_order_release);
            }
            const int64_t delay = load->delay.load(std::memory_order_relaxed);
            const int64_t block = delay == 0 ? FULL_LOAD_BLOCK_LINES : delay >= LONG_DELAY ? SHORT_BLOCK_LINES : BLOCK_LINES;
            n = std::min(block, worker.end - line);
            const int64_t offset = line * LINE_DOUBLES;
            // The block, then its lines' idle turns: a loop's run over a
            // single line would cost a call for each line's few stores,
            // which would slow the load far more than its delay.
            sink += load->loop(load->a + offset, load->b + offset, load->c + offset, LOAD_SCALAR, n * LINE_DOUBLES);
            if (delay > 0) idle_turns(delay * n);
            moved += n;
            worker.lines.store(moved, std::memory_order_relaxed);
        }
    }
    if (load->fence != nullptr) load->fence();  // the loops leave their streaming stores unfenced
    worker.sink = sink;
}

// Each load thread's lines so far into lines[load.threads].
void lines_moved(const Load& load, int64_t* lines) {
    for (int i = 0; i < load.threads; ++i) lines[i] = load.workers[i].lines.load(std::memory_order_relaxed);
}

// The interval, part after part, while the load runs: each part's loads
// from *position (which moves on) and the lines each load thread moved
// meanwhile (before and after: one count per load thread).
void time_parts(const Load& load, const void** position, int64_t* before, int64_t* after, LoadedPart* parts) {
    for (int part = 0; part < MEMBW_LATENCY_LOADED_PARTS; ++part) {
        lines_moved(load, before);
        const uint64_t start = platform_monotonic_nanoseconds();
        uint64_t end = start;
        int64_t loads = 0;
        while (end - start < MEMBW_LATENCY_LOADED_INTERVAL_NS / MEMBW_LATENCY_LOADED_PARTS) {
            *position = chase(*position, BURST_LOADS);
            loads += BURST_LOADS;
            end = platform_monotonic_nanoseconds();
        }
        lines_moved(load, after);
        LoadedPart& made = parts[part];
        made.ns = end - start;
        made.loads = loads;
        made.lines = 0;
        made.fewest_lines = std::numeric_limits<int64_t>::max();
        for (int i = 0; i < load.threads; ++i) {
            made.lines += after[i] - before[i];
            made.fewest_lines = std::min(made.fewest_lines, after[i] - before[i]);
        }
    }
}

}  // namespace

LoadedSpan loaded_span(const LoadedPart* parts, int count) {
    LoadedSpan span{0, 0.0, 0, 0.0};
    double latencies[MEMBW_LATENCY_LOADED_PARTS];
    uint64_t ns = 0;
    int64_t lines = 0;
    for (int i = 0; i < count && span.parts < MEMBW_LATENCY_LOADED_PARTS; ++i) {
        if (parts[i].loads <= 0 || parts[i].fewest_lines <= 0) continue;
        latencies[span.parts++] = static_cast<double>(parts[i].ns) / static_cast<double>(parts[i].loads);
        span.loads += parts[i].loads;
        ns += parts[i].ns;
        lines += parts[i].lines;
    }
    if (span.parts == 0) return span;
    std::sort(latencies, latencies + span.parts);
    const int middle = span.parts / 2;
    span.latency_ns = span.parts % 2 == 1 ? latencies[middle] : 0.5 * (latencies[middle - 1] + latencies[middle]);
    span.lines_per_ns = static_cast<double>(lines) / static_cast<double>(ns);
    return span;
}

IdleReference idle_reference(const LoadedPart* parts, int count, int64_t delay) {
    const double none = std::numeric_limits<double>::quiet_NaN();
    IdleReference reference{none, none, none, delay};
    double latencies[MEMBW_LATENCY_LOADED_PARTS];
    int timed = 0;
    for (int i = 0; i < count && timed < MEMBW_LATENCY_LOADED_PARTS; ++i)
        if (parts[i].loads > 0)
            latencies[timed++] = static_cast<double>(parts[i].ns) / static_cast<double>(parts[i].loads);
    if (timed == 0) return reference;
    std::sort(latencies, latencies + timed);
    // The value a share q of the way through the sorted latencies.
    const auto at = [&](double q) {
        const double place = q * (timed - 1);
        const int below = static_cast<int>(place);
        const int above = std::min(below + 1, timed - 1);
        return latencies[below] + (place - below) * (latencies[above] - latencies[below]);
    };
    reference.latency_ns = at(0.5);
    reference.low_ns = at(0.25);
    reference.high_ns = at(0.75);
    return reference;
}

bool agrees_with_reference(double latency_ns, const IdleReference& reference) {
    if (std::isnan(reference.latency_ns) || std::isnan(latency_ns)) return false;
    const double noise = std::max(MEMBW_LATENCY_REFERENCE_SHARE * reference.latency_ns,
                                  reference.high_ns - reference.low_ns);
    return std::fabs(latency_ns - reference.latency_ns) <= noise;
}

bool measure_idle(const LatencyRequest& request, int unit, const LatencyProgress& progress,
                  std::vector<LatencyRecord>* records, std::string* failure) {
    if (!pin(unit, "latency thread", failure)) return false;
    const int sizes = static_cast<int>(request.chain_bytes.size());
    const int points = sizes * static_cast<int>(request.pages.size());
    const size_t first = records->size();
    for (int p = 0; p < points; ++p) {
        const int64_t bytes = request.chain_bytes[static_cast<size_t>(p % sizes)];
        const int64_t page = request.pages[static_cast<size_t>(p / sizes)];
        char what[48];
        format_size(static_cast<uint64_t>(bytes), what, sizeof what);
        std::string said = std::string(what) + " chain";
        if (request.pages.size() > 1) {
            format_size(static_cast<uint64_t>(page), what, sizeof what);
            said += std::string(", ") + what + " pages";
        }
        show(progress, p, points, said.c_str());
        Chain chain;
        if (!make_chain(bytes, page, request.stride_bytes, nullptr, -1, &chain, failure)) return false;
        LatencyRecord record = idle_record(request, bytes, chain);
        record.latency_ns = idle_latency(chain, &record.loads);
        release_chain(chain);
        records->push_back(record);
    }
    // What the page walks add: small pages against large at each size.
    for (size_t i = first; i < records->size(); ++i) {
        LatencyRecord& small = (*records)[i];
        if (small.page_bytes != LATENCY_SMALL_PAGE) continue;
        for (size_t j = first; j < records->size(); ++j) {
            const LatencyRecord& large = (*records)[j];
            if (large.page_bytes == LATENCY_LARGE_PAGE && large.size_bytes == small.size_bytes)
                small.page_walk_ns = small.latency_ns - large.latency_ns;
        }
    }
    return true;
}

bool measure_matrix(const LatencyRequest& request, hwloc_topology_t topology, const std::vector<MemoryDomain>& domains,
                    const LatencyProgress& progress, std::vector<LatencyRecord>* records, std::string* failure) {
    int rows = 0;
    for (const MemoryDomain& domain : domains) rows += domain.units.empty() ? 0 : 1;
    const int points = rows * static_cast<int>(domains.size());
    int point = 0;
    for (const MemoryDomain& cores : domains) {
        if (cores.units.empty()) continue;
        if (!pin(cores.units[0], "latency thread", failure)) return false;
        for (const MemoryDomain& memory : domains) {
            char what[64];
            std::snprintf(what, sizeof what, "domain %d's core to domain %d's memory", cores.index, memory.index);
            show(progress, point++, points, what);
            Chain chain;
            if (!make_chain(request.chain_bytes[0], request.pages[0], request.stride_bytes, topology, memory.index,
                            &chain, failure)) {
                *failure += " (from domain " + std::to_string(cores.index) + "'s core)";
                return false;
            }
            LatencyRecord record = idle_record(request, request.chain_bytes[0], chain);
            record.cpu_domain = cores.index;
            record.memory_domain = memory.index;
            record.latency_ns = idle_latency(chain, &record.loads);
            release_chain(chain);
            records->push_back(record);
        }
    }
    return true;
}

bool measure_loaded(const LatencyRequest& request, const LatencyPlacement& placement, const LatencyProgress& progress,
                    std::vector<LatencyRecord>* records, std::string* failure) {
    if (!pin(placement.latency_unit, "latency thread", failure)) return false;
    const KernelEntry& kernel = KERNEL_TABLE[request.load_kernel];
    const int threads = static_cast<int>(placement.load_units.size());
    const int64_t lines = request.load_bytes / LATENCY_LINE_BYTES;
    // The arrays laid out as membw-sweep lays out its own.
    const int64_t array_bytes = lines * LATENCY_LINE_BYTES;
    const ArrayLayout layout = array_layout(array_bytes);
    const size_t load_region_bytes = static_cast<size_t>(layout.bytes);
    double* region = static_cast<double*>(platform_reserve_memory(load_region_bytes, REGION_ALIGNMENT));
    if (region == nullptr) {
        *failure = "cannot obtain " + size_text(load_region_bytes) + " of memory for the load's arrays";
        return false;
    }
    platform_prefer_large_pages(region, load_region_bytes);  // as membw-sweep's arrays
    Chain chain;
    if (!make_chain(request.chain_bytes[0], request.pages[0], request.stride_bytes, nullptr, -1, &chain, failure)) {
        platform_release_memory(region, load_region_bytes);
        return false;
    }

    std::vector<LoadWorker> workers(static_cast<size_t>(threads));
    Load load;
    load.b = region + layout.b;
    load.c = region + layout.c;
    load.a = region + layout.a;
    load.loop = sweep_loop(request.load_kernel, request.isa, request.stores);
    load.fence = sweep_fence(request.isa, request.stores);
    load.workers = workers.data();
    load.threads = threads;
    load.delay.store(request.delays.empty() ? 0 : request.delays[0]);
    load.stop.store(false);
    load.ready.store(0);
    load.paused.store(false);
    load.resting.store(0);
    for (int i = 0; i < threads; ++i) {
        workers[static_cast<size_t>(i)].lines.store(0);
        workers[static_cast<size_t>(i)].begin = lines * i / threads;
        workers[static_cast<size_t>(i)].end = lines * (i + 1) / threads;
        workers[static_cast<size_t>(i)].unit = placement.load_units[static_cast<size_t>(i)];
        workers[static_cast<size_t>(i)].pin_error = 0;
    }
    std::vector<std::thread> helpers;
    bool ok = true;
    try {
        for (int i = 0; i < threads; ++i) helpers.emplace_back(run_load, &load, i);
    } catch (const std::system_error& error) {
        *failure = "cannot start " + std::to_string(threads) + " load threads: " + error.what();
        ok = false;
    }
    while (load.ready.load(std::memory_order_acquire) != static_cast<int>(helpers.size())) std::this_thread::yield();
    for (int i = 0; ok && i < threads; ++i) {
        if (workers[static_cast<size_t>(i)].pin_error != 0) {
            *failure = "cannot pin load thread " + std::to_string(i) + " to processing unit " +
                       std::to_string(workers[static_cast<size_t>(i)].unit) + ": " +
                       error_text(workers[static_cast<size_t>(i)].pin_error);
            ok = false;
        }
    }

    std::vector<int64_t> before(static_cast<size_t>(threads));  // each load thread's lines at a part's start and end
    std::vector<int64_t> after(static_cast<size_t>(threads));
    const void* position = chain.start;
    const double bytes_per_line = static_cast<double>(kernel.bytes_per_element * LINE_DOUBLES);
    // The delays asked for, then (knee_points) those placed from the
    // points measured so far, in up to PLACING_ROUNDS rounds.
    std::vector<int64_t> delays = request.delays;
    const size_t first = records->size();
    const size_t coarse = delays.size();
    // The lightest delay, the first of them: placed ones lie between two
    // of the coarse pass.
    const size_t lightest = static_cast<size_t>(std::max_element(delays.begin(), delays.end()) - delays.begin());
    const double none = std::numeric_limits<double>::quiet_NaN();
    IdleReference reference{none, none, none, 0};
    int rounds = 0;
    for (size_t p = 0; ok; ++p) {
        if (p == delays.size()) {
            if (request.knee_points == 0 || rounds++ == PLACING_ROUNDS) break;
            std::vector<LoadPoint> curve;
            for (size_t i = first; i < records->size(); ++i)
                curve.push_back(LoadPoint{(*records)[i].delay, (*records)[i].bandwidth_mbs});
            const std::vector<int64_t> more = placed_delays(curve, request.knee_points);
            if (more.empty()) break;
            delays.insert(delays.end(), more.begin(), more.end());
        }
        const int points = static_cast<int>(delays.size());
        const int64_t delay = delays[p];
        char what[48];
        std::snprintf(what, sizeof what, "delay %lld", static_cast<long long>(delay));
        show(progress, static_cast<int>(p), points, what);
        if (p == lightest) {
            // The idle reference, beside the lightest point: the load
            // stands still, the chain timed in parts as a loaded point.
            load.paused.store(true, std::memory_order_release);
            while (load.resting.load(std::memory_order_acquire) != threads) std::this_thread::yield();
            const uint64_t rest = platform_monotonic_nanoseconds();
            while (platform_monotonic_nanoseconds() - rest < MEMBW_LATENCY_SETTLE_NS)
                position = chase(position, BURST_LOADS);
            LoadedPart parts[MEMBW_LATENCY_LOADED_PARTS];
            time_parts(load, &position, before.data(), after.data(), parts);
            reference = idle_reference(parts, MEMBW_LATENCY_LOADED_PARTS, delay);
            load.paused.store(false, std::memory_order_release);
        }
        load.delay.store(delay, std::memory_order_relaxed);
        // The load settles at its new rate while the chain warms.
        const uint64_t settle = platform_monotonic_nanoseconds();
        while (platform_monotonic_nanoseconds() - settle < MEMBW_LATENCY_SETTLE_NS)
            position = chase(position, BURST_LOADS);
        // The interval in parts, of which those in which every load thread
        // moved count: a part in which another process took a load
        // thread's processor measured another load. The point's latency is
        // the counted parts' median (a part in which another process took
        // the latency thread's processor has a longer one) and its
        // bandwidth that of all of them, so that both describe the same
        // span. Where no part had the whole load running, the interval is
        // timed once more.
        LatencyRecord record = idle_record(request, request.chain_bytes[0], chain);
        record.mode = LATENCY_LOADED;
        LoadedPart parts[MEMBW_LATENCY_LOADED_PARTS];
        LoadedSpan span{0, 0.0, 0, 0.0};
        for (int round = 0; round < 2 && span.parts == 0; ++round) {
            time_parts(load, &position, before.data(), after.data(), parts);
            span = loaded_span(parts, MEMBW_LATENCY_LOADED_PARTS);
        }
        if (span.parts == 0) {
            *failure = "at delay " + std::to_string(delay) + " the load did not run while the latency was timed (" +
                       std::to_string(2 * MEMBW_LATENCY_LOADED_PARTS) + " spans of " +
                       std::to_string(MEMBW_LATENCY_LOADED_INTERVAL_NS / MEMBW_LATENCY_LOADED_PARTS / 1000000) +
                       " ms, in each a load thread moved nothing): its threads had no processor";
            ok = false;
            break;
        }
        record.latency_ns = span.latency_ns;
        record.loads = span.loads;
        record.bandwidth_mbs = span.lines_per_ns * bytes_per_line * 1.0e3;
        record.delay = delay;
        record.load_kernel = request.load_kernel;
        record.isa = request.isa;
        record.stores = request.stores;
        record.load_threads = threads;
        record.placed = p >= coarse;
        records->push_back(record);
    }
    for (size_t i = first; i < records->size(); ++i) (*records)[i].reference = reference;
    if (request.knee_points > 0)
        std::stable_sort(records->begin() + static_cast<std::ptrdiff_t>(first), records->end(),
                         [](const LatencyRecord& a, const LatencyRecord& b) { return a.delay < b.delay; });
    chase_end = position;
    load.stop.store(true);
    for (std::thread& helper : helpers) helper.join();
    release_chain(chain);
    platform_release_memory(region, load_region_bytes);
    return ok;
}

bool page_walk_costs_more(double added_ns, double large_ns, double noise_share) {
    return added_ns > MEMBW_LATENCY_PAGE_WALK_NS &&
           added_ns > std::max(MEMBW_LATENCY_PAGE_WALK_SHARE, noise_share) * large_ns;
}

namespace {

// The curves' noise about a latency: the largest share by which a size of
// either page size's curve came out faster than the size before it (a
// longer chain is never faster but by chance), among the drops that reach
// within MEMBW_LATENCY_PAGE_WALK_NOISE_RANGE of latency_ns either way: a
// timing slowed at 1 ns is no measure of the noise at 100. both: the
// small pages' records, ascending in size.
double curve_noise(const std::vector<const LatencyRecord*>& both, double latency_ns, int64_t* where) {
    double noise = 0.0;
    for (int large = 0; large < 2; ++large) {
        for (size_t i = 1; i < both.size(); ++i) {
            const double before = both[i - 1]->latency_ns - (large ? both[i - 1]->page_walk_ns : 0.0);
            const double after = both[i]->latency_ns - (large ? both[i]->page_walk_ns : 0.0);
            if (!(before > 0.0) || after > MEMBW_LATENCY_PAGE_WALK_NOISE_RANGE * latency_ns ||
                before * MEMBW_LATENCY_PAGE_WALK_NOISE_RANGE < latency_ns)
                continue;
            if ((before - after) / before > noise) {
                noise = (before - after) / before;
                *where = both[i]->size_bytes;
            }
        }
    }
    return noise;
}

}  // namespace

PageWalkFinding page_walk_finding(const std::vector<LatencyRecord>& records) {
    PageWalkFinding finding{false, 0, 0, 0.0, false, 0.0, 0};
    // The sizes at both page sizes, ascending, with what small pages add.
    std::vector<const LatencyRecord*> both;
    for (const LatencyRecord& record : records)
        if (record.mode == LATENCY_IDLE && record.cpu_domain < 0 && record.page_bytes == LATENCY_SMALL_PAGE &&
            !std::isnan(record.page_walk_ns))
            both.push_back(&record);
    std::sort(both.begin(), both.end(),
              [](const LatencyRecord* a, const LatencyRecord* b) { return a->size_bytes < b->size_bytes; });
    if (both.empty()) return finding;
    finding.measured = true;
    finding.largest_bytes = both.back()->size_bytes;
    finding.largest_added_ns = both.back()->page_walk_ns;
    // From the largest size down, as long as small pages cost more at one
    // of every two sizes in a row (one timing another process slowed
    // breaks no run); the noise given is that at the reach, or at the
    // largest size without one.
    bool missed = false;
    for (size_t i = both.size(); i-- > 0;) {
        const LatencyRecord& small = *both[i];
        const double large_ns = small.latency_ns - small.page_walk_ns;
        int64_t where = 0;
        const double noise = curve_noise(both, large_ns, &where);
        const bool more = page_walk_costs_more(small.page_walk_ns, large_ns, noise);
        if (i + 1 == both.size()) {
            finding.largest_costs_more = more;
            finding.noise_share = noise;
            finding.noise_bytes = where;
        }
        if (!more && (missed || i + 1 == both.size())) break;
        missed = !more;
        if (more) {
            finding.reach_bytes = small.size_bytes;
            finding.noise_share = noise;
            finding.noise_bytes = where;
        }
    }
    return finding;
}

std::vector<HierarchyLevel> hierarchy_levels(hwloc_topology_t topology, int unit, int64_t last_level_cache_bytes) {
    std::vector<HierarchyLevel> levels;
    hwloc_obj_t object = unit >= 0 ? hwloc_get_pu_obj_by_os_index(topology, static_cast<unsigned>(unit)) : nullptr;
    for (; object != nullptr; object = object->parent) {
        if (!hwloc_obj_type_is_dcache(object->type) || object->attr->cache.size == 0) continue;
        std::string name = "L" + std::to_string(object->attr->cache.depth);
        if (object->attr->cache.type == HWLOC_OBJ_CACHE_DATA) name += "d";
        const int64_t bytes = static_cast<int64_t>(object->attr->cache.size);
        levels.push_back(HierarchyLevel{name, bytes, bytes / 2 / LATENCY_LINE_BYTES * LATENCY_LINE_BYTES});
    }
    levels.push_back(HierarchyLevel{"memory", 0, memory_chain_bytes(last_level_cache_bytes)});
    return levels;
}

std::vector<int64_t> placed_delays(const std::vector<LoadPoint>& measured, int wanted) {
    std::vector<LoadPoint> curve;
    for (const LoadPoint& point : measured)
        if (point.bandwidth_mbs > 0.0 && std::isfinite(point.bandwidth_mbs)) curve.push_back(point);
    std::sort(curve.begin(), curve.end(), [](const LoadPoint& a, const LoadPoint& b) { return a.delay < b.delay; });
    std::vector<int64_t> delays;
    if (curve.size() < 2 || wanted < 1) return delays;
    const KneeCount count = knee_count(curve);
    if (count.between >= wanted) return delays;
    const double peak = count.peak_mbs;
    // The best at each delay or a longer one: falling with the delay.
    std::vector<double> best(curve.size());
    for (size_t i = curve.size(); i-- > 0;)
        best[i] = i + 1 < curve.size() ? std::max(curve[i].bandwidth_mbs, best[i + 1]) : curve[i].bandwidth_mbs;
    const double spacing = 0.5 * peak / wanted;
    for (int k = 0; k < wanted; ++k) {
        const double level = peak * (0.5 + 0.5 * (k + 0.5) / wanted);
        bool near = false;
        for (const LoadPoint& point : curve) near = near || std::fabs(point.bandwidth_mbs - level) < 0.25 * spacing;
        if (near) continue;
        for (size_t i = 0; i + 1 < curve.size(); ++i) {
            if (!(best[i] >= level && level > best[i + 1])) continue;
            // A line's time, 1 / bandwidth, grows in step with the delay.
            const double t = (1.0 / level - 1.0 / best[i]) / (1.0 / best[i + 1] - 1.0 / best[i]);
            const double span = static_cast<double>(curve[i + 1].delay - curve[i].delay);
            const int64_t delay = std::min(std::max(curve[i].delay + static_cast<int64_t>(std::llround(t * span)),
                                                    curve[i].delay + 1),
                                           curve[i + 1].delay - 1);
            if (delay > curve[i].delay && delay < curve[i + 1].delay) delays.push_back(delay);
            break;
        }
    }
    std::sort(delays.begin(), delays.end());
    delays.erase(std::unique(delays.begin(), delays.end()), delays.end());
    return delays;
}

KneeCount knee_count(const std::vector<LoadPoint>& measured) {
    KneeCount count{0, 0.0};
    for (const LoadPoint& point : measured)
        if (std::isfinite(point.bandwidth_mbs)) count.peak_mbs = std::max(count.peak_mbs, point.bandwidth_mbs);
    for (const LoadPoint& point : measured)
        if (count.peak_mbs > 0.0 && point.bandwidth_mbs >= 0.5 * count.peak_mbs && point.bandwidth_mbs <= count.peak_mbs)
            ++count.between;
    return count;
}

LevelReading latency_levels(const std::vector<HierarchyLevel>& hierarchy, const std::vector<LatencyRecord>& records) {
    LevelReading reading{false, {}, {}};
    // The largest page size's curve: the fewest page walks.
    int64_t page = 0;
    for (const LatencyRecord& record : records)
        if (record.mode == LATENCY_IDLE && record.cpu_domain < 0) page = std::max(page, record.page_bytes);
    std::vector<CurvePoint> curve;
    for (const LatencyRecord& record : records)
        if (record.mode == LATENCY_IDLE && record.cpu_domain < 0 && record.page_bytes == page)
            curve.push_back(CurvePoint{record.size_bytes, record.latency_ns});
    std::sort(curve.begin(), curve.end(), [](const CurvePoint& a, const CurvePoint& b) { return a.bytes < b.bytes; });
    // A chain of one load every few lines holds a fraction of its size, and
    // from a page's stride on all of it falls in the same few sets of each
    // cache: the steps show the caches' ways and the TLBs, not their sizes.
    int64_t stride = 0;
    for (const LatencyRecord& record : records)
        if (record.mode == LATENCY_IDLE && record.cpu_domain < 0) stride = std::max(stride, record.stride_bytes);
    if (stride > LATENCY_LINE_BYTES) {
        reading.notes.push_back("With one load every " + size_text(static_cast<uint64_t>(stride)) +
                                " the curve's steps show how many lines of that stride the caches and TLBs hold, "
                                "not the caches' sizes: no level is named from them.");
        return reading;
    }
    if (static_cast<int>(curve.size()) < LATENCY_LEVEL_LEAST_SIZES) {
        reading.notes.push_back("Too few sizes (" + std::to_string(curve.size()) + ", " +
                                std::to_string(LATENCY_LEVEL_LEAST_SIZES) +
                                " at least) to find the curve's steps: no level is named from them.");
        return reading;
    }
    reading.found = true;
    std::vector<HierarchyLevel> caches;
    int64_t memory_bytes = 0;
    for (const HierarchyLevel& level : hierarchy) {
        if (level.cache_bytes > 0) caches.push_back(level);
        else memory_bytes = level.chain_bytes;
    }
    const std::string from = size_text(static_cast<uint64_t>(curve.front().bytes));
    const std::string to = size_text(static_cast<uint64_t>(curve.back().bytes));
    // A chain no larger than a cache fits in it: the first level is that
    // of the first cache larger than the smallest chain.
    size_t start = 0;
    while (start < caches.size() && caches[start].cache_bytes <= curve.front().bytes) ++start;
    // At most a level for each cache the sizes can reach and memory's; no
    // cache holds 4 times the largest hwloc reports.
    const int64_t largest = caches.empty() ? 0 : caches.back().cache_bytes;
    const std::vector<CurvePoint> envelope = best_envelope(curve, false);
    const std::vector<Plateau> plateaus =
        find_latency_plateaus(curve, MEMBW_LATENCY_LEVEL_STEP, caches.size() - start + 1,
                              largest > 0 ? LATENCY_TAIL_MULTIPLE * largest : std::numeric_limits<int64_t>::max());
    if (start > 0)
        reading.notes.push_back("The sizes start at " + from + ", past hwloc's " + caches[start - 1].name + " (" +
                                size_text(static_cast<uint64_t>(caches[start - 1].cache_bytes)) +
                                "): the first level is taken for " +
                                (start < caches.size() ? caches[start].name : std::string("memory")) + ".");
    for (size_t p = 0; p < plateaus.size(); ++p) {
        const Plateau& plateau = plateaus[p];
        FoundLevel level{"", envelope[static_cast<size_t>(plateau.first)].bytes,
                         envelope[static_cast<size_t>(plateau.last)].bytes, plateau.knee_bytes, plateau.value, 0};
        const size_t index = start + p;
        // The last level is memory's past a step, when hwloc has no cache
        // left for it or the sizes reach memory's chain.
        const bool memory = (p + 1 == plateaus.size() && p > 0 &&
                             (index >= caches.size() || (memory_bytes > 0 && level.last_bytes >= memory_bytes))) ||
                            (p == 0 && start >= caches.size());
        if (memory) {
            level.name = "memory";
        } else if (index < caches.size()) {
            level.name = caches[index].name;
            level.cache_bytes = caches[index].cache_bytes;
        } else {
            level.name = "L" + std::to_string(index + 1) + "?";
        }
        reading.levels.push_back(level);
    }
    if (plateaus.size() == 1)
        reading.notes.push_back("No step between " + from + " and " + to + ": one level, taken for " +
                                reading.levels[0].name + ".");
    // Where the curve and hwloc disagree, a line each.
    size_t named = start;
    for (const FoundLevel& level : reading.levels) {
        if (level.name == "memory") {
            for (; named < caches.size(); ++named)
                reading.notes.push_back("hwloc's " + caches[named].name + " (" +
                                        size_text(static_cast<uint64_t>(caches[named].cache_bytes)) +
                                        ") shows no level of its own in the curve.");
            continue;
        }
        if (level.cache_bytes == 0) {
            reading.notes.push_back(level.name + ": a level hwloc does not report, from " +
                                    size_text(static_cast<uint64_t>(level.first_bytes)) + " to " +
                                    size_text(static_cast<uint64_t>(level.last_bytes)) + ".");
            continue;
        }
        ++named;
        if (level.knee_bytes == 0) continue;
        const double knee = static_cast<double>(level.knee_bytes);
        const double cache = static_cast<double>(level.cache_bytes);
        if (knee <= MEMBW_LATENCY_SIZE_DISAGREEMENT * cache && cache <= MEMBW_LATENCY_SIZE_DISAGREEMENT * knee) continue;
        std::string note = level.name + ": the curve leaves it at " + size_text(static_cast<uint64_t>(level.knee_bytes)) +
                           ", hwloc reports " + size_text(static_cast<uint64_t>(level.cache_bytes));
        const FoundLevel* half = level_at(reading, level.cache_bytes / 2);
        if (half != nullptr && half->name != level.name)
            note += "; at half that, " + size_text(static_cast<uint64_t>(level.cache_bytes / 2)) + ", the chain is in " +
                    half->name + "'s level";
        reading.notes.push_back(note + ".");
    }
    if (!reading.levels.empty() && reading.levels.back().name != "memory")
        reading.notes.push_back("The sizes end at " + to + ", inside the caches: memory's level is not reached" +
                                (memory_bytes > 0 ? " (its chain is " + size_text(static_cast<uint64_t>(memory_bytes)) +
                                                        ", 8 times the last-level cache)"
                                                  : std::string()) +
                                ".");
    return reading;
}

const FoundLevel* level_at(const LevelReading& reading, int64_t bytes) {
    for (size_t i = 0; i < reading.levels.size(); ++i) {
        const FoundLevel& level = reading.levels[i];
        const int64_t above = i == 0 ? 0 : reading.levels[i - 1].knee_bytes;
        if (bytes >= above && (level.knee_bytes == 0 || bytes < level.knee_bytes)) return &level;
    }
    return nullptr;
}
