"""The output on filesystems that differ in what they offer (unnamed files,
renames that never replace, hard links, modes, owners, room), and without
/proc, where the picture is made in a private directory.

Needs root. KELVANE names the program under test.
"""

import errno
import os
import re
import shutil
import signal
import stat
import subprocess
import unittest

from fixtures import (main, F_PIC, F_TGA, FUSE, NOBODY, OLD_OUTPUT, OutputTest, as_nobody, for_build, limits,
                      runs_without_proc, with_and_without_proc)


@runs_without_proc
class WithoutProc(OutputTest):
    """Without /proc the picture is written inside a private directory beside
    the target, which must not outlive the run."""

    def test_conversions(self):
        # The last row's input name has 247 characters: the private
        # directory's name (a dot, the output's name, a dot, six letters)
        # would be longer than a name may be, and is cut short.
        for case, name in (("new", "f.pic"), ("replaced", "f.pic"), ("second link", "f.pic"), ("new", "n" * 247)):
            with self.case(case, name_length=len(name)):
                self.write(name, F_PIC)
                output = name + ".tga"
                if case != "new":
                    self.write(output, OLD_OUTPUT)
                    os.chmod(self.path(output), 0o600)
                if case == "second link":
                    os.link(self.path(output), self.path("second.tga"))
                result = subprocess.run(self.command(name, proc=False), cwd=self.dir,
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
                self.assertEqual(self.read(output), F_TGA)
                self.assertEqual(self.describe(output)[3], 0o644 if case == "new" else 0o600)
                self.assertEqual(self.files(), [name, output] + (["second.tga"] if case == "second link" else []))
                if case == "second link":
                    self.assertEqual(self.read("second.tga"), F_TGA)

    def test_unprivileged_user_under_umask_0222(self):
        os.chown(self.dir, NOBODY, NOBODY)
        self.write("f.pic", F_PIC)
        result = subprocess.run(self.command("f.pic", user="nobody", proc=False), cwd=self.dir,
                                capture_output=True, text=True, timeout=60, preexec_fn=limits(umask=0o222))
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        self.assertEqual(self.read("f.pic.tga"), F_TGA)
        self.assertEqual(self.describe("f.pic.tga"), (stat.S_IFREG, NOBODY, NOBODY, 0o444, 1))
        self.assertEqual(self.files(), ["f.pic", "f.pic.tga"])

    def test_stop_signal_removes_the_private_directory(self):
        # The signal lands as the picture starts to be written in it. kelvane
        # is started with the signal's default action, whatever these tests
        # were started with (a shell's background job ignores SIGINT).
        for stop in (signal.SIGTERM, signal.SIGINT, signal.SIGUSR1, signal.SIGRTMIN + 2):
            with self.case(signal=signal.strsignal(stop)):
                self.write("f.pic", F_PIC)
                result = subprocess.run(
                    self.command(proc=False, strace=["-e", f"inject=write:signal={int(stop)}:when=1"]),
                    cwd=self.dir, capture_output=True, text=True, timeout=60,
                    preexec_fn=lambda: signal.signal(stop, signal.SIG_DFL))
                self.assertEqual((result.returncode, result.stdout, result.stderr), (-stop, "", ""))
                self.assertEqual(self.files(), ["f.pic"])

    def test_what_sigkill_leaves_is_no_directory_another_user_may_enter(self):
        # SIGKILL as the picture starts to be written leaves what was made
        # for it there to be looked at: no directory among it lets another
        # user in. A directory is private only where it
        # shows this user as its owner and mode 0700: under a default ACL,
        # which gives nobody every right to what is made there, it still
        # lets nobody in. bindfs showing every file as nobody's, and ntfs-3g
        # showing every directory with mode 0777, keep no directory private:
        # beside the output there is then a hidden file, and the private
        # directory is in /tmp.
        # (where, a filesystem and its options, what is left beside the output)
        rows = [("under a default ACL", None, (), "directory"),
                ("bindfs showing nobody as every owner", "bindfs", ("--force-user=nobody",), "file"),
                ("ntfs-3g", "ntfs-3g", (), "file")]
        for where, kind, options, beside in rows:
            with self.case(where):
                name = self.distinctive_name()
                if kind:
                    d = self.filesystem(kind, options=options)
                else:
                    d = "d"
                    self.mkdir(d)
                    subprocess.run(["setfacl", "-d", "-m", f"u:{NOBODY}:rwx", self.path(d)], check=True)
                self.write(f"{d}/{name}", F_PIC)
                result = self.convert(f"{d}/{name}", proc=False, strace=["-e", "inject=write:signal=SIGKILL:when=1"])
                in_tmp = [os.path.join("/tmp", n) for n in os.listdir("/tmp") if n.startswith(f".{name}.tga.")]
                for path in in_tmp:
                    self.addCleanup(shutil.rmtree, path)
                self.assertEqual((result.returncode, result.stdout), (-signal.SIGKILL, ""))
                left = [n for n in self.files(d) if n != name]
                self.assertEqual(len(left), 1, left)
                self.assertRegex(left[0], rf"\A\.{re.escape(name)}\.tga\.[A-Za-z0-9]{{6}}\Z")
                made = self.path(f"{d}/{left[0]}")
                self.assertEqual(subprocess.run(as_nobody(["ls", self.path(d)]), capture_output=True).returncode, 0)
                for directory in ([made] if stat.S_ISDIR(os.lstat(made).st_mode) else []) + in_tmp:
                    self.assertTrue(stat.S_ISDIR(os.lstat(directory).st_mode), directory)
                    self.assertTrue(os.path.exists(os.path.join(directory, "picture")))
                    # Neither listed nor entered.
                    for look in (["ls", directory], ["cat", os.path.join(directory, "picture")]):
                        denied = subprocess.run(as_nobody(look), capture_output=True, text=True)
                        self.assertNotEqual(denied.returncode, 0, look)
                        self.assertIn("Permission denied", denied.stderr, look)
                if beside == "directory":
                    self.assertTrue(stat.S_ISDIR(os.lstat(made).st_mode), left)
                    self.assertEqual(in_tmp, [])
                else:
                    self.assertTrue(stat.S_ISREG(os.lstat(made).st_mode), left)
                    self.assertEqual(len(in_tmp), 1, in_tmp)
                    self.assertRegex(in_tmp[0], rf"\A/tmp/\.{re.escape(name)}\.tga\.[A-Za-z0-9]{{6}}\Z")

    def test_filesystems_without_unnamed_files(self):
        # FUSE: no unnamed files, no renames that refuse to replace; on
        # ntfs-3g every directory shows mode 0777, so none is private there.
        name = self.distinctive_name()
        for kind in FUSE:
            with self.case(kind=kind):
                def populate(root):
                    for case in ("new", "replaced"):
                        os.mkdir(os.path.join(root, case))
                        with open(os.path.join(root, case, name), "wb") as f:
                            f.write(F_PIC)
                    with open(os.path.join(root, "replaced", name + ".tga"), "wb") as f:
                        f.write(OLD_OUTPUT)
                fs = self.filesystem(kind, populate)
                new_mode = self.mode_shown(fs)
                for case in ("new", "replaced"):
                    with self.subTest(case=case):
                        here = f"{fs}/{case}"
                        mode = new_mode if case == "new" else self.describe(f"{here}/{name}.tga")[3]
                        self.assert_converted(self.convert(f"{here}/{name}", umask=0o027, proc=False))
                        self.assertEqual(self.read(f"{here}/{name}.tga"), F_TGA)
                        self.assertEqual(self.describe(f"{here}/{name}.tga"), (stat.S_IFREG, 0, 0, mode, 1))
                        self.assertEqual(self.files(here), sorted([name, name + ".tga"]))
                        self.assert_nothing_in_tmp(name)


class Filesystems(OutputTest):
    """The same conversions on filesystems that differ in what they offer:
    unnamed files, renames that never replace, hard links, modes, owners."""

    # What each case's directory holds besides the input, and the file that
    # is to receive the picture: the old output of another user's (with a
    # second link made just before the run, in the last case), a link to
    # such a file, a link to nothing.
    CASES = {"new": None, "replaced": "OUT", "link to a file": "real.tga", "dangling link": "made.tga",
             "second link": "OUT"}

    def setUp(self):
        super().setUp()
        self.name = self.distinctive_name()
        self.out = self.name + ".tga"

    def old_file(self, path):
        """Another user's file, private, with an attribute; each as far as the filesystem keeps it."""
        with open(path, "wb") as f:
            f.write(OLD_OUTPUT)
        for change in (lambda: os.chown(path, NOBODY, NOBODY), lambda: os.chmod(path, 0o600),
                       lambda: os.setxattr(path, "user.note", b"kept")):
            try:
                change()
            except OSError as error:
                if error.errno not in (errno.ENOSYS, errno.EOPNOTSUPP, errno.EPERM):
                    raise

    def populated(self, *cases):
        """What puts each case's directory, named after it, on a filesystem."""
        def populate(root):
            for case in cases:
                self.populate_case(root, case)
        return populate

    def populate_case(self, root, case, directory=None):
        """Puts `case`'s files in the directory `directory` (named after the case) of `root`."""
        directory = os.path.join(root, directory or case)
        os.mkdir(directory)
        with open(os.path.join(directory, self.name), "wb") as f:
            f.write(F_PIC)
        target = self.CASES[case]
        if target == "OUT":
            self.old_file(os.path.join(directory, self.out))
        elif target:
            if target == "real.tga":
                self.old_file(os.path.join(directory, target))
            os.symlink(target, os.path.join(directory, self.out))

    def test_conversions(self):
        # The second link is made just before the run, after the file's
        # attributes were last looked at through the filesystem: bindfs
        # still shows them, one link included, for a second, so there it is
        # made in the directory beneath it. The old file is then rewritten
        # in place, which both names show.
        for kind in ("bindfs", "ntfs-3g", "overlay", "xfs", "tmpfs", "fat"):
            with self.case(kind=kind):
                # FAT has no symbolic links, nor hard links.
                cases = ["new", "replaced"] if kind == "fat" else list(self.CASES)
                fs = self.filesystem(kind, self.populated(*cases))
                new_mode = self.mode_shown(fs)
                for case in cases:
                    with self.subTest(case=case):
                        here = f"{fs}/{case}"
                        target = self.out if self.CASES[case] in (None, "OUT") else self.CASES[case]
                        names = set(self.files(here)) | {target}
                        existed = os.path.lexists(self.path(f"{here}/{target}"))
                        expected = self.attributes(f"{here}/{target}") if existed else \
                            (stat.S_IFREG, 0, 0, new_mode, 1, ())
                        link = os.readlink(self.path(f"{here}/{self.out}")) if target != self.out else None
                        if case == "second link":
                            beneath = f"{fs}.store/{case}" if kind == "bindfs" else here
                            os.link(self.path(f"{beneath}/{target}"), self.path(f"{beneath}/second.tga"))
                            names.add("second.tga")
                            expected = (*expected[:4], expected[4] + 1, *expected[5:])

                        self.assert_converted(self.convert(f"{here}/{self.name}", umask=0o027))
                        self.assertEqual(self.read(f"{here}/{target}"), F_TGA)
                        if case == "second link":
                            self.assertEqual(self.read(f"{here}/second.tga"), F_TGA)
                        self.assertEqual(self.attributes(f"{here}/{target}"), expected)
                        if link:
                            self.assertEqual(os.readlink(self.path(f"{here}/{self.out}")), link)
                        self.assertEqual(self.files(here), sorted(names))
                        self.assert_nothing_in_tmp(self.name)

    def test_full_disk_changes_nothing(self):
        # (kind, mount options, what runs out). NTFS keeps a small file's data
        # in its file record: there the records must run out as well.
        rows = [("xfs", {}, "blocks"), ("tmpfs", dict(size="256k"), "blocks"), ("tmpfs", dict(inodes=16), "inodes"),
                ("ntfs-3g", {}, "blocks and inodes"), ("bindfs", dict(size="256k"), "blocks"),
                ("overlay", dict(size="256k"), "blocks")]
        for kind, options, used_up in rows:
            with self.case(kind=kind, used_up=used_up):
                fs = self.filesystem(kind, self.populated("new", "replaced"), name="full", **options)
                if "blocks" in used_up:
                    self.fill(fs)
                if "inodes" in used_up:
                    self.use_up_inodes(fs)
                top = self.files(fs)
                for case in ("new", "replaced"):
                    here = f"{fs}/{case}"
                    names = self.files(here)
                    result = self.convert(f"{here}/{self.name}")
                    self.assertEqual(result.returncode, 1, case)
                    self.assertRegex(result.stdout, re.compile(
                        rf"\ACannot write {re.escape(here)}/{re.escape(self.out)}: No space left on device"
                        rf"( \(\d+ of {len(F_TGA)} bytes written\))?\n\Z"))
                    self.assertEqual(self.files(here), names, case)
                    if case == "replaced":
                        self.assertEqual(self.read(f"{here}/{self.out}"), OLD_OUTPUT)
                    self.assertEqual(self.files(fs), top)
                    self.assert_nothing_in_tmp(self.name)

    def test_input_seen_through_an_overlay(self):
        # The input and the output are one file of the lower layer, as two
        # hard links or the output a symbolic link to the input. Opening the
        # output for writing copies a file up: through the hard link it then
        # has an inode of its own, and through the symbolic link it is the
        # input that is copied up.
        def populate(lower):
            for how in ("hard link", "symbolic link"):
                os.mkdir(os.path.join(lower, how))
                with open(os.path.join(lower, how, self.name), "wb") as f:
                    f.write(F_PIC)
                if how == "hard link":
                    os.link(os.path.join(lower, how, self.name), os.path.join(lower, how, self.out))
                else:
                    os.symlink(self.name, os.path.join(lower, how, self.out))
        fs = self.filesystem("overlay", populate)
        for how in ("hard link", "symbolic link"):
            with self.subTest(how):
                here = f"{fs}/{how}"
                self.assert_refused(self.convert(f"{here}/{self.name}"),
                                    f"Cannot write {here}/{self.out}: it is the input file")
                for layer in (fs, f"{fs}.lower"):
                    self.assertEqual(self.read(f"{layer}/{how}/{self.name}"), F_PIC)
                    self.assertEqual(self.files(f"{layer}/{how}"), sorted([self.name, self.out]))
                # Nothing was copied up into the upper layer.
                self.assertNotIn(how, self.files(f"{fs}.store/upper"))
                self.assert_nothing_in_tmp(self.name)

    def test_append_only_and_immutable_directories(self):
        # Nothing can be renamed or removed there: the old file is rewritten
        # in place, and nothing else is left. Nothing can be added to an
        # immutable directory either: a new file is refused. The portable
        # build cannot see the attributes: in an append-only directory it
        # finds out only when the names it made there (the private folder,
        # and the visible copy of a rewrite) cannot be removed, which it then
        # lists, the picture in place.
        # (the directory's attribute, the case, the names left in the portable build)
        rows = [("append-only", "new", 1), ("append-only", "replaced", 2), ("immutable", "replaced", 0),
                ("immutable", "new", 0)]
        for kind in ("ext4", "xfs"):
            with self.case(kind=kind):
                def populate(root):
                    for attribute, case, _ in rows:
                        self.populate_case(root, case, f"{attribute} {case}")
                        subprocess.run(["chattr", "+a" if attribute == "append-only" else "+i",
                                        os.path.join(root, f"{attribute} {case}")], check=True)
                fs = self.filesystem(kind, populate)
                for attribute, case, left_portable in rows:
                    with self.subTest(attribute=attribute, case=case):
                        here = f"{fs}/{attribute} {case}"
                        result = self.convert(f"{here}/{self.name}")
                        if attribute == "immutable" and case == "new":
                            self.assert_refused(result, f"Cannot write {here}/{self.out}: Operation not permitted")
                            self.assertEqual(self.files(here), [self.name])
                            continue
                        expected = (stat.S_IFREG, NOBODY, NOBODY, 0o600, 1, (("user.note", b"kept"),)) \
                            if case == "replaced" else (stat.S_IFREG, 0, 0, 0o644, 1, ())
                        left = [n for n in self.files(here) if n not in (self.name, self.out)]
                        self.assertEqual(len(left), for_build(linux=0, portable=left_portable), left)
                        if left:
                            said = re.fullmatch(rf"Wrote {re.escape(here)}/{re.escape(self.out)}, but could not "
                                                r"remove (.+): Operation not permitted\n", result.stdout)
                            self.assertIsNotNone(said, result.stdout)
                            self.assertEqual(sorted(said[1].split(", ")), [f"{here}/{n}" for n in left])
                        else:
                            self.assert_converted(result)
                        self.assertEqual(self.read(f"{here}/{self.out}"), F_TGA)
                        self.assertEqual(self.attributes(f"{here}/{self.out}"), expected)
                        self.assert_nothing_in_tmp(self.name)

    def test_hidden_file_never_outlives_the_run(self):
        # On filesystems where the picture is made under a hidden name: a
        # fatal signal that only this build's list of them names (Linux's
        # SIGSTKFLT; the portable build's is POSIX's, where SIGVTALRM is the
        # least common) as the picture starts to be written, with
        # /proc and without it (the hidden file, or the file in the private
        # directory, is still open as the handler removes it); and, once a
        # new picture has its own name too, a removal of the hidden name
        # (the run's first unlinkat) that fails: once, it is tried again;
        # every time, the run fails. The hidden name never stays behind as
        # a second link to the output.
        unlink = ["-e", "trace=unlinkat", "-e"]
        fatal = for_build(linux=signal.SIGSTKFLT, portable=signal.SIGVTALRM)
        signalled = ["-e", "trace=write", "-e", f"inject=write:signal={fatal.name}:when=1"]
        # (kind, /proc, case, strace's options, outcome)
        rows = [(kind, True, case, signalled, "signal") for kind in FUSE for case in ("new", "replaced")]
        if False in with_and_without_proc():
            rows += [(kind, False, case, signalled, "signal") for kind in FUSE for case in ("new", "replaced")]
        rows += [("bindfs", True, "new", unlink + ["inject=unlinkat:error=EIO:when=1"], "converted"),
                 ("bindfs", True, "new", unlink + ["inject=unlinkat:error=EINTR:when=1"], "converted"),
                 ("bindfs", True, "new", unlink + ["inject=unlinkat:error=EIO:when=1+"], "failed")]
        for kind in FUSE:
            kind_rows = [row for row in rows if row[0] == kind]
            with self.case(kind=kind):
                fs = self.filesystem(kind)
                for n, (_, proc, case, strace, outcome) in enumerate(kind_rows):
                    with self.subTest(proc=proc, case=case, fault=strace[-1]):
                        self.populate_case(self.path(fs), case, f"{n} {case}")
                        here = f"{fs}/{n} {case}"
                        names = self.files(here)
                        before = self.read(f"{here}/{self.out}") if case == "replaced" else None
                        process = subprocess.run(self.command(f"{here}/{self.name}", proc=proc, strace=strace),
                                                 cwd=self.dir, capture_output=True, text=True, timeout=60)
                        self.assertEqual(process.stderr, "")
                        if outcome == "signal":
                            self.assertEqual((process.returncode, process.stdout), (-fatal, ""))
                            self.assertEqual(self.files(here), names)
                            if before is not None:
                                self.assertEqual(self.read(f"{here}/{self.out}"), before)
                        elif outcome == "converted":
                            self.assert_converted(process)
                            self.assertEqual(self.read(f"{here}/{self.out}"), F_TGA)
                            self.assertEqual(self.describe(f"{here}/{self.out}")[4], 1)
                            self.assertEqual(self.files(here), sorted(names + [self.out]))
                        else:
                            # The hidden name could not be removed: the message names it
                            # (the new name goes too, where it can be removed).
                            hidden = [n for n in self.files(here) if n not in names + [self.out]]
                            self.assertEqual(len(hidden), 1)
                            self.assertTrue(hidden[0].startswith(f".{self.out}."))
                            # The portable build's hidden name is its private folder, the picture in it.
                            left = for_build(linux="{h}", portable="{h}/picture, {h}")
                            self.assert_refused(process, f"Cannot write {here}/{self.out}: Input/output error; "
                                                         f"left behind: " + left.format(h=f"{here}/{hidden[0]}"))
                        self.assert_nothing_in_tmp(self.name)


if __name__ == "__main__":
    main()
