// The result formats' writers over a report made by hand: the terminal's
// columns, Markdown's escapes and rows, CSV's lines, and the options the
// table declares.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "core/formats.h"

namespace {

// The writer tests share this report. Its header carries a bar, stars and an indented second line
// so that Markdown's escapes have work to do, and its second record ends in an empty field.
Report sample() {
    Report report;
    report.header = "prog 1.0 on a|b: CPU *fast*\n  2 cores\n";
    report.tables.push_back(ReportTable{"Rates", {{"threads", 8}, {"Copy", 9}}, {{"1", "10.5"}, {"12", "2000.25"}}});
    report.footer = "\nL1d 32 KiB: 1.20 ns\n";
    report.document = {{"schema_version", 1}};
    report.fields = {"kernel", "threads"};
    report.records = {{"Copy", "1"}, {"Copy", ""}};
    return report;
}

// A column's width includes the gap before it: "threads" in width 8 gets one blank, "Copy" in
// width 9 gets five.
TEST(Formats, TheTerminalAlignsEachColumnToItsWidth) {
    EXPECT_EQ(report_text(sample()),
              "prog 1.0 on a|b: CPU *fast*\n  2 cores\n"
              "\nRates\n threads     Copy\n       1     10.5\n      12  2000.25\n"
              "\nL1d 32 KiB: 1.20 ns\n");
}

// The line break inside the header becomes a backslash break and the next line loses its indent;
// the column widths play no part here.
TEST(Formats, MarkdownHoldsTheSameCellsWithItsMarksEscaped) {
    EXPECT_EQ(report_markdown(sample()),
              "prog 1.0 on a\\|b: CPU \\*fast\\*\\\n2 cores\n"
              "\nRates\n"
              "\n| threads | Copy |\n| ---: | ---: |\n| 1 | 10.5 |\n| 12 | 2000.25 |\n"
              "\nL1d 32 KiB: 1.20 ns\n");
}

TEST(Formats, CsvIsAHeaderThenARecordPerLine) {
    // The empty field keeps its comma, so both records have two fields.
    EXPECT_EQ(report_csv(sample()), "kernel,threads\nCopy,1\nCopy,\n");
    EXPECT_EQ(report_json(sample()), "{\n  \"schema_version\": 1\n}\n");
}

TEST(Formats, AProgramDeclaresOnlyTheFormatsItWrites) {
    CLI::App app;
    ResultPaths paths;
    add_format_options(&app, 1u << FORMAT_JSON | 1u << FORMAT_MARKDOWN, &paths);
    EXPECT_NE(app.get_option_no_throw("--json"), nullptr);
    EXPECT_EQ(app.get_option_no_throw("--csv"), nullptr);
    // Read from the back, this gives --markdown the empty name and --json the "-", so only
    // --markdown is refused below.
    app.parse(std::vector<std::string>{"-", "--json", "", "--markdown"});  // last first, as CLI11 takes them
    EXPECT_EQ(paths.path[FORMAT_JSON], "-");
    std::string text;
    EXPECT_FALSE(format_paths_given(app, paths, &text));
    EXPECT_EQ(text, "--markdown needs a file name ('-' for standard output)");
}

}  // namespace
