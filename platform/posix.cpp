// The platform services on POSIX systems (Linux, glibc).
#include "platform/platform.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

void platform_local_time(PlatformTime* now) {
    struct timespec clock;
    clock_gettime(CLOCK_REALTIME, &clock);
    struct tm local;
    localtime_r(&clock.tv_sec, &local);  // honours TZ
    now->hour = local.tm_hour;
    now->minute = local.tm_min;
    now->second = local.tm_sec;
    now->millisecond = static_cast<int>(clock.tv_nsec / 1000000);
}

void platform_prefer_large_pages(void* start, size_t bytes) {
#ifdef MADV_HUGEPAGE
    // Whole pages inside the range only; the kernel uses huge pages for the
    // 2 MiB-aligned stretches. Failure is harmless: the pages stay small.
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(page - 1);
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)start;
    (void)bytes;
#endif
}

int platform_write(PlatformChannel channel, const char* bytes, size_t n) {
    const int descriptor = channel == PLATFORM_OUTPUT ? STDOUT_FILENO : STDERR_FILENO;
    while (n > 0) {
        ssize_t written = write(descriptor, bytes, n);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;  // no progress: treat as a failed write
        bytes += written;
        n -= static_cast<size_t>(written);
    }
    return 0;
}

long platform_read_input(char* buffer, size_t capacity, int* error) {
    // One byte at a time never reads past an LF.
    (void)capacity;
    for (;;) {
        ssize_t got = read(STDIN_FILENO, buffer, 1);
        if (got >= 0) return static_cast<long>(got);
        if (errno != EINTR) {
            *error = errno;
            return -1;
        }
    }
}

size_t platform_error_text(int error, char* buffer, size_t capacity) {
    char scratch[256];
    const char* text = strerror_r(error, scratch, sizeof scratch);  // GNU form
    size_t n = strlen(text);
    if (n >= capacity) n = capacity - 1;
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    return n;
}

void platform_exit(uint32_t status) {
    _exit(static_cast<int>(status & 0xFFu));
}

void platform_exit_interrupted() {
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
    _exit(130);  // only if SIGINT could not end the process
}

void platform_install_event_handler(void (*handler)(PlatformEvent event)) {
    (void)handler;
}

void platform_run_guarded(void (*body)(),
                          void (*on_exception)(PlatformException kind, const PlatformFaultContext* context)) {
    (void)on_exception;
    body();
}

int platform_backtrace(const PlatformFaultContext* context, PlatformFrame* frames, int max) {
    (void)context;
    (void)frames;
    (void)max;
    return 0;
}
