"""membw-report --compare and the page's name against hostile input: the
inputs are never replaced by an output, an input is read up to a bound,
every document goes through one checked reader (a missing or mistyped
member, deep nesting: one line naming the field, status 1), text from a
document reaches the terminal with its control characters escaped and
long names do not break the table's rows, levels are paired by their
sizes with a floor under "beyond the spread"; the default page's name is
made of safe characters and a second run does not replace the first; the
machine table says how many of the machine's cores the run could use."""
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = os.environ["MEMBW_REPORT"]
FIXTURES = os.environ["MEMBW_REPORT_FIXTURES"]
TIMEOUT = 300
# A short real run: the caches only, one thread.
SHORT = ["--quick", "--largest", "16K", "--threads", "1"]


def run(*arguments, cwd=None, limit_bytes=None, prefix=()):
    def limit():
        if limit_bytes is not None:
            resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))
    return subprocess.run([*prefix, PROGRAM, *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=TIMEOUT, cwd=cwd, preexec_fn=limit)


def fixture():
    with open(os.path.join(FIXTURES, "a.json")) as file:
        return json.load(file)


class Folder(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory, True)
        for name in ("a.json", "b.json"):
            shutil.copy(os.path.join(FIXTURES, name), self.path(name))

    def path(self, name):
        return os.path.join(self.directory, name)

    def write(self, name, document):
        with open(self.path(name), "w") as file:
            json.dump(document, file)
        return self.path(name)

    def contents(self):
        found = {}
        for name in sorted(os.listdir(self.directory)):
            with open(self.path(name), "rb") as file:
                found[name] = file.read()
        return found

    def assert_one_line(self, result, status, *said):
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertEqual(result.stdout, b"")
        lines = result.stderr.decode(errors="replace").splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("membw-report: "), lines[0])
        for words in said:
            self.assertIn(words, lines[0])
        self.assertNotIn("type must be", lines[0])
        return lines[0]


class InputsAreNoOutputs(Folder):
    def test_an_input_named_as_the_page_is_refused_and_kept(self):
        os.symlink("a.json", self.path("link.json"))
        for page in ("a.json", "./b.json", self.path("a.json"), "link.json", "../%s/b.json" %
                     os.path.basename(self.directory)):
            with self.subTest(page):
                for name in ("a.json", "b.json"):
                    shutil.copy(os.path.join(FIXTURES, name), self.path(name))
                before = self.contents()
                result = run("--compare", "a.json", "b.json", "--html", page, cwd=self.directory)
                self.assert_one_line(result, 2, "--compare", "--html " + page, "same file")
                self.assertEqual(self.contents(), before)


class BoundedInput(Folder):
    def test_an_endless_or_huge_input_stops_at_the_bound(self):
        with open(self.path("huge.json"), "wb") as file:
            file.write(b" " * (17 << 20) + b"{}")
        for name in ("/dev/zero", self.path("huge.json")):
            with self.subTest(name):
                began = time.monotonic()
                # The old reader grew without end: held to 1 GiB of address
                # space it fails there, not after taking the machine's memory.
                result = run("--compare", name, self.path("b.json"), limit_bytes=1 << 30)
                self.assertLess(time.monotonic() - began, 20)
                self.assert_one_line(result, 1, name, "more than 16 MiB")


def deep(depth):
    return "[" * depth + "]" * depth


# What each hostile document changes in a good one, and the words its line
# must hold: the field it names, and what is wrong with it.
HOSTILE = [
    ("empty run", lambda d: d.update(run={}), "run.mode is missing"),
    ("empty machine", lambda d: d.update(machine={}), "machine.host is missing"),
    ("an empty level", lambda d: d.update(levels=[{}]), "levels[0].name is missing"),
    ("levels not a list", lambda d: d.update(levels={}), "levels must be an array"),
    ("empty scaling points", lambda d: d["scaling"]["series"][0].update(points=[]),
     "scaling.series[0].points must hold at least 1"),
    ("scaling without series", lambda d: d["scaling"].pop("series"), "scaling.series is missing"),
    ("a rate as text", lambda d: d["levels"][0]["one_thread_mbs"].update(Read="fast"),
     "levels[0].one_thread_mbs.Read must be a number"),
    ("a spread missing", lambda d: d["levels"][1].pop("one_thread_spread"), "levels[1].one_thread_spread is missing"),
    ("a fractional count", lambda d: d["scaling"]["series"][0].update(saturation_threads=2.5),
     "scaling.series[0].saturation_threads must be an integer"),
    ("a negative size", lambda d: d["levels"][0].update(first_bytes=-1), "levels[0].first_bytes must be at least 0"),
    ("a size as a float", lambda d: d["levels"][0].update(last_bytes=1e300), "levels[0].last_bytes must be an integer"),
    ("a name as a number", lambda d: d["levels"][0].update(name=5), "levels[0].name must be a string"),
    ("a null host", lambda d: d["machine"].update(host=None), "machine.host must be a string"),
    ("an unknown mode", lambda d: d["run"].update(mode="slow"), "run.mode must be one of"),
    ("a member it does not know", lambda d: d["levels"][0].update(colour="red"), "levels[0].colour is not"),
    ("a date of another layout", lambda d: d.update(date="yesterday\x1b[2J"), "date is not"),
    ("a setting as a number", lambda d: d.update(conditions=dict(CONDITIONS, clock_source=5)),
     "conditions.clock_source must be a string or null"),
]

# The conditions a run writes, with what this system does not tell as null.
CONDITIONS = {"allowed_cpus": {"allowed": 4, "machine": 15},
              "load_average": {"start": {"one_minute": 0.5, "five_minutes": 0.4, "fifteen_minutes": 0.3, "runnable": 2},
                               "end": None},
              "transparent_huge_pages": "madvise", "clock_source": "tsc", "frequency_governor": None,
              "kernel": "Linux 6.1.0", "virtual_machine": None}


class CheckedDocuments(Folder):
    def test_each_hostile_document_is_one_line_naming_the_field(self):
        for what, change, said in HOSTILE:
            with self.subTest(what):
                document = fixture()
                change(document)
                name = self.write("hostile.json", document)
                result = run("--compare", self.path("a.json"), name, "--html", self.path("page.html"))
                self.assert_one_line(result, 1, name + ": ", said)
                self.assertFalse(os.path.exists(self.path("page.html")))

    def test_a_document_with_its_conditions_compares(self):
        document = fixture()
        document["conditions"] = CONDITIONS
        result = run("--compare", self.path("a.json"), self.write("conditions.json", document))
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_text_that_is_no_document_is_one_line(self):
        for text, said in (("{", "is not a JSON document"), ('{"a": 1e999}', "beyond any a double holds"),
                           ("[]", "not a JSON object"), ("", "is not a JSON document")):
            with self.subTest(text):
                with open(self.path("odd.json"), "w") as file:
                    file.write(text)
                result = run("--compare", self.path("a.json"), self.path("odd.json"))
                self.assert_one_line(result, 1, self.path("odd.json"), said)

    def test_deep_nesting_is_one_line(self):
        good = json.dumps(fixture())
        for what, text in (("in a member", good.replace('"note": ""', '"note": ' + deep(100000), 1)),
                           ("the whole document", deep(100000))):
            with self.subTest(what):
                with open(self.path("deep.json"), "w") as file:
                    file.write(text)
                result = run("--compare", self.path("a.json"), self.path("deep.json"))
                self.assert_one_line(result, 1, self.path("deep.json"), "nested more than")


CONTROL = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")


class TerminalText(Folder):
    def test_control_characters_are_escaped_and_long_names_keep_the_rows(self):
        a = fixture()
        b = fixture()
        a["machine"]["host"] = "evil\x1b]0;owned\x07\x1b[2J"
        b["machine"]["processor"] = "fast\nB forged line\u0085\u009b31m"
        long_name = "L" * 5000
        for document in (a, b):
            document["levels"][0]["name"] = long_name
        a["levels"][1]["name"] = "memory\r\x1b[31m"
        result = run("--compare", self.write("evil-a.json", a), self.write("evil-b.json", b))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(CONTROL.search(result.stdout), result.stdout)
        text = result.stdout.decode()
        self.assertIn("evil\\x1b]0;owned\\x07\\x1b[2J", text)
        self.assertIn("fast\\x0aB forged line\\u0085\\u009b31m", text)
        lines = text.splitlines()
        self.assertEqual(sum(line.startswith("  B ") for line in lines), 1, text)
        rows = [line for line in lines if re.search(r" (MB/s|ns|threads) ", line)]
        self.assertGreaterEqual(len(rows), 5, text)
        for row in rows:
            self.assertLessEqual(len(row), 132, row)
            self.assertRegex(row, r" (MB/s|ns|threads) +\S+ +\S+ +\d+\.\d{3} ")
        self.assertTrue(any(row.startswith("L" * 8) and "..." in row.split()[0] for row in rows), text)


def level(name, first, last, rate, spread):
    return {"name": name, "first_bytes": first, "last_bytes": last, "knee_bytes": None, "hwloc_bytes": None,
            "one_thread_mbs": {"Read": rate}, "one_thread_spread": {"Read": spread}, "latency_ns": None, "note": ""}


def table_rows(output):
    rows = {}
    for line in output.decode().splitlines():
        match = re.match(r"(\S+)\s+(.+?)\s{2,}(MB/s|ns|threads)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s*(.*)$", line)
        if match:
            rows[(match[1], match[2])] = (match[4], match[5], float(match[6]), match[8])
    return rows


class PairsBySize(Folder):
    def test_levels_pair_by_their_sizes_and_one_found_once_is_named(self):
        a = fixture()
        b = fixture()
        # A found a level between 4 and 8 MiB that B did not; B's level at
        # 16 to 32 MiB is A's "L3?" under another name.
        a["levels"] = [level("L1", 8192, 16384, 100000.0, 0.01), level("L4?", 4 << 20, 8 << 20, 20000.0, 0.0),
                       level("L3?", 16 << 20, 32 << 20, 15000.0, 0.0), level("memory", 64 << 20, 128 << 20, 10000.0, 0.0)]
        b["levels"] = [level("L1", 8192, 16384, 100700.0, 0.0), level("L5?", 16 << 20, 64 << 20, 12000.0, 0.0),
                       level("memory", 128 << 20, 256 << 20, 10070.0, 0.0)]
        result = run("--compare", self.write("a2.json", a), self.write("b2.json", b))
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = table_rows(result.stdout)
        text = result.stdout.decode()
        # 0.7 % against spreads of 0.0 %: within the floor, not beyond.
        self.assertEqual(rows[("L1", "Read, 1 thread")][2:], (1.007, ""), text)
        self.assertEqual(rows[("memory", "Read, 1 thread")][2:], (1.007, ""), text)
        self.assertEqual(rows[("L3?/L5?", "Read, 1 thread")][2:], (0.8, "beyond the spread"), text)
        self.assertRegex(text, r"\nL4\?\s+only in A \(4 MiB to 8 MiB\)")


NAME_THEN_RUN = "import os, socket, sys; socket.sethostname(sys.argv[1]); os.execv(sys.argv[2], sys.argv[2:])"


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"),
                     "a host name of one's own needs root (unshare --uts)")
class DefaultName(Folder):
    def run_on(self, host, folder):
        """A short run with no --html in folder, on a machine named host."""
        return run(*SHORT, cwd=folder, prefix=("unshare", "--uts", sys.executable, "-c", NAME_THEN_RUN, host))

    def test_the_name_takes_safe_characters_and_a_second_run_keeps_the_first(self):
        for host in ("../../x/y", "..", "a b;c\x1b"):
            with self.subTest(host):
                folder = tempfile.mkdtemp(dir=self.directory)
                names = []
                for attempt in range(2):
                    result = self.run_on(host, folder)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    names.append(result.stdout.decode().strip())
                    time.sleep(1.1)
                for name in names:
                    self.assertRegex(name, r"^membw-report-[A-Za-z0-9_.-]+-\d{4}-\d{2}-\d{2}-\d{6}Z\.html$")
                    self.assertNotIn("..", name)
                self.assertEqual(sorted(os.listdir(folder)), sorted(set(names)))
                self.assertEqual(len(set(names)), 2)
        self.assertEqual(sorted(os.listdir(self.directory))[:2], ["a.json", "b.json"])

    def test_a_page_of_the_name_it_would_choose_is_never_replaced(self):
        folder = tempfile.mkdtemp(dir=self.directory)
        # Pages of every second the run may start in, there before it.
        now = int(time.time())
        for second in range(now - 1, now + 60):
            stamp = time.strftime("%Y-%m-%d-%H%M%SZ", time.gmtime(second))
            with open(os.path.join(folder, "membw-report-plain-%s.html" % stamp), "w") as file:
                file.write("the first run's page")
        before = sorted(os.listdir(folder))
        result = self.run_on("plain", folder)
        self.assert_one_line(result, 1, "is there already", "--html")
        self.assertEqual(sorted(os.listdir(folder)), before)
        for name in before:
            with open(os.path.join(folder, name)) as file:
                self.assertEqual(file.read(), "the first run's page")


def machine_cores():
    lines = subprocess.run(["lscpu", "-p=core,socket"], stdout=subprocess.PIPE, check=True, text=True).stdout
    return len({line for line in lines.splitlines() if not line.startswith("#")})


class MachineTable(Folder):
    def test_cores_say_how_many_of_the_machines_the_run_could_use(self):
        cores = machine_cores()
        allowed = sorted(os.sched_getaffinity(0))
        result = run(*SHORT, "--html", self.path("page.html"), "--json", self.path("run.json"),
                     prefix=("taskset", "-c", str(allowed[0])))
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.path("page.html")) as file:
            page = file.read()
        row = re.search(r'<th class="text">cores</th><td class="text">([^<]*)</td>', page)
        self.assertIsNotNone(row, page)
        expected = "1 of %d (1 of " % cores if cores > 1 else "1 (1 processing unit"
        self.assertTrue(row[1].startswith(expected), row[1])
        with open(self.path("run.json")) as file:
            machine = json.load(file)["machine"]
        self.assertEqual((machine["cores"], machine["machine_cores"]), (1, cores))


if __name__ == "__main__":
    unittest.main()
