// The report as people read it: one self-contained HTML page (inline SVG
// charts, a table under each, no script, nothing fetched), drawn from the
// JSON document alone; and two documents laid side by side.
#ifndef MEMBW_REPORT_PAGE_H
#define MEMBW_REPORT_PAGE_H

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// The page of one analysed document.
std::string report_page(const nlohmann::ordered_json& document);

// The run's conditions in one sentence, from the document's "conditions"
// (none when it has none): "Measured on 4 of 15 processing units, load
// 3.2 when it started and 5.1 when it ended (9 tasks runnable), a KVM guest,
// transparent huge pages madvise, clock source tsc."
std::string conditions_sentence(const nlohmann::ordered_json& document);

// What a terminal shows once the page is written: the summary's lines, the
// conditions and where the page is, as plain text.
std::string terminal_summary(const nlohmann::ordered_json& document, const std::string& page_path);

// One line of a comparison: a figure of both documents and their ratio.
struct ComparisonRow {
    std::string part;    // "L1", "memory", "scaling", ...
    std::string figure;  // "Read, 1 thread", "latency", ...
    std::string unit;    // "MB/s", "ns", "threads"
    double a;
    double b;
    double spread;  // the run-to-run spread of both together, as a share; < 0: not measured
    // Whether b differs from a by more than that spread and the floor under it.
    bool beyond_spread;
    // 'A' or 'B': a level found in that run only (figure: the sizes it
    // spans, no values); 0: a figure of both.
    char only;
};

// The figures both documents have, level by level and kernel by kernel
// (levels paired by the sizes they span, a level of one run only named as
// such), then memory's scaling.
std::vector<ComparisonRow> compare_documents(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

// The comparison as a table for standard output, and as a page.
std::string comparison_table(const std::string& a_name, const std::string& b_name,
                             const nlohmann::ordered_json& a, const nlohmann::ordered_json& b,
                             const std::vector<ComparisonRow>& rows);
std::string comparison_page(const std::string& a_name, const std::string& b_name, const nlohmann::ordered_json& a,
                            const nlohmann::ordered_json& b, const std::vector<ComparisonRow>& rows);

#endif
