"""The decisions of tools/setup, as a table: its probes (installed packages,
added architectures, the user, sudo) and the installing itself replaced by a
file of stand-ins that records what would have run. The package lists of
docs/building.md against tools/packages (and every install line of the
README and docs/), and the apt sources tools/bare-root gives a
bare root, read from a machine's."""
import glob
import os
import re
import subprocess
import tempfile
import unittest

SETUP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "setup")
BARE_ROOT = os.path.join(os.path.dirname(SETUP), "bare-root")
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
README = os.path.join(SOURCE, "README.md")
# Where the requirements table is, with every command and its packages.
BUILDING = os.path.join(SOURCE, "docs", "building.md")

PACKAGES = """\
# package   needed by
tmux        test
wine32:i386 test windows-test
libbenchmark-dev bench
"""

PROBES = r"""
package_installed() { [[ " $FAKE_INSTALLED " == *" $1 "* ]]; }
architecture_added() { [[ " $FAKE_ARCHITECTURES " == *" $1 "* ]]; }
can_manage_packages() { [[ $FAKE_APT == yes ]]; }
user_id() { echo "$FAKE_UID"; }
have_sudo() { [[ $FAKE_SUDO != none ]]; }
as_root() { echo "root: $1" >>"$FAKE_LOG"; [[ $FAKE_INSTALL == works ]]; }
with_sudo() { echo "sudo: $1" >>"$FAKE_LOG"; [[ $FAKE_SUDO == works && $FAKE_INSTALL == works ]]; }
"""

INSTALL_TMUX = "apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends tmux"
INSTALL_BOTH = ("dpkg --add-architecture i386 && apt-get update && DEBIAN_FRONTEND=noninteractive "
                "apt-get install -y --no-install-recommends tmux wine32:i386")

# command, installed, architectures, uid, sudo, install works:
#   status, what ran, the last line on standard error
CASES = [
    ("everything present", "test", "tmux wine32:i386 libbenchmark-dev", "i386", 1000, "none", "works",
     0, [], ""),
    ("another command's package missing", "test", "tmux wine32:i386", "i386", 1000, "none", "works",
     0, [], ""),
    ("missing, as root", "test", "wine32:i386", "i386", 0, "none", "works",
     0, ["root: " + INSTALL_TMUX], "membw: installing what make test needs: tmux"),
    ("missing with its architecture, as root", "test", "", "", 0, "works", "works",
     0, ["root: " + INSTALL_BOTH], "membw: installing what make test needs: tmux wine32:i386"),
    ("architecture already added", "windows-test", "", "i386", 0, "none", "works",
     0, ["root: apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "
         "wine32:i386"], "membw: installing what make windows-test needs: wine32:i386"),
    ("missing, through sudo", "test", "wine32:i386", "i386", 1000, "works", "works",
     0, ["sudo: " + INSTALL_TMUX], "membw: installing what make test needs, through sudo: tmux"),
    ("missing, sudo refused", "test", "wine32:i386", "i386", 1000, "refuses", "works",
     1, ["sudo: " + INSTALL_TMUX], "membw: make test needs tmux (not installed); as root, run: " + INSTALL_TMUX),
    ("missing, no root and no sudo", "test", "", "", 1000, "none", "works",
     1, [], "membw: make test needs tmux wine32:i386 (not installed); as root, run: " + INSTALL_BOTH),
    ("missing, as root, installing fails", "test", "wine32:i386", "i386", 0, "none", "fails",
     1, ["root: " + INSTALL_TMUX], "membw: make test needs tmux (not installed); as root, run: " + INSTALL_TMUX),
    ("bench needs only its own", "bench", "", "", 1000, "none", "works",
     1, [], "membw: make bench needs libbenchmark-dev (not installed); as root, run: apt-get update && "
             "DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends libbenchmark-dev"),
    ("a command that needs nothing", "run", "", "", 1000, "none", "works",
     0, [], ""),
]


class SetupDecisions(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.packages = os.path.join(self.folder.name, "packages")
        self.probes = os.path.join(self.folder.name, "probes")
        self.log = os.path.join(self.folder.name, "log")
        with open(self.packages, "w") as f:
            f.write(PACKAGES)
        with open(self.probes, "w") as f:
            f.write(PROBES)

    def setup(self, command, installed="", architectures="", uid=1000, sudo="none", install="works", apt="yes"):
        if os.path.exists(self.log):
            os.remove(self.log)
        env = dict(os.environ, MEMBW_PACKAGES=self.packages, MEMBW_SETUP_PROBES=self.probes, FAKE_LOG=self.log,
                   FAKE_INSTALLED=installed, FAKE_ARCHITECTURES=architectures, FAKE_UID=str(uid),
                   FAKE_SUDO=sudo, FAKE_INSTALL=install, FAKE_APT=apt)
        result = subprocess.run([SETUP, command], env=env, capture_output=True, text=True, timeout=60)
        ran = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                ran = f.read().splitlines()
        return result, ran

    def test_decisions(self):
        for name, command, installed, architectures, uid, sudo, install, status, ran, said in CASES:
            with self.subTest(name):
                result, what_ran = self.setup(command, installed, architectures, uid, sudo, install)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(what_ran, ran)
                lines = result.stderr.splitlines()
                self.assertEqual(lines[-1] if lines else "", said)
                self.assertEqual(result.stdout, "")

    def test_without_apt_it_names_the_packages_and_goes_on(self):
        result, ran = self.setup("test", apt="no")
        self.assertEqual((result.returncode, ran), (0, []))
        self.assertEqual(result.stderr, "membw: no dpkg and apt-get here to check for them; "
                                        "make test needs: tmux wine32:i386\n")

    def test_every_listed_package_is_needed_by_some_command_and_test_needs_all_test_packages(self):
        listed = os.path.join(os.path.dirname(SETUP), "packages")
        with open(listed) as f:
            lines = f.read().splitlines()
        for line in lines:
            if line.strip() and not line.startswith("#"):
                package, *commands = line.split()
                self.assertTrue(commands, package)
                if any(c in ("windows-test", "aarch64-test", "sweep", "latency", "cluster", "report", "plot")
                       for c in commands):
                    self.assertIn("test", commands, package)


def listed_packages():
    """tools/packages as {command: [packages, in the file's order]}."""
    needs = {}
    with open(os.path.join(os.path.dirname(SETUP), "packages")) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                package, *commands = line.split()
                for command in commands:
                    needs.setdefault(command, []).append(package)
    return needs


class ReadmeAgreesWithThePackageList(unittest.TestCase):
    def setUp(self):
        # The README and every page of docs/, where install lines may be.
        pages = [README] + sorted(glob.glob(os.path.join(SOURCE, "docs", "*.md")))
        self.pages = {}
        for page in pages:
            with open(page) as f:
                self.pages[page] = f.read()

    def test_the_requirements_table_gives_each_command_its_packages(self):
        # Its rows: | commands | `setup name` | `package package ...` |
        rows = re.findall(r"^\| [^|]+ \| `([a-z0-9-]+)` \| `([^`]+)` \|$", self.pages[BUILDING], re.MULTILINE)
        table = {command: packages.split() for command, packages in rows}
        self.assertEqual(len(table), len(rows), "a command in two rows")
        self.assertEqual(table, listed_packages())

    def test_every_package_an_install_line_names_is_listed(self):
        listed = {package for packages in listed_packages().values() for package in packages}
        lines = re.findall(r"apt-get install((?:\s+[a-z0-9][a-z0-9.+:-]*)+)", "\n".join(self.pages.values()))
        self.assertTrue(lines)
        for line in lines:
            for package in line.split():
                self.assertIn(package, listed, line)
            # hwloc is found through pkg-config, so each line that installs it installs both.
            if "libhwloc-dev" in line.split():
                self.assertIn("pkg-config", line.split(), line)


# The machine's apt sources (file name: contents), and what a bare root gets.
SOURCES_CASES = [
    ("deb822, two suites, security beside, another release and archive left out",
     {"sources.list.d/debian.sources": "Types: deb\n# a comment\nURIs: http://mirror.example/debian\n"
                                       "Suites: bookworm bookworm-updates\nComponents: main contrib\n"
                                       "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n"
                                       "Types: deb deb-src\nURIs: http://mirror.example/debian-security\n"
                                       "Suites: bookworm-security\nComponents: main\n\n"
                                       "Types: deb\nURIs: http://mirror.example/debian\nSuites: trixie\n"
                                       "Components: main\n",
      "sources.list.d/other.sources": "Types: deb\nURIs: http://vendor.example/apt\nSuites: stable\n"
                                      "Components: main\n"},
     0, ["deb http://mirror.example/debian bookworm main contrib",
         "deb http://mirror.example/debian bookworm-updates main contrib",
         "deb http://mirror.example/debian-security bookworm-security main"]),
    ("one-line sources with options; source packages and comments left out, a disabled stanza too",
     {"sources.list": "# deb http://old.example/debian bookworm main\n"
                      "deb [arch=amd64 signed-by=/k.gpg] http://mirror.example/debian bookworm main\n"
                      "deb-src http://mirror.example/debian bookworm main\n"
                      "deb http://mirror.example/debian-security bookworm-security main # security\n",
      "sources.list.d/off.sources": "Types: deb\nURIs: http://off.example/debian\nSuites: bookworm\n"
                                    "Components: main\nEnabled: no\n"},
     0, ["deb http://mirror.example/debian bookworm main",
         "deb http://mirror.example/debian-security bookworm-security main"]),
    ("no mirror of this release", {"sources.list": "deb http://mirror.example/ubuntu jammy main\n"}, 1, []),
]


class BareRootSources(unittest.TestCase):
    def test_the_root_gets_the_machines_debian_sources(self):
        for name, files, status, printed in SOURCES_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as etc:
                os.mkdir(os.path.join(etc, "sources.list.d"))
                for file, text in files.items():
                    with open(os.path.join(etc, file), "w") as f:
                        f.write(text)
                result = subprocess.run([BARE_ROOT, "sources"], env=dict(os.environ, MEMBW_APT_ETC=etc),
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout.splitlines(), printed)
                if status:
                    self.assertRegex(result.stderr, r"^membw-bare-root: no Debian bookworm mirror in this machine's "
                                                    r"apt sources .*\n$")


if __name__ == "__main__":
    unittest.main()
