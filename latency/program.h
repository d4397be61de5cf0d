// membw-latency from the command line to the results.
#ifndef MEMBW_LATENCY_PROGRAM_H
#define MEMBW_LATENCY_PROGRAM_H

#include "latency/results.h"

// The whole program; returns its exit status (0, 1 run-time failure, 2 bad
// command line).
int latency_main(int argc, const char* const argv[]);

#endif
