"""membw-plot on stored results: charts of the asked size with a line per
kernel and store kind, and one clear line with status 2 for every bad
argument or result, with no chart left behind."""
import copy
import json
import os
import re
import signal
import struct
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "plot", "membw-plot")
FIXTURES = os.path.join(HERE, "..", "sweep", "fixtures")
TIMEOUT = 120


def fixture(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as stream:
        return json.load(stream)


def png_size(path):
    with open(path, "rb") as stream:
        header = stream.read(24)
    if header[:8] != b"\x89PNG\r\n\x1a\n" or header[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG file")
    return struct.unpack(">II", header[16:24])


def plot(*arguments, text=None):
    # Through the script's own first line, as a user starts it.
    return subprocess.run([SCRIPT, *arguments], input=text, capture_output=True, text=True, timeout=TIMEOUT)


class Charts(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def test_results_stored_before_and_after_the_schema_version_draw_alike(self):
        # Results stored before "schema_version" name none; the programs now
        # write it first.
        charts = []
        without = fixture("threads.json")
        without.pop("schema_version")
        for name, document in (("without", without), ("with", fixture("threads.json"))):
            chart = self.path(name + ".svg")
            run = plot("-", chart, text=json.dumps(document))
            self.assertEqual((run.returncode, run.stderr), (0, ""), name)
            charts.append({element.get("id") or "" for element in
                           ElementTree.parse(chart).getroot().iter("{http://www.w3.org/2000/svg}g")})
        self.assertEqual(charts[0], charts[1])
        self.assertIn("Copy-plain", charts[1])

    def test_png_of_each_sweep_has_the_asked_size_and_is_drawn(self):
        from matplotlib import image
        for name, size in (("threads.json", ()), ("sizes.json", ("--width", "640", "--height", "480"))):
            with self.subTest(name):
                chart = self.path(name + ".png")
                run = plot(*size, os.path.join(FIXTURES, name), chart)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))
                self.assertEqual(png_size(chart), (640, 480) if size else (1000, 600))
                pixels = image.imread(chart)[:, :, :3]
                colours = {tuple(pixel) for pixel in pixels.reshape(-1, 3)[::7].tolist()}
                self.assertGreater(len(colours), 50)
                inked = (pixels < 0.9).any(axis=2).mean()
                self.assertGreater(inked, 0.02)
                # Each kernel's line colour is there, not only black text.
                for colour in ((0x1f, 0x77, 0xb4), (0xff, 0x7f, 0x0e), (0x2c, 0xa0, 0x2c), (0xd6, 0x27, 0x28)):
                    distance = abs(pixels * 255 - colour).max(axis=2)
                    self.assertGreater((distance < 8).sum(), 200, colour)

    def test_svg_holds_one_line_per_kernel_and_store_kind(self):
        cases = (("threads.json", {f"{kernel}-{stores}" for kernel in ("Copy", "Scale", "Add", "Triad")
                                   for stores in ("plain", "nt")}),
                 ("sizes.json", {f"{kernel}-plain" for kernel in ("Copy", "Scale", "Add", "Triad")}))
        for name, lines in cases:
            with self.subTest(name):
                chart = self.path(name + ".svg")
                run = plot(os.path.join(FIXTURES, name), chart)
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                root = ElementTree.parse(chart).getroot()
                # 1000 x 600 pixels at 100 per inch, in points.
                self.assertEqual((root.get("width"), root.get("height")), ("720pt", "432pt"))
                groups = {element.get("id") or "" for element in root.iter("{http://www.w3.org/2000/svg}g")}
                self.assertEqual({group for group in groups if re.match(r"(Copy|Scale|Add|Triad)-", group)}, lines)

    def test_the_legend_names_the_kernels_of_the_results_table(self):
        # A result that lists its kernel table may name any kernel of it, in
        # that order; one it does not list is an error.
        document = fixture("sizes.json")
        document["kernels"] = [{"name": name, "formula": "", "bytes_per_element": 8}
                               for name in ("Copy", "Scale", "Add", "Triad", "Read", "Update")]
        for record in [dict(r) for r in document["results"] if r["kernel"] == "Copy"]:
            document["results"].append(dict(record, kernel="Read"))
            document["results"].append(dict(record, kernel="Update"))
        with open(self.path("in.json"), "w") as stream:
            json.dump(document, stream)
        run = plot(self.path("in.json"), self.path("out.svg"))
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        root = ElementTree.parse(self.path("out.svg")).getroot()
        groups = {element.get("id") or "" for element in root.iter("{http://www.w3.org/2000/svg}g")}
        self.assertEqual({group for group in groups if re.match(r"(Copy|Scale|Add|Triad|Read|Update)-", group)},
                         {f"{kernel}-plain" for kernel in ("Copy", "Scale", "Add", "Triad", "Read", "Update")})
        document["kernels"] = document["kernels"][:4]
        with open(self.path("in.json"), "w") as stream:
            json.dump(document, stream)
        run = plot(self.path("in.json"), self.path("out.svg"))
        self.assertEqual(run.returncode, 2)
        self.assertIn('unknown kernel "Read"', run.stderr)

    def test_a_result_of_two_thread_counts_keeps_them_apart(self):
        document = fixture("sizes.json")
        again = copy.deepcopy(document["results"])
        for record in again:
            record["threads"] = 1
        document["results"] += again
        chart = self.path("two.svg")
        run = plot("-", chart, text=json.dumps(document))
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        groups = {element.get("id") or "" for element in
                  ElementTree.parse(chart).getroot().iter("{http://www.w3.org/2000/svg}g")}
        self.assertEqual({group for group in groups if re.match(r"(Copy|Scale|Add|Triad)-", group)},
                         {f"{kernel}-plain-{threads}" for kernel in ("Copy", "Scale", "Add", "Triad")
                          for threads in (1, 2)})

    def test_texts_are_drawn_as_they_are(self):
        # A $ starts no formula, a glyph the font lacks is a box and no
        # warning; 2000 sizes along the axis are one line each kernel.
        threads = fixture("threads.json")
        for name, title, document in (
                ("dollars", [], mutated(lambda d: d["machine"].update(host="a$\\frac$b"))),
                ("a title of dollars", ["--title", "$5 $\\x"], json.dumps(threads)),
                ("glyphs the font lacks", [], mutated(lambda d: d["machine"].update(host="\u4e2d\u6587"))),
                ("2000 sizes", [], mutated(lambda d: d.update(sweep="sizes", results=[
                    dict(d["results"][0], array_bytes=8 * (i + 1)) for i in range(2000)])))):
            with self.subTest(name):
                run = plot(*title, "-", self.path("chart.png"), text=document)
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                self.assertEqual(png_size(self.path("chart.png")), (1000, 600))

    def test_an_interrupt_ends_it_quietly_with_status_130(self):
        document = mutated(lambda d: d.update(sweep="sizes", results=[
            dict(d["results"][0], array_bytes=8 * (i + 1)) for i in range(2000)]))
        process = subprocess.Popen([SCRIPT, "-", self.path("chart.png")], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        process.stdin.write(document.encode())
        process.stdin.close()
        process.stdin = None
        # Drawing, with matplotlib loaded: the interrupt lands in the script.
        deadline = time.monotonic() + TIMEOUT
        while not drawing(process.pid):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        process.send_signal(signal.SIGINT)
        out, error = process.communicate(timeout=TIMEOUT)
        self.assertEqual((process.returncode, out, error), (130, b"", b""))
        self.assertEqual(os.listdir(self.folder.name), [])

    def test_termination_while_the_chart_is_written_leaves_no_file(self):
        # A large chart, whose writing lasts: the signal lands while its
        # temporary is there.
        document = mutated(lambda d: d.update(sweep="sizes", results=[
            dict(d["results"][0], array_bytes=8 * (i + 1)) for i in range(2000)]))
        for number in signal.SIGTERM, signal.SIGHUP:
            with self.subTest(signal=number.name):
                process = subprocess.Popen([SCRIPT, "--width", "10000", "--height", "10000", "-",
                                            self.path("chart.png")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                process.stdin.write(document.encode())
                process.stdin.close()
                process.stdin = None
                deadline = time.monotonic() + TIMEOUT
                while not os.listdir(self.folder.name):
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.005)
                process.send_signal(number)
                out, error = process.communicate(timeout=TIMEOUT)
                self.assertEqual((process.returncode, out, error), (-number, b"", b""))
                self.assertEqual(os.listdir(self.folder.name), [])

    def test_result_from_standard_input(self):
        chart = self.path("piped.png")
        with open(os.path.join(FIXTURES, "threads.json"), encoding="utf-8") as stream:
            run = plot("-", chart, text=stream.read())
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertEqual(png_size(chart), (1000, 600))

    def test_help_and_version(self):
        run = plot("--help")
        self.assertEqual(run.returncode, 0)
        self.assertIn("usage: membw-plot", run.stdout)
        self.assertIn(".svg", run.stdout)
        run = plot("--version")
        self.assertEqual((run.returncode, run.stdout), (0, "membw-plot 1.0\n"))


def drawing(pid):
    """Whether the process has matplotlib's drawing library loaded."""
    with open(f"/proc/{pid}/maps") as maps:
        return "ft2font" in maps.read()


def mutated(change):
    document = fixture("threads.json")
    change(document)
    return json.dumps(document)


def set_in_record(key, value):
    def change(document):
        document["results"][3][key] = value
    return change


def drop_from_record(key):
    def change(document):
        del document["results"][3][key]
    return change


class BadInput(unittest.TestCase):
    # (what, arguments before the chart name or None for no chart, result text or None, chart name, words)
    CASES = (
        ("no arguments", [], None, None, "arguments are required"),
        ("unknown option", ["--colour", "red"], "{}", "out.png", "unrecognized arguments: --colour"),
        ("chart of another format", [], "{}", "out.jpg", "must end in .png or .svg"),
        ("chart without a suffix", [], "{}", "out", "must end in .png or .svg"),
        ("width too small", ["--width", "5"], "{}", "out.png", "must be 100 to 10000"),
        ("height not a number", ["--height", "tall"], "{}", "out.png", "invalid pixels value"),
        ("result missing", ["missing.json"], None, "out.png", "missing.json: cannot read: No such file"),
        ("result is a folder", ["."], None, "out.png", ".: cannot read: Is a directory"),
        ("empty result", [], "", "out.png", "not JSON: the result is empty"),
        ("cut-off result", [], '{"program": "membw-sweep", "results": [', "out.png", "not JSON"),
        ("cut-off text", [], '{"program": "membw-sweep', "out.png",
         "not JSON: Unterminated string starting at line 1 column 13"),
        ("deeply nested", [], "[" * 100000 + "]" * 100000, "out.png", "nested too deeply"),
        ("JSON list", [], "[1, 2]", "out.png", "the JSON is not an object"),
        ("another program's JSON", [], mutated(lambda d: d.update(program="other")), "out.png",
         'no "program": "membw-sweep"'),
        # A layout of results this script does not know: later, broken, or
        # none named.
        ("a later schema", [], mutated(lambda d: d.update(schema_version=99)), "out.png",
         "-: schema version 99; this membw-plot reads 1"),
        ("a schema version as text", [], mutated(lambda d: d.update(schema_version="x")), "out.png",
         'schema version "x"'),
        ("a schema version of null", [], mutated(lambda d: d.update(schema_version=None)), "out.png",
         "schema version null"),
        ("a schema version of true", [], mutated(lambda d: d.update(schema_version=True)), "out.png",
         "schema version true"),
        ("unknown sweep", [], mutated(lambda d: d.update(sweep="both")), "out.png",
         '"sweep" must be "threads" or "sizes", not "both"'),
        ("no machine", [], mutated(lambda d: d.pop("machine")), "out.png", 'no "machine" object'),
        ("no points", [], mutated(lambda d: d.update(results=[])), "out.png", "no measured points"),
        ("a record not an object", [], mutated(lambda d: d["results"].insert(3, 7)), "out.png",
         "results[3] is not an object"),
        ("a record without its rate", [], mutated(drop_from_record("best_rate_mbs")), "out.png",
         'results[3] has no "best_rate_mbs"'),
        ("a rate as text", [], mutated(set_in_record("best_rate_mbs", "fast")), "out.png",
         '"best_rate_mbs" must be a positive number, not "fast"'),
        ("a negative rate", [], mutated(set_in_record("best_rate_mbs", -1.5)), "out.png", "positive number"),
        ("a rate not a number", [], mutated(set_in_record("best_rate_mbs", float("nan"))), "out.png",
         "positive number"),
        ("no threads", [], mutated(set_in_record("threads", 0)), "out.png", '"threads" must be a positive integer'),
        ("fractional array size", [], mutated(set_in_record("array_bytes", 1.5)), "out.png",
         '"array_bytes" must be a positive integer'),
        ("unknown kernel", [], mutated(set_in_record("kernel", "Sum")), "out.png", 'unknown kernel "Sum"'),
        ("unknown store kind", [], mutated(set_in_record("stores", "fast")), "out.png",
         '"stores" must be "plain" or "nt"'),
        ("unknown bind policy", [], mutated(set_in_record("bind", "tight")), "out.png", 'unknown bind policy'),
        # Values no machine gives, and texts no chart can hold.
        ("an endless rate", [], mutated(set_in_record("best_rate_mbs", float("inf"))), "out.png",
         "(MB/s), not Infinity"),
        ("a rate of 1 and 400 zeros", [], mutated(set_in_record("best_rate_mbs", 10 ** 400)), "out.png",
         '"best_rate_mbs" is out of range: at most 1e+12 (MB/s), not 1000'),
        ("10^30 threads", [], mutated(set_in_record("threads", 10 ** 30)), "out.png",
         '"threads" is out of range: at most 1048576'),
        ("arrays of 2^80 bytes", [], mutated(set_in_record("array_bytes", 2 ** 80)), "out.png",
         '"array_bytes" is out of range'),
        ("memory of 2^80 bytes", [], mutated(lambda d: d["machine"].update(memory_bytes=2 ** 80)), "out.png",
         "machine.memory_bytes must be a whole number from 1 to"),
        ("a host too long to draw", ["--width", "5000"], mutated(lambda d: d["machine"].update(host="h" * 5000)),
         "out.png", "machine.host is 5000 characters long; at most 200 are drawn"),
        ("a host that is no text", [], mutated(lambda d: d["machine"].update(host="\ud800")), "out.png",
         "machine.host holds characters that cannot be drawn"),
        ("a title too long to draw", ["--title", "t" * 300], "{}", "out.png", "--title is 300 characters long"),
        ("2000 sizes, a line each", [], mutated(lambda d: d.update(results=[
            dict(d["results"][0], array_bytes=8 * (i + 1)) for i in range(2000)])), "out.png",
         "2000 lines to draw (one per kernel, store kind, bind policy and array size); a chart holds at most 32"),
    )

    def test_each_is_one_line_with_status_2_and_no_chart(self):
        for what, options, text, chart, words in self.CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                arguments = list(options)
                if text is not None:
                    arguments.append("-")
                if chart is not None:
                    arguments.append(os.path.join(folder, chart))
                run = subprocess.run([SCRIPT, *arguments], input=text or "", capture_output=True, text=True,
                                     cwd=folder, timeout=TIMEOUT)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertRegex(run.stderr, r"\Amembw-plot: [^\n]+\n\Z")
                self.assertIn(words, run.stderr)
                self.assertEqual(os.listdir(folder), [])

    def test_chart_that_cannot_be_written_is_status_1(self):
        with tempfile.TemporaryDirectory() as folder:
            chart = os.path.join(folder, "no", "such", "folder", "out.png")
            run = plot(os.path.join(FIXTURES, "threads.json"), chart)
            self.assertEqual(run.returncode, 1)
            self.assertEqual(run.stderr, f"membw-plot: {chart}: cannot write: No such file or directory\n")
            self.assertEqual(os.listdir(folder), [])


if __name__ == "__main__":
    unittest.main()
