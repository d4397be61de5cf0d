#!/usr/bin/env python3
"""The benchmarks' method (perf/comparison.py): the median's interval, the
verdicts and the rounds of a row within noise, on made-up pair ratios;
nothing here is timed."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "perf"))
import comparison  # noqa: E402
import pattern_compare  # noqa: E402
import sweep_compare  # noqa: E402
from comparison import MET, MISSED, NOISE  # noqa: E402


class Interval(unittest.TestCase):
    def test_order_statistics_hold_the_median_at_95_percent(self):
        # n: the rank k of x(k), x(n+1-k); 0 where no interval reaches 95 %.
        for n, k in ((1, 0), (5, 0), (6, 1), (8, 1), (9, 2), (12, 3), (24, 7), (36, 12)):
            self.assertEqual(comparison.interval_rank(n), k, n)

    def test_spread_of_twelve_ratios_is_their_third_and_tenth(self):
        ratios = [1.00, 0.91, 1.04, 0.99, 0.97, 1.30, 0.96, 0.98, 1.01, 0.60, 1.02, 0.95]
        self.assertEqual(comparison.spread(ratios), (0.985, 0.95, 1.02))

    def test_an_outlying_pair_moves_neither_median_nor_interval(self):
        ratios = [0.98, 0.99, 1.00, 1.01, 1.02, 0.97, 0.99, 1.00, 1.01, 0.98, 1.00, 0.99]
        disturbed = ratios[:-1] + [0.2]
        self.assertEqual(comparison.spread(ratios)[1:], comparison.spread(disturbed)[1:])


class Verdicts(unittest.TestCase):
    def test_each_verdict_from_made_up_pairs(self):
        # (ratios, target, verdict)
        for ratios, verdict in (
                ([0.96, 0.97, 0.98, 0.99, 1.00, 1.01, 0.97, 0.98, 0.99, 1.00, 0.96, 1.02], MET),
                ([0.90, 0.91, 0.92, 0.93, 0.94, 0.89, 0.91, 0.92, 0.93, 0.90, 0.96, 0.99], MISSED),
                ([0.93, 0.94, 0.95, 0.96, 0.97, 0.98, 0.94, 0.95, 0.96, 0.97, 0.93, 0.98], NOISE),
                # the median alone above the target, its interval not: undecided
                ([0.80, 0.85, 0.90, 0.96, 0.97, 0.98, 0.99, 1.00, 0.96, 0.92, 0.99, 1.00], NOISE),
                # every ratio but the lowest two above: still met
                ([0.50, 0.60, 0.95, 0.96, 0.97, 0.98, 0.99, 1.00, 0.96, 0.97, 0.99, 1.00], MET)):
            median, low, high = comparison.spread(ratios)
            self.assertEqual(comparison.at_least(low, high, 0.95), verdict, ratios)

    def test_too_few_pairs_decide_nothing(self):
        # Five ratios far above the target, or far below: no 95 % interval yet.
        for ratios in ([1.5] * 5, [0.5] * 5):
            median, low, high = comparison.spread(ratios)
            self.assertEqual(comparison.at_least(low, high, 0.95), NOISE, ratios)
            self.assertEqual(comparison.within(low, high, 0.95, 1.05), NOISE, ratios)
        self.assertEqual(comparison.at_least(*comparison.spread([1.5] * 6)[1:], 0.95), MET)

    def test_at_most_and_a_band(self):
        self.assertEqual(comparison.at_most(1.05, 1.15, 1.2), MET)
        self.assertEqual(comparison.at_most(1.21, 1.30, 1.2), MISSED)
        self.assertEqual(comparison.at_most(1.15, 1.25, 1.2), NOISE)
        for low, high, verdict in ((0.97, 1.04, MET), (1.06, 1.10, MISSED), (0.80, 0.94, MISSED),
                                   (0.93, 1.01, NOISE), (1.02, 1.07, NOISE)):
            self.assertEqual(comparison.within(low, high, 0.95, 1.05), verdict, (low, high))

    def test_a_row_held_to_two_peers(self):
        for verdicts, verdict in (([MET, MET], MET), ([MET, MISSED], MISSED), ([NOISE, MISSED], MISSED),
                                  ([MET, NOISE], NOISE), ([MET], MET)):
            self.assertEqual(comparison.combined(verdicts), verdict, verdicts)


class Rounds(unittest.TestCase):
    """settle on rows whose rounds give made-up ratios."""

    TARGET = 0.95

    def settled(self, ratios_by_round, most_rounds=comparison.MOST_ROUNDS, out_of_time=lambda: False):
        pooled = {row: [] for row in ratios_by_round}

        def run_round(row, index):
            pooled[row].extend(ratios_by_round[row][index])

        def decide(row):
            _, low, high = comparison.spread(pooled[row])
            return comparison.at_least(low, high, self.TARGET)

        return comparison.settle(list(ratios_by_round), run_round, decide, most_rounds, out_of_time)

    def test_decided_rows_run_once_and_noisy_rows_up_to_the_bound(self):
        met = [0.98, 0.99, 1.00, 1.01] * 3
        missed = [0.90, 0.91, 0.92, 0.93] * 3
        noisy = [0.92, 0.94, 0.96, 0.98] * 3
        later_met = [0.97, 0.98, 0.99, 1.00] * 3
        outcome = self.settled({"met": [met], "missed": [missed], "noisy": [noisy, noisy, noisy, met],
                                "settles in round 2": [noisy, later_met, later_met]})
        self.assertEqual(outcome["met"], (MET, 1))
        self.assertEqual(outcome["missed"], (MISSED, 1))
        self.assertEqual(outcome["noisy"], (NOISE, 3))  # never the fourth round
        self.assertEqual(outcome["settles in round 2"], (MET, 2))

    def test_no_round_after_the_time_limit(self):
        noisy = [0.92, 0.94, 0.96, 0.98] * 3
        outcome = self.settled({"row": [noisy, noisy, noisy]}, out_of_time=lambda: True)
        self.assertEqual(outcome["row"], (NOISE, 1))

    def test_pairs_alternate_which_side_runs_first(self):
        order = []
        measured = comparison.run_pairs(lambda: order.append("A") or 2.0, lambda: order.append("B") or 1.0, 3, 0)
        self.assertEqual("".join(order), "ABBAAB")
        self.assertEqual(measured, [(2.0, 1.0)] * 3)
        order.clear()
        comparison.run_pairs(lambda: order.append("A") or 2.0, lambda: order.append("B") or 1.0, 2, 3)
        self.assertEqual("".join(order), "BAAB")  # a later round goes on with the alternation


class CaseSizes(unittest.TestCase):
    KIB, MIB = 1024, 1024 * 1024

    def test_every_kernels_working_set_is_half_its_level(self):
        # 32 KiB L1d and 512 KiB L2 per core, 32 MiB L3 shared by 15 cores.
        caches = {1: (32 * self.KIB, 1), 2: (512 * self.KIB, 1), 3: (32 * self.MIB, 15)}
        # (case, threads, kernel, bytes of each array, all threads together)
        for case, threads, kernel, expected in (
                ("L1", 1, "Copy", 8 * self.KIB),  # two arrays of 8 KiB: 16 of 32 KiB
                ("L1", 1, "Triad", 5 * self.KIB),  # three of 5 KiB (5461 bytes down to whole steps)
                ("L1", 8, "Read", 8 * 16 * self.KIB),  # per core, whatever the threads
                ("L2", 15, "Update", 15 * 128 * self.KIB),
                ("L3", 1, "Copy", 8 * self.MIB),  # the L3 is the one thread's alone
                ("L3", 15, "Copy", 15 * 546 * self.KIB),  # a 15th of 32 MiB each, halved, in two
                ("memory", 15, "Triad", 1024 * self.MIB)):
            self.assertEqual(sweep_compare.case_bytes(case, threads, kernel, caches, 15), expected,
                             (case, threads, kernel))

    def test_a_case_that_would_time_the_level_below_is_left_out(self):
        # 8 MiB of L3 shared by 32 cores of 512 KiB L2: at 32 threads a
        # thread's half share, 128 KiB, is less than its L2.
        caches = {1: (32 * self.KIB, 1), 2: (512 * self.KIB, 1), 3: (8 * self.MIB, 32)}
        reason = sweep_compare.case_bytes("L3", 32, "Copy", caches, 32)
        self.assertIsInstance(reason, str)
        self.assertIn("less than twice its L2", reason)
        self.assertEqual(sweep_compare.case_bytes("L3", 1, "Copy", caches, 32), 2 * self.MIB)
        # memory: 4 times every L3 together when that is more than 1 GiB
        caches[3] = (512 * self.MIB, 8)
        self.assertEqual(sweep_compare.case_bytes("memory", 32, "Copy", caches, 32), 8 * 1024 * self.MIB)


class LikwidMatches(unittest.TestCase):
    # What likwid-bench 5.2 -l prints of each test (the lines read), by the
    # test's name without its width.
    DESCRIPTIONS = {test: "Name: %s_avx\nNumber of streams: %d\nLoop stride: 16\nFlops per element: %d\n" % (
        test, streams, flops) for test, streams, flops in (
            ("copy", 2, 0), ("copy_mem", 2, 0), ("stream", 3, 2), ("stream_mem", 3, 2), ("sum", 1, 1),
            ("load", 1, 0), ("store", 1, 0), ("store_mem", 1, 0), ("daxpy", 2, 2), ("daxpy_mem", 2, 2))}
    # Each kernel's arrays and floating-point operations an element, from
    # its formula: Read, "sum of a", adds every element.
    WORK = {"Copy": (2, 0), "Triad": (3, 2), "Read": (1, 1), "Write": (1, 0), "Update": (2, 2)}

    def test_every_match_does_its_kernels_work(self):
        matches = [(kernel, test) for kernel, (plain, nt, _, _) in comparison.LIKWID_MATCHES.items()
                   for test in (plain, nt) if test]
        self.assertLessEqual(set(pattern_compare.KERNELS), {kernel for kernel, _ in matches})
        self.assertEqual({kernel for kernel, _ in matches}, set(self.WORK))
        for kernel, test in matches:
            self.assertIsNone(comparison.likwid_mismatch(self.DESCRIPTIONS[test], *self.WORK[kernel]),
                              (kernel, test))

    def test_a_lighter_or_unreadable_test_is_refused(self):
        self.assertIn("1 streams and 0 flops an element, the kernel 1 arrays and 1 flops",
                      comparison.likwid_mismatch(self.DESCRIPTIONS["load"], 1, 1))
        self.assertIn("no \"Flops per element\"",
                      comparison.likwid_mismatch("Name: copy_avx\nNumber of streams: 2\n", 2, 0))



class Arguments(unittest.TestCase):
    def test_a_bad_case_is_a_usage_line_not_a_traceback(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "perf", "pattern_compare.py")
        for arguments, said in ((["--cases", "L1"], "--cases: 'L1' is no THREADS:LEVEL"),
                                (["--cases", "1:L1"], "--cases: '1:L1' is no THREADS:LEVEL"),
                                (["--cases", "0:cache"], "--cases: '0:cache' is no THREADS:LEVEL"),
                                (["--rounds", "0"], "--rounds takes a count of 1 or more")):
            with self.subTest(arguments):
                result = subprocess.run([sys.executable, script, "--sweep", "/bin/false", "--reference", "/bin/false",
                                         *arguments], capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertTrue(result.stderr.startswith("usage: "), result.stderr)
                self.assertIn("error: " + said, result.stderr)
                self.assertNotIn("Traceback", result.stderr)

if __name__ == "__main__":
    unittest.main()
