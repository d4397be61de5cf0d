"""membw-plot as a user who may not write the picture, and on a system
without matplotlib: one line and status 1, before anything is read or
drawn, the user's files as they were. Run as root, it becomes the user
nobody (setpriv) and hides matplotlib in a mount namespace of its own
(unshare); where it cannot, it exits 77, which ctest reports as skipped,
and says why."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "plot", "membw-plot")
THREADS = os.path.join(HERE, "..", "sweep", "fixtures", "threads.json")
TIMEOUT = 120
SKIPPED = 77
NOBODY = 65534


def unable():
    """Why this test cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root, to run as nobody and to mount"
    for tool in ("setpriv", "unshare", "mount"):
        if shutil.which(tool) is None:
            return f"needs {tool} (util-linux)"
    return None


def mount_points():
    """The mount points this process sees, from its mountinfo."""
    with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as stream:
        fields = [line.split(" ")[4] for line in stream]
    return [re.sub(r"\\([0-7]{3})", lambda match: chr(int(match.group(1), 8)), field) for field in fields]


def hiding(folder):
    """The command that runs its arguments with a tmpfs over folder, in a
    mount namespace of its own that shares nothing back with the
    machine's, and None or why it cannot. Where / is a mount point,
    unshare makes every mount private; elsewhere (a chroot whose / is a
    folder) only the mount holding folder is made a slave, which needs it
    to be a mount point of its own."""
    mount = 'mount -t tmpfs none "$1" && shift && exec "$@"'
    trial = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
    if trial.returncode == 0:
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", mount, "sh", folder], None
    holding = max((point for point in mount_points() if point != "/" and
                   (folder + "/").startswith(point.rstrip("/") + "/")), key=len, default=None)
    if holding is None:
        return None, (f"cannot hide {folder} in a mount namespace: {trial.stderr.decode().strip()} (/ is no "
                      "mount point here, and no mount point holds the folder, so a mount over it would reach "
                      "the machine's own mounts)")
    return ["unshare", "--mount", "--propagation", "unchanged", "sh", "-c",
            'mount --make-rslave "$0" && ' + mount, holding, folder], None


def as_nobody(*command, **options):
    return subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--", *command],
                          capture_output=True, timeout=TIMEOUT, **options)


class Access(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        os.chmod(self.folder, 0o755)
        # The script and its result where nobody reads them.
        self.script = os.path.join(self.folder, "membw-plot")
        shutil.copy(SCRIPT, self.script)
        os.chmod(self.script, 0o755)
        self.result = os.path.join(self.folder, "threads.json")
        shutil.copy(THREADS, self.result)
        os.chmod(self.result, 0o644)
        self.own = os.path.join(self.folder, "own")  # a folder of nobody's
        os.mkdir(self.own)
        os.chown(self.own, NOBODY, NOBODY)

    def one_line(self, run, status, words):
        self.assertEqual(run.returncode, status, run.stderr)
        self.assertRegex(run.stderr, rb"\Amembw-plot: [^\n]+\n\Z")
        self.assertIn(words, run.stderr)

    def test_a_picture_nobody_may_write_is_refused_before_reading(self):
        protected = os.path.join(self.own, "protected.png")
        with open(protected, "wb") as stream:
            stream.write(b"old chart\n")
        os.chown(protected, NOBODY, NOBODY)
        os.chmod(protected, 0o444)
        os.symlink("protected.png", os.path.join(self.own, "link.png"))
        root_file = os.path.join(self.folder, "roots.png")
        with open(root_file, "wb") as stream:
            stream.write(b"root's chart\n")
        os.chmod(root_file, 0o644)
        # (picture, words): a folder nobody writes, a write-protected file,
        # a link to one, a file of root's.
        for picture, words in ((os.path.join(self.folder, "new.png"), b"Permission denied"),
                               (protected, b"Permission denied"), (os.path.join(self.own, "link.png"),
                                                                    b"Permission denied"),
                               (root_file, b"Permission denied")):
            with self.subTest(picture=os.path.basename(picture)):
                # The result never comes: the refusal is before reading it.
                reader, writer = os.pipe()
                try:
                    run = as_nobody(self.script, "-", picture, stdin=reader)
                finally:
                    os.close(reader)
                    os.close(writer)
                self.one_line(run, 1, words)
                with open(protected, "rb") as stream:
                    self.assertEqual(stream.read(), b"old chart\n")
                with open(root_file, "rb") as stream:
                    self.assertEqual(stream.read(), b"root's chart\n")
                self.assertEqual(sorted(os.listdir(self.own)), ["link.png", "protected.png"])
                self.assertEqual(sorted(os.listdir(self.folder)), ["membw-plot", "own", "roots.png", "threads.json"])
        # What nobody may write, nobody writes.
        run = as_nobody(self.script, self.result, os.path.join(self.own, "chart.png"),
                        env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "MPLCONFIGDIR": self.own})
        self.assertEqual((run.returncode, run.stderr), (0, b""))

    def test_without_matplotlib_one_line_says_what_to_install(self):
        chart = os.path.join(self.folder, "chart.png")
        hidden = subprocess.run(["/usr/bin/python3", "-c", "import matplotlib, os; print(os.path.dirname(os.path.dirname("
                                 "matplotlib.__file__)))"], capture_output=True, text=True).stdout.strip()
        self.assertTrue(hidden)
        command, reason = hiding(hidden)
        if reason is not None:
            self.skipTest(reason)
        run = subprocess.run(command + [self.script, self.result, chart], capture_output=True, timeout=TIMEOUT)
        self.one_line(run, 1, b"python3-matplotlib")
        self.assertFalse(os.path.exists(chart))


if __name__ == "__main__":
    reason = unable()
    if reason is not None:
        print(f"skipped: {reason}", file=sys.stderr)
        sys.exit(SKIPPED)
    result = unittest.main(exit=False).result
    for case, why in result.skipped:
        print(f"skipped: {case.id()}: {why}", file=sys.stderr)
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if result.skipped else 0)
