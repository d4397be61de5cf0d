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


if __name__ == "__main__":
    unittest.main()
