// The result formats of the all-core programs, in one table: each format
// is one writer over a report (what a run made, as its program lays it out)
// and one option naming the file its result goes to. A new format is a
// writer and a line of FORMAT_TABLE (and its enum value); every program
// that offers it then declares, checks and writes it (core/outputs).
#ifndef MEMBW_CORE_FORMATS_H
#define MEMBW_CORE_FORMATS_H

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

// A column of a table for people: its heading and its cells right-aligned
// in width characters on the terminal.
struct ReportColumn {
    std::string heading;
    int width;
};

// A table for people: a title line above it, then the headings and a row of
// cells per line.
struct ReportTable {
    std::string title;
    std::vector<ReportColumn> columns;
    std::vector<std::vector<std::string>> rows;  // a cell per column
};

// What a run made, for every format: the text people read (a header naming
// the program, the machine and the run, the tables, the lines after them),
// the JSON document, and the records as CSV's fields.
struct Report {
    std::string header;                   // whole lines
    std::vector<ReportTable> tables;
    std::string footer;                   // whole lines after the tables, "" for none
    nlohmann::ordered_json document;
    std::vector<std::string> fields;      // the CSV's header
    std::vector<std::vector<std::string>> records;  // a value per field ("" for none)
};

enum ResultFormat { FORMAT_JSON, FORMAT_CSV, FORMAT_MARKDOWN, RESULT_FORMATS };
constexpr uint32_t EVERY_FORMAT = (1u << RESULT_FORMATS) - 1;

struct FormatEntry {
    const char* option;  // "--json"
    const char* what;    // for the option's help: "Write the results " + what + " to FILE"
    std::string (*write)(const Report& report);
};
extern const FormatEntry FORMAT_TABLE[];  // a line per ResultFormat, in its order

// Where the command line sends each format's result: "" none, "-" standard
// output, else a path (a file, or a stream of the process).
struct ResultPaths {
    std::string path[RESULT_FORMATS];
};

// The writers: the terminal's text, and the formats of FORMAT_TABLE.
std::string report_text(const Report& report);
std::string report_json(const Report& report);
std::string report_csv(const Report& report);
std::string report_markdown(const Report& report);

namespace CLI {
class App;
}

// The options of the formats in the bits of formats (1 << ResultFormat),
// their paths into *paths.
void add_format_options(CLI::App* app, uint32_t formats, ResultPaths* paths);
// After the parse: false with the complaint in *text when a format's option
// was given an empty path.
bool format_paths_given(const CLI::App& app, const ResultPaths& paths, std::string* text);

#endif
