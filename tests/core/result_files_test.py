"""The result files of every program that writes them (membw-sweep,
membw-latency, membw-report, membw-sweep-mpi), as the core checks and writes
them: a path naming one of the process's open descriptors is a stream
written in place, two results on one stream or one file are refused, a file
the user may not write or replace is refused before the run, a named pipe
waits a bounded time for its reader, and membw-sweep --plan checks them too.

With the argument Unprivileged, the cases that need a user other than root
(who may write any file): reported skipped (status 77) when this machine
cannot run the programs as the user nobody."""
import errno
import fcntl
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SWEEP = os.environ["MEMBW_SWEEP"]
LATENCY = os.environ["MEMBW_LATENCY"]
REPORT = os.environ["MEMBW_REPORT"]
SWEEP_MPI = os.environ.get("MEMBW_SWEEP_MPI", "")
MPIRUN = os.environ.get("MPIEXEC") or shutil.which("mpirun") or ""
TIMEOUT = 300
SKIPPED = 77  # ctest's SKIP_RETURN_CODE for this test

# Each program with a short run and the first field of its CSV's header.
PROGRAMS = [
    ("membw-sweep", [SWEEP, "-t", "1", "-s", "64K", "-r", "1"], b"kernel,"),
    ("membw-latency", [LATENCY, "--sizes", "4K:4K"], b"mode,"),
]
# membw-report's results are its page and its JSON document.
REPORT_PROGRAM = ("membw-report", [REPORT, "--quick", "--largest", "16K", "--threads", "1"], b"{")
READER_WAIT_S = 10  # MEMBW_RESULT_READER_WAIT_S: how long a pipe given as a result waits for its reader
MPI_PROGRAM = ("membw-sweep-mpi", [MPIRUN, "--oversubscribe", "-np", "1", SWEEP_MPI, "-t", "1", "-s", "256K", "-r", "1"],
               b"kernel,")
MPI_ENVIRONMENT = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def run(command, **options):
    options.setdefault("stdout", subprocess.PIPE)
    options.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(command, timeout=TIMEOUT, **options)


def read(path):
    with open(path, "rb") as file:
        return file.read()


class Folder(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory, True)

    def path(self, name):
        return os.path.join(self.directory, name)

    def old_file(self, name, mode=0o644):
        with open(self.path(name), "wb") as file:
            file.write(b"old\n")
        os.chmod(self.path(name), mode)
        return self.path(name)

    def assert_refused(self, result, status, text, launched=False):
        """One line (under mpirun, the first of the launcher's own) and the
        status, nothing measured."""
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertEqual(result.stdout, b"")
        lines = result.stderr.splitlines()
        self.assertTrue(lines, result.stderr)
        if not launched:
            self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn(text, lines[0])


class Streams(Folder):
    def test_a_stream_is_written_in_place_after_what_it_holds(self):
        # The descriptor's file keeps what it had; the result follows it.
        os.symlink("/dev/fd/3", self.path("to-three"))
        for name, command, header in PROGRAMS:
            for spelling, descriptor in (("/dev/stdout", 1), ("/dev/stderr", 2), ("/dev/fd/3", 3),
                                         ("/proc/self/fd/3", 3), (self.path("to-three"), 3)):
                with self.subTest(program=name, path=spelling):
                    log = self.old_file("run.log")
                    with open(log, "ab") as appended:
                        streams = {1: appended if descriptor == 1 else subprocess.PIPE,
                                   2: appended if descriptor == 2 else subprocess.PIPE}
                        result = run(command + ["--csv", spelling], stdout=streams[1], stderr=streams[2],
                                     close_fds=False,  # the descriptor dup2 makes, inherited
                                     preexec_fn=(lambda: os.dup2(appended.fileno(), 3)) if descriptor == 3 else None)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    written = read(log)
                    self.assertTrue(written.startswith(b"old\n" + header), written[:200])
                    self.assertEqual(sorted(os.listdir(self.directory)), ["run.log", "to-three"])

    def test_two_results_on_one_stream_run_nothing(self):
        for name, command, _ in PROGRAMS + ([MPI_PROGRAM] if SWEEP_MPI and MPIRUN else []):
            cases = [("--json", "-", "--csv", "/dev/stdout"), ("--json", "/dev/stdout", "--csv", "-"),
                     ("--json", "/dev/fd/1", "--csv", "/proc/self/fd/1"), ("--json", "/dev/stderr", "--csv", "/dev/fd/2")]
            if name != "membw-sweep-mpi":  # which writes no Markdown
                cases += [("--json", "-", "--markdown", "-"), ("--csv", "/dev/stderr", "--markdown", "/dev/fd/2")]
            for first_option, first, second_option, second in cases:
                with self.subTest(program=name, first=first_option + " " + first, second=second_option + " " + second):
                    result = run(command + [first_option, first, second_option, second], env=MPI_ENVIRONMENT)
                    self.assert_refused(result, 2, b"%s %s and %s %s name the same stream"
                                        % (first_option.encode(), first.encode(), second_option.encode(),
                                           second.encode()), launched=name == "membw-sweep-mpi")

    def test_a_result_and_the_file_standard_output_goes_to_run_nothing(self):
        for name, command, _ in PROGRAMS:
            with self.subTest(program=name):
                log = self.old_file("run.log")
                with open(log, "ab") as appended:
                    result = run(command + ["--json", "-", "--csv", log], stdout=appended)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(b"name the same file", result.stderr)
                self.assertEqual(read(log), b"old\n")

    def test_a_descriptor_not_open_for_writing_fails_before_the_run(self):
        for name, command, _ in PROGRAMS:
            for spelling in "/dev/fd/9", "/dev/stdin":
                with self.subTest(program=name, path=spelling):
                    result = run(command + ["--json", spelling], input=b"")  # standard input: a pipe's reading end
                    self.assert_refused(result, 1, b"cannot write " + spelling.encode())


def normal_lines(text, markdown):
    """The lines of a report with their blanks, and Markdown's table
    syntax, escapes and line breaks, taken out: the same for the terminal's
    text and its Markdown."""
    lines = []
    for line in text.splitlines():
        if markdown:
            if re.fullmatch(r"\|( ---: \|)+", line):
                continue  # a table's alignment row
            if line.startswith("| "):
                line = " ".join(cell for cell in line[2:-2].split(" | "))
            line = re.sub(r"\\(.)", r"\1", line[:-1] if line.endswith("\\") else line)
        line = " ".join(line.split())
        if line:
            lines.append(line)
    return lines


class Markdown(Folder):
    def test_the_same_rows_as_the_terminal(self):
        for command in ([SWEEP, "-t", "1,2", "-s", "64K", "-r", "1", "--stores", "plain,nt", "-k", "copy,read"],
                        [SWEEP, "--sizes", "64K:128K", "-t", "1", "-r", "1"],
                        [SWEEP, "--matrix", "-s", "1M", "-r", "1", "-k", "copy"],
                        [LATENCY, "--sizes", "4K:64K"],
                        [LATENCY, "--matrix", "-s", "1M"]):
            with self.subTest(command=command[1:]):
                result = run(command + ["--markdown", self.path("r.md")])
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                markdown = read(self.path("r.md")).decode()
                terminal = result.stdout.decode()
                self.assertEqual(normal_lines(markdown, True), normal_lines(terminal, False))
                # A table: a heading row, its alignment row, then its rows.
                self.assertRegex(markdown, r"\n\n\| \S.*\|\n\|( ---: \|)+\n\| ")
                self.assertTrue(markdown.endswith("\n"))

    def test_markdown_goes_to_standard_output_alone(self):
        result = run([LATENCY, "--sizes", "4K:4K", "--markdown", "-"])
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertTrue(result.stdout.startswith(b"membw-latency "), result.stdout)
        self.assertIn(b"\n| chain | latency | loads |\n| ---: | ---: | ---: |\n| 4 KiB | ", result.stdout)


class Files(Folder):
    def test_two_results_naming_one_dangling_link_run_nothing(self):
        os.symlink(self.path("missing/x"), self.path("gone"))
        os.symlink(self.path("missing/x"), self.path("also-gone"))
        for name, command, _ in PROGRAMS:
            for first, second, options in (("gone", "gone", ("--json", "--csv")),
                                           ("gone", "also-gone", ("--json", "--csv")),
                                           ("gone", "./gone", ("--csv", "--markdown")),
                                           ("x.md", "./x.md", ("--json", "--markdown"))):
                with self.subTest(program=name, first=first, second=second, options=options):
                    result = run(command + [options[0], first, options[1], second], cwd=self.directory)
                    self.assert_refused(result, 2, b"%s %s and %s %s name the same file"
                                        % (options[0].encode(), first.encode(), options[1].encode(), second.encode()))

    def test_the_plan_checks_the_result_files(self):
        # A folder that is missing wherever the test runs (a HOME of
        # /nonexistent may well exist).
        missing = self.path("missing/x")
        for arguments, status, text in ((["--json", "a", "--csv", "./a"], 2, b"name the same file"),
                                        (["--json", missing], 1, b"cannot write " + missing.encode()),
                                        (["--json", "-", "--csv", "/dev/stdout"], 2, b"name the same stream")):
            with self.subTest(arguments=arguments):
                result = run([SWEEP, "--plan", "-t", "1", "-s", "64K"] + arguments, cwd=self.directory)
                self.assert_refused(result, status, text)
                self.assertEqual(os.listdir(self.directory), [])


class Pipes(Folder):
    def test_a_pipe_without_a_reader_gives_up_after_the_wait(self):
        # All at once: each waits READER_WAIT_S for a reader that never comes.
        started = []
        for name, command, _ in PROGRAMS + [REPORT_PROGRAM]:
            pipe = self.path(name + ".fifo")
            os.mkfifo(pipe)
            page = ["--html", self.path(name + ".html")] if name == "membw-report" else []
            started.append((name, pipe, subprocess.Popen(command + page + ["--json", pipe], stdout=subprocess.PIPE,
                                                         stderr=subprocess.PIPE)))
        for name, pipe, process in started:
            with self.subTest(program=name):
                try:
                    _, errors = process.communicate(timeout=TIMEOUT)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.communicate()
                    self.fail("%s still waits for a reader of %s after %d s" % (name, pipe, TIMEOUT))
                self.assertEqual(process.returncode, 1, errors)
                self.assertEqual(errors.splitlines()[-1].decode(), "%s: cannot write %s: no program opened this pipe "
                                 "to read within %d s" % (name, pipe, READER_WAIT_S))

    def test_a_reader_gets_a_result_larger_than_the_pipe_holds(self):
        # The result is larger than the pipe holds: the writes after the
        # wait must block for the reader, not fail.
        for name, command, _ in PROGRAMS + [REPORT_PROGRAM]:
            with self.subTest(program=name):
                pipe = self.path(name + ".fifo")
                os.mkfifo(pipe)
                option = "--html" if name == "membw-report" else "--json"
                process = subprocess.Popen(command + [option, pipe], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                # A reader waiting in its open from the start, however long
                # the run: the program's open finds it whenever it comes.
                opened = []
                opener = threading.Thread(target=lambda: opened.append(os.open(pipe, os.O_RDONLY)), daemon=True)
                opener.start()
                opener.join(TIMEOUT)
                self.assertEqual(len(opened), 1, "%s never opened %s" % (name, pipe))
                reader = opened[0]
                try:
                    fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)  # less than any result here
                except OSError as error:  # EBUSY: the program, quicker, has written more already
                    if error.errno != errno.EBUSY:
                        raise
                os.set_blocking(reader, True)
                with os.fdopen(reader, "rb") as reading:
                    time.sleep(1)  # the program fills the pipe and waits
                    received = reading.read()
                _, errors = process.communicate(timeout=TIMEOUT)
                self.assertEqual((process.returncode, errors), (0, b""))
                ending = b"</html>\n" if name == "membw-report" else b"}\n"
                self.assertTrue(received.endswith(ending), received[-200:])


class Unprivileged(Folder):
    """As the user nobody, in a folder nobody may write in: only the file's
    own permission stands in the way."""

    def setUp(self):
        super().setUp()
        os.chmod(self.directory, 0o777)

    def test_a_result_the_user_may_not_write_fails_before_the_run(self):
        self.old_file("writable.out", 0o666)
        os.symlink("kept.out", self.path("link.out"))
        for name, command, _ in PROGRAMS:
            for option in "--json", "--csv":
                for given in "kept.out", "link.out":
                    with self.subTest(program=name, option=option, path=given):
                        kept = self.old_file("kept.out", 0o444)
                        result = run(AS_NOBODY + command + [option, self.path(given)])
                        self.assert_refused(result, 1, b"cannot write %s: Permission denied"
                                            % self.path(given).encode())
                        self.assertEqual(read(kept), b"old\n")
                        self.assertEqual(sorted(os.listdir(self.directory)),
                                         ["kept.out", "link.out", "writable.out"])
                # Beside it, a file nobody may write is replaced.
                result = run(AS_NOBODY + command + ["--json", self.path("writable.out")])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertNotEqual(read(self.path("writable.out")), b"old\n")

    def test_another_users_file_in_a_sticky_folder_fails_before_the_run(self):
        # As in /tmp: nobody may write root's file, but not rename over it.
        os.chmod(self.directory, 0o1777)
        for name, command, _ in PROGRAMS + [REPORT_PROGRAM] + ([MPI_PROGRAM] if SWEEP_MPI and MPIRUN else []):
            for option in ("--json", "--html") if name == "membw-report" else ("--json", "--csv"):
                with self.subTest(program=name, option=option):
                    theirs = self.old_file("theirs.out", 0o666)
                    result = run(AS_NOBODY + command + [option, theirs], env=MPI_ENVIRONMENT, cwd=self.directory)
                    self.assert_refused(result, 1, b"cannot write %s: Operation not permitted" % theirs.encode(),
                                        launched=name == "membw-sweep-mpi")
                    self.assertEqual(read(theirs), b"old\n")
                    self.assertEqual(os.listdir(self.directory), ["theirs.out"])
        # The user's own file there is replaced.
        mine = self.old_file("mine.out", 0o666)
        os.chown(mine, pwd.getpwnam("nobody").pw_uid, -1)
        result = run(AS_NOBODY + PROGRAMS[0][1] + ["--json", mine])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotEqual(read(mine), b"old\n")


def unprivileged_reason():
    """Why the programs cannot run here as nobody, or None."""
    if os.geteuid() != 0:
        return "not run as root, so it cannot switch to the user nobody"
    if shutil.which("setpriv") is None:
        return "setpriv is not installed"
    try:
        result = run(AS_NOBODY + [SWEEP, "--version"])
    except OSError as error:
        return "setpriv cannot run: %s" % error
    if result.returncode != 0:
        return "membw-sweep does not run as nobody: %s" % result.stderr.decode(errors="replace").strip()
    return None


if __name__ == "__main__":
    if sys.argv[1:] == ["Unprivileged"]:
        reason = unprivileged_reason()
        if reason is not None:
            print("skipped: " + reason)
            sys.exit(SKIPPED)
    elif len(sys.argv) == 1:
        sys.argv += ["Streams", "Files", "Markdown", "Pipes"]
    unittest.main()
