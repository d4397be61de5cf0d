"""Processor exceptions while the run goes on, and the floating-point
environment it runs in, through stand-ins for the benchmark run linked with
the real start-up, guard and platform layer."""
import os
import resource
import subprocess
import unittest

from processes import BUILD, FLOATING_RESULTS, routine_names, split_severe_message

TESTS_DIR = os.path.join(BUILD, "tests")
FAULTING = os.path.join(TESTS_DIR, "faulting_driver")
FLOATING = os.path.join(TESTS_DIR, "floating_driver")
TIMEOUT = 300

FAULTS = [
    # MEMBW_FAULT, message number, text, the routine holding the faulting instruction
    ("null-store", 157, b"access violation", "store_through_null_pointer"),
    ("trap", 168, b"illegal instruction", "trap"),
    ("divide", 164, b"integer divide by zero", "divide_by_zero"),
    ("recursion", 170, b"stack overflow", "recurse"),
    ("in-page", 167, b"in page error", "read_past_end_of_file"),
]


def limit_stack():
    """A stack limit of 8 MiB at most, as the runaway recursion must hit a
    limit rather than take all memory."""
    _, hard = resource.getrlimit(resource.RLIMIT_STACK)
    size = 8 << 20 if hard == resource.RLIM_INFINITY else min(8 << 20, hard)
    resource.setrlimit(resource.RLIMIT_STACK, (size, hard))


class ProcessorExceptions(unittest.TestCase):
    def test_each_fault_gives_its_message_a_traceback_from_the_fault_and_its_status(self):
        for fault, number, text, routine in FAULTS:
            with self.subTest(fault=fault):
                run = subprocess.run([FAULTING], env=dict(os.environ, MEMBW_FAULT=fault), preexec_fn=limit_stack,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     timeout=TIMEOUT)
                line = b"membw: severe (%d): Program Exception - %s\r\n" % (number, text)
                frames = split_severe_message(self, run.stderr, [line])
                self.assertEqual(run.returncode, number)
                self.assertEqual(run.stdout, b"")
                image, offset = frames[0]
                self.assertEqual(image, "faulting_driver")
                first_routine = routine_names(FAULTING, [offset])[0]
                self.assertIn("::" + routine + "(", first_routine)
                if fault == "recursion":
                    self.assertEqual(len(frames), 20)  # the deep stack is cut at 20 frames

    def test_without_a_fault_the_run_ends_with_status_0(self):
        env = dict(os.environ)
        env.pop("MEMBW_FAULT", None)
        run = subprocess.run([FAULTING], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, b"no fault\r\n", b""))


class FloatingPointEnvironment(unittest.TestCase):
    def test_start_up_masks_every_exception_and_keeps_gradual_underflow(self):
        # The stand-in spoils the environment before main: traps on, flush to
        # zero and denormals-are-zero on, rounding upward.
        run = subprocess.run([FLOATING], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        report = dict(line.split(" ", 1) for line in run.stdout.decode().splitlines())
        mxcsr, x87 = int(report.pop("mxcsr"), 16), int(report.pop("x87"), 16)
        self.assertEqual(mxcsr & 0x1F80, 0x1F80, "all six SSE exceptions masked")
        self.assertEqual(mxcsr & 0x8040, 0, "no flush-to-zero, no denormals-are-zero")
        self.assertEqual(mxcsr & 0x6000, 0, "SSE rounds to nearest")
        self.assertEqual(mxcsr & 0x003F, 0, "no SSE flag pending")
        self.assertEqual(x87 & 0x003F, 0x003F, "all six x87 exceptions masked")
        self.assertEqual(x87 & 0x0C00, 0, "the x87 unit rounds to nearest")
        self.assertEqual(x87 & 0x0300, 0x0200, "the x87 unit rounds to 53 bits")
        self.assertEqual(report, {**FLOATING_RESULTS, "x87:1+0x1p-60": "one"})


if __name__ == "__main__":
    unittest.main()
