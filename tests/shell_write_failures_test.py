"""A report that cannot be written: a reader that goes away, a full device,
a closed standard output. Each ends with message 38 and status 38."""
import os
import resource
import subprocess
import tempfile
import unittest

from processes import BUILD, routine_names, split_severe_message

PROGRAM = os.path.join(BUILD, "membw")
TIMEOUT = 300


def message_lines(platform_text):
    return [b"membw: " + platform_text + b"\r\n",
            b"membw: severe (38): error during write, unit -1, file CONOUT$\r\n"]


class FailedWrites(unittest.TestCase):
    def check_failure(self, error, returncode, platform_text):
        frames = split_severe_message(self, error, message_lines(platform_text))
        self.assertEqual(returncode, 38)
        # The offsets lead back into the program: through the reporting
        # routine, down to the entry point.
        offsets = [offset for image, offset in frames if image == "membw"]
        names = routine_names(PROGRAM, offsets)
        self.assertIn("report_write_failure(int)", names)
        self.assertIn("main", names)

    def test_a_reader_that_goes_away(self):
        process = subprocess.Popen([PROGRAM], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        first = process.stdout.readline()
        process.stdout.close()
        error = process.stderr.read()
        process.stderr.close()
        process.wait(timeout=TIMEOUT)
        # The line written before stays whole.
        self.assertEqual(first, b"-" * 46 + b"\r\n")
        self.check_failure(error, process.returncode, b"Broken pipe")

    def test_a_full_device(self):
        with open("/dev/full", "wb") as full:
            run = subprocess.run([PROGRAM], stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE,
                                 timeout=TIMEOUT)
        self.check_failure(run.stderr, run.returncode, b"No space left on device")

    def test_a_closed_standard_output(self):
        run = subprocess.run(["sh", "-c", 'exec "$0" >&-', PROGRAM], stdin=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.check_failure(run.stderr, run.returncode, b"Bad file descriptor")

    def test_a_file_that_takes_only_part_of_a_line(self):
        # A file-size limit inside the second line: the system takes the
        # line's first bytes and refuses the rest (EFBIG; SIGXFSZ, which
        # would end the program unannounced, keeps its default action here).
        # The lost line leaves nothing behind.
        first_line = b"-" * 46 + b"\r\n"
        limit = len(first_line) + 20

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        with tempfile.TemporaryFile() as output:
            run = subprocess.run([PROGRAM], stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.PIPE,
                                 preexec_fn=limit_file_size, timeout=TIMEOUT)
            output.seek(0)
            self.assertEqual(output.read(), first_line)
        self.check_failure(run.stderr, run.returncode, b"File too large")


if __name__ == "__main__":
    unittest.main()
