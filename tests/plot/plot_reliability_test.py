"""membw-plot against what a user's machine throws at it: pictures behind
symbolic links, inputs without end, signals at any moment, closed and full
streams, numbers no result holds. Each ends with the documented status and
at most one line, leaves no temporary behind and never a user's file
half-written."""
import json
import os
import random
import resource
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from charts import plot as script

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "plot", "membw-plot")
FIXTURES = os.path.join(HERE, "..", "sweep", "fixtures")
THREADS = os.path.join(FIXTURES, "threads.json")
TIMEOUT = 120
PNG = b"\x89PNG\r\n\x1a\n"


def plot(*arguments, **options):
    options.setdefault("capture_output", True)
    options.setdefault("timeout", TIMEOUT)
    return subprocess.run([SCRIPT, *arguments], **options)


def one_line(test, run, status):
    test.assertEqual(run.returncode, status, run.stderr)
    test.assertRegex(run.stderr, rb"\Amembw-plot: [^\n]+\n\Z")


def limited_memory(megabytes):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (megabytes << 20, megabytes << 20))
    return limit


def stack_limit(soft, hard):
    def limit():
        resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))
    return limit


def unwritable_home(folder):
    """An environment whose HOME cannot be written (nor made), and whose
    temporaries go to folder."""
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/proc/self/none", "TMPDIR": folder}


def syscall(pid):
    """The system call the process waits in (its number), or None."""
    try:
        with open(f"/proc/{pid}/syscall") as stream:
            field = stream.read().split()[0]
    except (OSError, IndexError):
        return None
    return int(field) if field.isdigit() else None


class Pictures(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.root = self.folder.name

    def path(self, *names):
        return os.path.join(self.root, *names)

    def write(self, name, data=b"old chart\n"):
        with open(self.path(name), "wb") as stream:
            stream.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as stream:
            return stream.read()

    def test_a_link_is_written_through_and_kept(self):
        # (what, links to make: name -> target, the picture's name, the file that gets the chart)
        cases = (
            ("a link", {"out.png": "real.png"}, "out.png", "real.png"),
            ("a chain of links", {"out.png": "one.png", "one.png": "sub/two.png", "sub/two.png": "../real.png"},
             "out.png", "real.png"),
            ("a link to a file not there yet", {"out.png": "sub/new.png"}, "out.png", "sub/new.png"),
            ("a link from another folder", {"sub/out.png": os.path.join("..", "real.png")}, "sub/out.png", "real.png"),
        )
        for what, links, picture, written in cases:
            with self.subTest(what):
                self.folder.cleanup()
                os.makedirs(self.path("sub"))
                self.write("real.png")
                os.chmod(self.path("real.png"), 0o640)
                for name, target in links.items():
                    os.symlink(target, self.path(name))
                run = plot(THREADS, self.path(picture))
                self.assertEqual((run.returncode, run.stderr), (0, b""))
                for name, target in links.items():
                    self.assertEqual(os.readlink(self.path(name)), target)
                self.assertTrue(self.read(written).startswith(PNG))
                if written == "real.png":
                    self.assertEqual(stat.S_IMODE(os.stat(self.path("real.png")).st_mode), 0o640)
                made = sorted(os.listdir(self.root)) + sorted(os.listdir(self.path("sub")))
                self.assertFalse([name for name in made if name.startswith(".")], made)

    def test_a_picture_that_is_no_file_is_refused_before_anything_is_written(self):
        os.mkdir(self.path("folder.png"))
        os.mkfifo(self.path("fifo"))
        os.symlink("folder.png", self.path("to-folder.png"))
        os.symlink("fifo", self.path("to-fifo.png"))
        os.symlink("loop-b.png", self.path("loop-a.png"))
        os.symlink("loop-a.png", self.path("loop-b.png"))
        before = sorted(os.listdir(self.root))
        for picture, words in (("folder.png", "Is a directory"), ("to-folder.png", "Is a directory"),
                               ("to-fifo.png", "not a regular file"), ("loop-a.png", "symbolic links"),
                               ("none/out.png", "No such file or directory")):
            with self.subTest(picture):
                run = plot(THREADS, self.path(picture))
                one_line(self, run, 1)
                self.assertIn(words.encode(), run.stderr)
                self.assertEqual(sorted(os.listdir(self.root)), before)
                self.assertEqual(os.listdir(self.path("folder.png")), [])
                self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("fifo")).st_mode))


    def test_the_result_itself_is_never_the_picture(self):
        with open(THREADS, "rb") as stream:
            result = stream.read()
        self.write("run.json", result)
        os.symlink("run.json", self.path("run.png"))
        os.link(self.path("run.json"), self.path("hard.png"))
        for arguments, stdin in (([self.path("run.json"), self.path("run.png")], None),
                                 ([self.path("run.png"), self.path("run.png")], None),
                                 ([self.path("run.json"), self.path("hard.png")], None),
                                 (["-", self.path("run.png")], self.path("run.json"))):
            with self.subTest(arguments=[os.path.basename(name) for name in arguments]):
                with open(stdin or os.devnull, "rb") as source:
                    run = plot(*arguments, stdin=source)
                one_line(self, run, 2)
                self.assertIn(b"itself", run.stderr)
                self.assertEqual(self.read("run.json"), result)
                self.assertEqual(sorted(os.listdir(self.root)), ["hard.png", "run.json", "run.png"])


    def test_a_link_to_a_descriptor_is_refused_leaving_what_it_is_open_on(self):
        self.write("run.log", b"old log\n")
        for target in ("/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"):
            with self.subTest(target):
                os.symlink(target, self.path("out.png"))
                with open(self.path("run.log"), "ab") as log:
                    run = plot(THREADS, self.path("out.png"), stdout=log, capture_output=False,
                               stderr=subprocess.PIPE)
                os.unlink(self.path("out.png"))
                one_line(self, run, 2)
                self.assertIn(b"names an open descriptor", run.stderr)
                self.assertEqual(self.read("run.log"), b"old log\n")
                self.assertEqual(os.listdir(self.root), ["run.log"])


class Reading(unittest.TestCase):
    def test_an_endless_input_ends_at_once_with_one_line(self):
        # Under a memory limit, so that a script that reads without end fails
        # here and not by the machine's out-of-memory killer.
        with tempfile.TemporaryDirectory() as folder:
            chart = os.path.join(folder, "o.png")
            run = plot("/dev/zero", chart, timeout=60, preexec_fn=limited_memory(1024))
            one_line(self, run, 2)
            self.assertIn(b"MiB", run.stderr)
            yes = subprocess.Popen(["yes"], stdout=subprocess.PIPE)
            self.addCleanup(yes.wait)
            self.addCleanup(yes.kill)
            run = plot("-", chart, stdin=yes.stdout, timeout=60, preexec_fn=limited_memory(1024))
            yes.stdout.close()
            one_line(self, run, 2)
            self.assertIn(b"MiB", run.stderr)
            self.assertEqual(os.listdir(folder), [])

    def test_a_named_pipe_is_read_once_a_program_opens_it_to_write(self):
        # No writer within the wait: one line. A writer that opens it then,
        # however long it takes to write, is read.
        with tempfile.TemporaryDirectory() as folder:
            pipe, chart = os.path.join(folder, "run.json"), os.path.join(folder, "o.png")
            os.mkfifo(pipe)
            run = plot(pipe, chart, timeout=script.WRITER_WAIT_S + 60)
            one_line(self, run, 2)
            words = f"{pipe}: cannot read: no program opened this pipe to write within {script.WRITER_WAIT_S} s"
            self.assertIn(words.encode(), run.stderr)
            with open(THREADS, "rb") as stream:
                document = stream.read()

            def write_late():
                time.sleep(1)
                with open(pipe, "wb") as writer:
                    time.sleep(script.WRITER_WAIT_S + 1)
                    writer.write(document)

            writer = threading.Thread(target=write_late)
            writer.start()
            run = plot(pipe, chart, timeout=script.WRITER_WAIT_S + 60)
            writer.join()
            self.assertEqual((run.returncode, run.stderr), (0, b""))
            self.assertEqual(sorted(os.listdir(folder)), ["o.png", "run.json"])

    def test_a_signal_while_it_waits_for_input_ends_it_by_that_signal(self):
        for number, status in ((signal.SIGTERM, -signal.SIGTERM), (signal.SIGHUP, -signal.SIGHUP),
                               (signal.SIGINT, 130)):
            with self.subTest(signal=number.name), tempfile.TemporaryDirectory() as folder:
                process = subprocess.Popen([SCRIPT, "-", os.path.join(folder, "o.png")], stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                process.stdin.write(b'{"program": ')
                process.stdin.flush()
                deadline = time.monotonic() + TIMEOUT
                while syscall(process.pid) != 0:  # read
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.01)
                process.send_signal(number)
                _, error = process.communicate(timeout=TIMEOUT)
                self.assertEqual((process.returncode, error), (status, b""))
                self.assertEqual(os.listdir(folder), [])


class Signals(unittest.TestCase):
    def test_a_signal_at_any_moment_ends_it_by_that_signal_quietly(self):
        # Signals sent over the first moments of many runs (loading Python,
        # the libraries, drawing, writing): each run either ended before its
        # signal came, with its chart, or ends by the signal with nothing
        # said and no file left. Every other run with a HOME it cannot
        # write, matplotlib's folder then in the run's own.
        with open(THREADS, "rb") as stream:
            document = stream.read()
        randomness = random.Random(25)
        runs = []
        for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1):
            for index in range(10):
                runs.append((number, randomness.uniform(0, 0.8) if index else 0.0))
        for start in range(0, len(runs), 10):
            batch = []
            for number, delay in runs[start:start + 10]:
                folder = tempfile.TemporaryDirectory()
                self.addCleanup(folder.cleanup)
                environment = unwritable_home(folder.name) if len(batch) % 2 else None
                process = subprocess.Popen([SCRIPT, "-", os.path.join(folder.name, "o.png")], stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
                batch.append((number, delay, folder.name, process, time.monotonic()))
            for number, delay, folder, process, started in batch:
                process.stdin.write(document)
                process.stdin.close()
                process.stdin = None
            for number, delay, folder, process, started in sorted(batch, key=lambda run: run[4] + run[1]):
                time.sleep(max(0.0, started + delay - time.monotonic()))
                ended_before = process.poll() is not None
                if not ended_before:
                    process.send_signal(number)
                    # Time to end: the signal's work is done if it is to be.
            for number, delay, folder, process, started in batch:
                out, error = process.communicate(timeout=TIMEOUT)
                with self.subTest(signal=number.name, delay=round(delay, 3)):
                    self.assertEqual((out, error), (b"", b""))
                    left = os.listdir(folder)
                    if process.returncode == 0:
                        self.assertEqual(left, ["o.png"])
                        continue
                    allowed = {-number, 130} if number == signal.SIGINT else {-number}
                    self.assertIn(process.returncode, allowed)
                    self.assertEqual(left, [])


class Environment(unittest.TestCase):
    def test_a_home_it_cannot_write_leaves_nothing_behind(self):
        with tempfile.TemporaryDirectory() as folder:
            chart = os.path.join(folder, "o.png")
            for home in ("/proc/self", "/proc/self/none"):
                with self.subTest(home=home):
                    run = plot(THREADS, chart, env=dict(unwritable_home(folder), HOME=home))
                    self.assertEqual((run.returncode, run.stderr), (0, b""))
                    self.assertEqual(os.listdir(folder), ["o.png"])

    def test_a_small_soft_stack_limit_is_raised(self):
        # Python cannot start in 32 KiB; the hard limit allows more.
        with tempfile.TemporaryDirectory() as folder:
            chart = os.path.join(folder, "o.png")
            run = plot(THREADS, chart, preexec_fn=stack_limit(32 << 10, resource.RLIM_INFINITY))
            self.assertEqual((run.returncode, run.stderr), (0, b""))
            self.assertEqual(os.listdir(folder), ["o.png"])


class Tracebacks(unittest.TestCase):
    def test_none_but_one_line_and_the_documented_status(self):
        big = json.dumps({"program": "membw-sweep", "sweep": "threads", "reps": 1, "machine": {},
                          "results": []}).replace('"reps": 1', '"reps": 1' + "0" * 5000)
        with tempfile.TemporaryDirectory() as folder:
            chart = os.path.join(folder, "o.png")
            # (what, arguments, keywords for the run, status)
            cases = (
                ("a number of 5000 digits", ["-", chart], {"input": big.encode()}, 2),
                ("standard input closed", ["-", chart], {"stdin": -1}, 2),
                ("help to a full device", ["--help"], {"stdout": "/dev/full"}, 1),
                ("version to a full device", ["--version"], {"stdout": "/dev/full"}, 1),
                ("help to a closed output", ["--help"], {"stdout": -1}, 1),
                ("too little memory to draw", [THREADS, chart], {"preexec_fn": limited_memory(40)}, 1),
                ("a stack too small to start Python", [THREADS, chart], {"preexec_fn": stack_limit(32 << 10, 32 << 10)},
                 1),
            )
            for what, arguments, keywords, status in cases:
                with self.subTest(what):
                    options = {"capture_output": False, "stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
                    for stream in ("stdin", "stdout"):
                        target = keywords.get(stream)
                        if isinstance(target, str):
                            handle = open(target, "wb")
                            self.addCleanup(handle.close)
                            options[stream] = handle
                        elif target == -1:
                            # Closed in the child before the script starts.
                            options[stream] = None
                            number = 0 if stream == "stdin" else 1
                            options["preexec_fn"] = (lambda n=number: os.close(n))
                    if "input" in keywords:
                        options["input"] = keywords["input"]
                    if "preexec_fn" in keywords:
                        options["preexec_fn"] = keywords["preexec_fn"]
                    run = plot(*arguments, **options)
                    one_line(self, run, status)
                    self.assertEqual(os.listdir(folder), [])


if __name__ == "__main__":
    unittest.main()
