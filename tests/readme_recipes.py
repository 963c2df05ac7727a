"""Runs the recipes of README.md as they are written there, so that the README
cannot drift from what works.

A recipe is the fenced code block that follows a line <!-- recipe: NAME -->.
The folder command (kelvane-folder photos) runs over a folder that holds PIC
files named in every case, in a subfolder, with a space, a leading dash, a
newline and a non-ASCII letter, a symbolic link to a folder that loops, and
a file that is not a picture, whose name holds control characters: every
picture must come out byte for byte, the bad file be named on one line,
escaped as kelvane escapes names, and the count at the end be right and
shaped as the README shows it. The shell loop runs under sh and bash. The
recipe for pictures in a folder the user cannot write (--into) runs as an
unprivileged user; the magic-bytes check and the conversion to PNG run on
one file. The manuals' EXAMPLES must show the same commands, and the
README's first conversion comes within its first screen.

KELVANE names kelvane under test, and KELVANE_FOLDER kelvane-folder (by
default, the kelvane-folder beside KELVANE, as the build puts it); the
recipes find them on PATH by those names.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)
import picfile  # noqa: E402
from kelvane_test import KELVANE, NOBODY, as_nobody, main  # noqa: E402
from man_page import FOLDER_PAGE, PAGE, page_section  # noqa: E402

README = os.path.join(HERE, "..", "README.md")


def folder_program():
    """The kelvane-folder to test: KELVANE_FOLDER, or the one beside KELVANE,
    or with KELVANE=installed the one on PATH."""
    named = os.environ.get("KELVANE_FOLDER")
    if named:
        return os.path.abspath(named) if os.sep in named else named
    if os.sep in KELVANE:
        return os.path.join(os.path.dirname(KELVANE), "kelvane-folder")
    return shutil.which("kelvane-folder") or "kelvane-folder"


KELVANE_FOLDER = folder_program()
NOT_PIC = "The specified file is not a valid PIC image"
SHELLS = ("sh", "bash")

# The folder a user converts: every case of the extension, a subfolder, a
# space, a leading dash, a newline and a non-ASCII letter in a name. Each
# picture is different, so an output that lands under another file's name
# shows.
PICTURES = ("a.pic", "B.PIC", "sub/c.Pic", "d e.pic", "-dash.pic", "new\nline é.pic")
# Not a picture; its name holds control characters, which kelvane-folder
# shows escaped, as kelvane's own messages show them.
NOT_A_PICTURE = "bad\nname\t\x1b\x7f\r.pic"
NOT_A_PICTURE_SHOWN = "bad\\nname\\t\\x1b\\x7f\\r.pic"
OTHER_FILE = "notes.txt"  # not a .pic: no recipe may touch it


def recipes():
    """The recipe blocks of README.md, by name."""
    with open(README, encoding="utf-8") as f:
        lines = f.read().splitlines()
    found = {}
    for n, line in enumerate(lines):
        marker = re.fullmatch(r"\s*<!-- recipe: (\w+) -->\s*", line)
        if not marker:
            continue
        if lines[n + 1].strip() != "```sh":
            raise AssertionError(f"the recipe {marker.group(1)} is not followed by a ```sh block")
        end = lines.index("```", n + 2)
        found[marker.group(1)] = "\n".join(lines[n + 2:end]) + "\n"
    return found


def shown_output():
    """The lines the README shows kelvane-folder printing: the plain fenced
    block that follows the folder recipe."""
    with open(README, encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = lines.index("<!-- recipe: folder -->")
    begin = lines.index("```", lines.index("```", start + 2) + 1)
    return lines[begin + 1:lines.index("```", begin + 1)]


def output_shape(lines):
    """The pattern a run's output must match: the README's lines with each
    name before a colon and each number standing for any."""
    patterns = []
    for line in lines:
        line = re.sub(r"^[^:]*: ", "\0NAME\0: ", line)
        patterns.append("".join(".+" if part == "NAME" else r"\d+" if part.isdigit() else re.escape(part)
                                for part in re.split(r"\0(NAME)\0|(?<!\w)(\d+)(?!\w)", line) if part))
    return patterns


def picture(n):
    """A PIC file and the TGA file it must give; the letter F, on a
    background of its own for each n."""
    width, height, palette, indices = picfile.f_fixture()
    palette = [(40 * n, 0, 255)] + palette[1:]
    return (picfile.pic_bytes(width, height, palette, indices),
            picfile.expected_tga(width, height, picfile.expected_rgb(palette, indices)))


def tree(top):
    """Every file and link under `top`: relative name -> bytes, or
    ("link", target) for a symbolic link."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in filenames + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]:
            path = os.path.join(dirpath, name)
            relative = os.path.relpath(path, top)
            if os.path.islink(path):
                found[relative] = ("link", os.path.realpath(path))
            else:
                with open(path, "rb") as f:
                    found[relative] = f.read()
    return found


class RecipeTest(unittest.TestCase):
    def setUp(self):
        self.recipes = recipes()
        self.dir = tempfile.mkdtemp(prefix="kelvane-readme-")
        os.chmod(self.dir, 0o755)  # reachable by the unprivileged user
        self.addCleanup(shutil.rmtree, self.dir)
        # The recipes call the programs by name, as a user who installed them
        # does. Copies, not links: the unprivileged user may not be able to
        # reach the build tree (a checkout in a private directory).
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        for name, program in (("kelvane", KELVANE), ("kelvane-folder", KELVANE_FOLDER)):
            shutil.copy(shutil.which(program) or program, os.path.join(bin_dir, name))
            os.chmod(os.path.join(bin_dir, name), 0o755)
        self.env = {**os.environ, "PATH": bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}

    def run_recipe(self, shell, script, cwd, user_command=lambda c: c, **env):
        return subprocess.run(user_command([shell, "-c", script]), cwd=cwd, capture_output=True, text=True,
                              env={**self.env, **env})

    def make_folder(self, path, with_bad_file):
        """The user's folder; returns what each file must hold after a recipe."""
        expected = {}
        for n, name in enumerate(PICTURES):
            pic, tga = picture(n)
            os.makedirs(os.path.dirname(os.path.join(path, name)), exist_ok=True)
            with open(os.path.join(path, name), "wb") as f:
                f.write(pic)
            expected[name] = pic
            expected[name + ".tga"] = tga
        with open(os.path.join(path, OTHER_FILE), "w") as f:
            f.write("not a picture, and not named like one\n")
        expected[OTHER_FILE] = b"not a picture, and not named like one\n"
        if with_bad_file:
            with open(os.path.join(path, NOT_A_PICTURE), "w") as f:
                f.write("not a picture\n")
            expected[NOT_A_PICTURE] = b"not a picture\n"
        # An output of an earlier run, which a rerun replaces.
        with open(os.path.join(path, PICTURES[0] + ".tga"), "wb") as f:
            f.write(b"an older output")
        return expected

    def assert_reported(self, result, folder, with_bad_file):
        """kelvane-folder's report on `folder`, as it names it: the bad file
        by name and a failing status, or status 0; then the count, shaped as
        the README shows it."""
        self.assertEqual(result.stderr, "")
        failures = [f"{folder}/{NOT_A_PICTURE_SHOWN}: {NOT_PIC}"] if with_bad_file else []
        count = f"{len(PICTURES)} converted, {len(failures)} failed, 0 skipped"
        self.assertEqual(result.stdout.splitlines(), failures + [count])
        self.assertEqual(result.returncode, 1 if with_bad_file else 0)
        shape = output_shape(shown_output())
        self.assertRegex(count, "^%s$" % shape[-1], "the README shows another count")
        for line in failures:
            self.assertTrue(any(re.fullmatch(p, line) for p in shape[:-1]), "the README shows another failure line")


class FolderCommand(RecipeTest):
    def test_every_picture_is_converted_and_a_failure_named(self):
        # The README's command names the folder photos, in the folder that
        # holds it; a symbolic link in it that leads back up must not make
        # the walk loop or convert a picture twice.
        for with_bad_file in (True, False):
            with self.subTest(bad_file=with_bad_file):
                work = tempfile.mkdtemp(dir=self.dir)
                photos = os.path.join(work, "photos")
                os.mkdir(photos)
                expected = self.make_folder(photos, with_bad_file)
                os.symlink("..", os.path.join(photos, "sub", "loop"))
                expected[os.path.join("sub", "loop")] = ("link", os.path.realpath(photos))
                result = self.run_recipe("sh", self.recipes["folder"], work)
                self.assert_reported(result, "photos", with_bad_file)
                self.assertEqual(tree(photos), expected)

    def test_the_shell_loop_converts_the_pictures_of_the_current_folder(self):
        for shell in SHELLS:
            with self.subTest(shell=shell):
                photos = tempfile.mkdtemp(dir=self.dir)
                expected = self.make_folder(photos, with_bad_file=False)
                for name in PICTURES:
                    if "/" in name or not name.endswith(".pic"):  # not matched by *.pic
                        expected.pop(name + ".tga", None)
                result = self.run_recipe(shell, self.recipes["loop"], photos)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
                self.assertEqual(tree(photos), expected)


class ReadOnlyFolder(RecipeTest):
    def test_pictures_are_converted_into_a_writable_folder(self):
        # The pictures belong to root and the user is nobody; a user who is
        # not root gets a folder without write permission instead. The
        # recipe runs in the folder of pictures and writes into the user's.
        user_command = as_nobody if os.geteuid() == 0 else (lambda c: c)
        for shell in SHELLS:
            with self.subTest(shell=shell):
                photos = tempfile.mkdtemp(dir=self.dir)
                home = tempfile.mkdtemp(dir=self.dir)
                expected = self.make_folder(photos, with_bad_file=True)
                before = tree(photos)
                if os.geteuid() == 0:
                    os.chmod(photos, 0o755)
                    os.chown(home, NOBODY, NOBODY)
                else:
                    for dirpath, _, _ in os.walk(photos):
                        os.chmod(dirpath, 0o555)
                    self.addCleanup(lambda p=photos: [os.chmod(d, 0o755) for d, _, _ in os.walk(p)])
                result = self.run_recipe(shell, self.recipes["into"], photos, user_command, HOME=home)
                self.assert_reported(result, ".", with_bad_file=True)
                self.assertEqual(tree(photos), before)
                self.assertEqual(tree(os.path.join(home, "photos-tga")),
                                 {relative + ".tga": expected[relative + ".tga"] for relative in PICTURES})


class OneFileRecipes(RecipeTest):
    def test_magic_bytes_check(self):
        pic, _ = picture(0)
        with open(os.path.join(os.path.dirname(README), "examples", "example.png"), "rb") as f:
            png = f.read()
        for content, is_pic in ((pic, True), (png, False), (b"\0\0\0\0\x95\0" + pic[6:], False)):
            with self.subTest(is_pic=is_pic, start=content[:6]):
                with open(os.path.join(self.dir, "photo.pic"), "wb") as f:
                    f.write(content)
                result = self.run_recipe("sh", self.recipes["magic"], self.dir)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(result.stdout.split() == ["00", "95"], is_pic, result.stdout)

    @unittest.skipUnless(shutil.which("convert"), "ImageMagick's convert is not installed")
    def test_png_conversion_is_upright(self):
        from PIL import Image
        width, height, palette, indices = picfile.f_fixture()
        with open(os.path.join(self.dir, "photo.pic.tga"), "wb") as f:
            f.write(picfile.expected_tga(width, height, picfile.expected_rgb(palette, indices)))
        result = self.run_recipe("sh", self.recipes["png"], self.dir)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        with Image.open(os.path.join(self.dir, "photo.png")) as png:
            self.assertEqual(png.format, "PNG")
            self.assertEqual(png.size, (width, height))
            self.assertEqual(png.convert("RGB").tobytes(), picfile.expected_rgb(palette, indices))


class Layout(unittest.TestCase):
    def test_first_conversion_within_the_first_screen(self):
        with open(README, encoding="utf-8") as f:
            first = f.read().splitlines()[:40]
        self.assertTrue(any(re.match(r"\S*kelvane --input \S", line) for line in first),
                        "no conversion of the user's own file in the README's first 40 lines")


class ManualExamples(unittest.TestCase):
    def test_the_manuals_show_the_readme_recipes(self):
        # kelvane's page shows every recipe; kelvane-folder's those of a
        # folder, and what the folder command prints as the README shows it.
        found = recipes()
        self.assertEqual(set(found), {"magic", "folder", "loop", "into", "png"})
        wanted = [(PAGE, name, script) for name, script in found.items()]
        wanted += [(FOLDER_PAGE, name, found[name]) for name in ("folder", "loop", "into")]
        wanted.append((FOLDER_PAGE, "folder's output", found["folder"] + "\n".join(shown_output())))
        for page_path, name, script in wanted:
            with self.subTest(page=os.path.basename(page_path), recipe=name):
                # The page's commands, without the prompt and the
                # indentation; a comment in the README's block is no command.
                page = [re.sub(r"^\$ ", "", line.strip())
                        for line in page_section("EXAMPLES", page_path).splitlines()]
                commands = [re.sub(r"\s+#\s.*$", "", line).strip() for line in script.splitlines()]
                self.assertTrue(any(page[n:n + len(commands)] == commands for n in range(len(page))),
                                f"the manual's EXAMPLES lack:\n{script}")


if __name__ == "__main__":
    main()
