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
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/resource.h>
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

int platform_allowed_processing_units(bool of_parent, int* units, int capacity, int* error) {
    const pid_t process = of_parent ? getppid() : 0;
    // The set grows until the kernel's fits (machines of more than 1024).
    for (int size = CPU_SETSIZE;; size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr) {
            *error = ENOMEM;
            return -1;
        }
        const size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set);
        if (sched_getaffinity(process, bytes, set) != 0) {
            const int failure = errno;
            CPU_FREE(set);
            if (failure == EINVAL && size < (1 << 20)) continue;
            *error = failure;
            return -1;
        }
        int count = 0;
        for (int unit = 0; unit < size; ++unit) {
            if (!CPU_ISSET_S(unit, bytes, set)) continue;
            if (count < capacity) units[count] = unit;
            ++count;
        }
        CPU_FREE(set);
        return count < capacity ? count : capacity;
    }
}

int platform_online_processing_units() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 0;
}

namespace {

// A small file whole into text[capacity], NUL-ended; false when it cannot
// be read.
bool read_small_file(const char* path, char* text, size_t capacity) {
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    size_t length = 0;
    for (;;) {
        const ssize_t got = read_retrying(descriptor, text + length, capacity - 1 - length);
        if (got <= 0) break;
        length += static_cast<size_t>(got);
        if (length == capacity - 1) break;
    }
    close(descriptor);
    text[length] = '\0';
    return true;
}

// The whole number at the start of text; false when none is there ("max").
bool leading_number(const char* text, uint64_t* value) {
    if (*text < '0' || *text > '9') return false;
    *value = 0;
    while (*text >= '0' && *text <= '9') *value = 10 * *value + static_cast<uint64_t>(*text++ - '0');
    return true;
}

bool number_file(const char* path, uint64_t* value) {
    char text[64];
    return read_small_file(path, text, sizeof text) && leading_number(text, value);
}

// The number after "key " at the start of a line of text (memory.stat,
// /proc/self/status); 0 when the key is not there.
uint64_t keyed_number(const char* text, const char* key) {
    const size_t length = strlen(key);
    for (const char* line = text; *line != '\0';) {
        if (strncmp(line, key, length) == 0 && (line[length] == ' ' || line[length] == '\t')) {
            const char* digit = line + length;
            while (*digit == ' ' || *digit == '\t') ++digit;
            uint64_t value = 0;
            return leading_number(digit, &value) ? value : 0;
        }
        const char* end = strchr(line, '\n');
        if (end == nullptr) break;
        line = end + 1;
    }
    return 0;
}

// Whether word is one of the comma-separated words of list (spaces end it).
bool has_word(const char* list, const char* word) {
    const size_t length = strlen(word);
    for (const char* at = list; *at != '\0' && *at != ' ' && *at != '\n';) {
        if (strncmp(at, word, length) == 0 && (at[length] == ',' || at[length] == ' ' || at[length] == '\n' ||
                                                at[length] == '\0'))
            return true;
        while (*at != ',' && *at != ' ' && *at != '\n' && *at != '\0') ++at;
        if (*at == ',') ++at;
    }
    return false;
}

// The folder of the process's memory cgroup into folder[capacity]:
// version 2's unified hierarchy when it has the memory controller, else
// version 1's memory hierarchy. *unified says which. False when neither
// is mounted.
bool memory_cgroup_folder(char* folder, size_t capacity, bool* unified) {
    static char mounts[65536];
    static char groups[8192];
    if (!read_small_file("/proc/self/mountinfo", mounts, sizeof mounts) ||
        !read_small_file("/proc/self/cgroup", groups, sizeof groups))
        return false;
    for (int version = 2; version >= 1; --version) {
        // The process's path in the hierarchy: "0::/path" for version 2,
        // "N:...memory...:/path" for version 1.
        const char* path = nullptr;
        size_t path_length = 0;
        for (const char* line = groups; *line != '\0';) {
            const char* first = strchr(line, ':');
            const char* second = first != nullptr ? strchr(first + 1, ':') : nullptr;
            const char* end = strchr(line, '\n');
            if (end == nullptr) end = line + strlen(line);
            if (second != nullptr && second < end) {
                const bool v2 = strncmp(line, "0:", 2) == 0 && second == first + 1;
                char controllers[256];
                snprintf(controllers, sizeof controllers, "%.*s", static_cast<int>(second - first - 1), first + 1);
                if ((version == 2 && v2) || (version == 1 && !v2 && has_word(controllers, "memory"))) {
                    path = second + 1;
                    path_length = static_cast<size_t>(end - path);
                }
            }
            if (*end == '\0') break;
            line = end + 1;
        }
        if (path == nullptr) continue;
        // Its mount: "id parent dev root mountpoint options... - type source superoptions".
        for (const char* line = mounts; *line != '\0';) {
            const char* end = strchr(line, '\n');
            if (end == nullptr) end = line + strlen(line);
            char root[1024], point[1024], type[64], super[1024];
            const char* dash = strstr(line, " - ");
            if (dash != nullptr && dash < end &&
                sscanf(line, "%*s %*s %*s %1023s %1023s", root, point) == 2 &&
                sscanf(dash + 3, "%63s %*s %1023s", type, super) == 2) {
                const bool fits = version == 2 ? strcmp(type, "cgroup2") == 0
                                               : strcmp(type, "cgroup") == 0 && has_word(super, "memory");
                if (fits) {
                    // The path below the mount's root.
                    const size_t root_length = strcmp(root, "/") == 0 ? 0 : strlen(root);
                    const char* below = path;
                    size_t below_length = path_length;
                    if (root_length > 0 && below_length >= root_length && strncmp(below, root, root_length) == 0) {
                        below += root_length;
                        below_length -= root_length;
                    }
                    char controllers[512];
                    char controllers_path[1100];
                    snprintf(controllers_path, sizeof controllers_path, "%s/cgroup.controllers", point);
                    // Version 2 counts only where it controls memory.
                    if (version == 1 || (read_small_file(controllers_path, controllers, sizeof controllers) &&
                                         strstr(controllers, "memory") != nullptr)) {
                        int made = snprintf(folder, capacity, "%s%.*s", point, static_cast<int>(below_length), below);
                        if (made > 0 && static_cast<size_t>(made) < capacity) {
                            while (made > 1 && folder[made - 1] == '/') folder[--made] = '\0';
                            *unified = version == 2;
                            return true;
                        }
                    }
                }
            }
            if (*end == '\0') break;
            line = end + 1;
        }
    }
    return false;
}

// The least room the memory cgroups leave, from the process's own up to
// the hierarchy's top, and the limit that leaves it; false when none has a
// limit.
bool cgroup_room(uint64_t* room, uint64_t* limit) {
    char folder[4096];
    bool unified = false;
    if (!memory_cgroup_folder(folder, sizeof folder, &unified)) return false;
    bool limited = false;
    // Version 1 says "no limit" with a number near 2^63.
    const uint64_t no_limit = UINT64_C(1) << 62;
    for (;;) {
        char path[4200];
        uint64_t most = 0;
        snprintf(path, sizeof path, "%s/%s", folder, unified ? "memory.max" : "memory.limit_in_bytes");
        if (number_file(path, &most) && most < no_limit) {
            uint64_t used = 0;
            snprintf(path, sizeof path, "%s/%s", folder, unified ? "memory.current" : "memory.usage_in_bytes");
            (void)number_file(path, &used);
            static char stat[16384];
            snprintf(path, sizeof path, "%s/memory.stat", folder);
            if (read_small_file(path, stat, sizeof stat)) {
                const uint64_t droppable = keyed_number(stat, unified ? "inactive_file" : "total_inactive_file");
                used = used > droppable ? used - droppable : 0;
            }
            const uint64_t left = most > used ? most - used : 1;  // 0 would say "cannot tell"
            if (!limited || left < *room) {
                *room = left;
                *limit = most;
            }
            limited = true;
        }
        // Up to the hierarchy's top: above it no folder holds cgroup.procs.
        char* slash = strrchr(folder, '/');
        if (slash == nullptr || slash == folder) break;
        *slash = '\0';
        snprintf(path, sizeof path, "%s/cgroup.procs", folder);
        if (access(path, F_OK) != 0) break;
    }
    return limited;
}

// What RLIMIT_AS leaves of the address space, and the limit; false when
// there is none.
bool address_space_room(uint64_t* room, uint64_t* limit) {
    struct rlimit bound;
    if (getrlimit(RLIMIT_AS, &bound) != 0 || bound.rlim_cur == RLIM_INFINITY) return false;
    *limit = static_cast<uint64_t>(bound.rlim_cur);
    static char status[8192];
    const uint64_t mapped =
        read_small_file("/proc/self/status", status, sizeof status) ? 1024 * keyed_number(status, "VmSize:") : 0;
    *room = *limit > mapped ? *limit - mapped : 1;
    return true;
}

}  // namespace

int64_t platform_large_page_bytes(const void* start, size_t bytes) {
    FILE* maps = fopen("/proc/self/smaps", "re");
    if (maps == nullptr) return -1;
    const uintptr_t first = reinterpret_cast<uintptr_t>(start);
    const uintptr_t end = first + bytes;
    int64_t large = 0;
    bool inside = false;  // the mapping whose fields follow overlaps the range
    char line[512];
    while (fgets(line, sizeof line, maps) != nullptr) {
        unsigned long low, high;
        if (sscanf(line, "%lx-%lx ", &low, &high) == 2 && strchr(line, '-') < strchr(line, ' ')) {
            inside = low < end && high > first;
        } else if (inside && strncmp(line, "AnonHugePages:", 14) == 0) {
            uint64_t kibibytes = 0;
            const char* digit = line + 14;
            while (*digit == ' ') ++digit;
            if (leading_number(digit, &kibibytes)) large += static_cast<int64_t>(kibibytes * 1024);
        }
    }
    fclose(maps);
    return large;
}

uint64_t platform_free_huge_pages(size_t page_bytes) {
    char path[128];
    snprintf(path, sizeof path, "/sys/kernel/mm/hugepages/hugepages-%zukB/free_hugepages", page_bytes / 1024);
    uint64_t pages = 0;
    return number_file(path, &pages) ? pages : 0;
}

void* platform_reserve_huge_pages(size_t bytes, size_t page_bytes) {
#if defined(MAP_HUGETLB) && defined(MAP_HUGE_SHIFT)
    int shift = 0;
    while ((static_cast<size_t>(1) << shift) < page_bytes) ++shift;
    if (bytes == 0 || (static_cast<size_t>(1) << shift) != page_bytes || bytes % page_bytes != 0) return nullptr;
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | (shift << MAP_HUGE_SHIFT), -1, 0);
    return mapped == MAP_FAILED ? nullptr : mapped;
#else
    (void)bytes;
    (void)page_bytes;
    return nullptr;
#endif
}

void platform_release_huge_pages(void* start, size_t bytes) {
    if (start != nullptr) munmap(start, bytes);
}

int platform_tlbs(PlatformTlb* tlbs, int capacity) {
    int count = 0;
    const auto add = [&](int level, char kind, uint64_t page_bytes, unsigned entries) {
        if (entries > 0 && count < capacity) tlbs[count++] = PlatformTlb{level, kind, page_bytes, static_cast<int>(entries)};
    };
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax, ebx, ecx, edx;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return 0;
    const unsigned basic = eax;
    const bool amd = ebx == 0x68747541 || ebx == 0x6f677948;  // "Auth"enticAMD, "Hygo"nGenuine
    if (amd) {
        const unsigned extended = __get_cpuid_max(0x80000000, nullptr);
        if (extended >= 0x80000005) {
            __cpuid(0x80000005, eax, ebx, ecx, edx);
            add(1, 'd', 4096, ebx >> 16 & 0xFF);
            add(1, 'i', 4096, ebx & 0xFF);
            add(1, 'd', 2097152, eax >> 16 & 0xFF);
            add(1, 'i', 2097152, eax & 0xFF);
        }
        if (extended >= 0x80000006) {
            __cpuid(0x80000006, eax, ebx, ecx, edx);
            add(2, 'd', 4096, ebx >> 16 & 0xFFF);
            add(2, 'i', 4096, ebx & 0xFFF);
            add(2, 'd', 2097152, eax >> 16 & 0xFFF);
            add(2, 'i', 2097152, eax & 0xFFF);
        }
    } else if (basic >= 0x18) {
        // The deterministic address translation leaf: one subleaf per TLB.
        __cpuid_count(0x18, 0, eax, ebx, ecx, edx);
        const unsigned last = eax;
        for (unsigned sub = 0; sub <= last && sub < 64; ++sub) {
            __cpuid_count(0x18, sub, eax, ebx, ecx, edx);
            const unsigned type = edx & 0x1F;
            if (type == 0) continue;
            const char kind = type == 2 ? 'i' : type == 3 ? 'u' : 'd';
            const int level = static_cast<int>(edx >> 5 & 0x7);
            const unsigned entries = (ebx >> 16 & 0xFFFF) * ecx;
            const uint64_t sizes[] = {4096, 2097152, 4194304, 1073741824};
            for (int bit = 0; bit < 4; ++bit)
                if ((ebx >> bit & 1) != 0) add(level, kind, sizes[bit], entries);
        }
    }
#else
    (void)add;  // no CPUID here: no TLB is known
#endif
    return count;
}

PlatformMemoryRoom platform_memory_room() {
    PlatformMemoryRoom room{platform_available_memory(), PLATFORM_MEMORY_FREE, 0};
    uint64_t left = 0;
    uint64_t limit = 0;
    if (cgroup_room(&left, &limit) && (room.bytes == 0 || left < room.bytes))
        room = PlatformMemoryRoom{left, PLATFORM_MEMORY_CGROUP, limit};
    if (address_space_room(&left, &limit) && (room.bytes == 0 || left < room.bytes))
        room = PlatformMemoryRoom{left, PLATFORM_MEMORY_ADDRESS_SPACE, limit};
    return room;
}

bool platform_error_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

bool platform_output_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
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
    if (access(folder, W_OK | X_OK) != 0) return errno;
    // In a sticky folder (/tmp) only the file's owner, the folder's or root
    // may rename over the file: else the rename after the run would fail.
    struct stat file;
    const uid_t user = geteuid();
    if (exists && (status.st_mode & S_ISVTX) != 0 && user != 0 && lstat(path, &file) == 0 && file.st_uid != user &&
        status.st_uid != user)
        return EPERM;
    return 0;
}

namespace {

// Opens path, a device or a pipe, to write where it stands: a pipe without
// blocking until a program opens it to read, within
// MEMBW_RESULT_READER_WAIT_S seconds, else PLATFORM_NO_READER.
int open_in_place(const char* path, int* descriptor) {
    struct stat status;
    if (stat(path, &status) != 0) return errno;
    if (!S_ISFIFO(status.st_mode)) {
        *descriptor = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
        return *descriptor < 0 ? errno : 0;
    }
    const uint64_t give_up = platform_monotonic_nanoseconds() + MEMBW_RESULT_READER_WAIT_S * 1000000000ull;
    for (;;) {
        *descriptor = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (*descriptor >= 0) break;
        if (errno != ENXIO && errno != EINTR) return errno;  // ENXIO: no reader yet
        if (platform_monotonic_nanoseconds() >= give_up) return PLATFORM_NO_READER;
        const timespec pause{0, 20000000};
        nanosleep(&pause, nullptr);
    }
    // From here the writes wait for the reader as on any pipe.
    const int flags = fcntl(*descriptor, F_GETFL);
    if (flags < 0 || fcntl(*descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        close(*descriptor);
        return error;
    }
    return 0;
}

}  // namespace

int platform_replace_file(const char* given, const char* bytes, size_t n) {
    char path[4096];
    bool dangling;
    const int unfollowed = platform_follow_links(given, path, sizeof path, &dangling);
    if (unfollowed != 0) return unfollowed;
    if (dangling) return ENOENT;
    struct stat status;
    bool exists;
    if (written_in_place(path, &status, &exists)) {
        int descriptor = -1;
        const int unopened = open_in_place(path, &descriptor);
        if (unopened != 0) return unopened;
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

int platform_provide_stacks(size_t bytes, size_t main_bytes, uint64_t* limit_bytes) {
    // The first thread's stack grows up to the limit in force when it grows.
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) != 0) return errno;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < main_bytes) {
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < main_bytes) {
            *limit_bytes = static_cast<uint64_t>(limit.rlim_max);
            return ERANGE;
        }
        limit.rlim_cur = main_bytes;
        if (setrlimit(RLIMIT_STACK, &limit) != 0) return errno;
    }
    // The other threads' default comes from the limit at the process's start.
    pthread_attr_t attributes;
    int error = pthread_getattr_default_np(&attributes);
    if (error != 0) return error;
    size_t given = 0;
    error = pthread_attr_getstacksize(&attributes, &given);
    if (error == 0 && given < bytes) error = pthread_attr_setstacksize(&attributes, bytes);
    if (error == 0 && given < bytes) error = pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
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

std::string platform_hypervisor() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & (1u << 31)) == 0) return "";
    __cpuid(0x40000000, eax, ebx, ecx, edx);
    char vendor[13];
    memcpy(vendor, &ebx, 4);
    memcpy(vendor + 4, &ecx, 4);
    memcpy(vendor + 8, &edx, 4);
    vendor[12] = '\0';
    static const struct {
        const char* signature;
        const char* name;
    } KNOWN[] = {{"KVMKVMKVM", "KVM"},       {"Microsoft Hv", "Microsoft Hv"}, {"VMwareVMware", "VMware"},
                 {"XenVMMXenVMM", "Xen"},    {"TCGTCGTCGTCG", "QEMU (TCG)"},   {"VBoxVBoxVBox", "VirtualBox"},
                 {"ACRNACRNACRN", "ACRN"},   {" lrpepyh  vr", "Parallels"},    {"bhyve bhyve ", "bhyve"}};
    for (const auto& known : KNOWN)
        if (strncmp(vendor, known.signature, strlen(known.signature)) == 0) return known.name;
    std::string text;
    for (char c : std::string(vendor)) text += (c >= 0x20 && c < 0x7f) ? c : '?';
    return text.empty() ? "a hypervisor" : text;
#else
    return "";
#endif
}

bool platform_under_hypervisor() { return !platform_hypervisor().empty(); }

int64_t platform_epoch_seconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec);
}

// ---- a job of processes ---------------------------------------------------

namespace {

constexpr int JOB_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile sig_atomic_t job_group = 0;  // for the handler: the job's process group, 0 none
volatile sig_atomic_t passed_signal = 0;  // the last signal passed on to it, 0 none

void pass_on_to_job(int signal_number) {
    passed_signal = signal_number;
    if (job_group > 0) kill(-job_group, signal_number);
}

// The processes whose parent is parent, by /proc; ids into children[capacity].
int children_of(pid_t parent, pid_t* children, int capacity) {
    DIR* folder = opendir("/proc");
    if (folder == nullptr) return 0;
    int count = 0;
    while (struct dirent* entry = readdir(folder)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        char path[sizeof entry->d_name + 16];
        snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) continue;
        char text[512];
        const ssize_t got = read_retrying(descriptor, text, sizeof text - 1);
        close(descriptor);
        if (got <= 0) continue;
        text[got] = '\0';
        // "pid (command) state ppid ...": the command may hold anything but its last ')'.
        const char* end = strrchr(text, ')');
        if (end == nullptr) continue;
        char state = 0;
        long ppid = 0;
        if (sscanf(end + 1, " %c %ld", &state, &ppid) != 2 || ppid != parent) continue;
        if (count < capacity) children[count++] = static_cast<pid_t>(atol(entry->d_name));
    }
    closedir(folder);
    return count;
}

// Every descendant of this process, parents before their children.
int descendants(pid_t* found, int capacity) {
    int count = children_of(getpid(), found, capacity);
    for (int i = 0; i < count && count < capacity; ++i) count += children_of(found[i], found + count, capacity - count);
    return count;
}

void collect_ended() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

void close_pipes(int (*pipes)[2], int count) {
    for (int i = 0; i < count; ++i)
        for (int end : pipes[i])
            if (end >= 0) close(end);
}

}  // namespace

int platform_start_job(const char* const argv[], PlatformJob* job) {
    // The job's standard output, its standard error, and the start's report:
    // closed by exec, or carrying the child's errno.
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    for (int (&ends)[2] : pipes) {
        if (pipe2(ends, O_CLOEXEC) != 0) {
            const int failure = errno;
            close_pipes(pipes, 3);
            return failure;
        }
    }
    int (&output)[2] = pipes[0];
    int (&errors)[2] = pipes[1];
    int (&ready)[2] = pipes[2];
    // Orphans of the job (ranks whose daemon is killed first) come to this
    // process rather than to the system's first one.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const pid_t child = fork();
    if (child < 0) {
        const int failure = errno;
        close_pipes(pipes, 3);
        return failure;
    }
    if (child == 0) {
        setpgid(0, 0);
        dup2(output[1], STDOUT_FILENO);
        dup2(errors[1], STDERR_FILENO);
        execvp(argv[0], const_cast<char* const*>(argv));
        const int failure = errno;
        (void)!write(ready[1], &failure, sizeof failure);
        _exit(127);
    }
    setpgid(child, child);  // as the child does: whichever runs first
    for (int (&ends)[2] : pipes) {
        close(ends[1]);
        ends[1] = -1;
    }
    int failure = 0;
    ssize_t got;
    do {
        got = read(ready[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        close_pipes(pipes, 3);
        waitpid(child, nullptr, 0);
        return failure;
    }
    close(ready[0]);
    job->leader = child;
    job->output = output[0];
    job->errors = errors[0];
    job_group = child;
    for (int signal_number : JOB_SIGNALS) {
        struct sigaction before {};
        if (sigaction(signal_number, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = pass_on_to_job;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(signal_number, &action, nullptr);
    }
    return 0;
}

long platform_read_job(PlatformJob* job, PlatformChannel* channel, char* buffer, size_t capacity, int milliseconds) {
    int* const ends[] = {&job->output, &job->errors};
    const PlatformChannel channels[] = {PLATFORM_OUTPUT, PLATFORM_ERROR};
    struct pollfd watched[2];
    int count = 0;
    for (int* end : ends)
        if (*end >= 0) watched[count++] = pollfd{*end, POLLIN, 0};
    if (count == 0) {
        (void)poll(nullptr, 0, milliseconds);
        return -1;
    }
    if (poll(watched, static_cast<nfds_t>(count), milliseconds) <= 0) return 0;  // nothing yet (or a signal)
    for (int i = 0; i < count; ++i) {
        if (watched[i].revents == 0) continue;
        const int which = watched[i].fd == job->output ? 0 : 1;
        const ssize_t got = read_retrying(*ends[which], buffer, capacity);
        if (got > 0) {
            *channel = channels[which];
            return static_cast<long>(got);
        }
        close(*ends[which]);  // every writer has closed it
        *ends[which] = -1;
    }
    return job->output < 0 && job->errors < 0 ? -1 : 0;
}

bool platform_job_ended(PlatformJob* job, int* status) {
    if (job->leader <= 0) return true;
    int how = 0;
    const pid_t ended = waitpid(job->leader, &how, WNOHANG);
    if (ended == 0) return false;
    if (ended < 0) {
        *status = 1;
    } else {
        *status = WIFEXITED(how) ? WEXITSTATUS(how) : WIFSIGNALED(how) ? 128 + WTERMSIG(how) : 1;
    }
    job->leader = 0;
    return true;
}

void platform_end_job(PlatformJob* job, bool outright) {
    const int signal_number = outright ? SIGKILL : SIGTERM;
    if (job_group > 0) kill(-job_group, signal_number);
    pid_t found[4096];
    const int count = descendants(found, static_cast<int>(sizeof found / sizeof found[0]));
    for (int i = 0; i < count; ++i) kill(found[i], signal_number);
    (void)job;
    collect_ended();
}

bool platform_job_processes_left() {
    collect_ended();
    pid_t found[1];
    return children_of(getpid(), found, 1) > 0;
}

void platform_end_by_passed_signal() {
    const int signal_number = passed_signal;
    if (signal_number == 0) return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, signal_number);
    sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);  // only if the signal could not end the process
}

const char* platform_environment_variable(const char* name) {
    return getenv(name);
}

int platform_read_plain_file(const char* path, char* buffer, size_t capacity, size_t* length, bool* plain) {
    *length = 0;
    *plain = true;
    // Not blocking on a FIFO without a writer; a plain file reads as ever.
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return errno;
    struct stat status;
    int failure = fstat(descriptor, &status) != 0 ? errno : S_ISDIR(status.st_mode) ? EISDIR : 0;
    if (failure == 0 && !S_ISREG(status.st_mode)) *plain = false;
    while (failure == 0 && *plain) {
        char* at = *length < capacity ? buffer + *length : nullptr;
        char spare;  // one byte past a full buffer tells whether the file holds more
        const ssize_t got = read_retrying(descriptor, at != nullptr ? at : &spare,
                                          at != nullptr ? capacity - *length : 1);
        if (got < 0) failure = errno;
        if (got <= 0) break;
        if (at == nullptr) failure = EFBIG;
        else *length += static_cast<size_t>(got);
    }
    close(descriptor);
    return failure;
}

long platform_read_file(const char* path, char* buffer, size_t capacity, int* error) {
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        *error = errno;
        return -1;
    }
    size_t length = 0;
    while (length < capacity) {
        const ssize_t got = read_retrying(descriptor, buffer + length, capacity - length);
        if (got < 0) {
            *error = errno;
            close(descriptor);
            return -1;
        }
        if (got == 0) break;
        length += static_cast<size_t>(got);
    }
    close(descriptor);
    return static_cast<long>(length);
}

bool platform_path_taken(const char* path) {
    struct stat status;
    return lstat(path, &status) == 0;
}

int platform_program_folder(char* folder, size_t capacity) {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return errno != 0 ? errno : ENOENT;
    path[length] = '\0';
    folder_of(path, folder, capacity);
    return 0;
}
