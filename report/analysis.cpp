/*
 * Turns the raw measurements in a benchmark document into findings: which cache levels the
 * one-thread Read curve shows, how fast each one is, and which figures contradict one another. All
 * of it happens in analyse, which reads the document and writes levels, checks, summary and each
 * scaling series' saturation_threads back into it. The order matters: levels come first, the
 * checks compare them, and the summary lines come last because they withhold figures that a check
 * has marked. Checks name a figure by a path string such as /levels/1/one_thread_mbs/Read, and
 * marked compares whole strings, so the places that build these paths must spell them alike.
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

// With a largest cache of 32 MiB, the last plateau has to reach at least 128 MiB to count as
// memory's.
constexpr int64_t MEMORY_MULTIPLE = 4;  // memory's plateau reaches this many times the largest cache

// Returns the first matching series, or null when there is none. The pointer leads into document,
// so it is good only while the bandwidth array stays unchanged. The key is tested first because
// operator[] on a const Json needs it to exist.
const Json* series_of(const Json& document, const char* kernel, const char* stores, int threads) {
    if (!document.contains("bandwidth")) return nullptr;
    for (const Json& series : document["bandwidth"])
        if (series["kernel"] == kernel && series["stores"] == stores && series["threads"] == threads) return &series;
    return nullptr;
}

// A kernel "Copy" with stores "nt" becomes "Copy nt"; other stores leave the bare kernel name.
// check_level_order recognises non-temporal figures by this " nt" suffix, so the two must change
// together.
std::string series_key(const Json& series) {
    return series["kernel"].get<std::string>() + (series["stores"] == "nt" ? " nt" : "");
}

// Keeps about three digits: 3.456 gives "3.46 ns", 85.27 gives "85.3 ns" and 123.4 gives "123 ns".
// The format is picked before rounding, so 9.996 comes out as "10.00 ns".
std::string nanoseconds_text(double ns) {
    char text[32];
    std::snprintf(text, sizeof text, ns < 10 ? "%.2f ns" : ns < 100 ? "%.1f ns" : "%.0f ns", ns);
    return text;
}

// A level's figure: the median of a series' points inside the level (the
// upper one of an even count, so that it is a point of the page's tables),
// with the most spread among them; found false where no point is inside.
struct Figure {
    // MB/s or nanoseconds, depending on the member median_between was asked to read.
    double value;
    // A fraction, in the form beyond and percent_text expect: 0.05 is 5 %.
    double spread;
    // Test this before using the other two, which are plain zeros when it is false.
    bool found;
};

// The member names are parameters so that one routine serves both the bandwidth points and the
// idle latency chains. Both limits are inclusive; a caller that wants an open lower limit has to
// nudge it up.
Figure median_between(const Json& points, const char* bytes, const char* value, double low, double high) {
    std::vector<std::pair<double, double>> inside;  // value, spread
    for (const Json& point : points) {
        const double at = point[bytes].get<double>();
        const double spread = point.contains("spread") ? point["spread"].get<double>() : 0.0;
        // A point without a spread counts as undisturbed. Zero values and disturbed points are
        // left out even when their size lies inside the range.
        if (at >= low && at <= high && point[value].get<double>() > 0 && spread <= MEMBW_REPORT_DISTURBED_SPREAD)
            inside.emplace_back(point[value].get<double>(), spread);
    }
    if (inside.empty()) return Figure{0, 0, false};
    // Pairs sort by value first, so the middle element below is the median value.
    std::sort(inside.begin(), inside.end());
    double most = 0;
    for (const auto& point : inside) most = std::max(most, point.second);
    // Of the four values 10, 20, 30 and 40, index 2 picks 30. The spread returned is the widest
    // among the points, not the median point's own.
    return Figure{inside[inside.size() / 2].first, most, true};
}

// Two figures told apart: b beyond a by more than the larger of the noise
// floor and their spreads.
bool beyond(double b, double a, double spread_a, double spread_b) {
    // With a at 1000 and 0.08 as the largest of the three allowances, b has to exceed 1080.
    return b > a * (1.0 + std::max({MEMBW_REPORT_NOISE_FLOOR, spread_a, spread_b}));
}

// Takes a fraction: 0.2 gives "20 %".
std::string percent_text(double share) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f %%", 100 * share);
    return text;
}

// Appends one object to the checks array. The figures are paths into the document, and marked
// later finds a figure by exactly these strings.
void add_check(Json* checks, const char* rule, const std::vector<std::string>& figures, const std::string& text) {
    checks->push_back({{"rule", rule}, {"figures", figures}, {"text", text}});
}

// Matches the whole path only, so a check on one kernel of a level leaves the level's other
// kernels unmarked.
bool marked(const Json& checks, const std::string& figure) {
    for (const Json& check : checks)
        for (const Json& name : check["figures"])
            if (name == figure) return true;
    return false;
}

// The figures of one level against the level before it, at one thread or
// at all cores: a level farther from the core is never faster, so one of
// the two was disturbed. Non-temporal stores go to memory whatever the
// size and have no order of levels.
void check_level_order(const Json& levels, const char* side, const std::string& threads, Json* checks) {
    // The side is the common prefix of two members: "one_thread" leads to one_thread_mbs and
    // one_thread_spread.
    const std::string rates = std::string(side) + "_mbs";
    const std::string spreads = std::string(side) + "_spread";
    for (size_t p = 1; p < levels.size(); ++p) {
        const Json& before = levels[p - 1];
        const Json& level = levels[p];
        // The all-cores members are missing when the run had a single thread; such levels are
        // passed over.
        if (!level.contains(rates) || !before.contains(rates)) continue;
        for (auto it = level[rates].begin(); it != level[rates].end(); ++it) {
            const std::string& kernel = it.key();
            // Only direct neighbours are compared. A kernel with no figure at the level before is
            // skipped here, not held against a level further in.
            if (kernel.find(" nt") != std::string::npos || !before[rates].contains(kernel)) continue;
            const double a = before[rates][kernel].get<double>();
            const double b = it.value().get<double>();
            // The spread objects hold the same kernels as the rate objects, which is why they can
            // be read without a test of their own.
            if (!beyond(b, a, before[spreads][kernel].get<double>(), level[spreads][kernel].get<double>())) continue;
            // Both paths are listed because the comparison cannot tell which of the two figures
            // was the disturbed one.
            add_check(checks, "level_order",
                      {"/levels/" + std::to_string(p - 1) + "/" + rates + "/" + kernel,
                       "/levels/" + std::to_string(p) + "/" + rates + "/" + kernel},
                      level["name"].get<std::string>() + "'s " + kernel + " at " + threads + " (" + rate_text(b) +
                          ") is faster than " + before["name"].get<std::string>() + "'s (" + rate_text(a) +
                          ") beyond their spread: a level farther from the core is never faster, one of the two "
                          "was disturbed");
        }
    }
}

// The loaded latency's load against what the bandwidth runs moved from
// memory with as many threads: the most Read measured at that many or
// fewer (the next count measured, where that one was not).
void check_load(const Json& doc, Json* checks) {
    if (!doc.contains("latency") || !doc["latency"].contains("loaded") || !doc.contains("scaling")) return;
    const Json* read = nullptr;
    for (const Json& series : doc["scaling"]["series"])
        if (series["kernel"] == "Read") read = &series;
    // An empty series has no best point; leaving here keeps most below from being null when it is
    // dereferenced.
    if (read == nullptr || (*read)["points"].empty()) return;
    const Json& loaded = doc["latency"]["loaded"];
    for (size_t i = 0; i < loaded.size(); ++i) {
        const int threads = loaded[i]["load_threads"].get<int>();
        // The smallest measured count that is at least threads, or 0 when none is that large. With
        // runs at 1, 2, 4 and 8 threads, a load of 3 gives 4, while a load of 12 leaves 0 and lets
        // every point compete.
        int up_to = 0;
        for (const Json& point : (*read)["points"])
            if (point["threads"].get<int>() >= threads && (up_to == 0 || point["threads"].get<int>() < up_to))
                up_to = point["threads"].get<int>();
        // The maximum is taken over all counts up to the limit, since fewer threads may have moved
        // more than the limit's own run did.
        const Json* most = nullptr;
        for (const Json& point : (*read)["points"])
            if ((up_to == 0 || point["threads"].get<int>() <= up_to) &&
                (most == nullptr || point["best_mbs"].get<double>() > (*most)["best_mbs"].get<double>()))
                most = &point;
        const double load = loaded[i]["bandwidth_mbs"].get<double>();
        // The most a run moved is already the best of its passes: no spread
        // to allow beyond the floor.
        if (!beyond(load, (*most)["best_mbs"].get<double>(), 0.0, 0.0)) continue;
        // Only the load's figure is marked; the Read figures it was compared with stay unmarked.
        add_check(checks, "load_beyond_bandwidth", {"/latency/loaded/" + std::to_string(i) + "/bandwidth_mbs"},
                  "the load at delay " + std::to_string(loaded[i]["delay"].get<int64_t>()) + " moved " +
                      rate_text(load) + " on " + plural(threads, "core", "cores") + ", more than any Read of " +
                      (up_to == 0 ? std::string("any thread count") : "up to " + plural(up_to, "thread", "threads")) +
                      " moved from memory (" + rate_text((*most)["best_mbs"].get<double>()) + " at " +
                      plural((*most)["threads"].get<int>(), "thread", "threads") + ")");
    }
}

// The sizes of points too disturbed to place a level, as ranges of
// neighbouring sizes: "32 KiB, 4 MiB to 32 MiB".
std::string disturbed_ranges(const Json& points, const std::vector<bool>& disturbed, double* least, double* most) {
    // Needs disturbed to have one entry per point. least and most are only ever tightened, so the
    // caller has to start them at infinity and 0; without a disturbed point they keep those values
    // and the text is empty.
    std::string text;
    for (size_t i = 0; i < points.size(); ++i) {
        if (!disturbed[i]) continue;
        // Extends to the last of an unbroken run of disturbed points.
        size_t last = i;
        while (last + 1 < points.size() && disturbed[last + 1]) ++last;
        for (size_t j = i; j <= last; ++j) {
            *least = std::min(*least, points[j]["spread"].get<double>());
            *most = std::max(*most, points[j]["spread"].get<double>());
        }
        text += (text.empty() ? "" : ", ") + size_text(points[i]["footprint_bytes"].get<uint64_t>());
        if (last > i) text += " to " + size_text(points[last]["footprint_bytes"].get<uint64_t>());
        // The loop's own increment then steps past the run, so its sizes are not listed a second
        // time.
        i = last;
    }
    return text;
}

}  // namespace

// Decimal units with steps of a thousand: 850 gives "850 MB/s", 2500 gives "2.50 GB/s", 12345
// gives "12.3 GB/s" and 1.5e6 gives "1.50 TB/s".
std::string rate_text(double mbs) {
    char text[32];
    if (mbs >= 1e6) std::snprintf(text, sizeof text, "%.2f TB/s", mbs / 1e6);
    else if (mbs >= 1e4) std::snprintf(text, sizeof text, "%.1f GB/s", mbs / 1e3);
    else if (mbs >= 1e3) std::snprintf(text, sizeof text, "%.2f GB/s", mbs / 1e3);
    else std::snprintf(text, sizeof text, "%.0f MB/s", mbs);
    return text;
}

// Returns the first thread count that reaches the given share of the best rate and that no later
// point beats beyond the noise, or 0 when there is none. It relies on the points being in rising
// order of threads. Take rates of 10000, 19000 and 20000 at 1, 2 and 4 threads and a share of 0.9:
// 1 thread misses the 18000 needed and 2 threads pass. If the allowed noise is 6 %, the later
// 20000 is no rise and the answer is 2; at 3 % it is one, and the answer is 0.
int saturation_threads(const Json& measured, double share) {
    // A point whose passes disagree that much shows no plateau.
    std::vector<const Json*> points;
    for (const Json& point : measured)
        if (point["spread"].get<double>() <= MEMBW_REPORT_DISTURBED_SPREAD) points.push_back(&point);
    double most = 0;
    for (const Json* point : points) most = std::max(most, (*point)["best_mbs"].get<double>());
    // Before the last count only: there the curve may still have risen.
    for (size_t n = 0; n + 1 < points.size(); ++n) {
        const Json& at = *points[n];
        // A curve of zeros would otherwise meet its own share of zero at the first point.
        if (!(most > 0) || at["best_mbs"].get<double>() < share * most) continue;
        bool rises = false;
        for (size_t later = n + 1; later < points.size(); ++later)
            rises = rises || beyond((*points[later])["best_mbs"].get<double>(), at["best_mbs"].get<double>(),
                                    at["spread"].get<double>(), (*points[later])["spread"].get<double>());
        if (!rises) return at["threads"].get<int>();
    }
    return 0;
}

void analyse(Json* document) {
    Json& doc = *document;
    const int all = doc["run"]["threads"].get<int>();
    const std::string all_threads = plural(all, "thread", "threads");
    // hwloc's data caches in level order.
    std::vector<const Json*> caches;
    // Plateaus are paired with this list by position and its last entry is taken as the largest
    // cache, so the order counts and an instruction cache in it would shift every later pairing.
    for (const Json& cache : doc["machine"]["caches"])
        if (cache["kind"] != "instruction") caches.push_back(&cache);
    // Without this series the levels stay empty, but saturation and the load check still run on
    // the other data.
    const Json* read = series_of(doc, "Read", "plain", 1);
    Json levels = Json::array();
    Json checks = Json::array();
    std::vector<std::string> summary;
    if (read != nullptr) {
        // The levels from the points whose passes agree well enough to
        // tell a step from noise.
        const Json& points = (*read)["points"];
        // kept and spreads run in step, one entry per point that passed, while disturbed has one
        // entry for every point of the series.
        std::vector<CurvePoint> kept;
        std::vector<double> spreads;
        std::vector<bool> disturbed;
        for (const Json& point : points) {
            const double spread = point["spread"].get<double>();
            disturbed.push_back(spread > MEMBW_REPORT_DISTURBED_SPREAD);
            if (disturbed.back()) continue;
            kept.push_back(CurvePoint{point["footprint_bytes"].get<int64_t>(), point["best_mbs"].get<double>()});
            spreads.push_back(spread);
        }
        double least = INFINITY;
        double most = 0;
        const std::string ranges = disturbed_ranges(points, disturbed, &least, &most);
        // At least half the sizes must remain, and no fewer than two: of 20 points, 10 are enough
        // and 9 are not.
        const bool too_disturbed = kept.size() < 2 || 2 * kept.size() < points.size();
        if (too_disturbed) {
            summary.push_back("The run was too disturbed to find the levels: the timed passes of " +
                              std::to_string(points.size() - kept.size()) + " of the " + std::to_string(points.size()) +
                              " sizes of the one-thread Read curve differed by more than " +
                              percent_text(MEMBW_REPORT_DISTURBED_SPREAD) + ".");
            // The sizes that did agree are dropped as well, so the curve below is built from no
            // points.
            kept.clear();
        } else if (!ranges.empty()) {
            summary.push_back("The run was too disturbed to place a level at " + ranges +
                              ": the timed passes there differed by " + percent_text(least) +
                              (most > least ? " to " + percent_text(most) : "") + ".");
        }
        const std::vector<CurvePoint> curve = best_envelope(kept, true);
        const std::vector<Plateau> plateaus = find_plateaus_beyond_noise(curve, spreads, MEMBW_REPORT_LEVEL_STEP, 2);
        // The same search without regard to the spreads, less the plateaus that held up against
        // them: five against three means two steps lost in noise. Both are unsigned counts, so
        // this relies on the plain search finding at least as many.
        const size_t noisy_steps = find_plateaus(curve, MEMBW_REPORT_LEVEL_STEP, 2).size() - plateaus.size();
        // With no cache reported this is 0; the size condition for memory then passes and only p >
        // 0 still keeps a lone plateau from being called memory.
        const int64_t largest_cache = caches.empty() ? 0 : (*caches.back())["bytes"].get<int64_t>();
        // At all cores: the bytes the levels so far hold together.
        double held = 0;
        for (size_t p = 0; p < plateaus.size(); ++p) {
            const Plateau& plateau = plateaus[p];
            // A plateau holds indexes into curve; these two turn them into sizes in bytes.
            const int64_t first = curve[static_cast<size_t>(plateau.first)].bytes;
            const int64_t last = curve[static_cast<size_t>(plateau.last)].bytes;
            const bool final_level = p + 1 == plateaus.size();
            // The last plateau is memory's when the run went well past the
            // largest cache hwloc reports (a virtual machine's host may
            // hold more than that cache before memory shows).
            const bool memory = final_level && p > 0 && last >= MEMORY_MULTIPLE * largest_cache;
            // Memory gets no cache even if hwloc lists more caches than the curve shows levels. A
            // plateau beyond the end of the list has none either.
            const Json* cache = !memory && p < caches.size() ? caches[p] : nullptr;
            Json level;
            // The question mark sets apart a level without a reported cache: a third plateau where
            // only two caches are listed becomes "L3?".
            level["name"] = memory  ? std::string("memory")
                            : cache ? "L" + std::to_string((*cache)["level"].get<int>())
                                    : "L" + std::to_string(p + 1) + "?";
            level["first_bytes"] = first;
            level["last_bytes"] = last;
            // The curve never leaves its last plateau, so there is no knee to give.
            level["knee_bytes"] = final_level ? Json(nullptr) : Json(plateau.knee_bytes);
            level["hwloc_bytes"] = cache ? (*cache)["bytes"] : Json(nullptr);
            // At one thread: the sizes of the plateau.
            Json one = Json::object();
            // Filled together with the rates under the same keys, which check_level_order depends
            // on.
            Json one_spread = Json::object();
            for (const Json& series : doc["bandwidth"]) {
                if (series["threads"] != 1) continue;
                const Figure figure = median_between(series["points"], "footprint_bytes", "best_mbs",
                                                     static_cast<double>(first), static_cast<double>(last));
                // A kernel without a usable point is left out rather than given as zero, so
                // readers have to test with contains.
                if (!figure.found) continue;
                one[series_key(series)] = figure.value;
                one_spread[series_key(series)] = figure.spread;
            }
            level["one_thread_mbs"] = one;
            level["one_thread_spread"] = one_spread;
            // At all cores: a private level's sizes each thread's share, a
            // shared level's (memory's, or one hwloc does not report) the
            // total, past what the levels below hold together and within
            // as many of its caches as the threads span.
            const bool shared = cache == nullptr || (*cache)["cores_sharing"].get<int>() > 1;
            double copies = 1;  // of the level's cache that the threads span
            if (cache != nullptr) {
                // Keeps a reported count of zero from becoming a division by zero below.
                const int sharing = std::max(1, (*cache)["cores_sharing"].get<int>());
                // Rounded up, as a partly used cache still counts whole: 6 threads with 4 cores to
                // a cache span 2 caches. The count hwloc gives is the upper limit.
                copies = static_cast<double>(
                    std::max<int64_t>(1, std::min<int64_t>((*cache)["count"].get<int64_t>(), (all + sharing - 1) / sharing)));
            }
            // The sizes of an all-cores run are totals. With 8 threads on 8 private caches, a
            // plateau from 64 KiB to 1 MiB is looked up between 512 KiB and 8 MiB.
            double low = static_cast<double>(first) * copies;
            double high = static_cast<double>(last) * copies;
            double holds = final_level ? INFINITY : static_cast<double>(plateau.knee_bytes) * copies;
            if (shared) {
                // median_between includes its lower limit, so the next larger double is used to
                // leave a size of exactly held to the level below. If private caches hold 8 MiB
                // together and one shared cache has its knee at 32 MiB, the range runs from just
                // above 8 MiB to 32 MiB. Where the levels below hold more than this one, the range
                // is empty and the level gets no all-cores figures.
                low = std::max(std::nextafter(held, INFINITY), static_cast<double>(first));
                high = holds;
            }
            // The maximum keeps the bound from shrinking when a level holds less in total than the
            // one below it.
            held = std::max(held, holds);
            // With one thread these members would only repeat the one-thread figures; they are
            // left out, and later code tests for them.
            if (all > 1) {
                Json many = Json::object();
                Json many_spread = Json::object();
                for (const Json& series : doc["bandwidth"]) {
                    if (series["threads"] != all) continue;
                    const Figure figure = median_between(series["points"], "footprint_bytes", "best_mbs", low, high);
                    if (!figure.found) continue;
                    many[series_key(series)] = figure.value;
                    many_spread[series_key(series)] = figure.spread;
                }
                level["all_cores_mbs"] = many;
                level["all_cores_spread"] = many_spread;
            }
            // The idle chains inside the level; memory's the largest.
            Json latency = nullptr;
            if (doc.contains("latency") && doc["latency"].contains("idle") && !doc["latency"]["idle"].empty()) {
                const Json& idle = doc["latency"]["idle"];
                // Taking back() as memory's chain relies on the chains being listed by rising
                // size. The other levels use the median of the chains within their own sizes.
                const Figure figure = memory ? Figure{idle.back()["latency_ns"].get<double>(), 0, true}
                                             : median_between(idle, "size_bytes", "latency_ns",
                                                              static_cast<double>(first), static_cast<double>(last));
                if (figure.found) latency = figure.value;
            }
            level["latency_ns"] = latency;
            std::string note;
            if (cache != nullptr && !final_level) {
                const double hw = (*cache)["bytes"].get<double>();
                const double found = static_cast<double>(plateau.knee_bytes);
                // Tests the ratio both ways. With a limit of 1.5 and 32 MiB reported, a knee above
                // 48 MiB or below about 21.3 MiB gets the note.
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
        if (noisy_steps > 0)
            summary.push_back(plural(static_cast<long long>(noisy_steps), "step", "steps") +
                              " of the one-thread Read curve " + (noisy_steps == 1 ? "was" : "were") +
                              " within the spread of " + (noisy_steps == 1 ? "its" : "their") +
                              " points: not taken for levels.");
        // There is one level per plateau, so the first test also guards levels.back(). If the
        // largest size was itself disturbed, nothing is claimed about where it stays.
        if (!plateaus.empty() && levels.back()["name"] != "memory" && !disturbed.back())
            summary.push_back("The largest size measured stays in the caches: memory's own level was not reached.");
        // The extra one is memory: three caches call for four plateaus. A run already reported as
        // too disturbed does not get this line on top.
        if (!too_disturbed && plateaus.size() < caches.size() + 1)
            summary.push_back("The curve shows " + std::to_string(plateaus.size()) + " levels where hwloc reports " +
                              std::to_string(caches.size()) + " caches and memory.");
    }
    // Saturation of each scaling series.
    if (doc.contains("scaling"))
        for (Json& series : doc["scaling"]["series"])
            series["saturation_threads"] = saturation_threads(series["points"], MEMBW_REPORT_SATURATION_SHARE);
    // Stored as a copy; the checks and the summary lines go on reading the local array.
    doc["levels"] = levels;
    check_level_order(levels, "one_thread", "1 thread", &checks);
    check_level_order(levels, "all_cores", all_threads, &checks);
    check_load(doc, &checks);
    // The checks have to be complete by now, because the lines below look their figures up among
    // them.
    doc["checks"] = checks;

    // The summary: a line per level, memory's with its scaling; a figure
    // that fails a check is named as such, not given.
    std::vector<std::string> lines;
    for (size_t l = 0; l < levels.size(); ++l) {
        const Json& level = levels[l];
        // Has to match the paths built in check_level_order, or a doubtful figure would be printed
        // as sound.
        const std::string at = "/levels/" + std::to_string(l) + "/";
        std::string line = level["name"].get<std::string>();
        if (!level["hwloc_bytes"].is_null()) line += " " + size_text(level["hwloc_bytes"].get<uint64_t>());
        if (!level["knee_bytes"].is_null()) line += " (knee at " + size_text(level["knee_bytes"].get<uint64_t>()) + ")";
        line += ":";
        std::vector<std::string> parts;
        if (!level["latency_ns"].is_null())
            parts.push_back(nanoseconds_text(level["latency_ns"].get<double>()) +
                            (level["name"] == "memory" ? " idle" : ""));
        if (level["one_thread_mbs"].contains("Read"))
            parts.push_back(marked(checks, at + "one_thread_mbs/Read")
                                ? "its 1-thread read figure fails a check"
                                : rate_text(level["one_thread_mbs"]["Read"].get<double>()) + " read at 1 thread");
        if (level.contains("all_cores_mbs") && level["all_cores_mbs"].contains("Read"))
            parts.push_back(marked(checks, at + "all_cores_mbs/Read")
                                ? "its " + std::to_string(all) + "-thread figure fails a check"
                                : rate_text(level["all_cores_mbs"]["Read"].get<double>()) + " at " + all_threads);
        if (level["name"] == "memory" && doc.contains("scaling")) {
            for (const Json& series : doc["scaling"]["series"]) {
                // A single point cannot show whether the rate levels off.
                if (series["kernel"] != "Read" || series["points"].size() < 2) continue;
                // Set by the saturation loop above, where 0 stands for no plateau found.
                const int threads = series["saturation_threads"].get<int>();
                parts.push_back(threads > 0 ? "saturating at " + plural(threads, "thread", "threads")
                                            : "no saturation up to " +
                                                  plural(series["points"].back()["threads"].get<int>(), "thread",
                                                         "threads"));
            }
        }
        // A finished line may read "L2 1 MiB (knee at 1 MiB): 4.10 ns, 60.0 GB/s read at 1
        // thread", with any note after a semicolon.
        for (size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? " " : ", ") + parts[i];
        if (!level["note"].get<std::string>().empty()) line += "; " + level["note"].get<std::string>();
        lines.push_back(line);
    }
    if (doc.contains("latency") && doc["latency"].contains("loaded") && !doc["latency"]["loaded"].empty()) {
        // The fullest load: the first delay.
        const Json& full = doc["latency"]["loaded"].front();
        const int threads = full["load_threads"].get<int>();
        // Index 0 in the path names the same entry as front(); choosing another delay means
        // changing both. A marked load keeps its latency in the line and loses only its bandwidth.
        std::string line = "Under load: memory latency " + nanoseconds_text(full["latency_ns"].get<double>()) +
                           " while " + std::to_string(threads) + " other " +
                           (marked(checks, "/latency/loaded/0/bandwidth_mbs")
                                ? std::string(threads == 1 ? "core loads" : "cores load") +
                                      " memory (their bandwidth fails a check)"
                                : std::string(threads == 1 ? "core moves " : "cores move ") +
                                      rate_text(full["bandwidth_mbs"].get<double>()));
        const Json& idle = doc["latency"]["idle"];
        if (!idle.empty()) line += ", against " + nanoseconds_text(idle.back()["latency_ns"].get<double>()) + " idle";
        lines.push_back(line + ".");
    }
    // Counts checks, not figures: a level_order check is one here but marks two figures.
    if (!checks.empty())
        lines.push_back(plural(static_cast<long long>(checks.size()), "consistency check", "consistency checks") +
                        " failed: the figures are marked in the tables and listed under Checks.");
    // Remarks gathered while the levels were being placed follow the lines about the levels
    // themselves.
    lines.insert(lines.end(), summary.begin(), summary.end());
    doc["summary"] = lines;
}
