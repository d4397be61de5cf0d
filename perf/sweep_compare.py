#!/usr/bin/env python3
"""membw-sweep against an OpenMP loop built for this very machine
(membw_sweep_reference, -O3 -march=native) in tight adjacent pairs, with
likwid-bench run beside as a cross-check.

  sweep_compare.py --sweep PROGRAM --reference PROGRAM [--cases LIST] [--threads LIST]
                   [--kernels LIST] [--stores LIST] [--pairs N] [--likwid-runs N] [--time-limit MINUTES]

Rows: every case (L1, L2, L3, memory) at 1 thread, 8 threads and all cores
(a count above the cores this process may use is left out), for every
kernel of membw-sweep's table, plain and with non-temporal stores, at its
default vector width (--isa auto: the widest, or a narrower one where
membw-sweep's own trials find it clearly faster); each row says
which width ran, and likwid-bench runs its kernel of that width.

The cases' sizes come from the machine's caches as Linux reports them: in
a cache case each thread's working set, all of the row's kernel's arrays
together, is half the thread's share of that level (its size over the
threads that share one of its caches; the threads are spread), so that the
whole working set of every kernel stays in the level whatever its number
of arrays; a case whose working set is not at least twice the share of the
level below is named and left out, since it would time that level. In
memory each array is 1 GiB, or 4 times the last level if that is more, as
membw-sweep's default. Without the caches' description the sizes are those
of a 32 KiB L1d, a 512 KiB L2 and a 32 MiB L3 shared by all, and the
heading says so.

The method is perf/comparison.py's. A row runs membw-sweep and the OpenMP
loop in tight adjacent pairs (A B, B A, ...), each run that row's kernel
and stores alone, a best of 8 short windows (membw-sweep -r 8; the loop
takes the passes per window membw-sweep chose, its repeats_per_timing, from
the latest membw-sweep run). A pair's ratio is membw-sweep's rate over the
loop's; the row's ratio is the median of its pairs' ratios, its spread that
median's 95 % confidence interval.

likwid-bench cannot take part in tight pairs (its rate is a mean over all
its iterations, and each call spends about a second starting), so it runs
beside: --likwid-runs times in a round, each after a pair and set against
that pair's membw-sweep rate; the median of those ratios with its own
interval is its column. Scale and Add, which likwid-bench lacks, have no
such column.

Targets, against the best of the OpenMP loop and likwid-bench: at least
0.97 in memory and 0.95 in the caches. Both ratios are held to it: the row
is met when both are met (each interval wholly at or above the target),
missed when either is missed (its interval wholly below), and otherwise
within noise: it runs another round of pairs, up to 3 rounds in all, and is
then reported within noise, neither met nor missed. If likwid-bench cannot
run here, the comparison says so and holds the rows to the OpenMP loop.

likwid-bench takes the working set of all its arrays together, in kB (1000
bytes). Rates are 10^6 bytes/s as all the programs count them (8 bytes per
array read or written per element).

Exit status: 0 no row missed (rows within noise are counted apart), 1 a row
missed, 2 a bad command line or a program that could not be run or read.
"""

import argparse
import os
import shutil
import sys

import comparison
from comparison import (LIKWID_MATCHES, LIKWID_SUFFIX, MET, MISSED, NOISE, Failure, checked_document,
                        checked_likwid_test, likwid_rate, run)

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
MEMORY_TARGET = 0.97
CACHE_TARGET = 0.95
WINDOWS = comparison.WINDOWS
RUN_SECONDS = 600  # a run still going by then is hung
CASES = ["L1", "L2", "L3", "memory"]
MEMORY_ARRAY_BYTES = GIB  # each array in memory, or 4 times the last level if more
# Assumed where /sys does not describe the caches: level -> (bytes, processors sharing one).
ASSUMED_CACHES = {1: (32 * KIB, 1), 2: (512 * KIB, 1), 3: (32 * MIB, 0)}  # 0: all of them
STEP_BYTES = 512  # a slice a whole number of the widest loops' steps (8 vectors of 64 bytes)
KERNELS = ["Copy", "Scale", "Add", "Triad", "Read", "Write", "Update"]

# What one row takes per round on a quiet machine, in seconds (measured):
# the time limit's default leaves room for the default rows' first rounds
# and a third of them again.
ROW_SECONDS = {"cache": 45, "memory": 170}


def machine_caches():
    """Level -> (bytes, processors sharing one) of the data caches of
    processor 0 as /sys describes them, or None."""
    caches = {}
    folder = "/sys/devices/system/cpu/cpu0/cache"
    try:
        for entry in sorted(os.listdir(folder)):
            if not entry.startswith("index"):
                continue
            path = os.path.join(folder, entry)

            def read(name, path=path):
                with open(os.path.join(path, name)) as file:
                    return file.read().strip()
            if read("type") == "Instruction":
                continue
            size = read("size")
            scale = {"K": KIB, "M": MIB, "G": GIB}.get(size[-1:], 1)
            size_bytes = int(size.rstrip("KMG")) * scale
            sharing = 0
            for part in read("shared_cpu_list").split(","):
                low, _, high = part.partition("-")
                sharing += int(high or low) - int(low) + 1
            caches[int(read("level"))] = (size_bytes, sharing)
    except (OSError, ValueError):
        return None
    return caches if all(level in caches for level in (1, 2, 3)) else None


def thread_share(caches, level, threads, cores):
    """A thread's share of one cache of level when threads are spread over
    cores: its size over the threads that fall on one of them."""
    size, sharing = caches[level]
    sharing = sharing or cores
    instances = max(1, cores // sharing)
    return size // -(-threads // instances)


def case_bytes(case, threads, kernel, caches, cores):
    """Bytes of each array, all threads together, for a row; or a text
    saying why the case cannot be timed at that thread count."""
    if case == "memory":
        size, sharing = caches[3]
        return max(MEMORY_ARRAY_BYTES, 4 * size * max(1, cores // (sharing or cores)))
    level = int(case[1])
    working = thread_share(caches, level, threads, cores) // 2
    if level > 1 and working < 2 * thread_share(caches, level - 1, threads, cores):
        return "half a thread's share of the %s, %s, is less than twice its %s" % (
            case, size_text(working * 2), "L%d" % (level - 1))
    per_array = working // LIKWID_MATCHES[kernel][2] // STEP_BYTES * STEP_BYTES
    return per_array * threads


def size_text(count):
    for unit, scale in (("MiB", MIB), ("KiB", KIB)):
        if count >= scale:
            return "%g %s" % (round(count / scale, 1), unit)
    return "%d bytes" % count


def sweep_run(settings, row, state):
    case, threads, kernel, stores = row
    document = checked_document(run([settings.sweep, "-t", str(threads), "-b", "spread", "-s",
                                     str(state["bytes"][row]), "--kernels", kernel.lower(), "--stores", stores,
                                     "-r", str(WINDOWS), "--json", "-"], timeout=RUN_SECONDS), "membw-sweep")
    record = next(r for r in document["results"] if r["kernel"] == kernel and r["stores"] == stores)
    state["widths"].setdefault(row, []).append(record["isa"])
    state["repeats"] = record["repeats_per_timing"]
    return record["best_rate_mbs"]


def reference_run(settings, row, state):
    case, threads, kernel, stores = row
    environment = {"OMP_NUM_THREADS": str(threads), "OMP_PROC_BIND": "spread", "OMP_PLACES": "cores",
                   "OMP_WAIT_POLICY": "active"}
    document = checked_document(run([settings.reference, "-t", str(threads), "--array-bytes",
                                     str(state["bytes"][row]), "--kernels", kernel, "--stores", stores,
                                     "-r", str(WINDOWS), "--repeats-per-timing", str(state.get("repeats", 1))],
                                    environment, timeout=RUN_SECONDS), "membw_sweep_reference")
    return document["results"][0]["best_rate_mbs"]


def likwid_test(kernel, stores, isa):
    plain, nt, arrays, flops = LIKWID_MATCHES[kernel]
    test = plain if stores == "plain" else nt
    return (checked_likwid_test(test + LIKWID_SUFFIX[isa], arrays, flops), arrays) if test else (None, arrays)


def likwid_works():
    if shutil.which("likwid-bench") is None:
        return "likwid-bench is not installed"
    try:
        likwid_rate("copy", 1, 16 * KIB, 2)
    except Failure as failure:
        return str(failure)
    return None


def target_of(case):
    return MEMORY_TARGET if case == "memory" else CACHE_TARGET


def asked_threads(text, cores):
    try:
        counts = [int(t) for t in text.split(",")] if text else [1, 8, cores]
    except ValueError:
        counts = [0]
    if min(counts) < 1:
        print("sweep_compare.py: --threads '%s' is not a list of thread counts such as 1,8" % text, file=sys.stderr)
        sys.exit(2)
    return counts


def thread_counts(text, cores):
    return sorted({count for count in asked_threads(text, cores) if count <= cores})


def listed(text, known, what):
    chosen = [item.strip() for item in text.split(",")] if text else list(known)
    for item in chosen:
        if item not in known:
            print("sweep_compare.py: --%s: '%s' is not one of %s" % (what, item, ",".join(known)), file=sys.stderr)
            sys.exit(2)
    return chosen


def main():
    default_minutes = (126 * ROW_SECONDS["cache"] + 42 * ROW_SECONDS["memory"]) * 4 // 3 // 60
    parser = argparse.ArgumentParser(
        description="membw-sweep against the OpenMP loop in tight adjacent pairs, likwid-bench beside",
        epilog="The default rows (168 on 15 cores) take about %d minutes on a quiet machine; a run never starts a "
               "round after --time-limit (default %d minutes), so it ends by then plus one round of one row "
               "(about three minutes in memory at one thread). Rows not reached are reported as not run. Progress goes to "
               "standard error." % (default_minutes * 3 // 4, default_minutes))
    parser.add_argument("--sweep", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--cases", default="", help="L1, L2, L3, memory (default all)")
    parser.add_argument("--threads", default="", help="thread counts (default 1, 8 and all cores)")
    parser.add_argument("--kernels", default="", help="kernels by their table names, e.g. Copy,Triad (default all)")
    parser.add_argument("--stores", default="", help="plain, nt (default both)")
    parser.add_argument("--pairs", type=int, default=comparison.PAIRS, help="pairs per row and round (default 12)")
    parser.add_argument("--likwid-runs", type=int, default=6, help="likwid-bench runs per row and round (default 6)")
    parser.add_argument("--time-limit", type=float, default=default_minutes,
                        help="minutes after which no round starts (default %d)" % default_minutes)
    settings = parser.parse_args()
    if settings.pairs < 1 or settings.likwid_runs < 0 or settings.time_limit <= 0:
        print("sweep_compare.py: --pairs must be at least 1, --likwid-runs at least 0, --time-limit positive",
              file=sys.stderr)
        return 2
    cores = len(os.sched_getaffinity(0))
    cases = listed(settings.cases, list(CASES), "cases")
    kernels = listed(settings.kernels, KERNELS, "kernels")
    stores_kinds = listed(settings.stores, ["plain", "nt"], "stores")
    left_out = sorted({count for count in asked_threads(settings.threads, cores) if count > cores})
    if left_out:
        print("Left out: %s threads, more than the %d cores this process may use" %
              (",".join(map(str, left_out)), cores))
    caches = machine_caches()
    if caches is None:
        caches = ASSUMED_CACHES
        print("The caches are not described in /sys: sizes for a 32 KiB L1d, a 512 KiB L2 and a 32 MiB L3 shared "
              "by all cores")
    rows = []
    state = {"bytes": {}, "widths": {}}
    for case in cases:
        for threads in thread_counts(settings.threads, cores):
            sizes = {kernel: case_bytes(case, threads, kernel, caches, cores) for kernel in kernels}
            problem = next((size for size in sizes.values() if isinstance(size, str)), None)
            if problem:
                print("Left out: %s at %d thread%s: %s" % (case, threads, "" if threads == 1 else "s", problem))
                continue
            for kernel in kernels:
                for stores in stores_kinds:
                    rows.append((case, threads, kernel, stores))
                    state["bytes"][rows[-1]] = sizes[kernel]
    if not rows:
        print("sweep_compare.py: no row to run: no thread count of --threads fits the %d cores, or no case fits "
              "its caches" % cores, file=sys.stderr)
        return 2

    problem = likwid_works() if settings.likwid_runs else "not asked for"
    if problem:
        print("likwid-bench cannot run here (%s): the rows are held to the OpenMP loop alone" % problem)
    with open("/proc/cpuinfo") as file:
        model = next((line.split(":", 1)[1].strip() for line in file if line.startswith("model name")), "unknown")
    print("membw-sweep against the OpenMP loop (tight pairs) and likwid-bench (beside): %s, %d cores;\n"
          "%d pairs a round, up to %d rounds; spread: the median's 95 %% interval" %
          (model, cores, settings.pairs, comparison.MOST_ROUNDS))
    print("Caches: L1d %s, L2 %s, L3 %s%s; a cache case's working set (all of its kernel's arrays) is half a "
          "thread's share of its level" % (size_text(caches[1][0]), size_text(caches[2][0]), size_text(caches[3][0]),
                                           " shared by %d" % caches[3][1] if caches[3][1] > 1 else ""))
    print("\n%-6s %7s %-6s %-6s %9s %-7s %11s %11s %6s %-11s %11s %6s %-11s %5s  %s" % (
        "case", "threads", "kernel", "stores", "array", "width", "sweep MB/s", "OpenMP MB/s", "ratio", "spread", "likwid MB/s",
        "ratio", "spread", "pairs", "verdict"))
    sys.stdout.flush()

    data = {row: {"ours": [], "openmp": [], "paired": [], "likwid": []} for row in rows}
    out_of_time = comparison.deadline(settings.time_limit)

    def run_round(row, round_index):
        case, threads, kernel, stores = row
        got = data[row]
        step = max(1, settings.pairs // settings.likwid_runs) if settings.likwid_runs else 0
        label = "%s, %d thread%s, %s %s, round %d" % (case, threads, "" if threads == 1 else "s", kernel, stores,
                                                      round_index + 1)

        def after_pair(index, ours, theirs):
            comparison.progress("%s: pair %d of %d: %.0f / %.0f MB/s" % (
                label, index % settings.pairs + 1, settings.pairs, ours, theirs))
            # likwid-bench's kernel of the width membw-sweep ran last.
            test, arrays = likwid_test(kernel, stores, state["widths"][row][-1]) if not problem else (None, 0)
            if test and step and (index % settings.pairs) % step == step - 1 and \
                    len(got["likwid"]) < (round_index + 1) * settings.likwid_runs:
                got["likwid"].append(likwid_rate(test, threads, state["bytes"][row], arrays, RUN_SECONDS))
                got["paired"].append(ours)

        for ours, theirs in comparison.run_pairs(lambda: sweep_run(settings, row, state),
                                                 lambda: reference_run(settings, row, state),
                                                 settings.pairs, round_index * settings.pairs, after_pair):
            got["ours"].append(ours)
            got["openmp"].append(theirs)

    def figures(row):
        got = data[row]
        openmp = comparison.spread([o / t for o, t in zip(got["ours"], got["openmp"])])
        likwid = comparison.spread([o / t for o, t in zip(got["paired"], got["likwid"])]) if got["likwid"] else None
        return openmp, likwid

    def decide(row):
        target = target_of(row[0])
        openmp, likwid = figures(row)
        verdicts = [comparison.at_least(openmp[1], openmp[2], target)]
        if likwid:
            verdicts.append(comparison.at_least(likwid[1], likwid[2], target))
        return comparison.combined(verdicts)

    counts = {MET: 0, MISSED: 0, NOISE: 0, "not run": 0}
    try:
        for row in rows:
            if out_of_time():
                counts["not run"] += 1
                print("%-6s %7d %-6s %-6s %9s %-7s %s" % (row + (size_text(state["bytes"][row] // row[1]), "-",
                                                                  "not run: past the time limit")))
                continue
            verdict, _ = comparison.settle([row], run_round, decide, out_of_time=out_of_time)[row]
            counts[verdict] += 1
            print_row(row, state["bytes"][row], state["widths"][row], data[row], figures(row), verdict)
    except Failure as failure:
        print("sweep_compare: %s" % failure, file=sys.stderr)
        return 2
    print("\nRates: medians of the runs, MB/s (10^6 bytes/s). ratio: membw-sweep over the other, the median of the "
          "pairs' ratios\n(likwid-bench: of its runs, each against the membw-sweep run of the pair before it); "
          "spread: that median's\n95 %% confidence interval. Targets %.2f in memory, %.2f in the caches, decided "
          "outside the spread.\nwidth: membw-sweep's loops, the one of most of the row's runs (+: not all)." % (
              MEMORY_TARGET, CACHE_TARGET))
    print("Rows: %d met, %d missed, %d within noise%s" % (counts[MET], counts[MISSED], counts[NOISE],
                                                         ", %d not run" % counts["not run"] if counts["not run"]
                                                         else ""))
    return 1 if counts[MISSED] else 0


def width_text(widths):
    """The width most of a row's runs took, + where some took another."""
    most = max(sorted(set(widths)), key=widths.count)
    return most + ("+" if len(set(widths)) > 1 else "")


def print_row(row, bytes_each, widths, got, figures, verdict):
    openmp, likwid = figures
    median = comparison.median
    shown = verdict if verdict != MET else "ok"
    print("%-6s %7d %-6s %-6s %9s %-7s %11.0f %11.0f %6.3f %-11s %11s %6s %-11s %5d  %s" % (
        row + (size_text(bytes_each // row[1]), width_text(widths), median(got["ours"]), median(got["openmp"]), openmp[0], comparison.interval_text(openmp[1], openmp[2]),
               "%.0f" % median(got["likwid"]) if likwid else "-", "%.3f" % likwid[0] if likwid else "-",
               comparison.interval_text(likwid[1], likwid[2]) if likwid else "-", len(got["ours"]), shown)))
    sys.stdout.flush()


if __name__ == "__main__":
    sys.exit(main())
