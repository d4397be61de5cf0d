"""membw-plot on the results of several access patterns, of read/write
mixes and of several page sizes, read from the matplotlib figures (not from
pixels): a bar group per pattern and cache level, a group per mix with its
rate and traffic, a latency line per page size with the TLB's reach marked;
results from before these fields drawn as they were."""
import json
import os
import subprocess
import unittest

from charts import SCRIPT, TIMEOUT, figure_of, fixture, plot


def bars(axes):
    return {patch.get_gid(): patch for patch in axes.patches if patch.get_gid()}


class Patterns(unittest.TestCase):
    def test_each_pattern_and_level_has_its_own_bars(self):
        # A run of four patterns, 64 KiB to 64 MiB, against a 32 MiB last-level cache.
        document = fixture("patterns.json")
        drawn = bars(figure_of(document).axes[0])
        last_level = document["machine"]["last_level_cache_bytes"]
        sizes = sorted({r["array_bytes"] for r in document["results"]})
        inside = [size for size in sizes if size <= last_level]
        beyond = [size for size in sizes if size > last_level]
        middle = {"last-level cache": inside[(len(inside) - 1) // 2], "memory": beyond[(len(beyond) - 1) // 2]}
        walks = {r["pattern"] for r in document["results"]}
        self.assertEqual(walks, {"forward", "reverse", "stride:8", "random"})
        expected = {}
        for r in document["results"]:
            for level, size in middle.items():
                if r["array_bytes"] == size:
                    expected[f"{r['pattern']}-{level}-{r['kernel']}-{r['stores']}"] = r["best_rate_mbs"]
        self.assertEqual(len(expected), 4 * 2 * 2)
        self.assertEqual({gid: bar.get_height() for gid, bar in drawn.items()}, expected)

    def test_lines_of_several_patterns_are_not_merged(self):
        document = fixture("patterns.json")
        for key, points in plot.series(document, document["results"]):
            kernel, stores, _, _, walk = key
            for size, rate in points:
                self.assertEqual(rate, max(r["best_rate_mbs"] for r in document["results"]
                                           if (r["kernel"], r["stores"], r["pattern"], r["array_bytes"]) ==
                                           (kernel, stores, walk, size)))

    def test_levels_follow_the_listed_caches_or_else_each_size(self):
        document = fixture("patterns.json")
        document["caches"] = [{"level": "L1d", "cache_bytes": 32 << 10}, {"level": "L2", "cache_bytes": 512 << 10},
                              {"level": "L3", "cache_bytes": 32 << 20}]
        groups, _ = plot.pattern_bars(document)
        self.assertEqual([(level, size) for walk, level, size in groups if walk == "forward"],
                         [("L2", 128 << 10), ("L3", 4 << 20), ("memory", 64 << 20)])
        document.pop("caches")
        document["machine"].pop("last_level_cache_bytes")
        groups, _ = plot.pattern_bars(document)
        self.assertEqual(len(groups), 4 * len({r["array_bytes"] for r in document["results"]}))

    def test_patterns_follow_the_results_table_or_else_their_run(self):
        # The result's table of patterns orders the groups, strides by step;
        # one stored without the table, in the order its records walked.
        document = fixture("patterns.json")
        document["results"] += [dict(r, pattern="stride:2") for r in document["results"] if r["pattern"] == "stride:8"]
        document["patterns"] = [{"name": name} for name in ("random", "stride", "forward", "reverse")]
        groups, _ = plot.pattern_bars(document)
        walks = list(dict.fromkeys(walk for walk, _, _ in groups))
        self.assertEqual(walks, ["random", "stride:2", "stride:8", "forward", "reverse"])
        document.pop("patterns")
        document["results"].sort(key=lambda r: r["pattern"] != "reverse")
        groups, _ = plot.pattern_bars(document)
        self.assertEqual(list(dict.fromkeys(walk for walk, _, _ in groups))[0], "reverse")

    def test_an_older_result_is_forward_without_mixes(self):
        document = fixture("sizes.json")
        self.assertEqual(plot.sweep_chart(document), "lines")
        axes = figure_of(document).axes[0]
        self.assertIn("Copy-plain", {line.get_gid() for line in axes.get_lines()})
        self.assertFalse(bars(axes))


class Mixes(unittest.TestCase):
    def test_each_mix_has_its_rate_and_traffic_plain_beside_nt(self):
        document = fixture("mixes.json")
        axes = figure_of(document).axes[0]
        self.assertEqual([label.get_text() for label in axes.get_xticklabels()], ["1:0", "3:1", "2:1", "1:1", "0:1"])
        drawn = bars(axes)
        expected = {}
        for r in document["results"]:
            expected[f"{r['mix']}-{r['stores']}-rate"] = r["best_rate_mbs"]
            expected[f"{r['mix']}-{r['stores']}-traffic"] = r["traffic_mbs"]
        self.assertEqual({gid: bar.get_height() for gid, bar in drawn.items()}, expected)
        for gid, bar in drawn.items():
            self.assertEqual(bar.get_hatch() == "//", "-nt-" in gid, gid)
        # Plain left of non-temporal in every group.
        for mix in ("1:0", "0:1"):
            self.assertLess(drawn[f"{mix}-plain-traffic"].get_x(), drawn[f"{mix}-nt-rate"].get_x())


class Pages(unittest.TestCase):
    def test_a_line_per_page_size_and_the_tlb_reach(self):
        document = fixture("latency-pages.json")
        axes = figure_of(document).axes[0]
        lines = {line.get_gid(): line for line in axes.get_lines() if line.get_gid()}
        self.assertEqual(set(lines), {"latency-4k", "latency-2m"})
        for gid, pages in (("latency-4k", "4k"), ("latency-2m", "2m")):
            records = sorted((r for r in document["results"] if r["pages"] == pages), key=lambda r: r["size_bytes"])
            self.assertEqual(list(lines[gid].get_xdata()), [r["size_bytes"] for r in records])
            self.assertEqual(list(lines[gid].get_ydata()), [r["latency_ns"] for r in records])
        reach = [text.get_text() for text in axes.texts if text.get_gid() == "tlb-reach"]
        self.assertEqual(reach, [f"TLB reach {document['page_walks']['reach_bytes'] >> 20} MiB"])
        self.assertIn("pages of 4 KiB, 2 MiB", axes.get_title())
        # Without a reach, nothing marked.
        document["page_walks"]["reach_bytes"] = None
        axes = figure_of(document).axes[0]
        self.assertFalse([text for text in axes.texts if text.get_gid() == "tlb-reach"])

    def test_the_subtitle_names_each_page_size(self):
        for pages, words in (("4k", "small pages (4 KiB)"), ("2m", "large pages (2 MiB)"),
                             ("1g", "large pages (1 GiB)"), ("4k,1g", "pages of 4 KiB, 1 GiB"),
                             (["2m", "1g"], "pages of 2 MiB, 1 GiB")):
            with self.subTest(pages):
                self.assertTrue(plot.latency_pages({"pages": pages}).startswith(words), plot.latency_pages({"pages": pages}))

    def test_an_older_result_is_one_line(self):
        document = fixture("latency-pages.json")
        document["pages"] = "4k"
        document.pop("page_walks")
        document["results"] = [{key: r[key] for key in ("mode", "size_bytes", "latency_ns", "loads")}
                               for r in document["results"] if r["pages"] == "4k"]
        axes = figure_of(document).axes[0]
        self.assertEqual([line.get_gid() for line in axes.get_lines() if line.get_gid()], ["latency"])


class BadFields(unittest.TestCase):
    def test_a_bad_new_field_is_refused_naming_it(self):
        def changed(name, change):
            document = fixture(name)
            change(document)
            return document

        for case, document, complaint in (
            ("pattern", changed("patterns.json", lambda d: d["results"][2].update(pattern=7)), '"pattern"'),
            ("mix", changed("mixes.json", lambda d: d["results"][2].update(mix="\u0007")), '"mix"'),
            ("traffic", changed("mixes.json", lambda d: d["results"][1].update(traffic_mbs=-1)), '"traffic_mbs"'),
            ("page bytes", changed("latency-pages.json", lambda d: d["results"][0].update(page_bytes="4k")),
             '"page_bytes"'),
            ("page walk", changed("latency-pages.json", lambda d: d["results"][0].update(page_walk_ns="x")),
             '"page_walk_ns"'),
            ("reach", changed("latency-pages.json", lambda d: d["page_walks"].update(reach_bytes=-5)),
             '"page_walks"'),
            ("pages", changed("latency-pages.json", lambda d: d.update(pages=4)), '"pages"'),
        ):
            with self.subTest(case):
                run = subprocess.run([SCRIPT, "-", os.devnull + ".png"], input=json.dumps(document),
                                     capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                self.assertIn(complaint, run.stderr)


if __name__ == "__main__":
    unittest.main()
