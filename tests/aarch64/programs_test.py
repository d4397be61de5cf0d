"""The 64-bit ARM build under qemu: membw's report has the native build's
fixed lines and, to the last digit, its checksums; membw-ask holds the same
dialogue; and the start-up leaves the floating-point unit rounding to
nearest, every exception masked, denormals kept (FPCR)."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from processes import FLOATING_RESULTS  # noqa: E402
from report_test import SUB_MICROSECOND, check_report, configuration, masked, memory_mb, split_lines  # noqa: E402

BUILD = os.environ["MEMBW_AARCH64_BUILD_DIR"]
NATIVE_BUILD = os.environ["MEMBW_NATIVE_BUILD_DIR"]
EMULATOR = os.environ["MEMBW_EMULATOR"].split()
TIMEOUT = 1200  # seconds: emulated, on a busy machine

N, OFFSET, NTIMES, _ = configuration()


def emulated(program, **options):
    return subprocess.run(EMULATOR + [os.path.join(BUILD, program)], capture_output=True, timeout=TIMEOUT,
                          **options)


def native(program, **options):
    return subprocess.run([os.path.join(NATIVE_BUILD, program)], capture_output=True, timeout=TIMEOUT, **options)


def fixed(lines):
    """The lines with their measured numbers marked, a fine clock's optional
    line left out."""
    return [masked(line) for line in lines if line != SUB_MICROSECOND]


class Programs(unittest.TestCase):
    def test_the_native_report(self):
        arm, here = emulated("membw"), native("membw")
        self.assertEqual((arm.returncode, arm.stderr), (0, b""))
        self.assertEqual(here.returncode, 0)
        lines, native_lines = split_lines(self, arm.stdout), split_lines(self, here.stdout)
        check_report(self, lines, N, NTIMES, memory_mb(N), OFFSET)
        self.assertEqual(fixed(lines), fixed(native_lines))
        self.assertEqual(lines[-3:], native_lines[-3:])

    def test_the_native_dialogue(self):
        answers = b"  5\n\n4 9\n"
        arm, here = emulated("membw-ask", input=answers), native("membw-ask", input=answers)
        self.assertEqual((arm.returncode, arm.stderr), (0, b""))
        self.assertEqual(fixed(split_lines(self, arm.stdout)), fixed(split_lines(self, here.stdout)))


class FloatingPointStartUp(unittest.TestCase):
    def test_environment_the_start_up_leaves(self):
        # The driver spoils the environment before main: flush-to-zero,
        # default NaNs, rounding upward, traps asked for.
        run = emulated(os.path.join("tests", "aarch64", "floating_driver"))
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        report = dict(line.split(" ", 1) for line in run.stdout.decode().splitlines())
        fpcr = int(report.pop("fpcr"), 16)
        self.assertEqual(fpcr & 0x9F00, 0, "no exception traps")
        self.assertEqual(fpcr & (1 << 24), 0, "no flush-to-zero")
        self.assertEqual(fpcr & (1 << 25), 0, "NaNs propagate (no default NaN)")
        self.assertEqual(fpcr & (3 << 22), 0, "rounding to nearest")
        self.assertEqual(fpcr & 0x7, 0, "no flushing of inputs, no alternate handling")
        self.assertEqual(report, FLOATING_RESULTS)


if __name__ == "__main__":
    unittest.main()
