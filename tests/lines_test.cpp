// The line writer: the program's layouts, free-form joining and wrapping at
// 80 columns, CR LF after every line, and a failed write.
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "console/lines.h"
#include "support/scripted_platform.h"

namespace {

// Fixture around the scripted platform: a test writes through the line writer, the bytes collect
// in scripted::output, and lines() turns them into the strings to compare.
class LinesTest : public ::testing::Test {
protected:
    // The scripted state lives outside the fixture object, so a fresh fixture alone would not undo
    // the write failure that the last test sets up.
    void SetUp() override { scripted::reset(); }

    // The lines written so far, each checked to end in CR LF and to hold
    // no other control byte.
    std::vector<std::string> lines() {
        // Reading does not consume the output: each call splits all of it from the start, so a
        // test that writes case after case has to clear it in between.
        std::vector<std::string> result;
        const std::string& out = scripted::output;
        size_t start = 0;
        while (start < out.size()) {
            size_t end = out.find("\r\n", start);
            EXPECT_NE(end, std::string::npos) << "line without CR LF at the end of the output";
            // EXPECT_NE records the failure but does not leave the function. Without this break,
            // npos + 2 would wrap round to 1 and the loop would search the same tail forever.
            if (end == std::string::npos) break;
            std::string line = out.substr(start, end - start);
            // The search stops at CR LF pairs, so a lone CR or LF is still inside the line: "a\nb"
            // followed by CR LF fails here.
            EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
            result.push_back(line);
            // Steps over both bytes of the CR LF. A bare CR LF therefore gives one empty string,
            // while empty output gives no line at all.
            start = end + 2;
        }
        return result;
    }
};

using Lines = std::vector<std::string>;

// The numbers are right-aligned in fields of the layout's width: 18901234 gets two blanks to fill
// 10 columns, 432 one to fill 4. A number too wide for its field becomes asterisks, one per
// column: 10000 in 4 columns is ****, 10 in 1 column is *.
TEST_F(LinesTest, TheProgramsLayouts) {
    const struct {
        const LineLayout* layout;
        std::vector<LineValue> values;
        // Without the CR LF, which lines() takes off.
        const char* line;
    } cases[] = {
        {&LAYOUT_SIZE, {text_value("Array size = "), integer_value(18901234)}, " Array size =   18901234"},
        {&LAYOUT_SIZE, {text_value("Offset     = "), integer_value(0)}, " Offset     =          0"},
        {&LAYOUT_MEMORY, {text_value("The total memory requirement is "), integer_value(432), text_value(" MB")},
         " The total memory requirement is  432 MB"},
        {&LAYOUT_MEMORY, {text_value("The total memory requirement is "), integer_value(10000), text_value(" MB")},
         " The total memory requirement is **** MB"},
        {&LAYOUT_REPEAT, {text_value("You are running each test "), integer_value(10), text_value(" times")},
         " You are running each test  10 times"},
        {&LAYOUT_REPEAT, {text_value("The *best* time for each test is used")}, " The *best* time for each test is used"},
        {&LAYOUT_GRANULARITY,
         {text_value("Your clock granularity/precision appears to be "), integer_value(10000), text_value(" microseconds")},
         " Your clock granularity/precision appears to be  10000 microseconds"},
        {&LAYOUT_DIGITS, {text_value("Double precision appears to have "), integer_value(16), text_value(" digits of accuracy")},
         " Double precision appears to have 16 digits of accuracy"},
        {&LAYOUT_ASSUME, {text_value("Assuming "), integer_value(8), text_value(" bytes per DOUBLE PRECISION word")},
         " Assuming 8 bytes per DOUBLE PRECISION word"},
        {&LAYOUT_ASSUME, {text_value("Assuming "), integer_value(10), text_value(" bytes per DOUBLE PRECISION word")},
         " Assuming * bytes per DOUBLE PRECISION word"},
        {&LAYOUT_RULE, {text_value("----------------------------------------------")},
         "----------------------------------------------"},
        {&LAYOUT_RULE, {text_value("")}, ""},
        // An empty text writes nothing, so the space field before it does not
        // lengthen the line either.
        {&LAYOUT_REPEAT, {text_value("")}, ""},
        {&LAYOUT_MEMORY, {text_value("A"), integer_value(1), text_value("")}, " A   1"},
        {&LAYOUT_HEADER, {}, "Function     Rate (MB/s)  RMS time   Min time  Max time"},
        {&LAYOUT_ROW,
         {text_value("Copy:      "), double_value(2468.2995), double_value(0.12307), double_value(0.1225), double_value(0.125)},
         "Copy:       2468.2995      0.1231      0.1225      0.1250"},
        {&LAYOUT_ROW,
         {text_value("Triad:     "), double_value(std::numeric_limits<double>::infinity()), double_value(0.0),
          double_value(0.0), double_value(0.0)},
         "Triad:      Infinity       0.0000      0.0000      0.0000"},
    };
    for (const auto& c : cases) {
        scripted::output.clear();
        // The count may be 0, as for LAYOUT_HEADER, whose text comes from the layout alone.
        write_layout_line(*c.layout, c.values.data(), static_cast<int>(c.values.size()));
        // Compares the whole list, so an extra line fails too, and the empty LAYOUT_RULE text must
        // still give one empty line.
        EXPECT_EQ(lines(), Lines{c.line});
    }
}

TEST_F(LinesTest, ValuesLeftOverResumeAtTheLastRepeatGroup) {
    // Six doubles for a row: the fifth starts a new line at the repeat group.
    write_layout_line(LAYOUT_ROW, {text_value("Add:       "), double_value(1.0), double_value(2.0), double_value(3.0),
                                   double_value(4.0), double_value(5.0)});
    // 5.0000 is padded to 10 columns, the width of the first number's field and not the 12 of the
    // three after it: the layout resumes past the text field, at the first number.
    EXPECT_EQ(lines(), (Lines{"Add:           1.0000      2.0000      3.0000      4.0000", "    5.0000"}));
}

// A line that starts with text gets a leading blank, an integer takes 12 columns and a double 24.
// Text after a number is set off by one blank, so " microseconds" follows 23456 after two; text
// after text is joined with nothing between.
TEST_F(LinesTest, FreeFormJoining) {
    const struct {
        std::vector<LineValue> values;
        // Two lines where the text does not fit. Blank, 36 columns of text, 12 of integer and the
        // separating blank make 50; the 34 of " bytes per DOUBLE PRECISION number" would reach 84.
        // The separator stays at the end of the first line, and the next opens with its own blank
        // before the text's.
        Lines lines;
    } cases[] = {
        {{text_value("----------------------------------------------------")},
         {" ----------------------------------------------------"}},
        {{text_value("The tests below will each take a time on the order ")},
         {" The tests below will each take a time on the order "}},
        {{text_value("of "), integer_value(23456), text_value(" microseconds")}, {" of        23456  microseconds"}},
        {{text_value("   (= "), integer_value(2), text_value(" clock ticks)")}, {"    (=            2  clock ticks)"}},
        {{text_value("Your clock granularity appears to be less "), text_value("than one microsecond")},
         {" Your clock granularity appears to be less than one microsecond"}},
        {{text_value("Please enter the number of Bytes per DOUBLE PRECISION"), text_value(" number : ")},
         {" Please enter the number of Bytes per DOUBLE PRECISION number : "}},
        {{text_value("Your answer "), integer_value(5), text_value(" does not make sense.")},
         {" Your answer            5  does not make sense."}},
        {{text_value("Sum of a is = "), double_value(21798807938789062500.0)}, {" Sum of a is =   2.179880793878906E+019"}},
        {{text_value("You have manually entered a size of "), integer_value(8),
          text_value(" bytes per DOUBLE PRECISION number")},
         {" You have manually entered a size of            8 ", "  bytes per DOUBLE PRECISION number"}},
        {{text_value("You have manually entered a size of "), integer_value(INT32_MIN),
          text_value(" bytes per DOUBLE PRECISION number")},
         {" You have manually entered a size of  -2147483648 ", "  bytes per DOUBLE PRECISION number"}},
        {{text_value("")}, {" "}},
        {{integer_value(7), text_value("")}, {"           7 "}},
        {{}, {" "}},
        {{double_value(1.0)}, {"   1.00000000000000     "}},
    };
    for (const auto& c : cases) {
        scripted::output.clear();
        write_free_line(c.values.data(), static_cast<int>(c.values.size()));
        // Unlike in a layout, an empty text or no value at all still leaves the leading blank, so
        // those cases expect " ".
        EXPECT_EQ(lines(), c.lines);
    }
}

TEST_F(LinesTest, FreeFormWrapsAtEightyColumns) {
    // One integer field of 12 columns. Six make 72, and a seventh would end at column 84, so it
    // moves down whole.
    const std::string field = "           1";
    // The leading blank leaves 79 columns for text: 100 splits into 79 and 21, 80 into 79 and 1.
    // Named strings keep the c_str() pointers in the cases valid through the loop.
    const std::string hundred(100, 'x'), eighty(80, 'y');
    // With the leading blank, 40 + 39 fills exactly 80 columns, so even a single "z" after it
    // wraps; 40 + 41 would need 82.
    const std::string forty(40, 'a'), thirty_nine(39, 'b'), forty_one(41, 'c');
    const struct {
        const char* what;
        std::vector<LineValue> values;
        Lines lines;
    } cases[] = {
        {"numbers wrap whole: six 12-column fields fill 72 columns",
         std::vector<LineValue>(7, integer_value(1)),
         {field + field + field + field + field + field, field}},
        // A text longer than a line breaks at column 80, with a leading
        // blank on each line it starts.
        {"a text of 100", {text_value(hundred.c_str())}, {" " + std::string(79, 'x'), " " + std::string(21, 'x')}},
        {"a text of 80", {text_value(eighty.c_str())}, {" " + std::string(79, 'y'), " y"}},
        // A text that does not fit after others starts a line of its own;
        // one that fits exactly stays.
        {"a text that fits exactly",
         {text_value(forty.c_str()), text_value(thirty_nine.c_str()), text_value("z")},
         {" " + forty + thirty_nine, " z"}},
        {"a text that does not fit", {text_value(forty.c_str()), text_value(forty_one.c_str())},
         {" " + forty, " " + forty_one}},
        // A double needs 24 columns: after three integers and a blank-free
        // text of 20 it moves to the next line.
        {"a double after 57 columns",
         {integer_value(1), integer_value(2), integer_value(3), text_value("abcdefghijklmnopqrst"), double_value(1.0)},
         {"           1           2           3 abcdefghijklmnopqrst", "   1.00000000000000     "}},
    };
    for (const auto& c : cases) {
        scripted::output.clear();
        write_free_line(c.values.data(), static_cast<int>(c.values.size()));
        EXPECT_EQ(lines(), c.lines) << c.what;
    }
}

TEST_F(LinesTest, EachLineLeavesInOneWriteAndAFailedWriteEndsTheRun) {
    scripted::fail_output_with = EPIPE;
    // One write succeeds and the next fails. A writer that sent the text and its CR LF separately
    // would already fail on "first", outside the try block.
    scripted::output_writes_before_failure = 1;
    write_free_line({text_value("first")});
    try {
        // Long enough for two lines, so the run has to end at the first of them. The temporary
        // string lives until the call is over.
        write_free_line({text_value(std::string(100, 'x').c_str())});
        // Reached if the call returns; the scripted platform throws Exit where the program would
        // end, which lets the test go on and look at the output.
        FAIL() << "a failed write must end the run";
    } catch (const scripted::Exit& exit) {
        EXPECT_EQ(exit.status, 0xC0000026u);
    }
    // The line written before stays written; no part of the failed one.
    EXPECT_EQ(scripted::output, " first\r\n");
    const std::string expected =
        "membw: Broken pipe\r\n"
        "membw: severe (38): error during write, unit -1, file CONOUT$\r\n"
        "Image              PC        Routine            Line        Source             \r\n";
    // Compares the beginning alone, leaving open what follows the table's heading. A shorter error
    // output makes substr return less and the comparison fail, without throwing.
    EXPECT_EQ(scripted::error_output.substr(0, expected.size()), expected);
}

}  // namespace
