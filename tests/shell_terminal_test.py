"""The program on a real terminal (a tmux window): Ctrl-C and Ctrl-\\ typed
as keys, and the terminal closed under a third run. Needs tmux (.ci/run
installs it)."""
import os
import shutil
import signal
import tempfile
import unittest

from processes import BUILD, TerminalWindow, event_line

PROGRAM = os.path.abspath(os.path.join(BUILD, "membw"))
TIMEOUT = 120  # seconds for each run to reach a state the test waits for


class TerminalEvents(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory, True)

    def start(self, name):
        """Opens a window running the program; returns once its report has
        begun."""
        terminal = TerminalWindow(self.directory, name, PROGRAM)
        self.addCleanup(terminal.stop)
        terminal.wait_for(lambda: b"\r\n" in terminal.output(), "the first line", TIMEOUT)
        return terminal

    def test_keys_and_closing_the_terminal(self):
        cases = [
            # typed or done, name in message 200, return code (negative: death by that signal)
            ("C-c", b"control-C", -signal.SIGINT),
            ("C-\\", b"control-BREAK", 1),
            (None, b"window-CLOSE", 2),
        ]
        for number, (key, name, returncode) in enumerate(cases):
            with self.subTest(event=name.decode()):
                # A server of its own for each run: one that is shutting down
                # after the previous run's window closed cannot take the next.
                terminal = self.start("run%d" % number)
                if key is not None:
                    terminal.send_keys(key)
                else:
                    terminal.close_window()
                status, _, error = terminal.finish(TIMEOUT)
                self.assertEqual((error, status), (event_line(name), returncode))


if __name__ == "__main__":
    unittest.main()
