// Built with -O3, -fno-tree-loop-distribute-patterns and -ffp-contract=off,
// as the other kernels. The empty volatile statement in each delay keeps
// the compiler from dropping or folding the delay loop; it emits nothing.
#include "latency/loops.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define MEMBW_LATENCY_STREAMING 1
#else
#define MEMBW_LATENCY_STREAMING 0
#endif

namespace {

constexpr double SCALAR = 3.0;
constexpr int64_t LINE = 8;  // doubles per cache line

}  // namespace

// Each address comes out of the load before it, so the loads cannot overlap and the time per load
// is one full latency. Each word reached must hold a valid address. The last pointer is returned
// so that the result depends on the whole walk; with loads = 0 it is start itself.
const void* chase(const void* start, int64_t loads) {
    const void* const* p = static_cast<const void* const*>(start);
    for (int64_t i = 0; i < loads; ++i) p = static_cast<const void* const*>(*p);
    return p;
}

double load_read(double* a, double*, double*, int64_t lines, int64_t delay) {
    // One sum per place in the line: independent, so the loads overlap.
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0, s5 = 0.0, s6 = 0.0, s7 = 0.0;
    for (int64_t l = 0; l < lines; ++l) {
        const double* x = a + l * LINE;
        s0 += x[0];
        s1 += x[1];
        s2 += x[2];
        s3 += x[3];
        s4 += x[4];
        s5 += x[5];
        s6 += x[6];
        s7 += x[7];
        // The pause follows each line, so a larger delay spreads the same traffic over more time;
        // 0 runs at full rate.
        for (int64_t d = 0; d < delay; ++d) __asm__ __volatile__("");
    }
    // Returning all eight sums keeps their loads from being dropped as unused.
    return ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7));
}

double load_write(double* a, double*, double*, int64_t lines, int64_t delay) {
    for (int64_t l = 0; l < lines; ++l) {
        for (int64_t k = 0; k < LINE; ++k) a[l * LINE + k] = SCALAR;
        for (int64_t d = 0; d < delay; ++d) __asm__ __volatile__("");
    }
    // Read even when lines is 0, so the array must hold at least one element.
    return a[0];
}

double load_copy(double* a, double*, double* c, int64_t lines, int64_t delay) {
    for (int64_t l = 0; l < lines; ++l) {
        for (int64_t k = 0; k < LINE; ++k) c[l * LINE + k] = a[l * LINE + k];
        for (int64_t d = 0; d < delay; ++d) __asm__ __volatile__("");
    }
    return c[0];
}

double load_triad(double* a, double* b, double* c, int64_t lines, int64_t delay) {
    for (int64_t l = 0; l < lines; ++l) {
        for (int64_t k = 0; k < LINE; ++k) a[l * LINE + k] = b[l * LINE + k] + SCALAR * c[l * LINE + k];
        for (int64_t d = 0; d < delay; ++d) __asm__ __volatile__("");
    }
    return a[0];
}

#if MEMBW_LATENCY_STREAMING

// Each store writes two doubles, so four fill a line. The array must be 16-byte aligned, as
// _mm_stream_pd faults otherwise.
double load_write_nt(double* a, double*, double*, int64_t lines, int64_t delay) {
    const __m128d value = _mm_set1_pd(SCALAR);
    for (int64_t l = 0; l < lines; ++l) {
        for (int64_t k = 0; k < LINE; k += 2) _mm_stream_pd(a + l * LINE + k, value);
        for (int64_t d = 0; d < delay; ++d) __asm__ __volatile__("");
    }
    // Streaming stores are weakly ordered: without the fence, another thread could see a later
    // store before these. One fence after the loop covers all the lines without stalling at each.
    _mm_sfence();
    return a[0];
}

double load_copy_nt(double* a, double*, double* c, int64_t lines, int64_t delay) {
    for (int64_t l = 0; l < lines; ++l) {
        // The aligned load puts the same 16-byte demand on a as the stream does on c.
        for (int64_t k = 0; k < LINE; k += 2) _mm_stream_pd(c + l * LINE + k, _mm_load_pd(a + l * LINE + k));
        for (int64_t d = 0; d < delay; ++d) __asm__ __volatile__("");
    }
    _mm_sfence();
    return c[0];
}

double load_triad_nt(double* a, double* b, double* c, int64_t lines, int64_t delay) {
    const __m128d scalar = _mm_set1_pd(SCALAR);
    for (int64_t l = 0; l < lines; ++l) {
        // Multiplies, then adds, in two roundings as the plain triad does.
        for (int64_t k = 0; k < LINE; k += 2)
            _mm_stream_pd(a + l * LINE + k,
                          _mm_add_pd(_mm_load_pd(b + l * LINE + k), _mm_mul_pd(scalar, _mm_load_pd(c + l * LINE + k))));
        for (int64_t d = 0; d < delay; ++d) __asm__ __volatile__("");
    }
    _mm_sfence();
    return a[0];
}

#else

// Without SSE2 the nt names still exist and run the plain loops, so LOAD_KERNELS needs no
// conditional entries.
double load_write_nt(double* a, double* b, double* c, int64_t lines, int64_t delay) {
    return load_write(a, b, c, lines, delay);
}
double load_copy_nt(double* a, double* b, double* c, int64_t lines, int64_t delay) {
    return load_copy(a, b, c, lines, delay);
}
double load_triad_nt(double* a, double* b, double* c, int64_t lines, int64_t delay) {
    return load_triad(a, b, c, lines, delay);
}

#endif
