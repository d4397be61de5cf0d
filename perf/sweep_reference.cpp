// The references membw-sweep is held to in the speed comparison: the same
// loops as its kernel table's (Copy, Scale, Add, Triad, Read, Write,
// Update) with the same byte counts, on the OpenMP runtime's threads (bound
// by the runtime), each thread's share a static slice of whole cache lines,
// and the same loops with hand-written streaming (non-temporal) stores.
// Built with -O3 -march=native for this very machine; never part of
// membw-sweep.
//
//   membw_sweep_reference --threads T --array-bytes B [--reps N] [--stores plain,nt]
//                         [--kernels LIST] [--repeats-per-timing P]
//
// The threads are the OpenMP runtime's: the caller sets OMP_NUM_THREADS=T,
// OMP_PROC_BIND=spread and OMP_PLACES=cores (and OMP_WAIT_POLICY=active,
// threads spinning between passes), and the run stops if the runtime does
// not have the threads and binding. Each array is mapped fresh, advised for
// large pages and first touched in parallel, each thread its own slice, so
// that every thread's pages are where it runs. The passes run inside one
// parallel region and each timing (N of each kernel, the best counting) is
// timed as membw-sweep times one: from the moment every thread is ready (a
// barrier) to the end of the closing barrier, so that waking the threads is
// not part of it. A timing holds P passes of every thread over its slice,
// back to back (--repeats-per-timing, the count membw-sweep chose, which
// the comparison passes on), after an untimed pass when P is more than one,
// as membw-sweep's timings of arrays in the caches do; streaming stores are
// fenced once a timing, before the clock stops. After the passes every
// element is checked against the value the passes must leave. The result
// goes to standard output as JSON, with membw-sweep's record keys.
#include <immintrin.h>
#include <omp.h>
#include <sys/mman.h>
#include <time.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kernels/table.h"  // the first values, membw-sweep's own

namespace {

constexpr double SCALAR = 3.0;
constexpr size_t ARRAY_ALIGNMENT = 2 << 20;  // a large page

double monotonic_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + 1.0e-9 * static_cast<double>(now.tv_nsec);
}

double* map_array(size_t bytes) {
    const size_t mapped = bytes + ARRAY_ALIGNMENT;
    void* mapping = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(mapping) + ARRAY_ALIGNMENT - 1) & ~(ARRAY_ALIGNMENT - 1);
    madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<double*>(start);
}

// Each thread's slice of the arrays, in whole cache lines (the last takes
// the rest), as a static schedule would split them and as membw-sweep
// splits its own: a thread first touches, and then runs every pass over,
// its slice alone.
constexpr int64_t LINE_ELEMENTS = 8;

void slice(int64_t n, int64_t* lo, int64_t* hi) {
    const int64_t threads = omp_get_num_threads();
    const int64_t t = omp_get_thread_num();
    *lo = n * t / threads / LINE_ELEMENTS * LINE_ELEMENTS;
    *hi = t + 1 < threads ? n * (t + 1) / threads / LINE_ELEMENTS * LINE_ELEMENTS : n;
}

// The first values, membw-sweep's (none zero, so that no kernel stores or
// sums only zeros), each element written by the thread that later works on
// it, untimed.
void initialise(double* a, double* b, double* c, int64_t n) {
#pragma omp parallel
    {
        int64_t lo, hi;
        slice(n, &lo, &hi);
        for (int64_t j = lo; j < hi; ++j) {
            a[j] = KERNEL_FIRST_A;
            b[j] = KERNEL_FIRST_B;
            c[j] = KERNEL_FIRST_C;
        }
    }
}

// The kernels run one thread's slice [lo, hi) once; a timing is a number of
// such passes on every thread, back to back, between two barriers.
// noinline: each pass is a pass of its own, never merged with the next.
#define KERNEL __attribute__((noinline)) void
using Slice = int64_t;

KERNEL plain_copy(double* __restrict a, double*, double* __restrict c, Slice lo, Slice hi) {
#pragma GCC unroll 8
    for (int64_t j = lo; j < hi; ++j) c[j] = a[j];
}

KERNEL plain_scale(double*, double* b, double* c, Slice lo, Slice hi) {
#pragma GCC unroll 8
    for (int64_t j = lo; j < hi; ++j) b[j] = SCALAR * c[j];
}

KERNEL plain_add(double* a, double* b, double* c, Slice lo, Slice hi) {
#pragma GCC unroll 8
    for (int64_t j = lo; j < hi; ++j) c[j] = a[j] + b[j];
}

KERNEL plain_triad(double* a, double* b, double* c, Slice lo, Slice hi) {
#pragma GCC unroll 8
    for (int64_t j = lo; j < hi; ++j) a[j] = b[j] + SCALAR * c[j];
}

// The sums of Read, one per thread on a line of its own, kept so that the
// loop stays; read_sum adds them up after a timing.
struct alignas(64) ThreadSum {
    double value;
};
ThreadSum thread_sums[1024];
double read_sum = 0.0;

KERNEL plain_write(double*, double* b, double*, Slice lo, Slice hi) {
#pragma GCC unroll 8
    for (int64_t j = lo; j < hi; ++j) b[j] = SCALAR;
}

KERNEL plain_update(double* a, double* b, double*, Slice lo, Slice hi) {
#pragma GCC unroll 8
    for (int64_t j = lo; j < hi; ++j) a[j] = a[j] + SCALAR * b[j];
}

// Streaming stores: whole vectors written around the caches over the
// slice's whole vectors (every slice starts on a line; the arrays on a
// large page), the few elements past the last stored plainly. The fence
// comes once a timing, after its passes, before the clock stops.
#if defined(__AVX512F__)
using Vector = __m512d;
constexpr int64_t STREAM_WIDTH = 8;
inline Vector load(const double* p) { return _mm512_load_pd(p); }
inline Vector broadcast(double x) { return _mm512_set1_pd(x); }
inline Vector add(Vector x, Vector y) { return _mm512_add_pd(x, y); }
inline Vector multiply(Vector x, Vector y) { return _mm512_mul_pd(x, y); }
inline void stream(double* p, Vector x) { _mm512_stream_pd(p, x); }
inline void store(double* p, Vector x) { _mm512_store_pd(p, x); }
#elif defined(__AVX__)
using Vector = __m256d;
constexpr int64_t STREAM_WIDTH = 4;
inline Vector load(const double* p) { return _mm256_load_pd(p); }
inline Vector broadcast(double x) { return _mm256_set1_pd(x); }
inline Vector add(Vector x, Vector y) { return _mm256_add_pd(x, y); }
inline Vector multiply(Vector x, Vector y) { return _mm256_mul_pd(x, y); }
inline void stream(double* p, Vector x) { _mm256_stream_pd(p, x); }
inline void store(double* p, Vector x) { _mm256_store_pd(p, x); }
#else
using Vector = __m128d;
constexpr int64_t STREAM_WIDTH = 2;
inline Vector load(const double* p) { return _mm_load_pd(p); }
inline Vector broadcast(double x) { return _mm_set1_pd(x); }
inline Vector add(Vector x, Vector y) { return _mm_add_pd(x, y); }
inline Vector multiply(Vector x, Vector y) { return _mm_mul_pd(x, y); }
inline void stream(double* p, Vector x) { _mm_stream_pd(p, x); }
inline void store(double* p, Vector x) { _mm_store_pd(p, x); }
#endif

// Read adds in eight vectors of sums, as many independent chains of
// additions as keep the adders busy (without -ffast-math the compiler makes
// one chain of a plain loop), as membw-sweep's loop does.
KERNEL plain_read(double* a, double*, double*, Slice lo, Slice hi) {
    constexpr int64_t STEP = 8 * STREAM_WIDTH;
    const int64_t end = lo + (hi - lo) / STEP * STEP;
    Vector s[8];
    for (Vector& v : s) v = broadcast(0.0);
    for (int64_t j = lo; j < end; j += STEP) {
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) s[k] = add(s[k], load(a + j + k * STREAM_WIDTH));
    }
    const Vector s0 = add(add(s[0], s[1]), add(s[2], s[3]));
    const Vector s1 = add(add(s[4], s[5]), add(s[6], s[7]));
    const Vector s2 = broadcast(0.0), s3 = s2;
    alignas(64) double lanes[STREAM_WIDTH];
    store(lanes, add(add(s0, s1), add(s2, s3)));
    double sum = 0.0;
    for (int64_t k = 0; k < STREAM_WIDTH; ++k) sum += lanes[k];
    for (int64_t j = end; j < hi; ++j) sum += a[j];
    thread_sums[omp_get_thread_num()].value = sum;
}

inline int64_t vectors_end(Slice lo, Slice hi) { return lo + (hi - lo) / STREAM_WIDTH * STREAM_WIDTH; }

KERNEL stream_copy(double* a, double*, double* c, Slice lo, Slice hi) {
    const int64_t end = vectors_end(lo, hi);
    for (int64_t j = lo; j < end; j += STREAM_WIDTH) stream(c + j, load(a + j));
    for (int64_t j = end; j < hi; ++j) c[j] = a[j];
}

KERNEL stream_scale(double*, double* b, double* c, Slice lo, Slice hi) {
    const int64_t end = vectors_end(lo, hi);
    const Vector s = broadcast(SCALAR);
    for (int64_t j = lo; j < end; j += STREAM_WIDTH) stream(b + j, multiply(s, load(c + j)));
    for (int64_t j = end; j < hi; ++j) b[j] = SCALAR * c[j];
}

KERNEL stream_add(double* a, double* b, double* c, Slice lo, Slice hi) {
    const int64_t end = vectors_end(lo, hi);
    for (int64_t j = lo; j < end; j += STREAM_WIDTH) stream(c + j, add(load(a + j), load(b + j)));
    for (int64_t j = end; j < hi; ++j) c[j] = a[j] + b[j];
}

KERNEL stream_triad(double* a, double* b, double* c, Slice lo, Slice hi) {
    const int64_t end = vectors_end(lo, hi);
    const Vector s = broadcast(SCALAR);
    for (int64_t j = lo; j < end; j += STREAM_WIDTH) stream(a + j, add(load(b + j), multiply(s, load(c + j))));
    for (int64_t j = end; j < hi; ++j) a[j] = b[j] + SCALAR * c[j];
}

KERNEL stream_write(double*, double* b, double*, Slice lo, Slice hi) {
    const int64_t end = vectors_end(lo, hi);
    const Vector s = broadcast(SCALAR);
    for (int64_t j = lo; j < end; j += STREAM_WIDTH) stream(b + j, s);
    for (int64_t j = end; j < hi; ++j) b[j] = SCALAR;
}

KERNEL stream_update(double* a, double* b, double*, Slice lo, Slice hi) {
    const int64_t end = vectors_end(lo, hi);
    const Vector s = broadcast(SCALAR);
    for (int64_t j = lo; j < end; j += STREAM_WIDTH) stream(a + j, add(load(a + j), multiply(s, load(b + j))));
    for (int64_t j = end; j < hi; ++j) a[j] = a[j] + SCALAR * b[j];
}

using Kernel = void (*)(double*, double*, double*, Slice, Slice);
constexpr int KERNELS = 7;

struct KernelSet {
    const char* stores;
    Kernel kernels[KERNELS];
};

const char* const KERNEL_NAMES[KERNELS] = {"Copy", "Scale", "Add", "Triad", "Read", "Write", "Update"};
const int BYTES_PER_ELEMENT[KERNELS] = {16, 16, 24, 24, 8, 8, 24};
const KernelSet KERNEL_SETS[] = {
    {"plain", {plain_copy, plain_scale, plain_add, plain_triad, plain_read, plain_write, plain_update}},
    {"nt", {stream_copy, stream_scale, stream_add, stream_triad, plain_read, stream_write, stream_update}},
};

// The passes' effect on one element, step by step in the same operations,
// so the expected values are exact whatever their size: passes[i] runs of
// kernel i (none for a kernel left out) in every one of reps rounds; Read's
// last sum is n times what a held then, up to the order of its additions.
bool check(const double* a, const double* b, const double* c, int64_t n, int reps, const int64_t* passes) {
    double ea = KERNEL_FIRST_A, eb = KERNEL_FIRST_B, ec = KERNEL_FIRST_C, read = NAN;
    for (int k = 0; k < reps; ++k) {
        for (int64_t p = 0; p < passes[0]; ++p) ec = ea;
        for (int64_t p = 0; p < passes[1]; ++p) eb = SCALAR * ec;
        for (int64_t p = 0; p < passes[2]; ++p) ec = ea + eb;
        for (int64_t p = 0; p < passes[3]; ++p) ea = eb + SCALAR * ec;
        if (passes[4] > 0) read = ea;
        for (int64_t p = 0; p < passes[5]; ++p) eb = SCALAR;
        for (int64_t p = 0; p < passes[6]; ++p) ea = ea + SCALAR * eb;
    }
    if (!std::isnan(read)) {
        const double sum = read * static_cast<double>(n);
        if (!(std::fabs(read_sum - sum) <= 1.0e-6 * std::fabs(sum))) return false;
    }
    int64_t wrong = 0;
#pragma omp parallel for schedule(static) reduction(+ : wrong)
    for (int64_t j = 0; j < n; ++j) wrong += (a[j] != ea) + (b[j] != eb) + (c[j] != ec);
    return wrong == 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The OpenMP and streaming-store references of the membw-sweep speed comparison."};
    int threads = 0;
    int64_t array_bytes = 0;
    int reps = 10;
    std::string stores = "plain,nt";
    std::vector<std::string> kernel_names;
    int64_t repeats = 1;
    app.add_option("-t,--threads", threads, "threads (must match OMP_NUM_THREADS)")->required()->check(CLI::Range(1, 1024));
    app.add_option("--array-bytes", array_bytes, "bytes of one array")->required()->check(CLI::Range(int64_t{64}, int64_t{1} << 40));
    app.add_option("-r,--reps", reps, "timed passes of each kernel")->check(CLI::Range(1, 1000));
    app.add_option("--stores", stores, "plain, nt or plain,nt")->check(CLI::IsMember({"plain", "nt", "plain,nt"}));
    app.add_option("--kernels", kernel_names, "the kernels to time, e.g. Copy,Triad (default all)")
        ->delimiter(',')
        ->check(CLI::IsMember({"Copy", "Scale", "Add", "Triad", "Read", "Write", "Update"}, CLI::ignore_case));
    app.add_option("--repeats-per-timing", repeats,
                   "passes in each timing (membw-sweep's repeats_per_timing); with more than one, an untimed "
                   "pass comes before each timing")
        ->check(CLI::Range(int64_t{1}, int64_t{1} << 30));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : 2;  // --help, or a bad command line
    }

    if (omp_get_max_threads() != threads || omp_get_proc_bind() != omp_proc_bind_spread) {
        std::fprintf(stderr, "membw_sweep_reference: the OpenMP runtime has %d threads, bind %d: "
                     "set OMP_NUM_THREADS=%d OMP_PROC_BIND=spread OMP_PLACES=cores\n",
                     omp_get_max_threads(), static_cast<int>(omp_get_proc_bind()), threads);
        return 2;
    }
    const int64_t n = array_bytes / static_cast<int64_t>(sizeof(double));
    const size_t bytes = static_cast<size_t>(n) * sizeof(double);
    double* a = map_array(bytes);
    double* b = map_array(bytes);
    double* c = map_array(bytes);
    if (a == nullptr || b == nullptr || c == nullptr) {
        std::fprintf(stderr, "membw_sweep_reference: cannot map three arrays of %lld bytes\n",
                     static_cast<long long>(bytes));
        return 1;
    }

    bool chosen[KERNELS];
    for (int i = 0; i < KERNELS; ++i) {
        chosen[i] = kernel_names.empty();
        for (const std::string& name : kernel_names)
            if (CLI::detail::to_lower(name) == CLI::detail::to_lower(KERNEL_NAMES[i])) chosen[i] = true;
    }
    // The passes of a kernel in one round: the timed ones and the untimed
    // one before them.
    int64_t passes[KERNELS];
    for (int i = 0; i < KERNELS; ++i) passes[i] = chosen[i] ? repeats + (repeats > 1 ? 1 : 0) : 0;

    nlohmann::json results = nlohmann::json::array();
    for (const KernelSet& set : KERNEL_SETS) {
        if (stores.find(set.stores) == std::string::npos) continue;
        initialise(a, b, c, n);
        std::vector<double> seconds[KERNELS];
        for (std::vector<double>& kernel_seconds : seconds) kernel_seconds.reserve(reps);
        double begun = 0.0;
        const bool streaming = std::string(set.stores) == "nt";
#pragma omp parallel
        {
            int64_t lo, hi;
            slice(n, &lo, &hi);
            for (int k = 0; k < reps; ++k) {
                for (int i = 0; i < KERNELS; ++i) {
                    if (!chosen[i]) continue;
                    if (repeats > 1) set.kernels[i](a, b, c, lo, hi);  // the kernel's own data in the caches
#pragma omp barrier
#pragma omp single
                    begun = monotonic_seconds();
                    for (int64_t p = 0; p < repeats; ++p) set.kernels[i](a, b, c, lo, hi);
                    if (streaming) _mm_sfence();
#pragma omp barrier
#pragma omp single
                    {
                        seconds[i].push_back(monotonic_seconds() - begun);
                        if (i == 4) {
                            read_sum = 0.0;
                            for (int t = 0; t < omp_get_num_threads(); ++t) read_sum += thread_sums[t].value;
                        }
                    }
                }
            }
        }
        if (!check(a, b, c, n, reps, passes)) {
            std::fprintf(stderr, "membw_sweep_reference: the %s passes left wrong values in the arrays\n", set.stores);
            return 1;
        }
        for (int i = 0; i < KERNELS; ++i) {
            if (!chosen[i]) continue;
            const double least = *std::min_element(seconds[i].begin(), seconds[i].end());
            const double most = *std::max_element(seconds[i].begin(), seconds[i].end());
            double total = 0.0;
            for (double s : seconds[i]) total += s;
            results.push_back({{"kernel", KERNEL_NAMES[i]},
                               {"stores", set.stores},
                               {"threads", threads},
                               {"bind", "spread"},
                               {"array_bytes", static_cast<int64_t>(bytes)},
                               {"best_rate_mbs", BYTES_PER_ELEMENT[i] * static_cast<double>(n) * static_cast<double>(repeats) / least / 1.0e6},
                               {"avg_time_s", total / reps},
                               {"min_time_s", least},
                               {"max_time_s", most},
                               {"repeats_per_timing", repeats}});
        }
    }
    const nlohmann::json document = {{"program", "membw_sweep_reference"}, {"reps", reps}, {"check", "passed"},
                                     {"results", results}};
    std::printf("%s\n", document.dump(2).c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}
