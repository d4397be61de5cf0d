// The platform services on POSIX systems (Linux, glibc).
#include "platform/platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <initializer_list>

#include "config.h"
#include "platform/common.h"

namespace {

// The local time of day (TZ honoured) into *local; returns the nanoseconds
// past its second.
long local_time_of_day(struct tm* local) {
    struct timespec clock;
    clock_gettime(CLOCK_REALTIME, &clock);
    localtime_r(&clock.tv_sec, local);
    return clock.tv_nsec;
}

}  // namespace

void platform_local_time(PlatformTime* now) {
    struct tm local;
    const long nanoseconds = local_time_of_day(&local);
    now->hour = local.tm_hour;
    now->minute = local.tm_min;
    now->second = local.tm_sec;
    now->millisecond = static_cast<int>(nanoseconds / 1000000);
}

void platform_local_time_fine(PlatformFineTime* now) {
    struct tm local;
    now->nanosecond = local_time_of_day(&local);
    now->hour = local.tm_hour;
    now->minute = local.tm_min;
    now->second = local.tm_sec;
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

void platform_avoid_large_pages(void* start, size_t bytes) {
#ifdef MADV_NOHUGEPAGE
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(page - 1);
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_NOHUGEPAGE);
#else
    (void)start;
    (void)bytes;
#endif
}

namespace {

// Set once a console event's line has had its time (see
// bound_event_write): platform_write gives up.
volatile sig_atomic_t event_write_expired;

// The size of the regular file behind descriptor, or -1 for anything else
// (pipes and terminals take a short line whole or not at all).
off_t regular_file_size(int descriptor) {
    struct stat status;
    return fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) ? status.st_size : -1;
}

// A file that took the first bytes of a write and refused the rest (a full
// file system, a file-size limit): cut off again what the write added past
// the file's end (size_before), so the failed line leaves nothing there,
// and put the offset back at the line's start. Bytes the write put over the
// file's own are not the write's to remove: the file keeps its length.
// Uses only calls that are safe in a signal handler.
void take_back(int descriptor, size_t taken, off_t size_before) {
    if (taken == 0 || size_before < 0) return;
    const off_t end = lseek(descriptor, 0, SEEK_CUR);  // after the bytes, also when appending
    if (end < static_cast<off_t>(taken)) return;
    const off_t start = end - static_cast<off_t>(taken);
    if (end > size_before && ftruncate(descriptor, start > size_before ? start : size_before) != 0) return;
    lseek(descriptor, start, SEEK_SET);
}

}  // namespace

int platform_write(PlatformChannel channel, const char* bytes, size_t n) {
    const int descriptor = channel == PLATFORM_OUTPUT ? STDOUT_FILENO : STDERR_FILENO;
    const off_t size_before = regular_file_size(descriptor);
    size_t taken = 0;
    while (n > 0) {
        if (event_write_expired) {  // an event's line out of time: given up
            take_back(descriptor, taken, size_before);
            return EINTR;
        }
        ssize_t written = write(descriptor, bytes, n);
        if (written < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            take_back(descriptor, taken, size_before);
            return error;
        }
        if (written == 0) {  // no progress: treat as a failed write
            take_back(descriptor, taken, size_before);
            return EIO;
        }
        bytes += written;
        n -= static_cast<size_t>(written);
        taken += static_cast<size_t>(written);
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

// Reads a block, then seeks back to just after its first LF. Signals wait
// in between (all but the processor exceptions): one that ended the process
// there would leave the shared offset past the line.
long read_seekable(char* buffer, size_t capacity, int* error) {
    sigset_t waiting, before;
    sigfillset(&waiting);
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigdelset(&waiting, fault);
    pthread_sigmask(SIG_BLOCK, &waiting, &before);
    long result;
    ssize_t got = read_retrying(STDIN_FILENO, buffer, capacity);
    if (got <= 0) {
        result = got == 0 ? 0 : failed(error);
    } else {
        const size_t keep = line_part(buffer, static_cast<size_t>(got));
        result = static_cast<long>(keep);
        if (keep < static_cast<size_t>(got) &&
            lseek(STDIN_FILENO, -static_cast<off_t>(static_cast<size_t>(got) - keep), SEEK_CUR) < 0)
            result = failed(error);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return result;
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
    return copy_cut_to_fit(buffer, capacity, text, strlen(text));
}

void platform_take_over_standard_streams() {
    // A reader that goes away must show as a failed write (EPIPE), not end
    // the process silently; so must a file grown to its size limit (EFBIG).
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void platform_exit(uint32_t status) {
    _exit(static_cast<int>(status & 0xFFu));
}

void platform_exit_interrupted() {
    // Death by SIGINT, so that a calling shell or make stops too. Inside the
    // SIGINT handler the signal is blocked: unblock it after raising it.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    raise(SIGINT);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
    _exit(128 + SIGINT);  // only if SIGINT could not end the process
}

// ---- Console events -----------------------------------------------------

namespace {

// The signals that stand for console events.
constexpr int EVENT_SIGNALS[] = {SIGINT, SIGQUIT, SIGHUP};

// The signals handled here that the process started with ignored: the
// caller's choice (nohup, trap '', a background job of a shell), which
// holds.
sigset_t ignored_at_start;

bool is_fault_signal(int signal_number) {
    return signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGILL ||
           signal_number == SIGFPE;
}

// Installs action for each of signals. While it runs, the console events
// wait: the line it writes stays the only one on standard error. A signal
// ignored at start stays ignored. A processor exception's signal still gets
// the action, since the system ends the process on a real fault whatever
// the caller chose; the fault handler passes over the same signal sent from
// outside.
void install_action(struct sigaction& action, std::initializer_list<int> signals) {
    sigemptyset(&action.sa_mask);
    for (int event_signal : EVENT_SIGNALS) sigaddset(&action.sa_mask, event_signal);
    for (int signal_number : signals) {
        struct sigaction inherited;
        if (sigaction(signal_number, nullptr, &inherited) == 0 && !(inherited.sa_flags & SA_SIGINFO) &&
            inherited.sa_handler == SIG_IGN) {
            sigaddset(&ignored_at_start, signal_number);
            if (!is_fault_signal(signal_number)) continue;
        }
        sigaction(signal_number, &action, nullptr);
    }
}

void (*event_handler)(PlatformEvent event);

void on_event_write_deadline(int) {
    event_write_expired = 1;
    // Again a second later, should the write have begun just after the
    // flag was read.
    alarm(1);
}

// An event's line is attempted for about MEMBW_EVENT_WRITE_SECONDS: a
// standard error nobody reads (a full pipe, a stopped terminal) must not
// keep the event from ending the program. The alarm interrupts a write that
// blocks (its action does not restart the call); the program is ending, so
// the alarm is its own now.
void bound_event_write() {
    struct sigaction action {};
    action.sa_handler = on_event_write_deadline;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, nullptr);
    sigset_t alarm_signal;
    sigemptyset(&alarm_signal);
    sigaddset(&alarm_signal, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_signal, nullptr);
    alarm(MEMBW_EVENT_WRITE_SECONDS);
}

void on_event_signal(int signal_number) {
    bound_event_write();
    switch (signal_number) {
    case SIGINT: event_handler(EVENT_INTERRUPT); break;
    case SIGQUIT: event_handler(EVENT_BREAK); break;
    case SIGHUP: event_handler(EVENT_CLOSE); break;
    }
}

}  // namespace

void platform_install_event_handler(void (*handler)(PlatformEvent event)) {
    // Ctrl-C is the interrupt, Ctrl-\ the break, a vanished terminal the
    // close. SIGTERM and the rest keep the action they started with.
    event_handler = handler;
    struct sigaction action {};
    action.sa_handler = on_event_signal;
    action.sa_flags = SA_RESTART;
    install_action(action, {SIGINT, SIGQUIT, SIGHUP});
}

// ---- Processor exceptions -----------------------------------------------

struct PlatformFaultContext {
    uintptr_t instruction;  // the faulting instruction
};

namespace {

void (*fault_handler)(PlatformFault fault, const PlatformFaultContext* context);

// The handler's own stack, so that a stack overflow can still be reported.
alignas(16) char fault_stack[MEMBW_FAULT_STACK_BYTES];

// The main thread's stack may grow down to stack_limit; a fault in the
// region just below it is a stack overflow. 0 when unknown.
uintptr_t stack_limit;
uintptr_t page_size;  // taken before the run: sysconf is no call for a signal handler

// glibc works the main thread's stack out from /proc/self/maps and
// RLIMIT_STACK (or, when that is unlimited, the mapping below the stack).
void find_stack_limit() {
    page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* lowest;
    size_t size;
    if (pthread_attr_getstack(&attributes, &lowest, &size) == 0) stack_limit = reinterpret_cast<uintptr_t>(lowest);
    pthread_attr_destroy(&attributes);
}

// A fault in the guard region below the limit is a stack overflow; so is
// one in the limit's own page, since the limit is only page-exact.
bool is_stack_overflow(uintptr_t fault_address) {
    if (stack_limit == 0) return false;
    const uintptr_t lowest = stack_limit > MEMBW_STACK_GUARD_BYTES ? stack_limit - MEMBW_STACK_GUARD_BYTES : 0;
    return fault_address >= lowest && fault_address < stack_limit + page_size;
}

uintptr_t faulting_instruction(const void* machine_context) {
    const ucontext_t* context = static_cast<const ucontext_t*>(machine_context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(context->uc_mcontext.pc);
#else
    (void)context;
    return 0;
#endif
}

// The fault handler's action, put back after a signal passed over.
struct sigaction fault_action;

void on_fault_signal(int signal_number, siginfo_t* info, void* machine_context) {
    if (info->si_code <= 0 && sigismember(&ignored_at_start, signal_number)) {
        // Sent by a process (kill, sigqueue), not raised by a fault, and the
        // caller ignores it: pass over it, with the handler in place again.
        sigaction(signal_number, &fault_action, nullptr);
        return;
    }
    PlatformFault fault = PLATFORM_FAULT_ACCESS_VIOLATION;
    switch (signal_number) {
    case SIGSEGV:
        fault = is_stack_overflow(reinterpret_cast<uintptr_t>(info->si_addr)) ? PLATFORM_FAULT_STACK_OVERFLOW
                                                                               : PLATFORM_FAULT_ACCESS_VIOLATION;
        break;
    case SIGILL: fault = PLATFORM_FAULT_ILLEGAL_INSTRUCTION; break;
    // With every floating-point exception masked, the one arithmetic fault
    // left is the integer divide error (FPE_INTDIV, also for INT_MIN / -1);
    // any other SIGFPE code is reported the same way.
    case SIGFPE: fault = PLATFORM_FAULT_INTEGER_DIVIDE_BY_ZERO; break;
    case SIGBUS: fault = PLATFORM_FAULT_IN_PAGE_ERROR; break;
    }
    static PlatformFaultContext context;
    context.instruction = faulting_instruction(machine_context);
    fault_handler(fault, context.instruction != 0 ? &context : nullptr);
}

}  // namespace

void platform_run_guarded(void (*body)(),
                          void (*on_fault)(PlatformFault fault, const PlatformFaultContext* context)) {
    fault_handler = on_fault;
    find_stack_limit();
    // The first backtrace loads the unwinder; doing it now keeps the loader
    // out of the fault handler.
    void* warm_up[2];
    backtrace(warm_up, 2);
    Dl_info image;
    dladdr(reinterpret_cast<void*>(&platform_run_guarded), &image);

    stack_t fault_stack_area {};
    fault_stack_area.ss_sp = fault_stack;
    fault_stack_area.ss_size = sizeof fault_stack;
    sigaltstack(&fault_stack_area, nullptr);

    fault_action.sa_sigaction = on_fault_signal;
    // A second fault inside the handler takes the default action and ends
    // the process.
    fault_action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    install_action(fault_action, {SIGSEGV, SIGILL, SIGFPE, SIGBUS});

    body();
}

// Runs in the fault handler too. backtrace and dladdr are not on the list
// of async-signal-safe functions; they are safe in practice here because
// the unwinder was loaded at start-up (no allocation, no loader) and the
// fault handler ends the process without returning.
int platform_backtrace(const PlatformFaultContext* context, PlatformFrame* frames, int max) {
    constexpr int CAPACITY = 64;  // room for the handler's own frames above the fault
    void* addresses[CAPACITY];
    int count = backtrace(addresses, CAPACITY);
    // Innermost first, from the faulting instruction, or else from the caller
    // of this routine.
    int first = 1;
    if (context != nullptr) {
        first = -1;
        for (int i = 0; i < count; ++i) {
            if (reinterpret_cast<uintptr_t>(addresses[i]) == context->instruction) {
                first = i;
                break;
            }
        }
        if (first < 0) {  // the unwinder did not get past the signal frame
            addresses[0] = reinterpret_cast<void*>(context->instruction);
            count = 1;
            first = 0;
        }
    }
    int stored = 0;
    for (int i = first; i < count && stored < max; ++i, ++stored) {
        PlatformFrame& frame = frames[stored];
        uintptr_t address = reinterpret_cast<uintptr_t>(addresses[i]);
        Dl_info image;
        const char* name = "Unknown";
        uintptr_t base = 0;
        if (dladdr(addresses[i], &image) != 0 && image.dli_fname != nullptr && image.dli_fname[0] != '\0') {
            name = image.dli_fname;
            const char* slash = strrchr(name, '/');
            if (slash != nullptr) name = slash + 1;
            base = reinterpret_cast<uintptr_t>(image.dli_fbase);
        }
        copy_cut_to_fit(frame.image, sizeof frame.image, name, strlen(name));
        frame.address = static_cast<uint32_t>(address - base);
    }
    return stored;
}

// Memory reserved untouched: membw-sweep's arrays, placed where their pages
// are first touched, and membw's where no program image holds them.

void* platform_reserve_memory(size_t bytes, size_t alignment) {
    // Over-reserve by the alignment, then give back the ends around the
    // aligned stretch. Nothing is touched, so no page is placed yet.
    if (bytes == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (alignment < page) alignment = page;
    const size_t length = (bytes + page - 1) & ~(page - 1);
    if (length < bytes || length + alignment < length) return nullptr;
    void* mapped = mmap(nullptr, length + alignment, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + alignment - 1) & ~(static_cast<uintptr_t>(alignment) - 1);
    if (aligned > start) munmap(mapped, aligned - start);
    const uintptr_t tail = aligned + length;
    const uintptr_t end = start + length + alignment;
    if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
    return reinterpret_cast<void*>(aligned);
}

void platform_release_memory(void* start, size_t bytes) {
    if (start == nullptr || bytes == 0) return;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    munmap(start, (bytes + page - 1) & ~(page - 1));
}
