"""make run in other configurations (N=, OFFSET=, NTIMES=, CLOCK=fine) on a
copy of the sources: each builds in a folder of its own, reports its
parameters, and leaves the default build/ as it was; make run shows the
report, not the build, unless the build fails. make test's closing count,
over suites that are small ctest projects of their own. The targets of the
other programs: make sweep installs only its own packages, builds
membw-sweep and runs it (never "Nothing to be done" for its folder); a
target the build lacks fails with its reason in one line."""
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

    def test_make_uninstall_removes_what_make_install_put_in_place(self):
        with tempfile.TemporaryDirectory() as work:
            sources = copy_sources(work)
            prefix = os.path.join(work, "prefix")
            result = run_make(sources, "uninstall", "N=1000")
            self.assertNotEqual(result.returncode, 0)
            self.assertIn(b"membw: nothing to uninstall", result.stderr)

            make(sources, "install", "N=1000", "PREFIX=" + prefix)
            installed = [os.path.join(root, name) for root, _, names in os.walk(prefix) for name in names]
            self.assertIn(os.path.join(prefix, "bin", "membw"), installed)
            self.assertTrue(any(path.endswith(".1.gz") or path.endswith(".1") for path in installed), installed)
            # A file of the user's own in the prefix stays.
            own = os.path.join(prefix, "bin", "mine")
            with open(own, "w") as f:
                f.write("kept\n")

            make(sources, "uninstall", "N=1000")
            left = [os.path.join(root, name) for root, _, names in os.walk(prefix) for name in names]
            self.assertEqual(left, [own])


def spoil(path, text, instead):
    """The copy's file with its text replaced (it may hold none of it)."""
    with open(path) as f:
        content = f.read()
    with open(path, "w") as f:
        f.write(content.replace(text, instead))


def own_lines(stderr):
    """The lines the Makefile's own commands wrote, make's notices left out."""
    return [line for line in stderr.decode(errors="replace").splitlines() if line.startswith("membw:")]


class ProgramTargets(unittest.TestCase):
    def test_make_sweep_builds_and_runs_it_and_a_missing_program_is_named(self):
        with tempfile.TemporaryDirectory() as work:
            sources = copy_sources(work)
            # A build without membw-report, whether or not the tree has it.
            spoil(os.path.join(sources, "CMakeLists.txt"), "add_subdirectory(report)", "")
            result = run_make(sources, "sweep", "N=1000", "ARGS=-t 1 --size 1M --reps 2")
            self.assertEqual(result.returncode, 0, result.stderr)
            output = (result.stdout + result.stderr).decode(errors="replace")
            self.assertNotIn("Nothing to be done", output)
            self.assertNotIn("Broken pipe", output)
            self.assertRegex(result.stdout.decode(), r"membw-sweep [0-9.]+")
            self.assertIn("Copy", result.stdout.decode())
            self.assertTrue(os.access(os.path.join(sources, "build-N1000", "sweep", "membw-sweep"), os.X_OK))

            # make plot: the same sweep's chart beside its results.
            result = run_make(sources, "plot", "N=1000", "ARGS=-t 1 --size 1M --reps 2")
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(os.path.join(sources, "build-N1000", "sweep.png"), "rb") as chart:
                self.assertEqual(chart.read(8), b"\x89PNG\r\n\x1a\n")
            self.assertEqual(own_lines(result.stderr)[-1], "membw: the chart is build-N1000/sweep.png "
                                                           "(its results build-N1000/sweep.json)")

            result = run_make(sources, "report", "N=1000")
            self.assertNotEqual(result.returncode, 0)
            self.assertEqual(own_lines(result.stderr)[-1], "membw: this build has no membw-report")

    def test_a_program_the_configure_leaves_out_is_named_by_make_run_and_its_target(self):
        with tempfile.TemporaryDirectory() as work:
            sources = copy_sources(work)
            # CLI11 not found, as on a machine without it.
            spoil(os.path.join(sources, "core", "CMakeLists.txt"), "find_package(CLI11 ", "find_package(CLI11Absent ")
            result = run_make(sources, "run", "N=1000")
            self.assertEqual(result.returncode, 0, result.stderr)
            said = [line for line in result.stderr.decode().splitlines() if "not built" in line]
            self.assertEqual(len(said), 1, result.stderr)
            self.assertRegex(said[0], r"^membw: membw-sweep is not built: it needs CLI11 .*make sweep")
            self.assertTrue(result.stdout.startswith(b"-------------"))

            nothing = os.path.join(work, "no-packages")
            open(nothing, "w").close()
            result = run_make(sources, "sweep", "N=1000", MEMBW_PACKAGES=nothing)
            self.assertNotEqual(result.returncode, 0)
            self.assertRegex(own_lines(result.stderr)[-1], r"^membw: this build has no membw-sweep: it needs CLI11 ")


# Suites for make test: each a ctest project with the given passing,
# failing and skipped tests, or one that fails before its tests run, or after.
SUITES_MAKEFILE = """\
%-test:
\tcmake -S suite -B suite-$* -DPASSING=$(PASSING_$*) -DFAILING=$(FAILING_$*) -DSKIPPING=$(SKIPPING_$*) >/dev/null
\t$(call CTEST,suite-$*)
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
if(SKIPPING GREATER 0)
  foreach(i RANGE 1 ${SKIPPING})
    add_test(NAME skipping${i} COMMAND sh -c "echo skipped: nothing to run it on; exit 77")
    set_tests_properties(skipping${i} PROPERTIES SKIP_RETURN_CODE 77)
  endforeach()
endif()
"""

# suites, their variables: status, closing line
COUNT_CASES = [
    ("every suite passes", "alpha beta", ["PASSING_alpha=3", "FAILING_alpha=0", "PASSING_beta=2", "FAILING_beta=0"],
     0, "5 passed, 0 failed, 0 skipped"),
    ("skipped tests are counted apart", "alpha beta", ["PASSING_alpha=3", "FAILING_alpha=0", "SKIPPING_alpha=2",
                                                       "PASSING_beta=2", "FAILING_beta=0", "SKIPPING_beta=1"],
     0, "5 passed, 0 failed, 3 skipped"),
    ("one suite's tests fail", "alpha beta", ["PASSING_alpha=3", "FAILING_alpha=2", "PASSING_beta=1",
                                              "FAILING_beta=0"],
     1, "4 passed, 2 failed, 0 skipped; failed suites: alpha (2 failed)"),
    ("a suite fails before its tests, the next still runs", "broken beta", ["PASSING_beta=4", "FAILING_beta=0"],
     1, "4 passed, 0 failed, 0 skipped; failed suites: broken (before its tests ran)"),
    ("a suite fails after its tests", "alpha beta", ["PASSING_alpha=1", "FAILING_alpha=0", "AFTER_alpha=false",
                                                     "PASSING_beta=1", "FAILING_beta=1"],
     1, "2 passed, 1 failed, 0 skipped; failed suites: alpha (after its tests ran), beta (1 failed)"),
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
                    # Each skipped test's reason, after its suite's summary.
                    reasons = [line for line in lines if line.startswith("skipped: ")]
                    self.assertEqual(len(reasons), int(re.search(r"(\d+) skipped", closing).group(1)))
                    for line in reasons:
                        self.assertRegex(line, r"^skipped: skipping[0-9]+: nothing to run it on$")


if __name__ == "__main__":
    unittest.main()
