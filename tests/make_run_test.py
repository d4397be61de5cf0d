"""make run in other configurations (N=, OFFSET=, NTIMES=, CLOCK=fine) on a
copy of the sources: each builds in a folder of its own, reports its
parameters, and leaves the default build/ as it was; make run shows the
report, not the build, unless the build fails. make test's closing count,
over suites that are small ctest projects of their own."""
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
TIMEOUT = 900


def run_make(folder, *arguments, **env_more):
    # Nothing of a calling make: neither its flags nor the variables it was
    # given (N=... on its command line reaches the environment).
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS", "N", "OFFSET", "NTIMES", "CLOCK", "JOBS")}
    env.update(env_more)
    return subprocess.run(["make", "--no-print-directory", "-C", folder, *arguments], capture_output=True, env=env, timeout=TIMEOUT)


def make(folder, *arguments):
    result = run_make(folder, *arguments)
    if result.returncode != 0:
        raise AssertionError("make %s failed:\n%s" % (" ".join(arguments), result.stderr.decode(errors="replace")))
    return result.stdout


def copy_sources(work):
    sources = os.path.join(work, "membw")
    shutil.copytree(SOURCE, sources, ignore=shutil.ignore_patterns("build", "build-*", ".git", "__pycache__"))
    return sources


def state(folder):
    """What a build folder holds: each file's digest and time of change."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = (hashlib.sha256(f.read()).hexdigest(),
                                                        os.stat(path).st_mtime_ns)
    return files


class MakeRunConfigurations(unittest.TestCase):
    def test_other_configurations_build_beside_the_default(self):
        with tempfile.TemporaryDirectory() as work:
            sources = copy_sources(work)
            result = run_make(sources, "run")
            self.assertEqual(result.returncode, 0, result.stderr)
            # The report alone, from its first line, and not a word of the build.
            report = result.stdout
            self.assertTrue(report.startswith(b"-------------"), report[:200])
            self.assertIn(b"\r\n Array size =   18901234\r\n", report)
            self.assertNotRegex(result.stdout + result.stderr, rb"Entering directory|Leaving directory|Built target|"
                                                               rb"-- Configuring|Building CXX")
            default = state(os.path.join(sources, "build"))

            report = make(sources, "run", "N=1000", "OFFSET=3", "NTIMES=4")
            self.assertIn(b"\r\n Array size =       1000\r\n Offset     =          3\r\n"
                          b" The total memory requirement is    0 MB\r\n"
                          b" You are running each test   4 times\r\n", report)
            self.assertTrue(os.path.isfile(os.path.join(sources, "build-N1000-OFFSET3-NTIMES4", "membw")))

            report = make(sources, "run", "N=1000", "CLOCK=fine")
            self.assertIn(b"\r\n Array size =       1000\r\n Offset     =          0\r\n", report)
            # A clock far finer than the hundredths, whatever this machine's.
            quantum = int(re.search(rb"appears to be +(\d+) microseconds", report).group(1))
            self.assertLess(quantum, 10000)
            self.assertTrue(os.path.isfile(os.path.join(sources, "build-N1000-fine", "membw")))

            self.assertEqual(state(os.path.join(sources, "build")), default)
            report = make(sources, "run")
            self.assertIn(b"\r\n Array size =   18901234\r\n", report)

    def test_a_failing_build_shows_its_output_and_fails(self):
        with tempfile.TemporaryDirectory() as work:
            sources = copy_sources(work)
            with open(os.path.join(sources, "membw.cpp"), "a") as f:
                f.write("\nint membw_spoiled = ;\n")
            result = run_make(sources, "run", "N=1000")
            self.assertNotEqual(result.returncode, 0)
            output = (result.stdout + result.stderr).decode(errors="replace")
            self.assertIn("membw_spoiled", output)
            self.assertIn("membw: the build of build-N1000/membw failed", output)
            self.assertNotIn("Array size", output)


# Suites for make test: each a ctest project with the given passing and
# failing tests, or one that fails before its tests run, or after.
SUITES_MAKEFILE = """\
%-test:
\tcmake -S suite -B suite-$* -DPASSING=$(PASSING_$*) -DFAILING=$(FAILING_$*) >/dev/null
\tctest --test-dir suite-$*
\t$(AFTER_$*)
broken-test:
\t@echo the build of the suite failed; exit 2
"""
SUITE_PROJECT = """\
cmake_minimum_required(VERSION 3.25)
project(suite NONE)
enable_testing()
foreach(i RANGE 1 ${PASSING})
  add_test(NAME passing${i} COMMAND ${CMAKE_COMMAND} -E true)
endforeach()
if(FAILING GREATER 0)
  foreach(i RANGE 1 ${FAILING})
    add_test(NAME failing${i} COMMAND ${CMAKE_COMMAND} -E false)
  endforeach()
endif()
"""

# suites, their variables: status, closing line
COUNT_CASES = [
    ("every suite passes", "alpha beta", ["PASSING_alpha=3", "FAILING_alpha=0", "PASSING_beta=2", "FAILING_beta=0"],
     0, "5 passed, 0 failed"),
    ("one suite's tests fail", "alpha beta", ["PASSING_alpha=3", "FAILING_alpha=2", "PASSING_beta=1",
                                              "FAILING_beta=0"],
     1, "4 passed, 2 failed; failed suites: alpha (2 failed)"),
    ("a suite fails before its tests, the next still runs", "broken beta", ["PASSING_beta=4", "FAILING_beta=0"],
     1, "4 passed, 0 failed; failed suites: broken (before its tests ran)"),
    ("a suite fails after its tests", "alpha beta", ["PASSING_alpha=1", "FAILING_alpha=0", "AFTER_alpha=false",
                                                     "PASSING_beta=1", "FAILING_beta=1"],
     1, "2 passed, 1 failed; failed suites: alpha (after its tests ran), beta (1 failed)"),
]


class MakeTestCount(unittest.TestCase):
    def test_the_closing_line_counts_every_suite(self):
        with tempfile.TemporaryDirectory() as work:
            sources = copy_sources(work)
            os.mkdir(os.path.join(sources, "suite"))
            with open(os.path.join(sources, "suite", "CMakeLists.txt"), "w") as f:
                f.write(SUITE_PROJECT)
            with open(os.path.join(sources, "suites.mk"), "w") as f:
                f.write(SUITES_MAKEFILE)
            # The set-up finds nothing to install.
            nothing = os.path.join(work, "no-packages")
            open(nothing, "w").close()
            for name, suites, variables, status, closing in COUNT_CASES:
                with self.subTest(name):
                    # MAKEFILES: the suites' targets reach the suites' own makes too.
                    result = run_make(sources, "test", "TEST_SUITES=" + suites, *variables,
                                      MAKEFILES="suites.mk", MEMBW_PACKAGES=nothing)
                    lines = result.stdout.decode(errors="replace").splitlines()
                    self.assertEqual(lines[-1], closing, result.stdout.decode(errors="replace"))
                    self.assertEqual(result.returncode != 0, status != 0, result.stderr)
                    # Every suite ran, in order, its own summary before the count.
                    before = "\n".join(lines[:-1])
                    marks = [before.index("the build of the suite failed" if suite == "broken" else
                                          "Test project %s/suite-%s" % (sources, suite)) for suite in suites.split()]
                    self.assertEqual(marks, sorted(marks))


if __name__ == "__main__":
    unittest.main()
