"""The Windows programs under Wine, end to end, for the 32-bit and the
64-bit build alike: the report of membw.exe against the native one, the
dialogue of membw-ask.exe from piped input and on a console, the end of the
input, a vanished reader of the report, processor faults, a console
interrupt; and arrays past what a 32-bit process holds, which stop the
32-bit configuration and run in the 64-bit build.

Wine hands the low byte of the Windows exit status to its Linux parent:
0xC0000018 (message 24) arrives as 24, 0xC000013A as 0x3A."""

import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from processes import (PROMPT, complaint, confirmation, event_line, split_severe_message,  # noqa: E402
                       text_lines)
from report_test import (SUB_MICROSECOND, check_report, configuration, masked, memory_mb,  # noqa: E402
                         split_lines)

N, OFFSET, NTIMES, _ = configuration()

BUILD = os.environ["MEMBW_WIN32_BUILD_DIR"]
TOOLCHAIN = os.environ["MEMBW_WINDOWS_TOOLCHAIN"]
WINE = os.environ.get("MEMBW_WINE", "wine")
NATIVE_BUILD = os.environ.get("MEMBW_NATIVE_BUILD_DIR", "")
TIMEOUT = int(os.environ.get("MEMBW_WINE_TIMEOUT", "600"))  # the first start of a Wine program can be slow

MEMBW = os.path.join(BUILD, "membw.exe")
MEMBW_ASK = os.path.join(BUILD, "membw-ask.exe")
FAULTING_DRIVER = os.path.join(BUILD, "tests", "windows", "faulting_driver.exe")


def image_column(program):
    """The program's name as a frame line shows it, cut to 17 columns."""
    return os.path.basename(program)[:17]


def wine(program, *arguments, **options):
    options.setdefault("stdout", subprocess.PIPE)
    options.setdefault("stderr", subprocess.PIPE)
    return subprocess.run([WINE, program, *arguments], timeout=TIMEOUT, **options)


def image_range(program):
    """The addresses a Windows program's image takes when loaded where it
    was linked: [ImageBase, ImageBase + SizeOfImage), from its PE header
    (PE32 or, for 64 bits, PE32+)."""
    with open(program, "rb") as image:
        header = image.read(4096)
    optional = struct.unpack_from("<I", header, 0x3C)[0] + 24  # after "PE\0\0" and the file header
    magic, = struct.unpack_from("<H", header, optional)
    if magic == 0x20B:
        base, = struct.unpack_from("<Q", header, optional + 24)
    else:
        base, = struct.unpack_from("<I", header, optional + 28)
    size, = struct.unpack_from("<I", header, optional + 56)
    return base, base + size


def is_64_bit(program):
    with open(program, "rb") as image:
        header = image.read(4096)
    optional = struct.unpack_from("<I", header, 0x3C)[0] + 24
    return struct.unpack_from("<H", header, optional)[0] == 0x20B


WIDTH = 64 if is_64_bit(MEMBW) else 32


def check_frames(test, frames, program):
    """The frames in program show addresses inside its image: the full
    address, which fits 32 bits (the 64-bit build is linked below 4 GiB),
    not an offset."""
    low, high = image_range(program)
    for image, address in frames:
        if image == image_column(program):
            test.assertTrue(low <= address < high, "%08X outside %08X-%08X" % (address, low, high))


class ReportTest(unittest.TestCase):
    def test_report_has_the_native_lines_and_status_0(self):
        result = wine(MEMBW)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        lines = split_lines(self, result.stdout)
        # The x87 unit set to double precision, and doubles kept as doubles:
        # 16 digits, not the 19 of the extended format.
        check_report(self, lines, N, NTIMES, memory_mb(N), OFFSET)

        if not NATIVE_BUILD:
            self.skipTest("no native build to compare with (set MEMBW_NATIVE_BUILD_DIR)")
        native = subprocess.run([os.path.join(NATIVE_BUILD, "membw")], stdout=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual(native.returncode, 0)
        native_lines = split_lines(self, native.stdout)
        # A fine clock's line depends on how fast each system reads its clock.
        self.assertEqual([masked(line) for line in lines if line != SUB_MICROSECOND],
                         [masked(line) for line in native_lines if line != SUB_MICROSECOND])
        # The final arrays do not depend on the timings: the checksums agree
        # to the last digit when every operation rounds to a double.
        self.assertEqual(lines[-3:], native_lines[-3:])


# The dialogue's lines before the report goes on with the parameter block.
ASK = text_lines(PROMPT)
RETRY = text_lines(complaint(5))


def confirmed(size):
    return text_lines(confirmation(size))


class DialogueTest(unittest.TestCase):
    def check_dialogue(self, answers, expected):
        result = wine(MEMBW_ASK, input=answers)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        lines = split_lines(self, result.stdout)
        self.assertEqual(lines[:len(expected)], expected)
        self.assertEqual(lines[len(expected)], " Array size = %10d" % N)
        self.assertEqual(len([line for line in lines if line != SUB_MICROSECOND]), len(expected) + 25)
        if NATIVE_BUILD:
            native = subprocess.run([os.path.join(NATIVE_BUILD, "membw-ask")], input=answers,
                                    stdout=subprocess.PIPE, timeout=TIMEOUT)
            self.assertEqual(split_lines(self, native.stdout)[:len(expected)], expected)

    def test_answer_taken(self):
        self.check_dialogue(b"8\n", ASK + confirmed(8))

    def test_answer_that_makes_no_sense_is_asked_again(self):
        self.check_dialogue(b"  5\r\n\r\n4 9\r\n", ASK + RETRY + confirmed(4))

    def test_rest_of_the_input_is_left_for_the_next_reader(self):
        # The pipe: whoever reads standard input after the program finds
        # everything after the answer's line.
        result = subprocess.run(["sh", "-c", '"$0" "$1" >/dev/null && cat', WINE, MEMBW_ASK],
                                input=b"8\nfor the next reader\n", stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"for the next reader\n")
        # A file: its position is left just after the answer's line.
        with tempfile.TemporaryFile() as answers:
            answers.write(b"8\r\nfor the next reader\n")
            answers.seek(0)
            result = wine(MEMBW_ASK, stdin=answers)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(os.lseek(answers.fileno(), 0, os.SEEK_CUR), 3)

    def test_end_of_input_is_message_24(self):
        for answers in [b"", b"\n  \n\t\n", b"5\n"]:
            with self.subTest(answers=answers):
                result = wine(MEMBW_ASK, input=answers)
                self.assertEqual(result.returncode, 24)
                frames = split_severe_message(
                    self, result.stderr, [b"membw: severe (24): end-of-file during read, unit -4, file CONIN$\r\n"])
                self.assertIn("membw-ask.exe", [image for image, _ in frames])
                check_frames(self, frames, MEMBW_ASK)
                self.assertEqual(split_lines(self, result.stdout)[:2], ASK)


class FailedWriteTest(unittest.TestCase):
    def test_reader_gone_is_message_38(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            result = wine(MEMBW, stdout=writer)
        finally:
            os.close(writer)
        self.assertEqual(result.returncode, 38)
        # The system's text for the broken pipe, then the message.
        system_line = result.stderr.splitlines(keepends=True)[0]
        self.assertRegex(system_line, rb"^membw: \S.*\r\n$")
        self.assertNotIn(b"severe", system_line)
        frames = split_severe_message(
            self, result.stderr,
            [system_line, b"membw: severe (38): error during write, unit -1, file CONOUT$\r\n"])
        self.assertIn("membw.exe", [image for image, _ in frames])
        check_frames(self, frames, MEMBW)

    def test_a_disk_that_takes_only_part_of_a_line(self):
        # A file system of one page, nearly full: the disk takes the first
        # bytes of the second line and refuses the rest. The file was opened
        # inside Wine (by cmd), so that it is a Windows file the program can
        # cut back; the lost line leaves nothing behind.
        first_line = b"-" * 46 + b"\r\n"
        filler = b"F" * (4096 - len(first_line) - 20)
        with tempfile.TemporaryDirectory() as directory:
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4096", "tmpfs", directory],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
            if not mounted:
                self.skipTest("mounting a small file system needs root")
            try:
                output = os.path.join(directory, "report")
                with open(output, "wb") as report:
                    report.write(filler)
                command = "%s >> %s" % (windows_path(MEMBW), windows_path(output))
                result = subprocess.run([WINE, "cmd", "/c", command], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=TIMEOUT)
                with open(output, "rb") as report:
                    written = report.read()
            finally:
                subprocess.run(["umount", "--lazy", directory])
        self.assertEqual(written, filler + first_line)
        self.assertEqual(result.returncode, 38)
        self.assertEqual(text_lines(result.stderr)[1], "membw: severe (38): error during write, unit -1, file CONOUT$")


def windows_path(path):
    """A Linux path as Wine's drive Z: shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class FaultTest(unittest.TestCase):
    def test_processor_exceptions(self):
        cases = [
            ("null-store", 157, "access violation"),
            ("divide", 164, "integer divide by zero"),
            ("in-page", 167, "in page error"),
            ("trap", 168, "illegal instruction"),
        ]
        if WIDTH == 32:
            # 64-bit Wine (8.0) ends a program whose stack overflowed without
            # calling any of its handlers, whatever stack it guarantees them.
            cases.append(("recursion", 170, "stack overflow"))
        for mode, number, text in cases:
            with self.subTest(mode=mode):
                result = wine(FAULTING_DRIVER, env=dict(os.environ, MEMBW_FAULT=mode))
                self.assertEqual(result.returncode, number, result.stderr)
                self.assertEqual(result.stdout, b"")
                line = b"membw: severe (%d): Program Exception - %s\r\n" % (number, text.encode())
                frames = split_severe_message(self, result.stderr, [line])
                check_frames(self, frames, FAULTING_DRIVER)
                images = [image for image, _ in frames]
                # From the faulting routine out through its callers.
                self.assertGreaterEqual(images.count(image_column(FAULTING_DRIVER)), 3, result.stderr)
                if mode == "recursion":
                    self.assertEqual(images, [image_column(FAULTING_DRIVER)] * 20)
                elif mode != "in-page":  # raised inside the system's code
                    self.assertEqual(images[0], image_column(FAULTING_DRIVER))

    def test_no_fault_ends_with_status_0(self):
        result = wine(FAULTING_DRIVER, env={k: v for k, v in os.environ.items() if k != "MEMBW_FAULT"})
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, b"no fault\r\n")
        self.assertEqual(result.stderr, b"")


class InterruptTest(unittest.TestCase):
    def test_interrupt_at_the_prompt_is_message_200_and_not_success(self):
        # Wine turns SIGINT into the console's Ctrl-C event.
        program = subprocess.Popen([WINE, MEMBW_ASK], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            seen = b""
            while not seen.endswith(b"number : \r\n"):
                chunk = program.stdout.read1(4096)
                self.assertNotEqual(chunk, b"", "the prompt never came: %r" % seen)
                seen += chunk
            program.send_signal(signal.SIGINT)
            error = program.stderr.read()
            status = program.wait(timeout=TIMEOUT)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
            program.stdin.close()
            program.stdout.close()
            program.stderr.close()
        self.assertEqual(error, event_line(b"control-C"))
        self.assertEqual(status, 0x3A)  # the low byte of 0xC000013A

    def test_interrupt_ends_the_program_while_standard_error_is_stalled(self):
        # Standard error a full pipe nobody reads: the event's line cannot
        # be written, and the interrupt still ends the program, promptly.
        reader, writer = os.pipe()
        os.set_blocking(writer, False)
        for size in 65536, 4096, 1:
            try:
                while True:
                    os.write(writer, b"x" * size)
            except BlockingIOError:
                pass
        os.set_blocking(writer, True)
        program = subprocess.Popen([WINE, MEMBW_ASK], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=writer)
        os.close(writer)
        try:
            seen = b""
            while not seen.endswith(b"number : \r\n"):
                chunk = program.stdout.read1(4096)
                self.assertNotEqual(chunk, b"", "the prompt never came: %r" % seen)
                seen += chunk
            program.send_signal(signal.SIGINT)
            status = program.wait(timeout=60)  # about a second for the line, and Wine's own end
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
            program.stdin.close()
            program.stdout.close()
            os.close(reader)
        self.assertEqual(status, 0x3A)


def configure(build, n, *options):
    """Configures this build's toolchain with N=n in the folder build."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    return subprocess.run(
        ["cmake", "-S", source, "-B", build, "-DMEMBW_N=%d" % n, "-DMEMBW_TESTS=OFF",
         "-DCMAKE_TOOLCHAIN_FILE=" + TOOLCHAIN, *options],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)


class LargeArraysTest(unittest.TestCase):
    """Arrays of 100000000 elements, 2288 MiB: more than a 32-bit process
    holds, and more than a Windows program image holds as static data."""

    N = 100000000

    if WIDTH == 32:
        def test_arrays_too_large_for_a_32_bit_process_stop_the_configuration(self):
            with tempfile.TemporaryDirectory() as build:
                result = configure(build, self.N)
            self.assertNotEqual(result.returncode, 0)
            output = re.sub(r"\s+", " ", result.stdout.decode())
            self.assertIn("The arrays need 2288 MiB", output)
            self.assertIn("more than a 32-bit process can hold", output)
    else:
        def test_arrays_past_the_32_bit_limit_build_and_run(self):
            # Reserved when the run starts: no image holds them.
            with tempfile.TemporaryDirectory() as build:
                result = configure(build, self.N, "-DMEMBW_NTIMES=%d" % NTIMES, "-DCMAKE_BUILD_TYPE=Release")
                self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace"))
                self.assertIn(b"obtained when the run starts", result.stdout)
                result = subprocess.run(["cmake", "--build", build, "--target", "membw", "-j", "2"],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)
                self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace"))
                result = wine(os.path.join(build, "membw.exe"))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr, b"")
            check_report(self, split_lines(self, result.stdout), self.N, NTIMES, memory_mb(self.N), 0)


class ConsoleTest(unittest.TestCase):
    """On a terminal Wine gives the program a console, which hands out a
    line per read. Wine's console decorates the output with escape sequences
    (dropped here) and leaves out trailing blanks."""

    def run_on_terminal(self, keys):
        master, slave = pty.openpty()
        # The terminal is the program's controlling terminal, so that Ctrl-C
        # typed on it interrupts the program as it would a user's.
        program = subprocess.Popen([WINE, MEMBW_ASK], stdin=slave, stdout=slave, stderr=slave,
                                   preexec_fn=lambda: (os.setsid(), fcntl.ioctl(0, termios.TIOCSCTTY, 0)))
        os.close(slave)
        seen = b""
        deadline = time.monotonic() + TIMEOUT

        def shown():
            return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", seen).decode("ascii", "replace")

        def read_until(done):
            nonlocal seen
            while not done():
                self.assertLess(time.monotonic(), deadline, shown())
                ready, _, _ = select.select([master], [], [], 1.0)
                if not ready:
                    continue
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # every writer has gone
                    return
                if not chunk:
                    return
                seen += chunk

        try:
            read_until(lambda: "number :" in shown())  # the console drops trailing blanks
            # Wine's console takes the terminal out of line mode when the
            # read starts, dropping what was typed before: wait for that.
            read_until(lambda: not termios.tcgetattr(master)[3] & termios.ICANON)
            os.write(master, keys)
            read_until(lambda: False)
            status = program.wait(timeout=TIMEOUT)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
            os.close(master)
        return status, shown()

    def test_answer_typed_on_the_console(self):
        status, shown = self.run_on_terminal(b"8\r")
        self.assertEqual(status, 0, shown)
        self.assertIn(" You have manually entered a size of            8\r", shown)  # no trailing blank here
        self.assertIn(" Sum of c is = ", shown)

    def test_ctrl_c_on_the_console_is_message_200(self):
        status, shown = self.run_on_terminal(b"\x03")
        self.assertEqual(shown.count(event_line(b"control-C").decode()[:-1]), 1, shown)
        self.assertNotIn("severe", shown)
        self.assertEqual(status, 0x3A, shown)


if __name__ == "__main__":
    unittest.main()
