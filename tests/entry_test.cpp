// The console integer entry, driven from memory: which typed texts give
// which value, which leave the target alone, which fail with which result,
// and how much of the input each entry consumes.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "console/entry.h"
#include "support/memory_input.h"
#include "support/scripted_platform.h"

namespace {

constexpr int32_t UNTOUCHED = 12345;

struct Case {
    std::string input;
    EntryResult result;
    int32_t value;          // the target afterwards
    std::string rest = "";  // input left unread afterwards (a failure may leave more)
    int fail_with = 0;      // the read after the last byte fails with this
};

constexpr EntryResult S = ENTRY_STORED;
constexpr EntryResult U = ENTRY_UNCHANGED;
constexpr EntryResult E24 = ENTRY_END_OF_FILE;
constexpr EntryResult E39 = ENTRY_READ_ERROR;
constexpr EntryResult E59 = ENTRY_SYNTAX_ERROR;
constexpr EntryResult E64 = ENTRY_CONVERSION_ERROR;
constexpr int32_t X = UNTOUCHED;

std::string repeated(char c, size_t n) { return std::string(n, c); }

// Runs of blanks and tabs of every length up to a few words, each ended by
// something that stops the skip or only resembles a blank.
void add_blank_runs(std::vector<Case>& all) {
    const Case ends[] = {
        {"8\n", S, 8},          {"\t8\n", S, 8},        {"\r\n8\n", S, 8},   {"\r8\n", E59, X},
        {"\xA0" "8\n", E59, X}, {"\x89" "8\n", E59, X}, {std::string("\0", 1) + "8\n", E59, X},
        {"\x1A\n", E59, X},    {"\n", E24, X},         {",\n", U, X},
    };
    for (size_t length = 1; length <= 24; ++length) {
        for (const char* run : {" ", "\t", " \t", "\t  "}) {
            std::string blanks;
            while (blanks.size() < length) blanks += run;
            blanks.resize(length);
            for (const Case& end : ends) all.push_back({blanks + end.input, end.result, end.value});
        }
    }
}

std::vector<Case> cases() {
    std::vector<Case> all = {
        // Integers, blanks around them, and what follows on the line.
        {"8\n", S, 8},
        {"  +8  \n", S, 8},
        {"\t8\n", S, 8},
        {"008\n", S, 8},
        {"-4\n", S, -4},
        {"-0\n", S, 0},
        {"8", S, 8},
        {"8\r\n", S, 8},
        {"8 9\n9\n", S, 8, "9\n"},
        {"8,9\n", S, 8},
        {"8/\n", S, 8},
        {"8)\n", S, 8},
        {"5\n8\n", S, 5, "8\n"},
        {"\n   \n\t\n4\n", S, 4},
        {"\r\n8\r\n7\r\n", S, 8, "7\r\n"},
        {repeated(' ', 10000) + "8\n", S, 8},
        {"2147483647\n", S, 2147483647},
        {"-2147483648\n", S, INT32_MIN},
        {"2147483648\n", E64, X},
        {"-2147483649\n", E64, X},
        {"99999999999999999999\n", E64, X},
        {"4+3\n", E64, X},
        // Null values, slashes and repeat forms.
        {",\n", U, X},
        {" ,8\n", U, X},
        {"/\n", U, X},
        {"/ 8\n9\n", U, X, "9\n"},
        {"(,8)\n", U, X},
        {"3*\n", U, X},
        {"8*\n", U, X},
        {"3* 8\n", U, X},
        {"3*,8\n", U, X},
        {"3*8\n", S, 8},
        {"0*8\n", S, 8},
        {"-2*8\n", S, 8},
        {"2*-8\n", S, -8},
        {"2*T\n", S, -1},
        {"2*/\n", U, X},
        {"2*3*4\n", S, 4},
        {"2**8\n", E59, X},
        {"*8\n", E59, X},
        {"2.5*8\n", E64, X},
        {"1e1*8\n", E64, X},
        {"99999999999*8\n", E64, X},
        // Pair forms.
        {"(8,0)\n", S, 8},
        {"( 8 , 0 )\n", S, 8},
        {"(8\n", S, 8},
        {"(\n\n 8\n", S, 8},
        {"((8\n", E59, X},
        {"()\n", E59, X},
        {")\n", E59, X},
        {"(\n", E24, X},
        // Decimal forms.
        {"4.5\n", S, 4},
        {"4.7\n", S, 4},
        {"-4.7\n", S, -4},
        {"8.\n", S, 8},
        {".5\n", S, 0},
        {"-.9\n", S, 0},
        {"1e1\n", S, 10},
        {"1q1\n", S, 10},
        {"1d2\n", S, 100},
        {"1E+02\n", S, 100},
        {"4e\n", S, 4},
        {".5e1\n", S, 5},
        {"1.0+2\n", S, 100},
        {"1.5-3\n", S, 0},
        {"7.99999999999999999\n", S, 8},
        {"1e-400\n", S, 0},
        {"0e99999999999\n", S, 0},
        {"0." + repeated('0', 3000) + "1e3002\n", S, 10},
        {"1e400\n", E64, X},
        {"1e99999999999\n", E64, X},
        {"1e2.5\n", E64, X},
        {"1+2.0\n", E64, X},
        {"1.0+2+3\n", E64, X},
        // The 32-bit range holds for decimal forms too (truncated value).
        {"2147483647.9\n", S, 2147483647},
        {"-2147483648.9\n", S, INT32_MIN},
        {"2147483648.0\n", E64, X},
        {"-2147483649.0\n", E64, X},
        {"3e9\n", E64, X},
        {"1e20\n", E64, X},
        {"-1e20\n", E64, X},
        // Truth values.
        {"T\n", S, -1},
        {"true\n", S, -1},
        {".t.\n", S, -1},
        {".TRUE.\n", S, -1},
        {"F\n", S, 0},
        {"four\n", S, 0},
        {"fred\n", S, 0},
        {".f\n", S, 0},
        // Syntax errors; nothing after the failing line is read.
        {"eight\n", E59, X},
        {"x\n", E59, X},
        {"0x10\n", E59, X},
        {"8x\n9\n", E59, X, "9\n"},
        {"8;\n", E59, X},
        {"1_000\n", E59, X},
        {"8\r\r\n", E59, X},
        {"8\f\n", E59, X},
        {"+-4\n", E59, X},
        {"4..\n", E59, X},
        {"1.2.3\n", E59, X},
        {"4e1e1\n", E59, X},
        {"e1\n", E59, X},
        {".e1\n", E59, X},
        {"-e1\n", E59, X},
        {"-\n", E59, X},
        {".\n", E59, X},
        {".", E59, X},
        {"4-\n", E59, X},
        {"1.0e+\n", E59, X},
        // Delimited text: never a value, and it may span lines.
        {"'8'\n", E64, X},
        {"''\n", E64, X},
        {"\"8\"\n", E64, X},
        {"'it''s'\n", E64, X},
        {"'abc\ndef'\n5\n", E64, X, "5\n"},
        {"'abc'\n8\n", E64, X, "8\n"},
        {"'ab''\ncd' 7\n8\n", E64, X, "8\n"},
        {"'abc", E24, X},
        {"'abc\n\x1a\n8\n", E24, X, "8\n"},
        {"'" + repeated('a', 2049) + "'\n", E64, X},
        {"'" + repeated('a', 2050) + "'\n", E59, X},
        {"'" + repeated('a', 2000) + "\n" + repeated('a', 49) + "'\n", E64, X},
        {"'" + repeated('a', 2000) + "\n" + repeated('a', 50) + "'\n7\n", E59, X, "7\n"},
        {"'" + repeated('\'', 4098) + "'\n", E64, X},
        // End of input.
        {"", E24, X},
        {"\n  \n\t\n", E24, X},
        {"\x1a", E24, X},
        {"\x1a\n8\n", E24, X, "8\n"},
        {"\x1a\r\n8\n", E24, X, "8\n"},
        {" \x1a\n", E59, X},
        {"\x1a" "8\n", E59, X},
        {"\x1a\r8\n", E59, X},
        {"\x1a\x1a\n", E59, X},
        // Numbers of any length: leading zeros passed over, digits past
        // those kept counted, the exponent against them.
        {repeated('0', 5000) + "8\n", S, 8},
        {"-" + repeated('0', 5000) + "2147483648\n", S, INT32_MIN},
        {repeated('0', 5000) + "2147483648\n", E64, X},
        {"1" + repeated('0', 5000) + "\n", E64, X},
        {"1" + repeated('0', 5000) + "e-5000\n", S, 1},
        {"1" + repeated('0', 5000) + ".-4999\n", S, 10},
        {"-1" + repeated('0', 5000) + ".5d-5000\n", S, -1},
        {"0." + repeated('0', 5000) + "7e5001\n", S, 7},
        {repeated('0', 5000) + "." + repeated('0', 5000) + "\n", S, 0},
        {"0e" + repeated('9', 5000) + "\n", S, 0},
        {"1e-" + repeated('9', 5000) + "\n", S, 0},
        {"1e" + repeated('0', 5000) + "9\n", S, 1000000000},
        {"1e" + repeated('9', 5000) + "\n", E64, X},
        {"7." + repeated('9', 5000) + "\n", S, 8},
        {"2147483647." + repeated('9', 5000) + "\n", E64, X},
        {"-2147483648." + repeated('9', 5000) + "\n", E64, X},
        {"123456789" + repeated('1', 5000) + "e-5000\n", S, 123456789},
        // Rounding decided past the 50th digit: 1 - 2^-54 lies halfway
        // between the double below 1 and 1 itself.
        {"0.999999999999999944488848768742172978818416595458984375\n", S, 1},
        {"0.999999999999999944488848768742172978818416595458984374" + repeated('9', 100) + "\n", S, 0},
        {"0.999999999999999944488848768742172978818416595458984375" + repeated('0', 100) + "1\n", S, 1},
        // Failed reads, and no read once the line has ended.
        {"", E39, X, "", EIO},
        {"8", E39, X, "", EIO},
        {"'abc\n", E39, X, "", EIO},
        {"8\n", S, 8, "", EIO},
        {"\n\n", E39, X, "", EIO},
    };
    add_blank_runs(all);
    return all;
}

std::string printable(const std::string& text) {
    std::string shown;
    for (unsigned char c : text.substr(0, 40)) {
        if (c >= 0x20 && c < 0x7F) {
            shown += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            shown += escape;
        }
    }
    return text.size() > 40 ? shown + "... (" + std::to_string(text.size()) + " bytes)" : shown;
}

TEST(Entry, EveryFormInEveryChunking) {
    for (const Case& c : cases()) {
        // Whole lines, single bytes, and chunks that split CR LF pairs.
        for (size_t chunk : {0, 1, 2, 7}) {
            SCOPED_TRACE("input \"" + printable(c.input) + "\", chunk " + std::to_string(chunk));
            MemoryInput in{c.input.data(), c.input.size(), 0, chunk, c.fail_with, 0};
            const ByteSource source = memory_source(&in);
            int32_t target = UNTOUCHED;
            int error = 0;
            EXPECT_EQ(scan_free_integer(source, &target, &error), c.result);
            EXPECT_EQ(target, c.value);
            if (c.result == ENTRY_READ_ERROR) {
                EXPECT_EQ(error, c.fail_with);
            }
            // A value's line is consumed to its end; a failure stops where
            // it is found, and never reads past its line.
            if (c.result == ENTRY_STORED || c.result == ENTRY_UNCHANGED || c.result == ENTRY_END_OF_FILE ||
                c.result == ENTRY_READ_ERROR) {
                EXPECT_EQ(printable(c.input.substr(in.position)), printable(c.rest));
            } else {
                EXPECT_LE(in.position, c.input.size() - c.rest.size());
            }
        }
    }
}

TEST(Entry, SecondEntryStartsOnTheNextLine) {
    const std::string input = "8 9\n3*\n7";
    MemoryInput in{input.data(), input.size(), 0, 0, 0, 0};
    const ByteSource source = memory_source(&in);
    int32_t target = 0;
    int error = 0;
    EXPECT_EQ(scan_free_integer(source, &target, &error), ENTRY_STORED);
    EXPECT_EQ(target, 8);
    EXPECT_EQ(scan_free_integer(source, &target, &error), ENTRY_UNCHANGED);
    EXPECT_EQ(target, 8);
    EXPECT_EQ(scan_free_integer(source, &target, &error), ENTRY_STORED);
    EXPECT_EQ(target, 7);
    EXPECT_EQ(scan_free_integer(source, &target, &error), ENTRY_END_OF_FILE);
}

// A blank line far longer than any buffer is skipped as it arrives.
TEST(Entry, LongBlankLineIsSkippedWhileItArrives) {
    const std::string input = repeated(' ', 50u * MEMBW_INPUT_CHUNK) + "\t 8 \n";
    MemoryInput in{input.data(), input.size(), 0, 0, 0, 0};
    int32_t target = 0;
    int error = 0;
    EXPECT_EQ(scan_free_integer(memory_source(&in), &target, &error), ENTRY_STORED);
    EXPECT_EQ(target, 8);
    EXPECT_GE(in.reads, 50);
}

// Standard input that goes on without end after its first bytes, as
// /dev/zero or an endless pipe does: the rest never has an LF.
struct EndlessInput {
    std::string start;
    size_t position;
    size_t chunk;       // 0: as much as the reader asks for
    int endless_reads;  // reads that reached the endless part
};

long read_endless_input(void* context, char* buffer, size_t capacity, int* error) {
    EndlessInput& in = *static_cast<EndlessInput*>(context);
    const size_t limit = in.chunk != 0 && in.chunk < capacity ? in.chunk : capacity;
    size_t n = 0;
    for (; n < limit && in.position < in.start.size(); ++n) buffer[n] = in.start[in.position++];
    if (n < limit) {
        if (++in.endless_reads > 1000) {  // waited for a line end that never comes
            *error = ETIMEDOUT;
            return -1;
        }
        for (; n < limit; ++n) buffer[n] = 'z';
    }
    return static_cast<long>(n);
}

// A failure is reported where it is found, without waiting for the line to
// end: nothing past the character that decides it is asked for.
TEST(Entry, FailureDoesNotWaitForTheLineEnd) {
    const struct {
        std::string start;  // the last character decides the failure
        EntryResult result;
    } cases[] = {
        {"x", E59},  {"8x", E59},  {"  )", E59},        {"((", E59},
        {"2**", E59}, {"'" + repeated('a', 2050), E59}, {"'8' ", E64},
        {"'abc'x", E64}, {"2147483648 ", E64}, {"1e400,", E64}, {"3e9/", E64},
    };
    for (const auto& c : cases) {
        for (size_t chunk : {0, 1}) {
            SCOPED_TRACE("input \"" + printable(c.start) + "\", chunk " + std::to_string(chunk));
            EndlessInput in{c.start, 0, chunk, 0};
            int32_t target = UNTOUCHED;
            int error = 0;
            EXPECT_EQ(scan_free_integer(ByteSource{read_endless_input, &in}, &target, &error), c.result);
            EXPECT_EQ(target, UNTOUCHED);
            if (chunk == 1) {
                EXPECT_EQ(in.endless_reads, 0);
            } else {
                EXPECT_LE(in.endless_reads, 1);
            }
        }
    }
}

// read_free_integer on standard input: stores, or ends the process with the
// message for unit -4.
TEST(Entry, StandardInputFailuresEndTheProcess) {
    scripted::reset();
    scripted::input = "  7\n";
    int32_t target = 0;
    read_free_integer(&target);
    EXPECT_EQ(target, 7);

    struct Failure {
        std::string input;
        int fail_with;
        uint32_t status;
        std::string message;
    } failures[] = {
        {"", 0, 0xC0000018u, "membw: severe (24): end-of-file during read, unit -4, file CONIN$\r\n"},
        {"x\n", 0, 0xC000003Bu, "membw: severe (59): list-directed I/O syntax error, unit -4, file CONIN$\r\n"},
        {"'8'\n", 0, 0xC0000040u, "membw: severe (64): input conversion error, unit -4, file CONIN$\r\n"},
        {"", EISDIR, 0xC0000027u,
         "membw: Is a directory\r\nmembw: severe (39): error during read, unit -4, file CONIN$\r\n"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.message);
        scripted::reset();
        scripted::input = f.input;
        scripted::fail_input_with = f.fail_with;
        target = UNTOUCHED;
        try {
            read_free_integer(&target);
            ADD_FAILURE() << "returned";
        } catch (const scripted::Exit& exit) {
            EXPECT_EQ(exit.status, f.status);
            EXPECT_FALSE(exit.interrupted);
        }
        EXPECT_EQ(target, UNTOUCHED);
        EXPECT_EQ(scripted::error_output.substr(0, f.message.size()), f.message);
        EXPECT_EQ(scripted::output, "");
    }
}

}  // namespace
