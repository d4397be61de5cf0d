"""membw-sweep and membw-latency under limits on memory other than the free
memory: a real memory cgroup (version 2 where it controls memory, else
version 1) made for the test, and RLIMIT_AS through prlimit. A size the
limit cannot hold is refused with one line naming the limit and status 2
before anything is allocated (not killed by the kernel); the default size
shrinks to fit and the header says which limit it fits.

Run with the name of one class: Cgroup (skipped, status 77, where no
memory cgroup can be made: not root, or no memory controller) or
AddressSpace."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

LATENCY = os.environ["MEMBW_LATENCY"]
SWEEP = os.environ["MEMBW_SWEEP"]
TIMEOUT = 300
MIB = 1 << 20
SKIP = 77
# Below membw-sweep's default 1 GiB arrays, above the least it takes
# (three of 144 MiB); a process's own size beside its arrays stays well
# below it.
LIMIT = 600 * MIB


def own_cgroup(version):
    """The process's path in the hierarchy of that version, or None."""
    with open("/proc/self/cgroup") as file:
        for line in file:
            number, controllers, path = line.rstrip("\n").split(":", 2)
            if version == 2 and number == "0" and controllers == "":
                return path
            if version == 1 and "memory" in controllers.split(","):
                return path
    return None


def mount_of(version):
    with open("/proc/self/mountinfo") as file:
        for line in file:
            before, after = line.split(" - ", 1)
            fields = before.split()
            kind, _, options = after.split()[:3]
            if version == 2 and kind == "cgroup2":
                return fields[3], fields[4]
            if version == 1 and kind == "cgroup" and "memory" in options.split(","):
                return fields[3], fields[4]
    return None


def make_cgroup(name, limit):
    """A child of this process's memory cgroup limited to limit bytes:
    (its folder, its version), or (None, why not)."""
    if os.geteuid() != 0:
        return None, "not root: no memory cgroup can be made"
    for version in (2, 1):
        mount = mount_of(version)
        path = own_cgroup(version)
        if mount is None or path is None:
            continue
        root, point = mount
        below = path[len(root):] if root != "/" and path.startswith(root) else path
        parent = point + below.rstrip("/")
        if version == 2:
            try:
                with open(os.path.join(parent, "cgroup.controllers")) as file:
                    if "memory" not in file.read().split():
                        continue
                with open(os.path.join(parent, "cgroup.subtree_control"), "w") as file:
                    file.write("+memory")
            except OSError:
                continue
        folder = os.path.join(parent, name)
        try:
            os.mkdir(folder)
            with open(os.path.join(folder, "memory.max" if version == 2 else "memory.limit_in_bytes"), "w") as file:
                file.write(str(limit))
        except OSError as error:
            if os.path.isdir(folder):
                os.rmdir(folder)
            last = "cannot make a version %d memory cgroup: %s" % (version, error)
            continue
        return folder, version
    return None, locals().get("last", "no memory cgroup hierarchy with the memory controller")


class Limited(unittest.TestCase):
    """What both limits must give; run(program, arguments) runs under the
    limit, and name is the words the one line names the limit with."""
    name = None

    def refused(self, program, *arguments):
        result = self.run_limited(program, *arguments)
        self.assertEqual(result.returncode, 2, result.stderr)
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn(self.name, lines[0])
        self.assertEqual(result.stdout, b"")
        return lines[0]

    def test_sizes_over_the_limit_are_refused(self):
        self.refused(SWEEP, "-t", "1", "-s", "256M", "-r", "1", "-k", "copy")
        self.refused(SWEEP, "-t", "1", "--sizes", "1M:400M", "-r", "1", "-k", "copy")
        self.refused(LATENCY, "--sizes", "256M:700M")
        self.refused(LATENCY, "--matrix", "-s", "700M")
        self.refused(LATENCY, "--loaded", "-t", "1", "-s", "16M", "--load-size", "256M", "--delays", "0")

    def test_default_sizes_fit(self):
        result = self.run_limited(SWEEP, "-t", "1", "-r", "1", "-k", "copy")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(self.cut, result.stdout.decode())
        result = self.run_limited(LATENCY, "--loaded", "-t", "1", "-s", "4M", "--delays", "0")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(self.cut, result.stdout.decode())
        result = self.run_limited(LATENCY, "--sizes", "4K:4K")  # asked for: no cut
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("less than the default", result.stdout.decode())


class Cgroup(Limited):
    name = "memory cgroup's limit of 600 MiB"
    cut = "less than the default 1 GiB: the memory cgroup's limit allows no more"

    @classmethod
    def setUpClass(cls):
        cls.folder, cls.version = make_cgroup("membw-limits-%d" % os.getpid(), LIMIT)

    @classmethod
    def tearDownClass(cls):
        if cls.folder is not None:
            os.rmdir(cls.folder)

    def run_limited(self, program, *arguments):
        procs = os.path.join(self.folder, "cgroup.procs")

        def enter():
            with open(procs, "w") as file:
                file.write(str(os.getpid()))

        return subprocess.run([program, *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=TIMEOUT, preexec_fn=enter)

    def test_default_latency_sizes_fit(self):
        result = self.run_limited(LATENCY)
        self.assertEqual(result.returncode, 0, result.stderr)
        header = result.stdout.decode().splitlines()[3]
        self.assertIn("chains up to ", header)
        self.assertIn(self.cut, header)


class AddressSpace(Limited):
    name = "RLIMIT_AS (1 GiB)"
    cut = "less than the default 1 GiB: RLIMIT_AS allows no more"

    def run_limited(self, program, *arguments):
        return subprocess.run(["prlimit", "--as=%d" % (1 << 30), program, *arguments], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=TIMEOUT)

    def test_sizes_over_the_limit_are_refused(self):
        self.refused(SWEEP, "-t", "1", "-s", "512M", "-r", "1", "-k", "copy")
        self.refused(LATENCY, "--sizes", "256M:2G")
        self.refused(LATENCY, "--loaded", "-t", "1", "-s", "16M", "--load-size", "512M", "--delays", "0")


def free_memory():
    with open("/proc/meminfo") as file:
        for line in file:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


if __name__ == "__main__":
    which = sys.argv.pop(1)
    # The limits must be what bounds the run, not the free memory.
    if free_memory() < 4 << 30:
        print("skipped: less than 4 GiB of free memory, which would bound the runs before the limits")
        sys.exit(SKIP)
    if which == "Cgroup":
        folder, why = make_cgroup("membw-limits-probe-%d" % os.getpid(), LIMIT)
        if folder is None:
            print("skipped: " + why)
            sys.exit(SKIP)
        os.rmdir(folder)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(globals()[which])
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
