"""What the benchmarks that hold membw's programs to other programs share:
running a program, reading a JSON result whose arrays' check passed, one
likwid-bench rate, and the method every comparison decides by.

The method, the same in every comparison (perf/pairs.h holds the same rule
for the benchmarks in C++):

- Tight adjacent pairs: the two sides run in the order A B, B A, A B, ...
  (A B B A A B ...), each run short (a best of a few short windows), and
  every pair gives one ratio, ours over theirs. Whatever else the machine
  does at a moment weighs on both runs of a pair alike.
- A row's figure is the median of its per-pair ratios; its spread is the
  distribution-free confidence interval of that median: the order
  statistics x(k) and x(n+1-k) of the n sorted ratios, k the largest for
  which at least CONFIDENCE of the medians lie between them (for n = 12,
  x(3) to x(10), 96 %; for n = 6 the whole range, 97 %). Fewer than 6
  values give no 95 % interval: the spread is then unbounded and the row
  within noise. It says where the median could be.
- A target is decided only where the spread lies wholly on one side of it:
  met, or missed. A spread that holds the target is "within noise": the
  row runs another round of pairs (its ratios pooled), up to MOST_ROUNDS
  rounds in all, and is then reported within noise, never met or missed.
"""

import json
import math
import os
import re
import subprocess
import sys
import time

KIB = 1024
LIKWID_SUFFIX = {"sse2": "_sse", "avx2": "_avx", "avx512": "_avx512"}

# Each kernel's likwid-bench match (plain, nt; None where likwid-bench has
# none), its arrays and its floating-point operations an element: a match
# must do the same work (Read, a sum, is held to likwid-bench's sum, not to
# its load, which adds nothing).
LIKWID_MATCHES = {
    "Copy": ("copy", "copy_mem", 2, 0),
    "Scale": (None, None, 2, 1),
    "Add": (None, None, 3, 1),
    "Triad": ("stream", "stream_mem", 3, 2),
    "Read": ("sum", "sum", 1, 1),
    "Write": ("store", "store_mem", 1, 0),
    "Update": ("daxpy", "daxpy_mem", 2, 2),
}


class Failure(Exception):
    pass


def run(arguments, environment=None, timeout=3600):
    env = dict(os.environ)
    env.update(environment or {})
    try:
        result = subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                universal_newlines=True, timeout=timeout)
    except OSError as error:
        raise Failure("cannot start %s: %s" % (arguments[0], error))
    if result.returncode != 0:
        raise Failure("%s ended with status %d: %s" % (" ".join(arguments), result.returncode,
                                                       result.stderr.strip()[-400:]))
    return result.stdout


def checked_document(text, program):
    """The JSON document program wrote, whose arrays' check passed."""
    try:
        document = json.loads(text)
    except ValueError as error:
        raise Failure("%s wrote no JSON: %s" % (program, error))
    if document.get("check") != "passed":
        raise Failure(program + ": the arrays' check failed")
    return document


def likwid_mismatch(description, arrays, flops):
    """Why the test likwid-bench -l described in description does other
    work than a kernel of arrays arrays and flops floating-point operations
    an element, or None: a match that only loads where the kernel also adds
    would hold the kernel to a lighter task."""
    found = {}
    for key, name in (("streams", "Number of streams"), ("flops", "Flops per element")):
        line = re.search(r"^%s:\s*([0-9]+)" % name, description, re.M)
        if not line:
            return "likwid-bench -l printed no \"%s\"" % name
        found[key] = int(line.group(1))
    if (found["streams"], found["flops"]) != (arrays, flops):
        return "it has %d streams and %d flops an element, the kernel %d arrays and %d flops" % (
            found["streams"], found["flops"], arrays, flops)
    return None


_CHECKED_LIKWID_TESTS = set()


def checked_likwid_test(test, arrays, flops, timeout=60):
    """test, once likwid-bench -l has shown that it does the kernel's work;
    Failure otherwise."""
    if test not in _CHECKED_LIKWID_TESTS:
        problem = likwid_mismatch(run(["likwid-bench", "-l", test], timeout=timeout), arrays, flops)
        if problem:
            raise Failure("likwid-bench's %s is no match for the kernel: %s" % (test, problem))
        _CHECKED_LIKWID_TESTS.add(test)
    return test


def likwid_rate(test, threads, array_bytes, arrays, timeout=3600):
    """likwid-bench's MByte/s for test over arrays arrays of array_bytes.
    likwid-bench finds its own number of passes: one given with -i counts
    its threads' start in the time, which in the caches cuts its rate by up
    to nine tenths. It takes the working set of all the arrays together, in
    kB (1000 bytes)."""
    kilobytes = array_bytes * arrays // 1000
    text = run(["likwid-bench", "-t", test, "-w", "N:%dkB:%d" % (kilobytes, threads)], timeout=timeout)
    found = re.search(r"^MByte/s:\s+([0-9.]+)", text, re.M)
    if not found:
        raise Failure("likwid-bench -t %s printed no MByte/s" % test)
    return float(found.group(1))


# ---- The method ------------------------------------------------------------

PAIRS = 12  # pairs per row and round
WINDOWS = 8  # timed windows a run, its best counting
MOST_ROUNDS = 3  # rounds a row within noise runs in all
CONFIDENCE = 0.95  # of the median's interval
MET, MISSED, NOISE = "met", "MISSED", "within noise"


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    if n == 0:
        raise ValueError("the median of nothing")
    return ordered[n // 2] if n % 2 else 0.5 * (ordered[n // 2 - 1] + ordered[n // 2])


def interval_rank(n, confidence=CONFIDENCE):
    """The rank k (1-based) of the order statistics x(k), x(n+1-k) that hold
    the median with at least confidence: 1 - 2 P(Binomial(n, 1/2) < k); 0
    when no k reaches it."""
    best = 0
    below = 0.0  # P(B <= k - 1)
    for k in range(1, n // 2 + 1):
        below += math.comb(n, k - 1) / 2.0 ** n
        if 1.0 - 2.0 * below >= confidence:
            best = k
        else:
            break
    return best


def spread(values):
    """(median, low, high): the values' median and its confidence interval,
    unbounded (-inf, inf) when there are too few values for one."""
    ordered = sorted(values)
    k = interval_rank(len(ordered))
    if k == 0:
        return median(ordered), -math.inf, math.inf
    return median(ordered), ordered[k - 1], ordered[len(ordered) - k]


def at_least(low, high, target):
    """Met when the whole spread is at or above target, missed when all of
    it is below, otherwise within noise."""
    if low >= target:
        return MET
    if high < target:
        return MISSED
    return NOISE


def at_most(low, high, target):
    if high <= target:
        return MET
    if low > target:
        return MISSED
    return NOISE


def within(low, high, least, most):
    """For a band [least, most]: met when the spread lies inside it, missed
    when it lies wholly outside."""
    if low >= least and high <= most:
        return MET
    if high < least or low > most:
        return MISSED
    return NOISE


def combined(verdicts):
    """A row held to several targets: missed when one is missed, met when
    all are met, otherwise within noise."""
    verdicts = list(verdicts)
    if MISSED in verdicts:
        return MISSED
    if all(verdict == MET for verdict in verdicts):
        return MET
    return NOISE


def pair_order(index):
    """Whether pair index (0-based) runs A first: A B, B A, A B, ..."""
    return index % 2 == 0


def run_pairs(first, second, pairs, start=0, after_pair=None):
    """pairs tight adjacent pairs of first() and second() (each returning a
    rate, higher faster), numbered on from start; after_pair(index, ours,
    theirs) runs after each. Returns [(ours, theirs)]."""
    measured = []
    for index in range(start, start + pairs):
        if pair_order(index):
            ours = first()
            theirs = second()
        else:
            theirs = second()
            ours = first()
        measured.append((ours, theirs))
        if after_pair is not None:
            after_pair(index, ours, theirs)
    return measured


def settle(rows, run_round, decide, most_rounds=MOST_ROUNDS, out_of_time=lambda: False):
    """Runs run_round(row, round_index) for every row, then again for the
    rows decide(row) finds within noise, up to most_rounds rounds in all
    (and no new round once out_of_time()). Returns {row: (verdict,
    rounds)}."""
    outcome = {}
    for row in rows:
        rounds = 0
        verdict = NOISE
        while verdict == NOISE and rounds < most_rounds and not (rounds and out_of_time()):
            run_round(row, rounds)
            rounds += 1
            verdict = decide(row)
        outcome[row] = (verdict, rounds)
    return outcome


def progress(text):
    print(text, file=sys.stderr, flush=True)


def interval_text(low, high):
    return "%.3f-%.3f" % (low, high) if math.isfinite(high) else "too few"


def deadline(minutes):
    """The bound on a whole comparison's time, as a test: true once minutes
    have passed from now."""
    end = time.monotonic() + 60.0 * minutes
    return lambda: time.monotonic() >= end
