/*
 * Turns one Report into terminal text, JSON, CSV or Markdown, and ties three of these to
 * command-line options through a table. Each renderer reads its own part of the Report: the
 * terminal and Markdown forms share header, tables and footer, JSON uses the document, and CSV
 * uses fields and records. The options are registered before parsing and checked for an empty file
 * name after it, both by the same format index.
 */
#include "core/formats.h"

#include <CLI/CLI.hpp>

// A row's position is its format number: it selects the bit in a formats mask and the slot in
// ResultPaths, so a new row must stand where its ResultFormat value says.
const FormatEntry FORMAT_TABLE[] = {
    {"--json", "as JSON", report_json},
    {"--csv", "as CSV", report_csv},
    {"--markdown", "as Markdown (the terminal's tables, GitHub-flavoured)", report_markdown},
};
static_assert(sizeof FORMAT_TABLE / sizeof FORMAT_TABLE[0] == RESULT_FORMATS, "a line of FORMAT_TABLE per ResultFormat");

namespace {

// text right-aligned in width characters (never cut).
std::string aligned(const std::string& text, int width) {
    // A negative width counts as 0, so the conversion to size_t cannot wrap to a huge padding.
    const size_t room = width > 0 ? static_cast<size_t>(width) : 0;
    return text.size() >= room ? text : std::string(room - text.size(), ' ') + text;
}

std::string terminal_line(const ReportTable& table, const std::vector<std::string>& cells) {
    std::string line;
    // No separator is added: the gap between columns comes from the widths alone. Cells past the
    // last column are dropped, and a short row just ends early.
    for (size_t i = 0; i < cells.size() && i < table.columns.size(); ++i) line += aligned(cells[i], table.columns[i].width);
    return line + "\n";
}

std::string joined(const std::vector<std::string>& values, const char* separator) {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) text += (i == 0 ? "" : separator) + values[i];
    return text;
}

// text with its leading blanks taken away and Markdown's marks escaped, so
// that it reads as plain text in a paragraph or a cell.
std::string markdown_text(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    std::string plain;
    // Text of nothing but blanks starts at its end, so the loop is skipped and the result is
    // empty.
    for (size_t i = first == std::string::npos ? text.size() : first; i < text.size(); ++i) {
        // An unescaped | would split a table cell; "a|b" becomes "a\|b".
        if (std::string("\\`*_[]<>|#~").find(text[i]) != std::string::npos) plain += '\\';
        plain += text[i];
    }
    while (!plain.empty() && plain.back() == ' ') plain.pop_back();
    return plain;
}

// Whole lines as one paragraph, each kept on a line of its own (a
// backslash at a line's end breaks it); "" for none.
std::string markdown_paragraph(const std::string& lines) {
    std::vector<std::string> kept;
    size_t start = 0;
    while (start < lines.size()) {
        size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        const std::string line = markdown_text(lines.substr(start, end - start));
        // Blank lines are dropped because one would end the paragraph: "A\n\nB\n" gives A, a
        // backslash, a line break, then B.
        if (!line.empty()) kept.push_back(line);
        start = end + 1;
    }
    return kept.empty() ? std::string() : joined(kept, "\\\n") + "\n";
}

std::string markdown_row(const std::vector<std::string>& cells) {
    std::string row = "|";
    for (const std::string& cell : cells) row += " " + markdown_text(cell) + " |";
    return row + "\n";
}

}  // namespace

std::string report_text(const Report& report) {
    std::string text = report.header;
    for (const ReportTable& table : report.tables) {
        text += "\n";
        if (!table.title.empty()) text += table.title + "\n";
        std::vector<std::string> headings;
        for (const ReportColumn& column : table.columns) headings.push_back(column.heading);
        // Headings take the same path as rows, so both align to the same widths.
        text += terminal_line(table, headings);
        for (const std::vector<std::string>& row : table.rows) text += terminal_line(table, row);
    }
    return text + report.footer;
}

std::string report_json(const Report& report) {
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character;
    // the default handler would throw.
    return report.document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string report_csv(const Report& report) {
    std::string text = joined(report.fields, ",") + "\n";
    for (const std::vector<std::string>& record : report.records) text += joined(record, ",") + "\n";
    return text;
}

std::string report_markdown(const Report& report) {
    std::string text = markdown_paragraph(report.header);
    for (const ReportTable& table : report.tables) {
        const std::string title = markdown_paragraph(table.title);
        if (!title.empty()) text += "\n" + title;
        std::vector<std::string> headings;
        std::string rule = "|";
        for (const ReportColumn& column : table.columns) {
            headings.push_back(column.heading);
            rule += " ---: |";  // numbers, right-aligned as on the terminal
        }
        text += "\n" + markdown_row(headings) + rule + "\n";
        for (const std::vector<std::string>& row : table.rows) text += markdown_row(row);
    }
    const std::string footer = markdown_paragraph(report.footer);
    // The empty line ends the last table, otherwise the footer would be read as another row of it.
    return footer.empty() ? text : text + "\n" + footer;
}

// Bit i of formats offers row i: 5 (binary 101) offers --json and --markdown. The options keep
// references to the strings in *paths, which must therefore outlive the parsing.
void add_format_options(CLI::App* app, uint32_t formats, ResultPaths* paths) {
    for (int format = 0; format < RESULT_FORMATS; ++format) {
        if ((formats >> format & 1) == 0) continue;
        app->add_option(FORMAT_TABLE[format].option, paths->path[format],
                        std::string("Write the results ") + FORMAT_TABLE[format].what + " to FILE ('-': standard output)")
            ->type_name("FILE");
    }
}

bool format_paths_given(const CLI::App& app, const ResultPaths& paths, std::string* text) {
    for (int format = 0; format < RESULT_FORMATS; ++format) {
        const char* option = FORMAT_TABLE[format].option;
        // The null test comes first because count throws for an option that was not registered. An
        // option that was left out passes; one given with an empty name stops the check.
        if (app.get_option_no_throw(option) == nullptr || app.count(option) == 0 || !paths.path[format].empty())
            continue;
        *text = std::string(option) + " needs a file name ('-' for standard output)";
        return false;
    }
    return true;
}
