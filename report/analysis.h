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

// Adds document["levels"], each scaling series' "saturation_threads",
// document["checks"] (the figures that break a consistency rule, by JSON
// pointer) and document["summary"] from the measured parts.
void analyse(nlohmann::ordered_json* document);

// The fewest threads whose bandwidth reaches share of the most measured
// and beyond which no count moves more, past the noise (points of threads,
// best_mbs, spread, in order of threads); 0 for none, and for the last
// count: there the curve may still have risen. Points whose spread is
// beyond MEMBW_REPORT_DISTURBED_SPREAD are left out.
int saturation_threads(const nlohmann::ordered_json& points, double share);

// A rate in 10^6 bytes per second for people: "950 MB/s", "12.3 GB/s".
std::string rate_text(double mbs);

#endif
