/*
 * Turns the results of a measuring run, held as one JSON document, into an HTML page and a short
 * terminal text, and sets two such documents side by side as a terminal table or a page. The page
 * builders append to one string from top to bottom, so the order of the statements is the order of
 * the output. Tables and the charts beside them are filled from the same points of the document. A
 * comparison takes two steps: compare_documents pairs the figures of both runs into rows, and the
 * two comparison writers only lay those rows out. Helpers that return plain text leave escaping to
 * whoever writes it out, because a page and a terminal need different treatment.
 */
#include "report/page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "config.h"
#include "core/texts.h"
#include "report/document.h"
#include "report/analysis.h"
#include "report/svg.h"

namespace {

using Json = nlohmann::ordered_json;

// page_start puts these rules inside every page, so a saved page needs no stylesheet beside it.
// The class names are a contract with the code below: "text" comes from cell and head, "doubtful"
// from figure_cell, "note" from the levels table and "beyond" from comparison_page. Renaming one
// here alone silently drops its look.
const char* const STYLE =
    "body{font-family:sans-serif;max-width:60em;margin:1em auto;padding:0 1em;color:#222;line-height:1.4}"
    "h1{font-size:1.5em;margin-bottom:0.2em}h2{font-size:1.2em;margin-top:1.6em;border-bottom:1px solid #ccc}"
    "table{border-collapse:collapse;margin:0.5em 0 1em;font-size:0.9em}"
    "th,td{border:1px solid #ccc;padding:0.15em 0.5em;text-align:right}th{background:#f2f2f2}"
    "td.text,th.text{text-align:left}.summary li{margin:0.2em 0}.note{color:#8a4b00}"
    "figure{margin:1em 0}figcaption{font-size:0.9em;color:#555}svg.chart{width:100%;height:auto;max-width:720px}"
    ".beyond{font-weight:bold;color:#a00}td.doubtful{color:#a00;text-decoration:line-through dotted}"
    "@media print{body{max-width:none}figure,table{break-inside:avoid}h2{break-after:avoid}}";

// The layout must hold exactly one conversion for a double; a literal percent sign is written as
// %%, so 3.4 with "%.1f %%" gives "3.4 %". snprintf never writes past the buffer: a result longer
// than 47 characters is cut.
std::string number(double value, const char* layout) {
    char text[48];
    std::snprintf(text, sizeof text, layout, value);
    return text;
}

std::string mbs(double value) { return number(value, "%.0f"); }

// Takes plain text and escapes it, so markup passed in would appear as characters. Cells that need
// an entity or another class, as in figure_cell, have to write their own td. Numbers keep the
// default right alignment; left is for words.
std::string cell(const std::string& text, bool left = false) {
    return std::string(left ? "<td class=\"text\">" : "<td>") + escaped(text) + "</td>";
}
std::string head(const std::string& text, bool left = false) {
    return std::string(left ? "<th class=\"text\">" : "<th>") + escaped(text) + "</th>";
}

// Leaves the body element open: the caller appends its content and must close both body and html
// itself.
std::string page_start(const std::string& title) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
           escaped(title) + "</title>\n<style>" + STYLE + "</style>\n</head>\n<body>\n";
}

// One kernel can appear twice, with ordinary and with non-temporal stores; the suffix is what
// keeps the two apart in legends and table heads.
std::string series_name(const Json& series) {
    return series["kernel"].get<std::string>() + (series["stores"] == "nt" ? " (non-temporal)" : "");
}

// The hwloc caches' sizes as marks on a chart of bytes; all_threads the
// count that shares the curve (a private cache counts once per thread).
std::vector<ChartMark> cache_marks(const Json& machine, int threads) {
    std::vector<ChartMark> marks;
    for (const Json& cache : machine["caches"]) {
        // The curves show data being read and written, which an instruction cache does not hold,
        // so its size would mark nothing on them.
        if (cache["kind"] == "instruction") continue;
        const int sharing = cache["cores_sharing"].get<int>();
        // Division rounded up: the number of caches the threads occupy when they fill one before
        // starting the next. With 2 cores sharing a cache, 4 threads give (4 + 1) / 2 = 2 copies
        // and 5 threads give 3. The divisor means cores_sharing must be at least 1.
        const int copies = std::max(1, (threads + sharing - 1) / sharing);
        // No more copies count than the machine has. With 16 threads on 8 private caches the mark
        // stands at 8 times one cache's size, not 16.
        const int64_t bytes = cache["bytes"].get<int64_t>() * std::min(copies, cache["count"].get<int>());
        marks.push_back(ChartMark{static_cast<double>(bytes), "L" + std::to_string(cache["level"].get<int>())});
    }
    return marks;
}

// A chart of bandwidth against size, and its table, for one thread count.
std::string size_section(const Json& document, int threads, const std::string& id) {
    Chart chart{id, "", "bytes the kernel touches (log scale)", "MB/s (10^6 bytes/s)", true, true, TICKS_BYTES, {}, {}};
    chart.title = "Bandwidth against size, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
    // Pointers into the document, to avoid copying whole series; they hold as long as the document
    // is neither changed nor destroyed, which the const reference ensures within this function.
    std::vector<const Json*> series;
    for (const Json& s : document["bandwidth"])
        if (s["threads"] == threads) series.push_back(&s);
    // Without a series for this thread count, both figure and table are left out; the caller's
    // heading stays.
    if (series.empty()) return "";
    for (const Json* s : series) {
        // The chart places a point by footprint_bytes, all that the kernel touches, while the
        // table below names the same point by array_bytes, the size of one array. The two
        // therefore show different sizes for one measurement.
        ChartSeries line{series_name(*s), {}};
        for (const Json& point : (*s)["points"])
            line.points.emplace_back(point["footprint_bytes"].get<double>(), point["best_mbs"].get<double>());
        chart.series.push_back(line);
    }
    chart.marks = cache_marks(document["machine"], threads);
    std::string html = "<figure>\n" + chart_svg(chart) + "<figcaption>" + escaped(chart.title) +
                       ": the best of the timed passes at each size; dashed lines at the cache sizes hwloc reports " +
                       (threads == 1 ? "" : "(a private cache once per thread)") + "</figcaption>\n</figure>\n";
    html += "<table id=\"" + id + "-table\" class=\"data\">\n<tr>" + head("per array");
    for (const Json* s : series) html += head(series_name(*s) + " MB/s") + head("spread");
    html += "</tr>\n";
    // The first series supplies the row labels and the other series are read at the same index.
    // All of them must therefore have points for the same sizes in the same order, and none may be
    // shorter than the first.
    const Json& rows = (*series.front())["points"];
    for (size_t r = 0; r < rows.size(); ++r) {
        html += "<tr>" + cell(size_text(rows[r]["array_bytes"].get<uint64_t>()));
        for (const Json* s : series) {
            const Json& point = (*s)["points"][r];
            // Spreads are stored as fractions, so 0.034 is shown as "3.4 %".
            html += cell(mbs(point["best_mbs"].get<double>())) +
                    cell(number(100 * point["spread"].get<double>(), "%.1f %%"));
        }
        html += "</tr>\n";
    }
    return html + "</table>\n";
}

// "15 (30 processing units)", or where the run could use only some of
// them "4 of 15 (4 of 30 processing units)".
std::string cores_text(const Json& machine) {
    // A document without the whole-machine count is read as a run that used everything: all then
    // equals n and the " of " part is dropped. With 4 used and 15 in the machine the result is "4
    // of 15".
    const auto of_all = [&](const char* used, const char* whole) {
        const int n = machine[used].get<int>();
        const int all = machine.contains(whole) ? machine[whole].get<int>() : n;
        return std::to_string(n) + (all > n ? " of " + std::to_string(all) : std::string());
    };
    // The singular needs both counts to be 1, since "1 of 2" still takes the plural.
    const bool one_unit = machine["processing_units"] == 1 && machine.value("machine_processing_units", 1) == 1;
    return of_all("cores", "machine_cores") + " (" + of_all("processing_units", "machine_processing_units") +
           (one_unit ? " processing unit)" : " processing units)");
}

// A figure's cell, marked when a check of document["checks"] names it.
std::string figure_cell(const Json& doc, const std::string& figure, const std::string& text) {
    // Figures are named by their path in the document, such as "/levels/2/one_thread_mbs/Read",
    // and must match character for character. When several checks name the same figure, the first
    // one supplies the tooltip. An empty text is never marked, and a document without checks runs
    // through an empty array to the plain cell.
    for (const Json& check : doc.contains("checks") ? doc["checks"] : Json::array())
        for (const Json& name : check["figures"])
            if (name == figure && !text.empty())
                return "<td class=\"doubtful\" title=\"" + escaped(check["text"].get<std::string>()) + "\">" +
                       escaped(text) + " &dagger;</td>";
    return cell(text);
}

// Null means not measured and becomes an empty cell, which keeps it distinct from a measured 0.
std::string optional_number(const Json& value, const char* layout) {
    return value.is_null() ? "" : number(value.get<double>(), layout);
}

}  // namespace

// Builds one sentence from whatever the run recorded, for example "Measured on 4 of 8 processing
// units, load 0.3 when it started and 1.2 when it ended." Each missing item drops its own clause.
// The result is empty if the document has no conditions object, and callers then write no line.
// The text is plain: report_page escapes it for HTML, terminal_summary for the terminal.
std::string conditions_sentence(const Json& doc) {
    if (!doc.contains("conditions") || !doc["conditions"].is_object()) return "";
    const Json& conditions = doc["conditions"];
    std::string text = "Measured on ";
    // value() returns a copy, which the const reference keeps alive to the end of the function. A
    // missing key gives an empty object, so both counts below become 0.
    const Json& cpus = conditions.value("allowed_cpus", Json::object());
    const int allowed = cpus.value("allowed", 0), machine = cpus.value("machine", 0);
    // Allowed 4 of 8 gives "4 of 8 processing units" and 8 of 8 gives "all 8". A machine count of
    // 0, meaning unknown, also gives "all", and an allowed count of 0 falls back to "this
    // machine".
    text += allowed > 0 && machine > allowed ? std::to_string(allowed) + " of " + std::to_string(machine) + " processing units"
            : allowed > 0                    ? "all " + std::to_string(allowed) + " processing units"
                                             : "this machine";
    const Json& load = conditions.value("load_average", Json::object());
    const auto average = [&](const char* when) {
        return load.contains(when) && load[when].is_object() ? number(load[when].value("one_minute", 0.0), "%.1f")
                                                             : std::string();
    };
    // The load is told only when both samples exist, since the sentence compares the start with
    // the end.
    if (!average("start").empty() && !average("end").empty()) {
        text += ", load " + average("start") + " when it started and " + average("end") + " when it ended";
        if (load["end"].value("runnable", Json()).is_number())
            text += " (" + std::to_string(load["end"]["runnable"].get<int>()) + " tasks runnable)";
    }
    // Anything but a string, null included, counts as not known, and the clause that asks for it
    // is skipped.
    const auto setting = [&](const char* key) {
        return conditions.contains(key) && conditions[key].is_string() ? conditions[key].get<std::string>() : "";
    };
    if (!setting("virtual_machine").empty()) text += ", a " + setting("virtual_machine") + " guest";
    if (!setting("transparent_huge_pages").empty())
        text += ", transparent huge pages " + setting("transparent_huge_pages");
    if (!setting("frequency_governor").empty()) text += ", frequency governor " + setting("frequency_governor");
    if (!setting("clock_source").empty()) text += ", clock source " + setting("clock_source");
    return text + ".";
}

// Each value from the document passes through terminal_text on its own. The indents and line
// breaks are added outside those calls, so the layout does not depend on what terminal_text does
// with control characters.
std::string terminal_summary(const Json& doc, const std::string& page_path) {
    std::string text = "membw-report on " + terminal_text(doc["machine"]["host"].get<std::string>()) + ": " +
                       terminal_text(doc["machine"]["processor"].get<std::string>()) + "\n";
    for (const Json& line : doc["summary"]) text += "  " + terminal_text(line.get<std::string>()) + "\n";
    if (doc.contains("checks") && !doc["checks"].empty())
        text += "  " + std::to_string(doc["checks"].size()) +
                " figures break a rule every run is held to: the page marks them and lists why.\n";
    const std::string conditions = conditions_sentence(doc);
    if (!conditions.empty()) text += "  " + terminal_text(conditions) + "\n";
    return text + "The page: " + terminal_text(page_path) + "\n";
}

// The sections for checks, scaling, latency and the domain matrix appear only if the document has
// them. The machine, the run, the summary and the levels are read without a test and must be
// present. Section and table ids are fixed strings, so links into a page work for any run.
std::string report_page(const Json& doc) {
    const Json& machine = doc["machine"];
    const std::string host = machine["host"].get<std::string>();
    std::string html = page_start("membw-report: " + host);
    html += "<h1>The memory of " + escaped(host.empty() ? "this machine" : host) + "</h1>\n";
    html += "<p>" + escaped(machine["processor"].get<std::string>()) + "; measured " +
            escaped(doc["date"].get<std::string>()) + " by membw-report " + escaped(doc["version"].get<std::string>()) +
            " (" + escaped(doc["run"]["mode"].get<std::string>()) + " run, " +
            number(doc["run"]["seconds"].get<double>(), "%.0f") + " s, " +
            std::to_string(doc["run"]["reps"].get<int>()) + " timed passes a point).</p>\n";
    const std::string conditions = conditions_sentence(doc);
    if (!conditions.empty()) html += "<p id=\"conditions\">" + escaped(conditions) + "</p>\n";

    html += "<h2 id=\"summary\">Summary</h2>\n<ul class=\"summary\">\n";
    for (const Json& line : doc["summary"]) html += "<li>" + escaped(line.get<std::string>()) + "</li>\n";
    html += "</ul>\n";
    if (doc.contains("checks") && !doc["checks"].empty()) {
        html += "<h2 id=\"checks\">Checks</h2>\n<p>Figures that break a rule every run is held to; marked "
                "&dagger; in the tables, they are not findings.</p>\n<ul class=\"checks\">\n";
        for (const Json& check : doc["checks"]) html += "<li>" + escaped(check["text"].get<std::string>()) + "</li>\n";
        html += "</ul>\n";
    }

    // The machine.
    html += "<h2 id=\"machine\">The machine</h2>\n<table id=\"machine-table\">\n";
    std::string isas;
    for (const Json& isa : machine["isas"]) isas += (isas.empty() ? "" : ", ") + isa.get<std::string>();
    // Under --isa auto a kernel may have run a narrower width, where that
    // was clearly faster.
    std::string narrower;
    // points counts every bandwidth point, also those that name no isa, so that the share reported
    // below is of the whole. A point counts as narrower only if it names a width other than
    // isa_used; each such name is listed once.
    int narrower_points = 0;
    int points = 0;
    const Json series_list = doc.contains("bandwidth") ? doc["bandwidth"] : Json::array();
    for (const Json& series : series_list)
        for (const Json& point : series["points"]) {
            ++points;
            if (!point.contains("isa") || point["isa"] == machine["isa_used"]) continue;
            ++narrower_points;
            const std::string name = point["isa"].get<std::string>();
            if (narrower.find(name) == std::string::npos) narrower += (narrower.empty() ? "" : ", ") + name;
        }
    if (narrower_points > 0)
        narrower = "; a narrower width (" + narrower + ") at " + std::to_string(narrower_points) + " of the " +
                   std::to_string(points) + " bandwidth points, where it was clearly faster";
    std::string pages;
    for (const Json& page : machine["page_bytes"]) pages += (pages.empty() ? "" : ", ") + size_text(page.get<uint64_t>());
    // The order here is the order of the table's rows. Note that machine["kernel"] is the
    // operating system's, while a series' "kernel" elsewhere in the document is the name of a
    // measured loop such as Read.
    const std::pair<std::string, std::string> facts[] = {
        {"processor", machine["processor"].get<std::string>()},
        {"vector widths", isas + " (the loops run " + machine["isa_used"].get<std::string>() + ", " +
                              std::to_string(machine["vector_bytes"].get<int>()) + " bytes" + narrower + ")"},
        {"cores", cores_text(machine)},
        {"memory domains", std::to_string(machine["memory_domains"].get<int>())},
        {"memory", size_text(machine["memory_bytes"].get<uint64_t>())},
        {"page sizes", pages.empty() ? "not reported" : pages},
        {"operating system", machine["kernel"].get<std::string>()},
        {"virtual machine", machine["hypervisor"].get<bool>() ? "yes (the processor reports a hypervisor)"
                                                              : "no hypervisor reported"},
        {"compiler", machine["compiler"].get<std::string>()},
    };
    for (const auto& fact : facts) html += "<tr>" + head(fact.first, true) + cell(fact.second, true) + "</tr>\n";
    html += "</table>\n<table id=\"caches-table\">\n<tr>" + head("cache", true) + head("kind", true) + head("size") +
            head("count") + head("line") + head("cores sharing one") + "</tr>\n";
    for (const Json& cache : machine["caches"])
        html += "<tr>" + cell("L" + std::to_string(cache["level"].get<int>()), true) +
                cell(cache["kind"].get<std::string>(), true) + cell(size_text(cache["bytes"].get<uint64_t>())) +
                cell(std::to_string(cache["count"].get<int>())) + cell(std::to_string(cache["line_bytes"].get<int>()) + " B") +
                cell(std::to_string(cache["cores_sharing"].get<int>())) + "</tr>\n";
    html += "</table>\n";

    // The levels found.
    const int all = doc["run"]["threads"].get<int>();
    // The percentage in this text is computed from the configured constant, so the explanation
    // follows when the threshold is changed.
    html += "<h2 id=\"levels\">The hierarchy as measured</h2>\n<p>Each level is a plateau of the one-thread Read "
            "curve; its knee is where the curve crosses half way (in ratio) to the next plateau, beside the size "
            "hwloc reports. Only sizes whose timed passes agree within " +
            number(100 * MEMBW_REPORT_DISTURBED_SPREAD, "%.0f") + " % place a level, and only steps larger than "
            "their plateaus' spread. A level's figure is the median of a curve's points inside it: at one thread "
            "the sizes of the plateau; at all cores each thread's share of a private level, the total of a shared "
            "one beyond what the levels below hold. An empty cell: no size measured lies inside the level.</p>\n";
    html += "<table id=\"levels-table\">\n<tr>" + head("level", true) + head("hwloc size") + head("knee") +
            head("latency ns") + head("Read 1 thread MB/s") + head("Copy") + head("Triad") + head("Write") +
            head("Write nt") + head("Read " + std::to_string(all) + " threads MB/s") + head("note", true) + "</tr>\n";
    // An index instead of a range loop, because the position is part of the path by which a check
    // names a figure.
    for (size_t l = 0; l < doc["levels"].size(); ++l) {
        const Json& level = doc["levels"][l];
        // Builds the key and the path from the same parts: side "one_thread" and key "Read" of the
        // first level give "/levels/0/one_thread_mbs/Read". A rate the level lacks becomes an
        // empty text, which figure_cell leaves empty and unmarked.
        const auto rate = [&](const char* side, const char* key) {
            const std::string rates = std::string(side) + "_mbs";
            const std::string text =
                level.contains(rates) && level[rates].contains(key) ? mbs(level[rates][key].get<double>()) : "";
            return figure_cell(doc, "/levels/" + std::to_string(l) + "/" + rates + "/" + key, text);
        };
        // The eleven cells must stay in the order of the heads above. The note is written by hand
        // because cell offers only the "text" class.
        html += "<tr>" + cell(level["name"].get<std::string>(), true) +
                cell(level["hwloc_bytes"].is_null() ? "" : size_text(level["hwloc_bytes"].get<uint64_t>())) +
                cell(level["knee_bytes"].is_null() ? "" : size_text(level["knee_bytes"].get<uint64_t>())) +
                cell(optional_number(level["latency_ns"], "%.2f")) + rate("one_thread", "Read") +
                rate("one_thread", "Copy") + rate("one_thread", "Triad") + rate("one_thread", "Write") +
                rate("one_thread", "Write nt") + rate("all_cores", "Read") +
                "<td class=\"text note\">" + escaped(level["note"].get<std::string>()) + "</td></tr>\n";
    }
    html += "</table>\n";

    html += "<h2 id=\"bandwidth\">Bandwidth against size</h2>\n";
    html += size_section(doc, 1, "bandwidth-one");
    // With a single thread this section would repeat the one above it.
    if (all > 1) html += size_section(doc, all, "bandwidth-all");

    // Scaling.
    if (doc.contains("scaling")) {
        const Json& scaling = doc["scaling"];
        html += "<h2 id=\"scaling\">Scaling: main memory against threads</h2>\n";
        Chart chart{"scaling", "Memory bandwidth against threads, " + size_text(scaling["array_bytes"].get<uint64_t>()) +
                                   " arrays",
                    "threads", "MB/s (10^6 bytes/s)", false, false, TICKS_NUMBER, {}, {}};
        for (const Json& series : scaling["series"]) {
            ChartSeries line{series_name(series), {}};
            for (const Json& point : series["points"])
                line.points.emplace_back(point["threads"].get<double>(), point["best_mbs"].get<double>());
            chart.series.push_back(line);
            // Only Read gets a mark, matching the caption, which explains the dashed line by
            // Read's best. A count of 0 stands for no saturation seen and draws none.
            if (series["kernel"] == "Read" && series["saturation_threads"].get<int>() > 0)
                chart.marks.push_back(ChartMark{series["saturation_threads"].get<double>(), "saturates"});
        }
        html += "<figure>\n" + chart_svg(chart) + "<figcaption>" + escaped(chart.title) +
                "; the dashed line: the fewest threads that reach 90 % of Read's best</figcaption>\n</figure>\n";
        html += "<table id=\"scaling-table\">\n<tr>" + head("threads");
        for (const Json& series : scaling["series"]) html += head(series_name(series) + " MB/s") + head("spread");
        html += "</tr>\n";
        // As in size_section, the first series labels the rows and the rest are read by the same
        // index, so there must be at least one series and all must cover the same thread counts.
        const Json& rows = scaling["series"][0]["points"];
        for (size_t r = 0; r < rows.size(); ++r) {
            html += "<tr>" + cell(std::to_string(rows[r]["threads"].get<int>()));
            for (const Json& series : scaling["series"])
                html += cell(mbs(series["points"][r]["best_mbs"].get<double>())) +
                        cell(number(100 * series["points"][r]["spread"].get<double>(), "%.1f %%"));
            html += "</tr>\n";
        }
        html += "<tr>" + head("saturates at");
        // Each series fills two columns, bandwidth and spread. The empty second cell keeps the
        // next series' count under its own bandwidth head.
        for (const Json& series : scaling["series"])
            html += cell(series["saturation_threads"].get<int>() > 0
                             ? std::to_string(series["saturation_threads"].get<int>())
                             : "none seen") +
                    cell("");
        html += "</tr>\n</table>\n";
    }

    // Latency.
    if (doc.contains("latency")) {
        const Json& latency = doc["latency"];
        html += "<h2 id=\"latency\">Latency</h2>\n";
        // The chase runs on one thread, so the marks are asked for 1 thread and each cache counts
        // once at its own size.
        Chart idle{"latency-idle", "Idle latency against size", "chain size (log scale)", "ns per load", true, true,
                   TICKS_BYTES, {}, cache_marks(machine, 1)};
        ChartSeries line{"idle", {}};
        for (const Json& point : latency["idle"])
            line.points.emplace_back(point["size_bytes"].get<double>(), point["latency_ns"].get<double>());
        idle.series.push_back(line);
        html += "<figure>\n" + chart_svg(idle) +
                "<figcaption>A pointer chase through a random cycle of cache lines, one thread alone</figcaption>\n"
                "</figure>\n<table id=\"latency-idle-table\">\n<tr>" +
                head("chain") + head("ns per load") + "</tr>\n";
        for (const Json& point : latency["idle"])
            html += "<tr>" + cell(size_text(point["size_bytes"].get<uint64_t>())) +
                    cell(number(point["latency_ns"].get<double>(), "%.2f")) + "</tr>\n";
        html += "</table>\n";
        // The loaded part is optional within latency: both an absent and an empty list leave out
        // its chart and table.
        if (latency.contains("loaded") && !latency["loaded"].empty()) {
            Chart loaded{"latency-loaded", "Loaded latency: latency against the load's bandwidth",
                         "bandwidth of the other cores (MB/s)", "ns per load", false, false, TICKS_NUMBER, {}, {}};
            ChartSeries curve{"memory latency", {}};
            // The x value is the bandwidth the load reached, not the delay that was set; the delay
            // appears only in the table. Points keep the document's order, which need not be
            // rising in bandwidth.
            for (const Json& point : latency["loaded"])
                curve.points.emplace_back(point["bandwidth_mbs"].get<double>(), point["latency_ns"].get<double>());
            loaded.series.push_back(curve);
            html += "<figure>\n" + chart_svg(loaded) +
                    "<figcaption>The chase in main memory while the other cores load it, from full load to almost "
                    "none</figcaption>\n</figure>\n<table id=\"latency-loaded-table\">\n<tr>" +
                    head("delay") + head("load MB/s") + head("ns per load") + "</tr>\n";
            for (size_t i = 0; i < latency["loaded"].size(); ++i) {
                const Json& point = latency["loaded"][i];
                // Only the bandwidth cell can carry a check's mark here; delay and latency are
                // written as plain cells.
                html += "<tr>" + cell(std::to_string(point["delay"].get<int64_t>())) +
                        figure_cell(doc, "/latency/loaded/" + std::to_string(i) + "/bandwidth_mbs",
                                    mbs(point["bandwidth_mbs"].get<double>())) +
                        cell(number(point["latency_ns"].get<double>(), "%.1f")) + "</tr>\n";
            }
            html += "</table>\n";
        }
    }

    if (doc.contains("matrix")) {
        html += "<h2 id=\"matrix\">Domain matrix</h2>\n<p>Triad in MB/s, every core of a domain against memory "
                "bound to each domain.</p>\n<table id=\"matrix-table\">\n<tr>" + head("cores \\ memory");
        int columns = 0;
        // Domains count from 0, so the largest number plus one gives the columns: domains 0 and 1
        // need 2.
        for (const Json& c : doc["matrix"]) columns = std::max(columns, c["memory_domain"].get<int>() + 1);
        for (int m = 0; m < columns; ++m) html += head("domain " + std::to_string(m));
        // No domain is numbered -1, so the first entry always closes the head row and opens the
        // first body row. After that a row starts whenever cpu_domain changes, and cells are
        // appended as they come. The entries must therefore be grouped by cpu_domain, with memory
        // domains rising from 0 and no gaps, or figures land under the wrong head.
        int row = -1;
        for (const Json& c : doc["matrix"]) {
            if (c["cpu_domain"].get<int>() != row) {
                row = c["cpu_domain"].get<int>();
                html += "</tr>\n<tr>" + head("domain " + std::to_string(row));
            }
            html += cell(mbs(c["best_mbs"].get<double>()));
        }
        html += "</tr>\n</table>\n";
    }
    html += "<p><small>Written by membw-report " + escaped(doc["version"].get<std::string>()) +
            ", schema version " + std::to_string(doc["schema_version"].get<int>()) +
            ". The same results are in the JSON document that --json writes.</small></p>\n</body>\n</html>\n";
    return html;
}

namespace {

// The run-to-run spread of a level's figure, or -1 when the document has
// none for it.
double spread_of(const Json& level, const std::string& spreads, const std::string& key) {
    // The negative result cannot be mistaken for a spread of 0, which would mean passes in full
    // agreement.
    if (!level.contains(spreads) || !level[spreads].contains(key)) return -1;
    return level[spreads][key].get<double>();
}

// How far two levels' size ranges overlap, in doublings (more than 0 when
// they share a size), or 0 when they are apart.
double shared_sizes(const Json& x, const Json& y) {
    // The shared range runs from the larger start to the smaller end. For 4096 to 65536 and 16384
    // to 262144 bytes it is 16384 to 65536, two doublings, and the result is about 3. The leading
    // 1 lets a single shared size count as 1 and not as apart, and adding 1 to both ends keeps a
    // start of 0 from dividing by zero.
    const double first = std::max(x["first_bytes"].get<double>(), y["first_bytes"].get<double>());
    const double last = std::min(x["last_bytes"].get<double>(), y["last_bytes"].get<double>());
    return last >= first ? 1 + std::log2((last + 1) / (first + 1)) : 0;
}

std::string sizes_of(const Json& level) {
    return size_text(level["first_bytes"].get<uint64_t>()) + " to " + size_text(level["last_bytes"].get<uint64_t>());
}

}  // namespace

// Produces the rows in display order: the levels by size, then scaling. In a row, a spread of -1
// means unknown, and only is 0 when both runs have the figure, otherwise 'A' or 'B' for the run
// that has it.
std::vector<ComparisonRow> compare_documents(const Json& a, const Json& b) {
    std::vector<ComparisonRow> rows;
    const auto add = [&](const std::string& part, const std::string& figure, const char* unit, double x, double y,
                         double spread) {
        // Written as a negation so that NaN is rejected along with zero and negative values. This
        // guarantees that every row added here can be divided as b / a.
        if (!(x > 0) || !(y > 0)) return;
        // The change has to exceed both the spread and the fixed floor. From 10000 to 10800 with a
        // spread of 0.05 the change is 0.08, which passes the spread and is marked if the floor is
        // lower too. Without a known spread a row is never marked, however large its change.
        const bool beyond = spread >= 0 && std::fabs(y / x - 1.0) > std::max(spread, MEMBW_REPORT_COMPARE_FLOOR);
        rows.push_back(ComparisonRow{part, figure, unit, x, y, spread, beyond, 0});
    };
    // Levels pair by the sizes they span, whatever each run named them: the
    // pairs that share the most sizes first, each level in one pair at most.
    const Json& la = a["levels"];
    const Json& lb = b["levels"];
    std::vector<std::pair<double, std::pair<size_t, size_t>>> overlaps;
    for (size_t i = 0; i < la.size(); ++i)
        for (size_t j = 0; j < lb.size(); ++j) {
            const double shared = shared_sizes(la[i], lb[j]);
            if (shared > 0) overlaps.push_back({shared, {i, j}});
        }
    // Stable, so equal overlaps keep the order of A's and then B's levels and the pairing is the
    // same on every call.
    std::stable_sort(overlaps.begin(), overlaps.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<int> partner_of_a(la.size(), -1);
    std::vector<int> partner_of_b(lb.size(), -1);
    // Greedy choice from the largest overlap down. If A0 shares 3.0 with B0 and 2.0 with B1, and
    // A1 shares 1.5 with B1, then A0 takes B0, the second overlap is passed over because A0 is
    // taken, and A1 gets B1.
    for (const auto& overlap : overlaps) {
        const size_t i = overlap.second.first;
        const size_t j = overlap.second.second;
        if (partner_of_a[i] >= 0 || partner_of_b[j] >= 0) continue;
        partner_of_a[i] = static_cast<int>(j);
        partner_of_b[j] = static_cast<int>(i);
    }
    // In the order of their sizes: (A's level or -1, B's level or -1).
    std::vector<std::pair<int, int>> levels;
    // Every level of A enters once, with its partner or -1, and B adds only those left without
    // one. No level is lost or listed twice, and no entry has -1 on both sides, which level_of
    // relies on.
    for (size_t i = 0; i < la.size(); ++i) levels.emplace_back(static_cast<int>(i), partner_of_a[i]);
    for (size_t j = 0; j < lb.size(); ++j)
        if (partner_of_b[j] < 0) levels.emplace_back(-1, static_cast<int>(j));
    // The return type is spelled out because a lambda would otherwise return a copy of the level.
    const auto level_of = [&](int in_a, int in_b) -> const Json& {
        return in_a >= 0 ? la[static_cast<size_t>(in_a)] : lb[static_cast<size_t>(in_b)];
    };
    // A pair is placed by the start of A's level, and a level found only in B by its own start, so
    // it falls between its neighbours in size.
    std::stable_sort(levels.begin(), levels.end(), [&](const auto& x, const auto& y) {
        return level_of(x.first, x.second)["first_bytes"].template get<double>() <
               level_of(y.first, y.second)["first_bytes"].template get<double>();
    });
    for (const auto& level : levels) {
        if (level.first < 0 || level.second < 0) {
            const Json& only = level_of(level.first, level.second);
            // There is nothing to compare, so the figure field carries the size range and a and b
            // stay 0. Whoever prints rows has to test only before dividing.
            rows.push_back(ComparisonRow{only["name"].get<std::string>(), sizes_of(only), "", 0, 0, -1, false,
                                         level.first >= 0 ? 'A' : 'B'});
            continue;
        }
        const Json& x = la[static_cast<size_t>(level.first)];
        const Json& y = lb[static_cast<size_t>(level.second)];
        // A pair named "L2" in one run and "L3" in the other is listed as "L2/L3", since pairing
        // ignores names.
        const std::string part = x["name"] == y["name"] ? x["name"].get<std::string>()
                                                        : x["name"].get<std::string>() + "/" + y["name"].get<std::string>();
        for (const char* side : {"one_thread", "all_cores"}) {
            const std::string rates = std::string(side) + "_mbs";
            const std::string spreads = std::string(side) + "_spread";
            if (!x.contains(rates) || !y.contains(rates)) continue;
            // Follows the order of the rates in A and takes only those that B has too.
            for (auto it = x[rates].begin(); it != x[rates].end(); ++it) {
                if (!y[rates].contains(it.key())) continue;
                const double sx = spread_of(x, spreads, it.key());
                const double sy = spread_of(y, spreads, it.key());
                // The spreads of the two runs are added: 0.02 and 0.03 allow a change of 0.05. If
                // either is missing the sum is unknown and passed as -1. The side is compared as
                // std::string so that the characters count, not the pointers.
                add(part, it.key() + (side == std::string("one_thread") ? ", 1 thread" : ", all cores"), "MB/s",
                    it.value().get<double>(), y[rates][it.key()].get<double>(), sx < 0 || sy < 0 ? -1 : sx + sy);
            }
        }
        // Levels record no spread for latency, so this row shows its ratio but is never marked as
        // beyond.
        if (!x["latency_ns"].is_null() && !y["latency_ns"].is_null())
            add(part, "idle latency", "ns", x["latency_ns"].get<double>(), y["latency_ns"].get<double>(), -1);
    }
    for (const Json& sa : a["scaling"]["series"])
        for (const Json& sb : b["scaling"]["series"]) {
            if (sa["kernel"] != sb["kernel"] || sa["stores"] != sb["stores"]) continue;
            // The last point stands for the most threads, which requires points in rising order
            // and at least one of them. The two runs may have ended at different thread counts;
            // the ratio does not correct for that.
            const Json& pa = sa["points"].back();
            const Json& pb = sb["points"].back();
            const std::string name = sa["kernel"].get<std::string>() + (sa["stores"] == "nt" ? " nt" : "");
            add("scaling", name + ", most threads", "MB/s", pa["best_mbs"].get<double>(), pb["best_mbs"].get<double>(),
                pa["spread"].get<double>() + pb["spread"].get<double>());
            // A run that saw no saturation has 0 here, and add then drops the row.
            add("scaling", name + ", saturating at", "threads", sa["saturation_threads"].get<double>(),
                sb["saturation_threads"].get<double>(), -1);
        }
    return rows;
}

namespace {

constexpr size_t WIDEST_PART = 16;    // characters of a level's name in the table, "..." marking the cut
constexpr size_t WIDEST_FIGURE = 32;  // of a figure's

// Returns plain text: the table passes it through terminal_text and the page through escaped.
std::string document_line(const std::string& name, const Json& doc) {
    return name + ": " + doc["machine"]["host"].get<std::string>() + ", " +
           doc["machine"]["processor"].get<std::string>() + ", " + doc["date"].get<std::string>() + ", " +
           doc["run"]["mode"].get<std::string>() + " run";
}

// Nanoseconds keep two decimals because small latencies would lose too much as whole numbers;
// rates and thread counts are rounded to whole ones.
std::string figure_text(double value, const std::string& unit) {
    return unit == "ns" ? number(value, "%.2f") : number(value, "%.0f");
}

size_t code_points(const std::string& text) {
    size_t points = 0;
    // In UTF-8 every byte of a character after the first has the form 10xxxxxx, so counting the
    // other bytes counts characters. An accented letter stored as C3 A9 adds 1, not 2.
    for (const char c : text) points += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return points;
}

// text, safe for a terminal and cut to width, then padded to it (in code
// points, as a terminal shows them).
std::string column(const std::string& text, size_t width) {
    // Cleaning comes before cutting, so that the width applies to what is really printed. The test
    // in the padding keeps the unsigned difference from wrapping to a huge count if the text is
    // wider than the column.
    const std::string shown = cut_text(terminal_text(text), width);
    const size_t points = code_points(shown);
    return shown + std::string(width > points ? width - points : 0, ' ');
}

std::string only_text(const ComparisonRow& row) {
    return std::string("only in ") + row.only + " (" + row.figure + ")";
}

}  // namespace

std::string comparison_table(const std::string& a_name, const std::string& b_name, const Json& a, const Json& b,
                             const std::vector<ComparisonRow>& rows) {
    std::string text = "membw-report comparison\n  A " + terminal_text(document_line(a_name, a)) + "\n  B " +
                       terminal_text(document_line(b_name, b)) + "\n\n";
    // The starting values are the least widths. A column grows to its longest entry but not past
    // the limits above: a level's name of 11 characters gives 11, one of 20 gives 16 and is cut by
    // column.
    size_t part_width = 8;
    size_t figure_width = 24;
    for (const ComparisonRow& row : rows) {
        part_width = std::max(part_width, std::min(WIDEST_PART, code_points(terminal_text(row.part))));
        // A row found in one run only prints its text across the remaining columns, so its length
        // must not widen the figure column.
        if (row.only == 0)
            figure_width = std::max(figure_width, std::min(WIDEST_FIGURE, code_points(terminal_text(row.figure))));
    }
    char numbers[128];
    // The field widths here and in the rows' layout below must be changed together, or heads and
    // figures no longer line up. The buffer is reused for each row, after its text has been copied
    // out.
    std::snprintf(numbers, sizeof numbers, "%-7s %12s %12s %7s %8s", "unit", "A", "B", "B/A", "spread");
    text += column("level", part_width) + " " + column("figure", figure_width) + " " + numbers + "\n";
    for (const ComparisonRow& row : rows) {
        if (row.only != 0) {
            text += column(row.part, part_width) + " " + only_text(row) + "\n";
            continue;
        }
        // The strings behind the c_str() pointers are temporaries that live until this statement
        // ends, long enough for snprintf. Dividing by row.a is possible because rows with only
        // equal to 0 passed the test for positive values in compare_documents.
        std::snprintf(numbers, sizeof numbers, "%-7s %12s %12s %7.3f %8s", row.unit.c_str(),
                      figure_text(row.a, row.unit).c_str(), figure_text(row.b, row.unit).c_str(), row.b / row.a,
                      row.spread < 0 ? "-" : number(100 * row.spread, "%.1f%%").c_str());
        text += column(row.part, part_width) + " " + column(row.figure, figure_width) + " " + numbers +
                (row.beyond_spread ? "  beyond the spread" : "") + "\n";
    }
    return text + "\nbeyond the spread: B/A differs from 1 by more than both runs' spreads together and by more than " +
           number(100 * MEMBW_REPORT_COMPARE_FLOOR, "%.0f") + " %\n";
}

std::string comparison_page(const std::string& a_name, const std::string& b_name, const Json& a, const Json& b,
                            const std::vector<ComparisonRow>& rows) {
    std::string html = page_start("membw-report: comparison");
    html += "<h1>Two runs side by side</h1>\n<ul>\n<li>A " + escaped(document_line(a_name, a)) + "</li>\n<li>B " +
            escaped(document_line(b_name, b)) + "</li>\n</ul>\n<p>A ratio in bold differs from 1 by more than "
            "the run-to-run spread of both runs together and by more than " +
            number(100 * MEMBW_REPORT_COMPARE_FLOOR, "%.0f") +
            " %. Levels are paired by the sizes they span.</p>\n<table id=\"comparison-table\">\n<tr>" +
            head("level", true) + head("figure", true) + head("unit", true) + head("A") + head("B") + head("B/A") +
            head("spread") + "</tr>\n";
    for (const ComparisonRow& row : rows) {
        if (row.only != 0) {
            // The six spanned columns are all those after the level; adding a column to the head
            // means raising this number.
            html += "<tr>" + cell(row.part, true) + "<td class=\"text\" colspan=\"6\">" + escaped(only_text(row)) +
                    "</td></tr>\n";
            continue;
        }
        // The ratio's cell is written directly to carry the "beyond" class, and needs no escaping
        // as it holds only a formatted number. An unknown spread is left empty here, where the
        // terminal table prints "-".
        html += "<tr>" + cell(row.part, true) + cell(row.figure, true) + cell(row.unit, true) +
                cell(figure_text(row.a, row.unit)) + cell(figure_text(row.b, row.unit)) +
                (row.beyond_spread ? "<td class=\"beyond\">" : "<td>") + number(row.b / row.a, "%.3f") + "</td>" +
                cell(row.spread < 0 ? "" : number(100 * row.spread, "%.1f %%")) + "</tr>\n";
    }
    return html + "</table>\n</body>\n</html>\n";
}
