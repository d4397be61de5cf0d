/*
 * Turns the measured series of a JSON document into conclusions and writes them back into the same
 * document. The one-thread plain Read curve decides where the memory levels lie; its plateaus are
 * paired by position with hwloc's data caches, and the other series and the idle latency are then
 * read at the sizes so found. The results go in as levels, a thread count on each scaling series
 * and a text summary. The summary is built last because its lines read the levels and thread
 * counts stored before it.
 */
#include "report/analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "config.h"
#include "core/texts.h"
#include "core/levels.h"

namespace {

using Json = nlohmann::ordered_json;

// With a largest cache of 32 MiB the last plateau must extend to at least 128 MiB. With no caches
// listed the threshold is 0, and a last plateau passes unless it is also the first.
constexpr int64_t MEMORY_MULTIPLE = 4;  // memory's plateau reaches this many times the largest cache

// A series' points as a curve of footprint (or chain size) and value.
std::vector<CurvePoint> curve_of(const Json& points, const char* bytes, const char* value) {
    // The two names select the fields, so bandwidth points and latency points share this routine.
    // The points keep their order, and an empty list gives an empty curve.
    std::vector<CurvePoint> curve;
    for (const Json& point : points) curve.push_back(CurvePoint{point[bytes].get<int64_t>(), point[value].get<double>()});
    return curve;
}

// Returns the first match as a pointer into the document, valid only while the bandwidth array
// stays unchanged, or null when nothing matches. The key is tested first because operator[] on a
// const document requires it to exist.
const Json* series_of(const Json& document, const char* kernel, const char* stores, int threads) {
    if (!document.contains("bandwidth")) return nullptr;
    for (const Json& series : document["bandwidth"])
        if (series["kernel"] == kernel && series["stores"] == stores && series["threads"] == threads) return &series;
    return nullptr;
}

// Plain Read gives "Read" and its nt variant "Read nt", so both fit in one object; the summary
// later looks up "Read".
std::string series_key(const Json& series) {
    return series["kernel"].get<std::string>() + (series["stores"] == "nt" ? " nt" : "");
}

// Keeps about three significant digits: 3.456 gives "3.46 ns", 85.31 "85.3 ns" and 120.4 "120 ns".
// The format is chosen before rounding, so 9.996 prints as "10.00 ns".
std::string nanoseconds_text(double ns) {
    char text[32];
    std::snprintf(text, sizeof text, ns < 10 ? "%.2f ns" : ns < 100 ? "%.1f ns" : "%.0f ns", ns);
    return text;
}

// The most any point of the series spread between first and last bytes.
double spread_between(const Json& points, int64_t first, int64_t last) {
    // Both bounds are inclusive; the result is 0 when no point lies between them.
    double most = 0;
    for (const Json& point : points) {
        const int64_t bytes = point["footprint_bytes"].get<int64_t>();
        if (bytes >= first && bytes <= last) most = std::max(most, point["spread"].get<double>());
    }
    return most;
}

}  // namespace

// Takes decimal megabytes per second: 850 gives "850 MB/s", 2500 "2.50 GB/s", 12345 "12.3 GB/s"
// and 1500000 "1.50 TB/s".
std::string rate_text(double mbs) {
    char text[32];
    if (mbs >= 1e6) std::snprintf(text, sizeof text, "%.2f TB/s", mbs / 1e6);
    else if (mbs >= 1e4) std::snprintf(text, sizeof text, "%.1f GB/s", mbs / 1e3);
    else if (mbs >= 1e3) std::snprintf(text, sizeof text, "%.2f GB/s", mbs / 1e3);
    else std::snprintf(text, sizeof text, "%.0f MB/s", mbs);
    return text;
}

// Finds the peak, then the first point in stored order that reaches the given share of it. With a
// share of 0.9 and rates of 10000, 19000 and 20000 at 1, 2 and 4 threads, the bar is 18000 and the
// answer 2. An empty list or rates all zero give 0, which the summary leaves out.
int saturation_threads(const Json& points, double share) {
    double most = 0;
    for (const Json& point : points) most = std::max(most, point["best_mbs"].get<double>());
    for (const Json& point : points)
        if (most > 0 && point["best_mbs"].get<double>() >= share * most) return point["threads"].get<int>();
    return 0;
}

void analyse(Json* document) {
    Json& doc = *document;
    const int all = doc["run"]["threads"].get<int>();
    // hwloc's data caches in level order.
    std::vector<const Json*> caches;
    // Order matters: plateau p is paired with caches[p], and the last entry is taken as the
    // largest. An instruction cache left in would shift the pairs after it.
    for (const Json& cache : doc["machine"]["caches"])
        if (cache["kind"] != "instruction") caches.push_back(&cache);
    const Json* read = series_of(doc, "Read", "plain", 1);
    // Used only as a sign that all-thread results exist. With one thread in the run it would be
    // the one-thread series again, so it stays null and the levels get no all-cores fields.
    const Json* read_all = all > 1 ? series_of(doc, "Read", "plain", all) : nullptr;
    Json levels = Json::array();
    std::vector<std::string> summary;
    if (read != nullptr) {
        const std::vector<CurvePoint> curve =
            best_envelope(curve_of((*read)["points"], "footprint_bytes", "best_mbs"), true);
        // The plateaus hold indices into this very curve, not into the series' raw points.
        const std::vector<Plateau> plateaus = find_plateaus(curve, MEMBW_REPORT_LEVEL_STEP, 2);
        const int64_t largest_cache = caches.empty() ? 0 : (*caches.back())["bytes"].get<int64_t>();
        std::vector<CurvePoint> latency;
        if (doc.contains("latency") && doc["latency"].contains("idle"))
            latency = best_envelope(curve_of(doc["latency"]["idle"], "size_bytes", "latency_ns"), false);
        for (size_t p = 0; p < plateaus.size(); ++p) {
            const Plateau& plateau = plateaus[p];
            const int64_t first = curve[static_cast<size_t>(plateau.first)].bytes;
            const int64_t last = curve[static_cast<size_t>(plateau.last)].bytes;
            // The last plateau is memory's when the run went well past the
            // largest cache hwloc reports (a virtual machine's host may
            // hold more than that cache before memory shows).
            const bool memory = p + 1 == plateaus.size() && p > 0 && last >= MEMORY_MULTIPLE * largest_cache;
            // Memory never takes a cache, even if one is left at its position. A plateau past the
            // last cache has none either and is named by position, such as "L4?".
            const Json* cache = !memory && p < caches.size() ? caches[p] : nullptr;
            Json level;
            level["name"] = memory  ? std::string("memory")
                            : cache ? "L" + std::to_string((*cache)["level"].get<int>())
                                    : "L" + std::to_string(p + 1) + "?";
            level["first_bytes"] = first;
            level["last_bytes"] = last;
            // The curve never leaves its last plateau, so that one has no knee.
            level["knee_bytes"] = p + 1 < plateaus.size() ? Json(plateau.knee_bytes) : Json(nullptr);
            level["hwloc_bytes"] = cache ? (*cache)["bytes"] : Json(nullptr);
            // The geometric mean, the middle on a logarithmic scale: 64 KiB and 1 MiB give 256
            // KiB. Multiplying as doubles keeps the product from overflowing 64-bit integers.
            const int64_t middle = static_cast<int64_t>(std::sqrt(static_cast<double>(first) * static_cast<double>(last)));
            Json one = Json::object();
            Json spread = Json::object();
            for (const Json& series : doc["bandwidth"]) {
                if (series["threads"] != 1) continue;
                one[series_key(series)] =
                    value_at(best_envelope(curve_of(series["points"], "footprint_bytes", "best_mbs"), true), middle);
                spread[series_key(series)] = spread_between(series["points"], first, last);
            }
            level["one_thread_mbs"] = one;
            level["one_thread_spread"] = spread;
            // At all cores: each thread's share as large as one thread's
            // data in the middle of the level, in as many of the level's
            // caches as the threads span (a private cache once per
            // thread); memory at the largest size. The best point near
            // there: at all cores the small sizes are no plateau to read,
            // a pass's start and end weigh on them.
            if (read_all != nullptr) {
                int64_t copies = 1;
                if (cache != nullptr) {
                    const int sharing = std::max(1, (*cache)["cores_sharing"].get<int>());
                    // The division rounds up: 6 threads on caches shared by 4 cores span 2 of
                    // them, so a middle of 256 KiB is looked up at 512 KiB in total.
                    copies = std::min<int64_t>((*cache)["count"].get<int64_t>(), (all + sharing - 1) / sharing);
                }
                const int64_t at = middle * std::max<int64_t>(copies, 1);
                Json many = Json::object();
                Json many_spread = Json::object();
                for (const Json& series : doc["bandwidth"]) {
                    if (series["threads"] != all || series["points"].empty()) continue;
                    double best = 0;
                    double most_spread = 0;
                    for (const Json& point : series["points"]) {
                        const double bytes = point["footprint_bytes"].get<double>();
                        // Memory's point is recognised by its address, so the loop must iterate by
                        // reference. For a cache the window is a factor of 1.5 each way: around 1
                        // MiB, from about 683 KiB to 1.5 MiB.
                        const bool near = memory ? &point == &series["points"].back()
                                                 : bytes >= static_cast<double>(at) / 1.5 && bytes <= static_cast<double>(at) * 1.5;
                        if (!near) continue;
                        // Rate and spread are separate maxima and may come from different points.
                        best = std::max(best, point["best_mbs"].get<double>());
                        most_spread = std::max(most_spread, point["spread"].get<double>());
                    }
                    // No point in the window gave a rate, so it is read off the whole curve at the
                    // wanted size.
                    if (best <= 0) best = value_at(curve_of(series["points"], "footprint_bytes", "best_mbs"), at);
                    many[series_key(series)] = best;
                    many_spread[series_key(series)] = most_spread;
                }
                level["all_cores_mbs"] = many;
                level["all_cores_spread"] = many_spread;
            }
            level["latency_ns"] = latency.empty() ? Json(nullptr) : Json(value_at(latency, memory ? last : middle));
            std::string note;
            if (cache != nullptr && p + 1 < plateaus.size()) {
                const double hw = (*cache)["bytes"].get<double>();
                const double found = static_cast<double>(plateau.knee_bytes);
                // Checks both directions: were the factor 1.5 and hwloc's size 32 MiB, knees at 20
                // MiB and at 50 MiB would both earn the note.
                if (found > MEMBW_REPORT_SIZE_DISAGREEMENT * hw || hw > MEMBW_REPORT_SIZE_DISAGREEMENT * found)
                    note = "the curve leaves this level at " + size_text(plateau.knee_bytes) + ", hwloc reports " +
                           size_text(static_cast<uint64_t>(hw)) +
                           (doc["machine"]["hypervisor"].get<bool>()
                                ? " (under a hypervisor the host's caches may show instead of those reported)"
                                : "");
            } else if (!memory && cache == nullptr) {
                note = "a level that hwloc does not report";
            }
            level["note"] = note;
            levels.push_back(level);
        }
        // Each plateau added one level, so a plateau guarantees that back() has an element.
        if (!plateaus.empty() && levels.back()["name"] != "memory")
            summary.push_back("The largest size measured stays in the caches: memory's own level was not reached.");
        if (plateaus.size() < caches.size() + 1)
            summary.push_back("The curve shows " + std::to_string(plateaus.size()) + " levels where hwloc reports " +
                              std::to_string(caches.size()) + " caches and memory.");
    }
    // Saturation of each scaling series.
    if (doc.contains("scaling"))
        for (Json& series : doc["scaling"]["series"])
            series["saturation_threads"] = saturation_threads(series["points"], MEMBW_REPORT_SATURATION_SHARE);
    doc["levels"] = levels;

    // The summary: a line per level, memory's with its scaling.
    std::vector<std::string> lines;
    for (const Json& level : levels) {
        std::string line = level["name"].get<std::string>();
        if (!level["hwloc_bytes"].is_null()) line += " " + size_text(level["hwloc_bytes"].get<uint64_t>());
        if (!level["knee_bytes"].is_null()) line += " (knee at " + size_text(level["knee_bytes"].get<uint64_t>()) + ")";
        line += ":";
        if (!level["latency_ns"].is_null())
            line += " " + nanoseconds_text(level["latency_ns"].get<double>()) + (level["name"] == "memory" ? " idle," : ",");
        // Levels exist only if the one-thread plain Read series was found, so this key is present.
        line += " " + rate_text(level["one_thread_mbs"]["Read"].get<double>()) + " read at 1 thread";
        if (level.contains("all_cores_mbs"))
            line += ", " + rate_text(level["all_cores_mbs"]["Read"].get<double>()) + " at " + std::to_string(all) +
                    " threads";
        if (level["name"] == "memory" && doc.contains("scaling")) {
            for (const Json& series : doc["scaling"]["series"])
                if (series["kernel"] == "Read" && series["saturation_threads"].get<int>() > 0)
                    line += ", saturating at " + std::to_string(series["saturation_threads"].get<int>()) +
                            (series["saturation_threads"].get<int>() == 1 ? " thread" : " threads");
        }
        if (!level["note"].get<std::string>().empty()) line += "; " + level["note"].get<std::string>();
        lines.push_back(line);
    }
    if (doc.contains("latency") && doc["latency"].contains("loaded") && !doc["latency"]["loaded"].empty()) {
        // The fullest load: the first delay.
        const Json& full = doc["latency"]["loaded"].front();
        std::string line = "Under load: memory latency " + nanoseconds_text(full["latency_ns"].get<double>()) +
                           " while " + std::to_string(full["load_threads"].get<int>()) + " other " +
                           (full["load_threads"].get<int>() == 1 ? "core moves " : "cores move ") +
                           rate_text(full["bandwidth_mbs"].get<double>());
        // A missing idle list becomes null here, which counts as empty, and the comparison is
        // dropped.
        const Json& idle = doc["latency"]["idle"];
        if (!idle.empty()) line += ", against " + nanoseconds_text(idle.back()["latency_ns"].get<double>()) + " idle";
        lines.push_back(line + ".");
    }
    // The general remarks follow the level and load lines.
    lines.insert(lines.end(), summary.begin(), summary.end());
    doc["summary"] = lines;
}
