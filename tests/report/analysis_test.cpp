// The levels, saturation, summary and checks read from a made-up document:
// a staircase curve on a machine whose caches hwloc reports, with the caches
// agreeing, disagreeing (as a virtual machine's may), a run that never left
// them; each level's figures from its own sizes (per thread in a private
// level, in total in a shared one); figures that break a consistency rule;
// steps too noisy to be levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "report/analysis.h"
#include "report/page.h"

namespace {

using Json = nlohmann::ordered_json;

// Footprints from 4 KiB to largest, 2 a doubling; Read at 1 thread falls
// from 200 GB/s to 100 past 32 KiB and to 20 past 8 MiB; at 4 threads the
// private level's share is 4 times as large and its rate 4 times as high.
Json document(int64_t largest, int64_t l2_bytes, bool hypervisor) {
    Json doc;
    // The instruction cache has the data cache's level and size but must not become a level of its
    // own: the tests expect L1, L2 and one more. cores_sharing marks L1 as private and L2 as
    // shared by all 4 cores.
    doc["machine"] = {{"hypervisor", hypervisor},
                      {"caches", Json::array({{{"level", 1}, {"kind", "data"}, {"bytes", 32768}, {"count", 4},
                                               {"line_bytes", 64}, {"cores_sharing", 1}},
                                              {{"level", 1}, {"kind", "instruction"}, {"bytes", 32768}, {"count", 4},
                                               {"line_bytes", 64}, {"cores_sharing", 1}},
                                              {{"level", 2}, {"kind", "unified"}, {"bytes", l2_bytes}, {"count", 1},
                                               {"line_bytes", 64}, {"cores_sharing", 4}}})}};
    doc["run"] = {{"threads", 4}};
    Json one = Json::array();
    Json all = Json::array();
    // Alternates steps of 3/2 and 4/3, so the sizes stay whole: 4096 is not divisible by 3 and
    // gives 6144, which is and gives 8192. Every second footprint is a power of two, so a
    // power-of-two largest is itself measured.
    for (int64_t bytes = 4096; bytes <= largest; bytes = bytes % 3 == 0 ? bytes / 3 * 4 : bytes / 2 * 3) {
        // Rates are in MB/s. The fall at 8 MiB is fixed and does not follow l2_bytes, which is how
        // a test makes hwloc's size disagree with the curve.
        const double rate = bytes <= 32768 ? 200e3 : bytes <= (8 << 20) ? 100e3 : 20e3;
        // Four private L1 caches hold 4 * 32 KiB = 128 KiB between them, so the first fall moves
        // there, while the shared L2 still ends at 8 MiB.
        const double rate_all = bytes <= 4 * 32768 ? 800e3 : bytes <= (8 << 20) ? 300e3 : 40e3;
        one.push_back({{"array_bytes", bytes}, {"footprint_bytes", bytes}, {"best_mbs", rate}, {"spread", 0.01}});
        all.push_back({{"array_bytes", bytes}, {"footprint_bytes", bytes}, {"best_mbs", rate_all}, {"spread", 0.02}});
    }
    doc["bandwidth"] = Json::array({{{"kernel", "Read"}, {"stores", "plain"}, {"threads", 1}, {"points", one}},
                                    {{"kernel", "Read"}, {"stores", "plain"}, {"threads", 4}, {"points", all}}});
    doc["scaling"] = {{"array_bytes", largest},
                      {"series", Json::array({{{"kernel", "Read"}, {"stores", "plain"},
                                               {"points", Json::array({{{"threads", 1}, {"best_mbs", 20e3}, {"spread", 0}},
                                                                       {{"threads", 2}, {"best_mbs", 37e3}, {"spread", 0}},
                                                                       {{"threads", 3}, {"best_mbs", 39e3}, {"spread", 0}},
                                                                       {{"threads", 4}, {"best_mbs", 40e3}, {"spread", 0}}})}}})}};
    // One idle latency within each of the curve's levels; the point at the largest size is the one
    // memory's figure is read from.
    doc["latency"] = {{"idle", Json::array({{{"size_bytes", 4096}, {"latency_ns", 1.0}},
                                            {{"size_bytes", 1 << 20}, {"latency_ns", 5.0}},
                                            {{"size_bytes", largest}, {"latency_ns", 100.0}}})}};
    return doc;
}

TEST(Analyse, NamesTheLevelsBesideHwlocsCachesAndReadsTheirFigures) {
    Json doc = document(256 << 20, 8 << 20, false);
    analyse(&doc);
    const Json& levels = doc["levels"];
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0]["name"], "L1");
    EXPECT_EQ(levels[1]["name"], "L2");
    EXPECT_EQ(levels[2]["name"], "memory");
    EXPECT_EQ(levels[0]["hwloc_bytes"], 32768);
    EXPECT_TRUE(levels[2]["knee_bytes"].is_null());
    for (int l = 0; l < 2; ++l) {
        const double knee = levels[l]["knee_bytes"].get<double>();
        const double size = levels[l]["hwloc_bytes"].get<double>();
        EXPECT_GT(knee, size / 1.5);
        EXPECT_LT(knee, size * 1.5);
        EXPECT_EQ(levels[l]["note"], "");
    }
    EXPECT_NEAR(levels[0]["one_thread_mbs"]["Read"].get<double>(), 200e3, 1.0);
    EXPECT_NEAR(levels[1]["one_thread_mbs"]["Read"].get<double>(), 100e3, 1.0);
    EXPECT_NEAR(levels[2]["one_thread_mbs"]["Read"].get<double>(), 20e3, 1.0);
    // L1 is private: at 4 threads it holds 4 times the data.
    EXPECT_NEAR(levels[0]["all_cores_mbs"]["Read"].get<double>(), 800e3, 1.0);
    EXPECT_NEAR(levels[1]["all_cores_mbs"]["Read"].get<double>(), 300e3, 1.0);
    EXPECT_NEAR(levels[2]["all_cores_mbs"]["Read"].get<double>(), 40e3, 1.0);
    EXPECT_NEAR(levels[2]["latency_ns"].get<double>(), 100.0, 1e-6);
    // 37 of 40 is past 90 %, but 3 threads move more beyond the noise.
    EXPECT_EQ(doc["scaling"]["series"][0]["saturation_threads"], 3);
    ASSERT_EQ(doc["summary"].size(), 3u);
    EXPECT_EQ(doc["summary"][2], "memory: 100 ns idle, 20.0 GB/s read at 1 thread, 40.0 GB/s at 4 threads, "
                                 "saturating at 3 threads");
}

// Here hwloc claims 1 MiB for L2 while the curve falls only past 8 MiB, so the L2 note must name
// the reported size. L1 still agrees and keeps an empty note, which shows that the comparison is
// made level by level.
TEST(Analyse, NotesASizeHwlocReportsThatTheCurveDoesNotShow) {
    for (bool hypervisor : {false, true}) {
        Json doc = document(256 << 20, 1 << 20, hypervisor);
        analyse(&doc);
        const std::string note = doc["levels"][1]["note"];
        EXPECT_NE(note.find("hwloc reports 1 MiB"), std::string::npos) << note;
        // Compares two truth values, so the word must appear when the flag is set and must be
        // absent when it is not.
        EXPECT_EQ(note.find("hypervisor") != std::string::npos, hypervisor) << note;
        EXPECT_EQ(doc["levels"][0]["note"], "");
    }
}

// The footprints stop at 16 MiB, twice the L2 size, so only 12 and 16 MiB lie past the last fall.
// They still form a third level, but it must not be called memory, and the summary's last line has
// to say so.
TEST(Analyse, SaysWhenTheRunNeverLeftTheCaches) {
    Json doc = document(16 << 20, 8 << 20, false);
    analyse(&doc);
    const Json& levels = doc["levels"];
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_NE(levels.back()["name"], "memory");
    const std::string last = doc["summary"].back();
    EXPECT_NE(last.find("memory's own level was not reached"), std::string::npos) << last;
}

}  // namespace

namespace {

struct Cache {
    int level;
    int64_t bytes;
    int count;
    int sharing;
};

// A rate (MB/s) and spread at a point, from the bytes each thread and all
// threads together touch.
struct Measured {
    double mbs;
    double spread;
};
using RateOf = Measured (*)(int64_t per_thread, int64_t total);

// A series of footprints from 4 KiB (4 KiB a thread) up to largest, 2 a
// doubling, each point what rate says of it.
Json series(const char* kernel, const char* stores, int threads, int64_t largest, RateOf rate) {
    Json points = Json::array();
    for (int64_t bytes = 4096; bytes <= largest; bytes = bytes % 3 == 0 ? bytes / 3 * 4 : bytes / 2 * 3) {
        if (bytes < 4096 * threads) continue;
        const Measured at = rate(bytes / threads, bytes);
        points.push_back({{"array_bytes", bytes}, {"footprint_bytes", bytes}, {"best_mbs", at.mbs}, {"spread", at.spread}});
    }
    return {{"kernel", kernel}, {"stores", stores}, {"threads", threads}, {"points", points}};
}

Json machine(const std::vector<Cache>& caches) {
    Json list = Json::array();
    for (const Cache& c : caches)
        list.push_back({{"level", c.level}, {"kind", c.level == 1 ? "data" : "unified"}, {"bytes", c.bytes},
                        {"count", c.count}, {"line_bytes", 64}, {"cores_sharing", c.sharing}});
    return {{"hypervisor", false}, {"caches", list}};
}

// Four cores, each with a private 32 KiB L1 and 512 KiB L2, one 8 MiB L3
// for all four; 256 MiB arrays at most.
const std::vector<Cache> FOUR_CORES = {{1, 32 << 10, 4, 1}, {2, 512 << 10, 4, 1}, {3, 8 << 20, 1, 4}};
constexpr int64_t LARGEST = 256 << 20;

// One thread: 200, 100, 50 and 20 GB/s in L1, L2, L3 and memory, but the
// L2 point at 384 KiB reads 140 (a point above its smaller neighbours).
Measured read_one(int64_t, int64_t bytes) {
    const double mbs = bytes <= (32 << 10) ? 200e3 : bytes == (384 << 10) ? 140e3 : bytes <= (512 << 10) ? 100e3
                       : bytes <= (8 << 20) ? 50e3 : 20e3;
    return {mbs, 0.01};
}
// Write with non-temporal stores: about 44 GB/s at every size, a little
// less the larger, and the largest point the fastest.
Measured write_nt_one(int64_t, int64_t bytes) {
    if (bytes == LARGEST) return {46e3, 0.01};
    return {44e3 * (1.0 - 0.004 * std::log2(static_cast<double>(bytes) / 4096.0)), 0.01};
}
// Four threads: by each thread's share in the private levels, by the
// total in the shared one.
Measured read_all(int64_t per_thread, int64_t total) {
    const double mbs = per_thread <= (32 << 10) ? 800e3 : per_thread <= (512 << 10) ? 400e3
                       : total <= (8 << 20) ? 150e3 : 40e3;
    return {mbs, 0.02};
}
// The same with L3 faster than L2 at all cores, which no machine is.
Measured read_all_l3_too_fast(int64_t per_thread, int64_t total) {
    Measured at = read_all(per_thread, total);
    if (at.mbs == 150e3) at.mbs = 500e3;
    return at;
}

Json four_cores(RateOf all_cores) {
    Json doc;
    doc["machine"] = machine(FOUR_CORES);
    doc["run"] = {{"threads", 4}};
    doc["bandwidth"] = Json::array({series("Read", "plain", 1, LARGEST, read_one),
                                    series("Write", "nt", 1, LARGEST, write_nt_one),
                                    series("Read", "plain", 4, LARGEST, all_cores)});
    return doc;
}

// The points of a series between two footprints.
std::vector<double> values_between(const Json& series, int64_t first, int64_t last) {
    std::vector<double> values;
    for (const Json& point : series["points"]) {
        const int64_t bytes = point["footprint_bytes"];
        if (bytes >= first && bytes <= last) values.push_back(point["best_mbs"]);
    }
    return values;
}

TEST(Analyse, EachLevelsFigureComesFromSizesInsideThatLevel) {
    Json doc = four_cores(read_all);
    analyse(&doc);
    const Json& levels = doc["levels"];
    ASSERT_EQ(levels.size(), 4u);
    const char* const names[] = {"L1", "L2", "L3", "memory"};
    const double one[] = {200e3, 100e3, 50e3, 20e3};
    const double all[] = {800e3, 400e3, 150e3, 40e3};
    for (size_t l = 0; l < 4; ++l) {
        SCOPED_TRACE(names[l]);
        EXPECT_EQ(levels[l]["name"], names[l]);
        // The L2 point above its neighbours is no figure of L2's.
        EXPECT_EQ(levels[l]["one_thread_mbs"]["Read"].get<double>(), one[l]);
        // Private levels by each thread's share, L3 and memory by the
        // total: not L3 from shares that sit in each core's L2.
        EXPECT_EQ(levels[l]["all_cores_mbs"]["Read"].get<double>(), all[l]);
        // Write nt from its own points in the level, not from the
        // fastest point at any larger size.
        const double write_nt = levels[l]["one_thread_mbs"]["Write nt"];
        const std::vector<double> inside =
            values_between(doc["bandwidth"][1], levels[l]["first_bytes"], levels[l]["last_bytes"]);
        EXPECT_NE(std::find(inside.begin(), inside.end(), write_nt), inside.end()) << write_nt;
        if (l > 0) {
            EXPECT_LT(write_nt, levels[l - 1]["one_thread_mbs"]["Write nt"].get<double>());
        }
    }
    EXPECT_TRUE(doc["checks"].empty()) << doc["checks"].dump();
}

TEST(Analyse, MarksALevelFasterThanTheOneBelowItAndKeepsItOutOfTheSummary) {
    Json doc = four_cores(read_all_l3_too_fast);
    analyse(&doc);
    ASSERT_EQ(doc["checks"].size(), 1u) << doc["checks"].dump();
    const Json& check = doc["checks"][0];
    EXPECT_EQ(check["rule"], "level_order");
    EXPECT_EQ(check["figures"], Json::array({"/levels/1/all_cores_mbs/Read", "/levels/2/all_cores_mbs/Read"}));
    for (const Json& figure : check["figures"])
        EXPECT_TRUE(doc.contains(Json::json_pointer(figure.get<std::string>()))) << figure;
    const std::string l3 = doc["summary"][2];
    EXPECT_EQ(l3.find("500"), std::string::npos) << l3;
    EXPECT_NE(l3.find("fails a check"), std::string::npos) << l3;
}

TEST(SaturationThreads, OnlyWhereTheCurveStopsRisingBeforeItsLastPoint) {
    struct Case {
        const char* name;
        std::vector<double> mbs;  // at 1, 2, 4, 8, ... threads
        int saturation;
        std::vector<double> spreads;  // 0.01 each where empty
    };
    const Case cases[] = {
        {"flat from 2 threads", {20e3, 40e3, 40.5e3, 40.2e3}, 2, {}},
        {"the 4-thread figure higher than the 2-thread one", {20e3, 37e3, 40e3, 40.5e3}, 4, {}},
        {"still rising at the most threads measured", {10e3, 18e3, 30e3, 40e3}, 0, {}},
        {"one thread count", {20e3}, 0, {}},
        {"the most at a point whose passes differ by 810 %", {20e3, 37.5e3, 69e3, 94e3, 43.7e3}, 0,
         {0.06, 0.01, 1.48, 8.1, 0.05}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json points = Json::array();
        for (size_t i = 0; i < c.mbs.size(); ++i)
            points.push_back({{"threads", 1 << i}, {"best_mbs", c.mbs[i]}, {"spread", c.spreads.empty() ? 0.01 : c.spreads[i]}});
        EXPECT_EQ(saturation_threads(points, 0.9), c.saturation);
    }
}

TEST(Analyse, TheSummarySaysNoSaturationWhereTheCurveStillRoseAndMarksALoadNoRunMoved) {
    Json doc = document(256 << 20, 8 << 20, false);
    Json& read = doc["scaling"]["series"][0]["points"];
    read[1]["best_mbs"] = 28e3;
    read[2]["best_mbs"] = 34e3;  // 3 threads: still rising at 4
    doc["latency"]["loaded"] = Json::array({{{"delay", 0}, {"load_threads", 3}, {"bandwidth_mbs", 268e3},
                                             {"latency_ns", 227.0}, {"placed", false}},
                                            {{"delay", 100}, {"load_threads", 3}, {"bandwidth_mbs", 30e3},
                                             {"latency_ns", 150.0}, {"placed", false}}});
    analyse(&doc);
    EXPECT_EQ(doc["scaling"]["series"][0]["saturation_threads"], 0);
    const std::string memory = doc["summary"][2];
    EXPECT_EQ(memory.find("saturating"), std::string::npos) << memory;
    EXPECT_NE(memory.find("no saturation up to 4 threads"), std::string::npos) << memory;
    ASSERT_EQ(doc["checks"].size(), 1u) << doc["checks"].dump();
    EXPECT_EQ(doc["checks"][0]["rule"], "load_beyond_bandwidth");
    EXPECT_EQ(doc["checks"][0]["figures"], Json::array({"/latency/loaded/0/bandwidth_mbs"}));
    EXPECT_EQ(doc["checks"][0]["text"], "the load at delay 0 moved 268.0 GB/s on 3 cores, more than any Read of up to "
                                        "3 threads moved from memory (34.0 GB/s at 3 threads)");
    const std::string loaded = doc["summary"][3];
    EXPECT_EQ(loaded.find("268"), std::string::npos) << loaded;
    EXPECT_NE(loaded.find("227 ns"), std::string::npos) << loaded;
}

// L1 and L2 measured cleanly, the larger sizes on a busy machine: steps
// there, but the passes of each point differ by 164 % to 5028 %.
Measured busy_beyond_l2(int64_t, int64_t bytes) {
    if (bytes <= (32 << 10)) return {200e3, 0.01};
    if (bytes <= (2 << 20)) return {100e3, 0.01};
    if (bytes <= (8 << 20)) return {60e3, 1.64};
    if (bytes <= (48 << 20)) return {30e3, 5.0};
    return {12e3, 50.28};
}
Measured busy_everywhere(int64_t per_thread, int64_t bytes) {
    Measured at = busy_beyond_l2(per_thread, bytes);
    at.spread = 1.64 + at.spread;
    return at;
}

TEST(Analyse, NoLevelsFromStepsTheSpreadCannotTellFromNoise) {
    for (RateOf rate : {busy_beyond_l2, busy_everywhere}) {
        Json doc;
        doc["machine"] = machine({{1, 32 << 10, 4, 1}, {2, 2 << 20, 4, 1}});
        doc["run"] = {{"threads", 1}};
        doc["bandwidth"] = Json::array({series("Read", "plain", 1, LARGEST, rate)});
        analyse(&doc);
        std::vector<std::string> names;
        for (const Json& level : doc["levels"]) names.push_back(level["name"]);
        std::string summary;
        for (const Json& line : doc["summary"]) summary += line.get<std::string>() + "\n";
        if (rate == busy_beyond_l2) {
            EXPECT_EQ(names, (std::vector<std::string>{"L1", "L2"})) << summary;
            EXPECT_NE(summary.find("too disturbed to place a level at 3 MiB to 256 MiB"), std::string::npos)
                << summary;
        } else {
            EXPECT_TRUE(names.empty()) << summary;
            EXPECT_NE(summary.find("too disturbed to find the levels"), std::string::npos) << summary;
        }
        EXPECT_EQ(summary.find("?"), std::string::npos) << summary;
    }
}

// The page's cells of figures a check names: marked, with the check's
// text; no other cell.
TEST(ReportPage, MarksEachFigureACheckNamesInItsTable) {
    Json doc = four_cores(read_all_l3_too_fast);
    doc["schema_version"] = 1;
    doc["version"] = "1.0";
    doc["date"] = "2026-01-02T03:04:05Z";
    doc["run"] = {{"mode", "quick"}, {"threads", 4}, {"reps", 2}, {"seconds", 1.0}};
    doc["machine"].update({{"host", "example"}, {"processor", "Example"}, {"cores", 4}, {"processing_units", 4},
                           {"memory_domains", 1}, {"memory_bytes", 1 << 30}, {"page_bytes", Json::array({4096})},
                           {"kernel", "Linux"}, {"compiler", "g++"}, {"isas", Json::array({"sse2"})},
                           {"isa_used", "sse2"}, {"vector_bytes", 16}});
    doc["scaling"] = {{"array_bytes", LARGEST},
                      {"series", Json::array({{{"kernel", "Read"}, {"stores", "plain"},
                                               {"points", Json::array({{{"threads", 1}, {"best_mbs", 20e3}, {"spread", 0}},
                                                                       {{"threads", 4}, {"best_mbs", 40e3}, {"spread", 0}}})}}})}};
    doc["latency"] = {{"idle", Json::array({{{"size_bytes", 4096}, {"latency_ns", 1.0}}})},
                      {"loaded", Json::array({{{"delay", 0}, {"load_threads", 3}, {"bandwidth_mbs", 268e3},
                                               {"latency_ns", 227.0}, {"placed", false}}})}};
    analyse(&doc);
    ASSERT_EQ(doc["checks"].size(), 2u) << doc["checks"].dump();
    const std::string page = report_page(doc);
    size_t marks = 0;
    for (size_t at = page.find("class=\"doubtful\""); at != std::string::npos; at = page.find("class=\"doubtful\"", at + 1))
        ++marks;
    EXPECT_EQ(marks, 3u);  // L2 and L3 at 4 threads, the load's bandwidth
    for (const char* figure : {"400000 &dagger;", "500000 &dagger;", "268000 &dagger;"})
        EXPECT_NE(page.find(figure), std::string::npos) << figure;
    EXPECT_NE(page.find("<h2 id=\"checks\">"), std::string::npos);
    for (const Json& check : doc["checks"])
        EXPECT_NE(page.find("<li>" + check["text"].get<std::string>()), std::string::npos) << check["text"];
    EXPECT_NE(page.find("<td>none seen</td>"), std::string::npos);  // no saturation before the last count
}

}  // namespace
