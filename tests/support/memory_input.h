// Standard input held in memory, as a byte source for the console entry:
// delivered in chunks of at most `chunk` bytes and never past an LF, like
// the real one; at its end it reads as the end of the input, or fails with
// fail_with when that is not 0.
#ifndef MEMBW_MEMORY_INPUT_H
#define MEMBW_MEMORY_INPUT_H

#include <cstddef>

#include "console/entry.h"

struct MemoryInput {
    const char* bytes;
    size_t size;
    size_t position;
    size_t chunk;   // 0: as much as the reader asks for
    int fail_with;  // error number reported once the bytes are used up
    int reads;      // calls made
};

inline long read_memory_input(void* context, char* buffer, size_t capacity, int* error) {
    MemoryInput& in = *static_cast<MemoryInput*>(context);
    ++in.reads;
    if (in.position == in.size) {
        if (in.fail_with == 0) return 0;
        *error = in.fail_with;
        return -1;
    }
    size_t limit = in.chunk != 0 && in.chunk < capacity ? in.chunk : capacity;
    size_t n = 0;
    while (n < limit && in.position < in.size) {
        const char c = in.bytes[in.position++];
        buffer[n++] = c;
        if (c == '\n') break;
    }
    return static_cast<long>(n);
}

inline ByteSource memory_source(MemoryInput* in) { return ByteSource{read_memory_input, in}; }

#endif
