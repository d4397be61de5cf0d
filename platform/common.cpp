/*
 * Cuts text to fit a caller's buffer.
 */
#include "platform/common.h"

#include <cstring>

size_t copy_cut_to_fit(char* buffer, size_t capacity, const char* text, size_t n) {
    // Must come first: at zero, capacity - 1 would wrap to SIZE_MAX.
    if (capacity == 0) return 0;
    if (n >= capacity) n = capacity - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return n;
}
