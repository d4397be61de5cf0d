// The operating-system services of the all-core programs (membw-sweep and
// membw-sweep-mpi), beside those of platform.h. Only the POSIX layer
// implements them (posix_sweep.cpp): the all-core programs are built for
// Linux alone. Their arrays' memory comes from platform.h's
// platform_reserve_memory, which Windows has too.
#ifndef MEMBW_PLATFORM_SWEEP_SERVICES_H
#define MEMBW_PLATFORM_SWEEP_SERVICES_H

#include <cstddef>
#include <cstdint>

// A monotonic clock in nanoseconds from an arbitrary origin, never set back.
uint64_t platform_monotonic_nanoseconds();

// The real-time clock: whole seconds since 1970-01-01 00:00 UTC.
int64_t platform_epoch_seconds();

// Binds the calling thread to the one processing unit with this operating
// system index. Returns 0, or the platform's error number.
int platform_pin_current_thread(int processing_unit);

// Bytes of memory the system can hand out now without swapping; 0 when it
// cannot tell.
uint64_t platform_available_memory();

// Whether standard error is a terminal.
bool platform_error_is_terminal();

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
// and takes new files, and the file, if there, is one the user may write);
// else the platform's error number.
int platform_check_replaceable(const char* path);

// Replaces the file at path (its links followed) by the n bytes as a whole:
// written into a temporary beside it and renamed over it, so a failure
// leaves the old file (or none) and never half of the new one. The
// temporary is named ".membw-partial.<process id>.<file name>"; an
// interrupt, termination, quit or hang-up that lands while it is there
// removes it before the process ends by that signal, and one left by a
// process that no longer exists (killed outright) is removed here. Returns
// 0, or the platform's error number.
int platform_replace_file(const char* path, const char* bytes, size_t n);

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

// Whether the processor says it runs under a hypervisor (on x86-64, CPUID
// leaf 1's bit 31 of ECX); false where it cannot tell.
bool platform_under_hypervisor();

#endif
