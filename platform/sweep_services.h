// The operating-system services of the all-core programs (membw-sweep and
// membw-sweep-mpi), beside those of platform.h. Only the POSIX layer
// implements them (posix_sweep.cpp): the all-core programs are built for
// Linux alone. Their arrays' memory comes from platform.h's
// platform_reserve_memory, which Windows has too.
#ifndef MEMBW_PLATFORM_SWEEP_SERVICES_H
#define MEMBW_PLATFORM_SWEEP_SERVICES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

// A monotonic clock in nanoseconds from an arbitrary origin, never set back.
uint64_t platform_monotonic_nanoseconds();

// The real-time clock: whole seconds since 1970-01-01 00:00 UTC.
int64_t platform_epoch_seconds();

// Binds the calling thread to the one processing unit with this operating
// system index. Returns 0, or the platform's error number.
int platform_pin_current_thread(int processing_unit);

// The operating-system indices of the processing units a process may run
// on (its affinity: taskset, a cpuset, a batch system's binding), ascending,
// into units[capacity]: this process's, or with of_parent those of the
// process that started it. Returns their count, or -1 with *error set to
// the platform's error number.
int platform_allowed_processing_units(bool of_parent, int* units, int capacity, int* error);

// The processing units the system has online; 0 when it cannot tell.
int platform_online_processing_units();

// Bytes of memory the system can hand out now without swapping; 0 when it
// cannot tell.
uint64_t platform_available_memory();

// What bounds the memory this process can take now; the least counts.
enum PlatformMemoryBound {
    PLATFORM_MEMORY_FREE,           // the system's free memory (platform_available_memory)
    PLATFORM_MEMORY_CGROUP,         // its memory cgroup's limit, or an enclosing cgroup's, less the usage
    PLATFORM_MEMORY_ADDRESS_SPACE,  // RLIMIT_AS less the address space mapped now
};
struct PlatformMemoryRoom {
    uint64_t bytes;  // 0: cannot tell
    PlatformMemoryBound bound;
    uint64_t limit_bytes;  // the cgroup's limit or RLIMIT_AS itself; 0 for free memory
};

// The bytes this process can take now without swapping or being stopped:
// the least of the free memory, what its memory cgroups leave (version 2's
// memory.max or version 1's memory.limit_in_bytes, of the process's own
// cgroup and each enclosing one, less its usage without the page cache it
// can drop at once: inactive_file), and what RLIMIT_AS leaves of the
// address space.
PlatformMemoryRoom platform_memory_room();

// Bytes of [start, start + bytes) that transparent huge pages back now
// (AnonHugePages of the process's mappings over that range); -1 when the
// system cannot tell.
int64_t platform_large_page_bytes(const void* start, size_t bytes);

// Free pages of page_bytes in the system's huge page pool (hugetlbfs); 0
// when it has none of that size.
uint64_t platform_free_huge_pages(size_t page_bytes);
// bytes (whole pages of page_bytes) from that pool, reserved at once and
// placed at their first touch (so that they can be bound to a domain
// before it); nullptr when the pool cannot give them. Given back with
// platform_release_huge_pages.
void* platform_reserve_huge_pages(size_t bytes, size_t page_bytes);
void platform_release_huge_pages(void* start, size_t bytes);

// A translation lookaside buffer, as the processor's CPUID describes it.
struct PlatformTlb {
    int level;           // 1, 2
    char kind;           // 'd' data, 'i' instructions, 'u' both
    uint64_t page_bytes;  // the pages its entries hold
    int entries;
};
// The TLBs of the processor (x86: AMD's leaves 0x80000005 and 0x80000006,
// Intel's leaf 0x18) into tlbs[capacity]; returns how many, 0 when CPUID
// does not say.
int platform_tlbs(PlatformTlb* tlbs, int capacity);

// Whether standard error is a terminal.
bool platform_error_is_terminal();
// Whether standard output is a terminal (a person reads it, not a script).
bool platform_output_is_terminal();

// The file path names once its symbolic links are followed, into
// target[capacity]: path itself when it is no link, or names something
// other than a plain file (a device, a pipe). Returns 0, or the platform's
// error number (links in a loop, a name too long); *dangling when the last
// link names a file that is not there.
int platform_follow_links(const char* path, char* target, size_t capacity, bool* dangling);

// The descriptor of this process that path names, its links followed:
// /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N, or a link to one
// of them; -1 when it names none. Such a path is a stream, written in place
// through its descriptor, never replaced.
int platform_stream_descriptor(const char* path);

// 0 when descriptor is open for writing; else the platform's error number.
int platform_check_stream(int descriptor);

// Writes the n bytes to descriptor where it stands. Returns 0, or the
// platform's error number after taking back what reached a plain file.
int platform_write_stream(int descriptor, const char* bytes, size_t n);

// Whether the two paths name one file, their links followed: the same plain
// file, or, for files not made yet, one spelling of one path (".." and
// "." taken out) or the same name in the same folder
// (devices and pipes, written in place, are never the same file).
bool platform_same_file(const char* one, const char* other);

// 0 when a file can be made at path, its links followed (its folder exists
// and takes new files, and the file, if there, is one the user may write
// and rename over: in a sticky folder, the user's own or in the user's
// folder); else the platform's error number.
int platform_check_replaceable(const char* path);

// What platform_replace_file returns when path is a named pipe no program
// opened to read within MEMBW_RESULT_READER_WAIT_S seconds.
constexpr int PLATFORM_NO_READER = -1;

// Replaces the file at path (its links followed) by the n bytes as a whole:
// written into a temporary beside it and renamed over it, so a failure
// leaves the old file (or none) and never half of the new one. The
// temporary is named ".membw-partial.<process id>.<file name>"; an
// interrupt, termination, quit or hang-up that lands while it is there
// removes it before the process ends by that signal, and one left by a
// process that no longer exists (killed outright) is removed here. Returns
// 0, or the platform's error number. A device or a pipe is written in
// place; a pipe waits MEMBW_RESULT_READER_WAIT_S seconds at most for a
// reader, then PLATFORM_NO_READER.
int platform_replace_file(const char* path, const char* bytes, size_t n);

// Gives every thread this process starts from now on (std::thread's too) a
// stack of at least thread_bytes, however small the stack limit it was
// started under, and lets the first thread's grow to main_bytes (raising
// the stack limit up to its hard limit). Returns 0, ERANGE when the hard
// limit is below main_bytes (*limit_bytes then says it), or the platform's
// error number.
int platform_provide_stacks(size_t thread_bytes, size_t main_bytes, uint64_t* limit_bytes);

// ---- a job of processes, run and ended as one (membw-cluster) -----------

// The job: its first process, the leader of a process group of its own, and
// the read ends of the pipes its standard output and error go to.
struct PlatformJob {
    int leader;
    int output;
    int errors;
};

// Starts the program argv[0] (searched on the PATH) with the arguments
// argv[] (null-terminated) as the leader of a process group of its own,
// its standard input this process's, its standard output and error each
// into a pipe (so that what this process fails to pass on is known); and
// makes this process the reaper of the job's processes whose
// parents end first, so that none escapes platform_end_job. From now on an
// interrupt, termination, hang-up or quit sent to this process (one the
// caller does not ignore) is passed on to the job's group instead. Returns
// 0, or the platform's error number.
int platform_start_job(const char* const argv[], PlatformJob* job);

// Reads what the job wrote to its standard output or error, waiting at
// most milliseconds: the bytes read from one of them (*channel says which),
// 0 when nothing came in that time, -1 once every writer has closed both
// (from then on after waiting milliseconds).
long platform_read_job(PlatformJob* job, PlatformChannel* channel, char* buffer, size_t capacity, int milliseconds);

// Whether the job's leader has ended (then *status is its exit status, or
// 128 plus the signal that ended it), without waiting.
bool platform_job_ended(PlatformJob* job, int* status);

// Ends every process of the job still there: those of its group and every
// descendant of this process, with a termination request, or outright
// with kill, and collects those that have ended.
void platform_end_job(PlatformJob* job, bool kill);

// Whether any process this one started is still there (ended ones are
// collected).
bool platform_job_processes_left();

// When an interrupt, termination, hang-up or quit was passed on to the job,
// ends this process by the last of them, with its default action, as the
// caller expects of a program that signal ended (a shell's loop stops at
// an interrupt); else returns.
void platform_end_by_passed_signal();

// The value of the environment variable name, or null when it is not set.
const char* platform_environment_variable(const char* name);

// Reads the file at path (its links followed) into buffer[capacity], *length
// its bytes, when it is a plain file: a pipe or a device is not read (what
// it gave would be gone for a later reader of the same path), *plain false.
// Returns 0, EFBIG when it holds more than capacity bytes, or the
// platform's error number.
int platform_read_plain_file(const char* path, char* buffer, size_t capacity, size_t* length, bool* plain);

// Reads the file at path (its links followed) into buffer[capacity], up to
// its end or until the buffer is full, whichever comes first. Returns the
// bytes read, or -1 with *error set to the platform's error number.
long platform_read_file(const char* path, char* buffer, size_t capacity, int* error);

// Whether anything is at path: a file, a folder, a link (a dangling one too).
bool platform_path_taken(const char* path);

// The folder of the running program, into folder[capacity]. Returns 0, or
// the platform's error number.
int platform_program_folder(char* folder, size_t capacity);

// What the processor can run and the operating system saves across
// switches between threads: the wider registers count only when both do
// (on x86-64, CPUID's feature bits and the state XGETBV reports enabled).
enum PlatformProcessorFeature : uint32_t {
    PLATFORM_FEATURE_SSE2 = 1u << 0,     // x86-64's baseline
    PLATFORM_FEATURE_AVX2 = 1u << 1,     // with the 32-byte registers saved
    PLATFORM_FEATURE_AVX512F = 1u << 2,  // with the 64-byte registers and masks saved
    PLATFORM_FEATURE_NEON = 1u << 3,     // aarch64's Advanced SIMD
};
// The PLATFORM_FEATURE_ bits this processor and system offer.
uint32_t platform_processor_features();

// The hypervisor the processor says it runs under (on x86-64, CPUID leaf
// 1's bit 31 of ECX), by its vendor's name from leaf 0x40000000 ("KVM",
// "Microsoft Hv", "VMware", ...); "" when it says none or cannot tell.
std::string platform_hypervisor();
// Whether it says it runs under one.
bool platform_under_hypervisor();

#endif
