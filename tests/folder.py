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
import stat
import struct
import subprocess
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvane_test import (KELVANE, NOBODY, OLD_OUTPUT, SANITIZED, STRACE, KelvaneTest, as_nobody,  # noqa: E402
                          main, picfile)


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
        expected_lines = {name: name.replace(b"\t", b"\\t") + b": " + self.kelvane_message(name)
                          for name in sorted(self.FAILING)}
        # kelvane's messages, as this test knows them.
        self.assertEqual(expected_lines[b"in/text\xff.pic"], b"in/text\xff.pic: " + NOT_PIC)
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
                self.assertEqual(sum(line.startswith(b"in/text\xff.pic: ") for line in lines), 1, lines)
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
                        # The output step's names are made from the output's.
                        self.assertFalse({name for name in set(os.listdir("/tmp")) - tmp_before if ".pic.tga" in name})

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
        # The first worker to open p2.pic is killed there, as a crash would end it; SIGCHLD
        # ignored at the start (which would have the kernel reap the workers) changes nothing.
        ignore_sigchld = [sys.executable, "-c", "import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); "
                          "os.execvp(sys.argv[1], sys.argv[1:])"]
        for jobs, sigchld in ((jobs, sigchld) for jobs in JOBS for sigchld in ("default", "ignored")):
            with self.case(jobs=jobs, sigchld=sigchld):
                result = subprocess.run(
                    (ignore_sigchld if sigchld == "ignored" else [])
                    + [STRACE, "-f", "-o", "/dev/null", "-e", "trace=openat", "-e", "signal=none",
                       "-e", "inject=openat:signal=SIGKILL:when=1", "-P", "in/p2.pic", FOLDER, "-j", jobs, "in"],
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
                               b"-0, --null", b"-h, --help"):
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
