"""membw-sweep itself: real runs with one and two threads on small arrays,
read back from JSON and CSV; bad command lines; a result that cannot be
written; the build whose arrays are spoiled before their check; the
progress line on a terminal (tmux) and not in a pipe. Two threads at most,
and nothing here depends on the machine's speed."""
import csv
import io
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from processes import program_list  # noqa: E402

PROGRAM = os.environ["MEMBW_SWEEP"]
SPOILED = os.environ["MEMBW_SWEEP_SPOILED"]
# Pauses inside the final write of a result, its bytes in the temporary.
SLOW_WRITE = os.environ["MEMBW_SWEEP_SLOW_WRITE"]
TIMEOUT = 300
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
# Machines this one is not, as hwloc describes them.
SYNTHETIC = {"HWLOC_SYNTHETIC": "pack:2 numa:2 core:3 pu:2"}
FROM_XML = {"HWLOC_XMLFILE": os.path.join(FIXTURES, "two-domains.xml")}  # 1 package, 2 domains of 2 cores

MACHINE_KEYS = ["host", "processor", "cores", "processing_units", "memory_domains", "last_level_cache_bytes",
                "memory_bytes", "kernel", "compiler", "isas"]
RECORD_KEYS = ["kernel", "stores", "isa", "threads", "bind", "array_bytes", "best_rate_mbs", "avg_time_s",
               "min_time_s", "max_time_s", "repeats_per_timing", "pattern", "stride_elements", "lines_per_access",
               "index_bytes", "mix", "traffic_mbs"]
QUALITY_KEYS = ["verdict", "reason", "span_s", "involuntary_switches", "wait_ns", "run_ns", "wait_share",
                "steal_share", "attempts", "passes_s"]
KERNELS = ["Copy", "Scale", "Add", "Triad"]  # the default
TABLE = program_list(PROGRAM, "kernels")  # the kernel table, as the program lists it
BYTES = {kernel["name"]: kernel["bytes_per_element"] for kernel in TABLE}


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
# at least 20 ms (small arrays repeat the pass), 2 sizes x 4 kernels x 20.
LONG_SWEEP = ["--sizes", "1M:2M", "-t", "1", "-r", "20"]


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
        if "quality" in record or "verdict" not in record:  # a JSON record; a CSV one names its verdict
            self.assertEqual(list(record), RECORD_KEYS + ["quality"])
            self.check_quality(record, record.pop("quality"))
        else:
            self.assertEqual(list(record), RECORD_KEYS + ["verdict"])
            self.assertIn(record.pop("verdict"), ("clean", "disturbed", "unknown"))
        self.assertIn(record["kernel"], BYTES)
        self.assertIn(record["isa"], machine_isas())
        self.assertGreater(record["best_rate_mbs"], 0)
        self.assertGreater(record["min_time_s"], 0)
        self.assertLessEqual(record["min_time_s"], record["avg_time_s"] * (1 + 1e-12))
        self.assertLessEqual(record["avg_time_s"], record["max_time_s"] * (1 + 1e-12))
        self.assertGreaterEqual(record["repeats_per_timing"], 1)
        # The bytes counted: 8 per array per element touched, and the random
        # pattern's index of 4 bytes per line; the memory's traffic under the
        # write-allocate model: whole lines, a plain store's line read first
        # unless the kernel reads that array.
        per_element = BYTES[record["kernel"]]
        elements = record["array_bytes"] // 8
        stride = int(record["pattern"].split(":")[1]) if record["pattern"].startswith("stride:") else 1
        self.assertEqual(record["stride_elements"], stride)
        touched = -(-elements // stride)
        index = 4 * (elements // 8) if record["pattern"] == "random" else 0
        self.assertEqual(record["index_bytes"], index)
        self.assertAlmostEqual(record["best_rate_mbs"], (per_element * touched + index) / record["min_time_s"] / 1e6,
                               delta=record["best_rate_mbs"] * 1e-9)
        kernel = next(k for k in TABLE if k["name"] == record["kernel"])
        self.assertEqual(record["mix"], "%d:%d" % (len(kernel["reads"]), len(kernel["writes"])))
        streams = len(kernel["reads"]) + len(kernel["writes"])
        if record["stores"] == "plain" or record["isa"] == "neon":
            streams += len(set(kernel["writes"]) - set(kernel["reads"]))
        self.assertEqual(record["lines_per_access"], min(stride, 8) / 8)
        per_array = 64 * touched if stride >= 8 else 8 * elements
        self.assertAlmostEqual(record["traffic_mbs"], (streams * per_array + index) / record["min_time_s"] / 1e6,
                               delta=record["traffic_mbs"] * 1e-9)

    def check_quality(self, record, quality):
        self.assertEqual(list(quality), QUALITY_KEYS)
        self.assertIn(quality["verdict"], ("clean", "disturbed", "unknown"))
        self.assertEqual(quality["reason"] == "", quality["verdict"] == "clean", quality)
        self.assertGreaterEqual(quality["attempts"], 1)
        passes = quality["passes_s"]
        self.assertEqual(passes["best"], record["min_time_s"])
        self.assertTrue(passes["best"] <= passes["p10"] <= passes["median"] <= passes["p90"] <= record["max_time_s"],
                        passes)
        # Linux keeps every counter: the threads ran and may have waited.
        self.assertGreater(quality["run_ns"], 0)
        self.assertGreaterEqual(quality["wait_ns"], 0)
        self.assertGreater(quality["span_s"], 0)
        self.assertLessEqual(quality["run_ns"] + quality["wait_ns"], 1.05e9 * quality["span_s"] * record["threads"])

    def test_one_and_two_threads_read_back_from_json(self):
        result = run(PROGRAM, "-t", "1,2", "-s", "1M", "-r", "3", "--stores", "plain,nt",
                     "--json", self.path("out.json"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")  # no progress line in a pipe
        table = result.stdout.decode()
        self.assertIn("Plain stores", table)
        self.assertIn("Non-temporal stores", table)
        # A table's row: the thread count, then the rates (the machine's line may start "2 cores").
        # A rate that ran at a narrower width than the widest is marked *.
        self.assertEqual(len([line for line in table.splitlines() if re.match(r" *[12] +[0-9.]+\*?!? ", line)]), 4)

        with open(self.path("out.json")) as file:
            document = json.load(file)
        self.assertEqual(list(document), ["schema_version", "program", "version", "machine", "conditions", "sweep",
                                          "reps", "check", "kernels", "patterns", "results"])
        self.assertEqual(document["schema_version"], 1)
        # The conditions it measured under, as this process sees them.
        conditions = document["conditions"]
        self.assertEqual(list(conditions), ["allowed_cpus", "load_average", "transparent_huge_pages", "clock_source",
                                            "frequency_governor", "kernel", "virtual_machine"])
        self.assertEqual(conditions["allowed_cpus"]["allowed"], len(os.sched_getaffinity(0)))
        self.assertGreaterEqual(conditions["allowed_cpus"]["machine"], conditions["allowed_cpus"]["allowed"])
        with open("/proc/loadavg") as f:
            self.assertEqual(list(conditions["load_average"]["start"]), ["one_minute", "five_minutes",
                                                                         "fifteen_minutes", "runnable"], f.read())
        self.assertGreaterEqual(conditions["load_average"]["end"]["runnable"], 1)  # itself, at least
        self.assertEqual(conditions["kernel"], document["machine"]["kernel"])
        if os.path.exists("/sys/kernel/mm/transparent_hugepage/enabled"):
            with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
                self.assertIn("[%s]" % conditions["transparent_huge_pages"], f.read())
        with open("/proc/cpuinfo") as f:
            under_hypervisor = " hypervisor" in f.read()
        self.assertEqual(conditions["virtual_machine"] is not None, under_hypervisor)
        self.assertEqual(document["kernels"], [{"name": k["name"], "formula": k["formula"],
                                                "bytes_per_element": k["bytes_per_element"],
                                                "mix": "%d:%d" % (len(k["reads"]), len(k["writes"]))} for k in TABLE])
        self.assertEqual(document["patterns"], [{"name": p["name"], "word": p["word"], "description": p["description"]}
                                                for p in program_list(PROGRAM, "patterns")])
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
            # auto: the widest, or a narrower width where that ran faster
            self.assertIn(record["isa"], machine_isas())
        header = next(line for line in table.splitlines() if "timed passes per point" in line)
        narrower = {r["isa"] for r in results} - {machine_isas()[-1]}
        if narrower:
            self.assertRegex(header, r", %s loops \((\w+, )+marked \*, where faster: \w" % machine_isas()[-1])
            self.assertIn("*", table.split("Plain stores")[1])
        else:
            self.assertTrue(header.endswith(", %s loops" % machine_isas()[-1]), header)

    def test_every_kernel_at_every_width_the_machine_has(self):
        for isa in machine_isas() + ["widest"]:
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
                    self.assertEqual(record["isa"], machine_isas()[-1] if isa == "widest" else isa)

    def test_a_width_the_machine_lacks_is_refused(self):
        lacking = [isa for isa in ("sse2", "avx2", "avx512") if isa not in machine_isas()]
        for isa in lacking:
            result = run(PROGRAM, "--isa", isa, "-s", "64K", "-t", "1")
            self.assertEqual(result.returncode, 2)
            self.assertEqual(result.stderr.decode(), "membw-sweep: --isa %s: this processor has only %s (see membw-sweep --help)\n" % (
                isa, ", ".join(machine_isas())))

    def test_a_size_sweep_as_csv_on_standard_output(self):
        result = run(PROGRAM, "--sizes", "64K:256K", "-t", "2", "-b", "compact", "-r", "2", "--csv", "-")
        self.assertEqual(result.returncode, 0, result.stderr)
        text = result.stdout.decode()
        self.assertTrue(text.startswith("kernel,stores,threads,bind,array_bytes,best_rate_mbs,avg_time_s,"
                                        "min_time_s,max_time_s,repeats_per_timing,isa,pattern,stride_elements,"
                                        "lines_per_access,index_bytes,mix,traffic_mbs,p10_time_s,median_time_s,"
                                        "p90_time_s,verdict,wait_share,steal_share,involuntary_switches,attempts,reason\n"),
                        text)  # the table stays out
        rows = list(csv.DictReader(io.StringIO(text)))
        self.assertEqual([(int(r["array_bytes"]), r["kernel"]) for r in rows],
                         [(size << 10, k) for size in (64, 128, 256) for k in KERNELS])
        for row in rows:
            record = {key: row[key] for key in RECORD_KEYS + ["verdict"]}
            for key in ("threads", "array_bytes", "repeats_per_timing", "stride_elements", "index_bytes"):
                record[key] = int(record[key])
            for key in ("best_rate_mbs", "avg_time_s", "min_time_s", "max_time_s", "lines_per_access", "traffic_mbs"):
                record[key] = float(record[key])
            self.check_record(record)
            self.assertEqual((record["threads"], record["bind"], record["stores"]), (2, "compact", "plain"))

    def test_a_busy_process_on_the_measuring_processor_marks_every_point_disturbed(self):
        cpu = min(os.sched_getaffinity(0))
        busy = subprocess.Popen([sys.executable, "-c", "while True: pass"], preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        try:
            time.sleep(0.2)
            result = subprocess.run(["taskset", "-c", str(cpu), PROGRAM, "-t", "1", "--sizes", "1M:2M", "-r", "5",
                                     "--json", "-"], capture_output=True, timeout=TIMEOUT)
        finally:
            busy.kill()
            busy.wait()
        self.assertEqual(result.returncode, 0, result.stderr)
        document = json.loads(result.stdout)
        self.assertEqual(len(document["results"]), 2 * len(KERNELS))
        for record in document["results"]:
            quality = record["quality"]
            self.assertEqual(quality["verdict"], "disturbed", quality)
            # Sharing its processor with a busy loop, a thread waits about half the time.
            self.assertRegex(quality["reason"], r"^waited [0-9.]+ % of the time for a CPU", quality)
            self.assertGreater(quality["wait_share"], 0.1, quality)
            self.assertEqual(quality["attempts"], 1, quality)  # measured once unless --until-clean

        # The table marks each rate, and says why after it.
        result = subprocess.run(["taskset", "-c", str(cpu), "sh", "-c",
                                 "%s -c 'while :; do :; done' & busy=$!; %s -t 1 -s 1M -r 5; status=$?; kill $busy; exit $status"
                                 % ("sh", PROGRAM)], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        table = result.stdout.decode()
        self.assertRegex(table, r"\n +1 +[0-9.]+! +1\.00 ")
        self.assertIn("\nDisturbed while measured (rates marked !, which may be low):\n"
                      "  1 thread, plain stores: waited ", table)

    def test_until_clean_measures_a_disturbed_point_again_within_its_budget(self):
        # The busy loop never leaves: the first span is measured again until
        # the run's budget of 1 s is spent, then every later span once, and
        # every point stays marked.
        cpu = min(os.sched_getaffinity(0))
        busy = subprocess.Popen([sys.executable, "-c", "while True: pass"], preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        try:
            time.sleep(0.2)
            result = subprocess.run(["taskset", "-c", str(cpu), PROGRAM, "-t", "1", "--sizes", "1M:4M", "-r", "5",
                                     "--until-clean", "1", "--json", "-", "--csv", self.path("out.csv")],
                                    capture_output=True, timeout=TIMEOUT)
        finally:
            busy.kill()
            busy.wait()
        self.assertEqual(result.returncode, 0, result.stderr)
        records = json.loads(result.stdout)["results"]
        self.assertEqual([r["array_bytes"] for r in records], [size << 20 for size in (1, 2, 4) for _ in KERNELS])
        for record in records:
            self.check_record(dict(record))
            self.assertEqual(record["quality"]["verdict"], "disturbed", record["quality"])
        # A span's kernels share its attempts.
        attempts = [records[i]["quality"]["attempts"] for i in range(0, len(records), len(KERNELS))]
        for i in range(0, len(records), len(KERNELS)):
            self.assertEqual({r["quality"]["attempts"] for r in records[i:i + len(KERNELS)]}, {attempts[i // len(KERNELS)]})
        self.assertGreater(attempts[0], 1, attempts)
        self.assertEqual(attempts[1:], [1, 1], attempts)  # the first spent the run's budget
        with open(self.path("out.csv")) as file:
            self.assertEqual([int(row["attempts"]) for row in csv.DictReader(file)][::len(KERNELS)], attempts)

    def test_bad_command_lines_run_nothing(self):
        cores = len(os.sched_getaffinity(0))
        for arguments, complaint in [
            (["--pattern", "stride:0"], b"--pattern 'stride:0': N of stride:N"),
            (["--pattern", "stride:-1"], b"--pattern 'stride:-1': N of stride:N"),
            (["--pattern", "spiral"], b"--pattern 'spiral' is not a pattern"),
            (["--kernels", "mix:0:0"], b"--kernels 'mix:0:0' is not a mix of the table"),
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
            (["--size", ""], b"--size: no value given"),
            (["--sizes", "", "-t", "1"], b"--sizes: no value given"),
            (["--size=", "-r", "2"], b"--size: no value given"),
            (["--until-clean", "-1"], b"--until-clean '-1' is not a number of seconds from 0 to 86400"),
            (["--until-clean", "1s"], b"--until-clean '1s' is not a number of seconds"),
            (["--until-clean", "86401"], b"--until-clean '86401' is not a number of seconds"),
            (["--until-clean", "nan"], b"--until-clean 'nan' is not a number of seconds"),
            (["--until-clean", ""], b"--until-clean: no value given"),
        ]:
            with self.subTest(arguments):
                result = run(PROGRAM, *arguments, "--json", self.path("never.json"))
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertTrue(result.stderr.startswith(b"membw-sweep: "), result.stderr)
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertIn(complaint, result.stderr)
                self.assertTrue(result.stderr.endswith(b" (see membw-sweep --help)\n"), result.stderr)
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

    def test_a_topology_that_is_not_this_machine_is_not_measured(self):
        # Also when hwloc is told to take it for this system's.
        for name, variables in (("synthetic", SYNTHETIC), ("from XML", FROM_XML),
                                ("synthetic as this system", dict(SYNTHETIC, HWLOC_THISSYSTEM="1")),
                                ("from XML as this system", dict(FROM_XML, HWLOC_THISSYSTEM="1"))):
            with self.subTest(name):
                result = run(PROGRAM, "-t", "2", "-s", "64K", "-r", "1", "--json", self.path("never.json"),
                             env=dict(os.environ, **variables))
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertIn(b"membw-sweep: the topology hwloc reads is not this machine's", result.stderr)
                self.assertIn(b"--plan", result.stderr)
                self.assertFalse(os.path.exists(self.path("never.json")))

    def test_the_plan_names_each_points_processing_units(self):
        cases = [
            # The synthetic machine numbers its 24 units package, domain, core, unit.
            (SYNTHETIC, ["-t", "1,4,24", "-s", "1M"],
             ["membw-sweep plan: 3 points, threads pinned spread",
              "  1 thread, 1 MiB per array: processing unit 0",
              "  4 threads, 1 MiB per array: processing units 0, 12, 6, 18",
              "  24 threads, 1 MiB per array: processing units " + ", ".join(
                  str(unit) for unit in [0, 12, 6, 18, 2, 14, 8, 20, 4, 16, 10, 22,
                                         1, 13, 7, 19, 3, 15, 9, 21, 5, 17, 11, 23])]),
            (FROM_XML, ["--sizes", "64K:128K", "-t", "3", "-b", "compact"],
             ["membw-sweep plan: 2 points, threads pinned compact",
              "  3 threads, 64 KiB per array: processing units 0, 1, 2",
              "  3 threads, 128 KiB per array: processing units 0, 1, 2"]),
            (FROM_XML, ["-t", "2", "-s", "64K", "-b", "none"],
             ["membw-sweep plan: 1 point, threads unpinned",
              "  2 threads, 64 KiB per array: unpinned"]),
        ]
        for variables, arguments, lines in cases:
            with self.subTest(arguments):
                result = run(PROGRAM, "--plan", *arguments, "--json", self.path("never.json"),
                             env=dict(os.environ, **variables))
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(result.stdout.decode().splitlines(), lines)
                self.assertFalse(os.path.exists(self.path("never.json")))
        # On this machine too, without measuring.
        result = run(PROGRAM, "--plan", "-t", "1", "-s", "64K")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertRegex(result.stdout.decode(), r"\Amembw-sweep plan: 1 point, threads pinned spread\n"
                                                 r"  1 thread, 64 KiB per array: processing unit \d+\n\Z")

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

    def test_a_result_through_a_link_is_written_beside_its_target(self):
        # The write fails on a file-size limit the result is larger than:
        # the link's target keeps the old result, the link stays a link.
        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (300, 300))

        os.mkdir(self.path("kept"))
        for option in "--json", "--csv":
            for link_text in "r.out", "kept/r.out", self.path("kept/r.out"):
                with self.subTest(option=option, link=link_text):
                    target = self.path(link_text) if not link_text.startswith("/") else link_text
                    with open(target, "w") as file:
                        file.write("old\n")
                    link = self.path("link.out")
                    if os.path.lexists(link):
                        os.unlink(link)
                    os.symlink(link_text, link)
                    failed = run(PROGRAM, "-t", "1", "-s", "64K", "-r", "1", option, link, preexec_fn=limited)
                    self.assertEqual(failed.returncode, 1, failed.stderr)
                    self.assertIn(b"cannot write " + link.encode() + b": File too large", failed.stderr)
                    self.assertEqual(read(target), b"old\n")
                    written = run(PROGRAM, "-t", "1", "-s", "64K", "-r", "1", option, link)
                    self.assertEqual(written.returncode, 0, written.stderr)
                    self.assertTrue(os.path.islink(link))
                    self.assertEqual(os.readlink(link), link_text)
                    self.assertIn(b"Triad", read(target))
                    for folder in self.directory, self.path("kept"):
                        self.assertEqual(set(os.listdir(folder)) - {"kept", "link.out", "r.out"}, set())

    def test_a_dangling_link_names_its_missing_target(self):
        os.symlink("gone/r.json", self.path("link.json"))
        os.mkdir(self.path("empty"))
        os.symlink("r.json", self.path("empty/link.json"))
        for link, target in (("link.json", "gone/r.json"), ("empty/link.json", "empty/r.json")):
            with self.subTest(link):
                result = run(PROGRAM, "-t", "1", "-s", "64K", "-r", "1", "--json", self.path(link))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")  # nothing measured
                self.assertEqual(result.stderr, b"membw-sweep: cannot write %s: it links to %s, which does not exist\n"
                                 % (self.path(link).encode(), self.path(target).encode()))

    def test_two_results_naming_one_file_run_nothing(self):
        os.mkdir(self.path("sub"))
        os.symlink("x", self.path("link"))
        for json_path, csv_path in (("x", "x"), ("x", "./x"), ("sub/../x", "x"), ("link", "x"),
                                    (self.path("x"), "x")):
            with self.subTest(json=json_path, csv=csv_path):
                result = run(PROGRAM, "-t", "1", "-s", "64K", "-r", "1", "--json", json_path, "--csv", csv_path,
                             cwd=self.directory)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertIn(b"--json %s and --csv %s name the same file" % (json_path.encode(), csv_path.encode()),
                              result.stderr)
                self.assertFalse(os.path.exists(self.path("x")))
        # A device takes any number of results.
        result = run(PROGRAM, "-t", "1", "-s", "64K", "-r", "1", "--json", "/dev/null", "--csv", "/dev/null")
        self.assertEqual((result.returncode, result.stderr), (0, b""))

    def start_slow_write(self, name):
        """The test build, paused inside the write of its JSON result name,
        whose temporary holds the bytes by then."""
        process = subprocess.Popen([SLOW_WRITE, "-t", "1", "-s", "64K", "-r", "1", "--json", self.path(name)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        deadline = time.monotonic() + TIMEOUT
        while True:
            temporaries = [entry for entry in os.listdir(self.directory) if entry != name]
            if temporaries and os.path.getsize(self.path(temporaries[0])) > 0:
                return process, temporaries[0]
            self.assertLess(time.monotonic(), deadline, "the write did not start")
            time.sleep(0.02)

    def test_a_signal_during_the_final_write_leaves_no_temporary(self):
        with open(self.path("r.json"), "w") as file:
            file.write("old\n")
        for number in signal.SIGINT, signal.SIGTERM, signal.SIGHUP:
            with self.subTest(signal=number.name):
                process, temporary = self.start_slow_write("r.json")
                self.assertEqual(temporary, ".membw-partial.%d.r.json" % process.pid)
                process.send_signal(number)
                self.assertEqual(process.wait(timeout=TIMEOUT), -number)
                self.assertEqual(sorted(os.listdir(self.directory)), ["r.json"])
                self.assertEqual(read(self.path("r.json")), b"old\n")

    def test_a_temporary_left_by_a_killed_run_goes_with_the_next_write(self):
        process, temporary = self.start_slow_write("r.json")
        process.send_signal(signal.SIGKILL)
        process.wait(timeout=TIMEOUT)
        # Another result's temporary, and one of a live process (this one), stay.
        others = [".membw-partial.%d.other.json" % process.pid, ".membw-partial.%d.r.json" % os.getpid()]
        for other in others:
            open(self.path(other), "w").close()
        self.assertEqual(sorted(os.listdir(self.directory)), sorted(others + [temporary]))
        result = run(PROGRAM, "-t", "1", "-s", "64K", "-r", "1", "--json", self.path("r.json"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(self.directory)), sorted(others + ["r.json"]))

    def test_spoiled_arrays_fail_the_run(self):
        # The spoiled element is one a stride of 3 leaves untouched, and one
        # a stride of 16 touches.
        for pattern in ("forward", "reverse", "stride:3", "stride:16", "random"):
            with self.subTest(pattern):
                result = run(SPOILED, "-t", "2", "-s", "1M", "-r", "2", "--pattern", pattern,
                             "--json", self.path("out.json"))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertIn(b"membw-sweep: the arrays' check failed: 1 of 393216 elements", result.stderr)
                self.assertIn((pattern + ") differ").encode(), result.stderr)
                self.assertFalse(os.path.exists(self.path("out.json")))

    def test_every_pattern_of_every_kernel_passes_the_check(self):
        # Sizes whose slices end off a line and off the strides, so that
        # every loop's heads and tails run.
        patterns = ["forward", "reverse", "stride:3", "stride:16", "random"]
        for isa in machine_isas():
            with self.subTest(isa):
                # Three slices, unpinned: as many on a machine of fewer
                # processing units.
                result = run(PROGRAM, "-t", "3", "--bind", "none", "-s", "200008", "-r", "1", "--stores", "plain,nt", "--isa", isa,
                             "--kernels", "all", "--pattern", ",".join(patterns), "--json", self.path("p.json"))
                self.assertEqual(result.returncode, 0, result.stderr)
                table = result.stdout.decode()
                with open(self.path("p.json")) as file:
                    results = json.load(file)["results"]
                self.assertEqual([(r["pattern"], r["stores"], r["kernel"]) for r in results],
                                 [(p, s, k["name"]) for p in patterns for s in ("plain", "nt") for k in TABLE])
                for record in results:
                    self.check_record(record)
                for title in ("walking each array from its end",
                              "stride:3 (every 3rd element; each access pulls 0.375 of a cache line of each array",
                              "stride:16 (every 16th element; each access pulls 1 cache line of each array",
                              "random (64-byte lines in an order fixed for the run, read through an index of 4 "
                              "bytes per line that the rates count)"):
                    self.assertEqual(table.count(title), 2, title)  # plain and nt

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
