"""membw-plot on membw-latency results: the chart of an idle run (latency
against size, each cache level marked) and of a loaded run (latency against
bandwidth), and one clear line with status 2 for a result it cannot draw,
with no chart left behind. The results are written here, small and fixed."""
import copy
import json
import os
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "plot", "membw-plot")
TIMEOUT = 120
SVG = "{http://www.w3.org/2000/svg}"

MACHINE = {"host": "test", "processor": "Test CPU", "cores": 4, "processing_units": 4, "memory_domains": 1,
           "last_level_cache_bytes": 8 << 20, "memory_bytes": 16 << 30, "kernel": "Linux", "compiler": "g++"}
IDLE = {"schema_version": 1, "program": "membw-latency", "version": "1.0", "machine": MACHINE, "run": "sizes", "pages": "4k",
        "latency_unit": 0, "hierarchy": [], "caches": [{"level": "L1d", "cache_bytes": 32 << 10},
                                                        {"level": "L2", "cache_bytes": 1 << 20},
                                                        {"level": "L3", "cache_bytes": 8 << 20}],
        "results": [{"mode": "idle", "size_bytes": size, "pages": "4k", "latency_ns": latency, "loads": 1000000}
                    for size, latency in ((4096, 1.2), (65536, 4.0), (1 << 20, 9.0), (16 << 20, 40.0),
                                          (256 << 20, 110.0))]}
LOADED = {"schema_version": 1, "program": "membw-latency", "version": "1.0", "machine": MACHINE, "run": "loaded", "pages": "4k",
          "latency_unit": 0,
          "results": [{"mode": "loaded", "size_bytes": 64 << 20, "pages": "4k", "latency_ns": latency, "loads": 5000,
                       "delay": delay, "load_kernel": "read", "stores": "plain", "load_threads": 3,
                       "bandwidth_mbs": bandwidth}
                      for delay, bandwidth, latency in ((0, 40000.0, 300.0), (100, 9000.0, 150.0),
                                                        (20000, 50.0, 110.0))]}


def plot(*arguments, text=None):
    return subprocess.run([SCRIPT, *arguments], input=text, capture_output=True, text=True, timeout=TIMEOUT)


class LatencyCharts(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def chart_text(self, document):
        chart = self.path("chart.svg")
        run = plot("-", chart, text=json.dumps(document))
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        root = ElementTree.parse(chart).getroot()
        groups = {element.get("id") or "" for element in root.iter(SVG + "g")}
        with open(chart, encoding="utf-8") as stream:
            return groups, stream.read()

    def test_idle_chart_marks_each_cache_level_in_range(self):
        groups, svg = self.chart_text(IDLE)
        self.assertIn("latency", groups)
        for mark in ("L1d 32 KiB", "L2 1 MiB", "L3 8 MiB", "membw-latency on test: Test CPU"):
            self.assertIn(mark, svg)
        narrow = copy.deepcopy(IDLE)
        narrow["results"] = narrow["results"][:2]  # 4 KiB to 64 KiB: only L1d inside
        _, svg = self.chart_text(narrow)
        self.assertIn("L1d 32 KiB", svg)
        self.assertNotIn("L3 8 MiB", svg)

    def test_loaded_chart_names_the_delays(self):
        groups, svg = self.chart_text(LOADED)
        self.assertIn("loaded", groups)
        for text in ("delay 0", "delay 100", "bandwidth the load threads moved", "3 load threads"):
            self.assertIn(text, svg)

    def test_png_of_each(self):
        # As the program writes them, and stored before "schema_version".
        unversioned = [{key: value for key, value in document.items() if key != "schema_version"}
                       for document in (IDLE, LOADED)]
        for document in [IDLE, LOADED] + unversioned:
            chart = self.path("chart.png")
            run = plot("--width", "500", "--height", "300", "-", chart, text=json.dumps(document))
            self.assertEqual((run.returncode, run.stderr), (0, ""))
            with open(chart, "rb") as stream:
                self.assertEqual(stream.read(8), b"\x89PNG\r\n\x1a\n")

    def test_results_it_cannot_draw(self):
        def changed(document, change):
            document = copy.deepcopy(document)
            change(document)
            return document

        for name, document, complaint in [
            ("matrix", changed(IDLE, lambda d: d.update(run="matrix")), "a domain matrix has no chart"),
            ("unknown run", changed(IDLE, lambda d: d.update(run="other")), "\"run\" must be"),
            ("no results", changed(IDLE, lambda d: d.update(results=[])), "no measured points"),
            ("no latency", changed(IDLE, lambda d: d["results"][0].pop("latency_ns")), "has no \"latency_ns\""),
            ("zero latency", changed(IDLE, lambda d: d["results"][1].update(latency_ns=0)), "positive number"),
            ("bad size", changed(IDLE, lambda d: d["results"][1].update(size_bytes="4K")), "\"size_bytes\""),
            ("bad caches", changed(IDLE, lambda d: d.update(caches=[{"level": "L1"}])), "\"caches\""),
            ("no bandwidth", changed(LOADED, lambda d: d["results"][0].pop("bandwidth_mbs")), "\"bandwidth_mbs\""),
            ("bad delay", changed(LOADED, lambda d: d["results"][0].update(delay=1.5)), "\"delay\""),
            ("no machine", changed(LOADED, lambda d: d.pop("machine")), "no \"machine\""),
            # Layouts this script does not know: later, broken, or none named.
            ("later schema", changed(IDLE, lambda d: d.update(schema_version=2)), "schema version 2; this "
             "membw-plot reads 1"),
            ("schema as text", changed(LOADED, lambda d: d.update(schema_version="1")), "schema version \"1\""),
        ]:
            with self.subTest(name):
                chart = self.path("never.png")
                run = plot("-", chart, text=json.dumps(document))
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertTrue(run.stderr.startswith("membw-plot: -: "), run.stderr)
                self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                self.assertIn(complaint, run.stderr)
                self.assertFalse(os.path.exists(chart))


if __name__ == "__main__":
    unittest.main()
