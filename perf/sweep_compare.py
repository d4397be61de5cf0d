#!/usr/bin/env python3
"""membw-sweep against likwid-bench and an OpenMP loop built for this very
machine (membw_sweep_reference, -O3 -march=native), side by side in one run.

  sweep_compare.py --sweep PROGRAM --reference PROGRAM [--rounds N] [--cases LIST]

Every kernel of membw-sweep's table, plain and with non-temporal stores, at
its widest vector width (--isa auto), in these cases:

  memory   arrays of 1 GiB each, at 1 thread and at all cores
  16K, 256K, 8M   arrays of that size per thread (the caches), at 1 thread
           and at all cores

In each round every case runs its programs in the order A B B A (membw-sweep,
the OpenMP loop, likwid-bench, then the reverse), each side's rate the best
of its two runs; the ratio of a round is membw-sweep's rate over the best
other's, and the median of the rounds' ratios decides.

Targets: in main memory every kernel at least 0.97 of the best of
likwid-bench's matching kernel and the OpenMP loop; in the caches every
kernel at least 0.90 of likwid-bench's matching kernel of the same width. A
kernel likwid-bench has no match for (Scale, Add) is held to the OpenMP loop
in memory and reported without a target in the caches. If likwid-bench
cannot run here, the comparison says so and falls back to the OpenMP loop.

likwid-bench takes the working set of all its arrays together, in kB (1000
bytes): it reads a size in bytes as a 32-bit number, so sizes of 2 GiB and
more must go in kB. Rates are 10^6 bytes/s as both programs count them
(8 bytes per array read or written per element).

Exit status: 0 every target met, 1 one missed, 2 a program could not be run
or read.
"""

import argparse
import os
import shutil
import statistics
import sys

from comparison import LIKWID_SUFFIX, Failure, checked_document, likwid_rate, run

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
MEMORY_TARGET = 0.97
CACHE_TARGET = 0.90

# Each kernel's likwid-bench match (plain, nt) and its arrays, by
# membw-sweep's name; None where likwid-bench has none.
LIKWID = {
    "Copy": ("copy", "copy_mem", 2),
    "Scale": (None, None, 2),
    "Add": (None, None, 3),
    "Triad": ("stream", "stream_mem", 3),
    "Read": ("load", "load", 1),
    "Write": ("store", "store_mem", 1),
    "Update": ("daxpy", "daxpy_mem", 2),
}


def sweep_rates(settings, threads, array_bytes, reps):
    document = checked_document(run([settings.sweep, "-t", str(threads), "-b", "spread", "-s", str(array_bytes),
                            "--kernels", "all", "--stores", "plain,nt", "-r", str(reps), "--json", "-"]),
                       "membw-sweep")
    isas = {record["isa"] for record in document["results"]}
    return {(r["kernel"], r["stores"]): r["best_rate_mbs"] for r in document["results"]}, isas.pop()


def reference_rates(settings, threads, array_bytes, reps):
    environment = {"OMP_NUM_THREADS": str(threads), "OMP_PROC_BIND": "spread", "OMP_PLACES": "cores",
                   "OMP_WAIT_POLICY": "active"}
    document = checked_document(run([settings.reference, "-t", str(threads), "--array-bytes", str(array_bytes),
                            "-r", str(reps), "--stores", "plain,nt"], environment), "membw_sweep_reference")
    return {(r["kernel"], r["stores"]): r["best_rate_mbs"] for r in document["results"]}


def likwid_rates(threads, array_bytes, isa):
    rates = {}
    for kernel, (plain, nt, arrays) in LIKWID.items():
        for stores, test in (("plain", plain), ("nt", nt)):
            if test is not None:
                rates[(kernel, stores)] = likwid_rate(test + LIKWID_SUFFIX[isa], threads, array_bytes, arrays)
    return rates


def likwid_works():
    if shutil.which("likwid-bench") is None:
        return "likwid-bench is not installed"
    try:
        likwid_rate("copy", 1, 16 * KIB, 2)
    except Failure as failure:
        return str(failure)
    return None


def best(into, rates):
    for key, rate in rates.items():
        into[key] = max(into.get(key, 0.0), rate)


def cores():
    return len(os.sched_getaffinity(0))


def others_busy(before, after, ours):
    """Cores the rest of the machine kept busy, from /proc/stat."""
    return max(0.0, (after[0] - before[0] - ours) / (after[1] - before[1]))


def machine_time():
    with open("/proc/stat") as file:
        fields = [float(x) for x in file.readline().split()[1:]]
    ticks = os.sysconf("SC_CLK_TCK")
    busy = (fields[0] + fields[1] + fields[2] + fields[5] + fields[6]) / ticks
    with open("/proc/uptime") as file:
        uptime = float(file.readline().split()[0])
    return busy, uptime


def children_time():
    times = os.times()
    return times.children_user + times.children_system + times.user + times.system


def main():
    parser = argparse.ArgumentParser(description="membw-sweep against likwid-bench and an OpenMP loop")
    parser.add_argument("--sweep", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cases", default="memory,16K,256K,8M",
                        help="memory and per-thread sizes such as 16K,256K,8M")
    parser.add_argument("--threads", default="", help="thread counts (default 1 and all cores)")
    parser.add_argument("--reps", type=int, default=10, help="timed passes per run of membw-sweep and the OpenMP loop")
    settings = parser.parse_args()

    all_cores = cores()
    thread_counts = [int(t) for t in settings.threads.split(",")] if settings.threads else sorted({1, all_cores})
    cases = []
    for case in settings.cases.split(","):
        for threads in thread_counts:
            if case == "memory":
                cases.append(("memory", threads, GIB))
            else:
                size = int(case[:-1]) * {"K": KIB, "M": MIB, "G": GIB}[case[-1].upper()]
                cases.append((case + " per thread", threads, size * threads))

    problem = likwid_works()
    if problem:
        print("likwid-bench cannot run here (%s): the comparison is against the OpenMP loop alone" % problem)
    with open("/proc/cpuinfo") as file:
        model = next((line.split(":", 1)[1].strip() for line in file if line.startswith("model name")), "unknown")
    print("membw-sweep against likwid-bench and the OpenMP loop: %s, %d cores; %d rounds, A B B A" %
          (model, all_cores, settings.rounds))
    sys.stdout.flush()

    ratios = {}  # (case, threads, kernel, stores) -> [ratio per round]
    figures = {}  # the same -> [(sweep, likwid, openmp) per round]
    try:
        isa = sweep_rates(settings, 1, 64 * KIB, 1)[1]  # auto: the widest this machine has
    except Failure as failure:
        print("sweep_compare: %s" % failure, file=sys.stderr)
        return 2
    started, started_ours = machine_time(), children_time()
    try:
        for round_number in range(settings.rounds):
            for index, (case, threads, array_bytes) in enumerate(cases):
                in_memory = case == "memory"
                print("round %d: %s, %d thread%s" % (round_number + 1, case, threads, "" if threads == 1 else "s"),
                      file=sys.stderr, flush=True)
                sweep, likwid, openmp = {}, {}, {}
                half = max(1, settings.reps // 2)
                order = ["sweep", "openmp", "likwid"]
                if (round_number + index) % 2 == 1:
                    order = order[1:] + order[:1]
                for turn in order + order[::-1]:
                    if turn == "sweep":
                        rates, used = sweep_rates(settings, threads, array_bytes, half)
                        if used != isa:
                            raise Failure("membw-sweep ran its %s loops, not %s" % (used, isa))
                        best(sweep, rates)
                    elif turn == "openmp" and (in_memory or problem):
                        best(openmp, reference_rates(settings, threads, array_bytes, half))
                    elif turn == "likwid" and not problem:
                        best(likwid, likwid_rates(threads, array_bytes, isa))
                for (kernel, stores), rate in sweep.items():
                    others = [likwid.get((kernel, stores))]
                    if in_memory or problem:
                        others.append(openmp.get((kernel, stores)))
                    others = [other for other in others if other]
                    key = (case, threads, kernel, stores)
                    figures.setdefault(key, []).append((rate, likwid.get((kernel, stores)),
                                                        openmp.get((kernel, stores))))
                    if others:
                        ratios.setdefault(key, []).append(rate / max(others))
            if round_number + 1 < settings.rounds:
                report(figures, ratios, isa, others_busy(started, machine_time(), children_time() - started_ours),
                       all_cores, round_number + 1)
    except Failure as failure:
        print("sweep_compare: %s" % failure, file=sys.stderr)
        return 2
    return report(figures, ratios, isa, others_busy(started, machine_time(), children_time() - started_ours),
                  all_cores, settings.rounds)


def report(figures, ratios, isa, busy, all_cores, rounds_done):
    print("\nAfter %d round%s:" % (rounds_done, "" if rounds_done == 1 else "s"))

    print("\n%-18s %7s %-7s %-6s %12s %12s %12s %7s  %s" % ("case", "threads", "kernel", "stores", "membw-sweep",
                                                         "likwid-bench", "OpenMP", "ratio", "target"))
    missed = 0
    for key, rounds in figures.items():
        case, threads, kernel, stores = key

        def middle(values):
            values = [v for v in values if v]
            return statistics.median(values) if values else None

        sweep, likwid, openmp = (middle([r[i] for r in rounds]) for i in range(3))
        ratio = statistics.median(ratios[key]) if key in ratios else None
        target = MEMORY_TARGET if case == "memory" else CACHE_TARGET
        held = ratio is not None and (case == "memory" or likwid is not None)
        verdict = "" if not held else ("ok" if ratio >= target else "MISSED")
        missed += verdict == "MISSED"
        show = lambda value: "%12.0f" % value if value else "%12s" % "-"
        print("%-18s %7d %-7s %-6s %s %s %s %7s  %s" % (case, threads, kernel, stores, show(sweep), show(likwid),
                                                      show(openmp), "%.3f" % ratio if ratio else "-",
                                                      "%.2f %s" % (target, verdict) if held else "none"))
    print("\nRates in MB/s (10^6 bytes/s): medians over the rounds of each side's best; ratio = membw-sweep over "
          "the best other,\nthe median of the rounds' ratios. membw-sweep's loops: %s. Other processes kept %.1f of "
          "the %d cores busy meanwhile." % (isa, busy, all_cores))
    print("Targets: %s" % ("all met" if missed == 0 else "%d missed" % missed))
    sys.stdout.flush()
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
