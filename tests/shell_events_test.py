"""Console events and the ends of a run of the real program: SIGINT, SIGQUIT
and SIGHUP early and while the kernels run, SIGTERM, a normal run with
arguments."""
import os
import signal
import subprocess
import time
import unittest

from processes import BUILD, event_line

# membw, or where its kernels would end too soon, membw with the default arrays.
PROGRAM = os.environ.get("MEMBW_EVENTS_PROGRAM") or os.path.join(BUILD, "membw")
TIMEOUT = 300  # seconds; a whole run takes a few
PROMPT_END = 20  # seconds: an event's line is given up after about one

RULE_52 = b" " + b"-" * 52 + b"\r\n"

EVENTS = [
    # signal, name in message 200, expected return code (negative: death by that signal)
    (signal.SIGINT, b"control-C", -signal.SIGINT),
    (signal.SIGQUIT, b"control-BREAK", 1),
    (signal.SIGHUP, b"window-CLOSE", 2),
]


def lines_until_early(lines):
    """Right after the first line of the report."""
    return len(lines) == 1


def lines_until_kernels(lines):
    """The third 52-hyphen rule closes the advice block; the timed kernels
    run until the results table's header appears."""
    return lines.count(RULE_52) == 3


MOMENTS = [("early", lines_until_early), ("during the kernels", lines_until_kernels)]


class Run:
    """The program with its standard output and error on pipes."""

    def __init__(self, *arguments):
        self.process = subprocess.Popen([PROGRAM, *arguments], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []

    def read_until(self, moment):
        while not moment(self.lines):
            line = self.process.stdout.readline()
            if not line:
                raise AssertionError("the report ended before the moment was reached: %r" % self.lines)
            self.lines.append(line)

    def finish(self):
        rest, error = self.process.communicate(timeout=TIMEOUT)
        return rest, error, self.process.returncode


class ConsoleEvents(unittest.TestCase):
    def test_each_event_at_each_moment_writes_one_line_and_ends_with_its_status(self):
        for signal_number, name, status in EVENTS:
            for moment_name, moment in MOMENTS:
                with self.subTest(signal=signal_number.name, moment=moment_name):
                    run = Run()
                    run.read_until(moment)
                    run.process.send_signal(signal_number)
                    rest, error, returncode = run.finish()
                    self.assertEqual(error, event_line(name))
                    self.assertEqual(returncode, status)
                    if moment is lines_until_kernels:
                        # Still in the kernels when the event came: no table.
                        self.assertNotIn(b"Function", rest)
                    # Whatever was written before the event stays whole lines.
                    for line in (b"".join(run.lines) + rest).split(b"\n")[:-1]:
                        self.assertTrue(line.endswith(b"\r"), line)

    def test_an_interrupt_stops_a_shell_loop_around_the_program(self):
        # As Ctrl-C does, signal the whole foreground group: the shell and the
        # program. The shell waits for the program and carries on with the
        # loop unless the program died by the interrupt.
        script = 'for round in 1 2; do "$1"; echo "round $?"; done'
        shell = subprocess.Popen(["bash", "-c", script, "bash", PROGRAM], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        first = shell.stdout.readline()
        self.assertTrue(first.startswith(b"-----"), first)
        os.killpg(shell.pid, signal.SIGINT)
        rest, error = shell.communicate(timeout=TIMEOUT)
        self.assertEqual(error, event_line(b"control-C"))
        self.assertNotIn(b"round", rest)
        self.assertEqual(shell.returncode, -signal.SIGINT)

    def test_termination_takes_the_default_action_without_a_message(self):
        run = Run()
        run.read_until(lines_until_early)
        run.process.send_signal(signal.SIGTERM)
        _, error, returncode = run.finish()
        self.assertEqual(error, b"")
        self.assertEqual(returncode, -signal.SIGTERM)


def full_pipe():
    """A pipe whose buffer is full and that nobody reads: (reader, writer)."""
    reader, writer = os.pipe()
    os.set_blocking(writer, False)
    for size in 65536, 4096, 1:
        try:
            while True:
                os.write(writer, b"x" * size)
        except BlockingIOError:
            pass
    os.set_blocking(writer, True)
    return reader, writer


def status_fields(pid):
    with open("/proc/%d/status" % pid) as status:
        return dict(line.rstrip("\n").split(":\t", 1) for line in status if ":\t" in line)


class StalledStandardError(unittest.TestCase):
    """Standard error a full pipe nobody reads: the event's line cannot be
    written, and the event still ends the program promptly with its status."""

    def wait_for_handler(self, process, signal_number, blocked):
        # The event's handler is in place and, when blocked, the program is
        # blocked (in a write: it never sleeps otherwise).
        deadline = time.monotonic() + TIMEOUT
        while True:
            fields = status_fields(process.pid)
            if int(fields["SigCgt"], 16) >> (signal_number - 1) & 1 and (
                    not blocked or fields["State"].startswith("S")):
                return
            self.assertLess(time.monotonic(), deadline, "the program did not block")
            time.sleep(0.01)

    def test_each_event_ends_the_program_whatever_standard_error_does(self):
        for signal_number, _, status in EVENTS:
            for output in "a pipe", "/dev/full":
                with self.subTest(signal=signal_number.name, output=output):
                    reader, writer = full_pipe()
                    stdout = subprocess.PIPE if output == "a pipe" else open("/dev/full", "wb")
                    process = subprocess.Popen([PROGRAM], stdin=subprocess.DEVNULL, stdout=stdout, stderr=writer)
                    os.close(writer)
                    try:
                        if output == "a pipe":
                            process.stdout.readline()  # running, its standard output read no more
                        else:
                            stdout.close()  # the report's first write fails; its message blocks
                        self.wait_for_handler(process, signal_number, blocked=output == "/dev/full")
                        process.send_signal(signal_number)
                        returncode = process.wait(timeout=PROMPT_END)
                    finally:
                        process.kill()
                        process.wait()
                        os.close(reader)
                        if process.stdout:
                            process.stdout.close()
                    self.assertEqual(returncode, status)


class NormalEnd(unittest.TestCase):
    def test_arguments_are_ignored_and_a_full_run_ends_with_status_0(self):
        plain = subprocess.run([PROGRAM], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
        given = subprocess.run([PROGRAM, "-h", "--help", "42", ""], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=TIMEOUT)
        for run in plain, given:
            self.assertEqual(run.returncode, 0)
            self.assertEqual(run.stderr, b"")
            self.assertTrue(run.stdout.split(b"\r\n")[-2].startswith(b" Sum of c is = "), run.stdout[-200:])
        # The parts that do not depend on timing are the same.
        plain_lines, given_lines = plain.stdout.split(b"\r\n"), given.stdout.split(b"\r\n")
        self.assertEqual(len(plain_lines), len(given_lines))
        self.assertEqual(plain_lines[:10], given_lines[:10])


if __name__ == "__main__":
    unittest.main()
