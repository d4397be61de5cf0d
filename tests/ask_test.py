"""membw-ask end to end: the word-size dialogue with answers from a pipe, a
file and a real terminal, numbers of any length, the failures of the entry,
no read-ahead, and a gigabyte blank line read in bounded memory."""
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from processes import (BUILD, PROMPT, TRACEBACK_HEADER, TerminalWindow, complaint, confirmation, event_line,
                       severe_input)

ASK = os.path.join(BUILD, "membw-ask")
TIMEOUT = 600  # seconds: a whole run on a slow, busy machine

from report_test import SUB_MICROSECOND, configuration  # noqa: E402

N, OFFSET, NTIMES, _ = configuration()


def report_start(answer):
    megabytes = answer * 3 * N // 1048576
    return (b" Array size = %10d\r\n"
            b" Offset     = %10d\r\n"
            b" The total memory requirement is %4d MB\r\n"
            b" You are running each test %3d times\r\n"
            b" The *best* time for each test is used\r\n" % (N, OFFSET, megabytes, NTIMES))


class Dialogue(unittest.TestCase):
    def run_ask(self, answers):
        return subprocess.run([ASK], input=answers, capture_output=True, timeout=TIMEOUT)

    def assert_complete_run(self, stdout, dialogue, answer):
        self.assertEqual(stdout[:len(dialogue)], dialogue)
        rest = stdout[len(dialogue):]
        self.assertEqual(rest[:len(report_start(answer))], report_start(answer))
        lines = [line for line in rest.split(b"\r\n") if line != SUB_MICROSECOND.encode()]  # a fine clock's
        self.assertEqual(lines[-1], b"")
        self.assertEqual(len(lines), 26)  # the rest of the report, as membw prints it
        self.assertEqual(lines[17], b"Function     Rate (MB/s)  RMS time   Min time  Max time")
        for line, label in zip(lines[18:22], [b"Copy:", b"Scale:", b"Add:", b"Triad:"]):
            self.assertTrue(line.startswith(label), line)
        for line, name in zip(lines[22:25], b"abc"):
            self.assertTrue(line.startswith(b" Sum of %c is = " % name), line)

    def test_answer_accepted_at_once(self):
        result = self.run_ask(b"8\n")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assert_complete_run(result.stdout, PROMPT + confirmation(8), 8)
        self.assertIn(b" The total memory requirement is %4d MB\r\n" % (8 * 3 * N // 1048576), result.stdout)

    def test_complaint_then_any_second_answer(self):
        for answers, first, second in [(b"5\n7\n", 5, 7), (b"0\n  4 \n", 0, 4), (b"-8\r\n3*8\r\n", -8, 8)]:
            with self.subTest(answers=answers):
                result = self.run_ask(answers)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assert_complete_run(result.stdout, PROMPT + complaint(first) + confirmation(second), second)

    def test_null_answers_keep_the_answer(self):
        # The answer starts at 0; a null second answer keeps the first.
        for answers, first, kept in [(b"5\n,\n", 5, 5), (b"/\n/\n", 0, 0)]:
            with self.subTest(answers=answers):
                result = self.run_ask(answers)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assert_complete_run(result.stdout, PROMPT + complaint(first) + confirmation(kept), kept)

    def test_numbers_of_any_length(self):
        for answers, first, second in [(b"0" * 5000 + b"8\n", None, 8),
                                       (b"1" + b"0" * 5000 + b"e-5000\n4" + b"0" * 5000 + b"d-5000\n", 1, 4),
                                       (b"0." + b"0" * 5000 + b"8e5001  9\n", None, 8)]:
            with self.subTest(answers=answers[:20]):
                result = self.run_ask(answers)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                dialogue = PROMPT + (complaint(first) if first is not None else b"") + confirmation(second)
                self.assert_complete_run(result.stdout, dialogue, second)

    def test_failed_entries_end_the_run(self):
        cases = [
            (b"", PROMPT, 24, b"end-of-file during read"),
            (b"\n \n\t\n", PROMPT, 24, b"end-of-file during read"),
            (b"5\n", PROMPT + complaint(5), 24, b"end-of-file during read"),
            (b"\x1a\r\n8\n", PROMPT, 24, b"end-of-file during read"),
            (b"eight\n", PROMPT, 59, b"list-directed I/O syntax error"),
            (b"5\n8x\n", PROMPT + complaint(5), 59, b"list-directed I/O syntax error"),
            (b"2147483648\n", PROMPT, 64, b"input conversion error"),
            (b"3e9\n", PROMPT, 64, b"input conversion error"),
            (b"'8'\n", PROMPT, 64, b"input conversion error"),
            (b"1" + b"0" * 5000 + b"\n", PROMPT, 64, b"input conversion error"),
        ]
        for answers, stdout, number, text in cases:
            with self.subTest(answers=answers[:20]):
                result = self.run_ask(answers)
                self.assertEqual(result.returncode, number)  # the low byte of 0xC0000000 + n
                self.assertEqual(result.stdout, stdout)
                expected = severe_input(number, text) + TRACEBACK_HEADER
                self.assertEqual(result.stderr[:len(expected)], expected)

    def test_unreadable_input_is_a_read_error(self):
        directory = os.open(tempfile.gettempdir(), os.O_RDONLY)
        try:
            result = subprocess.run([ASK], stdin=directory, capture_output=True, timeout=TIMEOUT)
        finally:
            os.close(directory)
        self.assertEqual(result.returncode, 39)
        self.assertEqual(result.stdout, PROMPT)
        expected = b"membw: Is a directory\r\n" + severe_input(39, b"error during read") + TRACEBACK_HEADER
        self.assertEqual(result.stderr[:len(expected)], expected)


class NoReadAhead(unittest.TestCase):
    """membw-ask takes its two answers and leaves the rest to whoever shares
    standard input."""

    ANSWERS = b"5\n8 and the rest of this line\n"
    REST = b"first line after\n\nlast line, no LF"
    SHARED = ['{ "$0"; cat; }', ASK]

    def check(self, result):
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertTrue(result.stdout.startswith(PROMPT + complaint(5) + confirmation(8)))
        self.assertTrue(result.stdout.endswith(b"\r\n" + self.REST), result.stdout[-200:])

    def test_pipe(self):
        # Everything is in the pipe before membw-ask reads its first byte.
        result = subprocess.run(["sh", "-c"] + self.SHARED, input=self.ANSWERS + self.REST,
                                capture_output=True, timeout=TIMEOUT)
        self.check(result)

    def test_file(self):
        with tempfile.TemporaryFile() as answers:
            answers.write(self.ANSWERS + self.REST)
            answers.seek(0)
            result = subprocess.run(["sh", "-c"] + self.SHARED, stdin=answers, capture_output=True,
                                    timeout=TIMEOUT)
        self.check(result)


def memory_peak_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


class LongBlankLine(unittest.TestCase):
    def test_gigabyte_of_blanks_through_a_pipe(self):
        # The arrays are untouched until the answer is in, so the peak
        # resident size while the blanks stream shows what the entry keeps.
        child = subprocess.Popen([ASK], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        try:
            seen = b""
            while not seen.endswith(PROMPT):
                chunk = os.read(child.stdout.fileno(), 4096)
                self.assertTrue(chunk, seen)
                seen += chunk
            before = memory_peak_kib(child.pid)
            blanks = b" " * (1 << 20)
            for _ in range(1024):
                child.stdin.write(blanks)
            child.stdin.flush()
            grown = memory_peak_kib(child.pid) - before
            rest, errors = child.communicate(b"8\n", timeout=TIMEOUT)
        finally:
            child.kill()
            child.wait()
        self.assertLess(grown, 2048, "KiB of resident memory gained while 1 GiB of blanks went by")
        self.assertEqual((child.returncode, errors), (0, b""))
        self.assertTrue(rest.startswith(confirmation(8) + report_start(8)), rest[:200])


class Terminal(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="membw-ask-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.terminal = TerminalWindow(self.folder, "ask", os.path.abspath(ASK), width=132, height=40)
        self.addCleanup(self.terminal.stop)

    def answer(self, *keys):
        """Waits for the prompt, types keys, and returns (status, stdout, stderr)."""
        self.terminal.wait_for(lambda: self.terminal.output().endswith(PROMPT), "the prompt", TIMEOUT)
        self.terminal.send_keys(*keys)
        return self.terminal.finish(TIMEOUT)

    def test_typed_answer(self):
        status, out, err = self.answer(" 8 ", "Enter")
        self.assertEqual((status, err), (0, b""))
        self.assertTrue(out.startswith(PROMPT + confirmation(8) + report_start(8)), out[:300])

    def test_end_of_input_typed_at_the_prompt(self):
        status, out, err = self.answer("C-d")
        self.assertEqual(status, 24)
        self.assertEqual(out, PROMPT)
        expected = severe_input(24, b"end-of-file during read") + TRACEBACK_HEADER
        self.assertEqual(err[:len(expected)], expected)

    def test_interrupt_at_the_prompt(self):
        status, out, err = self.answer("C-c")
        self.assertEqual(status, -signal.SIGINT)  # the program died by SIGINT
        self.assertEqual(out, PROMPT)
        self.assertEqual(err.split(b"\r\n")[0] + b"\r\n", event_line(b"control-C"))


if __name__ == "__main__":
    unittest.main()
