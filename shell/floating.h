// The floating-point environment the benchmark runs in: 53-bit significands,
// round to nearest, gradual underflow, every exception masked, so that no
// operation traps (1/0 gives an infinity, 0/0 a NaN).
#ifndef MEMBW_FLOATING_H
#define MEMBW_FLOATING_H

// Double precision and round to nearest; flush-to-zero and
// denormals-are-zero off; pending exception flags cleared.
void set_floating_point_precision();

// Pending exception flags cleared again and all six exceptions masked;
// precision and rounding stay as they are.
void mask_floating_point_exceptions();

#endif
