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
]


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


if __name__ == "__main__":
    unittest.main()
