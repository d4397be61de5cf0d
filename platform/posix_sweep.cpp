// The all-core programs' operating-system services on POSIX (Linux).
#include "platform/sweep_services.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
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

int platform_check_replaceable(const char* path) {
    if (path[0] == '\0') return ENOENT;
    struct stat status;
    bool exists;
    if (written_in_place(path, &status, &exists)) {
        if (stat(path, &status) == 0 && S_ISDIR(status.st_mode)) return EISDIR;
        return access(path, W_OK) == 0 ? 0 : errno;
    }
    char folder[4096];
    folder_of(path, folder, sizeof folder);
    if (stat(folder, &status) != 0) return errno;
    if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    return access(folder, W_OK | X_OK) == 0 ? 0 : errno;
}

int platform_replace_file(const char* path, const char* bytes, size_t n) {
    struct stat status;
    bool exists;
    if (written_in_place(path, &status, &exists)) {
        const int descriptor = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (descriptor < 0) return errno;
        int error = write_all(descriptor, bytes, n);
        if (close(descriptor) != 0 && error == 0) error = errno;
        return error;
    }
    char temporary[4200];
    if (snprintf(temporary, sizeof temporary, "%s.XXXXXX", path) >= static_cast<int>(sizeof temporary))
        return ENAMETOOLONG;
    const int descriptor = mkstemp(temporary);
    if (descriptor < 0) return errno;
    // The new file gets the old one's permissions, or those of a file
    // made afresh under the process's umask.
    mode_t mode = status.st_mode & 07777;
    if (!exists) {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    int error = write_all(descriptor, bytes, n);
    if (error == 0 && fchmod(descriptor, mode) != 0) error = errno;
    if (error == 0 && fsync(descriptor) != 0) error = errno;
    if (close(descriptor) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temporary, path) != 0) error = errno;
    if (error != 0) unlink(temporary);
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
