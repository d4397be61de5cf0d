"""The real program under scripted clocks. A small library put in front of the
C library with LD_PRELOAD answers every clock_gettime(CLOCK_REALTIME) with
the next time of a chosen schedule (and stands still after the last), so the
real clock path runs: clock_gettime, then localtime_r under the TZ given.
The whole report is compared byte for byte with one worked out here from the
rules of the run: the clock readings, the probe, the statistics, the index-
order checksums of the real arrays, and the rendering of every number."""

import functools
import itertools
import math
import operator
import os
import random
import re
import shutil
import subprocess
import tempfile
import unittest

from processes import BUILD
from report_test import DEFAULT_CONFIGURATION, configuration  # noqa: E402

# membw with the fine clock and small arrays, built with the tests.
FINE_CLOCK_PROGRAM = os.path.join(BUILD, "tests", "membw_fine_clock")

SCRIPTED_CLOCK_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long sec[4096], nsec[4096];
static int count, used;

__attribute__((constructor)) static void load(void) {
    FILE *f = fopen(getenv("SCRIPTED_CLOCK"), "r");
    if (!f) abort();
    while (count < 4096 && fscanf(f, "%lld %lld", &sec[count], &nsec[count]) == 2) count++;
    fclose(f);
    if (count == 0) abort();
}

int clock_gettime(clockid_t id, struct timespec *ts) {
    if (id != CLOCK_REALTIME) {
        int (*real)(clockid_t, struct timespec *) =
            (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
        return real(id, ts);
    }
    int i = used < count ? used++ : count - 1;
    ts->tv_sec = sec[i];
    ts->tv_nsec = nsec[i];
    return 0;
}
"""

MS = 1_000_000  # nanoseconds
DAY = 86400
EPOCH_DAY = 20809 * DAY  # some UTC midnight
HUNDREDTH = 0.009999999776482582  # 0.01 in single precision


def epoch_ns(h, m, s, ms, east_minutes=0):
    """The instant that is h:m:s.ms local time in a zone east_minutes ahead of UTC."""
    return (EPOCH_DAY + 3600 * h + 60 * m + s - 60 * east_minutes) * 10**9 + ms * MS


def steady(start, step_ms, readings):
    return [start + i * step_ms * MS for i in range(readings)]


# ---- the report worked out from the rules -----------------------------------

def second(t_ns, east_minutes, clock="hundredths"):
    seconds, ns = divmod(t_ns, 10**9)
    local = (seconds + 60 * east_minutes) % DAY
    h, m, s = local // 3600, local // 60 % 60, local % 60
    if clock == "fine":
        return float(60 * m + 3600 * h + s) + ns / 10**9  # the quotient correctly rounded, as in C
    return float(60 * m + 3600 * h + s) + (ns // MS // 10) * HUNDREDTH


def elapsed(earlier, later):
    d = later - earlier
    return d + 86400.0 if d < 0 else d


def nearest(x):
    if math.isnan(x) or math.isinf(x):
        return -2**31
    n = math.trunc(x + 0.5) if x > 0 else math.trunc(x - 0.5) if x < 0 else 0
    return n if -2**31 <= n < 2**31 else -2**31


def fixed_10_4(x):
    if math.isinf(x):
        return " Infinity " if x > 0 else " -Infinity"
    text = "%.4f" % x  # correctly rounded from the exact binary value
    if text == "-0.0000":
        text = "0.0000"
    return "*" * 10 if len(text) > 10 else text.rjust(10)


def free_double(x):
    if x == 0:
        return "  0.000000000000000E+000"
    k = int(("%.14e" % abs(x)).split("e")[1]) + 1  # digits before the point at 15 digits
    if 0 <= k <= 15:
        text = "%.*f" % (15 - k, x) + ("." if k == 15 else "")
        return text.rjust(19) + " " * 5
    mantissa, exponent = ("%.15E" % x).split("E")
    return ("%sE%s%03d" % (mantissa, exponent[0], abs(int(exponent)))).rjust(24)


@functools.lru_cache(maxsize=None)
def index_order_sum(value, n):
    return functools.reduce(operator.add, itertools.repeat(value, n), 0.0)


def expected_report(schedule, east_minutes, n, offset, ntimes, clock):
    readings = iter(schedule)

    def SECOND():
        return second(next(readings, schedule[-1]), east_minutes, clock)

    rule46, rule52 = "-" * 46, " " + "-" * 52
    lines = [rule46, " Double precision appears to have 16 digits of accuracy",
             " Assuming 8 bytes per DOUBLE PRECISION word", rule46,
             " Array size = %10d" % n, " Offset     = %10d" % offset,
             " The total memory requirement is %4d MB" % (8 * 3 * n // 1048576),
             " You are running each test %3d times" % ntimes, " The *best* time for each test is used", rule52]
    t = SECOND()
    t = elapsed(t, SECOND())

    t1 = SECOND()
    ticks = []
    while len(ticks) < 20:
        t2 = SECOND()
        if t2 != t1:
            ticks.append(t2)
            t1 = t2
    quantum = min([1000000] + [max(nearest(1.0e6 * elapsed(p, q)), 0) for p, q in zip(ticks, ticks[1:])])
    if quantum == 0:
        lines.append(" Your clock granularity appears to be less than one microsecond")
        quantum = 1
    t = 1.0e6 * t
    lines += [" Your clock granularity/precision appears to be %6d microseconds" % quantum,
              " The tests below will each take a time on the order ",
              " of %12d  microseconds" % nearest(t),
              "    (= %12d  clock ticks)" % nearest(t / quantum),
              " Increase the size of the arrays if this shows that",
              " you are not getting at least 20 clock ticks per test.", rule52,
              " WARNING -- The above is only a rough guideline.",
              " For best results, please be sure you know the", " precision of your system timer.", rule52,
              "Function     Rate (MB/s)  RMS time   Min time  Max time"]

    times = [[0.0] * 4 for _ in range(ntimes)]
    for k in range(ntimes):
        for j in range(4):
            s = SECOND()
            times[k][j] = elapsed(s, SECOND())
    for j, (label, per_index) in enumerate([("Copy:", 2), ("Scale:", 2), ("Add:", 3), ("Triad:", 3)]):
        column = [row[j] for row in times]
        squares = 0.0
        for x in column:
            squares += x * x
        rms = math.sqrt((1.0 / ntimes) * squares)
        best = min(column)
        rate = float(per_index * 8 * n) / (best * 1.0e6) if best > 0 else math.inf
        lines.append(label.ljust(11) + "  ".join(fixed_10_4(x) for x in (rate, rms, best, max(column))))

    # Every element ends as a = 2 x 15^ntimes, b = 6 x 15^(ntimes-1), c = 8 x 15^(ntimes-1).
    a, b, c = 2.0, 2.0, 0.0
    for _ in range(ntimes):
        c = a
        b = 3.0 * c
        c = a + b
        a = b + 3.0 * c
    for name, value in zip("abc", (a, b, c)):
        lines.append(" Sum of %s is = %s" % (name, free_double(index_order_sum(value, n))))
    return "".join(line + "\r\n" for line in lines).encode("ascii")


# ---- the schedules --------------------------------------------------------------

def irregular_schedule():
    # Steps of 0 to 45 ms and of a few seconds, from just before ten o'clock:
    # best times of zero, one, two and three hundredths.
    rnd = random.Random(7)
    t, schedule = epoch_ns(9, 59, 59, 503), []
    for _ in range(600):
        schedule.append(t + rnd.randrange(MS))  # sub-millisecond noise is dropped
        t += rnd.choice([rnd.randrange(0, 46), rnd.randrange(8, 46), rnd.randrange(1000, 9000)]) * MS
    return schedule


def midnight_schedule(east):
    # Local midnight inside the timing estimate, inside the clock probe and
    # inside one kernel run (the clock is set back before each phase).
    estimate = [epoch_ns(23, 59, 59, 995, east), epoch_ns(24, 0, 0, 5, east)]
    probe = steady(epoch_ns(23, 59, 59, 900, east), 10, 21)
    kernels = steady(epoch_ns(23, 59, 59, 760, east), 10, 80)  # readings 23 and 24 span it
    return estimate + probe + kernels


def fine_schedule():
    # Steps of 20 to 3000 microseconds with nanoseconds of noise, across a
    # change of the minute: the probe finds the smallest step, the kernels'
    # times are whatever the steps make them.
    rnd = random.Random(11)
    t, schedule = epoch_ns(17, 3, 59, 998), []
    for _ in range(600):
        schedule.append(t)
        t += rnd.randrange(20, 3000) * 1000 + rnd.randrange(-400, 400)
    return schedule


class ClockScheduleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = os.path.join(BUILD, "membw")
        cls.work = tempfile.mkdtemp()
        source = os.path.join(cls.work, "scripted_clock.c")
        with open(source, "w") as f:
            f.write(SCRIPTED_CLOCK_C)
        cls.library = os.path.join(cls.work, "scripted_clock.so")
        subprocess.run([shutil.which("cc") or "gcc", "-shared", "-fPIC", "-O2", "-o", cls.library, source, "-ldl"],
                       check=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def check(self, schedule, tz, east_minutes, program=None, clock=None):
        program = program or self.program
        clock = clock or configuration()[3]
        script = os.path.join(self.work, "schedule")
        with open(script, "w") as f:
            f.writelines("%d %d\n" % divmod(t, 10**9) for t in schedule)
        env = dict(os.environ, LD_PRELOAD=self.library, SCRIPTED_CLOCK=script, TZ=tz)
        result = subprocess.run([program], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=600)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")
        # The run's parameters as this build has them; the default build's are
        # checked by the report test.
        text = result.stdout.decode("ascii")
        n = int(re.search(r"\r\n Array size = (.{10})\r\n", text).group(1))
        offset = int(re.search(r"\r\n Offset     = (.{10})\r\n", text).group(1))
        ntimes = int(re.search(r"\r\n You are running each test (.{3}) times\r\n", text).group(1))
        expected = expected_report(schedule, east_minutes, n, offset, ntimes, clock).decode("ascii")
        # Compared as lists of the texts between CR LF pairs, which shows the
        # differing lines and still compares every byte.
        lines = text.split("\r\n")
        self.assertEqual(lines, expected.split("\r\n"))
        return lines

    # The lines pinned below are those of the default configuration; the
    # whole report is compared in any.
    def pinned(self):
        return configuration() == DEFAULT_CONFIGURATION

    def test_steady_hundredths_in_a_half_hour_zone(self):
        lines = self.check(steady(epoch_ns(13, 45, 7, 890, 210), 10, 200), "XYZ-3:30", 210)
        if not self.pinned():
            return
        self.assertEqual(lines[10], " Your clock granularity/precision appears to be  10000 microseconds")
        self.assertEqual(lines[22], "Copy:      30241.9751      0.0100      0.0100      0.0100")

    def test_irregular_steps(self):
        lines = self.check(irregular_schedule(), "UTC0", 0)
        if self.pinned():
            self.assertEqual(lines[22], "Copy:      10080.6584      4.2345      0.0300      7.8400")

    def test_midnight_in_the_estimate_the_probe_and_a_kernel(self):
        lines = self.check(midnight_schedule(180), "XYZ-3", 180)
        if self.pinned():
            self.assertEqual(lines[10], " Your clock granularity/precision appears to be  10000 microseconds")
            self.assertEqual(lines[12], " of        10000  microseconds")

    def test_clock_that_stops_after_the_probe(self):
        lines = self.check(steady(epoch_ns(6, 0, 0, 0), 10, 23), "UTC0", 0)
        if self.pinned():
            self.assertEqual(lines[25], "Triad:      Infinity       0.0000      0.0000      0.0000")


class FineClockScheduleTest(ClockScheduleTest):
    """The same schedules, and finer ones, through membw built with the fine
    clock."""
    def check(self, schedule, tz, east_minutes, program=None, clock=None):
        return super().check(schedule, tz, east_minutes, FINE_CLOCK_PROGRAM, "fine")

    def pinned(self):
        return False

    def test_sub_microsecond_steps(self):
        # Every reading 250 ns after the last: each step rounds to 0 us.
        start = epoch_ns(8, 30, 0, 0)
        lines = self.check([start + 250 * i for i in range(200)], "UTC0", 0)
        self.assertEqual(lines[10], " Your clock granularity appears to be less than one microsecond")
        self.assertEqual(lines[11], " Your clock granularity/precision appears to be      1 microseconds")
        self.assertEqual(lines[13], " of            0  microseconds")
        # 16 x 100000 bytes in 250 ns.
        self.assertEqual(lines[23], "Copy:      **********      0.0000      0.0000      0.0000")

    def test_microsecond_steps_and_rates(self):
        lines = self.check(fine_schedule(), "XYZ-5:45", 345)
        # The first two readings are 1872173 ns apart; the probe's smallest
        # step is 81 us; Copy's best time 99.815 us for 16 x 100000 bytes.
        self.assertEqual(lines[10], " Your clock granularity/precision appears to be     81 microseconds")
        self.assertEqual(lines[12:14], [" of         1872  microseconds", "    (=           23  clock ticks)"])
        self.assertEqual(lines[22], "Copy:      16029.6539      0.0017      0.0001      0.0029")


if __name__ == "__main__":
    unittest.main()
