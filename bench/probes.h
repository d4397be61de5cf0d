// The wall clock and what the run needs to know about the machine: how
// finely the clock ticks and how many bytes a double-precision word has.
#ifndef MEMBW_PROBES_H
#define MEMBW_PROBES_H

#include <cstdint>

// Seconds since local midnight, in steps of 1/100 s at best (of the
// system's finest step when built with MEMBW_FINE_CLOCK).
double SECOND();

// later - earlier of two SECOND readings; a difference that crossed local
// midnight (the clock restarted at 0) gets the day back.
double elapsed_seconds(double earlier, double later);

// Clock granularity in microseconds, at least 1. Waits for 20 clock changes.
int32_t CHECKTICK();

// Bytes per double-precision word (4 or 8), printed between two rules;
// asks the user when the probe cannot tell.
int32_t REALSIZE();

// Nearest integer, halves away from zero: the truncation of x + 0.5 (or
// x - 0.5 below zero). An infinity, a NaN or a value beyond the 32-bit
// range gives -2147483648, as the processor's conversion does.
int32_t nearest_integer(double x);

// x ** n by binary powering ((1/x) ** -n for a negative n), every product
// rounded to a double.
double integer_power(double x, int32_t n);

#endif
