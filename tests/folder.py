"""kelvane-folder end to end: which pictures a walk takes, the failure
lines, the summary and the status, --files-from, --update, a run stopped by
a signal, the progress line and the command line.

KELVANE_FOLDER names the program under test, KELVANE the kelvane it is
compared with. The conversion itself (every message, every kind of output)
is end_to_end.py's; here each picture only has to come out as kelvane's.
"""

import fcntl
import os
import platform
import pty
import re
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvane_test import (KELVANE, NOBODY, OLD_OUTPUT, SANITIZED, STRACE, KelvaneTest, as_nobody,  # noqa: E402
                          limits, main, picfile)


def folder_program():
    named = os.environ.get("KELVANE_FOLDER")
    if not named:
        sys.exit("KELVANE_FOLDER is not set. Name the program to test, as ctest does:\n"
                 "  KELVANE_FOLDER=build/release/kelvane-folder KELVANE=build/release/kelvane python3 "
                 + " ".join(sys.argv))
    if named == "installed":
        return shutil.which("kelvane-folder") or sys.exit("KELVANE_FOLDER=installed, but none is on PATH.")
    return os.path.abspath(named) if os.sep in named else named


FOLDER = folder_program()
JOBS = ("1", "2")

# write, by number as /proc/PID/syscall shows it: a worker is held in the
# write of a picture by a delay strace injects.
WRITE = {"x86_64": 1, "aarch64": 64}.get(platform.machine())
READ = {"x86_64": 0, "aarch64": 63}.get(platform.machine())


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(child) for child in f.read().split()]
    except OSError:
        return []


def in_call(pid, number, fd):
    """Whether `pid` waits in the system call `number` on descriptor `fd`."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            called = f.read().split()
        return called[0] == str(number) and int(called[1], 16) == fd
    except (OSError, IndexError, ValueError):
        return False


def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return ""


def stopped_summary(signal_number, converted, failed, skipped, untried):
    return b"Stopped by %s: %d converted, %d failed, %d skipped, %d not converted\n" % (
        signal.Signals(signal_number).name.encode(), converted, failed, skipped, untried)


def picture(n):
    """A picture of its own for each n, so that one output landing under
    another's name shows: the F with the n-th shade of blue behind it."""
    width, height, palette, indices = picfile.f_fixture()
    palette = [(n, n, 255 - n)] + list(palette[1:])
    pic = picfile.pic_bytes(width, height, palette, indices)
    return pic, picfile.expected_tga(width, height, picfile.expected_rgb(palette, indices))


def files_under(top):
    """Every name under `top`, as bytes relative to it, links not followed."""
    found = []
    for folder, subfolders, names in os.walk(os.fsencode(top)):
        for name in subfolders + names:
            found.append(os.path.relpath(os.path.join(folder, name), os.fsencode(top)))
    return sorted(found)


def summary(converted, failed, skipped):
    return f"{converted} converted, {failed} failed, {skipped} skipped\n".encode()


NOT_PIC = b"The specified file is not a valid PIC image"
REFUSED = b"a FIFO, a device or a socket, which kelvane-folder does not open"
CHANGED = b"another program changed it during the run"


def traced_environment():
    """The environment of a traced run: the leak checker of a sanitized
    build cannot run under a tracer, and says so on standard error."""
    environment = dict(os.environ)
    if SANITIZED:
        environment["ASAN_OPTIONS"] = ":".join(filter(None, [environment.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return environment


class FolderTest(KelvaneTest):
    def run_folder(self, *args, timeout=60, **kwargs):
        """Runs kelvane-folder in the test's directory; output as bytes."""
        return subprocess.run([FOLDER, *args], cwd=self.dir, capture_output=True, timeout=timeout, **kwargs)

    def put(self, name, data):
        path = os.path.join(os.fsencode(self.dir), os.fsencode(name))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def get(self, name):
        with open(os.path.join(os.fsencode(self.dir), os.fsencode(name)), "rb") as f:
            return f.read()

    def run_bounded(self, *args, stdin=b"", timeout=20):
        """Runs kelvane-folder, which must end within `timeout` seconds:
        a run that waits on a FIFO is killed, with every worker, and fails
        the test. Returns (status, standard output, standard error)."""
        process = subprocess.Popen([FOLDER, *args], cwd=self.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = process.communicate(stdin, timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            self.fail(f"kelvane-folder {args} still ran after {timeout} s")
        return process.returncode, out, err

    def kelvane_message(self, name):
        """What kelvane --input NAME prints, run in the test's directory."""
        result = subprocess.run([KELVANE, "--input", name], cwd=self.dir, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 1, name)
        return result.stdout.rstrip(b"\n")


class Walk(FolderTest):
    # name: the picture's number, or what it holds when it fails.
    PICTURES = {b"in/a.pic": 0, b"in/B.PIC": 1, b"in/-dash.pic": 2, b"in/new\nline.pic": 3,
                b"in/\xff\xfe invalid.pic": 4, b"in/sub/c.Pic": 5, b"in/sub/deeper/d.pIC": 6,
                b"in/dir.pic/e.pic": 7}
    FAILING = {b"in/short\t.pic": "truncated", b"in/text\xff.pic": "text", b"in/blocked.pic": "blocked"}

    def prepare(self):
        for name, n in self.PICTURES.items():
            self.put(name, picture(n)[0])
        pic = picture(9)[0]
        self.put(b"in/short\t.pic", pic[:-10])
        self.put(b"in/text\xff.pic", b"P6\n1 1\n255\n\0\0\0")
        self.put(b"in/blocked.pic", pic)
        os.mkdir(self.path("in/blocked.pic.tga"))  # an output that cannot be written
        self.put(b"elsewhere/real.pic", picture(8)[0])
        os.symlink("../elsewhere/real.pic", self.path("in/link.pic"))
        os.symlink("..", self.path("in/sub/loop"))  # walked, it would never end
        os.symlink("../elsewhere", self.path("in/sub/to-folder.pic"))
        os.mkfifo(self.path("in/f.pic"))  # taken, it would hold a worker forever
        os.symlink("nowhere.pic", self.path("in/dangling.pic"))
        self.put(b"in/notes.txt", picture(9)[0])

    def test_a_folder_of_odd_names(self):
        before = files_under(self.dir)
        expected_lines = {name: name.replace(b"\t", b"\\t").replace(b"\xff", b"\\xff") + b": " + self.kelvane_message(name)
                          for name in sorted(self.FAILING)}
        # kelvane's messages, as this test knows them.
        self.assertEqual(expected_lines[b"in/text\xff.pic"], b"in/text\\xff.pic: " + NOT_PIC)
        self.assertTrue(expected_lines[b"in/short\t.pic"].startswith(b"in/short\\t.pic: The specified file is truncated"))
        self.assertEqual(expected_lines[b"in/blocked.pic"], b"in/blocked.pic: Cannot write in/blocked.pic.tga: Is a directory")
        for jobs in JOBS:
            with self.subTest(jobs=jobs):
                result = self.run_folder("-j", jobs, "in")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, b"")
                *lines, last = result.stdout.split(b"\n")[:-1]
                self.assertEqual(last + b"\n", summary(9, 3, 0))
                if jobs == "1":
                    # One at a time: in the order of the walk, names sorted bytewise.
                    self.assertEqual(lines, list(expected_lines.values()))
                else:
                    self.assertEqual(sorted(lines), sorted(expected_lines.values()))
                for name, n in self.PICTURES.items():
                    self.assertEqual(self.get(name + b".tga"), picture(n)[1], name)
                # Beside the link, not beside what it leads to.
                self.assertEqual(self.get(b"in/link.pic.tga"), picture(8)[1])
                made = [name + b".tga" for name in self.PICTURES] + [b"in/link.pic.tga"]
                self.assertEqual(files_under(self.dir), sorted(before + made))
                for name in made:
                    os.remove(os.path.join(os.fsencode(self.dir), name))

    def test_each_entry_is_taken_once(self):
        os.link(self.path("in/a.pic"), self.path("in/hard.pic"))
        with open(self.path("list"), "wb") as f:
            f.write(b"in/text\xff.pic\n./in/text\xff.pic\nin/sub/../text\xff.pic\nin/hard.pic\n")
        for jobs in JOBS:
            with self.subTest(jobs=jobs):
                result = self.run_folder("-j", jobs, "in/", "./in", "in/sub", "in/sub/c.Pic", "-T", "list")
                lines = result.stdout.split(b"\n")[:-1]
                # Named as the first walk found it: "in/" is not doubled.
                self.assertEqual(sum(line.startswith(b"in/text\\xff.pic: ") for line in lines), 1, lines)
                self.assertFalse([line for line in lines if b"./in" in line or b"sub/../" in line], lines)
                self.assertEqual(lines[-1] + b"\n", summary(10, 3, 0))
                # Two names of one file are two pictures, with two outputs.
                self.assertEqual(self.get(b"in/hard.pic.tga"), picture(0)[1])

    def test_a_folder_nobody_may_read(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: runs the program as nobody")
        os.chmod(self.dir, 0o755)
        self.put(b"in/locked/x.pic", picture(0)[0])
        self.put(b"in/unsearchable/y.pic", picture(0)[0])
        shutil.rmtree(self.path("in/blocked.pic.tga"))
        for folder, _, names in os.walk(self.dir):
            for name in [folder] + [os.path.join(folder, n) for n in names]:
                os.lchown(name, NOBODY, NOBODY)
        os.chmod(self.path("in/locked"), 0)
        os.chmod(self.path("in/unsearchable"), 0o444)
        for jobs in JOBS:
            with self.subTest(jobs=jobs):
                result = subprocess.run(as_nobody([FOLDER, "-j", jobs, "in"]), cwd=self.dir, capture_output=True,
                                        timeout=60)
                lines = result.stdout.split(b"\n")[:-1]
                # The walk goes on past them, and names each on one line.
                self.assertEqual(lines[:2], [b"in/locked: The folder cannot be read: Permission denied",
                                             b"in/unsearchable: The folder cannot be read: Permission denied"])
                self.assertEqual(lines[-1] + b"\n", summary(10, 4, 0))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(self.get(b"in/sub/c.Pic.tga"), picture(5)[1])


def read_back(shown):
    r"""The bytes a printed name stands for, undoing the escapes as a reader
    would: \\, \n, \t, \r and \xHH; a backslash before anything else is an
    error."""
    def undo(match):
        code = match[1]
        if code.startswith(b"x"):
            return bytes([int(code[1:], 16)])
        return {b"\\": b"\\", b"n": b"\n", b"t": b"\t", b"r": b"\r"}[code]
    escape = rb"\\(\\|n|t|r|x[0-9a-f]{2})"
    # A backslash that no escape explains.
    if b"\\" in re.sub(escape, b"", shown):
        raise ValueError(f"a backslash that is no escape in {shown!r}")
    return re.sub(escape, undo, shown)


class Names(FolderTest):
    # Names whose printed form could be mistaken for another's, or that a
    # terminal would act on, and one that must stay as it is.
    NAMES = [b"real\nnewline.pic", b"lit\\nback.pic", b"back\\slash.pic", b"\\x41 looks escaped.pic",
             b"tab\t cr\r.pic", b"\x01 and \x1f.pic", b"esc\x1b[31m.pic", b"del\x7f.pic",
             b"csi\xc2\x9b2J.pic", b"c1 edges \xc2\x80\xc2\x9f.pic", b"invalid\xff.pic",
             b"overlong\xc0\xaf.pic", b"truncated\xe6\x97.pic", b"surrogate\xed\xa0\x80.pic"]
    KEPT = b"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xc2\xa0.pic"  # é, 日本 and a no-break space

    def prepare(self):
        # Each output a folder: every line quotes the name twice.
        for name in self.NAMES + [self.KEPT]:
            self.put(b"odd/" + name, picture(0)[0])
            os.mkdir(os.path.join(os.fsencode(self.dir), b"odd/" + name + b".tga"))

    def assert_readable(self, line):
        """`line` holds no byte a terminal acts on and is well-formed UTF-8."""
        self.assertFalse(re.search(rb"[\x00-\x1f\x7f]|\xc2[\x80-\x9f]", line), line)
        line.decode("utf-8")

    def test_every_printed_name_reads_back_to_its_bytes(self):
        for name in self.NAMES + [self.KEPT]:
            with self.subTest(program="kelvane", name=name):
                line = self.kelvane_message(b"odd/" + name)
                self.assert_readable(line)
                shown = re.fullmatch(rb"Cannot write (.*)\.tga: Is a directory", line)[1]
                self.assertEqual(read_back(shown), b"odd/" + name)
                if name == self.KEPT:
                    self.assertEqual(shown, b"odd/" + name)
        result = self.run_folder("-j", "2", "odd")
        lines = result.stdout.split(b"\n")[:-1]
        self.assertEqual(lines[-1] + b"\n", summary(0, len(self.NAMES) + 1, 0))
        read = set()
        for line in lines[:-1]:
            with self.subTest(program="kelvane-folder", line=line):
                self.assert_readable(line)
                picture_shown, output_shown = re.fullmatch(rb"(.*): Cannot write (.*)\.tga: Is a directory", line).groups()
                self.assertEqual(read_back(output_shown), read_back(picture_shown))
                read.add(read_back(picture_shown))
        self.assertEqual(read, {b"odd/" + name for name in self.NAMES + [self.KEPT]})
        self.assertIn(b"odd/" + self.KEPT + b": Cannot write odd/" + self.KEPT + b".tga: Is a directory", lines)


class Deep(FolderTest):
    """A tree deeper than any path the kernel takes: a chain of 15,000
    folders "d", a good and a bad picture at its bottom, and, in the first
    levels, a folder "e" beside each "d" with a bad picture in it, which
    the walk reaches only on its way back up, past the folders it keeps
    open. Made and removed through folder descriptors; the program may
    hold few descriptors."""

    DEPTH = 15000
    COMB = 100

    def make_chain(self):
        os.mkdir(self.path("deep"))
        if os.geteuid() == 0:
            # Made and removed at once there: this disk takes milliseconds a folder.
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m", "kelvane-deep", self.path("deep")], check=True)
        here = os.open(self.path("deep"), os.O_RDONLY | os.O_DIRECTORY)
        for level in range(self.DEPTH):
            if level < self.COMB:
                os.mkdir("e", dir_fd=here)
                self.put_at(here, "e/bad.pic", b"not a picture")
            os.mkdir("d", dir_fd=here)
            below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=here)
            os.close(here)
            here = below
        self.put_at(here, "x.pic", picture(0)[0])
        self.put_at(here, "bad.pic", b"not a picture")
        return here

    @staticmethod
    def put_at(folder, name, data):
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=folder)
        os.write(fd, data)
        os.close(fd)

    def remove_chain(self):
        """Unmounts deep/, or removes it a level at a time, each "d" moved up
        in place of its parent (shutil.rmtree would recurse past Python's
        limit)."""
        if os.path.ismount(self.path("deep")):
            subprocess.run(["umount", self.path("deep")], check=True)
        while os.path.isdir(self.path("deep/d")):
            os.rename(self.path("deep/d"), self.path("next"))
            shutil.rmtree(self.path("deep"))
            os.rename(self.path("next"), self.path("deep"))
        shutil.rmtree(self.path("deep"))

    def test_a_tree_deeper_than_any_path(self):
        try:
            bottom = self.make_chain()
            try:
                self.check_deep_run(bottom)
            finally:
                os.close(bottom)
        finally:
            self.remove_chain()

    def check_deep_run(self, bottom):
        for jobs in JOBS:
            with self.subTest(jobs=jobs):
                result = subprocess.run([FOLDER, "-j", jobs, "deep"], cwd=self.dir, capture_output=True,
                                        timeout=120, preexec_fn=limits(open_files=64))
                self.assertEqual((result.returncode, result.stderr), (1, b""))
                lines = result.stdout.split(b"\n")[:-1]
                # Every bad picture named whole: the bottom's first, then those beside
                # the chain, deepest first, as the walk meets them on its way back.
                expected = [b"deep/" + b"d/" * self.DEPTH + b"bad.pic: " + NOT_PIC]
                expected += [b"deep/" + b"d/" * level + b"e/bad.pic: " + NOT_PIC
                             for level in reversed(range(self.COMB))]
                self.assertEqual(lines[:-1] if jobs == "1" else sorted(lines[:-1]),
                                 expected if jobs == "1" else sorted(expected))
                self.assertEqual(lines[-1] + b"\n", summary(1, self.COMB + 1, 0))
                fd = os.open("x.pic.tga", os.O_RDONLY, dir_fd=bottom)
                with os.fdopen(fd, "rb") as f:
                    self.assertEqual(f.read(), picture(0)[1])
                os.remove("x.pic.tga", dir_fd=bottom)


class Refused(FolderTest):
    """kelvane-folder never waits on a FIFO, a device or a socket: as a
    picture named on the command line or in a list, or at an output that
    the walk leads to, each is refused at once with a line, untouched, and
    the other picture is converted."""

    def make_socket(self, name):
        # A name short enough for a socket's address, from the test's directory.
        with socket.socket(socket.AF_UNIX) as made:
            cwd = os.getcwd()
            os.chdir(self.dir)
            try:
                made.bind(name)
            finally:
                os.chdir(cwd)

    # (case, what it makes: a FIFO, a device like /dev/null or /dev/zero, or a socket, the
    # arguments, standard input, the line)
    CASES = [
        ("a FIFO in a list", ("fifo", "f.pic"), ["-0", "-T", "-", "in/good.pic"], b"f.pic\0",
         b"f.pic: The specified file is " + REFUSED),
        ("a device in a list", ("zero", "z.pic"), ["-T", "-", "in/good.pic"], b"z.pic\n",
         b"z.pic: The specified file is " + REFUSED),
        ("a FIFO on the command line", ("fifo", "f.pic"), ["in/good.pic", "f.pic"], b"",
         b"f.pic: The specified file is " + REFUSED),
        ("a FIFO at an output", ("fifo", "in/x.pic.tga"), ["in"], b"",
         b"in/x.pic: Cannot write in/x.pic.tga: it is " + REFUSED),
        ("a device at an output", ("null", "in/x.pic.tga"), ["in"], b"",
         b"in/x.pic: Cannot write in/x.pic.tga: it is " + REFUSED),
        ("a socket at an output", ("socket", "in/x.pic.tga"), ["in"], b"",
         b"in/x.pic: Cannot write in/x.pic.tga: it is " + REFUSED),
    ]

    def prepare(self):
        self.put("in/good.pic", picture(0)[0])

    def test_refused_at_once(self):
        for case, (kind, name), args, given, line in self.CASES:
            for jobs in JOBS:
                with self.case(case, jobs=jobs):
                    if kind in ("null", "zero") and os.geteuid() != 0:
                        self.skipTest("needs root: makes a device")
                    if name.startswith("in/x.pic"):
                        self.put("in/x.pic", picture(1)[0])
                    if kind == "fifo":
                        os.mkfifo(self.path(name))
                    elif kind == "socket":
                        self.make_socket(name)
                    else:
                        os.mknod(self.path(name), 0o666 | stat.S_IFCHR, os.makedev(1, 3 if kind == "null" else 5))
                    before = files_under(self.dir)
                    status, out, err = self.run_bounded("-j", jobs, *args, stdin=given)
                    self.assertEqual((status, out, err), (1, line + b"\n" + summary(1, 1, 0), b""))
                    self.assertEqual(self.get("in/good.pic.tga"), picture(0)[1])
                    self.assertEqual(files_under(self.dir), sorted(before + [b"in/good.pic.tga"]))
                    mode = os.lstat(self.path(name)).st_mode
                    self.assertTrue(stat.S_ISFIFO(mode) or stat.S_ISCHR(mode) or stat.S_ISSOCK(mode))


class Swapped(FolderTest):
    """Another program changes the tree after the walk, while the run waits
    (strace holds its first fork, once the walk is done, for a few
    seconds): a picture swapped for a FIFO is refused at once; a folder
    swapped for a link, or for another folder, fails its pictures as a
    change, and nothing is read or written through it."""

    # (what is swapped, the picture under it, the line; what the link leads to holds a picture
    # of the same name)
    CASES = [
        ("picture to FIFO", "in/fifo/p.pic", b"in/fifo/p.pic: The specified file is " + REFUSED),
        ("folder to link", "in/linked/sub/p.pic",
         b"in/linked/sub/p.pic: Cannot write in/linked/sub/p.pic.tga: " + CHANGED),
        ("deepest folder to link", "in/last/p.pic", b"in/last/p.pic: Cannot write in/last/p.pic.tga: " + CHANGED),
        ("folder to folder", "in/moved/p.pic", b"in/moved/p.pic: Cannot write in/moved/p.pic.tga: " + CHANGED),
    ]

    def prepare(self):
        self.put("in/a.pic", picture(0)[0])
        for n, (_, name, _) in enumerate(self.CASES):
            self.put(name, picture(n + 1)[0])
        self.put("elsewhere/sub/p.pic", picture(8)[0])
        self.put("elsewhere/p.pic", picture(8)[0])

    def swap(self, case):
        if case == "picture to FIFO":
            os.remove(self.path("in/fifo/p.pic"))
            os.mkfifo(self.path("in/fifo/p.pic"))
        elif case == "folder to link":
            os.rename(self.path("in/linked"), self.path("linked.old"))
            os.symlink("../elsewhere", self.path("in/linked"))
        elif case == "deepest folder to link":
            os.rename(self.path("in/last"), self.path("last.old"))
            os.symlink(os.path.abspath(self.path("elsewhere")), self.path("in/last"))
        elif case == "folder to folder":
            os.rename(self.path("in/moved"), self.path("moved.old"))
            self.put("in/moved/p.pic", picture(9)[0])

    def run_swapped(self, jobs, swap, *args):
        """Runs kelvane-folder, calls swap() once the walk is done and before
        any picture is handed out, and returns the status and the output."""
        command = [STRACE, "-f", "-o", "/dev/null", "-e", "trace=clone,clone3",
                   "-e", "inject=clone,clone3:delay_exit=3000000:when=1", FOLDER, "-j", jobs, *args]
        tracer = subprocess.Popen(command, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  start_new_session=True, env=traced_environment())
        try:
            deadline = time.monotonic() + 30
            while True:
                try:
                    with open(f"/proc/{tracer.pid}/task/{tracer.pid}/children") as f:
                        parent = int(f.read().split()[0])
                    with open(f"/proc/{parent}/task/{parent}/children") as f:
                        if f.read().split():
                            break  # the first worker: the walk is done
                except (OSError, IndexError, ValueError):
                    pass
                self.assertIsNone(tracer.poll(), "the run ended before its first worker")
                self.assertLess(time.monotonic(), deadline, "no worker was ever started")
                time.sleep(0.002)
            swap()
            out, err = tracer.communicate(timeout=30)
        finally:
            if tracer.poll() is None:
                os.killpg(tracer.pid, signal.SIGKILL)
                tracer.communicate()
        self.assertEqual(err, b"")
        return tracer.returncode, out

    def test_changed_after_the_walk(self):
        if not STRACE:
            self.skipTest("needs strace")
        for jobs in JOBS:
            with self.case(jobs=jobs):
                def swap_all():
                    for case, _, _ in self.CASES:
                        self.swap(case)
                status, out = self.run_swapped(jobs, swap_all, "in")
                lines = out.split(b"\n")[:-1]
                self.assertEqual(sorted(lines[:-1]), sorted(line for _, _, line in self.CASES))
                self.assertEqual((status, lines[-1] + b"\n"), (1, summary(1, len(self.CASES), 0)))
                self.assertEqual(self.get("in/a.pic.tga"), picture(0)[1])
                # Nothing through the links or in the new folder, nothing in the old ones.
                self.assertEqual(files_under(self.path("elsewhere")), [b"p.pic", b"sub", b"sub/p.pic"])
                self.assertEqual(files_under(self.path("in/moved")), [b"p.pic"])
                self.assertFalse([name for name in files_under(self.dir) if name.endswith(b".tga")
                                  and name != b"in/a.pic.tga"])

    def test_the_folder_given_changed_after_the_walk(self):
        if not STRACE:
            self.skipTest("needs strace")

        def swap():
            os.rename(self.path("in"), self.path("in.old"))
            self.put("in/a.pic", picture(9)[0])
        status, out = self.run_swapped("1", swap, "in")
        lines = out.split(b"\n")[:-1]
        self.assertEqual(lines[0], b"in/a.pic: Cannot write in/a.pic.tga: " + CHANGED)
        self.assertEqual((status, lines[-1] + b"\n"), (1, summary(0, len(self.CASES) + 1, 0)))
        self.assertFalse([name for name in files_under(self.dir) if name.endswith(b".tga")])


class Lists(FolderTest):
    def prepare(self):
        for n, name in enumerate([b"p.pic", b"new\nline.pic", b"-dash"]):
            self.put(name, picture(n)[0])

    def test_names_from_a_file_and_from_standard_input(self):
        # (arguments, standard input, failure lines, converted, failed)
        missing = b"missing.pic: The specified file cannot be opened: No such file or directory"
        cases = [
            (["-T", "list"], None, [missing], 2, 1),
            (["-0", "--files-from", "-"], b"new\nline.pic\0p.pic\0\0new\nline.pic\0missing.pic", [missing], 2, 1),
            (["--files-from=-", "--null", "--", "-dash"], b"-dash\0./-dash", [], 1, 0),
        ]
        with open(self.path("list"), "wb") as f:
            f.write(b"p.pic\n\n-dash\np.pic\nmissing.pic\n./p.pic")
        for args, given, failures, converted, failed in cases:
            for jobs in JOBS:
                with self.subTest(args=args, jobs=jobs):
                    result = self.run_folder("-j", jobs, *args, input=given or b"")
                    self.assertEqual(result.stdout, b"".join(line + b"\n" for line in failures)
                                     + summary(converted, failed, 0))
                    self.assertEqual(result.returncode, 1 if failed else 0)
        for n, name in enumerate([b"p.pic", b"new\nline.pic", b"-dash"]):
            self.assertEqual(self.get(name + b".tga"), picture(n)[1])

    def test_an_unreadable_list_converts_nothing(self):
        result = self.run_folder("-T", "no-such-list", "p.pic")
        self.assertEqual((result.returncode, result.stdout),
                         (1, b""))
        self.assertEqual(result.stderr, b"kelvane-folder: The list no-such-list cannot be read: No such file or directory\n")
        self.assertFalse(os.path.exists(self.path("p.pic.tga")))


class Update(FolderTest):
    # picture: (the .tga's mtime less the .pic's in nanoseconds, or None for
    # no .tga; whether it is converted again). The link is judged by what
    # it leads to.
    CASES = {"older.pic": (1, False), "equal.pic": (0, True), "touched.pic": (-1, True),
             "none.pic": (None, True), "link.pic": (1, False)}
    BASE = 1_700_000_000_000_000_001

    def prepare(self):
        for n, (name, (later, _)) in enumerate(self.CASES.items()):
            self.put(name, picture(n)[0])
            os.utime(self.path(name), ns=(self.BASE, self.BASE))
            if later is None:
                continue
            output = name + ".tga"
            if name == "link.pic":
                output = "target.tga"
                os.symlink(output, self.path(name + ".tga"))
            self.put(output, OLD_OUTPUT)
            os.utime(self.path(output), ns=(self.BASE + later,) * 2)

    def test_only_what_changed_is_converted_again(self):
        for jobs in JOBS:
            with self.case(jobs=jobs):
                result = self.run_folder("-j", jobs, "--update", ".")
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, summary(3, 0, 2), b""))
                for n, (name, (_, again)) in enumerate(self.CASES.items()):
                    self.assertEqual(self.get(name + ".tga"), picture(n)[1] if again else OLD_OUTPUT, name)
        # One picture named, skipped; without --update, converted.
        result = self.run_folder("-u", "-j", "1", "older.pic")
        self.assertEqual(result.stdout, summary(0, 0, 1))
        result = self.run_folder("older.pic")
        self.assertEqual((result.stdout, self.get("older.pic.tga")), (summary(1, 0, 0), picture(0)[1]))


class Stopped(FolderTest):
    """Signals while a worker is held in the write of a picture (strace
    delays every write; the picture's is the one of its size): a run
    stopped by one ends by it, having printed what was done, with every
    output the old one or the whole new picture, no worker alive and
    nothing left behind; a signal ignored at the start changes nothing."""

    COUNT = 6
    TGA_SIZE = len(picture(0)[1])

    def prepare(self):
        for n in range(self.COUNT):
            self.put(f"in/p{n}.pic", picture(n)[0])
        # Replaced, not made: this output is either the old one or the new picture.
        self.put("in/p0.pic.tga", OLD_OUTPUT)

    def start(self, jobs, proc, preexec=None):
        command = [STRACE, "-f", "-o", self.path("trace"), "-e", "trace=write", "-e", "inject=write:delay_enter=300000",
                   FOLDER, "-j", jobs, "in"]
        if not proc:
            # Without /proc the picture is written in a private folder
            # beside its output, which the worker's cleanup handler removes.
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount -t tmpfs none /proc && exec "$@"', "sh", *command]
        # strace leads a process group of its own, with the program and its
        # workers in it; it keeps fatal signals blocked for itself.
        return subprocess.Popen(command, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True, preexec_fn=preexec, env=traced_environment())

    def held(self, tracer):
        """Returns the pids of kelvane-folder and of the worker, once one of
        its workers is held at the entry of the write of a picture."""
        deadline = time.monotonic() + 30
        while True:
            try:
                with open(f"/proc/{tracer.pid}/task/{tracer.pid}/children") as f:
                    parent = int(f.read().split()[0])
                with open(f"/proc/{parent}/task/{parent}/children") as f:
                    workers = [int(pid) for pid in f.read().split()]
                for pid in workers:
                    with open(f"/proc/{pid}/stat") as f:
                        state = f.read().rsplit(")", 1)[1].split()[0]
                    with open(f"/proc/{pid}/syscall") as f:
                        number, _, _, size = f.read().split()[:4]
                    if state == "t" and number == str(WRITE) and int(size, 16) == self.TGA_SIZE:
                        return parent, pid
            except (OSError, IndexError, ValueError):
                pass
            self.assertIsNone(tracer.poll(), "the run ended before a worker was held")
            self.assertLess(time.monotonic(), deadline, "no worker was ever held in the write of a picture")
            time.sleep(0.002)

    def finish(self, tracer):
        try:
            out, err = tracer.communicate(timeout=60)
        finally:
            if tracer.poll() is None:
                os.killpg(tracer.pid, signal.SIGKILL)
                tracer.wait()
        self.assertEqual(err, b"")
        # No worker lives on.
        with self.assertRaises(ProcessLookupError):
            os.killpg(tracer.pid, 0)
        return out

    def outputs(self):
        """The pictures whose output is the new picture; fails on any other
        content, and on any name but the pictures and their outputs."""
        exact = set()
        for name in os.listdir(self.path("in")):
            n = re.fullmatch(r"p(\d)\.pic(\.tga)?", name)
            self.assertTrue(n, f"left behind: {name}")
            if n[2]:
                content = self.get(f"in/{name}")
                self.assertIn(content, (picture(int(n[1]))[1], OLD_OUTPUT if n[1] == "0" else None), name)
                if content != OLD_OUTPUT:
                    exact.add(int(n[1]))
        return exact

    def test_a_signal_in_the_middle(self):
        if not STRACE or WRITE is None:
            self.skipTest("needs strace, and the number of write here")
        tmp_before = set(os.listdir("/tmp"))
        # (signal, sent to the whole group as Ctrl-C does, or to the parent alone as kill does)
        for number, group in ((signal.SIGINT, True), (signal.SIGTERM, False), (signal.SIGINT, False)):
            for proc in (True, False):
                for jobs in JOBS:
                    with self.case(signal=number.name, group=group, proc=proc, jobs=jobs):
                        if not proc and os.geteuid() != 0:
                            self.skipTest("needs root: mounts a /proc of its own")
                        if not proc and SANITIZED:
                            self.skipTest("the sanitizer runtimes need /proc")
                        tracer = self.start(jobs, proc)
                        parent, worker = self.held(tracer)
                        private = [] if proc else os.listdir(os.readlink(f"/proc/{worker}/cwd") + "/..")
                        held = [int(name[2]) for name in private if re.fullmatch(r"\.p\d\.pic\.tga\..{6}", name)]
                        self.assertEqual(len(held), 0 if proc else 1, private)
                        if group:
                            os.killpg(tracer.pid, number)
                        else:
                            os.kill(parent, number)
                        out = self.finish(tracer)
                        # strace ends as the program did: by the same signal.
                        self.assertEqual(tracer.returncode, -number)
                        done = re.fullmatch(rb"Stopped by %s: (\d+) converted, 0 failed, 0 skipped, (\d+) not converted\n"
                                            % number.name.encode(), out)
                        self.assertTrue(done, out)
                        self.assertEqual(int(done[1]) + int(done[2]), self.COUNT)
                        exact = self.outputs()
                        # Every process ended by the signal: the program, and each worker, which the
                        # signal reached when sent to the parent alone too.
                        with open(self.path("trace")) as f:
                            ends = re.findall(r"^\d+ +\+\+\+ (.*) \+\+\+$", f.read(), re.MULTILINE)
                        self.assertEqual(set(ends), {f"killed by {number.name}"})
                        self.assertEqual(len(ends), 1 + int(jobs))
                        # The held picture was stopped before it landed (a signal sent to the parent
                        # reaches the worker only after the parent's own delayed write).
                        if group:
                            self.assertFalse(set(held) & exact)
                        # What is counted landed; one may land as the signal comes, uncounted.
                        self.assertLessEqual(int(done[1]), len(exact))
                        self.assertLess(len(exact), self.COUNT)
                        # The output step's names are made from the output's: these pictures' own,
                        # whatever another run beside this one makes there.
                        self.assertFalse({name for name in set(os.listdir("/tmp")) - tmp_before
                                          if re.fullmatch(r"\.?p\d+\.pic\.tga\..{6}", name)})

    def test_a_signal_ignored_at_the_start_changes_nothing(self):
        if not STRACE or WRITE is None:
            self.skipTest("needs strace, and the number of write here")
        # As under nohup, and Ctrl-C for a job started in the background by a shell.
        for number in (signal.SIGHUP, signal.SIGINT):
            for jobs in JOBS:
                with self.case(signal=number.name, jobs=jobs):
                    tracer = self.start(jobs, True, preexec=lambda: signal.signal(number, signal.SIG_IGN))
                    parent, _ = self.held(tracer)
                    os.killpg(tracer.pid, number)
                    os.kill(parent, number)
                    self.assertEqual(self.finish(tracer), summary(self.COUNT, 0, 0))
                    self.assertEqual(tracer.returncode, 0)
                    self.assertEqual(self.outputs(), set(range(self.COUNT)))

    def test_a_worker_that_dies_fails_its_picture_and_the_run_goes_on(self):
        if not STRACE:
            self.skipTest("needs strace")
        # The first worker to open p2.pic (by its name in its folder) is killed there, as a
        # crash would end it; SIGCHLD
        # ignored at the start (which would have the kernel reap the workers) changes nothing.
        ignore_sigchld = [sys.executable, "-c", "import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); "
                          "os.execvp(sys.argv[1], sys.argv[1:])"]
        for jobs, sigchld in ((jobs, sigchld) for jobs in JOBS for sigchld in ("default", "ignored")):
            with self.case(jobs=jobs, sigchld=sigchld):
                result = subprocess.run(
                    (ignore_sigchld if sigchld == "ignored" else [])
                    + [STRACE, "-f", "-o", "/dev/null", "-e", "trace=openat", "-e", "signal=none",
                       "-e", "inject=openat:signal=SIGKILL:when=1", "-P", "p2.pic", FOLDER, "-j", jobs, "in"],
                    cwd=self.dir, capture_output=True, timeout=60, env=traced_environment())
                self.assertEqual(result.stdout, b"in/p2.pic: The conversion was stopped by signal 9\n" + summary(5, 1, 0))
                self.assertEqual(result.returncode, 1)
                for n in range(self.COUNT):
                    if n != 2:
                        self.assertEqual(self.get(f"in/p{n}.pic.tga"), picture(n)[1])
                self.assertFalse(os.path.exists(self.path("in/p2.pic.tga")))


class Stops(FolderTest):
    """A stop signal ends the run at once whatever it waits for, counts no
    stopped picture as failed, and is heard from the start: while the list
    is read and the folders walked."""

    STOPS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)

    def prepare(self):
        self.put("good/p0000.pic", picture(0)[0])
        for n in range(1, 1000):
            os.link(self.path("good/p0000.pic"), self.path(f"good/p{n:04}.pic"))
        # Failure lines enough to fill a pipe: about 100 KiB.
        for n in range(400):
            self.put(f"bad/{n:03}{'x' * 200}.pic", b"not a picture")

    def start(self, *args, **kwargs):
        kwargs.setdefault("stdout", subprocess.PIPE)
        return subprocess.Popen([FOLDER, *args], cwd=self.dir, stderr=subprocess.PIPE, start_new_session=True,
                                **kwargs)

    def until(self, process, condition, what):
        deadline = time.monotonic() + 30
        while not condition():
            self.assertIsNone(process.poll(), f"the run ended before {what}")
            self.assertLess(time.monotonic(), deadline, f"never {what}")
            time.sleep(0.002)

    def ends_soon(self, process, *numbers):
        """Waits five seconds at most (the run should take well under one)
        for `process` to end, by one of `numbers`."""
        try:
            process.wait(timeout=5)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                for pid in children(process.pid):
                    os.kill(pid, signal.SIGCONT)
        self.assertIn(-process.returncode, numbers)
        with self.assertRaises(ProcessLookupError):
            os.killpg(process.pid, 0)  # no worker lives on

    def test_a_stop_ends_a_run_that_waits(self):
        if WRITE is None:
            self.skipTest("needs the number of write here")
        for number in self.STOPS:
            with self.case(signal=number.name, waits="on its report, a pipe nobody reads"):
                process = self.start("-j", "2", "bad")
                self.until(process, lambda: in_call(process.pid, WRITE, 1), "blocked on its report")
                os.kill(process.pid, number)
                self.ends_soon(process, number)
                process.stdout.close()
                process.stderr.close()
            with self.case(signal=number.name, waits="on a worker someone stopped"):
                process = self.start("-j", "1", "good")
                self.until(process, lambda: children(process.pid), "started a worker")
                worker = children(process.pid)[0]
                os.kill(worker, signal.SIGSTOP)
                self.until(process, lambda: state(worker) == "T", "saw the worker stopped")
                os.kill(process.pid, number)
                self.ends_soon(process, number)
                self.assertRegex(process.stdout.read(), rb"^Stopped by %s: \d+ converted, 0 failed" % number.name.encode())
                process.stdout.close()
                process.stderr.close()

    def test_any_stop_signal_stops_and_fails_nothing(self):
        # (sent to the whole group as Ctrl-C and a session's end do, then to the parent alone as kill does)
        for to_group, to_parent in ((signal.SIGTERM, signal.SIGINT), (signal.SIGHUP, signal.SIGTERM),
                                    (signal.SIGINT, signal.SIGHUP)):
            for attempt in range(4):
                with self.case(group=to_group.name, parent=to_parent.name, attempt=attempt):
                    process = self.start("-j", "2", "good")
                    self.until(process, lambda: len(children(process.pid)) == 2, "started both workers")
                    os.killpg(process.pid, to_group)
                    os.kill(process.pid, to_parent)
                    # Ended by one of the two, and its summary says which; nothing failed.
                    self.ends_soon(process, to_group, to_parent)
                    out = process.stdout.read()
                    process.stdout.close()
                    process.stderr.close()
                    done = re.fullmatch(rb"Stopped by %s: (\d+) converted, 0 failed, 0 skipped, (\d+) not converted\n"
                                        % signal.Signals(-process.returncode).name.encode(), out)
                    self.assertTrue(done, out)
                    self.assertEqual(int(done[1]) + int(done[2]), 1000)

    def test_a_stop_while_the_list_is_read(self):
        if READ is None:
            self.skipTest("needs the number of read here")
        for number in self.STOPS:
            with self.case(signal=number.name):
                process = self.start("-T", "-", stdin=subprocess.PIPE)
                # Two whole names, and part of a third.
                process.stdin.write(b"good/p0000.pic\ngood/p0001.pic\ngood/p00")
                process.stdin.flush()
                self.until(process, lambda: in_call(process.pid, READ, 0), "waited for the rest of its list")
                os.kill(process.pid, number)
                self.ends_soon(process, number)
                self.assertEqual(process.stdout.read(), stopped_summary(number, 0, 0, 0, 2))
                for stream in (process.stdin, process.stdout, process.stderr):
                    stream.close()
                self.assertFalse(os.path.exists(self.path("good/p0000.pic.tga")))

    def test_a_stop_during_the_walk(self):
        if not STRACE:
            self.skipTest("needs strace")
        # SIGTERM arrives as the walk lists the folder "good".
        result = subprocess.run(
            [STRACE, "-f", "-o", "/dev/null", "-e", "trace=getdents64", "-e", "signal=none",
             "-e", "inject=getdents64:signal=SIGTERM:when=1", "-P", "good", FOLDER, "bad", "good"],
            cwd=self.dir, capture_output=True, timeout=60, env=traced_environment())
        self.assertEqual(result.returncode, -signal.SIGTERM)
        self.assertRegex(result.stdout, rb"^Stopped by SIGTERM: 0 converted, 0 failed, 0 skipped, \d+ not converted\n\Z")
        self.assertFalse([name for name in os.listdir(self.path("good")) if name.endswith(".tga")])


class Progress(FolderTest):
    def prepare(self):
        for n in range(4):
            self.put(f"in/p{n}.pic", picture(n)[0])
        self.put("in/bad.pic", b"not a picture")

    def on_terminal(self, *args, columns=80, stdout_too=False):
        """Runs kelvane-folder with standard error on a terminal `columns`
        wide; returns what the terminal received and standard output."""
        leader, follower = pty.openpty()
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        try:
            process = subprocess.Popen([FOLDER, *args], cwd=self.dir, stderr=follower,
                                       stdout=follower if stdout_too else subprocess.PIPE, env=dict(os.environ, COLUMNS="999"))
            os.close(follower)
            follower = -1
            shown = b""
            while True:
                ready, _, _ = select.select([leader], [], [], 60)
                self.assertTrue(ready, "the terminal heard nothing for a minute")
                try:
                    chunk = os.read(leader, 4096)
                except OSError:  # EIO: every writer has closed it
                    break
                if not chunk:
                    break
                shown += chunk
            out = b"" if stdout_too else process.stdout.read()
            process.wait(timeout=60)
            if not stdout_too:
                process.stdout.close()
            return process.returncode, shown, out
        finally:
            os.close(leader)
            if follower >= 0:
                os.close(follower)

    def test_progress_on_a_terminal_only(self):
        status, shown, out = self.on_terminal("-j", "2", "in")
        self.assertEqual((status, out), (1, b"in/bad.pic: " + NOT_PIC + b"\n" + summary(4, 1, 0)))
        drawn = [part for part in shown.split(b"\r") if part.strip()]
        self.assertTrue(drawn, shown)
        for part in drawn:
            self.assertRegex(part, rb"^\d/5 done, [01] failed(, \d+:\d\d left)?$")
        # Erased at the end: spaces over the last line, and back.
        self.assertRegex(shown, rb"\r +\r$")

        # Cut to the width less one: never wraps.
        status, shown, _ = self.on_terminal("in", columns=12)
        self.assertTrue(shown)
        self.assertTrue(all(len(part) <= 11 for part in shown.split(b"\r")), shown)

        # A failure line on the same terminal starts on a clean line.
        status, shown, _ = self.on_terminal("-j", "1", "in", stdout_too=True)
        self.assertRegex(shown, rb"\d/5 done, 0 failed *\r +\rin/bad.pic: " + NOT_PIC + b"\r\n")
        self.assertRegex(shown, rb"[\r\n]" + summary(4, 1, 0).replace(b"\n", b"\r\n") + rb"\Z")

        status, shown, out = self.on_terminal("-q", "in")
        self.assertEqual((status, shown, out), (1, b"", b"in/bad.pic: " + NOT_PIC + b"\n" + summary(4, 1, 0)))

    def test_a_stop_on_a_terminal(self):
        """The summary of a stopped run starts a line of its own, after the
        ^C the terminal echoed; the progress line is wiped whole, even once
        the terminal was narrowed under it."""
        if READ is None:
            self.skipTest("needs the number of read here")
        self.put("many/p0000.pic", picture(0)[0])
        for n in range(1, 1000):
            os.link(self.path("many/p0000.pic"), self.path(f"many/p{n:04}.pic"))
        leader, follower = pty.openpty()
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))

        def heard(seconds):
            """What the terminal receives in the next `seconds`, or until every writer closed it."""
            shown = b""
            deadline = time.monotonic() + seconds
            while select.select([leader], [], [], max(0, deadline - time.monotonic()))[0]:
                try:
                    chunk = os.read(leader, 4096)
                except OSError:  # EIO: every writer has closed it
                    break
                if not chunk:
                    break
                shown += chunk
            return shown

        try:
            # Both streams on the terminal, stopped while the list is read.
            process = subprocess.Popen([FOLDER, "-T", "-"], cwd=self.dir, stdin=subprocess.PIPE, stdout=follower,
                                       stderr=follower)
            deadline = time.monotonic() + 30
            while not in_call(process.pid, READ, 0):
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.002)
            os.kill(process.pid, signal.SIGINT)
            process.wait(timeout=30)
            process.stdin.close()
            self.assertEqual(heard(1), b"\r\n" + stopped_summary(signal.SIGINT, 0, 0, 0, 0).replace(b"\n", b"\r\n"))

            # The progress on standard error, the worker held; then the terminal is narrowed.
            process = subprocess.Popen([FOLDER, "-j", "1", "many"], cwd=self.dir, stdout=subprocess.PIPE,
                                       stderr=follower)
            shown = b""
            while b" done, " not in shown:
                shown += heard(0.1)
                self.assertIsNone(process.poll())
            for worker in children(process.pid):
                os.kill(worker, signal.SIGSTOP)
            shown += heard(0.5)
            fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 10, 0, 0))
            narrowed = heard(0.6)
            os.kill(process.pid, signal.SIGTERM)
            narrowed += heard(5)
            process.wait(timeout=30)
            self.assertEqual(process.returncode, -signal.SIGTERM)
            self.assertRegex(process.stdout.read(), rb"^Stopped by SIGTERM: \d+ converted")
            process.stdout.close()
            # Nothing drawn since wraps: spaces over the wider line would.
            self.assertIn(b"\x1b[J", narrowed)
            for part in re.split(rb"\r|\x1b\[\d*[AJ]", narrowed):
                self.assertLessEqual(len(part.rstrip(b"\n")), 9, narrowed)
            self.assertTrue(narrowed.endswith(b"\r\n"), narrowed)
        finally:
            os.close(leader)
            os.close(follower)

    def test_nothing_on_standard_error_in_a_pipe_or_a_file(self):
        result = self.run_folder("in")
        self.assertEqual((result.returncode, result.stderr), (1, b""))
        with open(self.path("errors"), "wb") as errors:
            result = subprocess.run([FOLDER, "in"], cwd=self.dir, stdout=subprocess.PIPE, stderr=errors, timeout=60)
        self.assertEqual((result.returncode, self.get("errors")), (1, b""))


class Into(FolderTest):
    """--into DIR: the outputs land in a mirror of the pictures' trees under
    DIR, never outside it, one picture to an output."""

    def run_into(self, *args, cwd=None, user=lambda c: c, umask=None, **kwargs):
        def set_umask():
            if umask is not None:
                os.umask(umask)
        return subprocess.run(user([FOLDER, *args]), cwd=cwd or self.dir, capture_output=True, timeout=60,
                              preexec_fn=set_umask, **kwargs)

    def test_a_tree_nobody_may_write_is_mirrored(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: the tree is root's, the run nobody's")
        # The tree belongs to root, mode 0555; the user writes only "mine".
        pictures = {b"a.pic": 0, b"sub/deeper/B.PIC": 1, b"sub/new\nline.pic": 2, b"blocked.pic": 3}
        for name, n in pictures.items():
            self.put(b"cd/" + name, picture(n)[0])
        self.put(b"cd/bad.pic", b"P6\n1 1\n255\n\0\0\0")
        for folder, _, _ in os.walk(self.path("cd")):
            os.chmod(folder, 0o555)
        os.chmod(self.dir, 0o755)
        os.mkdir(self.path("mine"))
        os.chown(self.path("mine"), NOBODY, NOBODY)
        before = files_under(self.path("cd"))
        for jobs in JOBS:
            with self.subTest(jobs=jobs):
                into = f"mine/{jobs}"
                os.makedirs(self.path(into + "/blocked.pic.tga"))  # an output that cannot be written
                for folder in (into, into + "/blocked.pic.tga"):
                    os.chown(self.path(folder), NOBODY, NOBODY)
                result = self.run_into("-j", jobs, "--into", into, "cd", user=as_nobody, umask=0o027)
                self.assertEqual(sorted(result.stdout.split(b"\n")[:-1]), sorted([
                    b"cd/bad.pic: " + NOT_PIC,
                    b"cd/blocked.pic: Cannot write " + into.encode() + b"/blocked.pic.tga: Is a directory",
                    summary(3, 2, 0).rstrip(b"\n")]))
                self.assertEqual((result.returncode, result.stderr), (1, b""))
                for name, n in pictures.items():
                    if name != b"blocked.pic":
                        self.assertEqual(self.get(into.encode() + b"/" + name + b".tga"), picture(n)[1], name)
                self.assertEqual(files_under(self.path(into)),
                                 [b"a.pic.tga", b"blocked.pic.tga", b"sub", b"sub/deeper", b"sub/deeper/B.PIC.tga",
                                  b"sub/new\nline.pic.tga"])
                for folder in (into + "/sub", into + "/sub/deeper"):
                    made = os.stat(self.path(folder))
                    self.assertEqual((made.st_uid, stat.S_IMODE(made.st_mode)), (NOBODY, 0o750), folder)
                self.assertEqual(files_under(self.path("cd")), before)

    def test_names_given_and_listed(self):
        # Run in "work": a relative name is mirrored as given, an absolute
        # one without its leading slash; a name that goes up a folder has no
        # place under DIR. (name, given as an argument, its output below out)
        work = os.path.join(self.dir, "work")
        no_place = b"The name has no place under out: it goes up a folder (..) or names no file"
        cases = [
            (b"cd/a.pic", True, b"cd/a.pic.tga"),
            (b"./cd//sub/./b.pic", False, b"cd/sub/b.pic.tga"),
            (os.fsencode(work) + b"/cd/c.pic", False, os.fsencode(work).lstrip(b"/") + b"/cd/c.pic.tga"),
            (b"../x.pic", False, None),
            (b"cd/sub/../d.pic", True, None),
            (b"../work/cd/../../y.pic", False, None),
        ]
        for n, name in enumerate([b"work/cd/a.pic", b"work/cd/sub/b.pic", b"work/cd/c.pic", b"work/cd/d.pic", b"x.pic",
                                  b"y.pic"]):
            self.put(name, picture(n)[0])
        with open(self.path("work/list"), "wb") as f:
            f.write(b"".join(name + b"\n" for name, argument, _ in cases if not argument))
        for jobs in JOBS:
            with self.subTest(jobs=jobs):
                shutil.rmtree(os.path.join(work, "out"), ignore_errors=True)
                before = files_under(self.dir)
                result = self.run_into("-j", jobs, "--into", "out", "-T", "list",
                                       *[name for name, argument, _ in cases if argument], cwd=work, umask=0o027)
                failures = [name + b": " + no_place for name, _, output in cases if output is None]
                self.assertEqual(sorted(result.stdout.split(b"\n")[:-1]),
                                 sorted(failures + [summary(3, 3, 0).rstrip(b"\n")]))
                made = set()
                for name, _, output in cases:
                    if output is not None:
                        self.assertEqual(self.get(os.path.join(b"work/out", output)),
                                         picture({b"a": 0, b"b": 1, b"c": 2}[name[-5:-4]])[1], name)
                        made.update(output[:end] for end in range(len(output)) if output[end:end + 1] == b"/")
                        made.add(output)
                # DIR too is made, as mkdir makes it.
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(work, "out")).st_mode), 0o750)
                # Nothing anywhere but under out.
                self.assertEqual(files_under(self.dir),
                                 sorted(before + [b"work/out"] + [b"work/out/" + path for path in made]))

    def test_two_pictures_never_share_an_output(self):
        # (arguments, the picture that has the output, the one that fails)
        self.put("r1/same/x.pic", picture(1)[0])
        self.put("r2/same/x.pic", picture(2)[0])
        self.put("same/x.pic", picture(3)[0])
        cases = [
            (["r1", "r2"], b"r1/same/x.pic", b"r2/same/x.pic", 1),
            (["same/x.pic", "r2"], b"same/x.pic", b"r2/same/x.pic", 3),
            (["r1", "-T", "-"], b"r1/same/x.pic", b"./same//x.pic", 1),
        ]
        for args, first, second, n in cases:
            for jobs in JOBS:
                with self.subTest(args=args, jobs=jobs):
                    shutil.rmtree(self.path("out"), ignore_errors=True)
                    result = self.run_into("-j", jobs, "--into", "out", *args, input=b"./same//x.pic\n")
                    self.assertEqual(result.stdout, second + b": The output out/same/x.pic.tga is already that of "
                                     + first + b"\n" + summary(1, 1, 0))
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(self.get("out/same/x.pic.tga"), picture(n)[1])

    def test_update_is_judged_under_into(self):
        # (the output under out, nanoseconds later than the picture or None
        # for none; the same for an output beside the picture; converted)
        base = 1_700_000_000_000_000_001
        cases = [(1, None, False), (-1, 1, True), (None, 1, True), (0, None, True)]
        for into_later, beside_later, again in cases:
            with self.case(into=into_later, beside=beside_later):
                self.put("src/p.pic", picture(0)[0])
                os.utime(self.path("src/p.pic"), ns=(base, base))
                for output, later in (("out/src/p.pic.tga", into_later), ("src/p.pic.tga", beside_later)):
                    if later is not None:
                        self.put(output, OLD_OUTPUT)
                        os.utime(self.path(output), ns=(base + later,) * 2)
                result = self.run_into("--update", "--into", "out", "src/p.pic")
                self.assertEqual(result.stdout, summary(1, 0, 0) if again else summary(0, 0, 1))
                self.assertEqual(self.get("out/src/p.pic.tga"), picture(0)[1] if again else OLD_OUTPUT)
                if beside_later is not None:
                    self.assertEqual(self.get("src/p.pic.tga"), OLD_OUTPUT)

    def test_a_link_in_the_mirror_leads_nowhere(self):
        # Links another user, or an earlier run, left in DIR's tree, to a
        # folder and to files outside it: none is followed.
        out = "out"
        for n, name in enumerate(["tree/sub/x.pic", "tree/y.pic", "tree/z.pic", "tree/deep/er/w.pic"]):
            self.put(name, picture(n)[0])
        self.put("outside/file", OLD_OUTPUT)
        os.makedirs(self.path(out + "/deep"))
        os.symlink(self.path("outside"), self.path(out + "/sub"))
        os.symlink(self.path("outside/file"), self.path(out + "/y.pic.tga"))
        os.symlink(self.path("outside/new"), self.path(out + "/z.pic.tga"))
        os.symlink("../../outside", self.path(out + "/deep/er"))
        for path in (out, out + "/deep") + tuple(out + "/" + link for link in ("sub", "y.pic.tga", "z.pic.tga")):
            os.lchown(self.path(path), NOBODY, NOBODY)
        before = files_under(self.path("outside"))
        lines = [b"tree/sub/x.pic: The symbolic link out/sub is not followed: --into writes only under out",
                 b"tree/y.pic: The symbolic link out/y.pic.tga is not followed: --into writes only under out",
                 b"tree/z.pic: The symbolic link out/z.pic.tga is not followed: --into writes only under out",
                 b"tree/deep/er/w.pic: The symbolic link out/deep/er is not followed: --into writes only under out"]
        for jobs in JOBS:
            with self.subTest(jobs=jobs):
                result = self.run_into("-j", jobs, "--into", out, "tree")
                self.assertEqual(sorted(result.stdout.split(b"\n")[:-1]),
                                 sorted(lines + [summary(0, 4, 0).rstrip(b"\n")]))
                self.assertEqual(files_under(self.path("outside")), before)
                self.assertEqual(self.get("outside/file"), OLD_OUTPUT)

    def test_a_folder_that_cannot_be_into(self):
        self.put("a.pic", picture(0)[0])
        self.put("file", b"")
        for into, reason in (("file", b"Not a directory"), ("file/sub", b"Not a directory")):
            with self.subTest(into=into):
                result = self.run_into("--into", into, "a.pic")
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertEqual(result.stderr, b"kelvane-folder: The folder " + into.encode()
                                 + b" given to --into cannot be opened: " + reason + b"\n")
        self.assertEqual(self.files(), ["a.pic", "file"])


class CommandLine(FolderTest):
    TRY = b"Try 'kelvane-folder --help'.\n"

    def prepare(self):
        self.put("a.pic", picture(0)[0])

    def test_usage_errors_convert_nothing(self):
        cases = [
            ([], b"no folder or picture given"),
            (["-j", "0", "a.pic"], b"the number of jobs must be a whole number from 1 to 256, not '0'"),
            (["--jobs=x", "a.pic"], b"the number of jobs must be a whole number from 1 to 256, not 'x'"),
            (["-j", "-1", "a.pic"], b"the number of jobs must be a whole number from 1 to 256, not '-1'"),
            (["-j", "99999999999999999999", "a.pic"],
             b"the number of jobs must be a whole number from 1 to 256, not '99999999999999999999'"),
            (["--bogus\n", "a.pic"], b"unrecognised option '--bogus\\n'"),
            (["a.pic", "-T"], b"the required argument for option '--files-from' is missing"),
            (["-j", "1", "-j", "2", "a.pic"], b"option '--jobs' cannot be specified more than once"),
            (["--into", "", "a.pic"], b"the folder given to --into has no name"),
            (["-j", "257", "a.pic"], b"the number of jobs must be a whole number from 1 to 256, not '257'"),
            (["--null", "a.pic"], b"option '--null' needs '--files-from'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_folder(*args)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (1, b"", b"kelvane-folder: " + message + b"\n" + self.TRY))
                self.assertEqual(self.files(), ["a.pic"])

    def test_no_more_workers_than_pictures(self):
        if not STRACE:
            self.skipTest("needs strace")
        self.put("b.pic", picture(1)[0])
        result = subprocess.run([STRACE, "-f", "-o", self.path("trace"), "-e", "trace=none", FOLDER, "-j", "256",
                                 "a.pic", "b.pic"], cwd=self.dir, capture_output=True, timeout=60, env=traced_environment())
        self.assertEqual((result.returncode, result.stdout), (0, summary(2, 0, 0)))
        with open(self.path("trace")) as f:
            self.assertEqual(len(re.findall(r"^\d+ +\+\+\+ exited", f.read(), re.MULTILINE)), 1 + 2)

    def test_a_report_that_cannot_be_written(self):
        # As echo does: the pictures are converted, the status is 1 and standard error says why.
        for where, message in (("/dev/full", b"No space left on device"), ("a pipe nobody reads", b"Broken pipe")):
            with self.case(where=where):
                if where == "/dev/full":
                    stdout = os.open("/dev/full", os.O_WRONLY)
                else:
                    reader, stdout = os.pipe()
                    os.close(reader)
                try:
                    result = subprocess.run([FOLDER, "a.pic"], cwd=self.dir, stdout=stdout, stderr=subprocess.PIPE,
                                            timeout=60)
                finally:
                    os.close(stdout)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, b"kelvane-folder: The report cannot be written: " + message + b"\n"))
                self.assertEqual(self.get("a.pic.tga"), picture(0)[1])
                os.unlink(self.path("a.pic.tga"))

    def test_help_names_every_option(self):
        for args in (["--help"], ["-h"], ["-h", "a.pic"]):
            with self.subTest(args=args):
                result = self.run_folder(*args)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertTrue(result.stdout.startswith(b"Usage: kelvane-folder [OPTIONS] PATH...\n"))
                for option in (b"-j N, --jobs N", b"-u, --update", b"-q, --quiet", b"-T FILE, --files-from FILE",
                               b"-0, --null", b"--into DIR", b"-h, --help"):
                    self.assertIn(option, result.stdout)
                self.assertEqual(self.files(), ["a.pic"])

    def test_no_pictures_found(self):
        os.mkdir(self.path("empty"))
        self.put("empty/x.txt", b"")
        result = self.run_folder("empty")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, b"No pictures found: 0 converted, 0 failed, 0 skipped\n", b""))


if __name__ == "__main__":
    main()
