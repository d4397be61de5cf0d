// membw-sweep from the command line to the results, on one process.
#ifndef MEMBW_SWEEP_PROGRAM_H
#define MEMBW_SWEEP_PROGRAM_H

// The whole program on one process; returns its exit status.
int sweep_main(int argc, const char* const argv[]);

#endif
