// What the report reads from its measured curves: the levels of the
// hierarchy (from the one-thread Read curve's plateaus, beside hwloc's
// caches), the thread count where memory bandwidth saturates, and the
// summary's lines. Works on the JSON document alone, so that a document
// from another run reads the same.
#ifndef MEMBW_REPORT_ANALYSIS_H
#define MEMBW_REPORT_ANALYSIS_H

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// Adds document["levels"], each scaling series' "saturation_threads" and
// document["summary"] from the measured parts.
void analyse(nlohmann::ordered_json* document);

// The fewest threads whose bandwidth reaches share of the most measured
// (points of threads, best_mbs, in order of threads); 0 for none.
int saturation_threads(const nlohmann::ordered_json& points, double share);

// A rate in 10^6 bytes per second for people: "950 MB/s", "12.3 GB/s".
std::string rate_text(double mbs);

#endif
