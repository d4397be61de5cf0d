"""membw-report itself: bad command lines (one line, status 2, nothing
measured or written); --compare on two small documents; a real short run
(--quick on small sizes and two threads) whose JSON is checked against the
schema and whose page is opened in headless Chromium: a screenshot, every
chart and table in the DOM, nothing fetched, no console error. Nothing here
depends on how fast the machine is: only the layout of what is written."""
import json
import os
import re
import resource
import shutil
import subprocess
import tempfile
import time
import unittest

import jsonschema

PROGRAM = os.environ["MEMBW_REPORT"]
SCHEMA = os.environ["MEMBW_REPORT_SCHEMA"]
FIXTURES = os.environ["MEMBW_REPORT_FIXTURES"]
CHROMIUM = os.environ.get("MEMBW_CHROMIUM") or "chromium"
TIMEOUT = 300
# The short run: one size a doubling from 2 KiB to 256 KiB, two threads.
SHORT = ["--quick", "--largest", "256K", "--threads", "2"]


def run(*arguments, cwd=None):
    return subprocess.run([PROGRAM, *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT,
                          cwd=cwd)


def schema():
    with open(SCHEMA) as file:
        return json.load(file)


class Folder(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory, True)

    def path(self, name):
        return os.path.join(self.directory, name)


class BadCommandLines(Folder):
    def test_each_is_one_line_and_status_2_with_nothing_written(self):
        cases = [
            ["--quick", "--full"],
            ["--threads", "0"],
            ["--threads", "100000"],
            ["--threads", "two"],
            ["--largest", "12Q"],
            ["--largest", "1K"],
            ["--largest", "1T"],
            ["--isa", "mmx"],
            ["--until-clean", "soon"],
            ["--until-clean", "-1"],
            ["--until-clean", "86401"],
            ["--until-clean", ""],
            ["--compare", "a.json", "b.json", "--until-clean", "1"],
            ["--html", "-", "--json", "-"],
            ["--html", "same", "--json", "same"],
            ["--html", "same", "--json", "./same"],
            ["--compare", "a.json"],
            ["--compare", "a.json", "a.json"],
            ["--compare", "a.json", "b.json", "--quick"],
            ["--json="],
            ["--html", ""],
            ["--no-such-option"],
            ["extra"],
        ]
        for arguments in cases:
            with self.subTest(arguments):
                result = run(*arguments, cwd=self.directory)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, b"")
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith("membw-report: "), lines[0])
                self.assertEqual(os.listdir(self.directory), [])

    def test_a_result_that_cannot_be_written_fails_before_the_run(self):
        result = run(*SHORT, "--html", self.path("missing/page.html"), cwd=self.directory)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(len(result.stderr.decode().splitlines()), 1, result.stderr)
        self.assertIn(b"cannot write", result.stderr)
        self.assertEqual(os.listdir(self.directory), [])

    def test_help_and_version(self):
        result = run("--version")
        self.assertEqual((result.returncode, result.stdout), (0, b"membw-report 1.0\n"))
        result = run("--help")
        self.assertEqual(result.returncode, 0)
        for option in ("--quick", "--full", "--html", "--json", "--compare", "--largest", "--threads"):
            self.assertIn(option.encode(), result.stdout)


class Compare(Folder):
    def fixture(self, name):
        return os.path.join(FIXTURES, name)

    def test_fixtures_follow_the_schema(self):
        for name in ("a.json", "b.json"):
            with open(self.fixture(name)) as file:
                jsonschema.validate(json.load(file), schema())

    def test_ratio_per_level_and_kernel_and_which_exceed_the_spread(self):
        result = run("--compare", self.fixture("a.json"), self.fixture("b.json"), "--html", self.path("c.html"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        rows = {}
        for line in result.stdout.decode().splitlines():
            match = re.match(r"(\S+)\s+(.+?)\s{2,}(MB/s|ns|threads)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s*(.*)$", line)
            if match:
                rows[(match[1], match[2])] = (float(match[6]), match[7], match[8])
        # B's L1 is 10 % faster, beyond both runs' 1 % spreads; its memory
        # 2 % faster, within their 5 %; its four threads 20 % slower.
        self.assertEqual(rows[("L1", "Read, 1 thread")], (1.1, "2.0%", "beyond the spread"))
        self.assertEqual(rows[("memory", "Read, 1 thread")], (1.02, "10.0%", ""))
        self.assertEqual(rows[("scaling", "Read, most threads")], (0.8, "4.0%", "beyond the spread"))
        self.assertEqual(rows[("scaling", "Read, saturating at")], (2.0, "-", ""))
        self.assertEqual(rows[("memory", "idle latency")][0], 1.0)
        with open(self.path("c.html")) as file:
            page = file.read()
        self.assertIn('id="comparison-table"', page)
        self.assertEqual(page.count('class="beyond"'), 2)

    def test_a_document_it_cannot_read_is_one_line_and_status_1(self):
        with open(self.path("other.json"), "w") as file:
            json.dump({"program": "membw-sweep"}, file)
        with open(self.fixture("a.json")) as file:
            newer = json.load(file)
        newer["schema_version"] = 2
        with open(self.path("newer.json"), "w") as file:
            json.dump(newer, file)
        with open(self.path("broken.json"), "w") as file:
            file.write("{")
        for name, said in (("other.json", "is not a membw-report document"), ("newer.json", "schema version 2"),
                           ("broken.json", "is not a JSON document"), ("absent.json", "cannot read")):
            with self.subTest(name):
                result = run("--compare", self.fixture("a.json"), self.path(name))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(said.encode(), result.stderr)


class ShortRun(Folder):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.result = run(*SHORT, "--json", "report.json", "--html", "report.html", cwd=cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

    def read(self, name):
        with open(os.path.join(self.folder, name)) as file:
            return file.read()

    def test_only_the_paths_written_on_a_pipe(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertEqual(self.result.stderr, b"")
        self.assertEqual(self.result.stdout, b"report.html\nreport.json\n")
        self.assertEqual(sorted(os.listdir(self.folder)), ["report.html", "report.json"])

    def test_the_document_follows_the_schema(self):
        document = json.loads(self.read("report.json"))
        jsonschema.validate(document, schema())
        self.assertEqual(document["run"]["threads"], 2)
        self.assertEqual(document["run"]["largest_array_bytes"], 256 * 1024)
        self.assertEqual(document["run"]["until_clean_s"], 3)  # on by default, --quick's budget
        sizes = [point["array_bytes"] for point in document["bandwidth"][0]["points"]]
        self.assertEqual(sizes, [2048 << i for i in range(8)])
        curves = {(s["kernel"], s["stores"], s["threads"]) for s in document["bandwidth"]}
        self.assertEqual(curves, {(kernel, stores, threads) for threads in (1, 2)
                                  for kernel, stores in (("Read", "plain"), ("Copy", "plain"), ("Triad", "plain"),
                                                         ("Write", "plain"), ("Write", "nt"))})
        # Each point names its width: the widest, or where it ran clearly
        # faster a narrower one, which the page's machine table counts.
        points = [p for s in document["bandwidth"] for p in s["points"]]
        self.assertLessEqual({p["isa"] for p in points}, set(document["machine"]["isas"]))
        narrower = [p for p in points if p["isa"] != document["machine"]["isa_used"]]
        counted = re.search(r" at (\d+) of the (\d+) bandwidth points, where it was clearly faster\)",
                            self.read("report.html"))
        self.assertEqual((int(counted.group(1)), int(counted.group(2))) if counted else None,
                         (len(narrower), len(points)) if narrower else None)
        self.assertEqual([p["threads"] for p in document["scaling"]["series"][0]["points"]], [1, 2])
        self.assertEqual([p["size_bytes"] for p in document["latency"]["idle"]], [4096 << i for i in range(0, 7, 2)])
        loaded = document["latency"]["loaded"]
        # The coarse pass (every third default delay under --quick), then
        # delays placed between its points, in order of delay.
        delays = [p["delay"] for p in loaded]
        self.assertEqual([p["delay"] for p in loaded if not p["placed"]], [0, 50, 500, 5000, 20000])
        self.assertEqual(delays, sorted(set(delays)))
        self.assertLessEqual(len(delays), 5 + 10)
        self.assertEqual({p["load_threads"] for p in loaded}, {1})
        self.assertGreater(len(document["levels"]), 0)
        self.assertGreater(len(document["summary"]), 0)
        # Each figure a check names is one of the document's.
        for check in document["checks"]:
            for figure in check["figures"]:
                value = document
                for key in figure.split("/")[1:]:
                    value = value[int(key)] if isinstance(value, list) else value[key]
                self.assertIsInstance(value, (int, float), figure)

    def test_the_page_is_self_contained(self):
        page = self.read("report.html")
        self.assertNotIn("<script", page.lower())
        self.assertNotIn("<link", page.lower())
        self.assertNotIn("@import", page)
        self.assertNotIn("url(", page)
        # No address but the SVG namespace's.
        self.assertEqual(set(re.findall(r"https?://[^\"' )]+", page)), {"http://www.w3.org/2000/svg"})

    def test_the_page_in_headless_chromium(self):
        self.assertIsNotNone(shutil.which(CHROMIUM), "chromium is not installed: make test installs it")
        page = "file://" + os.path.join(self.folder, "report.html")
        browser = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                   "--user-data-dir=" + self.path("profile"), "--enable-logging=stderr", "--v=0"]
        shot = subprocess.run(browser + ["--window-size=1000,4000", "--screenshot=" + self.path("page.png"), page],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual(shot.returncode, 0, shot.stderr)
        with open(self.path("page.png"), "rb") as file:
            png = file.read()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertGreater(len(png), 20000)  # not a blank page
        dump = subprocess.run(browser + ["--dump-dom", page], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=TIMEOUT)
        self.assertEqual(dump.returncode, 0, dump.stderr)
        dom = dump.stdout.decode()
        # The page opens with the run's conditions, before its summary.
        self.assertRegex(dom, r'</h1>\s*<p>[^<]*</p>\s*<p id="conditions">Measured on [^<]*processing units, load '
                              r'[0-9.]+ when it started[^<]*\.</p>\s*<h2 id="summary">')
        for chart in ("bandwidth-one", "bandwidth-all", "scaling", "latency-idle", "latency-loaded"):
            self.assertIsNotNone(re.search(r'<svg id="%s" class="chart"[^>]*>.*?<path d="M' % chart, dom, re.S), chart)
        for table in ("machine-table", "caches-table", "levels-table", "bandwidth-one-table", "bandwidth-all-table",
                      "scaling-table", "latency-idle-table", "latency-loaded-table"):
            self.assertRegex(dom, r'<table id="%s"[^>]*>\s*<tbody><tr>' % table)
        # Each chart has a table under it.
        self.assertEqual(len(re.findall(r'<svg id="', dom)), len(re.findall(r'<table id="[a-z-]+-table" class="data"|'
                                                                          r'<table id="(?:scaling|latency-[a-z]+)-table"',
                                                                          dom)))
        # Printed, as a reader would to PDF.
        printed = subprocess.run(browser + ["--print-to-pdf=" + self.path("page.pdf"), page], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual(printed.returncode, 0, printed.stderr)
        with open(self.path("page.pdf"), "rb") as file:
            pdf = file.read()
        self.assertEqual(pdf[:5], b"%PDF-")
        self.assertGreaterEqual(len(re.findall(rb"/Type\s*/Page[^s]", pdf)), 2)
        for log in (shot.stderr.decode(), dump.stderr.decode(), printed.stderr.decode()):
            console = [line for line in log.splitlines() if "CONSOLE" in line or "Failed to load" in line]
            self.assertEqual(console, [])


class StackLimit(Folder):
    def test_a_small_stack_limit_runs_every_thread_or_is_refused(self):
        # 20 KiB, which no thread of the run fits in: below a hard limit
        # the threads get the stack they need; as the hard limit (ulimit -s
        # 20), one line before the run.
        small = 20 * 1024
        for hard, status, errors in ((resource.RLIM_INFINITY, 0, b""),
                                     (small, 1, b"membw-report: the stack limit (ulimit -s) is 20 KiB, below the 256 "
                                                b"KiB this program needs\n")):
            with self.subTest(hard=hard):
                page = self.path("page.html")
                result = subprocess.run([PROGRAM, *SHORT, "--html", page], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, timeout=TIMEOUT,
                                        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_STACK, (small, hard)))
                self.assertEqual((result.returncode, result.stderr), (status, errors))
                if status == 0:
                    with open(page, "rb") as written:
                        self.assertTrue(written.read().endswith(b"</html>\n"))
                    os.unlink(page)
                else:
                    self.assertEqual((result.stdout, os.listdir(self.directory)), (b"", []))


class Terminal(Folder):
    """The run in a tmux window: its progress line, and Ctrl-C."""

    def start(self, *arguments, output_to_terminal=False):
        socket, go, self.log, out, self.status = (self.path(name) for name in ("tmux", "go", "log", "out", "status"))
        out = "/dev/tty" if output_to_terminal else out
        # The shell stands in for the user's: Ctrl-C's signal ends the
        # program, not the shell (a handler, which the program does not
        # inherit), so that it records how the program ended.
        command = "trap : INT; cd %s; while [ ! -e %s ]; do sleep 0.05; done; %s %s > %s; echo $? > %s; sleep 1" % (
            self.path("run"), go, PROGRAM, " ".join(arguments), out, self.status)
        os.mkdir(self.path("run"))
        self.tmux = ["tmux", "-S", socket, "-f", "/dev/null"]
        subprocess.run(self.tmux + ["new", "-d", "-s", "report", "-x", "160", "-y", "20", command], check=True)
        self.addCleanup(subprocess.run, self.tmux + ["kill-server"], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
        subprocess.run(self.tmux + ["pipe-pane", "-t", "report", "-o", "cat >> " + self.log], check=True)
        open(go, "w").close()

    def read(self, path):
        try:
            with open(path, "rb") as file:
                return file.read()
        except FileNotFoundError:
            return b""

    def wait(self, condition, what):
        deadline = time.monotonic() + TIMEOUT
        while not condition():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.05)

    def test_progress_line_says_what_is_measured_and_the_time_left(self):
        self.start(*SHORT, "--json", "r.json", "--html", "r.html")
        self.wait(lambda: self.read(self.status).endswith(b"\n"), "the run did not end")
        self.assertEqual(self.read(self.status), b"0\n")
        time.sleep(0.3)
        shown = self.read(self.log)
        self.assertRegex(shown, rb"\rmembw-report: bandwidth at 1 thread: 1 thread, [0-9]+ KiB arrays\x1b\[K")
        self.assertRegex(shown, rb"\rmembw-report: idle latency: [0-9]+ KiB chain, about [0-9]+ s left\x1b\[K")
        self.assertTrue(shown.rstrip(b"\r\n").endswith(b"\r\x1b[K"), shown[-80:])
        self.assertEqual(self.read(self.path("out")), b"r.html\nr.json\n")

    def test_a_terminal_gets_the_summary_and_where_the_page_is(self):
        self.start(*SHORT, "--json", "r.json", "--html", "r.html", output_to_terminal=True)
        self.wait(lambda: self.read(self.status).endswith(b"\n"), "the run did not end")
        self.assertEqual(self.read(self.status), b"0\n")
        time.sleep(0.3)
        with open(os.path.join(self.path("run"), "r.json")) as file:
            document = json.load(file)
        shown = self.read(self.log).decode().replace("\r\n", "\n")
        # Every summary line, as the page has it, then the conditions and the files.
        expected = "membw-report on %s: %s\n" % (document["machine"]["host"], document["machine"]["processor"])
        expected += "".join("  %s\n" % line for line in document["summary"])
        self.assertIn(expected, shown)
        self.assertRegex(shown, r"\n  Measured on (all [0-9]+|[0-9]+ of [0-9]+) processing units, load [0-9.]+ when it "
                                r"started and [0-9.]+ when it ended[^\n]*\.\nThe page: r\.html\nr\.json\n")

    def test_control_c_leaves_no_result_file(self):
        self.start(*SHORT, "--json", "r.json", "--html", "r.html")
        self.wait(lambda: b"membw-report: " in self.read(self.log), "no progress line")
        subprocess.run(self.tmux + ["send-keys", "-t", "report", "C-c"], check=True)
        self.wait(lambda: self.read(self.status).endswith(b"\n"), "the run did not end")
        self.assertEqual(self.read(self.status), b"130\n")
        self.assertEqual(os.listdir(self.path("run")), [])
        self.assertEqual(self.read(self.path("out")), b"")


class DefaultName(Folder):
    def test_the_page_is_named_after_the_host_and_the_date(self):
        result = run("--quick", "--largest", "16K", "--threads", "1", cwd=self.directory)
        self.assertEqual(result.returncode, 0, result.stderr)
        name = result.stdout.decode()
        self.assertRegex(name, r"^membw-report-[^/\n]+-\d{4}-\d{2}-\d{2}-\d{6}Z\.html\n$")
        self.assertEqual(os.listdir(self.directory), [name.strip()])


if __name__ == "__main__":
    unittest.main()
