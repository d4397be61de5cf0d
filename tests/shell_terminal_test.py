"""The program on a real terminal (a tmux window): Ctrl-C and Ctrl-\\ typed
as keys, and the terminal closed under a third run. Needs tmux (.ci/run
installs it)."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = os.path.join(os.environ.get("MEMBW_BUILD_DIR", ""), "membw")
TIMEOUT = 120  # seconds for each run to reach a state the test waits for


def run_in_terminal(program, output, error, status):
    """The window's own process, standing in for the user's shell: runs the
    program in the foreground of the terminal, with its output and error
    in files, and records how it ended."""
    # Handled here, so the program starts with the default actions (exec
    # resets handlers); the keys' signals reach both.
    signal.signal(signal.SIGINT, lambda *_: None)
    signal.signal(signal.SIGQUIT, lambda *_: None)
    child = None

    def pass_on_hangup(*_):
        # As a shell does when its terminal goes away.
        if child is not None:
            child.send_signal(signal.SIGHUP)

    signal.signal(signal.SIGHUP, pass_on_hangup)
    with open(output, "wb") as out, open(error, "wb") as err:
        child = subprocess.Popen([program], stdout=out, stderr=err)
        returncode = child.wait()
    with open(status + ".part", "w") as record:
        record.write(str(returncode))
    os.replace(status + ".part", status)


def wait_for(condition, what):
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def read_if_there(path):
    try:
        with open(path, "rb") as file:
            return file.read()
    except FileNotFoundError:
        return b""


def event_line(name):
    return b"membw: error (200): program aborting due to " + name + b" event\r\n"


class Terminal(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory, True)

    def tmux(self, terminal, *arguments):
        # A server of its own for each run: one that is shutting down after
        # the previous run's window closed cannot take the next.
        socket = os.path.join(self.directory, terminal + ".tmux")
        subprocess.run(["tmux", "-S", socket, "-f", "/dev/null", *arguments], check=True)

    def start(self, name):
        """Opens a window running the program; returns once its report has
        begun, with the paths of its output, error and status."""
        paths = [os.path.join(self.directory, name + suffix) for suffix in (".out", ".err", ".status")]
        command = [sys.executable, os.path.abspath(__file__), "--in-terminal", PROGRAM, *paths]
        self.addCleanup(subprocess.run, ["tmux", "-S", os.path.join(self.directory, name + ".tmux"), "kill-server"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.tmux(name, "new", "-d", "-s", name, "-x", "100", "-y", "30", " ".join(map(quote, command)))
        wait_for(lambda: b"\r\n" in read_if_there(paths[0]), "the first line")
        return paths

    def finish(self, paths):
        _, error, status = paths
        wait_for(lambda: os.path.exists(status), "the end of the run")
        with open(error, "rb") as err, open(status) as record:
            return err.read(), int(record.read())

    def test_keys_and_closing_the_terminal(self):
        cases = [
            # typed or done, name in message 200, return code (negative: death by that signal)
            ("C-c", b"control-C", -signal.SIGINT),
            ("C-\\", b"control-BREAK", 1),
            (None, b"window-CLOSE", 2),
        ]
        for number, (key, name, returncode) in enumerate(cases):
            with self.subTest(event=name.decode()):
                terminal = "run%d" % number
                paths = self.start(terminal)
                if key is not None:
                    self.tmux(terminal, "send-keys", "-t", terminal, key)
                else:
                    self.tmux(terminal, "kill-window", "-t", terminal)
                self.assertEqual(self.finish(paths), (event_line(name), returncode))


def quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "--in-terminal":
        run_in_terminal(*sys.argv[2:])
    else:
        unittest.main()
