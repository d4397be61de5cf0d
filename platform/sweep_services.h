// The operating-system services of the all-core programs (membw-sweep and
// membw-sweep-mpi), beside those of platform.h. Only the POSIX layer
// implements them (posix_sweep.cpp): the all-core programs are built for
// Linux alone.
#ifndef MEMBW_PLATFORM_SWEEP_SERVICES_H
#define MEMBW_PLATFORM_SWEEP_SERVICES_H

#include <cstddef>
#include <cstdint>

// A monotonic clock in nanoseconds from an arbitrary origin, never set back.
uint64_t platform_monotonic_nanoseconds();

// Binds the calling thread to the one processing unit with this operating
// system index. Returns 0, or the platform's error number.
int platform_pin_current_thread(int processing_unit);

// Reserves bytes of zero-filled memory starting on an alignment boundary (a
// power of two, at least a page), without touching it: its pages are placed
// where they are first touched. Returns null when the system refuses.
void* platform_reserve_memory(size_t bytes, size_t alignment);
void platform_release_memory(void* start, size_t bytes);

// Bytes of memory the system can hand out now without swapping; 0 when it
// cannot tell.
uint64_t platform_available_memory();

// Whether standard error is a terminal.
bool platform_error_is_terminal();

// 0 when a file can be made at path (its folder exists and takes new files,
// and the file, if there, may be replaced); else the platform's error number.
int platform_check_replaceable(const char* path);

// Replaces the file at path by the n bytes as a whole: written beside it and
// renamed over it, so a failure leaves the old file (or none) and never half
// of the new one. Returns 0, or the platform's error number.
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

#endif
