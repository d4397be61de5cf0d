#include "core/latency.h"

#include <algorithm>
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
#include "core/texts.h"

namespace {

constexpr size_t REGION_ALIGNMENT = 2097152;  // a large page
constexpr int64_t MOST_LOADS = INT64_C(1) << 40;
constexpr int64_t BURST_LOADS = INT64_C(1) << 12;  // between two looks at the clock under load
constexpr int64_t BLOCK_LINES = 64;                // a load thread's lines between two counts
constexpr int64_t SHORT_BLOCK_LINES = 4;           // the same at LONG_DELAY and more
// The same at delay 0, a loop's run over them: long enough that the fence
// after streaming stores comes seldom, short enough to count often.
constexpr int64_t FULL_LOAD_BLOCK_LINES = 4096;
constexpr int64_t LONG_DELAY = 1000;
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
    size_t bytes;
};

bool make_chain(int64_t bytes, bool large_pages, hwloc_topology_t topology, int domain, Chain* chain,
                std::string* failure) {
    chain->bytes = static_cast<size_t>(bytes);
    chain->start = platform_reserve_memory(chain->bytes, REGION_ALIGNMENT);
    if (chain->start == nullptr) {
        *failure = "cannot obtain " + size_text(chain->bytes) + " of memory for the chain";
        return false;
    }
    if (large_pages)
        platform_prefer_large_pages(chain->start, chain->bytes);
    else
        platform_avoid_large_pages(chain->start, chain->bytes);
    if (domain >= 0 && !bind_to_domain(topology, chain->start, chain->bytes, domain, failure)) {
        platform_release_memory(chain->start, chain->bytes);
        return false;
    }
    const size_t lines = chain->bytes / LATENCY_LINE_BYTES;
    link_chain(chain->start, lines, LATENCY_LINE_BYTES, UINT64_C(0x6D656D62) ^ lines);
    if (domain >= 0 && !check_on_domain(topology, chain->start, chain->bytes, domain, "chain", failure)) {
        platform_release_memory(chain->start, chain->bytes);
        return false;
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

LatencyRecord idle_record(const LatencyRequest& request, int64_t bytes) {
    LatencyRecord record{};
    record.mode = LATENCY_IDLE;
    record.size_bytes = bytes;
    record.large_pages = request.large_pages;
    record.load_kernel = SWEEP_KERNELS;
    record.isa = KERNEL_ISAS;
    record.stores = STORES_PLAIN;
    record.cpu_domain = -1;
    record.memory_domain = -1;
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
    LoadWorker* workers;
    int threads;
    alignas(64) std::atomic<int64_t> delay;
    alignas(64) std::atomic<bool> stop;
    alignas(64) std::atomic<int> ready;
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
    double sink = 0.0;
    int64_t moved = 0;
    while (!load->stop.load(std::memory_order_relaxed)) {
        for (int64_t line = worker.begin, n = 0; line < worker.end && !load->stop.load(std::memory_order_relaxed);
             line += n) {
            // Long delays count after fewer lines, so that a short part of
            // the interval still sees its share of them.
            const int64_t delay = load->delay.load(std::memory_order_relaxed);
            const int64_t block = delay == 0 ? FULL_LOAD_BLOCK_LINES : delay >= LONG_DELAY ? SHORT_BLOCK_LINES : BLOCK_LINES;
            n = std::min(block, worker.end - line);
            const int64_t offset = line * LINE_DOUBLES;
            // The block, then its lines' idle turns: a loop's run over a
            // single line would end in a fence after each line's streaming
            // stores, which would slow the load far more than its delay.
            sink += load->loop(load->a + offset, load->b + offset, load->c + offset, LOAD_SCALAR, n * LINE_DOUBLES);
            if (delay > 0) idle_turns(delay * n);
            moved += n;
            worker.lines.store(moved, std::memory_order_relaxed);
        }
    }
    worker.sink = sink;
}

int64_t lines_moved(const Load& load) {
    int64_t lines = 0;
    for (int i = 0; i < load.threads; ++i) lines += load.workers[i].lines.load(std::memory_order_relaxed);
    return lines;
}

}  // namespace

bool measure_idle(const LatencyRequest& request, int unit, const LatencyProgress& progress,
                  std::vector<LatencyRecord>* records, std::string* failure) {
    if (!pin(unit, "latency thread", failure)) return false;
    const int points = static_cast<int>(request.chain_bytes.size());
    for (int p = 0; p < points; ++p) {
        const int64_t bytes = request.chain_bytes[static_cast<size_t>(p)];
        char what[48];
        format_size(static_cast<uint64_t>(bytes), what, sizeof what);
        show(progress, p, points, (std::string(what) + " chain").c_str());
        Chain chain;
        if (!make_chain(bytes, request.large_pages, nullptr, -1, &chain, failure)) return false;
        LatencyRecord record = idle_record(request, bytes);
        record.latency_ns = idle_latency(chain, &record.loads);
        platform_release_memory(chain.start, chain.bytes);
        records->push_back(record);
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
            if (!make_chain(request.chain_bytes[0], request.large_pages, topology, memory.index, &chain, failure)) {
                *failure += " (from domain " + std::to_string(cores.index) + "'s core)";
                return false;
            }
            LatencyRecord record = idle_record(request, request.chain_bytes[0]);
            record.cpu_domain = cores.index;
            record.memory_domain = memory.index;
            record.latency_ns = idle_latency(chain, &record.loads);
            platform_release_memory(chain.start, chain.bytes);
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
    const int64_t stride = array_stride(array_bytes);
    const size_t load_region_bytes = static_cast<size_t>(region_bytes(array_bytes));
    double* region = static_cast<double*>(platform_reserve_memory(load_region_bytes, REGION_ALIGNMENT));
    if (region == nullptr) {
        *failure = "cannot obtain " + size_text(load_region_bytes) + " of memory for the load's arrays";
        return false;
    }
    platform_prefer_large_pages(region, load_region_bytes);  // as membw-sweep's arrays
    Chain chain;
    if (!make_chain(request.chain_bytes[0], request.large_pages, nullptr, -1, &chain, failure)) {
        platform_release_memory(region, load_region_bytes);
        return false;
    }

    std::vector<LoadWorker> workers(static_cast<size_t>(threads));
    Load load;
    load.b = region;
    load.c = region + stride;
    load.a = region + 2 * stride;
    load.loop = sweep_loop(request.load_kernel, request.isa, request.stores);
    load.workers = workers.data();
    load.threads = threads;
    load.delay.store(request.delays.empty() ? 0 : request.delays[0]);
    load.stop.store(false);
    load.ready.store(0);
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

    const void* position = chain.start;
    const int points = static_cast<int>(request.delays.size());
    const double bytes_per_line = static_cast<double>(kernel.bytes_per_element * LINE_DOUBLES);
    for (int p = 0; ok && p < points; ++p) {
        const int64_t delay = request.delays[static_cast<size_t>(p)];
        char what[48];
        std::snprintf(what, sizeof what, "delay %lld", static_cast<long long>(delay));
        show(progress, p, points, what);
        load.delay.store(delay, std::memory_order_relaxed);
        // The load settles at its new rate while the chain warms.
        const uint64_t settle = platform_monotonic_nanoseconds();
        while (platform_monotonic_nanoseconds() - settle < MEMBW_LATENCY_SETTLE_NS)
            position = chase(position, BURST_LOADS);
        // The interval in parts; the part with the shortest latency counts,
        // with the bandwidth of that same part: a part in which another
        // process took the latency thread's processor is left out.
        LatencyRecord record = idle_record(request, request.chain_bytes[0]);
        record.mode = LATENCY_LOADED;
        record.latency_ns = std::numeric_limits<double>::infinity();
        for (int part = 0; part < MEMBW_LATENCY_LOADED_PARTS; ++part) {
            const int64_t lines_before = lines_moved(load);
            const uint64_t start = platform_monotonic_nanoseconds();
            uint64_t end = start;
            int64_t loads = 0;
            while (end - start < MEMBW_LATENCY_LOADED_INTERVAL_NS / MEMBW_LATENCY_LOADED_PARTS) {
                position = chase(position, BURST_LOADS);
                loads += BURST_LOADS;
                end = platform_monotonic_nanoseconds();
            }
            const int64_t lines_after = lines_moved(load);
            const double latency = static_cast<double>(end - start) / static_cast<double>(loads);
            if (latency >= record.latency_ns) continue;
            record.latency_ns = latency;
            record.loads = loads;
            record.bandwidth_mbs = static_cast<double>(lines_after - lines_before) * bytes_per_line /
                                   (1.0e-9 * static_cast<double>(end - start)) * 1.0e-6;
        }
        record.delay = delay;
        record.load_kernel = request.load_kernel;
        record.isa = request.isa;
        record.stores = request.stores;
        record.load_threads = threads;
        records->push_back(record);
    }
    chase_end = position;
    load.stop.store(true);
    for (std::thread& helper : helpers) helper.join();
    platform_release_memory(chain.start, chain.bytes);
    platform_release_memory(region, load_region_bytes);
    return ok;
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
