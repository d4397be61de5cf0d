"""The real program's report: its 29 lines, their fixed texts and layout,
CR LF after every line, exit status 0 and a silent standard error; and a
build with other parameters, large enough to need 64-bit data addressing."""

import os
import re
import subprocess
import tempfile
import unittest

from processes import BUILD

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

RULE46 = "-" * 46
RULE52 = " " + "-" * 52
SUB_MICROSECOND = " Your clock granularity appears to be less than one microsecond"

DEFAULT_CONFIGURATION = (18901234, 0, 10, "hundredths")


def configuration():
    """N, OFFSET, NTIMES and the clock (hundredths or fine) of the build
    under test, as the build passes them; the defaults when run by hand."""
    words = os.environ.get("MEMBW_CONFIGURATION", "").split()
    if not words:
        return DEFAULT_CONFIGURATION
    n, offset, ntimes, clock = words
    return int(n), int(offset), int(ntimes), clock


def memory_mb(n):
    return 8 * 3 * n // 1048576


def run(program):
    result = subprocess.run([program], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    return result


def masked(line):
    """A report line with its measured numbers replaced by one mark."""
    line = re.sub(r"(?<![A-Za-z])(-?\d[\d.]*(E[-+]\d+)?|Infinity|NaN|\*+)", "#", line)
    return re.sub(r" +", " ", line)


def split_lines(test, data):
    test.assertTrue(data.endswith(b"\r\n"), "the report ends with CR LF")
    lines = data.split(b"\r\n")[:-1]
    for line in lines:
        test.assertNotIn(b"\r", line)
        test.assertNotIn(b"\n", line)
        test.assertTrue(all(0x20 <= byte < 0x7F for byte in line), line)
    return [line.decode("ascii") for line in lines]


def check_report(test, lines, n, ntimes, memory_mb, offset=0):
    """Checks a report; a clock finer than a microsecond adds a line before
    the granularity, which then is 1."""
    sub_microsecond = len(lines) > 10 and lines[10] == SUB_MICROSECOND
    if sub_microsecond:
        lines = lines[:10] + lines[11:]
    test.assertEqual(len(lines), 29, "\n".join(lines))
    expected = {
        0: RULE46,
        1: " Double precision appears to have 16 digits of accuracy",
        2: " Assuming 8 bytes per DOUBLE PRECISION word",
        3: RULE46,
        4: " Array size = %10d" % n,
        5: " Offset     = %10d" % offset,
        6: " The total memory requirement is %4d MB" % memory_mb,
        7: " You are running each test %3d times" % ntimes,
        8: " The *best* time for each test is used",
        9: RULE52,
        11: " The tests below will each take a time on the order ",
        14: " Increase the size of the arrays if this shows that",
        15: " you are not getting at least 20 clock ticks per test.",
        16: RULE52,
        17: " WARNING -- The above is only a rough guideline.",
        18: " For best results, please be sure you know the",
        19: " precision of your system timer.",
        20: RULE52,
        21: "Function     Rate (MB/s)  RMS time   Min time  Max time",
    }
    for index, text in expected.items():
        test.assertEqual(lines[index], text, "line %d" % (index + 1))

    granularity = re.fullmatch(r" Your clock granularity/precision appears to be ([ \d]{6}) microseconds", lines[10])
    test.assertIsNotNone(granularity, lines[10])
    quantum = int(granularity.group(1))
    test.assertGreaterEqual(quantum, 1)
    if sub_microsecond:
        test.assertEqual(quantum, 1)
    estimate = re.fullmatch(r" of ([ \d-]{12})  microseconds", lines[12])
    test.assertIsNotNone(estimate, lines[12])
    ticks = re.fullmatch(r"    \(= ([ \d-]{12})  clock ticks\)", lines[13])
    test.assertIsNotNone(ticks, lines[13])
    test.assertEqual(int(ticks.group(1)), int(int(estimate.group(1)) / quantum + 0.5))

    bytes_per_index = {"Copy:": 16, "Scale:": 16, "Add:": 24, "Triad:": 24}
    for row, name in zip(lines[22:26], ["Copy:", "Scale:", "Add:", "Triad:"]):
        test.assertEqual(len(row), 57, row)
        test.assertEqual(row[:11], name.ljust(11))
        fields = [row[11:21], row[23:33], row[35:45], row[47:57]]
        test.assertEqual(row[21:23] + row[33:35] + row[45:47], "      ")
        for field in fields[1:]:
            test.assertRegex(field, r"^ *\d+\.\d{4}$")
        rms, minimum, maximum = (float(field) for field in fields[1:])
        test.assertLessEqual(minimum, rms + 1e-4)
        test.assertLessEqual(rms, maximum + 1e-4)
        if minimum > 0:
            rate = float(fields[0])
            expected_rate = bytes_per_index[name] * n / (minimum * 1e6)
            # The printed minimum is rounded to 4 decimals.
            test.assertAlmostEqual(rate / expected_rate, 1.0, delta=0.0001 / minimum + 1e-9)
        else:
            test.assertEqual(fields[0], " Infinity ")

    # Each repetition maps (a, b, c) to (15a, 3a, 4a) of the previous a.
    exact = [2 * 15**ntimes, 6 * 15**(ntimes - 1), 8 * 15**(ntimes - 1)]
    for line, name, value in zip(lines[26:29], "abc", exact):
        match = re.fullmatch(r" Sum of %s is = ( {2}\d\.\d{15}E\+\d{3}| {3,}\d[\d.]{15} {5})" % name, line)
        test.assertIsNotNone(match, line)
        test.assertAlmostEqual(float(match.group(1)) / (n * value), 1.0, delta=1e-6)


class ReportTest(unittest.TestCase):
    def test_build_under_test(self):
        # The default build, or the configuration this build was made with.
        n, offset, ntimes, _ = configuration()
        result = run(os.path.join(BUILD, "membw"))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")
        check_report(self, split_lines(self, result.stdout), n, ntimes, memory_mb(n), offset)

    def test_configured_parameters_and_large_arrays(self):
        # 100 million elements: 2.4 GB of static arrays, beyond what 32-bit
        # relative addressing reaches.
        n, ntimes = 100000000, 3
        with tempfile.TemporaryDirectory() as build:
            subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                            "-DMEMBW_N=%d" % n, "-DMEMBW_NTIMES=%d" % ntimes, "-DMEMBW_TESTS=OFF"],
                           check=True, stdout=subprocess.DEVNULL, timeout=300)
            subprocess.run(["cmake", "--build", build, "--target", "membw", "-j", "2"],
                           check=True, stdout=subprocess.DEVNULL, timeout=600)
            result = run(os.path.join(build, "membw"))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")
        check_report(self, split_lines(self, result.stdout), n, ntimes, 8 * 3 * n // 1048576)


if __name__ == "__main__":
    unittest.main()
