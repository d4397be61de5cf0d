"""membw-sweep itself: real runs with one and two threads on small arrays,
read back from JSON and CSV; bad command lines; a result that cannot be
written; the build whose arrays are spoiled before their check; the
progress line on a terminal (tmux) and not in a pipe. Two threads at most,
and nothing here depends on the machine's speed."""
import csv
import io
import json
import os
import shutil
import subprocess
import tempfile
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import kernel_table  # noqa: E402

PROGRAM = os.environ["MEMBW_SWEEP"]
SPOILED = os.environ["MEMBW_SWEEP_SPOILED"]
TIMEOUT = 300

MACHINE_KEYS = ["host", "processor", "cores", "processing_units", "memory_domains", "last_level_cache_bytes",
                "memory_bytes", "kernel", "compiler", "isas"]
RECORD_KEYS = ["kernel", "stores", "isa", "threads", "bind", "array_bytes", "best_rate_mbs", "avg_time_s",
               "min_time_s", "max_time_s", "repeats_per_timing"]
KERNELS = ["Copy", "Scale", "Add", "Triad"]  # the default
TABLE = kernel_table.kernels()
BYTES = {kernel["name"]: kernel["bytes"] for kernel in TABLE}


def machine_isas():
    """The vector widths the processor offers, as the kernel's own view of
    it (/proc/cpuinfo's flags) says, narrowest first."""
    with open("/proc/cpuinfo") as file:
        flags = set(next((line.split(":", 1)[1].split() for line in file if line.startswith(("flags", "Features"))),
                         []))
    if "asimd" in flags:
        return ["neon"]
    return ["sse2"] + [isa for isa, flag in (("avx2", "avx2"), ("avx512", "avx512f")) if flag in flags]

# A sweep that lasts more than a second on any machine: every timing lasts
# at least 2 ms (small arrays repeat the pass), 2 sizes x 4 kernels x 100.
LONG_SWEEP = ["--sizes", "1M:2M", "-t", "1", "-r", "100"]


def run(program, *arguments, **options):
    return subprocess.run([program, *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=TIMEOUT, **options)


def read(path):
    try:
        with open(path, "rb") as file:
            return file.read()
    except FileNotFoundError:
        return b""


class Program(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory, True)

    def path(self, name):
        return os.path.join(self.directory, name)

    def check_record(self, record):
        self.assertEqual(list(record), RECORD_KEYS)
        self.assertIn(record["kernel"], BYTES)
        self.assertIn(record["isa"], machine_isas())
        self.assertGreater(record["best_rate_mbs"], 0)
        self.assertGreater(record["min_time_s"], 0)
        self.assertLessEqual(record["min_time_s"], record["avg_time_s"] * (1 + 1e-12))
        self.assertLessEqual(record["avg_time_s"], record["max_time_s"] * (1 + 1e-12))
        self.assertGreaterEqual(record["repeats_per_timing"], 1)
        per_element = BYTES[record["kernel"]]
        self.assertAlmostEqual(record["best_rate_mbs"],
                               per_element * record["array_bytes"] / 8 / record["min_time_s"] / 1e6,
                               delta=record["best_rate_mbs"] * 1e-9)

    def test_one_and_two_threads_read_back_from_json(self):
        result = run(PROGRAM, "-t", "1,2", "-s", "1M", "-r", "3", "--stores", "plain,nt",
                     "--json", self.path("out.json"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")  # no progress line in a pipe
        table = result.stdout.decode()
        self.assertIn("Plain stores", table)
        self.assertIn("Non-temporal stores", table)
        self.assertEqual(len([line for line in table.splitlines() if line.split()[:1] in (["1"], ["2"])]), 4)

        with open(self.path("out.json")) as file:
            document = json.load(file)
        self.assertEqual(list(document), ["program", "version", "machine", "sweep", "reps", "check", "kernels",
                                          "results"])
        self.assertEqual(document["kernels"], [{"name": k["name"], "formula": k["formula"],
                                                "bytes_per_element": k["bytes"]} for k in TABLE])
        self.assertEqual(document["program"], "membw-sweep")
        self.assertEqual(document["version"], "1.0")
        self.assertEqual(list(document["machine"]), MACHINE_KEYS)
        self.assertEqual(document["machine"]["isas"], machine_isas())
        self.assertGreaterEqual(document["machine"]["cores"], 1)
        self.assertGreater(document["machine"]["memory_bytes"], 0)
        self.assertEqual(document["sweep"], "threads")
        self.assertEqual(document["reps"], 3)
        self.assertEqual(document["check"], "passed")
        results = document["results"]
        self.assertEqual([(r["threads"], r["stores"], r["kernel"]) for r in results],
                         [(t, s, k) for t in (1, 2) for s in ("plain", "nt") for k in KERNELS])
        for record in results:
            self.check_record(record)
            self.assertEqual(record["bind"], "spread")
            self.assertEqual(record["array_bytes"], 1 << 20)
            self.assertEqual(record["isa"], machine_isas()[-1])  # auto: the widest
        self.assertIn(", %s loops\n" % machine_isas()[-1], table)

    def test_every_kernel_at_every_width_the_machine_has(self):
        for isa in machine_isas():
            with self.subTest(isa):
                kernels = ",".join(kernel["id"].upper() for kernel in reversed(TABLE))
                result = run(PROGRAM, "-t", "2", "-s", "1M", "-r", "2", "--stores", "plain,nt", "--isa", isa,
                             "--kernels", kernels, "--json", "-")
                self.assertEqual(result.returncode, 0, result.stderr)
                results = json.loads(result.stdout)["results"]
                self.assertEqual([(r["stores"], r["kernel"]) for r in results],
                                 [(s, k["name"]) for s in ("plain", "nt") for k in reversed(TABLE)])
                for record in results:
                    self.check_record(record)
                    self.assertEqual(record["isa"], isa)

    def test_a_width_the_machine_lacks_is_refused(self):
        lacking = [isa for isa in ("sse2", "avx2", "avx512") if isa not in machine_isas()]
        for isa in lacking:
            result = run(PROGRAM, "--isa", isa, "-s", "64K", "-t", "1")
            self.assertEqual(result.returncode, 2)
            self.assertEqual(result.stderr.decode(), "membw-sweep: --isa %s: this processor has only %s\n" % (
                isa, ", ".join(machine_isas())))

    def test_a_size_sweep_as_csv_on_standard_output(self):
        result = run(PROGRAM, "--sizes", "64K:256K", "-t", "2", "-b", "compact", "-r", "2", "--csv", "-")
        self.assertEqual(result.returncode, 0, result.stderr)
        text = result.stdout.decode()
        self.assertTrue(text.startswith("kernel,stores,threads,bind,array_bytes,best_rate_mbs,avg_time_s,"
                                        "min_time_s,max_time_s,repeats_per_timing,isa\n"), text)  # the table stays out
        rows = list(csv.DictReader(io.StringIO(text)))
        self.assertEqual([(int(r["array_bytes"]), r["kernel"]) for r in rows],
                         [(size << 10, k) for size in (64, 128, 256) for k in KERNELS])
        for row in rows:
            record = {key: row[key] for key in RECORD_KEYS}
            for key in ("threads", "array_bytes", "repeats_per_timing"):
                record[key] = int(record[key])
            for key in ("best_rate_mbs", "avg_time_s", "min_time_s", "max_time_s"):
                record[key] = float(record[key])
            self.check_record(record)
            self.assertEqual((record["threads"], record["bind"], record["stores"]), (2, "compact", "plain"))

    def test_bad_command_lines_run_nothing(self):
        cores = len(os.sched_getaffinity(0))
        for arguments, complaint in [
            (["--bogus"], b"--bogus"),
            (["-t", "0"], b"--threads"),
            (["-t", "1,x"], b"--threads"),
            (["-t", str(4 * cores + 1)], b"processing units"),
            (["-b", "sideways"], b"--bind"),
            (["-s", "12Q"], b"--size"),
            (["-s", "100T"], b"free memory"),
            (["--sizes", "1M"], b"--sizes"),
            (["-r", "0"], b"--reps"),
            (["--stores", "temporal"], b"--stores"),
            (["--kernels", "copy,stream"], b"--kernels 'stream' is not a kernel"),
            (["--isa", "avx1024"], b"--isa 'avx1024' is not auto|"),
            (["extra"], b"extra"),
        ]:
            with self.subTest(arguments):
                result = run(PROGRAM, *arguments, "--json", self.path("never.json"))
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertTrue(result.stderr.startswith(b"membw-sweep: "), result.stderr)
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertIn(complaint, result.stderr)
                self.assertFalse(os.path.exists(self.path("never.json")))

    def test_the_process_binding_is_the_machine_it_sweeps(self):
        # As under taskset or a batch system: one processing unit allowed.
        one = [min(os.sched_getaffinity(0))]
        bound = {"preexec_fn": lambda: os.sched_setaffinity(0, one)}
        result = run(PROGRAM, "-t", "all", "-s", "64K", "-r", "1", "--json", "-", **bound)
        self.assertEqual(result.returncode, 0, result.stderr)
        document = json.loads(result.stdout)
        self.assertEqual((document["machine"]["cores"], document["machine"]["processing_units"]), (1, 1))
        self.assertEqual({record["threads"] for record in document["results"]}, {1})
        result = run(PROGRAM, "-t", "2", "-s", "64K", **bound)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"more than the 1 processing unit threads can be pinned to", result.stderr)

    def test_help_and_version(self):
        result = run(PROGRAM, "--help")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertIn(b"--threads", result.stdout)
        result = run(PROGRAM, "-V")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"membw-sweep 1.0\n", b""))

    def test_a_result_that_cannot_be_written_fails_before_the_run(self):
        result = run(PROGRAM, "-t", "1", "-s", "1M", "--json", self.path("missing/out.json"))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")  # nothing measured
        self.assertIn(b"cannot write " + self.path("missing/out.json").encode(), result.stderr)

    def test_a_result_replaces_an_older_file_whole(self):
        with open(self.path("out.csv"), "w") as file:
            file.write("old\n" * 10000)
        result = run(PROGRAM, "-t", "1", "-s", "64K", "-r", "1", "--csv", self.path("out.csv"))
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.path("out.csv")) as file:
            self.assertEqual(len(file.read().splitlines()), 5)
        self.assertEqual(sorted(os.listdir(self.directory)), ["out.csv"])

    def test_spoiled_arrays_fail_the_run(self):
        result = run(SPOILED, "-t", "2", "-s", "1M", "-r", "2", "--json", self.path("out.json"))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertIn(b"membw-sweep: the arrays' check failed: 1 of 393216 elements", result.stderr)
        self.assertFalse(os.path.exists(self.path("out.json")))

    def test_no_progress_line_in_a_pipe(self):
        result = run(PROGRAM, *LONG_SWEEP)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")

    def test_progress_line_on_a_terminal(self):
        socket, go, log, out, status = (self.path(name) for name in ("tmux", "go", "log", "out", "status"))
        command = "while [ ! -e %s ]; do sleep 0.05; done; %s %s > %s; echo $? > %s; sleep 1" % (
            go, PROGRAM, " ".join(LONG_SWEEP), out, status)
        tmux = ["tmux", "-S", socket, "-f", "/dev/null"]
        subprocess.run(tmux + ["new", "-d", "-s", "sweep", "-x", "120", "-y", "20", command], check=True)
        self.addCleanup(subprocess.run, tmux + ["kill-server"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(tmux + ["pipe-pane", "-t", "sweep", "-o", "cat >> " + log], check=True)
        open(go, "w").close()
        deadline = time.monotonic() + TIMEOUT
        while not read(status).endswith(b"\n"):
            self.assertLess(time.monotonic(), deadline, "the sweep did not end")
            time.sleep(0.05)
        self.assertEqual(read(status), b"0\n")
        time.sleep(0.3)  # the pane's last bytes reach the log
        shown = read(log)
        # Drawn once the sweep has run for a second, which may be in its
        # first point or only in its second.
        self.assertRegex(shown, rb"\rmembw-sweep: point ([12]) of 2: 1 thread, \1 MiB per array\x1b\[K")
        self.assertTrue(shown.rstrip(b"\r\n").endswith(b"\r\x1b[K"), shown[-80:])  # erased at the end
        self.assertIn(b"Plain stores", read(out))


if __name__ == "__main__":
    unittest.main()
