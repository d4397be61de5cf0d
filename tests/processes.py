"""What the process tests share: where the build is, the lines the programs
write on their own (message 200, a severe message's traceback, the
word-size dialogue), a terminal (a tmux window) to run a program in, and
what the all-core programs list of themselves (--list)."""
import json
import os
import re
import signal
import subprocess
import sys
import time

BUILD = os.environ.get("MEMBW_BUILD_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))


# The schema version every JSON document of the programs carries.
SCHEMA_VERSION = 1


def list_document(output, program, what):
    """The list under WHAT of a --list document (output, bytes or text),
    after checking its head: the schema version, the program's name."""
    document = json.loads(output)
    if not isinstance(document, dict) or list(document)[:3] != ["schema_version", "program", "version"]:
        raise RuntimeError("%s --list %s: no schema_version, program and version first: %r" % (program, what, output))
    if document["schema_version"] != SCHEMA_VERSION or document["program"] != os.path.basename(program):
        raise RuntimeError("%s --list %s: the document of %r, schema version %r" %
                           (program, what, document["program"], document["schema_version"]))
    if list(document)[3:] != [what] or not isinstance(document[what], list):
        raise RuntimeError("%s --list %s: no list %s alone after its head: %r" % (program, what, what, list(document)))
    return document[what]


def program_list(program, what):
    """What an all-core program lists with --list WHAT (kernels, widths,
    patterns, options), read from the program itself: the tests take the
    build's facts from there, never from a copy of their own."""
    result = subprocess.run([program, "--list", what], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=120)
    if result.returncode != 0 or result.stderr:
        raise RuntimeError("%s --list %s: status %d, %r" % (program, what, result.returncode, result.stderr))
    return list_document(result.stdout, program, what)


def event_line(name):
    """Message 200 for the event called name (b"control-C", ...)."""
    return b"membw: error (200): program aborting due to " + name + b" event\r\n"


TRACEBACK_HEADER = b"Image              PC        Routine            Line        Source             \r\n"
# Image in 17 columns, the frame's address (8 hexadecimal digits), then the
# routine, line and source, which read "Unknown" without debug information.
FRAME = re.compile(rb"(?P<image>[^ ].{16})  (?P<address>[0-9A-F]{8})  Unknown {15}Unknown  Unknown\r\n")


def split_severe_message(test, error, message_lines):
    """Checks that error is message_lines (each with its CR LF), the header,
    then 1 to 20 frames; returns the frames as (image, address) pairs."""
    lines = error.splitlines(keepends=True)
    test.assertEqual(lines[:len(message_lines) + 1], message_lines + [TRACEBACK_HEADER])
    frames = lines[len(message_lines) + 1:]
    test.assertGreaterEqual(len(frames), 1)
    test.assertLessEqual(len(frames), 20)
    result = []
    for frame in frames:
        match = FRAME.fullmatch(frame)
        test.assertIsNotNone(match, frame)
        result.append((match["image"].rstrip().decode(), int(match["address"], 16)))
    return result


def routine_names(program, offsets):
    """The routine holding each offset of program, by its symbol table."""
    names = subprocess.run(["addr2line", "-f", "-C", "-e", program] + ["0x%X" % offset for offset in offsets],
                           stdout=subprocess.PIPE, check=True, text=True).stdout.splitlines()
    return names[0::2]


# The word-size dialogue of membw-ask.
# What the floating-point environment the start-up sets gives on every
# processor, as the floating stand-in reports it: nothing traps, denormals
# are kept, rounding is to nearest.
FLOATING_RESULTS = {
    "pending": "0000",
    "rounding": "nearest",
    "one/zero": "inf",
    "-one/zero": "-inf",
    "zero/zero": "nan",
    "smallest_normal/4": "0x0.4p-1022",
    "tiny*3": "0x0.0000000000003p-1022",
    "1+0x1.8p-54": "0x1p+0",
}


PROMPT = (b" Hmmmm.  I am unable to determine the size.\r\n"
          b" Please enter the number of Bytes per DOUBLE PRECISION number : \r\n")
RULE = b"-" * 46 + b"\r\n"


def severe_input(number, text):
    """The first line of severe message number for standard input."""
    return b"membw: severe (%d): %s, unit -4, file CONIN$\r\n" % (number, text)


def complaint(answer):
    return (b" Your answer %12d  does not make sense.\r\n"
            b" Try again.\r\n"
            b" Please enter the number of Bytes per DOUBLE PRECISION number : \r\n" % answer)


def confirmation(answer):
    return (b" You have manually entered a size of %12d \r\n"
            b"  bytes per DOUBLE PRECISION number\r\n" % answer) + RULE


def text_lines(data):
    """Lines ending in CR LF as texts without their line ends."""
    assert data.endswith(b"\r\n"), data
    return data[:-2].decode("ascii").split("\r\n")


class TerminalWindow:
    """A program run as the foreground job of a terminal: a tmux window on a
    server of its own, whose process stands in for the user's shell. The
    program's output, error and exit status land in files of folder."""

    def __init__(self, folder, name, program, width=100, height=30):
        self.name = name
        self.socket = os.path.join(folder, name + ".tmux")
        self.paths = [os.path.join(folder, name + suffix) for suffix in (".out", ".err", ".status")]
        command = [sys.executable, os.path.abspath(__file__), "--in-terminal", program, *self.paths]
        self.tmux("new", "-d", "-s", name, "-x", str(width), "-y", str(height), " ".join(map(quote, command)))

    def tmux(self, *arguments):
        env = dict(os.environ, TERM=os.environ.get("TERM") or "xterm")
        subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *arguments], check=True, env=env, timeout=60)

    def send_keys(self, *keys):
        self.tmux("send-keys", "-t", self.name, *keys)

    def close_window(self):
        self.tmux("kill-window", "-t", self.name)

    def stop(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)

    def output(self):
        return read_if_there(self.paths[0])

    def error(self):
        return read_if_there(self.paths[1])

    def wait_for(self, condition, what, timeout):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what)
            time.sleep(0.02)

    def finish(self, timeout):
        """Waits for the end of the run; returns (status, output, error), the
        status negative for death by that signal."""
        self.wait_for(lambda: os.path.exists(self.paths[2]), "the end of the run", timeout)
        return int(read_if_there(self.paths[2])), self.output(), self.error()


def read_if_there(path):
    try:
        with open(path, "rb") as file:
            return file.read()
    except FileNotFoundError:  # not created yet
        return b""


def quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def run_in_terminal(program, output, error, status):
    """The window's own process: runs the program in the foreground of the
    terminal, with its output and error in files, and records how it
    ended."""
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


if __name__ == "__main__" and len(sys.argv) == 6 and sys.argv[1] == "--in-terminal":
    run_in_terminal(*sys.argv[2:])
