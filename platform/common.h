// What the platform files share: plain helpers that call no system service,
// so they are safe inside a signal handler.
#ifndef MEMBW_PLATFORM_COMMON_H
#define MEMBW_PLATFORM_COMMON_H

#include <cstddef>

// Copies the n bytes of text into buffer, cut to fit capacity and
// NUL-terminated. Returns the length kept; a zero capacity keeps nothing
// and writes nothing.
size_t copy_cut_to_fit(char* buffer, size_t capacity, const char* text, size_t n);

#endif
