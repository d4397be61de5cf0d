"""What each chart of membw-plot shows, read from its matplotlib figure in
this process (not from pixels): the scales, the values on the axes, the
unit, the cache levels' names above the data, the loaded curve in order of
bandwidth with names that do not overlap, one point as a bar or a marked
value; and the limits that keep a crafted latency result from hanging it."""
import copy
import json
import os
import subprocess
import tempfile
import time
import unittest

from charts import HERE, SCRIPT, TIMEOUT, figure_of, fixture, plot


MACHINE = {"host": "test", "processor": "Test CPU", "cores": 4, "memory_domains": 1,
           "last_level_cache_bytes": 8 << 20, "memory_bytes": 16 << 30}
IDLE = {"schema_version": 1, "program": "membw-latency", "machine": MACHINE, "run": "sizes", "pages": "4k",
        "caches": [{"level": "L1d", "cache_bytes": 32 << 10}, {"level": "L2", "cache_bytes": 1 << 20},
                   {"level": "L3", "cache_bytes": 8 << 20}],
        "results": [{"size_bytes": 4096 << step, "latency_ns": latency} for step, latency in
                    enumerate((1.1, 1.1, 1.2, 1.2, 3.0, 3.2, 3.3, 3.5, 9.0, 10.0, 11.0, 40.0, 80.0, 95.0, 100.0))]}


def loaded(delays=(0, 10, 20, 50, 100, 150, 200, 300, 400, 500, 700, 1000, 1500, 2000, 3000, 5000, 7000, 10000,
                   15000, 20000)):
    # Bandwidth falling as one over the delay, most points at a few GB/s,
    # written in the order of the delays.
    return {"schema_version": 1, "program": "membw-latency", "machine": MACHINE, "run": "loaded", "pages": "4k",
            "results": [{"size_bytes": 64 << 20, "latency_ns": 100.0 + 150.0 / (1 + delay / 40.0), "delay": delay,
                         "load_kernel": "read", "stores": "plain", "isa": "avx2", "load_threads": 3,
                         "bandwidth_mbs": 160000.0 / (1 + delay / 15.0)} for delay in delays]}


def shown_ticks(axis, low, high):
    """The labels of an axis' major ticks inside its view."""
    return [(value, label.get_text()) for value, label in zip(axis.get_majorticklocs(), axis.get_majorticklabels())
            if low <= value <= high]


class Charts(unittest.TestCase):
    def assert_readable_log_axis(self, axes, axis, limits):
        low, high = limits
        ticks = shown_ticks(axis, low, high)
        self.assertGreaterEqual(len(ticks), 3, ticks)
        for value, text in ticks:
            # 1, 2 or 5 times a power of ten, written as a plain number.
            self.assertRegex(text, r"\A[0-9][0-9,]*(\.[0-9]+)?\Z")
            self.assertEqual(float(text.replace(",", "")), value)
            self.assertIn(f"{value:e}"[0], "125")
        self.assertEqual(axis.get_minor_formatter()(low * 1.5), "")

    def test_the_size_sweep_is_on_log_axes_with_the_cache_above_the_data(self):
        document = fixture("sizes.json")
        axes = figure_of(document).axes[0]
        self.assertEqual((axes.get_xscale(), axes.get_yscale()), ("log", "log"))
        self.assert_readable_log_axis(axes, axes.yaxis, axes.get_ylim())
        # The rates as the tables give them, in MB/s.
        self.assertIn("MB/s", axes.get_ylabel())
        copy_line = next(line for line in axes.get_lines() if line.get_gid() == "Copy-plain")
        self.assertEqual(list(copy_line.get_ydata()),
                         [r["best_rate_mbs"] for r in sorted(document["results"], key=lambda r: r["array_bytes"])
                          if r["kernel"] == "Copy"])
        labels = [text for text in axes.texts if text.get_gid() == "cache"]
        self.assertEqual([text.get_text() for text in labels], ["last-level cache 32 MiB"])
        # Its name lies wholly above every point.
        figure = axes.figure
        renderer = figure.canvas.get_renderer()
        highest = max(axes.transData.transform((x, y))[1] for line in axes.get_lines()
                      for x, y in zip(line.get_xdata(), line.get_ydata()))
        box = labels[0].get_window_extent(renderer)
        self.assertGreater(box.y0, highest)
        self.assertLessEqual(box.y1, axes.get_window_extent(renderer).y1)

    def test_the_thread_sweep_is_in_mb_per_second(self):
        document = fixture("threads.json")
        axes = figure_of(document).axes[0]
        self.assertIn("MB/s", axes.get_ylabel())
        line = next(line for line in axes.get_lines() if line.get_gid() == "Triad-nt")
        self.assertEqual(max(line.get_ydata()), max(r["best_rate_mbs"] for r in document["results"]
                                                    if (r["kernel"], r["stores"]) == ("Triad", "nt")))
        for _, text in shown_ticks(axes.yaxis, *axes.get_ylim()):
            self.assertRegex(text, r"\A[0-9][0-9,]*\Z")

    def test_the_idle_latency_has_readable_values_on_its_log_axis(self):
        axes = figure_of(IDLE).axes[0]
        self.assertEqual(axes.get_yscale(), "log")
        self.assert_readable_log_axis(axes, axes.yaxis, axes.get_ylim())
        renderer = axes.figure.canvas.get_renderer()
        highest = max(axes.transData.transform((x, y))[1] for x, y in axes.get_lines()[0].get_xydata())
        labels = [text for text in axes.texts if text.get_gid() == "cache"]
        self.assertEqual([text.get_text() for text in labels], ["L1d 32 KiB", "L2 1 MiB", "L3 8 MiB"])
        for label in labels:
            self.assertGreater(label.get_window_extent(renderer).y0, highest)

    def test_the_loaded_curve_follows_bandwidth_with_names_apart(self):
        document = loaded()
        axes = figure_of(document).axes[0]
        self.assertEqual(axes.get_xscale(), "log")
        self.assert_readable_log_axis(axes, axes.xaxis, axes.get_xlim())
        self.assertIn("MB/s", axes.get_xlabel())
        (line,) = [line for line in axes.get_lines() if line.get_gid() == "loaded"]
        xs = list(line.get_xdata())
        self.assertEqual(xs, sorted(r["bandwidth_mbs"] for r in document["results"]))
        # Spread: no half of the points in a tenth of the axis' width.
        places = sorted(axes.transAxes.inverted().transform(axes.transData.transform((x, 1)))[0] for x in xs)
        self.assertFalse(any(places[i + len(places) // 2] - places[i] < 0.1 for i in range(len(places) // 2)))
        renderer = axes.figure.canvas.get_renderer()
        names = [text for text in axes.texts if text.get_gid() == "delay"]
        self.assertGreaterEqual(len(names), 4)
        boxes = [name.get_window_extent(renderer) for name in names]
        for i, box in enumerate(boxes):
            for other in boxes[i + 1:]:
                self.assertFalse(box.overlaps(other), (names[i].get_text(), box, other))
        texts = {name.get_text() for name in names}
        self.assertIn("delay 0", texts)  # the heaviest load
        self.assertIn("delay 20000", texts)  # the lightest

    def test_a_point_without_load_is_left_out(self):
        document = loaded()
        document["results"][5]["bandwidth_mbs"] = 0.0
        axes = figure_of(document).axes[0]
        self.assertEqual(len(axes.get_lines()[0].get_xdata()), len(document["results"]) - 1)
        self.assertIn("1 point without load left out", axes.get_title())

    def test_one_point_is_a_bar_or_a_marked_value(self):
        document = fixture("threads.json")
        most = max(r["threads"] for r in document["results"])
        document["results"] = [r for r in document["results"] if r["threads"] == most]
        axes = figure_of(document).axes[0]
        bars = {bar.get_gid(): bar.get_height() for bar in axes.patches if bar.get_gid()}
        self.assertEqual(bars, {f"{r['kernel']}-{r['stores']}": r["best_rate_mbs"] for r in document["results"]})
        values = sorted(text.get_text() for text in axes.texts if text.get_gid() == "value")
        self.assertEqual(values, sorted(plot.number_text(r["best_rate_mbs"]) for r in document["results"]))
        for document, words in ((dict(IDLE, results=IDLE["results"][3:4]), "1.2 ns at 32 KiB"),
                                (loaded(delays=(100,)), "143 ns at 20,870 MB/s, delay 100")):
            with self.subTest(document["run"]):
                axes = figure_of(document).axes[0]
                values = [text.get_text() for text in axes.texts if text.get_gid() == "value"]
                self.assertEqual(len(values), 1)
                self.assertIn(words, values[0])

    def test_dollars_in_latency_texts_are_drawn_as_they_are(self):
        document = copy.deepcopy(IDLE)
        document["machine"]["host"] = "a$\\frac$b"
        document["caches"][0]["level"] = "$L1"
        figure = figure_of(document, "--title", "$\\foo$")
        figure.savefig(os.devnull, format="png")
        texts = [text for text in figure.findobj(lambda artist: hasattr(artist, "get_parse_math"))]
        self.assertIn("$\\foo$", [text.get_text() for text in texts])
        self.assertFalse([text.get_text() for text in texts if text.get_parse_math() and "$" in text.get_text()])
        document = loaded()
        document["results"][0]["load_kernel"] = "$x$"
        figure_of(document, "--title", "$\\foo$").savefig(os.devnull, format="png")


class Documentation(unittest.TestCase):
    def test_the_page_and_the_help_name_the_limits_and_the_statuses(self):
        with open(os.path.join(HERE, "..", "..", "plot", "membw-plot.1"), encoding="utf-8") as stream:
            page = " ".join(stream.read().split())
        run = subprocess.run([SCRIPT, "--help"], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        for words in (f"{plot.LARGEST_RESULT >> 20} MiB", "membw-latency", "MB/s"):
            self.assertIn(words, page)
            self.assertIn(words, run.stdout)
        for limit in (plot.MOST_LINES, plot.MOST_POINTS, plot.MOST_LATENCY_POINTS, plot.MOST_CACHES, plot.MOST_BARS):
            self.assertIn(f" {limit} ", page)
        for status in ("0", "1", "2", "130"):
            self.assertIn(f".B {status} ", page.replace(".TP", ""))


class LatencyLimits(unittest.TestCase):
    def test_a_crafted_result_is_refused_at_once_naming_its_field(self):
        many = 100000
        point = loaded()["results"][0]

        def changed(document, change):
            document = copy.deepcopy(document)
            change(document)
            return document

        cases = (
            ("many cache levels", changed(IDLE, lambda d: d.update(caches=[
                {"level": f"L{i}", "cache_bytes": 4096 + i} for i in range(many)])), '"caches"'),
            ("many load kernels", changed(loaded(), lambda d: d.update(results=[
                dict(point, load_kernel=f"k{i}") for i in range(many)])), '"results"'),
            ("many load kernels, few points", changed(loaded(), lambda d: d.update(results=[
                dict(point, load_kernel=f"k{i}") for i in range(40)])), "40 lines"),
            ("many bandwidths", changed(loaded(), lambda d: d.update(results=[
                dict(point, bandwidth_mbs=float(1 + (i % 2) * 1000 + i)) for i in range(many)])), '"results"'),
            ("many sizes", changed(IDLE, lambda d: d.update(results=[
                {"size_bytes": 4096 + 64 * i, "latency_ns": 5.0} for i in range(many)])), '"results"'),
            ("a long kernel name", changed(loaded(), lambda d: d["results"][2].update(load_kernel="k" * (1 << 20))),
             'results[2]: "load_kernel" is 1048576 characters long'),
            ("a long cache level", changed(IDLE, lambda d: d["caches"][1].update(level="L" * 300)),
             "caches[1].level is 300 characters long"),
            ("a size of 1e300", changed(IDLE, lambda d: d["results"][1].update(size_bytes=10 ** 300)),
             'results[1]: "size_bytes" is out of range'),
            ("a latency of 1e300", changed(IDLE, lambda d: d["results"][1].update(latency_ns=1e300)),
             'results[1]: "latency_ns" is out of range'),
            ("a bandwidth of 1e300", changed(loaded(), lambda d: d["results"][1].update(bandwidth_mbs=1e300)),
             'results[1]: "bandwidth_mbs" is out of range'),
            ("a cache of 1e300", changed(IDLE, lambda d: d["caches"][1].update(cache_bytes=10 ** 300)),
             "caches[1].cache_bytes is out of range"),
            ("a delay of 1e30", changed(loaded(), lambda d: d["results"][1].update(delay=10 ** 30)), '"delay"'),
            ("load threads of 1e30", changed(loaded(), lambda d: d["results"][1].update(load_threads=10 ** 30)),
             '"load_threads"'),
        )
        with tempfile.TemporaryDirectory() as folder:
            chart = os.path.join(folder, "chart.png")
            for what, document, words in cases:
                with self.subTest(what):
                    started = time.monotonic()
                    run = subprocess.run([SCRIPT, "-", chart], input=json.dumps(document), capture_output=True,
                                         text=True, timeout=TIMEOUT)
                    self.assertEqual(run.returncode, 2, run.stderr[:300])
                    self.assertRegex(run.stderr, r"\Amembw-plot: -: [^\n]+\n\Z")
                    self.assertIn(words, run.stderr)
                    self.assertEqual(os.listdir(folder), [])
                    self.assertLess(time.monotonic() - started, TIMEOUT)


if __name__ == "__main__":
    unittest.main()
