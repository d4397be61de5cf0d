"""make run in other configurations (N=, OFFSET=, NTIMES=, CLOCK=fine) on a
copy of the sources: each builds in a folder of its own, reports its
parameters, and leaves the default build/ as it was."""
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
TIMEOUT = 900


def make(folder, *arguments):
    # Nothing of a calling make: neither its flags nor the variables it was
    # given (N=... on its command line reaches the environment).
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS", "N", "OFFSET", "NTIMES", "CLOCK", "JOBS")}
    result = subprocess.run(["make", "--no-print-directory", "-C", folder, *arguments], capture_output=True,
                            env=env, timeout=TIMEOUT)
    if result.returncode != 0:
        raise AssertionError("make %s failed:\n%s" % (" ".join(arguments), result.stderr.decode(errors="replace")))
    return result.stdout


def state(folder):
    """What a build folder holds: each file's digest and time of change."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = (hashlib.sha256(f.read()).hexdigest(),
                                                        os.stat(path).st_mtime_ns)
    return files


class MakeRunConfigurations(unittest.TestCase):
    def test_other_configurations_build_beside_the_default(self):
        with tempfile.TemporaryDirectory() as work:
            sources = os.path.join(work, "membw")
            shutil.copytree(SOURCE, sources, ignore=shutil.ignore_patterns("build", "build-*", ".git",
                                                                           "__pycache__"))
            report = make(sources, "run")
            self.assertIn(b"\r\n Array size =   18901234\r\n", report)
            default = state(os.path.join(sources, "build"))

            report = make(sources, "run", "N=1000", "OFFSET=3", "NTIMES=4")
            self.assertIn(b"\r\n Array size =       1000\r\n Offset     =          3\r\n"
                          b" The total memory requirement is    0 MB\r\n"
                          b" You are running each test   4 times\r\n", report)
            self.assertTrue(os.path.isfile(os.path.join(sources, "build-N1000-OFFSET3-NTIMES4", "membw")))

            report = make(sources, "run", "N=1000", "CLOCK=fine")
            self.assertIn(b"\r\n Array size =       1000\r\n Offset     =          0\r\n", report)
            # A clock far finer than the hundredths, whatever this machine's.
            quantum = int(re.search(rb"appears to be +(\d+) microseconds", report).group(1))
            self.assertLess(quantum, 10000)
            self.assertTrue(os.path.isfile(os.path.join(sources, "build-N1000-fine", "membw")))

            self.assertEqual(state(os.path.join(sources, "build")), default)
            report = make(sources, "run")
            self.assertIn(b"\r\n Array size =   18901234\r\n", report)


if __name__ == "__main__":
    unittest.main()
