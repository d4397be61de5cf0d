// The loops membw-latency times: the pointer chase, and the load kernels
// that keep the memory busy meanwhile, each with a delay between cache
// lines. Plain loops with no calls inside, in a translation unit of their
// own built with -O3 like the other kernels.
#ifndef MEMBW_LATENCY_LOOPS_H
#define MEMBW_LATENCY_LOOPS_H

#include <cstdint>

// Follows the chain from start for loads loads, each load's address the
// value the previous one read; returns where it stopped.
const void* chase(const void* start, int64_t loads);

// One load kernel over lines cache lines (8 doubles each) of its arrays,
// delay turns of an empty loop after each line. The arrays start on a
// cache line. Returns a value the caller keeps, so the reads stay.
//   read:  sum of a           write: a = s
//   copy:  c = a              triad: a = b + s c
// The _nt forms store around the caches where the processor can (SSE2).
using LoadLoop = double (*)(double* a, double* b, double* c, int64_t lines, int64_t delay);
double load_read(double* a, double* b, double* c, int64_t lines, int64_t delay);
double load_write(double* a, double* b, double* c, int64_t lines, int64_t delay);
double load_copy(double* a, double* b, double* c, int64_t lines, int64_t delay);
double load_triad(double* a, double* b, double* c, int64_t lines, int64_t delay);
double load_write_nt(double* a, double* b, double* c, int64_t lines, int64_t delay);
double load_copy_nt(double* a, double* b, double* c, int64_t lines, int64_t delay);
double load_triad_nt(double* a, double* b, double* c, int64_t lines, int64_t delay);

#endif
