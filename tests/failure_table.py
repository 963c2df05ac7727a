"""The README's table of failures against the program. Each message the
table quotes is printed here by a real run of the situation it stands for,
and the line must match the row, its placeholders (N, M, KEPT, ...) filled
in. A row without a situation here, or a situation whose row is gone, fails
too, so the table cannot drift from what kelvane prints.

The rows about a read-only or full filesystem mount a small tmpfs: they need
root and are skipped otherwise. The rows about permissions run the program
as the unprivileged user when the test runs as root, and as the user
running it, with the permission taken away, when not.

KELVANE names the program under test.
"""

import contextlib
import errno
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvane_test import KELVANE, NOBODY, OLD_OUTPUT, KelvaneTest, as_nobody, main, picfile  # noqa: E402
from man_page import README, instance_pattern, readme_messages  # noqa: E402

ROOT = os.geteuid() == 0

# A picture large enough for a write to stop part way: 300 x 200.
WIDTH, HEIGHT = 300, 200
PALETTE = [(n, 255 - n, (5 * n) % 256) for n in range(256)]
INDICES = bytes((3 * x + 7 * y) % 256 for y in range(HEIGHT) for x in range(WIDTH))
PIC = picfile.pic_bytes(WIDTH, HEIGHT, PALETTE, INDICES)
TGA = picfile.expected_tga(WIDTH, HEIGHT, picfile.expected_rgb(PALETTE, INDICES))

# Every message the table quotes, and the method of FailureTable that
# prints it, in the case's directory where photo.pic is a valid picture.
SITUATIONS = {
    "kelvane --input INPUT [--output OUTPUT]": "without_input_option",
    "unrecognised option '--output'": "unknown_option",
    "the required argument for option '--input' is missing": "input_without_value",
    "Unexpected argument 'b.pic': kelvane converts one file, the one given with --input": "two_files",
    "The specified file cannot be opened: No such file or directory": "no_such_file",
    "The specified file cannot be opened: Permission denied": "unreadable_file",
    "The specified file cannot be opened: it is another user's link to a file that is not theirs":
    "another_users_link_as_input",
    "Cannot write photo.pic.tga: it is another user's link to a file that is not theirs":
    "another_users_link_as_output",
    "The specified file cannot be read: Is a directory": "folder_as_input",
    "The specified file is not a valid PIC image": "not_a_picture",
    "The specified file is truncated: expected N pixel bytes, found M": "truncated_file",
    "Cannot write photo.pic.tga: Permission denied": "folder_not_writable",
    "Cannot write photo.pic.tga: Read-only file system": "read_only_filesystem",
    "Cannot write photo.pic.tga: No space left on device": "disk_already_full",
    "Cannot write photo.pic.tga: No space left on device (N of M bytes written)": "disk_fills_up",
    "Cannot write photo.pic.tga: No space left on device (N of M bytes written); "
    "the complete picture is kept in KEPT": "disk_fills_up_during_a_rewrite_in_place",
    "Cannot write photo.pic.tga: cannot make the picture in the temporary folder FOLDER: "
    "No space left on device": "temporary_folder_full",
}


class FailureTable(KelvaneTest):
    @classmethod
    def setUpClass(cls):
        # A copy of the program the unprivileged user can run: a checkout in a
        # private directory is out of its reach.
        cls.bin = tempfile.mkdtemp(prefix="kelvane-failures-")
        os.chmod(cls.bin, 0o755)
        cls.program = os.path.join(cls.bin, "kelvane")
        shutil.copy(shutil.which(KELVANE) or KELVANE, cls.program)
        os.chmod(cls.program, 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.bin)

    def setUp(self):
        self.mounts = []
        super().setUp()

    def prepare(self):
        os.chmod(self.dir, 0o755)  # reachable by the unprivileged user
        self.write("photo.pic", PIC)
        os.chmod(self.path("photo.pic"), 0o644)

    @contextlib.contextmanager
    def leaving_case(self):
        try:
            yield
        finally:
            for at in reversed(self.mounts):
                subprocess.run(["umount", "-l", at], check=False)
            self.mounts = []

    def line(self, *args, unprivileged=False, cwd=None, env=None):
        """The one line kelvane prints, with status 1, for `args`, run in the
        case's directory or in `cwd`, with `env` added to the environment;
        by the unprivileged user when root runs the test and `unprivileged`
        is set."""
        command = [self.program, *args]
        if unprivileged and ROOT:
            command = as_nobody(command)
        result = subprocess.run(command, cwd=cwd or self.dir, capture_output=True, text=True, timeout=60,
                                env=dict(os.environ, **(env or {})))
        self.assertEqual((result.returncode, result.stderr), (1, ""), result.stdout)
        self.assertEqual(result.stdout.count("\n"), 1, result.stdout)
        return result.stdout[:-1]

    def small_disk(self):
        """A 1 MiB tmpfs for the case, mounted on disk/, holding photo.pic."""
        if not ROOT:
            self.skipTest("needs root: mounts a small filesystem")
        disk = self.path("disk")
        os.mkdir(disk)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=755", "none", disk], check=True)
        self.mounts.append(disk)
        shutil.copy(self.path("photo.pic"), disk)
        return disk

    def fill(self, disk, leave):
        """Fills the filesystem at `disk` until just `leave` bytes, in whole
        blocks, are free."""
        fd = os.open(os.path.join(disk, "filler"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            block = os.statvfs(disk).f_frsize
            try:
                while True:
                    os.write(fd, bytes(block))
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
            os.ftruncate(fd, os.fstat(fd).st_size - -(-leave // block) * block)
        finally:
            os.close(fd)

    # --- the situations -----------------------------------------------------

    def without_input_option(self):
        return self.line("photo.pic")

    def unknown_option(self):
        return self.line("--input", "photo.pic", "--output", "photo.tga")

    def input_without_value(self):
        return self.line("--input")

    def two_files(self):
        self.write("b.pic", PIC)
        return self.line("--input", "photo.pic", "b.pic")

    def no_such_file(self):
        os.remove(self.path("photo.pic"))
        return self.line("--input", "photo.pic")

    def unreadable_file(self):
        # As root, the file is root's and the unprivileged user runs kelvane.
        os.chmod(self.path("photo.pic"), 0o600 if ROOT else 0)
        return self.line("--input", "photo.pic", unprivileged=True)

    def another_users_link(self, name, target):
        """`name`, a symbolic link of the unprivileged user's to `target`, a
        file of root's."""
        if not ROOT:
            self.skipTest("needs root: gives a link to another user")
        os.symlink(target, self.path(name))
        os.lchown(self.path(name), NOBODY, NOBODY)

    def another_users_link_as_input(self):
        os.rename(self.path("photo.pic"), self.path("secret.pic"))
        self.another_users_link("photo.pic", "secret.pic")
        return self.line("--input", "photo.pic")

    def another_users_link_as_output(self):
        self.write("victim", OLD_OUTPUT)
        self.another_users_link("photo.pic.tga", "victim")
        line = self.line("--input", "photo.pic")
        with open(self.path("victim"), "rb") as f:
            self.assertEqual(f.read(), OLD_OUTPUT, "the row says nothing is written through the link")
        return line

    def folder_as_input(self):
        os.remove(self.path("photo.pic"))
        os.mkdir(self.path("photo.pic"))
        return self.line("--input", "photo.pic")

    def not_a_picture(self):
        self.write("photo.pic", b"GIF89a" + bytes(1000))
        return self.line("--input", "photo.pic")

    def truncated_file(self):
        self.write("photo.pic", PIC[:-1000])
        return self.line("--input", "photo.pic")

    def folder_not_writable(self):
        # As root, the folder is root's and the unprivileged user runs kelvane.
        if ROOT:
            return self.line("--input", "photo.pic", unprivileged=True)
        os.chmod(self.dir, 0o555)
        try:
            return self.line("--input", "photo.pic")
        finally:
            os.chmod(self.dir, 0o755)

    def read_only_filesystem(self):
        disk = self.small_disk()
        subprocess.run(["mount", "-o", "remount,ro", disk], check=True)
        return self.line("--input", "photo.pic", cwd=disk)

    def full_disk(self, leave):
        disk = self.small_disk()
        with open(os.path.join(disk, "photo.pic.tga"), "wb") as f:
            f.write(OLD_OUTPUT)
        self.fill(disk, leave)
        line = self.line("--input", "photo.pic", cwd=disk)
        with open(os.path.join(disk, "photo.pic.tga"), "rb") as f:
            self.assertEqual(f.read(), OLD_OUTPUT, "the row says the output is as it was")
        return line

    def disk_already_full(self):
        return self.full_disk(leave=0)

    def disk_fills_up(self):
        return self.full_disk(leave=len(TGA) // 2)

    def disk_fills_up_during_a_rewrite_in_place(self):
        # The old output has a second hard link, so it is rewritten in place;
        # there is room for the whole picture, and for half of it once more.
        disk = self.small_disk()
        with open(os.path.join(disk, "photo.pic.tga"), "wb") as f:
            f.write(OLD_OUTPUT)
        os.link(os.path.join(disk, "photo.pic.tga"), os.path.join(disk, "other.tga"))
        self.fill(disk, leave=len(TGA) + len(TGA) // 2)
        line = self.line("--input", "photo.pic", cwd=disk)
        kept = re.search(r"kept in (.+)$", line)
        self.assertIsNotNone(kept, line)
        with open(os.path.join(disk, kept.group(1)), "rb") as f:
            self.assertEqual(f.read(), TGA, "the row says the kept file holds the complete picture")
        return line

    def temporary_folder_full(self):
        # The unprivileged user may write the old output but not its folder:
        # the picture is made in the temporary folder, a full one.
        if not ROOT:
            self.skipTest("needs root: mounts a small filesystem and runs as another user")
        self.write("photo.pic.tga", OLD_OUTPUT)
        os.chown(self.path("photo.pic.tga"), NOBODY, NOBODY)
        temporary = self.small_disk()
        os.chmod(temporary, 0o1777)
        self.fill(temporary, leave=0)
        line = self.line("--input", "photo.pic", unprivileged=True, env={"TMPDIR": temporary})
        self.assertEqual(self.read("photo.pic.tga"), OLD_OUTPUT, "the row says the output is as it was")
        return line

    # --- the tests ----------------------------------------------------------

    def test_every_row_has_a_situation(self):
        with open(README, encoding="utf-8") as f:
            quoted = readme_messages(f.read())
        self.assertEqual(sorted(quoted), sorted(SITUATIONS))

    def test_each_situation_prints_its_row(self):
        for message, situation in SITUATIONS.items():
            with self.case(situation):
                line = getattr(self, situation)()
                self.assertRegex(line, "^%s$" % instance_pattern(message))


if __name__ == "__main__":
    main()
