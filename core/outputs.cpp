#include "core/outputs.h"

#include <algorithm>
#include <cstdio>

#include "config.h"
#include "core/texts.h"
#include "platform/platform.h"
#include "platform/sweep_services.h"

int write_output(const std::string& text, const char* program) {
    const int error = platform_write(PLATFORM_OUTPUT, text.data(), text.size());
    if (error == 0) return CORE_SUCCESS;
    complain_as(program, "cannot write standard output: " + error_text(error));
    return CORE_FAILURE;
}

namespace {

// Writes text to the file path names, or to standard output for "-".
int write_result(const char* program, const std::string& path, const std::string& text) {
    if (path == "-") return write_output(text, program);
    const int error = platform_replace_file(path.c_str(), text.data(), text.size());
    if (error == 0) return CORE_SUCCESS;
    complain_as(program, "cannot write " + path + ": " + error_text(error));
    return CORE_FAILURE;
}

}  // namespace

void complain_as(const char* program, const std::string& text) {
    const std::string line = std::string(program) + ": " + text + "\n";
    (void)platform_write(PLATFORM_ERROR, line.data(), line.size());
}

int check_result_files(const char* program, const void* options, const ResultFile* files, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const std::string& path = files[i].path(options);
        if (path.empty() || path == "-") continue;
        for (size_t j = 0; j < i; ++j) {
            const std::string& earlier = files[j].path(options);
            if (earlier.empty() || earlier == "-" || !platform_same_file(earlier.c_str(), path.c_str())) continue;
            complain_as(program, std::string(files[j].option) + " " + earlier + " and " + files[i].option + " " +
                                     path + " name the same file: each result needs one of its own (see " +
                                     program + " --help)");
            return CORE_BAD_USAGE;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        const std::string& path = files[i].path(options);
        if (path.empty() || path == "-") continue;
        char target[4096];
        bool dangling = false;
        int error = platform_follow_links(path.c_str(), target, sizeof target, &dangling);
        if (error == 0 && dangling) {
            complain_as(program, "cannot write " + path + ": it links to " + target + ", which does not exist");
            return CORE_FAILURE;
        }
        if (error == 0) error = platform_check_replaceable(path.c_str());
        if (error == 0) continue;
        complain_as(program, "cannot write " + path + ": " + error_text(error));
        return CORE_FAILURE;
    }
    return CORE_SUCCESS;
}

int write_result_files(const char* program, const void* options, const ResultFile* files, size_t count,
                       const std::string& table, const void* results) {
    bool table_shown = true;
    for (size_t i = 0; i < count; ++i) table_shown = table_shown && files[i].path(options) != "-";
    int status = table_shown ? write_result(program, "-", table) : CORE_SUCCESS;
    for (size_t i = 0; i < count; ++i) {
        const std::string& path = files[i].path(options);
        if (!path.empty()) status = std::max(status, write_result(program, path, files[i].text(results)));
    }
    return status;
}

ProgressLine progress_line_start() {
    return ProgressLine{platform_error_is_terminal(), platform_monotonic_nanoseconds(), -1};
}

void draw_progress(int point, int points, const SweepPoint& at, void* context) {
    // Between the passes of a run: formatted in place, nothing allocated.
    ProgressLine& line = *static_cast<ProgressLine*>(context);
    if (!line.terminal || point == line.drawn_point) return;
    if (platform_monotonic_nanoseconds() - line.start_ns < MEMBW_SWEEP_PROGRESS_DELAY_NS) return;
    char size[32];
    format_size(static_cast<uint64_t>(at.array_bytes), size, sizeof size);
    char text[160];
    const int length = std::snprintf(text, sizeof text, "\r%s: point %d of %d: %d %s, %s per array\033[K",
                                     SWEEP_PROGRAM, point + 1, points, at.threads,
                                     at.threads == 1 ? "thread" : "threads", size);
    if (length > 0) (void)platform_write(PLATFORM_ERROR, text, std::min(static_cast<size_t>(length), sizeof text - 1));
    line.drawn_point = point;
}

void erase_progress(ProgressLine* line) {
    if (line->drawn_point < 0) return;
    (void)platform_write(PLATFORM_ERROR, "\r\033[K", 4);
    line->drawn_point = -1;
}

