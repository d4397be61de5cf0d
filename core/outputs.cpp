/*
 * Sends results and complaints to the process's streams or to files and turns each outcome into an
 * exit status. A path goes through destination_of, which picks between a stream written in place
 * and a file replaced whole, so the checks before the run and the writing after it rest on the
 * same choice. The checks compare destinations pairwise before they try whether one can be
 * written. Failures are worded through complain_as on standard error. The progress line keeps its
 * state in a ProgressLine that the caller owns and hands to draw_progress as its context.
 */
#include "core/outputs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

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

// Where a result goes: a stream of the process, written in place through
// its descriptor ("-" is standard output's), or a file replaced whole.
struct Destination {
    int stream;        // the descriptor, or -1 for a file
    std::string path;  // a path to it ("-": /dev/stdout, for comparing files)
};

Destination destination_of(const std::string& path) {
    // Standard output gets a path as well as its descriptor, so that same_destination can compare
    // "-" with a file given by name.
    if (path == "-") return Destination{1, "/dev/stdout"};
    return Destination{platform_stream_descriptor(path.c_str()), path};
}

// One descriptor, or two whose plain file is one, or one file.
bool same_destination(const Destination& one, const Destination& other) {
    // The test for 0 or more matters: two plain files both carry -1 and would otherwise count as
    // one stream. Different descriptors, or a descriptor and a file, are left to the path
    // comparison.
    if (one.stream >= 0 && one.stream == other.stream) return true;
    return platform_same_file(one.path.c_str(), other.path.c_str());
}

// Writes text to the file path names, or in place to the stream it names.
int write_result(const char* program, const std::string& path, const std::string& text) {
    const Destination destination = destination_of(path);
    int error;
    // Descriptor 1 goes through write_output, so a failure is reported as "standard output"
    // however the path was spelled.
    if (destination.stream == 1) return write_output(text, program);
    if (destination.stream == 2) error = platform_write(PLATFORM_ERROR, text.data(), text.size());
    else if (destination.stream >= 0) error = platform_write_stream(destination.stream, text.data(), text.size());
    else error = platform_replace_file(path.c_str(), text.data(), text.size());
    if (error == 0) return CORE_SUCCESS;
    // A pipe that nobody opened to read has its own wording, because the user needs to know how
    // long the program waited.
    if (error == PLATFORM_NO_READER)
        complain_as(program, "cannot write " + path + ": no program opened this pipe to read within " +
                                 std::to_string(MEMBW_RESULT_READER_WAIT_S) + " s");
    else
        complain_as(program, "cannot write " + path + ": " + error_text(error));
    return CORE_FAILURE;
}

// CORE_SUCCESS when the result can go to path, else CORE_FAILURE after
// program has said why.
int check_destination(const char* program, const std::string& path) {
    const Destination destination = destination_of(path);
    // Only the last complaint uses this name; the one about links is reached for files alone,
    // where path is never "-".
    const std::string name = path == "-" ? std::string("standard output") : path;
    int error = 0;
    if (destination.stream >= 0) {
        error = platform_check_stream(destination.stream);
    } else {
        char target[4096];
        bool dangling = false;
        // Links are followed first, since a missing target is reported through dangling and not as
        // an error. The replaceability check runs only if this step succeeded, so error holds the
        // first failure.
        error = platform_follow_links(path.c_str(), target, sizeof target, &dangling);
        if (error == 0 && dangling) {
            complain_as(program, "cannot write " + path + ": it links to " + target + ", which does not exist");
            return CORE_FAILURE;
        }
        if (error == 0) error = platform_check_replaceable(path.c_str());
    }
    if (error == 0) return CORE_SUCCESS;
    complain_as(program, "cannot write " + name + ": " + error_text(error));
    return CORE_FAILURE;
}

}  // namespace

int provide_stacks(const char* program) {
    // Passed to the platform call to be filled in; it is read only for the ERANGE complaint, where
    // 8388608 bytes would print as 8192 KiB.
    uint64_t limit = 0;
    const int error = platform_provide_stacks(MEMBW_THREAD_STACK_BYTES, MEMBW_MAIN_STACK_BYTES, &limit);
    if (error == 0) return CORE_SUCCESS;
    if (error == ERANGE)
        complain_as(program, "the stack limit (ulimit -s) is " + std::to_string(limit / 1024) + " KiB, below the " +
                                 std::to_string(MEMBW_MAIN_STACK_BYTES / 1024) + " KiB this program needs");
    else
        complain_as(program, "cannot set the threads' stacks: " + error_text(error));
    return CORE_FAILURE;
}

void complain_as(const char* program, const std::string& text) {
    // The whole line is built first and handed over in one write. A failure of that write is
    // dropped, as standard error is itself the place for complaints.
    const std::string line = std::string(program) + ": " + text + "\n";
    (void)platform_write(PLATFORM_ERROR, line.data(), line.size());
}

int check_result_files(const char* program, const ResultPaths& paths) {
    // With a count of 0 the null pointer is never read.
    return check_result_files(program, paths, nullptr, 0);
}

int check_result_files(const char* program, const ResultPaths& paths, const OwnResult* own, size_t own_count) {
    // The formats' results, then the program's own, each with its option.
    std::vector<OwnResult> results;
    for (int format = 0; format < RESULT_FORMATS; ++format)
        results.push_back(OwnResult{FORMAT_TABLE[format].option, paths.path[format]});
    for (size_t i = 0; i < own_count; ++i) results.push_back(own[i]);
    // Each pair is compared once: with three results, 1 with 0, then 2 with 0 and 2 with 1. This
    // pass ends before a destination is checked, so a clash returns CORE_BAD_USAGE even if one of
    // the paths could not be written either.
    for (size_t result = 0; result < results.size(); ++result) {
        const std::string& path = results[result].path;
        // An empty path means this result was not asked for, so it can clash with nothing.
        if (path.empty()) continue;
        const Destination destination = destination_of(path);
        for (size_t earlier = 0; earlier < result; ++earlier) {
            const std::string& before_path = results[earlier].path;
            if (before_path.empty()) continue;
            const Destination before = destination_of(before_path);
            if (!same_destination(before, destination)) continue;
            // Says "stream" only when both are descriptors; a stream that leads to the same plain
            // file as a path is called a file.
            complain_as(program, std::string(results[earlier].option) + " " + before_path + " and " +
                                     results[result].option + " " + path + " name the same " +
                                     (before.stream >= 0 && destination.stream >= 0 ? "stream" : "file") +
                                     ": each result needs one of its own (see " + program + " --help)");
            return CORE_BAD_USAGE;
        }
    }
    // Stops at the first destination that fails, so the user gets one complaint at a time.
    for (const OwnResult& result : results) {
        if (result.path.empty()) continue;
        const int status = check_destination(program, result.path);
        if (status != CORE_SUCCESS) return status;
    }
    return CORE_SUCCESS;
}

int check_inputs_apart(const char* program, const OwnResult* inputs, size_t input_count, const ResultPaths& paths,
                       const OwnResult* own, size_t own_count) {
    std::vector<OwnResult> results;
    for (int format = 0; format < RESULT_FORMATS; ++format)
        results.push_back(OwnResult{FORMAT_TABLE[format].option, paths.path[format]});
    for (size_t i = 0; i < own_count; ++i) results.push_back(own[i]);
    // Inputs are compared with results only, not with each other: two options may read the same
    // file.
    for (size_t i = 0; i < input_count; ++i) {
        const Destination input = destination_of(inputs[i].path);
        for (const OwnResult& result : results) {
            if (result.path.empty() || !same_destination(input, destination_of(result.path))) continue;
            complain_as(program, std::string(inputs[i].option) + " " + inputs[i].path + " and " + result.option + " " +
                                     result.path + " name the same file: a result may not replace what is read (see " +
                                     program + " --help)");
            return CORE_BAD_USAGE;
        }
    }
    return CORE_SUCCESS;
}

int write_result_file(const char* program, const std::string& path, const std::string& text) {
    return write_result(program, path, text);
}

int write_report(const char* program, const ResultPaths& paths, const Report& report) {
    bool text_shown = true;
    // Asks for the descriptor instead of comparing with "-", so another spelling of standard
    // output also suppresses the text and keeps it from mixing with a format's result.
    for (const std::string& path : paths.path) text_shown = text_shown && (path.empty() || destination_of(path).stream != 1);
    int status = text_shown ? write_output(report_text(report), program) : CORE_SUCCESS;
    // A failed result does not stop the later ones. CORE_FAILURE (1) is greater than CORE_SUCCESS
    // (0), so std::max keeps a failure once it has happened.
    for (int format = 0; format < RESULT_FORMATS; ++format) {
        const std::string& path = paths.path[format];
        if (!path.empty()) status = std::max(status, write_result(program, path, FORMAT_TABLE[format].write(report)));
    }
    return status;
}

ProgressLine progress_line_start() {
    // A drawn_point of -1 matches no point, so point 0 still counts as new.
    return ProgressLine{platform_error_is_terminal(), platform_monotonic_nanoseconds(), -1};
}

void draw_progress(int point, int points, const SweepPoint& at, void* context) {
    // Between the passes of a run: formatted in place, nothing allocated.
    ProgressLine& line = *static_cast<ProgressLine*>(context);
    // Repeated calls within a point already drawn end here, before the clock is read.
    if (!line.terminal || point == line.drawn_point) return;
    // Returning early leaves drawn_point alone, so a later call for the same point can still draw
    // it once the delay is over.
    if (platform_monotonic_nanoseconds() - line.start_ns < MEMBW_SWEEP_PROGRESS_DELAY_NS) return;
    char size[32];
    format_size(static_cast<uint64_t>(at.array_bytes), size, sizeof size);
    char text[160];
    // The carriage return starts over the previous text and the closing escape clears what a
    // longer line left behind. There is no newline, so the next drawing lands on the same row.
    // Points count from 0 and are shown from 1.
    const int length = std::snprintf(text, sizeof text, "\r%s: point %d of %d: %d %s, %s per array\033[K",
                                     SWEEP_PROGRAM, point + 1, points, at.threads,
                                     at.threads == 1 ? "thread" : "threads", size);
    // snprintf returns the length it wanted, which can exceed the buffer: for 200 wanted, 159
    // bytes are written, without the terminating null.
    if (length > 0) (void)platform_write(PLATFORM_ERROR, text, std::min(static_cast<size_t>(length), sizeof text - 1));
    line.drawn_point = point;
}

void erase_progress(ProgressLine* line) {
    // If nothing was drawn, nothing is sent, so a standard error that is no terminal gets no
    // escape codes.
    if (line->drawn_point < 0) return;
    (void)platform_write(PLATFORM_ERROR, "\r\033[K", 4);
    // Makes a second call do nothing and lets a later draw_progress start afresh.
    line->drawn_point = -1;
}

