// The kernels' loops under other names, built with the compiler's most
// aggressive flags for this very machine (-O3 -march=native): the baselines
// the program's portable kernels are held against.
#ifndef MEMBW_PERF_NATIVE_LOOPS_H
#define MEMBW_PERF_NATIVE_LOOPS_H

#include <cstdint>

void native_initialise(double* a, double* b, double* c, int32_t n);
void native_double(double* a, int32_t n);
void native_copy(double* c, const double* a, int32_t n);
void native_scale(double* b, const double* c, double scalar, int32_t n);
void native_add(double* c, const double* a, const double* b, int32_t n);
void native_triad(double* a, const double* b, const double* c, double scalar, int32_t n);
void native_checksums(const double* a, const double* b, const double* c, int32_t n, double* sums);

#endif
