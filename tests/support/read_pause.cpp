// Put in front of the C library with LD_PRELOAD: every read of standard
// input that returns bytes is followed by a pause of MEMBW_READ_PAUSE_SECONDS
// seconds, so that a signal can be sent between the read and whatever the
// program does next. Before the pause one byte is written to descriptor
// MEMBW_READ_PAUSE_FD, so that the sender knows the pause has begun.
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

extern "C" ssize_t read(int descriptor, void* buffer, size_t n) {
    using Read = ssize_t (*)(int, void*, size_t);
    static Read real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    const ssize_t got = real(descriptor, buffer, n);
    if (descriptor == STDIN_FILENO && got > 0) {
        const char* seconds = getenv("MEMBW_READ_PAUSE_SECONDS");
        const char* marker = getenv("MEMBW_READ_PAUSE_FD");
        if (marker != nullptr) {
            const char byte = 'r';
            (void)write(atoi(marker), &byte, 1);
        }
        struct timespec pause = {seconds != nullptr ? atoi(seconds) : 1, 0};
        while (nanosleep(&pause, &pause) != 0) {  // the whole pause, whatever handler ran inside it
        }
    }
    return got;
}
