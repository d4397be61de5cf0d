"""The manual pages against the programs they describe: every option a
program offers (its --list options, or membw-plot's --help) is an entry of
its page, every option an entry names is one the program has, and every
kernel and vector width of the build (--list kernels, --list widths) is
named in the entry of the option that chooses it, and so is every
pattern (--list patterns). membw-sweep's page
describes membw-sweep-mpi too (its MPI BUILD section)."""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from processes import list_document, program_list  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SWEEP = os.environ["MEMBW_SWEEP"]
LATENCY = os.environ["MEMBW_LATENCY"]
SWEEP_MPI = os.environ["MEMBW_SWEEP_MPI"]
PLOT = os.environ["MEMBW_PLOT"]
REPORT = os.environ["MEMBW_REPORT"]
MPIEXEC = os.environ["MPIEXEC"]
TIMEOUT = 120


def page_entries(name):
    """{option name: the text of its entry} of every entry of the page (a .TP
    whose first line names options, to the next .TP or section), with roff's
    escapes of a minus and its font changes undone."""
    with open(os.path.join(SOURCE, name)) as file:
        lines = [re.sub(r"\\f[BIRP]", "", line).replace("\\-", "-") for line in file.read().splitlines()]
    entries = {}
    for index, line in enumerate(lines):
        if not line.startswith(".TP") or index + 1 == len(lines):
            continue
        end = next((later for later in range(index + 1, len(lines)) if re.match(r"\.(TP|SH|SS)", lines[later])),
                   len(lines))
        for option in re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", lines[index + 1]):
            entries.setdefault(option, "")
            entries[option] += "\n".join(lines[index + 1:end]) + "\n"
    return entries


def mpi_list(what):
    """membw-sweep-mpi's --list on one rank."""
    environment = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    result = subprocess.run([MPIEXEC, "--oversubscribe", "-np", "1", SWEEP_MPI, "--list", what],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                            env=environment, timeout=TIMEOUT)
    if result.returncode != 0:
        raise RuntimeError("membw-sweep-mpi --list %s: %s" % (what, result.stderr))
    return list_document(result.stdout, "membw-sweep-mpi", what)


def plot_options():
    """membw-plot's option names, as its --help lists them ("  -h, --help  ...",
    "  --width PIXELS  ...")."""
    result = subprocess.run([PLOT, "--help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, timeout=TIMEOUT)
    if result.returncode != 0:
        raise RuntimeError("membw-plot --help: " + result.stderr)
    names = []
    for line in result.stdout.splitlines():
        match = re.match(r"  (-\S+(?: \S+)?(?:, -\S+(?: \S+)?)*)(?:  |$)", line)
        if match:
            names.append([spelling.split(" ")[0] for spelling in match.group(1).split(", ")])
    if not names:
        raise RuntimeError("membw-plot --help lists no option:\n" + result.stdout)
    return names


def report_options():
    """membw-report's option names, as its --help lists them
    ("  -h,--help  ...", "  --html FILE  ...")."""
    result = subprocess.run([REPORT, "--help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, timeout=TIMEOUT)
    if result.returncode != 0:
        raise RuntimeError("membw-report --help: " + result.stderr)
    names = [re.findall(r"-[-\w]+", match.group(1))
             for match in (re.match(r"  (-[-\w]+(?:,-[-\w]+)*)", line) for line in result.stdout.splitlines())
             if match]
    if not names:
        raise RuntimeError("membw-report --help lists no option:\n" + result.stdout)
    return names


def kernel_spellings(kernels):
    """Each kernel's id and its name in lower case, the words a kernel
    option takes."""
    return [(kernel["id"], kernel["name"].lower()) for kernel in kernels]


def option_names(listed):
    return [option["names"] for option in listed]


class ManualPages(unittest.TestCase):
    def check_options(self, page, programs):
        """programs: {program: [[names of one option], ...]}."""
        entries = set(page_entries(page))
        offered = set()
        for program, options in programs.items():
            names = {name for spellings in options for name in spellings}
            offered |= names
            self.assertEqual(sorted(names - entries), [], "options of %s that %s has no entry for" % (program, page))
        self.assertEqual(sorted(entries - offered), [],
                         page + " describes options that none of " + ", ".join(programs) + " has")

    def check_named(self, page, option, words):
        """Each of words (a word, or the spellings of one) is named in the
        entry of option."""
        entry = page_entries(page).get(option, "")
        named = lambda word: re.search(r"(?<![\w:-])%s(?![\w:-])" % re.escape(word), entry)
        missing = [spellings for spellings in words
                   if not any(named(word) for word in ([spellings] if isinstance(spellings, str) else spellings))]
        self.assertEqual(missing, [], "missing from the entry of %s in %s" % (option, page))

    def test_sweep_page(self):
        self.check_options("sweep/membw-sweep.1", {"membw-sweep": option_names(program_list(SWEEP, "options")),
                                                   "membw-sweep-mpi": option_names(mpi_list("options"))})
        self.check_named("sweep/membw-sweep.1", "--kernels", kernel_spellings(program_list(SWEEP, "kernels")))
        self.check_named("sweep/membw-sweep.1", "--isa", [width["name"] for width in program_list(SWEEP, "widths")])
        self.check_named("sweep/membw-sweep.1", "--pattern", [pattern["name"] for pattern in program_list(SWEEP, "patterns")])

    def test_latency_page(self):
        self.check_options("latency/membw-latency.1", {"membw-latency": option_names(program_list(LATENCY, "options"))})
        self.check_named("latency/membw-latency.1", "--load", kernel_spellings(program_list(LATENCY, "kernels")))
        self.check_named("latency/membw-latency.1", "--isa", [width["name"] for width in program_list(LATENCY, "widths")])

    def test_report_page(self):
        self.check_options("report/membw-report.1", {"membw-report": report_options()})

    def test_plot_page(self):
        self.check_options("plot/membw-plot.1", {"membw-plot": plot_options()})


if __name__ == "__main__":
    unittest.main()
