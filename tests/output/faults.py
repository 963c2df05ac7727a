"""Faults that one failed system call shows after another has failed, or a
name changed while the run is held in a call, or what the run inherits or
meets (descriptors, a read lease, a read-only /tmp, a working folder it may
not enter, standard output as the output). Each row is one way to see a
fault; after each run the output step must keep its promise:

- status 0: exactly the new picture at the output path, and in the other
  hard links the run saw; no name the run made is left, beside the output
  or in /tmp;
- status 1: the output as found (absent if there was none), or exactly the
  new picture, or, only after a rewrite in place stopped part way, changed,
  with the complete picture at a path the message names; every other name
  the run leaves is named in the message.

Needs root. KELVANE names the program under test.
"""

import errno
import itertools
import os
import platform
import re
import resource
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from fixtures import (main, F_PIC, F_TGA, KELVANE, NOBODY, OLD_OUTPUT, SANITIZED, STRACE, OutputTest, as_nobody,
                      big_picture, for_build, runs_without_proc, with_and_without_proc, without_proc)

OLD = b"OLD"

# The failures the output step can report:
# "Cannot write OUT: REASON[ (N of M bytes written)][; the complete picture is kept in KEPT][; left behind: NAMES]"
FAILED = re.compile(r"Cannot write (?P<out>.+?): (?P<reason>[^;(]+?)(?: \(\d+ of \d+ bytes written\))?"
                    r"(?:; the complete picture is kept in (?P<kept>[^;]+?))?(?:; left behind: (?P<left>.+))?\n")
# "Wrote OUT, but could not remove NAMES: REASON"
WROTE = re.compile(r"Wrote (?P<out>.+?), but could not remove (?P<left>.+): (?P<reason>[^:]+)\n")

# The calls that a run is held back in while a test changes names, by number
# as /proc/PID/syscall shows them.
CALL_NUMBERS = {"x86_64": dict(linkat=265, renameat=264, renameat2=316, readlinkat=267),
                "aarch64": dict(linkat=37, renameat=38, renameat2=276, readlinkat=78)}.get(platform.machine())

# Holds a read lease on PATH, as a file server does for its clients, says
# "held", and gives the lease up once the kernel tells it (SIGIO) that
# another process opens the file for writing; then says "given up".
LEASE_HOLDER = r"""
import fcntl, signal, os, sys
F_SETLEASE = getattr(fcntl, "F_SETLEASE", 1024)
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGIO])
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.fcntl(fd, F_SETLEASE, fcntl.F_RDLCK)
print("held", flush=True)
if signal.sigtimedwait([signal.SIGIO], 60) is None:
    sys.exit("nobody asked for the file")
fcntl.fcntl(fd, F_SETLEASE, fcntl.F_UNLCK)
print("given up", flush=True)
"""


def with_read_only_tmp(command):
    """`command` run in a mount namespace of its own where /tmp is read-only:
    what it holds stays in sight (the program itself may be under /tmp, as
    in a clone there), and so do the filesystems mounted below it, which
    stay writable."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount --rbind /tmp /tmp && mount -o remount,bind,ro /tmp && exec "$@"', "sh", *command]


def inheriting(descriptors):
    """A preexec_fn that leaves `descriptors` more open descriptors (3 on)
    to the program, under a limit that allows them, with SIGTERM at its
    default action."""
    def apply():
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors + 1024, descriptors + 1024))
        for _ in range(descriptors):
            os.set_inheritable(os.open("/", os.O_RDONLY | os.O_DIRECTORY), True)
    return apply


class Faults(OutputTest):
    @classmethod
    def setUpClass(cls):
        # 1470018 bytes: a copy takes two writes of a rewrite in place.
        cls.big_pic, cls.big_tga = big_picture(700)

    def setUp(self):
        super().setUp()
        self.runs = 0
        # Where the files of a folder on a bindfs mount are read as they are:
        # through the mount, another link to a file shows the size and
        # content that bindfs cached for it, for a second.
        self.beneath = {}

    def bindfs(self):
        fs = self.filesystem("bindfs", size="64m")
        self.beneath[fs] = fs + ".store"
        return fs

    def fresh(self, where, case, pic):
        """A new folder in `where` ("" for the test's own) holding an input
        of a name no other run uses, holding `pic`, and for `case` "replaced"
        an old output holding OLD, for "second link" that with a second
        link "second.tga". Returns the folder, the input's name, the names
        in the folder and the paths to read the other links by."""
        self.runs += 1
        folder = f"{where}/{self.runs}" if where else str(self.runs)
        os.mkdir(self.path(folder))
        name = f"kv{secrets.token_hex(5)}.pic"
        self.write(f"{folder}/{name}", pic)
        if case != "new":
            self.write(f"{folder}/{name}.tga", OLD)
        links = []
        if case == "second link":
            os.link(self.path(f"{folder}/{name}.tga"), self.path(f"{folder}/second.tga"))
            links = [os.path.join(self.beneath.get(where, where), str(self.runs), "second.tga")]
        return folder, name, self.files(folder), links

    @staticmethod
    def in_tmp(name):
        return sorted(os.path.join("/tmp", n) for n in os.listdir("/tmp") if name in n)

    def assert_promise(self, result, folder, name, new, old, before, links=()):
        """The promise, after `result`: a run that converted `folder`/`name`
        into `new`, over an old output `old` (None: none), in a folder that
        held the names `before`, and the other links to the old output at
        the paths `links`. What the run left in /tmp is removed."""
        shown = f"{folder}/" if folder else ""
        output = f"{shown}{name}.tga"
        in_tmp = self.in_tmp(name)
        try:
            left = [shown + n for n in sorted(set(self.files(folder)) - set(before) - {name + ".tga"})] + in_tmp

            def content(path):
                if not os.path.lexists(self.path(path)):
                    return "absent"
                data = self.read(path)
                return "old" if data == old else "new" if data == new else f"{len(data)} other bytes"
            found = content(output)
            for link in links:
                self.assertEqual(content(link), found, link)
            if result.returncode == 0:
                self.assertEqual((result.stdout, found, left), ("", "new", []))
                return
            self.assertEqual(result.returncode, 1, result.stdout)
            said = FAILED.fullmatch(result.stdout) or WROTE.fullmatch(result.stdout)
            self.assertIsNotNone(said, result.stdout)
            self.assertEqual(said["out"], output)
            named = said["left"].split(", ") if said["left"] else []
            kept = said.groupdict().get("kept")
            if kept:
                self.assertEqual(content(kept), "new", result.stdout)
                named.append(kept)
            self.assertEqual([path for path in left if path not in named], [], result.stdout)
            if said.re is WROTE:
                self.assertEqual(found, "new", result.stdout)
            elif found not in ("new", "old" if old is not None else "absent"):
                self.assertTrue(kept, f"{found} at the output, and no complete copy named: {result.stdout}")
        finally:
            for path in in_tmp:
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                else:
                    os.remove(path)

    def numbers_of(self, call, folder, name, proc, strace=()):
        """The invocation numbers (for strace's when=) of the `call`s that a
        clean run on `folder`/`name`, under `strace`'s options, makes from
        the moment it first looks at the output path."""
        handle, log = tempfile.mkstemp(prefix="kelvane-calls-")
        os.close(handle)
        self.addCleanup(os.remove, log)
        # The last -o given is the log strace writes. Every call is traced:
        # strace injects faults only into the calls it traces.
        self.convert(f"{folder}/{name}", proc=proc, strace=[*strace, "-o", log])
        with open(log) as f:
            calls = [line.split(None, 1)[1] for line in f if line.split(None, 1)[1:]]
        output = f'"{name}.tga"'
        start = next(n for n, line in enumerate(calls) if output in line)
        before = sum(line.startswith(call + "(") for line in calls[:start])
        total = sum(line.startswith(call + "(") for line in calls)
        self.assertGreater(total, before, f"no {call} in the output step")
        return range(before + 1, total + 1)

    def sweep(self, where, case, proc, pic, new, call, error, strace=()):
        """Fails the Nth `call` with `error`, for each N of the output step
        of a clean run under `strace`'s options, each run on a fresh folder
        of `case` in `where`, and checks the promise after each."""
        folder, name, _, _ = self.fresh(where, case, pic)
        numbers = self.numbers_of(call, folder, name, proc, strace)
        shutil.rmtree(self.path(folder))
        for n in numbers:
            with self.subTest(inject=f"{call}:error={error}:when={n}"):
                folder, name, before, links = self.fresh(where, case, pic)
                try:
                    result = self.convert(f"{folder}/{name}", proc=proc,
                                          strace=[*strace, "-e", f"inject={call}:error={error}:when={n}"])
                    self.assert_promise(result, folder, name, new, None if case == "new" else OLD, before, links)
                finally:
                    shutil.rmtree(self.path(folder))

    def held(self, process, calls):
        """Returns once the program that `process` (strace, perhaps through
        unshare and sh, which exec it) runs is held back at the entry of one
        of `calls` by a delay strace injects."""
        if CALL_NUMBERS is None:
            self.skipTest(f"the numbers of system calls on {platform.machine()} are not listed")
        numbers = {CALL_NUMBERS[call] for call in calls}
        deadline = time.monotonic() + 30
        while True:
            try:
                with open(f"/proc/{process.pid}/task/{process.pid}/children") as f:
                    traced = f.read().split()
                if traced:
                    with open(f"/proc/{traced[0]}/stat") as f:
                        state = f.read().rsplit(")", 1)[1].split()[0]
                    with open(f"/proc/{traced[0]}/syscall") as f:
                        number = f.read().split()[0]
                    if state == "t" and number.isdigit() and int(number) in numbers:
                        return
            except OSError:
                pass
            if process.poll() is not None:
                self.fail(f"the run ended without being held in {', '.join(calls)}: {process.communicate()}")
            self.assertLess(time.monotonic(), deadline, f"never held in {', '.join(calls)}")
            time.sleep(0.002)

    # Data lost: a failed hidden link or rename of an output with one link
    # sent the run to rewriting the old file in place, on a disk that the
    # rewrite then found full.

    def test_failed_link_or_rename_leaves_the_old_file(self):
        # (the call that fails, its error, /proc): every call of it fails,
        # and the rewrite's second write finds the disk full.
        # The portable build renames over no file: there the call is the
        # link that gives the copy, which a rewrite in place needs, its name.
        errors = ("ENOSPC", "EDQUOT", "EIO")
        rows = for_build(
            linux=[("linkat", "ENOSPC", True), ("linkat", "EDQUOT", True), ("linkat", "EIO", True),
                   ("renameat", "ENOSPC", True), ("renameat", "EIO", True)] +
                  [("renameat", error, False) for error in errors if False in with_and_without_proc()],
            portable=[("linkat", error, proc) for proc in with_and_without_proc() for error in errors])
        for call, error, proc in rows:
            with self.subTest(call=call, error=error, proc=proc):
                folder, name, before, _ = self.fresh("", "replaced", self.big_pic)
                result = self.convert(f"{folder}/{name}", proc=proc, strace=[
                    "-e", f"inject={call}:error={error}", "-e", "inject=pwrite64:error=ENOSPC:when=2"])
                in_tmp = self.in_tmp(name)
                self.assert_refused(result, f"Cannot write {folder}/{name}.tga: "
                                            f"{os.strerror(getattr(errno, error))}")
                self.assertEqual(self.read(f"{folder}/{name}.tga"), OLD)
                self.assertEqual((self.files(folder), in_tmp), (before, []))

    def test_failed_look_while_the_copy_is_named_before_a_rewrite(self):
        # The old output has a second link, so it is rewritten in place, and
        # the rewrite's second write finds the disk full; meanwhile one
        # newfstatat fails, at each point of the output step in turn.
        for proc in with_and_without_proc():
            with self.subTest(proc=proc):
                self.sweep("", "second link", proc, self.big_pic, self.big_tga, "newfstatat", "EIO",
                           strace=["-e", "inject=pwrite64:error=ENOSPC:when=2"])

    def test_disk_full_at_the_hidden_link(self):
        # Without any injection: an ext4 image whose folder has no room for
        # one more entry in its only block, and just the blocks the picture
        # needs free. The picture takes them all, so the hidden link needs a
        # block that is not there; the old file cannot grow either.
        image = self.path("disk.img")
        with open(image, "wb") as f:
            f.truncate(32 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-b", "4096", "-m", "0", "-O", "^dir_index,^metadata_csum", image],
                       check=True, capture_output=True)
        os.mkdir(self.path("disk"))
        self.mount("-o", "loop", image, at=self.path("disk"))
        name = f"kv{secrets.token_hex(5)}.pic"

        def folder_with_entries(folder, count=None):
            """A folder with the input, the old output and `count` more
            entries, or, without `count`, as many as it takes the folder to
            grow a second block; returns how many that was."""
            os.mkdir(self.path(folder))
            self.write(f"{folder}/{name}", self.big_pic)
            self.write(f"{folder}/{name}.tga", OLD)
            n = 0
            while n != count and os.stat(self.path(folder)).st_size == 4096:
                # As long as the hidden name or shorter: when one more does
                # not fit, the hidden name does not either.
                os.close(os.open(self.path(f"{folder}/e{n:018d}"), os.O_WRONLY | os.O_CREAT | os.O_EXCL))
                n += 1
            return n
        fits = folder_with_entries("disk/probe") - 1
        shutil.rmtree(self.path("disk/probe"))
        folder_with_entries("disk/d", fits)
        self.assertEqual(os.stat(self.path("disk/d")).st_size, 4096)
        before = self.files("disk/d")
        self.fill("disk", leave=len(self.big_tga))
        result = self.convert(f"disk/d/{name}")
        in_tmp = self.in_tmp(name)
        # Where the picture itself did not fit, the line says how much of it was made.
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stdout, rf"^Cannot write disk/d/{re.escape(name)}\.tga: No space left on device"
                                        r"( \(\d+ of \d+ bytes written\))?\n$")
        self.assertEqual(self.read(f"disk/d/{name}.tga"), OLD)
        self.assertEqual((self.files("disk/d"), in_tmp), (before, []))

    # Data lost: the old output moved away and a folder made at its name
    # while the picture was being made; the old file, under its new name,
    # was rewritten in place.

    def test_output_replaced_by_a_folder_while_the_picture_is_made(self):
        for proc in with_and_without_proc():
            with self.case(proc=proc):
                name = f"kv{secrets.token_hex(5)}.pic"
                self.write(name, F_PIC)
                self.write(name + ".tga", OLD)
                # Held a second as the complete picture is to be put in place.
                process = subprocess.Popen(
                    self.command(name, proc=proc,
                                 strace=["-e", "inject=linkat,renameat,renameat2:delay_enter=1000000:when=1"]),
                    cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    self.held(process, ("linkat", "renameat", "renameat2"))
                    os.rename(self.path(name + ".tga"), self.path("saved.tga"))
                    os.mkdir(self.path(name + ".tga"))
                finally:
                    out, err = process.communicate(timeout=60)
                self.assertEqual((process.returncode, err), (1, ""), out)
                self.assertRegex(out, rf"\ACannot write {re.escape(name)}\.tga: [^;]+\n\Z")
                self.assertEqual(self.read("saved.tga"), OLD)
                self.assertEqual((self.files(), self.files(name + ".tga"), self.in_tmp(name)),
                                 (sorted([name, name + ".tga", "saved.tga"]), [], []))

    # A failed look at a made name, as it is removed, counted as removed.

    def test_failed_look_while_a_made_name_is_removed(self):
        fs = self.bindfs()
        for proc in with_and_without_proc():
            for case in ("new", "replaced", "second link"):
                with self.subTest(proc=proc, case=case):
                    self.sweep(fs, case, proc, F_PIC, F_TGA, "newfstatat", "EIO")

    # Names that cannot be removed on a filesystem without unnamed files:
    # the complete picture must stay at a name the message gives.

    def test_failed_removals_on_fuse(self):
        rewrite_stops = ["-e", "inject=pwrite64:error=ENOSPC:when=2"]
        # (the case, strace's options, whether the run must fail)
        rows = [("second link", [*rewrite_stops, "-e", "inject=unlinkat:error=EIO"], True),
                # The rewrite succeeds, and its copy's name cannot be removed.
                ("second link", ["-e", "inject=unlinkat:error=EIO"], True),
                ("second link", [*rewrite_stops, "-e", "inject=unlinkat:error=EIO:when=1..3"], True),
                ("new", ["-e", "inject=unlinkat:error=EIO"], True)]
        fs = self.bindfs()
        for proc in with_and_without_proc():
            for case, strace, fails in rows:
                with self.subTest(proc=proc, case=case, fault=strace[-1]):
                    folder, name, before, links = self.fresh(fs, case, self.big_pic)
                    result = self.convert(f"{folder}/{name}", proc=proc, strace=strace)
                    self.assertEqual(result.returncode, 1 if fails else 0, result.stdout)
                    self.assert_promise(result, folder, name, self.big_tga, None if case == "new" else OLD, before,
                                        links)

    # The fatal-signal handler closed descriptors 3 to 1023 only: a file
    # still open above them stays on FUSE as ".fuse_hidden...", and keeps the
    # private folder that holds it.

    @runs_without_proc
    def test_signal_with_many_inherited_descriptors(self):
        fs = self.filesystem("bindfs")
        for case in ("new", "replaced"):
            with self.subTest(case=case):
                folder, name, before, _ = self.fresh(fs, case, self.big_pic)
                result = subprocess.run(
                    self.command(f"{folder}/{name}", proc=False, strace=["-e", "inject=write:signal=SIGTERM:when=1"]),
                    cwd=self.dir, capture_output=True, text=True, timeout=60, close_fds=False,
                    preexec_fn=inheriting(1100))
                self.assertEqual((result.returncode, result.stdout, result.stderr), (-signal.SIGTERM, "", ""))
                self.assertEqual((self.files(folder), self.in_tmp(name)), (before, []))
                if case == "replaced":
                    self.assertEqual(self.read(f"{folder}/{name}.tga"), OLD)

    # An old output that another process holds a read lease on: the run
    # waits for the lease to be given up, as any other writer does.

    def test_read_lease_on_the_old_output(self):
        for proc in with_and_without_proc():
            with self.case(proc=proc):
                self.write("photo.pic", F_PIC)
                self.write("photo.pic.tga", OLD)
                holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, self.path("photo.pic.tga")],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    self.assertEqual(holder.stdout.readline(), "held\n", holder.stderr)
                    result = self.convert("photo.pic", proc=proc)
                finally:
                    holder.kill()
                    said, _ = holder.communicate(timeout=60)
                self.assert_converted(result)
                self.assertEqual(said, "given up\n")
                self.assertEqual(self.read("photo.pic.tga"), F_TGA)
                self.assertEqual(self.files(), ["photo.pic", "photo.pic.tga"])

    # True reasons.

    def test_link_that_becomes_a_file_between_two_looks(self):
        # The output path is a link to real.tga when the run opens it, and a
        # regular file when the run reads the link by hand: whatever the
        # run does, it says why in its own words, not "Invalid argument",
        # and writes nothing through a name it did not check.
        for proc in with_and_without_proc():
            with self.case(proc=proc):
                self.write("photo.pic", F_PIC)
                self.write("real.tga", OLD)
                self.write("other", b"OTHER")
                os.symlink("real.tga", self.path("photo.pic.tga"))
                process = subprocess.Popen(
                    self.command("photo.pic", proc=proc,
                                 strace=["-e", "inject=readlinkat:delay_enter=1000000:when=1"]),
                    cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    self.held(process, ("readlinkat",))
                    os.rename(self.path("other"), self.path("photo.pic.tga"))
                finally:
                    out, err = process.communicate(timeout=60)
                self.assertEqual(err, "")
                if process.returncode != 0 or out:
                    self.assertEqual(process.returncode, 1, out)
                    self.assertRegex(out, r"\ACannot write photo\.pic\.tga: [^;]+\n\Z")
                    self.assertNotIn("Invalid argument", out)
                self.assertIn(self.read("real.tga"), (OLD, F_TGA))
                self.assertIn(self.read("photo.pic.tga"), (b"OTHER", F_TGA))
                self.assertEqual(self.files(), ["photo.pic", "photo.pic.tga", "real.tga"])

    def test_append_only_folder_with_a_read_only_tmp(self):
        # The old output cannot be renamed over in an append-only folder,
        # and the copy that a rewrite in place needs cannot be made in /tmp.
        # The portable build cannot see the folder's attribute: it makes the
        # copy beside the old file, rewrites that, and then finds that
        # neither the copy nor its private folder can be removed, and says so.
        line = for_build(linux=r"Cannot write {out}: cannot make the picture in the temporary folder /tmp: "
                               r"Read-only file system\n",
                         portable=r"Wrote {out}, but could not remove {out}\.[A-Za-z0-9]{{6}}, "
                                  r"{folder}/\.photo\.pic\.tga\.[A-Za-z0-9]{{6}}: Operation not permitted\n")
        landed, left = for_build(linux=(OLD, 0), portable=(F_TGA, 2))
        for kind in ("ext4", "xfs"):
            with self.case(kind=kind):
                # A folder for each run: what the portable build leaves stays.
                def populate(root):
                    for proc in with_and_without_proc():
                        a = os.path.join(root, f"a{int(proc)}")
                        os.mkdir(a)
                        with open(os.path.join(a, "photo.pic"), "wb") as f:
                            f.write(F_PIC)
                        with open(os.path.join(a, "photo.pic.tga"), "wb") as f:
                            f.write(OLD)
                        subprocess.run(["chattr", "+a", a], check=True)
                fs = self.filesystem(kind, populate)
                for proc in with_and_without_proc():
                    with self.subTest(proc=proc):
                        a = f"{fs}/a{int(proc)}"
                        result = subprocess.run(with_read_only_tmp(self.command(f"{a}/photo.pic", proc=proc)),
                                                cwd=self.dir, capture_output=True, text=True, timeout=60)
                        self.assertEqual((result.stderr, result.returncode), ("", 1))
                        self.assertRegex(result.stdout, "\\A" + line.format(out=re.escape(f"{a}/photo.pic.tga"),
                                                                          folder=re.escape(a)) + "\\Z")
                        self.assertEqual(self.read(f"{a}/photo.pic.tga"), landed)
                        others = [n for n in self.files(a) if n not in ("photo.pic", "photo.pic.tga")]
                        self.assertEqual(len(others), left, others)
                        for name in others:
                            self.assertIn(f"{a}/{name}", result.stdout)

    @runs_without_proc
    def test_temporary_folder_that_tmpdir_names(self):
        # Where the picture must be made in the temporary folder, it is made
        # in the one TMPDIR names: /tmp is read-only for the run, so only
        # that folder could have served. Two ways lead there: an unprivileged
        # user replacing a file that she may write in a folder that she may
        # not, with and without /proc; and, without /proc, a new picture on
        # ntfs-3g, whose private folder would be open to all. A temporary
        # folder that is full, read-only, missing, or (without /proc) shows
        # every folder open to all, fails the picture with a line that names
        # it, and the output stays as it was.
        big_pic, big_tga = big_picture(400)
        ways = [("nobody replaces", proc) for proc in with_and_without_proc()]
        if not SANITIZED:
            ways.append(("ntfs-3g", False))
        # (TMPDIR, what makes it, the reason the line gives: None when converted)
        folders = [("tmp", "tmpfs", None), ("full", "tmpfs 64k", "No space left on device"),
                   ("ro", "read-only", "Read-only file system"), ("missing", None, "No such file or directory"),
                   ("open", "bindfs", "Operation not permitted")]
        for (way, proc), (name, kind, reason) in itertools.product(ways, folders):
            if kind == "bindfs" and way != "ntfs-3g":
                continue  # only a private folder relies on modes there
            with self.case(way=way, proc=proc, tmpdir=name):
                fs = self.filesystem("ntfs-3g" if way == "ntfs-3g" else "tmpfs", size="8m")
                self.write(f"{fs}/f.pic", big_pic)
                if way == "nobody replaces":
                    self.write(f"{fs}/f.pic.tga", OLD_OUTPUT)
                    os.chown(self.path(f"{fs}/f.pic.tga"), NOBODY, NOBODY)
                tmpdir = self.path(name)
                if kind == "bindfs":
                    self.filesystem("bindfs", name=name, options=("-o", "perms=a+rwx"))
                elif kind is not None:
                    os.mkdir(tmpdir)
                    if kind == "read-only":
                        self.mount("--bind", tmpdir, at=tmpdir)
                        self.mount("-o", "remount,bind,ro", tmpdir, at=tmpdir)
                    else:
                        size = kind.split()[1] if " " in kind else "4m"
                        self.mount("-t", "tmpfs", "-o", f"size={size},mode=1777", "none", at=tmpdir)
                user = "nobody" if way == "nobody replaces" else "root"
                result = subprocess.run(with_read_only_tmp(self.command(f"{fs}/f.pic", user=user, proc=proc)),
                                        cwd=self.dir, capture_output=True, text=True, timeout=60,
                                        env=dict(os.environ, TMPDIR=tmpdir + "/"))
                self.assertEqual(result.stderr, "")
                old = OLD_OUTPUT if way == "nobody replaces" else None
                if reason is None:
                    self.assertEqual((result.returncode, result.stdout), (0, ""))
                    self.assertEqual(self.read(f"{fs}/f.pic.tga"), big_tga)
                else:
                    self.assertEqual(result.returncode, 1)
                    self.assertRegex(result.stdout, rf"\ACannot write {re.escape(fs)}/f\.pic\.tga: "
                                                    rf"cannot make the picture in the temporary folder "
                                                    rf"{re.escape(tmpdir)}: {reason}( \(\d+ of {len(big_tga)} "
                                                    rf"bytes written\))?\n\Z")
                    if old is None:
                        self.assertFalse(os.path.exists(self.path(f"{fs}/f.pic.tga")))
                    else:
                        self.assertEqual(self.read(f"{fs}/f.pic.tga"), old)
                self.assertEqual(self.files(fs), ["f.pic", "f.pic.tga"] if old or reason is None else ["f.pic"])
                if os.path.isdir(tmpdir):
                    self.assertEqual(os.listdir(tmpdir), [])

    @runs_without_proc
    def test_working_folder_the_user_cannot_enter(self):
        # Without /proc the picture is written in a private folder that the
        # run enters and leaves again; from a working folder of mode 000 it
        # cannot come back. The run must fail before it makes anything.
        self.mkdir("out", owner=NOBODY)
        self.write("out/photo.pic", F_PIC)
        self.mkdir("cwd", mode=0)
        handle, log = tempfile.mkstemp(prefix="kelvane-calls-")
        os.close(handle)
        self.addCleanup(os.remove, log)
        command = [STRACE, "-f", "--quiet=all", "-o", log, "-e",
                   "trace=openat,open,creat,mkdirat,mkdir,linkat,link,symlinkat,renameat,renameat2",
                   *as_nobody([KELVANE, "--input", self.path("out/photo.pic")])]
        result = subprocess.run(without_proc(command), cwd=self.path("cwd"), capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.stderr, "")
        self.assert_refused(result, f"Cannot write {self.path('out/photo.pic.tga')}: Permission denied")
        self.assertEqual(self.files("out"), ["photo.pic"])
        with open(log) as f:
            made = [line.split(None, 1)[1].strip() for line in f
                    if re.search(r"\b(mkdirat|mkdir|linkat|link|symlinkat|renameat2?)\(.*\) = 0$", line) or
                    re.search(r"\b(openat|open|creat)\(.*(O_CREAT|O_TMPFILE).*\) = \d+$", line)]
        self.assertEqual(made, [])

    def test_link_to_standard_output_that_is_a_pipe(self):
        # The output path leads to the program's own standard output, a
        # pipe: the picture goes into the pipe, and nothing else does.
        big_pic, big_tga = big_picture(300)
        for target in ("/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"):
            with self.case(target=target):
                self.write("photo.pic", big_pic)
                os.symlink(target, self.path("photo.pic.tga"))
                result = subprocess.run([KELVANE, "--input", "photo.pic"], cwd=self.dir, capture_output=True,
                                        timeout=60)
                self.assertEqual((result.returncode, result.stderr), (0, b""), result.stdout[:200])
                self.assertTrue(result.stdout == big_tga, f"{len(result.stdout)} bytes: {result.stdout[:80]}")
                self.assertEqual(os.readlink(self.path("photo.pic.tga")), target)
                self.assertEqual(self.files(), ["photo.pic", "photo.pic.tga"])


    def test_link_to_standard_output_that_is_a_socket_or_closed(self):
        # A socket cannot be opened by name. Standard output that is one
        # (a program started by a service manager, say) is written into
        # through the link, as a pipe is; any other socket is refused in
        # words that say so. Descriptors 0 to 2 closed at the start are
        # opened on /dev/null, so that no folder or file that kelvane
        # opens becomes standard output: the link then leads to /dev/null.
        # (what, the link's target or None for a socket at the name, what standard output is,
        # the line, whether the socket receives the picture)
        rows = [(f"{target}, standard output a socket", target, "socket", "", True)
                for target in ("/dev/stdout", "/dev/fd/1", "/proc/self/fd/1")]
        rows += [
            ("/dev/stderr, a socket that is not standard output", "/dev/stderr", "two sockets",
             "Cannot write photo.pic.tga: it is a socket, which kelvane cannot open by name\n", False),
            ("a socket at the name", None, "pipe",
             "Cannot write photo.pic.tga: it is a socket, which kelvane cannot open by name\n", False),
            ("/dev/stdout, descriptors 0 to 2 closed", "/dev/stdout", "closed", None, False),
        ]
        for what, target, out, line, received in rows:
            with self.case(what):
                self.write("photo.pic", F_PIC)
                listening = None
                if target is None:
                    listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    listening.bind(self.path("photo.pic.tga"))
                    listening.listen(1)
                    self.addCleanup(listening.close)
                else:
                    os.symlink(target, self.path("photo.pic.tga"))
                ours, theirs = socket.socketpair()
                errors, their_errors = socket.socketpair()
                with ours, theirs, errors, their_errors:
                    if out == "closed":
                        def close_standard():
                            for fd in (0, 1, 2):
                                os.close(fd)
                        process = subprocess.Popen([KELVANE, "--input", "photo.pic"], cwd=self.dir,
                                                   preexec_fn=close_standard)
                    else:
                        process = subprocess.Popen([KELVANE, "--input", "photo.pic"], cwd=self.dir,
                                                   stdin=subprocess.DEVNULL, stdout=theirs.fileno(),
                                                   stderr=their_errors.fileno() if out == "two sockets"
                                                   else subprocess.PIPE)
                    theirs.close()
                    their_errors.close()
                    got = b""
                    if out != "closed":
                        while chunk := ours.recv(65536):
                            got += chunk
                    process.wait(timeout=60)
                    if out == "two sockets":
                        self.assertEqual(errors.recv(65536), b"")
                    if process.stderr:
                        self.assertEqual(process.stderr.read(), b"")
                        process.stderr.close()
                if line is None:
                    self.assertEqual(process.returncode, 0)
                elif line:
                    self.assertEqual((process.returncode, got), (1, line.encode()))
                else:
                    self.assertEqual(process.returncode, 0)
                    self.assertTrue(got == F_TGA, got[:200])
                if target is not None:
                    self.assertEqual(os.readlink(self.path("photo.pic.tga")), target)
                self.assertEqual(self.files(), ["photo.pic", "photo.pic.tga"])


if __name__ == "__main__":
    main()
