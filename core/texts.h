// The all-core programs' name and version, and counts and sizes as people
// read them.
#ifndef MEMBW_CORE_TEXTS_H
#define MEMBW_CORE_TEXTS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/sweep_services.h"

constexpr const char* SWEEP_PROGRAM = "membw-sweep";
// The project's version, which the build gives (project(VERSION) in the top
// CMakeLists.txt).
constexpr const char* SWEEP_VERSION = MEMBW_VERSION;

// "1 core", "2 cores": n and the word for its number.
std::string plural(long long n, const char* one, const char* many);

// A size for people, in binary units: "144.2 MiB", "32 KiB".
std::string size_text(uint64_t bytes);
// The same into text[capacity], for callers that must not allocate.
void format_size(uint64_t bytes, char* text, size_t capacity);

// What a run's memory is held to, for a complaint after the size it
// leaves: " of free memory", " left under the memory cgroup's limit of
// 300 MiB", " of address space left under RLIMIT_AS (1 GiB)".
std::string memory_room_text(PlatformMemoryBound bound, uint64_t limit_bytes);
// Why a default size is less than its default, for a header: "the free
// memory holds no more", "the memory cgroup's limit allows no more", ...
const char* memory_cut_text(PlatformMemoryBound bound);

// text for a terminal: control characters (C0, DEL, C1, the bidirectional
// and line-separating ones) and bytes that are no UTF-8 as \xNN or \uNNNN
// escapes, a backslash as two, so that nothing a document holds moves the
// cursor, retitles a window or forges a line.
std::string terminal_text(const std::string& text);

// text cut to at most width (4 or more) characters, code points, its end
// marked by "..." when cut.
std::string cut_text(const std::string& text, size_t width);

#endif
