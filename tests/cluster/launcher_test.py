"""membw-cluster on this machine: its command line (one line and status 2
for a bad one), the host file (a line that is no host refused before
anything starts), the mpirun line it builds (the bounds of a lost host timed
from --node-timeout), a job of two local ranks run through it with the
program's status and output (Open MPI's own statuses documented), its
standard output closed or full, an interrupt, and a rank stopped at the
start or mid-run: named at the deadline, and every process of the job gone
within seconds of it."""

import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

BUILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "cluster")
LAUNCHER = os.environ.get("MEMBW_CLUSTER", os.path.join(BUILD, "membw-cluster"))
PROGRAM = os.environ.get("MEMBW_SWEEP_MPI", os.path.join(BUILD, "membw-sweep-mpi"))
HANG = 120  # seconds: a job still running by then is hung
ENVIRONMENT = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
                   OMPI_MCA_rmaps_base_oversubscribe="1")


def launch(*arguments, **keywords):
    keywords.setdefault("stdout", subprocess.PIPE)
    keywords.setdefault("env", ENVIRONMENT)
    return subprocess.run([LAUNCHER] + list(arguments), stderr=subprocess.PIPE, universal_newlines=True,
                          timeout=HANG, **keywords)


def descendants(pid):
    """Every process below pid, by /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as source:
                parent = int(source.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(), []):
            found.append(child)
            queue.append(child)
    return found


def rank_of(pid):
    """The MPI rank Open MPI gave the process (OMPI_COMM_WORLD_RANK), -1 when
    it has none."""
    try:
        with open("/proc/%d/environ" % pid, "rb") as source:
            variables = source.read().split(b"\0")
    except OSError:
        return -1
    for variable in variables:
        if variable.startswith(b"OMPI_COMM_WORLD_RANK="):
            return int(variable.split(b"=", 1)[1])
    return -1


def resident_bytes(pid):
    """The process's resident memory (VmRSS), 0 when it is gone."""
    try:
        with open("/proc/%d/status" % pid) as source:
            for line in source:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def command_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as source:
            return source.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return ""


class Launcher(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.hostfile = os.path.join(self.folder.name, "nodes")
        with open(self.hostfile, "w") as out:
            out.write("localhost slots=4\n")

    def tearDown(self):
        self.folder.cleanup()

    def test_a_bad_command_line_is_one_line_and_status_2(self):
        cases = [([], "name the host file"),
                 (["--bogus", self.hostfile], "'--bogus' is not an option of membw-cluster"),
                 (["--ranks-per-host", "0", self.hostfile], "--ranks-per-host: '0'"),
                 (["--ranks-per-host", "0x2", self.hostfile], "--ranks-per-host: '0x2'"),
                 (["--ssh"], "--ssh needs a value"),
                 ([os.path.join(self.folder.name, "missing")], "cannot read the host file"),
                 ([self.folder.name], "cannot read the host file")]
        for arguments, mentioned in cases:
            with self.subTest(arguments=arguments):
                result = launch(*arguments)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("membw-cluster: "), result.stderr)
                self.assertIn(mentioned, result.stderr)
        result = launch("--help")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Usage: membw-cluster", result.stdout)

    def write_stand_in_mpirun(self):
        """An mpirun that only records that it ran: what a refusal must not start."""
        stand_in = os.path.join(self.folder.name, "mpirun")
        with open(stand_in, "w") as out:
            out.write('#!/bin/sh\necho "$@" > "$0.ran"\n')
        os.chmod(stand_in, 0o755)
        return stand_in

    def test_a_host_file_line_that_is_no_host_is_refused_before_anything_starts(self):
        # The line's number and its text (control characters escaped) in one
        # line, status 2, with --print too; the stand-in mpirun never runs.
        long_label = "n" * 64
        cases = [("-Fnone", "'-Fnone': a host name cannot start with '-'"),
                 ("-lroot", "'-lroot': a host name cannot start with '-'"),
                 ("--", "'--': a host name cannot start with '-'"),
                 ("-", "'-': a host name cannot start with '-'"),
                 ("  -oProxyCommand=touch\tx", "'  -oProxyCommand=touch\\tx': a host name cannot start with '-'"),
                 ("root@-oProxyCommand=x", "a host name cannot start with '-'"),
                 ("-l@node09", "'-l' is not a user name"),
                 ("node09 -lroot", "'-lroot' is not a setting (name=value)"),
                 ("node09 slots=-1", "'slots=-1' is not a setting (name=value)"),
                 ("node09 --slots=1", "'--slots=1' is not a setting (name=value)"),
                 ("node09 node10", "'node10' is not a setting (name=value)"),
                 ("node09;touch x", "a host name cannot hold ';'"),
                 ("node09$(id)", "a host name cannot hold '$'"),
                 ("node\x1b]0;owned\x07", "'node\\x1b]0;owned\\x07': a host name cannot hold '\\x1b'"),
                 ("n" * 254, "a host name is at most 253 characters"),
                 (long_label + ".cluster", "a part of a host name between dots is at most 63 characters"),
                 ("node09..cluster", "a part of a host name between dots is empty"),
                 ("node09.-x", "a part of a host name cannot start or end with '-'")]
        stand_in = self.write_stand_in_mpirun()
        for line, mentioned in cases:
            for printing in ([], ["--print"]):
                with self.subTest(line=line, printing=printing):
                    with open(self.hostfile, "w") as out:
                        out.write("# the nodes\nnode01 slots=2\n" + line + "\nnode02\n")
                    result = launch(*(printing + ["--mpirun", stand_in, self.hostfile, "-t", "1"]))
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                    self.assertTrue(result.stderr.startswith("membw-cluster: host file %s, line 3, "
                                                             % self.hostfile), result.stderr)
                    self.assertIn(mentioned, result.stderr)
                    self.assertFalse(os.path.exists(stand_in + ".ran"), "mpirun was started")
        # No host, or no plain file that mpirun could read again as checked.
        for text, path, mentioned in (("# none yet\n\n", self.hostfile, "names no host"),
                                      (None, "/dev/zero", "is not a plain file")):
            with self.subTest(hostfile=path, text=text):
                if text is not None:
                    with open(path, "w") as out:
                        out.write(text)
                result = launch("--mpirun", stand_in, path, "-t", "1")
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertIn(mentioned, result.stderr)
                self.assertFalse(os.path.exists(stand_in + ".ran"), "mpirun was started")

    def test_the_host_files_open_mpi_takes_still_run(self):
        # Comments, blank lines, settings, user@host, addresses, the longest
        # names a host may have.
        longest = ".".join(["n" * 63] * 3 + ["n" * 61])
        self.assertEqual(len(longest), 253)
        text = ("# the cluster's nodes\n\nnode01\nnode02 slots=4   # the big one\n\troot@node03 max_slots=2\n"
                "10.1.0.4\nnode-05.cluster.example.\nnode_06 slots = 2\nfe80::1\n" + longest + "\r\n")
        with open(self.hostfile, "w") as out:
            out.write(text)
        stand_in = self.write_stand_in_mpirun()
        result = launch("--mpirun", stand_in, self.hostfile, "-t", "1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        with open(stand_in + ".ran") as source:
            self.assertIn("--hostfile %s " % self.hostfile, source.read())

    def test_the_mpirun_line_bounds_a_lost_host_by_the_deadline(self):
        # A link silent for the deadline and a second more is given up.
        for arguments, silence in ((["-t", "1"], 61), (["--node-timeout", "10"], 11), (["--node-timeout=0.1"], 2)):
            with self.subTest(arguments=arguments):
                result = launch("--print", "--ssh", "ssh -i key", self.hostfile, *arguments)
                self.assertEqual(result.returncode, 0, result.stderr)
                line = result.stdout.strip()
                for part in ("--hostfile %s" % self.hostfile, "--map-by ppr:1:node --oversubscribe", "--bind-to none",
                             "'ssh -o BatchMode=yes -o ConnectTimeout=10 -o ServerAliveInterval=1 "
                             "-o ServerAliveCountMax=%d -i key'" % silence,
                             "--mca plm_rsh_no_tree_spawn 1", "--mca routed direct",
                             "--mca oob_tcp_keepalive_time 1", "--mca oob_tcp_keepalive_intvl 1",
                             "--mca oob_tcp_keepalive_probes %d" % silence):
                    self.assertIn(part, line)
                self.assertTrue(line.endswith("membw-sweep-mpi " + " ".join(arguments)), line)

    def test_node_timeout_is_held_to_the_programs_range(self):
        # The program's range, refused in its words before anything starts;
        # within it, the keepalives outlast the deadline in whole seconds.
        for value in ("1e308", "inf", "nan", "0.05", "-5", "1000001"):
            for spelling in (["--node-timeout", value], ["--node-timeout=" + value]):
                with self.subTest(spelling=spelling):
                    result = launch("--print", self.hostfile, *spelling)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(result.stderr, "membw-cluster: --node-timeout: '%s' is not a number of seconds "
                                     "from 0.1 to 1000000 (see membw-sweep-mpi --help)\n" % value)
        for value, deadline in (("0.1", 1), ("59.5", 59.5), ("1e6", 1e6)):
            with self.subTest(value=value):
                result = launch("--print", self.hostfile, "--node-timeout", value)
                self.assertEqual(result.returncode, 0, result.stderr)
                interval = int(re.search(r"ServerAliveInterval=(-?\d+)", result.stdout).group(1))
                probes = int(re.search(r"ServerAliveCountMax=(-?\d+)", result.stdout).group(1))
                self.assertGreaterEqual(interval, 1)
                self.assertTrue(1 <= probes <= 120, probes)
                self.assertGreater(interval * probes, deadline)
                self.assertIn("--mca oob_tcp_keepalive_intvl %d --mca oob_tcp_keepalive_probes %d"
                              % (interval, probes), result.stdout)

    def test_a_job_runs_through_it_with_the_programs_status(self):
        json_path = os.path.join(self.folder.name, "cluster.json")
        result = launch("--ranks-per-host", "2", self.hostfile, "-t", "1", "-s", "256K", "-r", "2",
                        "--slow-below", "0", "--json", json_path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("1 machine, 2 ranks", result.stdout)
        self.assertTrue(os.path.exists(json_path))
        result = launch(self.hostfile, "-t", "0")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("membw-sweep-mpi: ", result.stderr)

    def test_more_ranks_than_a_host_has_cores_is_the_programs_refusal(self):
        # The documented host file (no slots): Open MPI's slot count must not
        # refuse the job first with its own status 1.
        with open(self.hostfile, "w") as out:
            out.write("localhost\n")
        environment = {name: value for name, value in ENVIRONMENT.items() if not name.startswith("OMPI_MCA_rmaps")}
        ranks = os.cpu_count() + 1
        result = launch("--ranks-per-host", str(ranks), self.hostfile, "-t", "1", "-s", "256K", env=environment)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertRegex(result.stderr, r"(?m)^membw-sweep-mpi: rank \d+ on \S+: %d ranks on a machine of \d+ "
                         r"processing units" % ranks)

    def test_a_lost_standard_output_fails_the_run(self):
        # Closed: refused before the job starts. Full: the table cannot be
        # written, which fails the run once the job is done.
        json_path = os.path.join(self.folder.name, "cluster.json")
        arguments = [self.hostfile, "-t", "1", "-s", "256K", "-r", "2", "--slow-below", "0", "--json", json_path]
        result = launch(*arguments, stdout=None, preexec_fn=lambda: os.close(1))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, "membw-cluster: cannot write standard output: Bad file descriptor\n")
        self.assertFalse(os.path.exists(json_path), "the job ran")
        with open("/dev/full", "w") as full:
            result = launch(*arguments, stdout=full)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, "membw-cluster: cannot write standard output: No space left on device\n")

    def test_an_interrupt_ends_it_by_the_signal_unless_the_caller_ignores_it(self):
        for sent, ignored in ((signal.SIGINT, False), (signal.SIGTERM, False), (signal.SIGINT, True)):
            with self.subTest(signal=sent, ignored=ignored):
                # A run of some seconds: the interrupt lands while it measures.
                arguments = ["-t", "1", "--sizes", "16M:32M", "-r", "10" if ignored else "200", "--slow-below", "0"]
                job = subprocess.Popen([LAUNCHER, self.hostfile] + arguments, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, env=ENVIRONMENT, universal_newlines=True,
                                       preexec_fn=(lambda: signal.signal(sent, signal.SIG_IGN))
                                       if ignored else None)
                try:
                    started = time.monotonic()
                    while not [p for p in descendants(job.pid) if command_of(p).endswith("membw-sweep-mpi")]:
                        self.assertIsNone(job.poll(), "the job ended before its rank was seen")
                        self.assertLess(time.monotonic() - started, 60, "the rank did not start")
                        time.sleep(0.02)
                    job_processes = descendants(job.pid)
                    job.send_signal(sent)
                    out, err = job.communicate(timeout=HANG)
                finally:
                    if job.poll() is None:
                        job.kill()
                        job.wait()
                left = [p for p in job_processes if os.path.exists("/proc/%d" % p) and command_of(p)]
                self.assertEqual(left, [])
                if ignored:
                    self.assertEqual(job.returncode, 0, err)
                    self.assertIn("Machines below", out)
                else:
                    self.assertEqual(job.returncode, -sent, err)

    def test_open_mpis_own_statuses_are_documented(self):
        # What mpirun ends with, without a line of the program's, is in the
        # launcher's --help and the manual page's statuses.
        page = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sweep", "membw-sweep.1")
        with open(page) as source:
            statuses = source.read().split(".SS Exit status", 1)[1].split(".SH", 1)[0]
        usage = launch("--help").stdout.split("Exit status:", 1)[1]
        missing = os.path.join(self.folder.name, "missing", "membw-sweep-mpi")
        cases = [("the program missing on a host", ["--program", missing], "localhost slots=4\n", 132),
                 ("no remote shell", ["--ssh", os.path.join(self.folder.name, "no-ssh")], "node-elsewhere\n", 243)]
        for name, options, hosts, status in cases:
            with self.subTest(name):
                with open(self.hostfile, "w") as out:
                    out.write(hosts)
                result = launch(*(options + [self.hostfile, "-t", "1"]))
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn("\n.B %d\n" % status, statuses)
                self.assertIn("%d " % status, usage)

    def test_a_rank_stopped_ends_the_whole_job_soon_after_the_deadline(self):
        # Stopped as soon as it is there (in MPI's start and the set-up
        # collectives), or once both ranks measure (their first arrays of 16
        # MiB touched): either way the job ends within seconds of the
        # deadline (the start's given ten seconds more), with one line.
        deadline = 2
        cases = [("at start", False, deadline + 10 + 3,
                  r"^membw-sweep-mpi: no answer within 2 s \(--node-timeout\) from the other ranks while the job "
                  r"started: one of them stopped or its host was lost; no result written, the job ends$"),
                 ("measuring", True, deadline + 5,
                  r"^membw-sweep-mpi: no answer within 2 s \(--node-timeout\) from rank 1 on \S+; "
                  r"no result written, the job ends$")]
        for name, measuring, bound, line in cases:
            with self.subTest(stopped=name):
                self.stop_rank_1_and_watch(deadline, measuring, bound, line)

    def stop_rank_1_and_watch(self, deadline, measuring, bound, expected):
        err_path = os.path.join(self.folder.name, "err")
        with open(err_path, "w") as err:
            job = subprocess.Popen([LAUNCHER, "--ranks-per-host", "2", self.hostfile, "-t", "1", "--sizes",
                                    "16M:64M", "-r", "200", "--node-timeout", str(deadline)],
                                   stdout=subprocess.DEVNULL, stderr=err, env=ENVIRONMENT, universal_newlines=True)
        try:
            started = time.monotonic()
            ranks = {}
            while set(ranks) != {0, 1}:
                self.assertIsNone(job.poll(), "the job ended before its ranks were seen")
                self.assertLess(time.monotonic() - started, 60, "the ranks did not start")
                ranks = {rank_of(p): p for p in descendants(job.pid) if command_of(p).endswith("membw-sweep-mpi")}
                time.sleep(0.02)
            if measuring:
                while not all(resident_bytes(p) >= 3 * (16 << 20) for p in ranks.values()):
                    self.assertIsNone(job.poll(), "the job ended before its ranks measured")
                    self.assertLess(time.monotonic() - started, 60, "the ranks did not start measuring")
                    time.sleep(0.1)
                time.sleep(0.5)
            job_processes = descendants(job.pid)
            # Rank 1: rank 0, which writes the line, names it at the deadline.
            os.kill(ranks[1], signal.SIGSTOP)
            stopped = time.monotonic()
            job.wait(timeout=deadline + 30)
            ended = time.monotonic() - stopped
            left = [p for p in job_processes if os.path.exists("/proc/%d" % p) and command_of(p)]
        finally:
            if job.poll() is None:
                # A hung job: its mpirun and ranks too, which a killed
                # launcher would leave running.
                for pid in descendants(job.pid):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
                job.kill()
                job.wait()
        self.assertEqual(left, [])
        self.assertLessEqual(ended, bound)
        with open(err_path) as source:
            err = source.read()
        self.assertEqual(job.returncode, 1, err)
        lines = [line for line in err.splitlines() if line.startswith("membw-sweep-mpi:")]
        self.assertEqual(len(lines), 1, err)
        self.assertRegex(lines[0], expected)
        self.assertEqual(err.splitlines()[-1], lines[0], "nothing of the job after the line")

if __name__ == "__main__":
    unittest.main()
