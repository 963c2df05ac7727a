"""Tests of the manual page doc/kelvane.1.

ManPageRenders: the page renders without a single warning, both the way
man(1) and lintian render it and with every groff warning on, and its title
names the version being built.

ManPageDiagnostics: every message in the README's table of outcomes appears
in the page's DIAGNOSTICS section, so that the two cannot drift apart.

Run one group with: python3 man_page.py ManPageRenders
"""

import os
import re
import subprocess
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
PAGE = os.path.join(ROOT, "doc", "kelvane.1")
README = os.path.join(ROOT, "README.md")


class ManPageRenders(unittest.TestCase):
    def assert_quiet(self, command, **env):
        result = subprocess.run(command, capture_output=True, text=True,
                                env={**os.environ, "LC_ALL": "C.UTF-8", **env})
        self.assertEqual((result.returncode, result.stderr), (0, ""), " ".join(command))
        return result

    def test_man_renders_without_warnings(self):
        # man's default warnings, at two widths: a line that cannot be broken
        # shows up only at some widths.
        for width in ("80", "60"):
            with self.subTest(width=width):
                self.assert_quiet(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", PAGE],
                                  MANWIDTH=width)

    def test_groff_renders_without_any_warning(self):
        self.assert_quiet(["groff", "-man", "-Tutf8", "-ww", "-z", PAGE])

    def test_title_names_the_project_version(self):
        # KELVANE_VERSION is the version CMake builds; the page's footer shows it.
        version = os.environ.get("KELVANE_VERSION")
        if not version:
            self.skipTest("KELVANE_VERSION is not set")
        with open(PAGE, encoding="utf-8") as f:
            title = next(line for line in f if line.startswith(".TH "))
        self.assertIn('"kelvane %s"' % version, title)


# --- ManPageDiagnostics ---------------------------------------------------

def markdown_cells(row):
    """The cells of a Markdown table row; a | inside a code span or escaped does not split."""
    cells, cell, in_code, i = [], "", False, 0
    row = row.strip()
    if row.startswith("|"):
        row = row[1:]
    if row.endswith("|") and not row.endswith("\\|"):
        row = row[:-1]
    while i < len(row):
        c = row[i]
        if c == "\\" and i + 1 < len(row) and row[i + 1] == "|":
            cell += "|"
            i += 2
            continue
        if c == "`":
            in_code = not in_code
        if c == "|" and not in_code:
            cells.append(cell.strip())
            cell = ""
        else:
            cell += c
        i += 1
    cells.append(cell.strip())
    return cells


def readme_messages(text):
    """Every code span in the Printed column of the README's table of outcomes."""
    lines = text.splitlines()
    for start, line in enumerate(lines):
        if line.lstrip().startswith("|") and "printed" in [c.lower() for c in markdown_cells(line)]:
            column = [c.lower() for c in markdown_cells(line)].index("printed")
            break
    else:
        raise AssertionError("README.md has no table with a 'Printed' column")
    messages = []
    for line in lines[start + 2:]:  # past the header and its --- row
        if not line.lstrip().startswith("|"):
            break
        cells = markdown_cells(line)
        if column < len(cells):
            messages += re.findall(r"`([^`]+)`", cells[column])
    return messages


def decode_overstrike(text):
    """Plain text from grotty's overstrike output, each italic run as <run>.

    The terminal renderer marks bold as c\\bc and italic as _\\bc; italic
    is how the page sets its placeholders (REASON, INPUT, ...)."""
    out, italic = [], False
    i = 0
    while i < len(text):
        if i + 2 < len(text) and text[i + 1] == "\b":
            if text[i] == "_" and text[i + 2] != "_":
                char, now_italic = text[i + 2], True
            else:
                char, now_italic = text[i + 2], False
            i += 3
            while i + 1 < len(text) and text[i] == "\b":  # bold italic: _\bc\bc
                i += 2
        else:
            char, now_italic = text[i], False
            i += 1
        if now_italic and not italic:
            out.append("<")
        if italic and not now_italic:
            out.append(">")
        italic = now_italic
        out.append(char)
    if italic:
        out.append(">")
    return "".join(out)


def normalise(text):
    """Placeholders treated alike in both documents: an upper-case word
    (README) and an italic run (page) both become <lower-case word>, so
    INPUT, <INPUT> and <input> compare equal. Runs of white space become one
    space."""
    text = re.sub(r"<([^<>]*)>", lambda m: "<" + m.group(1).lower() + ">", text)
    text = re.sub(r"(?<!\w)([A-Z][A-Z0-9_]*)\b", lambda m: "<" + m.group(1).lower() + ">", text)
    return re.sub(r"\s+", " ", text).strip()


def page_diagnostics():
    """The DIAGNOSTICS section of the page, rendered as plain text.

    Rendering, rather than reading the source, strips every font escape and
    resolves every other roff escape (\\-, \\(aq, \\e, ...) the way a reader
    sees them. A very long line and no hyphenation keep each paragraph on one
    line, unbroken."""
    rendered = subprocess.run(["groff", "-man", "-Tascii", "-P-c", "-rLL=5000n", "-rHY=0", PAGE],
                              capture_output=True, text=True, check=True,
                              env={**os.environ, "LC_ALL": "C.UTF-8"}).stdout
    lines = decode_overstrike(rendered).splitlines()
    start = lines.index("DIAGNOSTICS")
    end = next(i for i in range(start + 1, len(lines)) if lines[i][:1].strip())
    return "\n".join(lines[start + 1:end])


class ManPageDiagnostics(unittest.TestCase):
    def test_every_readme_message_is_in_diagnostics(self):
        with open(README, encoding="utf-8") as f:
            messages = readme_messages(f.read())
        self.assertGreaterEqual(len(messages), 10, messages)
        diagnostics = normalise(page_diagnostics())
        for message in messages:
            with self.subTest(message=message):
                self.assertIn(normalise(message), diagnostics)

    def test_normalising_treats_placeholders_alike(self):
        page = decode_overstrike("Cannot write _\bI_\bN_\bP_\bU_\bT.tga: _\br_\be_\ba_\bs_\bo_\bn")
        self.assertEqual(page, "Cannot write <INPUT>.tga: <reason>")
        self.assertEqual(normalise(page), normalise("Cannot write INPUT.tga:   REASON"))
        self.assertNotEqual(normalise("Cannot write x.tga"), normalise("Cannot write INPUT.tga"))
        self.assertEqual(markdown_cells("| a `x|y` | b \\| c |"), ["a `x|y`", "b | c"])


if __name__ == "__main__":
    unittest.main()
