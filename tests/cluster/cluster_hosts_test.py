"""membw-sweep-mpi across three hosts made on this machine (hosts.py: network
namespaces with their own names, cores and sshd; mpirun over TCP and ssh):
a row per host in both modes with figures that add up, a host slowed by a
competing load marked slow with status 3, and a host lost in the middle of
a run (its link down, its traffic dropped both ways or one way, its rank
stopped, its daemon killed, the launching host itself cut off) named in
one line, the job ended with status 1, no result written, and, under
membw-cluster, nothing of the job left on any host a few seconds after the
deadline, with the system's own TCP settings. membw-cluster started under
taskset keeps its rank to those processing units."""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hosts  # noqa: E402

BUILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "cluster")
PROGRAM = os.path.abspath(os.environ.get("MEMBW_SWEEP_MPI", os.path.join(BUILD, "membw-sweep-mpi")))
LAUNCHER = os.path.abspath(os.environ.get("MEMBW_CLUSTER", os.path.join(BUILD, "membw-cluster")))
HOSTS = 3
HANG = 240  # seconds: a job still running by then is hung
NODE_TIMEOUT = 2  # seconds: short, so that a lost host costs the test little
# What may pass after the deadline until every process of the job is gone:
# rank 0's notice and MPI_Abort, the others' own deadline (5 s later), TCP
# giving up on what mpirun and the daemons send to the lost host (hosts.py
# sets 3 retries, about 3 s), and the daemons' keepalive (10 to 15 s).
TEARDOWN = 20

# Under membw-cluster: from the fault to the last process of the job gone
# on the launching host, and on every other host, beyond the deadline.
LAUNCHED_LOCAL_END = 5
LAUNCHED_END = 6
SKIPPED = 77  # ctest's SKIP_RETURN_CODE for this test

REASON = hosts.cannot_run()
# As root every test runs (the README says so): what is missing then is a
# failure with its reason. Another user cannot make these hosts, and the
# cases are skipped, which ctest reports.
if REASON and os.geteuid() == 0:
    raise SystemExit("cluster_hosts_test: " + REASON)


def own_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("membw-sweep-mpi:")]


def program_running_everywhere(bed):
    return all(any(command.split()[0] == PROGRAM for _, command in bed.processes(i) if command)
               for i in range(bed.count))


def process_on(bed, i, name):
    """The id of the process on host i whose program ends in name."""
    return [pid for pid, command in bed.processes(i) if command and command.split()[0].endswith(name)][0]


def job_processes(bed):
    """Every process left on any host (the sshd listeners aside)."""
    return {bed.names[i]: bed.processes(i) for i in range(bed.count) if bed.processes(i)}


@unittest.skipIf(REASON, REASON)
class AcrossHosts(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.json_path = os.path.join(self.folder.name, "cluster.json")

    def tearDown(self):
        self.folder.cleanup()

    def test_a_row_per_host_and_figures_that_add_up_in_both_modes(self):
        with hosts.Hosts(HOSTS) as bed:
            for mode in ("--one-at-a-time", "--together"):
                with self.subTest(mode=mode):
                    result = bed.mpirun([PROGRAM, mode, "-t", "1", "-s", "1M", "-r", "3", "--json", self.json_path,
                                         "--slow-below", "0.01"], timeout=HANG)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(own_lines(result.stderr), [])
                    with open(self.json_path) as source:
                        document = json.load(source)
                    os.remove(self.json_path)
                    entries = document["ranks"]
                    self.assertEqual([entry["host"] for entry in entries], bed.names)
                    self.assertEqual([entry["machine_index"] for entry in entries], list(range(HOSTS)))
                    self.assertEqual([entry["local_rank"] for entry in entries], [0] * HOSTS)
                    # Each host has the cores the test bed gave it, and its rank runs on them.
                    for entry, cpus in zip(entries, bed.cpus):
                        self.assertEqual(entry["machine"]["processing_units"], len(cpus))
                        self.assertTrue(set(entry["processing_units"]) <= set(cpus), (entry, cpus))
                    cluster = document["cluster"]
                    self.assertEqual(cluster["mode"], mode[2:])
                    self.assertEqual([machine["host"] for machine in cluster["machines"]], bed.names)
                    for i, total in enumerate(document["results"]):
                        records = [entry["results"][i] for entry in entries]
                        self.assertEqual(total["threads"], HOSTS)
                        self.assertAlmostEqual(total["best_rate_mbs"], sum(r["best_rate_mbs"] for r in records),
                                               delta=1e-9 * total["best_rate_mbs"])
                    for machine, entry in zip(cluster["machines"], entries):
                        self.assertEqual(machine["ranks"], 1)
                        for record in entry["machine_results"]:
                            self.assertAlmostEqual(machine["best_rate_mbs"]["plain"][record["kernel"]],
                                                   record["best_rate_mbs"], delta=1e-9 * record["best_rate_mbs"])
                    rows = [line.split() for line in result.stdout.splitlines()]
                    self.assertEqual([row[0] for row in rows if row and row[0].startswith("host")], bed.names)
                    self.assertIn("3 machines, 3 ranks", result.stdout)

    def test_a_host_slowed_by_a_competing_load_is_marked(self):
        # One processing unit per host; the slowed host's shared with five
        # busy loops, so that its rank gets a sixth of it. Where the machine
        # has fewer than three, the other two hosts share one.
        units = hosts.allowed_cpus()
        cpus = [[units[0]], [units[1 % len(units)]], [units[2 % len(units)]]]
        if len(units) == 2:
            cpus = [[units[0]], [units[0]], [units[1]]]
        with hosts.Hosts(HOSTS, cpus=cpus) as bed:
            loads = [bed.start_on(2, ["sh", "-c", "while :; do :; done"]) for _ in range(5)]
            try:
                result = bed.mpirun([PROGRAM, "-t", "1", "-s", "64M", "-r", "5", "--slow-below", "0.6",
                                     "--json", self.json_path], timeout=HANG)
            finally:
                for load in loads:
                    load.kill()
                    load.wait()
        self.assertEqual(result.returncode, 3, result.stderr)
        rows = {row[0]: row for row in (line.split() for line in result.stdout.splitlines()) if row}
        self.assertEqual(rows["host2"][-1], "slow", result.stdout)
        self.assertTrue(any(value.endswith("*") for value in rows["host2"][4:-1:2]), result.stdout)
        for host in ("host0", "host1"):
            self.assertNotEqual(rows[host][-1], "slow", result.stdout)
        self.assertIn("Machines below 0.60 of the median (*): host2", result.stdout)
        with open(self.json_path) as source:
            cluster = json.load(source)["cluster"]
        self.assertEqual(cluster["slow_machines"], ["host2"])

    def test_a_host_cut_off_mid_run_ends_the_job_naming_it(self):
        for mode, lost, how in (("--together", 2, "link"), ("--one-at-a-time", 1, "drop")):
            with self.subTest(mode=mode, lost=lost, cut=how), hosts.Hosts(HOSTS) as bed:
                # Long enough that only the cut ends it within the test.
                out_path = os.path.join(self.folder.name, "out")
                err_path = os.path.join(self.folder.name, "err")
                with open(out_path, "w") as out, open(err_path, "w") as err:
                    job = bed.start_mpirun([PROGRAM, mode, "-t", "1", "--sizes", "16M:64M", "-r", "200",
                                            "--node-timeout", str(NODE_TIMEOUT), "--json", self.json_path],
                                           stdout=out, stderr=err)
                try:
                    started = time.monotonic()
                    while not all(any(command.split()[0] == PROGRAM for _, command in bed.processes(i) if command)
                                  for i in range(HOSTS)):
                        self.assertIsNone(job.poll(), "the job ended before its ranks were seen")
                        self.assertLess(time.monotonic() - started, 60, "the ranks did not start")
                        time.sleep(0.1)
                    time.sleep(1.5)  # measuring by now
                    self.assertIsNone(job.poll())
                    bed.cut(lost, how)
                    cut = time.monotonic()
                    ended = None
                    while time.monotonic() - cut < NODE_TIMEOUT * 1.5 + TEARDOWN + 30:
                        if ended is None and job.poll() is not None:
                            ended = time.monotonic() - cut
                        if ended is not None and not job_processes(bed):
                            break
                        time.sleep(0.1)
                    gone = time.monotonic() - cut
                    left = job_processes(bed)
                    print("%s, %s cut (%s): mpirun ended %.1f s after the cut, the last process %.1f s after it" %
                          (mode, bed.names[lost], how, ended if ended is not None else -1, gone), file=sys.stderr)
                    self.assertEqual(left, {}, "processes left on the hosts")
                    self.assertIsNotNone(ended, "mpirun did not end")
                    self.assertLess(gone, NODE_TIMEOUT + TEARDOWN)
                finally:
                    if job.poll() is None:
                        job.kill()
                        job.wait()
                with open(out_path) as source:
                    out = source.read()
                with open(err_path) as source:
                    err = source.read()
                self.assertEqual(job.returncode, 1, err)
                lines = own_lines(err)
                self.assertEqual(len(lines), 1, err)
                self.assertRegex(lines[0], r"^membw-sweep-mpi: no answer within %s s \(--node-timeout\) from "
                                 r"rank %d on %s; no result written, the job ends$" %
                                 (re.escape(str(NODE_TIMEOUT)), lost, bed.names[lost]))
                self.assertFalse(os.path.exists(self.json_path), "no result is written")
                self.assertNotIn("total", out)


    def fault(self, bed, lost, how):
        if how == "stop":
            os.kill(process_on(bed, lost, "membw-sweep-mpi"), signal.SIGSTOP)
        elif how == "daemon":
            os.kill(process_on(bed, lost, "orted"), signal.SIGKILL)
        else:
            bed.cut(lost, how)

    def test_membw_cluster_ends_the_job_everywhere_soon_after_the_deadline(self):
        # Hosts with the system's own TCP retries: nothing tuned by the user.
        names = ["host%d" % i for i in range(HOSTS)]
        lost_line = r"^membw-sweep-mpi: no answer within 3 s \(--node-timeout\) from rank %d on %s; no result " \
                    r"written, the job ends$"
        cut_off = (r"^membw-sweep-mpi: no answer within 3 s \(--node-timeout\) from any other host: this host, "
                   r"host0, lost every other one \(rank 1 on host1, rank 2 on host2\); no result written, the job "
                   r"ends$")
        cases = [("--together", 2, "link", 1, lost_line % (2, names[2])),
                 ("--one-at-a-time", 1, "drop", 1, lost_line % (1, names[1])),
                 ("--together", 2, "incoming", 1, lost_line % (2, names[2])),  # one way: one line
                 ("--one-at-a-time", 1, "stop", 1, lost_line % (1, names[1])),
                 ("--together", 0, "link", 1, cut_off),
                 ("--together", 2, "daemon", 205, None)]  # Open MPI's own account of it
        deadline = 3
        for mode, lost, how, status, line in cases:
            with self.subTest(mode=mode, lost=lost, fault=how), hosts.Hosts(HOSTS, tcp_retries=None) as bed:
                out_path = os.path.join(self.folder.name, "out")
                err_path = os.path.join(self.folder.name, "err")
                with open(out_path, "w") as out, open(err_path, "w") as err:
                    job = bed.start_launcher(LAUNCHER, [mode, "-t", "1", "--sizes", "16M:64M", "-r", "200",
                                                        "--node-timeout", str(deadline), "--json", self.json_path],
                                             out, err)
                try:
                    started = time.monotonic()
                    while not program_running_everywhere(bed):
                        self.assertIsNone(job.poll(), "the job ended before its ranks were seen")
                        self.assertLess(time.monotonic() - started, 60, "the ranks did not start")
                        time.sleep(0.1)
                    time.sleep(1.5)  # measuring by now
                    self.assertIsNone(job.poll())
                    self.fault(bed, lost, how)
                    cut = time.monotonic()
                    gone = {}
                    while time.monotonic() - cut < deadline + LAUNCHED_END + 30 and len(gone) < HOSTS:
                        for i in range(HOSTS):
                            if i not in gone and not bed.processes(i) and (i != 0 or job.poll() is not None):
                                gone[i] = time.monotonic() - cut
                        time.sleep(0.1)
                    print("%s, %s %s: gone %s s after it" % (mode, bed.names[lost], how,
                          ", ".join("%s %.1f" % (bed.names[i], t) for i, t in sorted(gone.items()))), file=sys.stderr)
                    self.assertEqual(job_processes(bed), {}, "processes left on the hosts")
                    self.assertLessEqual(gone[0], deadline + LAUNCHED_LOCAL_END)
                    self.assertLessEqual(max(gone.values()), deadline + LAUNCHED_END)
                finally:
                    if job.poll() is None:
                        job.kill()
                        job.wait()
                with open(err_path) as source:
                    err = source.read()
                with open(out_path) as source:
                    out = source.read()
                self.assertEqual(job.returncode, status, err)
                lines = own_lines(err)
                if line is None:
                    self.assertEqual(lines, [], err)
                else:
                    self.assertEqual(len(lines), 1, err)
                    self.assertRegex(lines[0], line)
                self.assertFalse(os.path.exists(self.json_path), "no result is written")
                self.assertNotIn("total", out)

    def test_membw_cluster_keeps_the_ranks_to_the_units_the_system_allows(self):
        # taskset on the launcher, and a /sys without cgroups (as ip netns
        # exec gives) where the first host's cpuset does not start at unit
        # 0. One thread per rank (-t all: the smallest share). The other
        # hosts share units when this process has fewer than four.
        units = hosts.allowed_cpus()
        if len(units) < 2:
            self.skipTest("needs 2 processing units, the first host's")
        for before, own_sysfs, first in (["taskset", "-c", str(units[1])], False, [units[1]]), \
                                        ([], True, [units[1]]):
            cpus = [units[0:2] if before else units[1:3], [units[2 % len(units)]] if before else units[0:1],
                    [units[3 % len(units)]]]
            with self.subTest(before=before, own_sysfs=own_sysfs), hosts.Hosts(HOSTS, cpus=cpus) as bed:
                with open(os.path.join(self.folder.name, "err"), "w+") as err:
                    job = bed.start_launcher(LAUNCHER, ["-t", "all", "-s", "1M", "-r", "2", "--slow-below", "0",
                                                        "--json", self.json_path],
                                             subprocess.DEVNULL, err, before=before, own_sysfs=own_sysfs)
                    job.wait(timeout=HANG)
                    err.seek(0)
                    self.assertEqual(job.returncode, 0, err.read())
                with open(self.json_path) as source:
                    entries = json.load(source)["ranks"]
                os.remove(self.json_path)
                self.assertEqual([sorted(entry["processing_units"]) for entry in entries],
                                 [first, cpus[1], cpus[2]])


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    if REASON:
        print("cluster_hosts_test: skipped: " + REASON, file=sys.stderr)
        sys.exit(SKIPPED)
    sys.exit(0 if result.wasSuccessful() else 1)
