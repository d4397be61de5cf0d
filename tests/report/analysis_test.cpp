// The levels, saturation and summary read from a made-up document: a
// staircase curve on a machine whose caches hwloc reports, with the caches
// agreeing, disagreeing (as a virtual machine's may), and a run that never
// left them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "report/analysis.h"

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
    // Memory is the last level, so the curve has no fall that would end it.
    EXPECT_TRUE(levels[2]["knee_bytes"].is_null());
    for (int l = 0; l < 2; ++l) {
        const double knee = levels[l]["knee_bytes"].get<double>();
        const double size = levels[l]["hwloc_bytes"].get<double>();
        // The curve is sampled only at steps of up to 1.5 times, so a knee can be placed no closer
        // than between two footprints: the fall after 32 KiB shows first at 48 KiB.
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
    EXPECT_EQ(doc["scaling"]["series"][0]["saturation_threads"], 2);  // 37 of 40 is past 90 %
    ASSERT_EQ(doc["summary"].size(), 3u);
    // The summary gives GB/s as thousands of the document's MB/s: 20e3 becomes 20.0. Its 2 threads
    // are the saturation point found in the scaling series.
    EXPECT_EQ(doc["summary"][2], "memory: 100 ns idle, 20.0 GB/s read at 1 thread, 40.0 GB/s at 4 threads, "
                                 "saturating at 2 threads");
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
