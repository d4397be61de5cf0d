// The Windows platform layer against real pipes and files: whole writes,
// failed writes to a pipe without reader, input never read past an LF,
// the end of the input, error texts and the traceback of the caller.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

#include <windows.h>

namespace {

// Standard input or output replaced for one test.
class StandardHandle {
public:
    // The old handle is saved before the replacement goes in, and the destructor puts it back.
    // Neither handle is closed here, so the replacement's owner has to outlive this object. The
    // tests declare it after the Pipe, and so the standard handle is restored before the pipe's
    // ends close.
    StandardHandle(DWORD which, HANDLE replacement) : which_(which), saved_(GetStdHandle(which)) {
        SetStdHandle(which_, replacement);
    }
    ~StandardHandle() { SetStdHandle(which_, saved_); }

private:
    DWORD which_;
    HANDLE saved_;
};

// Owns both ends. Closing an end also nulls it, so a test can close one early and the destructor
// will not close it again.
struct Pipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    Pipe() { EXPECT_TRUE(CreatePipe(&read, &write, nullptr, 0)); }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read != nullptr) CloseHandle(read);
        read = nullptr;
    }
    void close_write() {
        if (write != nullptr) CloseHandle(write);
        write = nullptr;
    }
    // The tests send before anything reads, on the same thread, so the bytes must fit the pipe's
    // buffer or the write would block. A failed ASSERT leaves only this helper, not the calling
    // test.
    void send(const std::string& bytes) {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(write, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        ASSERT_EQ(written, bytes.size());
    }
};

// Every read of standard input until its end, one string per read.
std::vector<std::string> read_all_input(size_t capacity) {
    std::vector<std::string> reads;
    char buffer[256];
    for (int guard = 0; guard < 100; ++guard) {
        int error = 0;
        long got = platform_read_input(buffer, capacity, &error);
        EXPECT_GE(got, 0) << "error " << error;
        if (got <= 0) break;
        reads.emplace_back(buffer, static_cast<size_t>(got));
    }
    return reads;
}

// 01:02:03.004 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004.
long long milliseconds_of_day(int hour, int minute, int second, long millisecond) {
    return ((hour * 60LL + minute) * 60 + second) * 1000 + millisecond;
}

// The fine clock: the local time of day as GetLocalTime has it, in steps
// finer than its milliseconds.
TEST(Win32Clock, FineTimeIsTheLocalTimeInFinerSteps) {
    bool finer_than_a_millisecond = false;
    // One reading with a remainder below the millisecond is enough. A clock with only whole
    // milliseconds would give multiples of 1000000 on each try and fail after the loop.
    for (int i = 0; i < 100000 && !finer_than_a_millisecond; ++i) {
        PlatformFineTime now;
        platform_local_time_fine(&now);
        ASSERT_GE(now.nanosecond, 0);
        ASSERT_LT(now.nanosecond, 1000000000);
        finer_than_a_millisecond = now.nanosecond % 1000000 != 0;
    }
    EXPECT_TRUE(finer_than_a_millisecond);

    // The fine reading is taken between two coarse ones, so it can be checked without knowing the
    // time. The loop repeats only when the day's count fell back between them.
    for (;;) {
        PlatformTime before, after;
        PlatformFineTime fine;
        platform_local_time(&before);
        platform_local_time_fine(&fine);
        platform_local_time(&after);
        const long long first = milliseconds_of_day(before.hour, before.minute, before.second, before.millisecond);
        const long long last = milliseconds_of_day(after.hour, after.minute, after.second, after.millisecond);
        if (last < first) continue;  // local midnight in between
        const long long between = milliseconds_of_day(fine.hour, fine.minute, fine.second, fine.nanosecond / 1000000);
        // The coarse clock may lag the precise one by one of its ticks.
        EXPECT_GE(between, first);
        EXPECT_LE(between, last + 100);
        break;
    }
}

TEST(Win32Write, LineArrivesWholeInOneWrite) {
    Pipe pipe;
    StandardHandle output(STD_OUTPUT_HANDLE, pipe.write);
    const std::string line = " Array size =   18901234\r\n";
    ASSERT_EQ(platform_write(PLATFORM_OUTPUT, line.data(), line.size()), 0);
    char buffer[64];
    DWORD got = 0;
    // The line is 26 bytes, so the 64-byte buffer takes it whole in a single read.
    ASSERT_TRUE(ReadFile(pipe.read, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), line);
}

TEST(Win32Write, PipeWithoutReaderIsAFailedWrite) {
    Pipe pipe;
    // This is the pipe's only read end, so the write below has nobody left to receive it.
    pipe.close_read();
    StandardHandle output(STD_OUTPUT_HANDLE, pipe.write);
    const int error = platform_write(PLATFORM_OUTPUT, "x\r\n", 3);
    EXPECT_TRUE(error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) << error;
}

TEST(Win32Write, MissingHandleIsAFailedWrite) {
    StandardHandle output(STD_OUTPUT_HANDLE, INVALID_HANDLE_VALUE);
    EXPECT_NE(platform_write(PLATFORM_OUTPUT, "x\r\n", 3), 0);
}

TEST(Win32Input, PipeIsReadLineByLineUpToItsEnd) {
    Pipe pipe;
    pipe.send("5\r\n\n8 9\nrest");
    // With the writer gone, the drained pipe reports its end. Left open, the read after "rest"
    // would wait for more bytes.
    pipe.close_write();
    StandardHandle input(STD_INPUT_HANDLE, pipe.read);
    std::string all;
    for (const std::string& read : read_all_input(256)) {
        const size_t lf = read.find('\n');
        // The first LF must be the read's last byte: "5\r\n\n" would fail, with its LF at 2 and
        // its last byte at 3. A read without LF passes, as "rest" needs.
        EXPECT_TRUE(lf == std::string::npos || lf == read.size() - 1) << "a read went past an LF: " << read;
        all += read;
    }
    EXPECT_EQ(all, "5\r\n\n8 9\nrest");
}

TEST(Win32Input, PipeKeepsWhatFollowsTheLine) {
    Pipe pipe;
    pipe.send("8\nfor the next reader\n");
    StandardHandle input(STD_INPUT_HANDLE, pipe.read);
    std::string line;
    char buffer[256];
    int error = 0;
    // The write end is still open, so the loop must stop at the LF and not wait for an end. A line
    // may arrive in several pieces.
    while (line.find('\n') == std::string::npos) {
        long got = platform_read_input(buffer, sizeof buffer, &error);
        ASSERT_GT(got, 0);
        line.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_EQ(line, "8\n");
    DWORD got = 0;
    // Reads the pipe directly, past the platform layer: bytes that layer had taken ahead and kept
    // would be missing here.
    ASSERT_TRUE(ReadFile(pipe.read, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "for the next reader\n");
}

TEST(Win32Input, EmptyPipeWithoutWriterIsTheEnd) {
    Pipe pipe;
    pipe.close_write();
    StandardHandle input(STD_INPUT_HANDLE, pipe.read);
    EXPECT_TRUE(read_all_input(256).empty());
}

TEST(Win32Input, FileIsReadLineByLineAndLeftJustAfterEachLine) {
    char folder[MAX_PATH];
    char path[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof folder, folder), 0u);
    ASSERT_NE(GetTempFileNameA(folder, "mbw", 0, path), 0u);
    // GetTempFileNameA has already created the file, so CREATE_ALWAYS opens it again, emptied.
    // Closing the handle deletes it.
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const std::string contents = "5\r\n8\nlast";
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr));
    LARGE_INTEGER start{};
    // The write left the file pointer at the end, at byte 9, so it has to go back before the file
    // can serve as input.
    ASSERT_TRUE(SetFilePointerEx(file, start, nullptr, FILE_BEGIN));
    {
        StandardHandle input(STD_INPUT_HANDLE, file);
        char buffer[256];
        int error = 0;
        ASSERT_EQ(platform_read_input(buffer, sizeof buffer, &error), 3);
        EXPECT_EQ(std::string(buffer, 3), "5\r\n");
        LARGE_INTEGER zero{};
        LARGE_INTEGER position{};
        // A move by zero from the current position only reports it. It must be 3, just after
        // "5\r\n", although the buffer had room for the whole file.
        ASSERT_TRUE(SetFilePointerEx(file, zero, &position, FILE_CURRENT));
        EXPECT_EQ(position.QuadPart, 3);
        std::string rest;
        // With room for two bytes, "last" needs at least two reads, so this covers lines longer
        // than the buffer.
        for (const std::string& read : read_all_input(2)) {
            EXPECT_LE(read.size(), 2u);
            rest += read;
        }
        EXPECT_EQ(rest, "8\nlast");
    }
    CloseHandle(file);
}

TEST(Win32ErrorText, SystemTextWithoutLineEndAndCutToFit) {
    char text[200];
    const size_t n = platform_error_text(ERROR_BROKEN_PIPE, text, sizeof text);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::strlen(text), n);
    EXPECT_EQ(std::strpbrk(text, "\r\n"), nullptr) << text;

    char small[5];
    // Five bytes hold four characters and the terminator, and the returned length leaves the
    // terminator out.
    EXPECT_EQ(platform_error_text(ERROR_BROKEN_PIPE, small, sizeof small), 4u);
    EXPECT_EQ(std::string(small), std::string(text, 4));
}

TEST(Win32ErrorText, NumberWithoutTextIsNamed) {
    char text[200];
    // 0x2FFFFFFF is 805306367 in decimal, the form the fallback text uses.
    platform_error_text(0x2FFFFFFF, text, sizeof text);
    EXPECT_STREQ(text, "system error 805306367");
}

// Kept out of line so that it has a frame and an address of its own, which the test compares with
// the first entry.
__attribute__((noinline)) int trace_from_here(PlatformFrame* frames, int max) {
    int count = platform_backtrace(nullptr, frames, max);
    __asm__ volatile("" ::: "memory");  // keeps the call from becoming a jump
    return count;
}

TEST(Win32Backtrace, StartsAtTheCallerInsideThisImage) {
    PlatformFrame frames[20];
    const int count = trace_from_here(frames, 20);
    ASSERT_GE(count, 2);
    EXPECT_STREQ(frames[0].image, "win32_platform_test.exe");
    // The return address itself, inside the caller.
    const uintptr_t caller = reinterpret_cast<uintptr_t>(&trace_from_here);
    EXPECT_GT(frames[0].address, caller);
    // The bound holds only while trace_from_here stays shorter than 256 bytes.
    EXPECT_LT(frames[0].address, caller + 256);
    // The stack has at least two frames, as checked above, so a count of 1 shows that the limit is
    // kept.
    EXPECT_EQ(platform_backtrace(nullptr, frames, 1), 1);
}

}  // namespace
