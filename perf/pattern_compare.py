#!/usr/bin/env python3
"""membw-sweep's access patterns against likwid-bench and loops written
here (membw_pattern_reference: OpenMP, -O3 -march=native), side by side in
one run.

  pattern_compare.py --sweep PROGRAM --reference PROGRAM [--rounds N] [--cases LIST] [--patterns LIST]

Read and Copy, plain stores, at membw-sweep's widest vector width:

  reverse    against the OpenMP loop walking backward and likwid-bench's
             sum/copy (forward: likwid-bench walks only forward)
  stride:8   one element per cache line, against the OpenMP strided loop
             and likwid-bench's sum/copy, all as lines per second: each
             side's rate times the cache line's 8 elements over the
             elements it counts per line (membw-sweep's lines_per_access),
             so that a stride of a line is held to what forward costs per
             line (likwid-bench's -w stride places threads' chunks; it has
             no stride between elements)
  random     lines in a random order through an index, against the OpenMP
             gather loop over the same kind of index (its 4 bytes per line
             counted on both sides)

in these cases: 1 thread and all cores, each in the caches (128 KiB of each
array per thread) and in memory (1 GiB arrays).

Each round runs, for every case and pattern, membw-sweep and the OpenMP
loop back to back (a tight pair: the order A B, the next round B A), and
likwid-bench once per case beside them; a round's ratio is membw-sweep's
over the best of the others in that round, and the median of the rounds'
ratios is reported with its spread and decided by perf/comparison.py's
method (a case with a row within noise runs another --rounds, up to three
times). Target: 0.90 of the best other. --patterns and --cases run only some cells.

Exit status: 0 every target met, 1 one missed, 2 a program could not be run
or read.
"""

import argparse
import json
import os
import shutil
import statistics
import sys

import comparison
from comparison import (KIB, LIKWID_MATCHES, LIKWID_SUFFIX, Failure, checked_document, checked_likwid_test, likwid_rate,
                        run)

GIB = 1024 * 1024 * 1024
RUN_SECONDS = 1800  # a run still going by then is hung
TARGET = 0.90
PATTERNS = ["reverse", "stride:8", "random"]
KERNELS = ["Read", "Copy"]  # held, plain, to likwid-bench's match (comparison.LIKWID_MATCHES)


def line_factor(pattern):
    """Bytes of the lines pulled in over the bytes counted: a stride of N
    elements counts 8 bytes of each element touched, which pulls min(N, 8)
    eighths of a 64-byte line."""
    if pattern.startswith("stride:"):
        return float(min(int(pattern.split(":")[1]), 8))
    return 1.0


def sweep_rates(settings, threads, array_bytes, pattern):
    parsed = checked_document(run([settings.sweep, "-t", str(threads), "-b", "spread", "-s", str(array_bytes),
                                   "--kernels", "read,copy", "--pattern", pattern, "-r", str(comparison.WINDOWS), "--json", "-"],
                                  timeout=RUN_SECONDS), "membw-sweep")
    rates = {}
    for record in parsed["results"]:
        rates[(record["kernel"], record["pattern"])] = record["best_rate_mbs"] * line_factor(record["pattern"])
    return rates


def widest_width(settings):
    """The widest vector width membw-sweep runs here (the one it picks),
    whose likwid-bench kernels are the forward references."""
    try:
        widths = json.loads(run([settings.sweep, "--list", "widths"], timeout=RUN_SECONDS))["widths"]
    except (ValueError, KeyError, TypeError) as error:
        raise Failure("membw-sweep --list widths wrote no JSON: %s" % error)
    running = [width for width in widths if width["runs"]]
    if not running:
        raise Failure("membw-sweep runs no vector width here")
    return max(running, key=lambda width: width["vector_bytes"])["name"]


def reference_rates(settings, threads, array_bytes, pattern):
    environment = {"OMP_NUM_THREADS": str(threads), "OMP_PROC_BIND": "spread", "OMP_PLACES": "cores",
                   "OMP_WAIT_POLICY": "active"}
    parsed = checked_document(run([settings.reference, "--threads", str(threads), "--array-bytes",
                                   str(array_bytes), "--pattern", pattern, "--reps", str(comparison.WINDOWS)], environment,
                                  timeout=RUN_SECONDS), "membw_pattern_reference")
    return {(record["kernel"], pattern): record["best_rate_mbs"] * line_factor(pattern)
            for record in parsed["results"]}


def likwid_rates(threads, array_bytes, isa):
    # Forward, every line: what reverse and a stride of a line are held to.
    rates = {}
    for kernel in KERNELS:
        test, _, arrays, flops = LIKWID_MATCHES[kernel]
        named = checked_likwid_test(test + LIKWID_SUFFIX.get(isa, ""), arrays, flops)
        rate = likwid_rate(named, threads, array_bytes, arrays, RUN_SECONDS)
        for pattern in ("reverse", "stride:8"):
            rates[(kernel, pattern)] = rate
    return rates


def likwid_problem():
    if shutil.which("likwid-bench") is None:
        return "likwid-bench is not installed"
    try:
        likwid_rate("sum", 1, 16 * KIB, 1, RUN_SECONDS)
    except Failure as failure:
        return str(failure)
    return None


def verdict(ratios):
    return comparison.at_least(*comparison.spread(ratios)[1:], TARGET)


def main():
    parser = argparse.ArgumentParser(description="membw-sweep's patterns against likwid-bench and OpenMP loops")
    parser.add_argument("--sweep", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--rounds", type=int, default=comparison.PAIRS, help="pairs per round (perf/comparison.py)")
    parser.add_argument("--cases", default="1:cache,all:cache,1:memory,all:memory",
                        help="THREADS:LEVEL, comma-separated: THREADS a count or all (the allowed cores), LEVEL "
                             "cache (128 KiB of each array a thread) or memory (1 GiB arrays); default %(default)s")
    parser.add_argument("--patterns", default=",".join(PATTERNS), help="some of %(default)s")
    settings = parser.parse_args()
    patterns = settings.patterns.split(",")
    if not set(patterns) <= set(PATTERNS):
        parser.error("--patterns takes some of " + ",".join(PATTERNS))
    if settings.rounds < 1:
        parser.error("--rounds takes a count of 1 or more")
    cores = len(os.sched_getaffinity(0))
    cases = []
    for case in settings.cases.split(","):
        threads, _, level = case.partition(":")
        if not (threads == "all" or threads.isdigit() and 1 <= int(threads) <= cores) or level not in ("cache", "memory"):
            parser.error("--cases: %r is no THREADS:LEVEL (THREADS 1 to %d or all, LEVEL cache or memory)"
                         % (case, cores))
        threads = cores if threads == "all" else int(threads)
        cases.append((threads, level, 128 * KIB * threads if level == "cache" else GIB))
    problem = likwid_problem()
    if problem:
        print("likwid-bench cannot run here (%s): reverse and stride are held to the OpenMP loops alone" % problem)
    print("membw-sweep's patterns against the OpenMP loops and likwid-bench: %d cores; %d rounds of tight "
          "pairs, A B then B A" % (cores, settings.rounds))
    ratios = {}  # (case, kernel, pattern) -> [ratio per round]
    rates = {}  # the same -> [(sweep, openmp, likwid) per round]
    try:
        isa = widest_width(settings)
        for round_number in range(settings.rounds * comparison.MOST_ROUNDS):  # a case within noise: again
            if round_number and round_number % settings.rounds == 0:
                cases = [c for c in cases
                         if any(verdict(v) == comparison.NOISE for k, v in ratios.items() if k[0] == c[:2])]
            for threads, level, array_bytes in cases:
                case = (threads, level)
                forward = {}
                if not problem and any(pattern in ("reverse", "stride:8") for pattern in patterns):
                    forward = likwid_rates(threads, array_bytes, isa)
                for pattern in patterns:
                    sweep, openmp = {}, {}
                    for turn in ("sweep", "openmp") if round_number % 2 == 0 else ("openmp", "sweep"):
                        if turn == "sweep":
                            sweep = sweep_rates(settings, threads, array_bytes, pattern)
                        else:
                            openmp = reference_rates(settings, threads, array_bytes, pattern)
                    for key, rate in sweep.items():
                        theirs = [other[key] for other in (openmp, forward) if key in other]
                        ratios.setdefault((case,) + key, []).append(rate / max(theirs))
                        rates.setdefault((case,) + key, []).append((rate, openmp.get(key), forward.get(key)))
    except Failure as failure:
        print("pattern_compare: %s" % failure, file=sys.stderr)
        return 2

    print("%-8s %-7s %-5s %-9s %12s %12s %12s %7s %-11s %s" % ("threads", "level", "kernel", "pattern",
                                                               "membw-sweep", "OpenMP", "likwid", "ratio", "spread",
                                                               "verdict"))
    missed = 0
    for (case, kernel, pattern), values in sorted(ratios.items()):
        median, low, high = comparison.spread(values)
        figures = rates[(case, kernel, pattern)]
        column = lambda i: statistics.median([f[i] for f in figures if f[i] is not None]) \
            if any(f[i] is not None for f in figures) else float("nan")
        missed += verdict(values) == comparison.MISSED
        print("%-8d %-7s %-5s %-9s %12.1f %12.1f %12.1f %7.3f %-11s %s" % (
            case[0], case[1], kernel, pattern, column(0), column(1), column(2), median,
            comparison.interval_text(low, high), verdict(values)))
    print("MB/s (stride:8 as cache lines of 64 bytes per second); ratio: median over the rounds of membw-sweep's "
          "rate over the best other's in the same round; spread: its 95 % interval")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
