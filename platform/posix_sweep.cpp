// The all-core programs' operating-system services on POSIX (Linux).
#include "platform/sweep_services.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "config.h"
#include "platform/common.h"

namespace {

ssize_t read_retrying(int descriptor, char* buffer, size_t n) {
    for (;;) {
        ssize_t got = read(descriptor, buffer, n);
        if (got >= 0 || errno != EINTR) return got;
    }
}

}  // namespace

uint64_t platform_monotonic_nanoseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

int platform_pin_current_thread(int processing_unit) {
    if (processing_unit < 0 || processing_unit >= CPU_SETSIZE) return EINVAL;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processing_unit, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

uint64_t platform_available_memory() {
    // Linux's own estimate (free memory plus what it can reclaim at once);
    // older kernels lack it, and then the free pages alone count.
    const int descriptor = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (descriptor >= 0) {
        char text[8192];
        size_t length = 0;
        for (;;) {
            ssize_t got = read_retrying(descriptor, text + length, sizeof text - 1 - length);
            if (got <= 0) break;
            length += static_cast<size_t>(got);
            if (length == sizeof text - 1) break;
        }
        close(descriptor);
        text[length] = '\0';
        const char* field = strstr(text, "MemAvailable:");
        if (field != nullptr) {
            uint64_t kibibytes = 0;
            const char* digit = field + strlen("MemAvailable:");
            while (*digit == ' ') ++digit;
            while (*digit >= '0' && *digit <= '9') kibibytes = 10 * kibibytes + static_cast<uint64_t>(*digit++ - '0');
            return kibibytes * 1024;
        }
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
}

bool platform_error_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

namespace {

// The folder part of path ("." when it has none), cut to fit capacity.
void folder_of(const char* path, char* folder, size_t capacity) {
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        snprintf(folder, capacity, ".");
    } else if (slash == path) {
        snprintf(folder, capacity, "/");
    } else {
        snprintf(folder, capacity, "%.*s", static_cast<int>(slash - path), path);
    }
}

// A path that is there and is not a plain file (a device, a pipe, a link):
// it is written in place, never renamed over.
bool written_in_place(const char* path, struct stat* status, bool* exists) {
    *exists = lstat(path, status) == 0;
    return *exists && !S_ISREG(status->st_mode);
}

int write_all(int descriptor, const char* bytes, size_t n) {
    while (n > 0) {
        ssize_t written = write(descriptor, bytes, n);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;
        bytes += written;
        n -= static_cast<size_t>(written);
    }
    return 0;
}

}  // namespace

namespace {

constexpr int LINKS_FOLLOWED = 40;  // as the kernel's own limit: more is a loop
constexpr const char PARTIAL_PREFIX[] = ".membw-partial.";

// The signals that end a process by default and commonly come while a
// result is written: a temporary there is removed before they end it.
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The temporary being written, for the signal handler ("" when none), and
// the actions the handler stood in for.
char partial_path[4400];
struct sigaction ending_actions[sizeof ENDING_SIGNALS / sizeof ENDING_SIGNALS[0]];
bool ending_replaced[sizeof ENDING_SIGNALS / sizeof ENDING_SIGNALS[0]];

void remove_partial_and_end(int signal_number) {
    if (partial_path[0] != '\0') unlink(partial_path);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    raise(signal_number);
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, signal_number);
    sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    _exit(128 + signal_number);  // only if the signal could not end the process
}

// While the temporary exists, each ending signal at its default action
// removes it first; one the caller ignores or handles is left as it is.
void guard_partial(const char* temporary) {
    (void)copy_cut_to_fit(partial_path, sizeof partial_path, temporary, strlen(temporary));
    struct sigaction action {};
    action.sa_handler = remove_partial_and_end;
    sigemptyset(&action.sa_mask);
    for (int signal_number : ENDING_SIGNALS) sigaddset(&action.sa_mask, signal_number);
    for (size_t i = 0; i < sizeof ENDING_SIGNALS / sizeof ENDING_SIGNALS[0]; ++i) {
        ending_replaced[i] = sigaction(ENDING_SIGNALS[i], nullptr, &ending_actions[i]) == 0 &&
                             !(ending_actions[i].sa_flags & SA_SIGINFO) && ending_actions[i].sa_handler == SIG_DFL;
        if (ending_replaced[i]) sigaction(ENDING_SIGNALS[i], &action, nullptr);
    }
}

void release_partial() {
    for (size_t i = 0; i < sizeof ENDING_SIGNALS / sizeof ENDING_SIGNALS[0]; ++i)
        if (ending_replaced[i]) sigaction(ENDING_SIGNALS[i], &ending_actions[i], nullptr);
    partial_path[0] = '\0';
}

// The last part of path, after its last slash.
const char* file_name_of(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// The name a temporary for the file called name gets from process, cut to
// fit a folder entry.
void partial_name(long process, const char* name, char* partial, size_t capacity) {
    const int length = snprintf(partial, capacity, "%s%ld.", PARTIAL_PREFIX, process);
    const size_t room = capacity > 256 ? 256 : capacity;  // NAME_MAX and its NUL
    if (length >= 0 && static_cast<size_t>(length) < room)
        (void)copy_cut_to_fit(partial + length, room - static_cast<size_t>(length), name, strlen(name));
}

// Removes the temporaries for the file called name in folder that
// processes which are gone have left.
void remove_stale_partials(const char* folder, const char* name) {
    DIR* entries = opendir(folder);
    if (entries == nullptr) return;
    const size_t prefix = sizeof PARTIAL_PREFIX - 1;
    while (const struct dirent* entry = readdir(entries)) {
        if (strncmp(entry->d_name, PARTIAL_PREFIX, prefix) != 0) continue;
        char* end = nullptr;
        const long process = strtol(entry->d_name + prefix, &end, 10);
        if (end == entry->d_name + prefix || *end != '.' || process <= 0) continue;
        char expected[256];
        partial_name(process, name, expected, sizeof expected);
        if (strcmp(entry->d_name, expected) != 0) continue;
        if (process == static_cast<long>(getpid()) || (kill(static_cast<pid_t>(process), 0) != 0 && errno == ESRCH))
            unlinkat(dirfd(entries), entry->d_name, 0);
    }
    closedir(entries);
}

}  // namespace

namespace {

// Into next: where the link at current (whose text is link) leads, relative
// to current's folder. 0, or ENAMETOOLONG.
int link_destination(const char* current, const char* link, char* next, size_t capacity) {
    const char* slash = strrchr(current, '/');
    int made;
    if (link[0] == '/' || slash == nullptr)
        made = snprintf(next, capacity, "%s", link);
    else
        made = snprintf(next, capacity, "%.*s/%s", static_cast<int>(slash - current), current, link);
    return made >= static_cast<int>(capacity) ? ENAMETOOLONG : 0;
}

// Where the symbolic link current leads, into current itself: 0, or the
// platform's error number.
int follow_one_link(char* current, size_t capacity) {
    char link[4096];
    const ssize_t length = readlink(current, link, sizeof link - 1);
    if (length < 0) return errno;
    link[length] = '\0';
    char next[4096];
    const int error = link_destination(current, link, next, sizeof next);
    if (error != 0) return error;
    if (strlen(next) >= capacity) return ENAMETOOLONG;
    memcpy(current, next, strlen(next) + 1);
    return 0;
}

// Whether folder, its links followed, is the folder of this process's
// descriptors (/proc/self/fd, /dev/fd) or of one of its threads'.
bool descriptor_folder(const char* folder) {
    char real[4096];
    if (realpath(folder, real) == nullptr) return false;
    char own[64];
    snprintf(own, sizeof own, "/proc/%ld/fd", static_cast<long>(getpid()));
    if (strcmp(real, own) == 0) return true;
    snprintf(own, sizeof own, "/proc/%ld/task/", static_cast<long>(getpid()));
    const size_t length = strlen(real);
    return strncmp(real, own, strlen(own)) == 0 && length > 3 && strcmp(real + length - 3, "/fd") == 0;
}

// The descriptor path's last part names in a descriptor folder, or -1.
int descriptor_named(const char* path) {
    const char* name = file_name_of(path);
    const size_t digits = strspn(name, "0123456789");
    if (digits == 0 || digits > 9 || name[digits] != '\0') return -1;
    char folder[4096];
    folder_of(path, folder, sizeof folder);
    return descriptor_folder(folder) ? atoi(name) : -1;
}

}  // namespace

int platform_stream_descriptor(const char* path) {
    char current[4096];
    if (snprintf(current, sizeof current, "%s", path) >= static_cast<int>(sizeof current)) return -1;
    for (int followed = 0; followed <= LINKS_FOLLOWED; ++followed) {
        const int descriptor = descriptor_named(current);
        if (descriptor >= 0) return descriptor;
        struct stat status;
        if (lstat(current, &status) != 0 || !S_ISLNK(status.st_mode)) return -1;
        if (follow_one_link(current, sizeof current) != 0) return -1;
    }
    return -1;
}

int platform_check_stream(int descriptor) {
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0) return errno;
    return (flags & O_ACCMODE) == O_RDONLY ? EBADF : 0;
}

int platform_write_stream(int descriptor, const char* bytes, size_t n) {
    // As a failed write of standard output: what reached a plain file of
    // this write is taken back.
    struct stat status;
    const off_t before = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) ? status.st_size : -1;
    const int error = write_all(descriptor, bytes, n);
    if (error != 0 && before >= 0 && fstat(descriptor, &status) == 0 && status.st_size > before)
        (void)!ftruncate(descriptor, before);
    return error;
}

int platform_follow_links(const char* path, char* target, size_t capacity, bool* dangling) {
    *dangling = false;
    char current[4096];
    if (snprintf(current, sizeof current, "%s", path) >= static_cast<int>(sizeof current)) return ENAMETOOLONG;
    struct stat status;
    // Written in place: a device or a pipe, whatever links lead there
    // (/dev/stdout leads to a pipe's name, which is no path).
    const bool in_place = stat(current, &status) == 0 && !S_ISREG(status.st_mode);
    for (int followed = 0; !in_place; ++followed) {
        if (lstat(current, &status) != 0) {
            *dangling = followed > 0;
            break;
        }
        if (!S_ISLNK(status.st_mode)) break;
        if (followed == LINKS_FOLLOWED) return ELOOP;
        const int error = follow_one_link(current, sizeof current);
        if (error != 0) return error;
    }
    if (strlen(current) >= capacity) return ENAMETOOLONG;
    memcpy(target, current, strlen(current) + 1);
    return 0;
}

namespace {

// path made absolute from the working folder, with ".", ".." and repeated
// slashes taken out by their text alone: the spelling of a file that is not
// there (nor, perhaps, its folder), for comparing with another's.
bool lexical_path(const char* path, char* normal, size_t capacity) {
    char whole[8192];
    char here[4096];
    if (path[0] == '/') snprintf(whole, sizeof whole, "%s", path);
    else if (getcwd(here, sizeof here) == nullptr || snprintf(whole, sizeof whole, "%s/%s", here, path) >= static_cast<int>(sizeof whole))
        return false;
    size_t length = 0;
    for (char* part = strtok(whole, "/"); part != nullptr; part = strtok(nullptr, "/")) {
        if (strcmp(part, ".") == 0) continue;
        if (strcmp(part, "..") == 0) {
            while (length > 0 && normal[length - 1] != '/') --length;
            if (length > 0) --length;
            continue;
        }
        const size_t part_length = strlen(part);
        if (length + 1 + part_length + 1 > capacity) return false;
        normal[length++] = '/';
        memcpy(normal + length, part, part_length);
        length += part_length;
    }
    if (length == 0) normal[length++] = '/';
    normal[length] = '\0';
    return true;
}

}  // namespace

bool platform_same_file(const char* one, const char* other) {
    char paths[2][4096];
    bool dangling;
    if (platform_follow_links(one, paths[0], sizeof paths[0], &dangling) != 0 ||
        platform_follow_links(other, paths[1], sizeof paths[1], &dangling) != 0)
        return strcmp(one, other) == 0;
    struct stat first, second;
    const bool first_there = stat(paths[0], &first) == 0;
    const bool second_there = stat(paths[1], &second) == 0;
    // Devices and pipes are written in place, as streams: /dev/null takes
    // any number of results.
    if (first_there || second_there)
        return first_there && second_there && S_ISREG(first.st_mode) && first.st_dev == second.st_dev &&
               first.st_ino == second.st_ino;
    // Neither made yet: one spelling (a dangling link's target whose folder
    // is missing too), or one name in one folder.
    char spelt[2][4096];
    if (lexical_path(paths[0], spelt[0], sizeof spelt[0]) && lexical_path(paths[1], spelt[1], sizeof spelt[1]) &&
        strcmp(spelt[0], spelt[1]) == 0)
        return true;
    char folders[2][4096];
    folder_of(paths[0], folders[0], sizeof folders[0]);
    folder_of(paths[1], folders[1], sizeof folders[1]);
    return strcmp(file_name_of(paths[0]), file_name_of(paths[1])) == 0 && stat(folders[0], &first) == 0 &&
           stat(folders[1], &second) == 0 && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

int platform_check_replaceable(const char* given) {
    if (given[0] == '\0') return ENOENT;
    char path[4096];
    bool dangling;
    const int unfollowed = platform_follow_links(given, path, sizeof path, &dangling);
    if (unfollowed != 0) return unfollowed;
    if (dangling) return ENOENT;
    struct stat status;
    bool exists;
    if (written_in_place(path, &status, &exists)) {
        if (stat(path, &status) == 0 && S_ISDIR(status.st_mode)) return EISDIR;
        return access(path, W_OK) == 0 ? 0 : errno;
    }
    // Replaced by a rename, which the folder allows: only if the user may
    // write the file itself too.
    if (exists && access(path, W_OK) != 0) return errno;
    char folder[4096];
    folder_of(path, folder, sizeof folder);
    if (stat(folder, &status) != 0) return errno;
    if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    return access(folder, W_OK | X_OK) == 0 ? 0 : errno;
}

int platform_replace_file(const char* given, const char* bytes, size_t n) {
    char path[4096];
    bool dangling;
    const int unfollowed = platform_follow_links(given, path, sizeof path, &dangling);
    if (unfollowed != 0) return unfollowed;
    if (dangling) return ENOENT;
    struct stat status;
    bool exists;
    if (written_in_place(path, &status, &exists)) {
        const int descriptor = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (descriptor < 0) return errno;
        int error = write_all(descriptor, bytes, n);
        if (close(descriptor) != 0 && error == 0) error = errno;
        return error;
    }
    if (exists && access(path, W_OK) != 0) return errno;
    char folder[4096];
    folder_of(path, folder, sizeof folder);
    remove_stale_partials(folder, file_name_of(path));
    char name[256];
    partial_name(static_cast<long>(getpid()), file_name_of(path), name, sizeof name);
    char temporary[4400];
    if (snprintf(temporary, sizeof temporary, "%s/%s", folder, name) >= static_cast<int>(sizeof temporary))
        return ENAMETOOLONG;
    guard_partial(temporary);
    const int descriptor = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        const int error = errno;
        release_partial();
        return error;
    }
    // The new file gets the old one's permissions, or those of a file
    // made afresh under the process's umask.
    mode_t mode = status.st_mode & 07777;
    if (!exists) {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    int error = write_all(descriptor, bytes, n);
    if (MEMBW_SWEEP_SLOW_RESULT_WRITE) sleep(60);
    if (error == 0 && fchmod(descriptor, mode) != 0) error = errno;
    if (error == 0 && fsync(descriptor) != 0) error = errno;
    if (close(descriptor) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temporary, path) != 0) error = errno;
    if (error != 0) unlink(temporary);
    release_partial();
    return error;
}

uint32_t platform_processor_features() {
    uint32_t features = 0;
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax, ebx, ecx, edx;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return 0;
    if ((edx & bit_SSE2) != 0) features |= PLATFORM_FEATURE_SSE2;
    const bool avx = (ecx & bit_AVX) != 0;
    uint64_t enabled = 0;  // XCR0: the register state the system saves
    if ((ecx & bit_OSXSAVE) != 0) {
        unsigned low, high;
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        enabled = static_cast<uint64_t>(high) << 32 | low;
    }
    const bool ymm_saved = (enabled & 0x6) == 0x6;             // SSE and AVX state
    const bool zmm_saved = ymm_saved && (enabled & 0xE0) == 0xE0;  // opmask, upper ZMM, ZMM16-31
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        if (avx && ymm_saved && (ebx & bit_AVX2) != 0) features |= PLATFORM_FEATURE_AVX2;
        if (avx && zmm_saved && (ebx & bit_AVX512F) != 0) features |= PLATFORM_FEATURE_AVX512F;
    }
#elif defined(__aarch64__)
    if ((getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0) features |= PLATFORM_FEATURE_NEON;
#endif
    return features;
}

bool platform_under_hypervisor() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax, ebx, ecx, edx;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ecx >> 31 & 1) != 0;
#else
    return false;
#endif
}

int64_t platform_epoch_seconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec);
}
