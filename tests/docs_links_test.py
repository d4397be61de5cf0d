"""Every link of the README and of docs/*.md that points into the sources
names a file that exists and, with a #fragment, a heading of that file (as
GitHub makes a heading's anchor). Links in code (indented blocks, fenced
blocks, `inline code`) are not links; addresses of other sites are not
checked."""
import glob
import os
import re
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")


def pages():
    return [os.path.join(SOURCE, "README.md")] + sorted(glob.glob(os.path.join(SOURCE, "docs", "*.md")))


def prose(text):
    """The text's lines outside code blocks, inline code taken out."""
    lines, fenced = [], False
    for line in text.splitlines():
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if fenced or line.startswith("    ") or line.startswith("\t"):
            continue
        lines.append(re.sub(r"`[^`]*`", "", line))
    return lines


def anchor(heading):
    """GitHub's anchor of a heading: lower case, punctuation dropped, each
    blank a hyphen."""
    text = re.sub(r"`([^`]*)`", r"\1", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    found, seen = set(), {}
    with open(path) as f:
        for line in prose(f.read()):
            match = re.match(r"#{1,6} (.*)", line)
            if match:
                name = anchor(match.group(1))
                # A heading repeated gets -1, -2, ... after its first.
                count = seen.get(name, 0)
                seen[name] = count + 1
                found.add(name if count == 0 else "%s-%d" % (name, count))
    return found


def links(path):
    with open(path) as f:
        for number, line in enumerate(prose(f.read()), 1):
            for target in LINK.findall(line):
                yield number, target


class DocumentLinks(unittest.TestCase):
    def test_the_anchors_are_githubs(self):
        for heading, expected in [("membw-sweep: the whole machine", "membw-sweep-the-whole-machine"),
                                  ("Windows build (32-bit x86)", "windows-build-32-bit-x86"),
                                  ("`make test` and its count", "make-test-and-its-count")]:
            self.assertEqual(anchor(heading), expected)

    def test_every_link_into_the_sources_reaches_its_file_and_heading(self):
        checked = 0
        for page in pages():
            for number, target in links(page):
                if re.match(r"[a-z]+:", target):
                    continue  # another site
                with self.subTest(page=os.path.relpath(page, SOURCE), link=target):
                    path, _, fragment = target.partition("#")
                    destination = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                    self.assertTrue(destination.startswith(SOURCE + os.sep), "outside the sources")
                    self.assertTrue(os.path.exists(destination), "no such file")
                    if fragment:
                        self.assertTrue(destination.endswith(".md"), "a fragment of a file without headings")
                        self.assertIn(fragment, anchors(destination), "no such heading")
                checked += 1
        self.assertGreater(checked, 0, "no links found: the pattern no longer matches them")


if __name__ == "__main__":
    unittest.main()
