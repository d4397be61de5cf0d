"""membw-sweep-mpi under mpirun on this machine with 1, 2 and 3 ranks: the
gathered JSON (an entry per rank, no processing unit shared, totals the sum
of the ranks), the table, both modes, the command line checked once, and a
rank made to fail ending the whole job with a message naming it."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "cluster")
PROGRAM = os.environ.get("MEMBW_SWEEP_MPI", os.path.join(BUILD, "membw-sweep-mpi"))
FAILING = os.environ.get("MEMBW_SWEEP_MPI_FAILING", os.path.join(BUILD, "membw-sweep-mpi-failing"))
SINGLE_THREAD_MPI = os.environ.get("MEMBW_SINGLE_THREAD_MPI", os.path.join(BUILD, "..", "tests", "cluster",
                                                                           "libsingle_thread_mpi.so"))
MPIRUN = os.environ.get("MPIEXEC") or shutil.which("mpirun") or "mpirun"
# Small arrays, one thread per rank, few passes: nothing here needs more
# than one processing unit per rank, nor depends on how fast they are.
SMALL = ["-t", "1", "-s", "256K", "-r", "3"]
HANG = 120  # seconds: a job still running by then is hung
# A machine of one package and two memory domains of two cores.
OTHER_MACHINE_XML = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sweep", "fixtures",
                                 "two-domains.xml")


def mpirun(ranks, program, *arguments, topology=None, preload=None, variables=None, before=()):
    """topology: the machine the test build (FAILING) takes as this one,
    through its seam; variables: passed to every rank."""
    environment = dict(os.environ)
    variables = dict(variables or {})
    if topology:
        variables["MEMBW_TEST_TOPOLOGY"] = topology
    environment.update(variables)
    # Open MPI refuses root without these; harmless for anyone else.
    environment["OMPI_ALLOW_RUN_AS_ROOT"] = "1"
    environment["OMPI_ALLOW_RUN_AS_ROOT_CONFIRM"] = "1"
    command = list(before) + [MPIRUN, "--oversubscribe", "-np", str(ranks)]
    for name in variables:
        command += ["-x", name]
    if preload:
        command += ["-x", "LD_PRELOAD=" + preload]  # the ranks' alone, not mpirun's
    command += [program] + list(arguments)
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment,
                          timeout=HANG, universal_newlines=True)


def machine_processing_units():
    """The processing units the program divides between ranks: its whole
    machine's allowed set, as one rank alone reports it."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "machine.json")
        result = mpirun(1, PROGRAM, "-t", "1", "-s", "256K", "-r", "1", "--json", path)
        if result.returncode != 0:
            raise RuntimeError(result.stderr)
        with open(path) as source:
            return json.load(source)["machine"]["processing_units"]


PROCESSING_UNITS = machine_processing_units()


def own_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("membw-sweep-mpi:")]


class Cluster(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.json_path = os.path.join(self.folder.name, "cluster.json")

    def tearDown(self):
        self.folder.cleanup()

    def gathered(self, ranks, *arguments):
        result = mpirun(ranks, PROGRAM, *(SMALL + ["--json", self.json_path] + list(arguments)))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(own_lines(result.stderr), [])
        with open(self.json_path) as source:
            return json.load(source), result.stdout

    def check_document(self, document, ranks):
        self.assertEqual(document["check"], "passed")
        self.assertEqual(document["schema_version"], 1)
        entries = document["ranks"]
        self.assertEqual([entry["rank"] for entry in entries], list(range(ranks)))
        self.assertEqual(sorted(entry["local_rank"] for entry in entries), list(range(ranks)))
        self.assertEqual({entry["machine_index"] for entry in entries}, {0})
        self.assertEqual(sum(entry["machine"]["processing_units"] for entry in entries), PROCESSING_UNITS,
                         "the ranks' shares make up the machine")
        self.assertEqual({entry["machine"]["memory_bytes"] for entry in entries}, {document["machine"]["memory_bytes"]})
        units = [unit for entry in entries for unit in entry["processing_units"]]
        self.assertEqual(len(units), ranks, "one pinned thread per rank")
        self.assertEqual(len(set(units)), ranks, "no processing unit is shared: %s" % units)

        totals = document["results"]
        self.assertEqual(len(totals), 4)
        for i, total in enumerate(totals):
            records = [entry["results"][i] for entry in entries]
            self.assertEqual({(r["kernel"], r["array_bytes"]) for r in records}, {(total["kernel"], total["array_bytes"])})
            self.assertEqual(total["threads"], ranks)
            self.assertAlmostEqual(total["best_rate_mbs"], sum(r["best_rate_mbs"] for r in records),
                                   delta=1e-9 * total["best_rate_mbs"])
            self.assertEqual(total["min_time_s"], max(r["min_time_s"] for r in records))
            self.assertEqual(document["cluster"]["total_mbs"]["plain"][total["kernel"]], total["best_rate_mbs"])
            for entry in entries:
                counted, on_machine = entry["results"][i], entry["machine_results"][i]
                self.assertEqual(on_machine["kernel"], counted["kernel"])
                # A machine's pass is never longer than the pass that counts,
                # and every rank of the machine has the same passes.
                self.assertLessEqual(on_machine["min_time_s"], counted["min_time_s"])
                self.assertGreaterEqual(on_machine["best_rate_mbs"], counted["best_rate_mbs"] * (1 - 1e-12))
                self.assertEqual(on_machine["min_time_s"], entries[0]["machine_results"][i]["min_time_s"])

        cluster = document["cluster"]
        self.assertEqual(cluster["ranks"], ranks)
        self.assertEqual(len(cluster["machines"]), 1)
        machine = cluster["machines"][0]
        self.assertEqual(machine["ranks"], ranks)
        self.assertEqual(machine["host"], entries[0]["host"])
        self.assertEqual(machine["ratio_to_median"]["plain"], {"Copy": 1.0, "Scale": 1.0, "Add": 1.0, "Triad": 1.0})
        self.assertFalse(machine["slow"])
        self.assertEqual(cluster["slow_machines"], [])
        for kernel, rate in machine["best_rate_mbs"]["plain"].items():
            on_machine = sum(entry["machine_results"][k]["best_rate_mbs"] for entry in entries
                             for k in range(4) if entry["machine_results"][k]["kernel"] == kernel)
            self.assertAlmostEqual(rate, on_machine, delta=1e-9 * rate)

    def test_ranks_gathered_with_their_own_processing_units(self):
        for ranks in (1, 2, 3):
            if ranks > PROCESSING_UNITS:
                continue  # refused, as test_more_ranks_than_processing_units_refused shows
            with self.subTest(ranks=ranks):
                document, table = self.gathered(ranks)
                self.check_document(document, ranks)
                self.assertEqual(document["cluster"]["mode"], "together")
                host = document["ranks"][0]["host"]
                self.assertIn("1 machine, %d rank%s, every pass started on all ranks at once" %
                              (ranks, "" if ranks == 1 else "s"), table)
                rows = [line.split() for line in table.splitlines()]
                self.assertIn(host, [row[0] for row in rows if row])
                machine_row = next(row for row in rows if row and row[0] == host)
                self.assertEqual(machine_row[1:3], [str(ranks), str(ranks)])
                self.assertEqual(machine_row[4::2], ["1.00"] * 4)
                total_row = next(row for row in rows if row and row[0] == "total")
                self.assertEqual([float(x) for x in total_row[3:]],
                                 [round(r["best_rate_mbs"], 1) for r in document["results"]])
                self.assertIn("Machines below 0.90 of the median (*): none", table)

    def test_ranks_take_whole_memory_domains_then_runs_of_cores(self):
        # Two memory domains of two cores each, described by hwloc; the
        # threads run on this machine's processing units 0 to 3.
        if PROCESSING_UNITS < 4:
            self.skipTest("needs 4 processing units")
        topology = "pack:2 [numa] core:2 pu:1"
        cases = [(1, ["-t", "all"], [[0, 2, 1, 3]]),  # spread: the domains in turn
                 (2, ["-t", "all"], [[0, 1], [2, 3]]),  # a domain each
                 (3, ["-t", "1"], [[0], [1], [2]])]  # runs of cores: 1, 1 and 2 cores
        for ranks, threads, expected in cases:
            with self.subTest(ranks=ranks):
                result = mpirun(ranks, FAILING, "-s", "256K", "-r", "2", "--json", self.json_path, *threads,
                                topology=topology)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(self.json_path) as source:
                    document = json.load(source)
                self.assertEqual(document["machine"]["memory_domains"], 2)
                self.assertEqual([entry["processing_units"] for entry in document["ranks"]], expected)

    def test_a_topology_not_this_machines_is_refused(self):
        # Whatever makes hwloc describe another machine, even as this one.
        xml = OTHER_MACHINE_XML
        cases = [{"HWLOC_SYNTHETIC": "pack:2 numa:2 core:2 pu:1"},
                 {"HWLOC_XMLFILE": xml},
                 {"HWLOC_XMLFILE": xml, "HWLOC_THISSYSTEM": "1"},
                 {"HWLOC_SYNTHETIC": "pack:2 numa:2 core:2 pu:1", "HWLOC_THISSYSTEM": "1"}]
        for variables in cases:
            with self.subTest(variables=variables):
                result = mpirun(min(2, PROCESSING_UNITS), PROGRAM, "--json", self.json_path, *SMALL,
                                variables=variables)
                self.assertEqual(result.returncode, 2, result.stderr)
                lines = own_lines(result.stderr)
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn("the topology hwloc reads is not this machine's", lines[0])
                self.assertEqual(result.stdout, "")
                self.assertFalse(os.path.exists(self.json_path))

    def test_ranks_keep_to_the_processing_units_the_job_may_use(self):
        # mpirun started with fewer processing units than the machine's
        # (its ranks bound by it to a core each): the ranks share those.
        # The set is this process's own less one unit (all of it when it
        # holds only two): the ranks divide it, each runs the smallest
        # share (-t all), and no rank uses a unit outside it.
        units = sorted(os.sched_getaffinity(0))
        if len(units) < 2:
            self.skipTest("needs 2 processing units, one a rank")
        allowed = units[:-1] if len(units) > 2 else units
        result = mpirun(2, PROGRAM, "-t", "all", "-s", "256K", "-r", "2", "--json", self.json_path,
                        before=["taskset", "-c", ",".join(str(u) for u in allowed)])
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.json_path) as source:
            document = json.load(source)
        shares = [entry["machine"]["processing_units"] for entry in document["ranks"]]
        self.assertEqual(sum(shares), len(allowed))
        used = [u for entry in document["ranks"] for u in entry["processing_units"]]
        self.assertEqual(len(used), len(set(used)))
        self.assertLessEqual(set(used), set(allowed))
        self.assertEqual([len(entry["processing_units"]) for entry in document["ranks"]], [min(shares)] * 2)

    def test_every_exchange_waits_a_second_at_least(self):
        # The first exchange too, before any pass is timed: a rank half a
        # second late is not lost under the shortest --node-timeout.
        ranks = min(2, PROCESSING_UNITS)
        if ranks < 2:
            self.skipTest("needs 2 processing units")
        for mode in ("--together", "--one-at-a-time"):
            with self.subTest(mode=mode):
                result = mpirun(ranks, FAILING, mode, "--late-rank", "1", "--node-timeout", "0.1", *SMALL)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(own_lines(result.stderr), [])

    def test_one_machine_at_a_time(self):
        ranks = min(2, PROCESSING_UNITS)
        document, table = self.gathered(ranks, "--one-at-a-time", "--stores", "plain,nt")
        self.assertEqual(document["cluster"]["mode"], "one-at-a-time")
        self.assertEqual(len(document["results"]), 8)
        self.assertEqual(set(document["cluster"]["total_mbs"]), {"plain", "nt"})
        self.assertIn("one machine at a time, each alone", table)
        self.assertIn("Non-temporal stores", table)
        self.assertEqual(len(document["ranks"]), ranks)
        self.assertEqual(len({u for e in document["ranks"] for u in e["processing_units"]}), ranks)

    def test_command_line_checked_once_on_rank_zero(self):
        ranks = min(3, PROCESSING_UNITS)
        missing = os.path.join(self.folder.name, "missing", "out.json")  # wherever the test runs
        cases = [
            (["-t", "0"], 2, "--threads"),
            (["--slow-below", "1.5"], 2, "--slow-below"),
            (["--node-timeout", "0"], 2, "--node-timeout"),
            # Digits, a point and an exponent, as every other number: no
            # hexadecimal, no spaces.
            (["--node-timeout", "0x10"] + SMALL, 2, "--node-timeout: '0x10' is not a number of seconds from 0.1 to"),
            (["--node-timeout", "0x1p4"] + SMALL, 2, "'0x1p4' is not a number of seconds"),
            (["--node-timeout", " 5"] + SMALL, 2, "' 5' is not a number of seconds"),
            (["--node-timeout", "5 "] + SMALL, 2, "'5 ' is not a number of seconds"),
            (["--slow-below", "0x0.8"] + SMALL, 2, "'0x0.8' is not a number from 0 to 1"),
            (["--slow-below", "nan"], 2, "'nan' is not a number from 0 to 1"),
            (["--slow-below", "inf"], 2, "'inf' is not a number from 0 to 1"),
            (["--slow-below", "abc"], 2, "'abc' is not a number from 0 to 1"),
            (["--together", "--one-at-a-time"], 2, "excludes"),
            (["-s", "64T"], 2, "free memory"),
            (["--json", missing] + SMALL, 1, missing),
        ]
        for arguments, status, mentioned in cases:
            with self.subTest(arguments=arguments):
                result = mpirun(ranks, PROGRAM, *arguments)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(result.stdout, "")
                lines = own_lines(result.stderr)
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn(mentioned, lines[0])
                self.assertEqual(result.returncode, status, result.stderr)

        result = mpirun(ranks, PROGRAM, "--help")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.count("Usage: membw-sweep-mpi"), 1, result.stdout)
        for option in ("--together", "--one-at-a-time", "--slow-below", "--node-timeout", "3 a machine was marked slow"):
            self.assertIn(option, result.stdout)
        self.assertNotIn("--fail-rank", result.stdout)

    def test_more_ranks_than_processing_units_refused(self):
        ranks = PROCESSING_UNITS + 1
        if ranks > 16:
            self.skipTest("%d ranks are too many to start here" % ranks)
        result = mpirun(ranks, PROGRAM, *SMALL)
        self.assertEqual(result.returncode, 2, result.stderr)
        lines = own_lines(result.stderr)
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn("%d ranks on a machine of %d processing units" % (ranks, PROCESSING_UNITS), lines[0])
        # --help is answered all the same.
        result = mpirun(ranks, PROGRAM, "--help")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("--one-at-a-time", result.stdout)

    def test_mpi_without_threads_refused(self):
        result = mpirun(min(2, PROCESSING_UNITS), PROGRAM, "--json", self.json_path, *SMALL,
                        preload=os.path.abspath(SINGLE_THREAD_MPI))
        self.assertEqual(result.returncode, 1, result.stderr)
        lines = own_lines(result.stderr)
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn("MPI_THREAD_FUNNELED", lines[0])
        self.assertEqual(result.stdout, "")
        self.assertFalse(os.path.exists(self.json_path))

    def test_failing_rank_ends_the_job_naming_it(self):
        # The first case runs on a machine of one processing unit too.
        cases = [(1, 0, SMALL), (2, 1, SMALL), (3, 0, SMALL), (3, 2, ["-t", "1", "--sizes", "64K:256K", "-r", "2"])]
        if 2 * 2 <= PROCESSING_UNITS:
            # The second point fails, the first having been measured together.
            cases.append((2, 1, ["-t", "1,2", "-s", "256K", "-r", "2"]))
        for ranks, failing, arguments in cases:
            if ranks > PROCESSING_UNITS:
                continue
            with self.subTest(ranks=ranks, failing=failing, arguments=arguments):
                result = mpirun(ranks, FAILING, "--fail-rank", str(failing), "--json", self.json_path, *arguments)
                self.assertEqual(result.returncode, 1, result.stderr)
                lines = own_lines(result.stderr)
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertRegex(lines[0], r"^membw-sweep-mpi: rank %d on \S+: cannot pin thread \d+ to processing "
                                 r"unit 1048576: .*; every rank stopped$" % failing)
                self.assertFalse(os.path.exists(self.json_path), "no result is written")
                self.assertEqual(result.stdout, "")

        # The test build with no rank chosen measures as the program does.
        result = mpirun(min(2, PROCESSING_UNITS), FAILING, "--json", self.json_path, *SMALL)
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
