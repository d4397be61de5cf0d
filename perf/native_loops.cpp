// The kernels' own source, compiled once more under other names with
// -O3 -march=native and, like the kernels, -fno-tree-loop-distribute-patterns
// (memcpy is a baseline of its own) and -ffp-contract=off: the baselines are
// the very same loops, built for this machine only.
#define kernel_initialise native_initialise
#define kernel_double native_double
#define kernel_copy native_copy
#define kernel_scale native_scale
#define kernel_add native_add
#define kernel_triad native_triad
#define kernel_checksums native_checksums
#include "bench/kernels.cpp"
