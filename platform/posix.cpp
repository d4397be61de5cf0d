// The platform services on POSIX systems (Linux, glibc).
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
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

namespace {

// How standard input can be read without taking a byte past an LF.
enum InputKind {
    INPUT_UNKNOWN,
    INPUT_SEEKABLE,  // read a block, seek back over what follows the LF
    INPUT_PIPE,      // look at the pipe's bytes first (tee), then take the line
    INPUT_TERMINAL,  // a terminal hands out one line per read in canonical mode
    INPUT_BYTES,     // anything else: one byte per read
};

InputKind input_kind = INPUT_UNKNOWN;
int peek_pipe[2] = {-1, -1};  // receives a copy of the bytes waiting in standard input

InputKind classify_input() {
    struct stat status;
    if (fstat(STDIN_FILENO, &status) != 0) return INPUT_BYTES;
    if ((S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) && lseek(STDIN_FILENO, 0, SEEK_CUR) >= 0)
        return INPUT_SEEKABLE;
    if (S_ISFIFO(status.st_mode) && pipe2(peek_pipe, O_CLOEXEC) == 0) return INPUT_PIPE;
    if (isatty(STDIN_FILENO)) return INPUT_TERMINAL;
    return INPUT_BYTES;
}

// read(2) with interrupted calls retried.
ssize_t read_retrying(int descriptor, char* buffer, size_t n) {
    for (;;) {
        ssize_t got = read(descriptor, buffer, n);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// Bytes up to and including the first LF, or all n.
size_t line_part(const char* buffer, size_t n) {
    const void* lf = memchr(buffer, '\n', n);
    return lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - buffer) + 1 : n;
}

long failed(int* error) {
    *error = errno;
    return -1;
}

long read_seekable(char* buffer, size_t capacity, int* error) {
    ssize_t got = read_retrying(STDIN_FILENO, buffer, capacity);
    if (got <= 0) return got == 0 ? 0 : failed(error);
    size_t keep = line_part(buffer, static_cast<size_t>(got));
    if (keep < static_cast<size_t>(got) &&
        lseek(STDIN_FILENO, -static_cast<off_t>(static_cast<size_t>(got) - keep), SEEK_CUR) < 0)
        return failed(error);
    return static_cast<long>(keep);
}

// Copies what waits in standard input into the peek pipe without consuming
// it, reads the copy to find the LF, then takes exactly the line's bytes.
// Returns -2 when the pipe cannot be peeked at.
long read_pipe(char* buffer, size_t capacity, int* error) {
    if (capacity > 65536) capacity = 65536;  // what the peek pipe holds by default
    ssize_t copied;
    do copied = tee(STDIN_FILENO, peek_pipe[1], capacity, 0);
    while (copied < 0 && errno == EINTR);
    if (copied < 0) return -2;
    if (copied == 0) return 0;  // no writer left and nothing waiting
    size_t seen = 0;
    while (seen < static_cast<size_t>(copied)) {
        ssize_t got = read_retrying(peek_pipe[0], buffer + seen, static_cast<size_t>(copied) - seen);
        if (got <= 0) return got == 0 ? -2 : failed(error);
        seen += static_cast<size_t>(got);
    }
    const size_t keep = line_part(buffer, seen);
    size_t taken = 0;
    while (taken < keep) {  // the same bytes again, now consumed
        ssize_t got = read_retrying(STDIN_FILENO, buffer + taken, keep - taken);
        if (got < 0) return failed(error);
        if (got == 0) break;
        taken += static_cast<size_t>(got);
    }
    return static_cast<long>(taken);
}

long read_one_byte(char* buffer, int* error) {
    ssize_t got = read_retrying(STDIN_FILENO, buffer, 1);
    return got >= 0 ? static_cast<long>(got) : failed(error);
}

}  // namespace

long platform_read_input(char* buffer, size_t capacity, int* error) {
    if (capacity == 0) return 0;
    if (input_kind == INPUT_UNKNOWN) input_kind = classify_input();
    switch (input_kind) {
    case INPUT_SEEKABLE: return read_seekable(buffer, capacity, error);
    case INPUT_PIPE: {
        long got = read_pipe(buffer, capacity, error);
        if (got != -2) return got;
        input_kind = INPUT_BYTES;  // tee refused: fall back for good
        return read_one_byte(buffer, error);
    }
    case INPUT_TERMINAL: {
        struct termios mode;
        if (tcgetattr(STDIN_FILENO, &mode) == 0 && (mode.c_lflag & ICANON)) {
            ssize_t got = read_retrying(STDIN_FILENO, buffer, capacity);
            return got >= 0 ? static_cast<long>(got) : failed(error);
        }
        return read_one_byte(buffer, error);
    }
    default: return read_one_byte(buffer, error);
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
