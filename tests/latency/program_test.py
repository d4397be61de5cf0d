"""membw-latency itself, and membw-sweep --matrix: real runs on small sizes
with at most two threads (one load thread beside the latency thread), read
back from JSON and CSV; bad command lines; a result that cannot be written;
the progress line on a terminal (tmux). Nothing here depends on how fast
the machine is or whether latency grows with size."""
import csv
import io
import json
import re
import os
import shutil
import subprocess
import tempfile
import time
import unittest

PROGRAM = os.environ["MEMBW_LATENCY"]
SWEEP = os.environ["MEMBW_SWEEP"]
STALLED = os.environ["MEMBW_LATENCY_STALLED"]  # its load threads stand still
TIMEOUT = 300

MACHINE_KEYS = ["host", "processor", "cores", "processing_units", "memory_domains", "last_level_cache_bytes",
                "memory_bytes", "kernel", "compiler", "isas"]
RECORD_KEYS = ["mode", "size_bytes", "pages", "latency_ns", "loads", "page_bytes", "large_page_bytes",
               "stride_bytes"]
IDLE_KEYS = RECORD_KEYS + ["page_walk_ns", "level", "hwloc_level"]
LOADED_KEYS = RECORD_KEYS + ["delay", "load_kernel", "stores", "isa", "load_threads", "bandwidth_mbs", "placed"]
MATRIX_KEYS = RECORD_KEYS + ["cpu_domain", "memory_domain"]
CSV_HEADER = ("mode,size_bytes,pages,latency_ns,loads,delay,load_kernel,stores,isa,load_threads,bandwidth_mbs,"
              "cpu_domain,memory_domain,page_bytes,large_page_bytes,stride_bytes,page_walk_ns,level,hwloc_level,"
              "placed")
PAGE_BYTES = {"4k": 4096, "2m": 2 << 20, "1g": 1 << 30}
PR_SET_THP_DISABLE = 41


def large_pages_offered():
    """Whether transparent huge pages may be given to a process that asks."""
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as file:
            return "[never]" not in file.read()
    except OSError:
        return False


def without_large_pages():
    """In the child before it runs the program: no transparent huge pages
    for it, whatever it asks."""
    import ctypes
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_THP_DISABLE)")


def run(program, *arguments, **options):
    return subprocess.run([program, *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=TIMEOUT, **options)


def read(path):
    try:
        with open(path, "rb") as file:
            return file.read()
    except FileNotFoundError:
        return b""


class Latency(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory, True)

    def path(self, name):
        return os.path.join(self.directory, name)

    def document(self, *arguments):
        result = run(PROGRAM, *arguments, "--json", self.path("out.json"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")  # no progress line in a pipe
        with open(self.path("out.json")) as file:
            document = json.load(file)
        self.assertEqual(document["schema_version"], 1)
        self.assertEqual(document["program"], "membw-latency")
        self.assertEqual(document["version"], "1.0")
        self.assertEqual(list(document["machine"]), MACHINE_KEYS)
        return document, result.stdout.decode()

    def test_idle_sizes_read_back_from_json(self):
        for pages in ("4k", "2m") if large_pages_offered() else ("4k",):
            with self.subTest(pages):
                document, table = self.document("--sizes", "4K:64K", "--pages", pages)
                self.assertEqual(list(document), ["schema_version", "program", "version", "machine", "conditions", "run", "pages",
                                                  "stride_bytes", "latency_unit", "hierarchy", "caches", "levels",
                                                  "level_notes", "tlbs", "tlbs_from", "results"])
                self.assertEqual((document["run"], document["pages"]), ("sizes", pages))
                results = document["results"]
                sizes = [record["size_bytes"] for record in results]
                self.assertEqual(sizes[:3], [4096, 6144, 8192])
                self.assertEqual(sizes[-1], 65536)
                self.assertEqual(sizes, sorted(set(sizes)))
                for record in results:
                    self.assertEqual(list(record), IDLE_KEYS)
                    self.assertEqual((record["mode"], record["pages"]), ("idle", pages))
                    self.assertEqual(record["page_bytes"], PAGE_BYTES[pages])
                    # Each small chain on one large page of its own.
                    self.assertEqual(record["large_page_bytes"], record["size_bytes"] if pages == "2m" else 0)
                    self.assertEqual(record["stride_bytes"], 64)
                    self.assertIsNone(record["page_walk_ns"])  # one page size
                    self.assertGreater(record["latency_ns"], 0)
                    self.assertGreaterEqual(record["loads"], 1000000)
                    self.assertEqual(record["size_bytes"] % 64, 0)
                    self.assertIn("%d KiB" % (record["size_bytes"] // 1024), table)
                # The summary names the levels measured inside the range.
                for level in document["hierarchy"]:
                    self.assertEqual(list(level), ["level", "cache_bytes", "size_bytes", "latency_ns"])
                    self.assertIn(level["size_bytes"], sizes)
                    self.assertIn(level["level"] + " ", table)
                for cache in document["caches"]:
                    self.assertEqual(list(cache), ["level", "cache_bytes"])
                    self.assertGreater(cache["cache_bytes"], 0)
                # The levels from the curve's steps, innermost first, each
                # size's record naming the one it lies on and hwloc's.
                names = [cache["level"] for cache in document["caches"]] + ["memory"]
                levels = document["levels"]
                self.assertGreaterEqual(len(levels), 1)
                self.assertIn("Levels from the curve's steps: " + levels[0]["level"], table)
                for index, level in enumerate(levels):
                    self.assertEqual(list(level), ["level", "first_bytes", "last_bytes", "knee_bytes", "latency_ns",
                                                   "cache_bytes"])
                    self.assertIn(level["first_bytes"], sizes)
                    self.assertIn(level["last_bytes"], sizes)
                    self.assertLessEqual(level["first_bytes"], level["last_bytes"])
                    self.assertGreater(level["latency_ns"], 0)
                    self.assertEqual(level["knee_bytes"] is None, index + 1 == len(levels))
                    self.assertTrue(level["level"] in names or level["level"].endswith("?"), level)
                for note in document["level_notes"]:
                    self.assertIn(note + "\n", table)
                for record in results:
                    self.assertIn(record["hwloc_level"], names)
                    self.assertIn(record["level"], [level["level"] for level in levels] + [None])
                self.assertEqual(results[0]["level"], levels[0]["level"])

    def test_loaded_with_one_load_thread_as_csv(self):
        for load, stores in (("read", "plain"), ("triad", "nt"), ("write", "plain"), ("update", "nt")):
            with self.subTest(load):
                result = run(PROGRAM, "--loaded", "-t", "1", "--load", load, "--stores", stores, "-s", "1M",
                             "--load-size", "1M", "--delays", "0,200", "--csv", "-")
                self.assertEqual(result.returncode, 0, result.stderr)
                text = result.stdout.decode()
                self.assertTrue(text.startswith(CSV_HEADER + "\n"), text)  # the table stays out
                rows = list(csv.DictReader(io.StringIO(text)))
                self.assertEqual([int(row["delay"]) for row in rows], [0, 200])
                for row in rows:
                    self.assertEqual((row["mode"], row["load_kernel"], row["stores"], row["load_threads"]),
                                     ("loaded", load, stores, "1"))
                    self.assertEqual(int(row["size_bytes"]), 1 << 20)
                    self.assertGreater(float(row["latency_ns"]), 0)
                    self.assertGreater(float(row["bandwidth_mbs"]), 0)
                    self.assertGreater(int(row["loads"]), 0)
                    self.assertEqual((row["cpu_domain"], row["memory_domain"]), ("", ""))

    def test_loaded_read_back_from_json(self):
        document, table = self.document("--loaded", "--threads", "1", "-s", "512K", "--load-size", "2M",
                                        "--delays", "10,0")
        self.assertEqual(document["run"], "loaded")
        self.assertEqual([record["delay"] for record in document["results"]], [10, 0])  # in the order given
        for record in document["results"]:
            self.assertEqual(list(record), LOADED_KEYS)
            self.assertGreater(record["latency_ns"], 0)
            self.assertGreater(record["bandwidth_mbs"], 0)
            self.assertFalse(record["placed"])
        self.assertEqual(document["delays"]["chosen"], "given")
        self.assertEqual(document["delays"]["placed"], [])
        self.assertIn("bandwidth MB/s", table)
        # The idle reference, measured just before the lightest delay, and
        # whether the lightest point agrees with it, said and marked.
        reference = document["idle_reference"]
        self.assertEqual(list(reference), ["delay", "latency_ns", "low_ns", "high_ns", "lightest_latency_ns",
                                           "lightest_agrees"])
        self.assertEqual(reference["delay"], 10)
        self.assertLessEqual(reference["low_ns"], reference["latency_ns"])
        self.assertLessEqual(reference["latency_ns"], reference["high_ns"])
        self.assertEqual(reference["lightest_latency_ns"], document["results"][0]["latency_ns"])
        self.assertIn("Idle, the load standing still just before delay 10: ", table)
        self.assertIn("the lightest point, delay 10, ", table)
        self.assertEqual("agrees with it within the noise" in table, reference["lightest_agrees"])
        self.assertEqual(" not idle's" in table, not reference["lightest_agrees"])

    def test_default_delays_a_coarse_pass_then_placed(self):
        document, table = self.document("--loaded", "--threads", "1", "-s", "512K", "--load-size", "2M")
        delays = document["delays"]
        self.assertEqual(list(delays), ["chosen", "coarse", "placed", "peak_mbs", "between_half_and_peak"])
        self.assertEqual(delays["chosen"], "placed")
        self.assertEqual(delays["coarse"], [0, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000])
        self.assertLessEqual(len(delays["placed"]), 10)  # two rounds at most
        results = document["results"]
        self.assertEqual([record["delay"] for record in results], sorted(delays["coarse"] + delays["placed"]))
        self.assertEqual([record["delay"] for record in results if record["placed"]], delays["placed"])
        peak = max(record["bandwidth_mbs"] for record in results)
        self.assertEqual(delays["peak_mbs"], peak)
        self.assertEqual(delays["between_half_and_peak"],
                         sum(1 for record in results if record["bandwidth_mbs"] >= peak / 2))
        between = delays["between_half_and_peak"]
        self.assertIn("%d %s between half the peak bandwidth" % (between, "point lies" if between == 1 else "points lie"),
                      table)
        # The mark ends its row, but for the lightest point's when it is not idle's.
        self.assertEqual(len(re.findall(r" placed(?: +not idle's)? *$", table, re.MULTILINE)), len(delays["placed"]))

    def test_large_pages_not_given_are_not_claimed(self):
        # Transparent huge pages off for the process: asked for, none is
        # given, and the run says so instead of measuring small pages.
        result = run(PROGRAM, "--sizes", "4M:4M", "--pages", "2m", "--json", self.path("out.json"),
                     preexec_fn=without_large_pages)
        self.assertEqual(result.returncode, 1, result.stdout)
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("--pages 2m: the kernel gave the 4 MiB chain no large pages", lines[0])
        self.assertFalse(os.path.exists(self.path("out.json")))
        result = run(PROGRAM, "--sizes", "4M:4M", "--pages", "4k", "--csv", "-", preexec_fn=without_large_pages)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_both_page_sizes_in_one_run(self):
        if not large_pages_offered():
            self.skipTest("transparent huge pages are off on this system")
        document, table = self.document("--sizes", "1M:4M", "--pages", "2m,4k", "--stride", "4K")
        self.assertEqual((document["pages"], document["stride_bytes"]), ("4k,2m", 4096))
        results = document["results"]
        self.assertEqual([r["pages"] for r in results], ["4k"] * 5 + ["2m"] * 5)  # ascending page sizes
        small = [r for r in results if r["pages"] == "4k"]
        large = [r for r in results if r["pages"] == "2m"]
        self.assertEqual([r["size_bytes"] for r in small], [r["size_bytes"] for r in large])
        self.assertEqual([r["size_bytes"] for r in small], [1 << 20, 3 << 19, 2 << 20, 3 << 20, 4 << 20])
        for s, l in zip(small, large):
            self.assertEqual((s["stride_bytes"], l["stride_bytes"]), (4096, 4096))
            self.assertEqual((s["large_page_bytes"], l["large_page_bytes"]), (0, l["size_bytes"]))
            self.assertAlmostEqual(s["page_walk_ns"], s["latency_ns"] - l["latency_ns"])
            self.assertIsNone(l["page_walk_ns"])
        walks = document["page_walks"]
        self.assertEqual(list(walks), ["largest_bytes", "largest_added_ns", "reach_bytes", "largest_costs_more",
                                       "noise_share"])
        self.assertEqual(walks["largest_bytes"], 4 << 20)
        self.assertIn(walks["reach_bytes"], [None] + [r["size_bytes"] for r in small])
        for tlb in document["tlbs"]:
            self.assertEqual(list(tlb), ["level", "kind", "page_bytes", "entries", "reach_bytes"])
            self.assertEqual(tlb["reach_bytes"], tlb["page_bytes"] * tlb["entries"])
        # What small pages add at the largest size is given as their cost
        # only beyond the noise.
        self.assertIn("Page walks: small pages add " if walks["largest_costs_more"] else
                      "Page walks: at 4 MiB, the largest size, small pages cost no more than large ones beyond the "
                      "noise (", table)
        self.assertGreaterEqual(walks["noise_share"], 0)
        self.assertIn(document["tlbs_from"], ["processor", "hypervisor"])
        self.assertIn(("The hypervisor's CPUID" if document["tlbs_from"] == "hypervisor" else "The processor's CPUID")
                      + " (not ", table)
        self.assertIn("one load every 4 KiB", table)
        # A curve a page a load apart names no level.
        self.assertEqual(document["levels"], [])
        self.assertIn("With one load every 4 KiB the curve's steps show how many lines", table)
        self.assertNotIn("Levels from the curve's steps", table)
        self.assertNotIn("At half hwloc's cache sizes", table)
        result = run(PROGRAM, "--sizes", "1M:1M", "--pages", "4k,2m", "--csv", "-")
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = list(csv.DictReader(io.StringIO(result.stdout.decode())))
        self.assertEqual([(r["pages"], r["page_bytes"], r["stride_bytes"]) for r in rows],
                         [("4k", "4096", "64"), ("2m", "2097152", "64")])
        self.assertNotEqual(rows[0]["page_walk_ns"], "")
        self.assertEqual(rows[1]["page_walk_ns"], "")

    def test_huge_pages_need_the_pool(self):
        try:
            with open("/sys/kernel/mm/hugepages/hugepages-1048576kB/free_hugepages") as file:
                free = int(file.read())
        except OSError:
            free = 0
        if free > 0:
            self.skipTest("this system's pool has 1 GiB pages free")
        result = run(PROGRAM, "--sizes", "4K:4K", "--pages", "4k,1g")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
        self.assertIn(b"--pages 1g: the largest chain needs 1 huge page of 1 GiB", result.stderr)

    def test_no_loaded_point_without_the_load_running(self):
        # Load threads that stand still once their arrays are touched, as
        # threads kept off their processors: no span of the interval has
        # the load running, so there is no loaded point to give.
        # With the lightest delay first, the idle reference comes first:
        # load threads that never ran stand still for it as well.
        for delays in ("0,200", "200,0"):
            with self.subTest(delays):
                result = run(STALLED, "--loaded", "-t", "1", "-s", "1M", "--load-size", "1M", "--delays", delays,
                             "--json", self.path("out.json"))
                self.assertEqual(result.returncode, 1, result.stdout)
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("the load did not run", lines[0])
                self.assertFalse(os.path.exists(self.path("out.json")))

    def test_the_matrix_covers_every_pair_of_domains(self):
        document, table = self.document("--matrix", "-s", "1M")
        self.assertEqual(document["run"], "matrix")
        domains = document["memory_domains"]
        self.assertEqual(domains, document["machine"]["memory_domains"])
        results = document["results"]
        self.assertEqual(len(results), domains * domains)
        self.assertEqual([(r["cpu_domain"], r["memory_domain"]) for r in results],
                         [(i, j) for i in range(domains) for j in range(domains)])
        for record in results:
            self.assertEqual(list(record), MATRIX_KEYS)
            self.assertGreater(record["latency_ns"], 0)
        if domains == 1:
            self.assertIn("the matrix is 1 x 1", table)

    def test_bad_command_lines_run_nothing(self):
        for arguments, complaint in [
            (["--bogus"], b"--bogus"),
            (["--sizes", "32:4K"], b"below one cache line"),
            (["--sizes", "4K:100T"], b"free memory"),
            (["--loaded", "--load", "scan"], b"not a load kernel"),
            (["--loaded", "--delays", "0,x"], b"not a whole number"),
            (["--loaded", "--delays", "2.5"], b"not a whole number"),
            (["--matrix", "--loaded"], b"excludes"),
            (["--loaded", "--stores", "nt"], b"stores nothing"),
            (["--delays", "0"], b"requires --loaded"),
            (["--pages", "2g"], b"not 4k, 2m or 1g"),
            (["--stride", "96"], b"not a whole number of cache lines"),
            (["extra"], b"extra"),
        ]:
            with self.subTest(arguments):
                result = run(PROGRAM, *arguments, "--json", self.path("never.json"))
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertTrue(result.stderr.startswith(b"membw-latency: "), result.stderr)
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertIn(complaint, result.stderr)
                self.assertFalse(os.path.exists(self.path("never.json")))

    def test_one_processing_unit_has_no_room_for_a_load(self):
        one = [min(os.sched_getaffinity(0))]
        result = run(PROGRAM, "--loaded", "-s", "1M", preexec_fn=lambda: os.sched_setaffinity(0, one))
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"--loaded needs a core for the load", result.stderr)

    def test_help_and_version(self):
        result = run(PROGRAM, "--help")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertIn(b"--delays", result.stdout)
        result = run(PROGRAM, "-V")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"membw-latency 1.0\n", b""))

    def test_result_files_are_checked_before_the_run(self):
        # membw-latency and membw-sweep --matrix write through membw-sweep's
        # result files: a file that cannot be made, or a link to nowhere, is
        # status 1, two results naming one file status 2; nothing is run or
        # written either way.
        os.symlink("gone/r.json", self.path("link.json"))
        missing, link, same = self.path("missing/out.csv"), self.path("link.json"), self.path("same")
        cases = [
            (PROGRAM, ["--sizes", "4K:4K", "--csv", missing], 1,
             b"membw-latency: cannot write %s: No such file or directory\n" % missing.encode()),
            (PROGRAM, ["--sizes", "4K:4K", "--json", link], 1,
             b"membw-latency: cannot write %s: it links to %s, which does not exist\n"
             % (link.encode(), self.path("gone/r.json").encode())),
            (PROGRAM, ["--sizes", "4K:4K", "--json", same, "--csv", self.directory + "/./same"], 2,
             b"membw-latency: --json %s and --csv %s/./same name the same file: each result needs one of its own "
             b"(see membw-latency --help)\n" % (same.encode(), self.directory.encode())),
            (SWEEP, ["--matrix", "-s", "1M", "--csv", link], 1,
             b"membw-sweep: cannot write %s: it links to %s, which does not exist\n"
             % (link.encode(), self.path("gone/r.json").encode())),
            (SWEEP, ["--matrix", "-s", "1M", "--json", same, "--csv", same], 2,
             b"membw-sweep: --json %s and --csv %s name the same file: each result needs one of its own "
             b"(see membw-sweep --help)\n" % (same.encode(), same.encode())),
        ]
        for program, arguments, status, complaint in cases:
            with self.subTest(program=os.path.basename(program), arguments=arguments):
                result = run(program, *arguments)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (status, b"", complaint))
                self.assertEqual(sorted(os.listdir(self.directory)), ["link.json"])

    def test_a_machine_hwloc_is_only_told_of_is_not_measured(self):
        # Also when hwloc is told to take it for this system's.
        for this_system in ({}, {"HWLOC_THISSYSTEM": "1"}):
            with self.subTest(this_system=this_system):
                result = run(PROGRAM, "--sizes", "4K:4K",
                             env=dict(os.environ, HWLOC_SYNTHETIC="pack:2 numa:2 core:2 pu:1", **this_system))
                self.assertEqual((result.returncode, result.stdout), (2, b""))
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertIn(b"membw-latency: the topology hwloc reads is not this machine's", result.stderr)

    def test_progress_line_on_a_terminal(self):
        # Seventeen sizes of at least 0.1 s each: well past the second the
        # line waits for.
        arguments = "--sizes 4K:1M"
        socket, go, log, out, status = (self.path(name) for name in ("tmux", "go", "log", "out", "status"))
        command = "while [ ! -e %s ]; do sleep 0.05; done; %s %s > %s; echo $? > %s; sleep 1" % (
            go, PROGRAM, arguments, out, status)
        tmux = ["tmux", "-S", socket, "-f", "/dev/null"]
        subprocess.run(tmux + ["new", "-d", "-s", "latency", "-x", "120", "-y", "20", command], check=True)
        self.addCleanup(subprocess.run, tmux + ["kill-server"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(tmux + ["pipe-pane", "-t", "latency", "-o", "cat >> " + log], check=True)
        open(go, "w").close()
        deadline = time.monotonic() + TIMEOUT
        while not read(status).endswith(b"\n"):
            self.assertLess(time.monotonic(), deadline, "the run did not end")
            time.sleep(0.05)
        self.assertEqual(read(status), b"0\n")
        time.sleep(0.3)
        shown = read(log)
        self.assertRegex(shown, rb"\rmembw-latency: point [0-9]+ of [0-9]+: [0-9]+ KiB chain\x1b\[K")
        self.assertTrue(shown.rstrip(b"\r\n").endswith(b"\r\x1b[K"), shown[-80:])
        self.assertIn(b"Idle latency", read(out))


class SweepMatrix(unittest.TestCase):
    def test_every_domains_cores_over_every_domains_memory(self):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory, True)
        json_path = os.path.join(directory, "m.json")
        csv_path = os.path.join(directory, "m.csv")
        one_core = {"preexec_fn": lambda: os.sched_setaffinity(0, [min(os.sched_getaffinity(0))])}
        result = run(SWEEP, "--matrix", "-s", "1M", "-r", "2", "--stores", "plain,nt", "--json", json_path,
                     "--csv", csv_path, **one_core)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(json_path) as file:
            document = json.load(file)
        self.assertEqual((document["schema_version"], document["program"], document["sweep"]),
                         (1, "membw-sweep", "matrix"))
        self.assertEqual(list(document["machine"]), MACHINE_KEYS)
        domains = document["memory_domains"]
        results = document["results"]
        self.assertEqual(len(results) % (2 * 4 * domains), 0)
        for record in results:
            self.assertGreater(record["best_rate_mbs"], 0)
            self.assertEqual(record["bind"], "compact")
            self.assertIn(record["memory_domain"], range(domains))
            self.assertIn(record["cpu_domain"], range(domains))
        self.assertEqual({r["memory_domain"] for r in results}, set(range(domains)))
        with open(csv_path) as file:
            rows = list(csv.DictReader(file))
        self.assertEqual(len(rows), len(results))
        self.assertEqual([(int(r["cpu_domain"]), int(r["memory_domain"]), r["kernel"]) for r in rows],
                         [(r["cpu_domain"], r["memory_domain"], r["kernel"]) for r in results])
        if domains == 1:
            self.assertIn(b"the matrix is 1 x 1", result.stdout)

    def test_the_matrix_at_sizes_around_the_large_page(self):
        # Arrays of a large page or more start an odd number of large pages
        # apart: the untouched memory between them is none of theirs, with
        # large pages and without (where each small page between them stays
        # out of memory).
        one_core = min(os.sched_getaffinity(0))
        settings = [("pages as the system gives them", lambda: os.sched_setaffinity(0, [one_core])),
                    ("small pages alone", lambda: (os.sched_setaffinity(0, [one_core]), without_large_pages()))]
        for pages, setup in settings:
            for size in ("1M", "2M", "4M", "6M", "64M"):
                with self.subTest(pages=pages, size=size):
                    result = run(SWEEP, "--matrix", "-s", size, "-r", "1", "-k", "copy", "--stores", "plain",
                                 preexec_fn=setup)
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    self.assertIn(b"Copy, plain stores", result.stdout)

    def test_the_matrix_runs_the_kernels_selected(self):
        # Each cell runs --kernels' kernels in their order at --isa's width,
        # and the table and the JSON hold those alone.
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory, True)
        json_path = os.path.join(directory, "m.json")
        one_core = {"preexec_fn": lambda: os.sched_setaffinity(0, [min(os.sched_getaffinity(0))])}
        result = run(SWEEP, "--matrix", "-s", "1M", "-r", "1", "-k", "update,read", "--isa", "sse2",
                     "--json", json_path, **one_core)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(json_path) as file:
            document = json.load(file)
        cells = document["memory_domains"] * len({r["cpu_domain"] for r in document["results"]})
        self.assertEqual([r["kernel"] for r in document["results"]], ["Update", "Read"] * cells)
        self.assertEqual({r["isa"] for r in document["results"]}, {"sse2"})
        self.assertIn("Update", [kernel["name"] for kernel in document["kernels"]])
        table = result.stdout.decode()
        self.assertLess(table.index("\nUpdate, plain stores"), table.index("\nRead, plain stores"))
        self.assertNotIn("Copy, plain stores", table)

    def test_the_matrix_plan_names_each_cells_units(self):
        # The synthetic machine numbers its 8 units package, domain, core.
        result = run(SWEEP, "--matrix", "--plan", "-s", "1M",
                     env=dict(os.environ, HWLOC_SYNTHETIC="pack:2 numa:2 core:2 pu:1"))
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[0], "membw-sweep plan: the matrix, 16 cells over arrays of 1 MiB, threads pinned compact")
        self.assertEqual(lines[1], "  domain 0's cores over domain 0's memory: processing units 0, 1")
        self.assertEqual(lines[7], "  domain 1's cores over domain 2's memory: processing units 2, 3")
        self.assertEqual(len(lines), 17)

    def test_the_matrix_takes_no_thread_counts(self):
        for arguments in (["-t", "2"], ["-b", "compact"], ["--sizes", "1M:2M"]):
            result = run(SWEEP, "--matrix", *arguments)
            self.assertEqual(result.returncode, 2)
            self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)


if __name__ == "__main__":
    unittest.main()
