"""Tests of the manual pages doc/kelvane.1 and doc/kelvane-folder.1.

ManPageRenders: each page renders without a single warning, both the way
man(1) and lintian render it and with every groff warning on, and its title
names the version being built. As man shows it in 80 columns, every option
name comes out whole and in ASCII hyphens (--input, not a typographic
hyphen, nor --in- at a line's end and put on the next), and no line ends in
an opening bracket whose content went to the next line. In 80 and in 60
columns no name is hyphenated: no word set in bold or italic (a program, a
file, an option, a message, a placeholder), none that holds a dot or a
slash, and no "kelvane", is broken across two lines (kel-/vane, in-/put.tga).

ManPageDiagnostics: every line each program can print appears in its page's
DIAGNOSTICS section, and every message that README.md quotes in its table of
failures is one of kelvane's lines with its names and numbers filled in, so
that the pages, the README and the programs cannot drift apart.

Run one group with: /usr/bin/python3 man_page.py ManPageRenders
"""

import collections
import os
import re
import subprocess
import unittest

from runner import main

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
PAGE = os.path.join(ROOT, "doc", "kelvane.1")
FOLDER_PAGE = os.path.join(ROOT, "doc", "kelvane-folder.1")
PAGES = {"kelvane": PAGE, "kelvane-folder": FOLDER_PAGE}
README = os.path.join(ROOT, "README.md")


# An option name as a reader sees it: one or two ASCII hyphens and a name,
# not inside a word.
OPTION = r"(?<![\w\-\u2010\u2011\u2212])--?[A-Za-z]\w*(?:-\w+)*"


def source_options(page):
    """Every option name the page's source writes (\\-\\-input, \\-iname, ...),
    with its escapes resolved to what a reader must see."""
    text = []
    with open(page, encoding="utf-8") as f:
        for line in f:
            if line.startswith('.\\"'):
                continue
            line = re.sub(r"^\.\w+", " ", line)  # a macro's name
            line = line.replace("\\(aq", "'").replace("\\-", "-").replace("\\e", "\\")
            line = re.sub(r"\\f[BIRP]|\\%|\\&", "", line)
            text.append(re.sub(r"\\\(..", " ", line).replace('"', " "))
    return re.findall(OPTION, "".join(text))


def fonted(line):
    """A line of grotty's overstrike output as (character, font) pairs, the
    font "B", "I" or "R"."""
    out, i = [], 0
    while i < len(line):
        if i + 2 < len(line) and line[i + 1] == "\b":
            font = "I" if line[i] == "_" and line[i + 2] != "_" else "B"
            char = line[i + 2]
            i += 3
            while i + 1 < len(line) and line[i] == "\b":  # bold italic: _\bc\bc
                i += 2
        else:
            char, font = line[i], "R"
            i += 1
        out.append((char, font))
    return out


def broken_names(rendered):
    """Every name that `rendered`, grotty's overstrike output, breaks across two
    lines, as "fragment|rest". A break is a line that ends in a hyphen right
    after a letter; the word it breaks is a name when either part is set in
    bold or italic, or when the whole holds a dot, a slash or "kelvane"."""
    lines = [fonted(line) for line in rendered.splitlines()]
    found = []
    for line, after in zip(lines, lines[1:]):
        text = "".join(c for c, _ in line).rstrip()
        if len(text) < 2 or text[-1] not in "-\u2010" or not text[-2].isalpha():
            continue
        following = "".join(c for c, _ in after).lstrip()
        if not following:
            continue
        fragment = text.split()[-1]
        rest = following.split()[0]
        fonts = [f for c, f in line if c.strip()][-len(fragment):]
        first = len(after) - len("".join(c for c, _ in after).lstrip())
        rest_fonts = [f for _, f in after[first:first + len(rest)]]
        word = (fragment[:-1] + rest).strip(".,;:()'\"")
        if set(fonts + rest_fonts) - {"R"} or re.search(r"[./]|kelvane", word):
            found.append(fragment + "|" + rest)
    return found


class ManPageRenders(unittest.TestCase):
    def assert_quiet(self, command, **env):
        result = subprocess.run(command, capture_output=True, text=True,
                                env={**os.environ, "LC_ALL": "C.UTF-8", **env})
        self.assertEqual((result.returncode, result.stderr), (0, ""), " ".join(command))
        return result

    def test_man_renders_without_warnings(self):
        # man's default warnings, at two widths: a line that cannot be broken
        # shows up only at some widths.
        for name, page in PAGES.items():
            for width in ("80", "60"):
                with self.subTest(page=name, width=width):
                    self.assert_quiet(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                                      MANWIDTH=width)

    def test_groff_renders_without_any_warning(self):
        for name, page in PAGES.items():
            with self.subTest(page=name):
                self.assert_quiet(["groff", "-man", "-Tutf8", "-ww", "-z", page])

    def test_80_columns(self):
        # How man shows the page in 80 columns: groff's line length is 78
        # ens there. Every warning on.
        for name, page in PAGES.items():
            result = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-rLL=78n", "-P-cbou", page],
                                    capture_output=True, text=True, env={**os.environ, "LC_ALL": "C.UTF-8"})
            self.assertEqual((result.returncode, result.stderr), (0, ""), name)
            rendered = result.stdout
            shown = collections.Counter(re.findall(OPTION, rendered))
            for option, count in collections.Counter(source_options(page)).items():
                with self.subTest(page=name, option=option):
                    self.assertGreaterEqual(shown[option], count, "an option name broken or not in ASCII hyphens")
            for line in rendered.splitlines():
                self.assertNotRegex(line, r"[(\[][\u2010-]?\s*$", "an opening bracket alone at the end of a line")
                self.assertLessEqual(len(line), 80, "a line wider than the terminal")

    def test_no_name_is_hyphenated(self):
        # man at 80 and 60 columns: groff's line length is 2 ens less.
        for name, page in PAGES.items():
            for length in ("78n", "58n"):
                with self.subTest(page=name, line_length=length):
                    rendered = subprocess.run(["groff", "-man", "-Tutf8", "-P-c", "-rLL=" + length, page],
                                              capture_output=True, text=True, check=True,
                                              env={**os.environ, "LC_ALL": "C.UTF-8"}).stdout
                    self.assertEqual(broken_names(rendered), [])

    def test_a_broken_name_is_seen(self):
        # What groff made of the page before hyphenation was turned off.
        bold = "".join(c + "\b" + c for c in "kel\u2010")
        italic = "".join("_\b" + c for c in "in\u2010")
        rendered = "\n".join([
            "       reads " + bold, "       " + "".join(c + "\b" + c for c in "vane") + " and",
            "       the file " + italic, "       " + "".join("_\b" + c for c in "put.tga") + " beside",
            "       a plain di\u2010", "       rectory, the name kel\u2010", "       vane, or out\u2010",
            "       put.tga and a real hyphen in upside-", "       down",
        ])
        self.assertEqual(broken_names(rendered), ["kel\u2010|vane", "in\u2010|put.tga", "kel\u2010|vane,",
                                                  "out\u2010|put.tga"])

    def test_title_names_the_project_version(self):
        # KELVANE_VERSION is the version CMake builds; the page's footer shows it.
        version = os.environ.get("KELVANE_VERSION")
        if not version:
            self.skipTest("KELVANE_VERSION is not set")
        for name, page in PAGES.items():
            with self.subTest(page=name):
                with open(page, encoding="utf-8") as f:
                    title = next(line for line in f if line.startswith(".TH "))
                self.assertIn('"kelvane %s"' % version, title)


# --- ManPageDiagnostics ---------------------------------------------------

# Every line kelvane can print, as src/main.cpp makes it, each variable part
# written as one of PLACEHOLDERS. The option parser's messages are many; the
# two a user meets most stand for them.
MESSAGES = [
    "kelvane --input INPUT [--output OUTPUT]",
    "unrecognised option '--output'",
    "the required argument for option '--input' is missing",
    "Unexpected argument 'NAME': kelvane converts one file, the one given with --input",
    "The specified file cannot be opened: REASON",
    "The specified file cannot be opened: it is another user's link to a file that is not theirs",
    "The specified file cannot be read: REASON",
    "The specified file is not a valid PIC image",
    "The specified file is truncated: expected N pixel bytes, found M",
    "Not enough memory for a W x H image",
    "The specified file holds an empty image (W x H): nothing to write",
    "Cannot write INPUT.tga: REASON",
    "Cannot write INPUT.tga: REASON (N of M bytes written)",
    "Cannot write INPUT.tga: it is the input file",
    "Cannot write INPUT.tga: cannot make the picture in the temporary folder FOLDER: REASON",
    "Cannot write INPUT.tga: it is another user's link to a file that is not theirs",
    "Cannot write INPUT.tga: another program changed it during the run",
    "Cannot write INPUT.tga: another program changed it during the run; the complete picture is kept in KEPT",
    # On standard error, the only line there.
    "Waiting for another program that holds a lock on the output file",
    "Cannot write INPUT.tga: it is a socket, which kelvane cannot open by name",
    "Cannot write INPUT.tga: REASON (N of M bytes written); the complete picture is kept in KEPT",
    # Names the run made that could not be removed: appended to any of the
    # Cannot write lines, or after a conversion that did land.
    "Cannot write INPUT.tga: REASON; left behind: NAME, NAME",
    "Wrote INPUT.tga, but could not remove NAME, NAME: REASON",
]
# Every line of kelvane-folder's own: on standard output, each failure (a
# picture's, with one of MESSAGES after its name, or a folder's) and the
# count at the end; on standard error, a wrong command line.
FOLDER_MESSAGES = [
    "NAME: MESSAGE",
    # A worker that ended otherwise than by the run's own stop, or none started.
    "NAME: The conversion was stopped by signal N",
    "NAME: The conversion ended without a result (status N)",
    "NAME: Cannot start a worker process: REASON",
    # A FIFO, a device or a socket, never waited on; a folder changed after the walk.
    "NAME: The specified file is a FIFO, a device or a socket, which kelvane-folder does not open",
    "NAME: Cannot write NAME.tga: it is a FIFO, a device or a socket, which kelvane-folder does not open",
    "NAME: Cannot write NAME.tga: another program changed it during the run",
    "NAME: The folder cannot be read: REASON",
    "N converted, N failed, N skipped",
    "No pictures found: 0 converted, 0 failed, 0 skipped",
    "Stopped by SIGNAL: N converted, N failed, N skipped, N not converted",
    "kelvane-folder: MESSAGE",
    "kelvane-folder: The report cannot be written: REASON",
    # A wrong command line; what the option parser says stands for itself.
    "Try 'kelvane-folder --help'.",
    "the number of jobs must be a whole number from 1 to 256, not 'N'",
    "option '--null' needs '--files-from'",
    "no folder or picture given",
    "kelvane-folder: The list NAME cannot be read: REASON",
    # --into DIR: a picture without an output under DIR; a folder that cannot be used.
    "NAME: The name has no place under DIR: it goes up a folder (..) or names no file",
    "NAME: The output OUTPUT is already that of OTHER",
    "NAME: The symbolic link LINK is not followed: --into writes only under DIR",
    "NAME: Cannot make the folder FOLDER: REASON",
    "the folder given to --into has no name",
    "kelvane-folder: The folder DIR given to --into cannot be opened: REASON",
    "Waiting for another program that holds a lock on the output file",
]
PLACEHOLDERS = ("INPUT", "OUTPUT", "NAME", "REASON", "N", "M", "W", "H", "KEPT", "MESSAGE", "FOLDER", "SIGNAL")


def instance_pattern(message):
    """A regular expression that matches `message` with each placeholder
    filled in by any text."""
    parts = re.split(r"\b(%s)\b" % "|".join(PLACEHOLDERS), message)
    return "".join(".+" if n % 2 else re.escape(part) for n, part in enumerate(parts))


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
    """Every code span in the Message column of the README's table of failures."""
    lines = text.splitlines()
    for start, line in enumerate(lines):
        if line.lstrip().startswith("|") and "message" in [c.lower() for c in markdown_cells(line)]:
            column = [c.lower() for c in markdown_cells(line)].index("message")
            break
    else:
        raise AssertionError("README.md has no table with a 'Message' column")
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


def page_section(title, page=PAGE):
    """One section of the page, rendered as plain text, italic runs marked.

    Rendering, rather than reading the source, strips every font escape and
    resolves every other roff escape (\\-, \\(aq, \\e, ...) the way a reader
    sees them. A very long line and no hyphenation keep each paragraph on one
    line, unbroken."""
    rendered = subprocess.run(["groff", "-man", "-Tascii", "-P-c", "-rLL=5000n", "-rHY=0", page],
                              capture_output=True, text=True, check=True,
                              env={**os.environ, "LC_ALL": "C.UTF-8"}).stdout
    lines = decode_overstrike(rendered).splitlines()
    start = lines.index(title)
    end = next(i for i in range(start + 1, len(lines)) if lines[i][:1].strip())
    return "\n".join(lines[start + 1:end])


def page_diagnostics(page=PAGE):
    return page_section("DIAGNOSTICS", page)


class ManPageDiagnostics(unittest.TestCase):
    def test_every_message_is_in_diagnostics(self):
        for page, messages in ((PAGE, MESSAGES), (FOLDER_PAGE, FOLDER_MESSAGES)):
            diagnostics = normalise(page_diagnostics(page))
            for message in messages:
                with self.subTest(page=os.path.basename(page), message=message):
                    self.assertIn(normalise(message), diagnostics)

    def test_every_message_the_readme_quotes_is_a_real_one(self):
        with open(README, encoding="utf-8") as f:
            quoted = readme_messages(f.read())
        self.assertGreaterEqual(len(quoted), 5, quoted)
        for message in quoted:
            with self.subTest(message=message):
                self.assertTrue(any(re.fullmatch(instance_pattern(m), message) for m in MESSAGES),
                                "README.md quotes a message kelvane does not print")

    def test_normalising_treats_placeholders_alike(self):
        page = decode_overstrike("Cannot write _\bI_\bN_\bP_\bU_\bT.tga: _\br_\be_\ba_\bs_\bo_\bn")
        self.assertEqual(page, "Cannot write <INPUT>.tga: <reason>")
        self.assertEqual(normalise(page), normalise("Cannot write INPUT.tga:   REASON"))
        self.assertNotEqual(normalise("Cannot write x.tga"), normalise("Cannot write INPUT.tga"))
        self.assertEqual(markdown_cells("| a `x|y` | b \\| c |"), ["a `x|y`", "b | c"])

    def test_instances_fill_placeholders_only(self):
        pattern = instance_pattern("Cannot write INPUT.tga: REASON (N of M bytes written)")
        self.assertRegex("Cannot write a b.pic.tga: No space left on device (4 of 9 bytes written)", pattern)
        self.assertNotRegex("Cannot write a.pic.tga: No space (4 of 9 bytes)", "^%s$" % pattern)
        self.assertNotRegex("The specified file is not a valid GIF image",
                            "^%s$" % instance_pattern("The specified file is not a valid PIC image"))


if __name__ == "__main__":
    main()
