"""The real programs where callers and inputs are hostile: signals the caller
ignored stay ignored, a failing answer whose line never ends still ends the
run, a file that takes only part of a line loses none of its own bytes, and
a signal between the look-ahead read of standard input and the seek back
leaves the shared input at the line's end.

Arguments: the read-pause library (LD_PRELOAD) and the faulting stand-in."""
import os
import resource
import signal
import subprocess
import sys
import tempfile
import unittest

from processes import BUILD, PROMPT, RULE, severe_input

PROGRAM = os.path.join(BUILD, "membw")
ASK = os.path.join(BUILD, "membw-ask")
READ_PAUSE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(BUILD, "tests", "libread_pause.so")
FAULTING = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(BUILD, "tests", "faulting_driver")
TIMEOUT = 300  # seconds: a whole run on a slow, busy machine


def read_until(stream, ending):
    seen = b""
    while not seen.endswith(ending):
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            raise AssertionError("ended before %r: %r" % (ending, seen))
        seen += chunk
    return seen


def ignoring(*signals):
    return lambda: [signal.signal(number, signal.SIG_IGN) for number in signals]


class IgnoredSignals(unittest.TestCase):
    """A signal the caller ignored (nohup, trap '', a shell's background job)
    stays ignored: sent while the program runs, it changes nothing."""

    def assert_complete(self, process, stdout, stderr):
        self.assertEqual((process.returncode, stderr), (0, b""))
        self.assertTrue(stdout.split(b"\r\n")[-2].startswith(b" Sum of c is = "), stdout[-200:])

    def test_ignored_at_the_prompt(self):
        every_event = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT]
        cases = [
            ("nohup", ["nohup", ASK], None, [signal.SIGHUP]),
            ("trap ''", ["sh", "-c", "trap '' HUP INT QUIT; exec \"$0\"", ASK], None, every_event),
            ("inherited", [ASK], ignoring(*every_event), every_event),
            # A processor exception's signal sent from outside, ignored by the
            # caller: passed over, as often as it comes.
            ("trap '' SEGV", ["sh", "-c", "trap '' SEGV BUS; exec \"$0\"", ASK], None,
             [signal.SIGSEGV, signal.SIGBUS, signal.SIGSEGV]),
        ]
        for name, command, preexec, signals in cases:
            with self.subTest(name):
                process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, preexec_fn=preexec)
                try:
                    seen = read_until(process.stdout, PROMPT)
                    for number in signals:
                        process.send_signal(number)
                    rest, errors = process.communicate(b"8\n", timeout=TIMEOUT)
                finally:
                    process.kill()
                    process.wait()
                self.assert_complete(process, seen + rest, errors)

    def test_hang_up_ignored_while_the_report_is_written(self):
        process = subprocess.Popen(["nohup", PROGRAM], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            first = process.stdout.readline()
            process.send_signal(signal.SIGHUP)
            rest, errors = process.communicate(timeout=TIMEOUT)
        finally:
            process.kill()
            process.wait()
        self.assertEqual(first, RULE)
        self.assert_complete(process, first + rest, errors)

    def test_processor_exceptions_are_reported_unless_ignored_signals_are_sent(self):
        # Sent from outside with its default action: reported as the
        # exception. A real fault is reported even when the caller ignores
        # its signal, which could not stop the fault anyway.
        process = subprocess.Popen([ASK], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            read_until(process.stdout, PROMPT)
            process.send_signal(signal.SIGSEGV)
            _, errors = process.communicate(timeout=TIMEOUT)
        finally:
            process.kill()
            process.wait()
        self.assertEqual(process.returncode, 157)
        self.assertTrue(errors.startswith(b"membw: severe (157): Program Exception - access violation\r\n"), errors)

        fault = subprocess.run(["sh", "-c", "trap '' SEGV; exec \"$0\"", FAULTING], stdin=subprocess.DEVNULL,
                               capture_output=True, env=dict(os.environ, MEMBW_FAULT="null-store"),
                               timeout=TIMEOUT)
        self.assertEqual(fault.returncode, 157)
        self.assertTrue(fault.stderr.startswith(b"membw: severe (157): Program Exception - access violation\r\n"),
                        fault.stderr)


class FailingLineWithoutEnd(unittest.TestCase):
    """A failing answer is reported as soon as it is known to fail, whatever
    follows it on the line: the program does not wait for the line's end."""

    def check_failure(self, returncode, stdout, stderr, number, text):
        self.assertEqual(returncode, number)
        self.assertEqual(stdout, PROMPT)
        self.assertTrue(stderr.startswith(severe_input(number, text)), stderr[:200])

    def test_endless_zero_bytes(self):
        with open("/dev/zero", "rb") as zeros:
            direct = subprocess.run([ASK], stdin=zeros, capture_output=True, timeout=TIMEOUT)
        self.check_failure(direct.returncode, direct.stdout, direct.stderr, 59, b"list-directed I/O syntax error")
        # The pipeline's status is the program's.
        piped = subprocess.run(["sh", "-c", 'cat /dev/zero | "$0"', ASK], stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=TIMEOUT)
        self.check_failure(piped.returncode, piped.stdout, piped.stderr, 59, b"list-directed I/O syntax error")

    def test_answers_whose_line_stays_open(self):
        # The writer keeps the line open until the program has ended.
        cases = [
            (b"x", 59, b"list-directed I/O syntax error"),
            (b"   8x", 59, b"list-directed I/O syntax error"),
            (b"'8' ", 64, b"input conversion error"),
            (b"2147483648 more", 64, b"input conversion error"),
        ]
        for start, number, text in cases:
            with self.subTest(start=start):
                process = subprocess.Popen([ASK], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                try:
                    process.stdin.write(start)
                    process.stdin.flush()
                    process.wait(timeout=TIMEOUT)
                    stdout, stderr = process.stdout.read(), process.stderr.read()
                finally:
                    process.kill()
                    process.wait()
                    for stream in process.stdin, process.stdout, process.stderr:
                        stream.close()
                self.check_failure(process.returncode, stdout, stderr, number, text)


class PartlyTakenLine(unittest.TestCase):
    """Standard output opened read-write on an existing file (1<>) under a
    file-size limit that a line of the report crosses: the cut-back removes
    only what the failed write added past the file's old end."""

    LIMIT = 1050

    def run_into(self, original):
        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (self.LIMIT, self.LIMIT))

        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "big.txt")
            with open(path, "wb") as file:
                file.write(original)
            output = os.open(path, os.O_RDWR)
            try:
                run = subprocess.run([PROGRAM], stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.PIPE,
                                     preexec_fn=limit_file_size, timeout=TIMEOUT)
                offset = os.lseek(output, 0, os.SEEK_CUR)
            finally:
                os.close(output)
            with open(path, "rb") as file:
                return run, file.read(), offset

    def test_longer_file_keeps_its_length_and_later_bytes(self):
        # Longer than the limit, ending inside the failed line, shorter.
        for size in 5000, 1040, 1000:
            with self.subTest(size=size):
                original = bytes(b"0123456789abcdef"[i % 16] for i in range(size))
                run, after, offset = self.run_into(original)
                self.assertEqual(run.returncode, 38)
                self.assertIn(b"membw: severe (38): error during write, unit -1, file CONOUT$\r\n", run.stderr)
                # The report's whole lines up to the failed one, which starts
                # at the offset left behind; the file's own bytes from the
                # failed write's end on, and its length, unless the whole
                # lines went past it.
                self.assertTrue(after[:offset].startswith(RULE))
                self.assertTrue(after[:offset].endswith(b"\r\n"))
                self.assertLess(offset, self.LIMIT)
                self.assertEqual(len(after), max(size, offset))
                self.assertEqual(after[self.LIMIT:], original[self.LIMIT:])


class SignalAfterLookAhead(unittest.TestCase):
    """A signal that ends the program right after the read that looked past
    the answer's line, before the seek back: the shared input is still left
    at the line's end for whoever reads on."""

    def test_shared_file_left_at_the_line_end(self):
        answer = b"8\n"
        rest = b"the next reader's line\n" + b"r" * 38 + b"\n"
        for number, status in [(signal.SIGINT, -signal.SIGINT), (signal.SIGHUP, 2), (signal.SIGTERM, -signal.SIGTERM)]:
            with self.subTest(signal=number.name):
                marker_reader, marker_writer = os.pipe()
                with tempfile.TemporaryFile() as shared:
                    shared.write(answer + rest)
                    shared.seek(0)
                    env = dict(os.environ, LD_PRELOAD=READ_PAUSE, MEMBW_READ_PAUSE_FD=str(marker_writer),
                               MEMBW_READ_PAUSE_SECONDS="2")
                    process = subprocess.Popen([ASK], stdin=shared, stdout=subprocess.PIPE,
                                               stderr=subprocess.PIPE, env=env, pass_fds=(marker_writer,))
                    os.close(marker_writer)
                    try:
                        self.assertEqual(os.read(marker_reader, 1), b"r")  # inside the pause after the read
                        process.send_signal(number)
                        _, errors = process.communicate(timeout=TIMEOUT)
                    finally:
                        os.close(marker_reader)
                        process.kill()
                        process.wait()
                    self.assertEqual(process.returncode, status, errors)
                    self.assertEqual(os.lseek(shared.fileno(), 0, os.SEEK_CUR), len(answer))
                    self.assertEqual(os.read(shared.fileno(), 4096), rest)


if __name__ == "__main__":
    unittest.main()
