// The benchmark run: probes, parameter block, advice, the timed kernels,
// the results table and the checksums, all on standard output.
#ifndef MEMBW_DRIVER_H
#define MEMBW_DRIVER_H

void run_benchmark();

#endif
