"""tools/windows-release on builds of both clocks (stand-ins for the
programs, the real manual page of the build): a zip a width and a clock,
the fine clock's named -fine, and each README.txt saying in its first lines
what its clock makes of the figures and, for the hundredths, which zip
measures better."""
import os
import subprocess
import tempfile
import unittest
import zipfile

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
BUILD = os.environ.get("MEMBW_BUILD_DIR", os.path.join(SOURCE, "build"))
RELEASE = os.path.join(SOURCE, "tools", "windows-release")


def fake_build(folder, clock):
    os.makedirs(os.path.join(folder, "packaging", "man"))
    with open(os.path.join(folder, "CMakeCache.txt"), "w") as f:
        f.write("CMAKE_PROJECT_VERSION:STATIC=1.0\nMEMBW_CLOCK:STRING=%s\n" % clock)
    for program in ("membw.exe", "membw-ask.exe"):
        with open(os.path.join(folder, program), "wb") as f:
            f.write(b"MZ" + clock.encode())
    with open(os.path.join(BUILD, "packaging", "man", "membw.1"), "rb") as source, \
            open(os.path.join(folder, "packaging", "man", "membw.1"), "wb") as page:
        page.write(source.read())


class WindowsRelease(unittest.TestCase):
    def test_both_clocks_zipped_apart_and_each_readme_says_what_its_clock_gives(self):
        with tempfile.TemporaryDirectory() as work:
            builds = []
            for name, clock in (("w32", "hundredths"), ("w64", "hundredths"), ("w32f", "fine"), ("w64f", "fine")):
                fake_build(os.path.join(work, name), clock)
                builds.append(os.path.join(work, name))
            output = os.path.join(work, "release")
            result = subprocess.run([RELEASE, output] + builds, capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)
            names = ["membw-1.0-windows-%s.zip" % width for width in ("x86", "x86_64", "x86-fine", "x86_64-fine")]
            self.assertEqual(sorted(os.listdir(output)), sorted(names))
            for name in names:
                fine = name.endswith("-fine.zip")
                with self.subTest(name), zipfile.ZipFile(os.path.join(output, name)) as archive:
                    stem = name[:-len(".zip")]
                    self.assertEqual(archive.read(stem + "/membw.exe"), b"MZ" + (b"fine" if fine else b"hundredths"))
                    readme = archive.read(stem + "/README.txt").decode()
                    self.assertNotIn("\n", readme.replace("\r\n", ""))
                    first = " ".join(readme.replace("\r\n", "\n").split("\n\n")[:2]).replace("\n", " ")
                    if fine:
                        self.assertIn("fine clock", first)
                        self.assertIn("measured", first)
                    else:
                        self.assertIn("hundredths of a second", first)
                        self.assertIn(name.replace(".zip", "-fine.zip"), first)
                    page = archive.read(stem + "/membw.txt").decode()
                    self.assertIn("-fine", page[:2000])

    def test_builds_of_two_versions_are_refused(self):
        with tempfile.TemporaryDirectory() as work:
            fake_build(os.path.join(work, "a"), "hundredths")
            fake_build(os.path.join(work, "b"), "hundredths")
            with open(os.path.join(work, "b", "CMakeCache.txt"), "w") as f:
                f.write("CMAKE_PROJECT_VERSION:STATIC=2.0\n")
            result = subprocess.run([RELEASE, os.path.join(work, "out"), os.path.join(work, "a"),
                                     os.path.join(work, "b")], capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 1)
            self.assertIn("are not builds of one version", result.stderr)


if __name__ == "__main__":
    unittest.main()
