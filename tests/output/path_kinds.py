"""What kelvane does with each kind of thing the output path can name: a
new file, an existing file (renamed over or rewritten in place), a FIFO or a
device, what it must refuse, and a standard output nobody reads. As root
and as an unprivileged user, with and without /proc.

Needs root. KELVANE names the program under test.
"""

import os
import re
import signal
import stat
import subprocess
import threading
import time
import unittest

from fixtures import (main, F_PIC, F_TGA, KELVANE, NOBODY, OLD_OUTPUT, SANITIZED, OutputTest, big_picture,
                      for_build, limits, makes_private_folder, with_and_without_proc)


class NewFile(OutputTest):
    def test_mode_is_0666_less_the_umask(self):
        for user, umask, mode in (("root", 0o022, 0o644), ("root", 0o002, 0o664), ("nobody", 0o027, 0o640),
                                  ("nobody", 0o222, 0o444)):
            with self.case(user=user, umask=oct(umask)):
                self.mkdir("d", owner=NOBODY)
                with open(self.path("d/f.pic"), "wb") as f:
                    f.write(F_PIC)
                self.assert_converted(self.convert("d/f.pic", user=user, umask=umask))
                self.assertEqual(self.read("d/f.pic.tga"), F_TGA)
                owner = NOBODY if user == "nobody" else 0
                self.assertEqual(self.describe("d/f.pic.tga"), (stat.S_IFREG, owner, owner, mode, 1))
                self.assertEqual(self.files("d"), ["f.pic", "f.pic.tga"])

    def test_dangling_link_creates_the_file_it_names(self):
        # Each row: the links, from the output path on, and what each one holds.
        rows = [[("f.pic.tga", "elsewhere/new.tga")],
                [("f.pic.tga", "{dir}/elsewhere/new.tga")],
                # Five links, relative, absolute, up and down directories.
                [("f.pic.tga", "chain/1"), ("chain/1", "2"), ("chain/2", "{dir}/chain/3"),
                 ("chain/3", "../chain/4"), ("chain/4", "../elsewhere/new.tga")]]
        for links in rows:
            with self.case(target=links[-1][1], links=len(links)):
                self.write("f.pic", F_PIC)
                self.mkdir("elsewhere")
                self.mkdir("chain")
                links = [(name, target.format(dir=self.dir)) for name, target in links]
                for name, target in links:
                    os.symlink(target, self.path(name))
                self.assert_converted(self.convert())
                for name, target in links:
                    self.assertEqual(os.readlink(self.path(name)), target)
                self.assertEqual(self.read("elsewhere/new.tga"), F_TGA)
                self.assertEqual(self.describe("elsewhere/new.tga"), (stat.S_IFREG, 0, 0, 0o644, 1))
                self.assertEqual(self.files(), ["chain", "elsewhere", "f.pic", "f.pic.tga"])
                self.assertEqual(self.files("chain"), sorted(n[len("chain/"):] for n, _ in links[1:]))
                self.assertEqual(self.files("elsewhere"), ["new.tga"])

    def test_output_path_at_the_system_limit(self):
        # An absolute output path of 4095 bytes, the longest the system takes.
        directory = self.dir
        while len(directory) < 4095 - 300:
            directory = os.path.join(directory, "d" * 200)
            os.mkdir(directory)
        name = "n" * (4095 - len(directory) - 1 - len(".tga"))
        input_path = os.path.join(directory, name)
        self.assertEqual(len(input_path + ".tga"), 4095)
        with open(input_path, "wb") as f:
            f.write(F_PIC)
        self.assert_converted(self.convert(input_path))
        with open(input_path + ".tga", "rb") as f:
            self.assertEqual(f.read(), F_TGA)
        self.assertEqual(sorted(os.listdir(directory)), [name, name + ".tga"])


class ExistingFile(OutputTest):
    def prepare(self):
        super().prepare()
        self.write("f.pic", F_PIC)

    def old_output(self, name="f.pic.tga", owner=NOBODY, mode=0o640, acl=True):
        """The old output: another user's, with an attribute, and an ACL of
        its own or none at all."""
        self.write(name, OLD_OUTPUT)
        os.chown(self.path(name), owner, owner)
        os.chmod(self.path(name), mode)
        os.setxattr(self.path(name), "user.note", b"kept")
        subprocess.run(["setfacl", "-m", "u:1234:r", self.path(name)] if acl else
                       ["setfacl", "-b", self.path(name)], check=True)
        os.chmod(self.path(name), mode)
        return self.identity(name)

    def identity(self, name):
        path = self.path(name)
        acl = "system.posix_acl_access"
        return (self.describe(name), os.getxattr(path, "user.note"),
                os.getxattr(path, acl) if acl in os.listxattr(path) else None)

    def test_replaced_file_keeps_owner_group_mode_and_attributes(self):
        # root replacing a file of another user's, directly and through a link
        # into another directory; as the only link, and beside a second one.
        # As the only link the Linux build renames over it: a reader that has
        # the old file open keeps reading it. The portable build, which cannot
        # see attributes, rewrites every file it replaces in place. The other
        # directory has a default ACL, which
        # what is made there gets, and a file that had no ACL must not.
        # (target, link to it, second link, whether it has an ACL)
        cases = [("f.pic.tga", None, None, True), ("elsewhere/kept.tga", "elsewhere/kept.tga", None, True),
                 ("f.pic.tga", None, "second.tga", True),
                 ("elsewhere/kept.tga", "elsewhere/kept.tga", "elsewhere/second.tga", True),
                 ("elsewhere/kept.tga", "elsewhere/kept.tga", None, False)]
        for proc in with_and_without_proc():
            for target, link, second, acl in cases:
                with self.case(target=target, second=second, acl=acl, proc=proc):
                    self.mkdir("elsewhere")
                    subprocess.run(["setfacl", "-d", "-m", f"u:{NOBODY}:rwx", self.path("elsewhere")], check=True)
                    before = self.old_output(target, acl=acl)
                    if link:
                        os.symlink(link, self.path("f.pic.tga"))
                    if second:
                        os.link(self.path(target), self.path(second))
                    renamed = for_build(linux=not second, portable=False)
                    inode = os.stat(self.path(target)).st_ino
                    with open(self.path(target), "rb") as reader:
                        self.assert_converted(self.convert(proc=proc))
                        self.assertEqual(reader.read(), OLD_OUTPUT if renamed else F_TGA)
                    self.assertEqual(os.stat(self.path(target)).st_ino == inode, not renamed)
                    self.assertEqual(self.read(target), F_TGA)
                    self.assertEqual(self.identity(target), before if not second else
                                     ((*before[0][:4], 2), *before[1:]))
                    if second:
                        self.assertEqual(self.read(second), F_TGA)
                    if link:
                        self.assertEqual(os.readlink(self.path("f.pic.tga")), link)
                    expected = {"f.pic", "f.pic.tga", "elsewhere"} | \
                        ({second} if second and "/" not in second else set())
                    self.assertEqual(self.files(), sorted(expected))
                    self.assertEqual(self.files("elsewhere"), sorted(n.split("/")[1] for n in (target, second)
                                                                     if n and n.startswith("elsewhere/")))

    def test_setuid_setgid_and_capabilities_are_dropped(self):
        for user, owner in (("root", NOBODY), ("nobody", NOBODY), ("root", 0)):
            for second in (False, True):
                with self.case(user=user, owner=owner, second_link=second):
                    os.chown(self.dir, NOBODY, NOBODY)
                    self.old_output(owner=owner, mode=0o6775)
                    subprocess.run(["setcap", "cap_net_raw+ep", self.path("f.pic.tga")], check=True)
                    os.chmod(self.path("f.pic.tga"), 0o6775)
                    if second:
                        os.link(self.path("f.pic.tga"), self.path("second.tga"))
                    self.assert_converted(self.convert(user=user))
                    self.assertEqual(self.read("f.pic.tga"), F_TGA)
                    self.assertEqual(self.describe("f.pic.tga"),
                                     (stat.S_IFREG, owner, owner, 0o775, 2 if second else 1))
                    self.assertNotIn("security.capability", os.listxattr(self.path("f.pic.tga")))
                    self.assertEqual(os.getxattr(self.path("f.pic.tga"), "user.note"), b"kept")

    def test_unprivileged_user_keeps_another_owner_by_rewriting_in_place(self):
        # nobody may write root's file and the directory, but cannot give a
        # new file root's ownership: the old file is rewritten instead.
        os.chown(self.dir, NOBODY, NOBODY)
        self.write("f.pic.tga", OLD_OUTPUT * 100)
        os.chmod(self.path("f.pic.tga"), 0o666)
        inode = os.stat(self.path("f.pic.tga")).st_ino
        self.assert_converted(self.convert(user="nobody"))
        self.assertEqual(self.read("f.pic.tga"), F_TGA)
        self.assertEqual(self.describe("f.pic.tga"), (stat.S_IFREG, 0, 0, 0o666, 1))
        self.assertEqual(os.stat(self.path("f.pic.tga")).st_ino, inode)
        self.assertEqual(self.files(), ["f.pic", "f.pic.tga"])

    def test_file_in_a_directory_the_user_cannot_write(self):
        # Nothing can be made beside it: the picture is checked elsewhere and
        # the file rewritten in place.
        self.mkdir("ro", mode=0o755)
        self.write("ro/f.pic", F_PIC)
        self.write("ro/f.pic.tga", OLD_OUTPUT)
        os.chmod(self.path("ro/f.pic.tga"), 0o666)
        self.assert_converted(self.convert("ro/f.pic", user="nobody"))
        self.assertEqual(self.read("ro/f.pic.tga"), F_TGA)
        self.assertEqual(self.files("ro"), ["f.pic", "f.pic.tga"])

    def test_file_that_is_a_mount_point_is_rewritten_in_place(self):
        # Nothing can be renamed over a mount point: the file mounted there
        # is rewritten in place, and no other name is left beside it. The
        # rewrite starts only once the picture has a visible name: SIGKILL
        # as it starts leaves that copy, and nothing hidden.
        # (/proc, killed at the rewrite's first write)
        rows = [(proc, False) for proc in with_and_without_proc()] + [(True, True)]
        for proc, killed in rows:
            with self.case(proc=proc, killed=killed):
                self.mkdir("store")
                self.write("store/real.tga", OLD_OUTPUT)
                self.write("f.pic.tga", b"")
                self.mount("--bind", self.path("store/real.tga"), at=self.path("f.pic.tga"))
                if killed:
                    result = self.convert(strace=["-e", "inject=pwrite64:signal=SIGKILL:when=1"])
                    self.assertEqual((result.returncode, result.stdout), (-signal.SIGKILL, ""))
                    self.assertEqual(self.read("f.pic.tga"), OLD_OUTPUT)
                    copies = [n for n in self.files() if re.fullmatch(r"f\.pic\.tga\.[A-Za-z0-9]{6}", n)]
                    self.assertEqual(len(copies), 1)
                    self.assertEqual(self.read(copies[0]), F_TGA)
                    # Where the picture was made in a private folder, SIGKILL
                    # leaves that too, holding at most the picture.
                    folders = [n for n in self.files() if re.fullmatch(r"\.f\.pic\.tga\.[A-Za-z0-9]{6}", n)]
                    self.assertEqual(len(folders), 1 if makes_private_folder(proc) else 0, folders)
                    for folder in folders:
                        self.assertLessEqual(set(self.files(folder)), {"picture"})
                    self.assertEqual(self.files(), sorted(["f.pic", "f.pic.tga", "store"] + copies + folders))
                else:
                    self.assert_converted(self.convert(proc=proc))
                    self.assertEqual(self.read("f.pic.tga"), F_TGA)
                    self.assertEqual(self.files(), ["f.pic", "f.pic.tga", "store"])
                self.unmount(self.path("f.pic.tga"))
                self.assertEqual(self.read("store/real.tga"), OLD_OUTPUT if killed else F_TGA)
                self.assertEqual(self.files("store"), ["real.tga"])

    def test_writable_file_mounted_in_a_read_only_folder(self):
        # A file of a writable filesystem mounted at the output's name in a
        # read-only folder (a read-only bind mount, and a read-only tmpfs):
        # nothing can be made beside it (EROFS), so the picture is made in
        # the temporary directory and the file is rewritten in place, as a
        # shell redirect would write it.
        for folder in ("ro bind", "ro tmpfs"):
            for proc in with_and_without_proc():
                with self.case(folder=folder, proc=proc):
                    name = self.distinctive_name()
                    self.mkdir("store")
                    self.write("store/real.tga", OLD_OUTPUT)
                    self.mkdir("ro")
                    if folder == "ro tmpfs":
                        self.mount("-t", "tmpfs", "-o", "size=1m", "none", at=self.path("ro"))
                    self.write(f"ro/{name}", F_PIC)
                    self.write(f"ro/{name}.tga", b"")
                    if folder == "ro bind":
                        self.mount("--bind", self.path("ro"), at=self.path("ro"))
                    self.mount("-o", "remount,bind,ro" if folder == "ro bind" else "remount,ro", at=self.path("ro"))
                    self.mount("--bind", self.path("store/real.tga"), at=self.path(f"ro/{name}.tga"))
                    self.assert_converted(self.convert(f"ro/{name}", proc=proc))
                    self.assertEqual(self.read(f"ro/{name}.tga"), F_TGA)
                    self.assertEqual(self.files("ro"), sorted([name, name + ".tga"]))
                    self.unmount(self.path(f"ro/{name}.tga"))
                    self.assertEqual(self.read("store/real.tga"), F_TGA)
                    self.assertEqual(self.files("store"), ["real.tga"])

    def test_rewrite_in_place_that_fails(self):
        # The old file on a tmpfs has a second link, so it is rewritten in
        # place from the checked copy. A rewrite that has changed the old
        # file keeps the complete picture beside it, and says how far it got
        # only when it stopped short; one that changed nothing leaves
        # nothing but the old file, and says why. A cut to size that fails
        # where the file already has that size (a quota or a full disk can
        # refuse even a cut that cuts nothing) leaves exactly the picture:
        # that is success, and no copy is kept.
        big_pic, big_tga = big_picture(400)
        old_file = re.escape("Cannot write small/f.pic.tga: ")
        kept = r"; the complete picture is kept in (small/f\.pic\.tga\.[A-Za-z0-9]{6})\n"
        # -P: only the calls on the old file.
        on_old_file = ["-P", "{old}", "-e", "trace=pwrite64,ftruncate"]
        # (how it fails, tmpfs size, the old file, what runs out or strace's options, the line as a
        # pattern: group 1 the bytes written, when it says, group 2 the kept copy, when there is one)
        rows = [
            # The checked copy fits, but the old file cannot grow to it.
            ("the disk fills part way", "800k", OLD_OUTPUT * 4000, None,
             old_file + rf"No space left on device \((\d+) of {len(big_tga)} bytes written\)" + kept),
            # The checked copy takes the last free block.
            ("the disk is full at the first write", "800k", b"", "disk",
             old_file + r"No space left on device()\n"),
            ("the first write fails", "4m", OLD_OUTPUT * 4000,
             [*on_old_file, "-e", "inject=pwrite64:error=ENOSPC:when=1"],
             old_file + r"No space left on device()\n"),
            # Every byte is in, but the old file, longer than the picture, is not cut to its size.
            ("the cut to size fails", "4m", OLD_OUTPUT * 40000,
             [*on_old_file, "-e", "inject=ftruncate:error=EIO:when=1"],
             old_file + r"Input/output error()" + kept),
            # Every byte is in, and the old file, shorter than the picture, already has its size.
            ("the cut to size fails with nothing to cut", "4m", OLD_OUTPUT,
             [*on_old_file, "-e", "inject=ftruncate:error=EDQUOT:when=1"], None),
            ("the cut to size fails on a file of the picture's size", "4m", bytes(len(big_tga)),
             [*on_old_file, "-e", "inject=ftruncate:error=ENOSPC:when=1"], None),
        ]
        for how, size, old, fault, line in rows:
            with self.case(how):
                self.mkdir("small")
                self.mount("-t", "tmpfs", "-o", f"size={size}", "none", at=self.path("small"))
                self.write("small/f.pic", big_pic)
                self.write("small/f.pic.tga", old)
                os.link(self.path("small/f.pic.tga"), self.path("small/second.tga"))
                if fault == "disk":
                    self.fill("small", leave=len(big_tga))
                strace = [option.format(old=os.path.realpath(self.path("small/f.pic.tga")))
                          for option in fault] if isinstance(fault, list) else ()
                result = self.convert("small/f.pic", strace=strace)
                if line is None:
                    self.assert_converted(result)
                    self.assertEqual(self.read("small/f.pic.tga"), big_tga)
                    self.assertEqual(self.read("small/second.tga"), big_tga)
                    self.assertEqual(self.files("small"), ["f.pic", "f.pic.tga", "second.tga"])
                    continue
                self.assertEqual(result.returncode, 1)
                shown = re.fullmatch(line, result.stdout)
                self.assertIsNotNone(shown, result.stdout)
                if shown[1]:
                    self.assertTrue(0 < int(shown[1]) < len(big_tga), result.stdout)
                self.assertEqual(self.files(), ["f.pic", "small"])
                left = ["f.pic", "f.pic.tga", "second.tga"] + (["filler"] if fault == "disk" else [])
                if shown.lastindex == 2:
                    self.assertEqual(self.read(shown[2]), big_tga)
                    self.assertEqual(self.files("small"), sorted(left + [os.path.basename(shown[2])]))
                else:
                    self.assertEqual(self.files("small"), sorted(left))
                    self.assertEqual(self.read("small/f.pic.tga"), old)
                self.assertEqual(os.stat(self.path("small/second.tga")).st_ino,
                                 os.stat(self.path("small/f.pic.tga")).st_ino)

    def test_kept_copy_is_as_private_as_the_file_it_stands_for(self):
        # The rewrite of a file with a second link fails part way on a full
        # tmpfs. root's run keeps the picture beside it with the old file's
        # owner, group and permission bits (setuid and setgid dropped); an
        # unprivileged user, who may write the file but not its directory,
        # had the picture checked in /tmp, where it is kept for that user
        # alone; one who may write the directory, but cannot give the copy
        # the old file's group, keeps it beside without group bits; one who
        # writes the file through its group, and cannot give the copy its
        # owner, keeps it beside with the group's bits and read and write
        # for that user.
        big_pic, big_tga = big_picture(400)
        name = self.distinctive_name()
        # (user, tmpfs size and mode, old file's owner, group and mode, where the copy is kept, its owner,
        # group and mode)
        cases = [("root", "800k", 0o755, NOBODY, NOBODY, 0o6640, "small/", NOBODY, NOBODY, 0o640),
                 ("nobody", "400k", 0o755, 0, 0, 0o666, "/tmp/", NOBODY, NOBODY, 0o600),
                 ("nobody", "800k", 0o777, NOBODY, 0, 0o664, "small/", NOBODY, NOBODY, 0o604),
                 ("nobody", "800k", 0o777, 0, NOBODY, 0o464, "small/", NOBODY, NOBODY, 0o664)]
        for user, size, folder_mode, owner, group, mode, where, kept_owner, kept_group, kept_mode in cases:
            with self.case(user=user):
                self.mkdir("small")
                self.mount("-t", "tmpfs", "-o", f"size={size},mode={folder_mode:o}", "none", at=self.path("small"))
                self.write(f"small/{name}", big_pic)
                self.write(f"small/{name}.tga", OLD_OUTPUT * 4000)
                os.chown(self.path(f"small/{name}.tga"), owner, group)
                os.chmod(self.path(f"small/{name}.tga"), mode)
                os.link(self.path(f"small/{name}.tga"), self.path("small/second.tga"))
                result = self.convert(f"small/{name}", user=user)
                self.assertEqual(result.returncode, 1)
                match = re.fullmatch(rf"Cannot write small/{re.escape(name)}\.tga: No space left on device "
                                     rf"\(\d+ of {len(big_tga)} bytes written\); the complete picture is kept in "
                                     rf"({re.escape(where + name)}\.tga\.[A-Za-z0-9]{{6}})\n", result.stdout)
                self.assertIsNotNone(match, result.stdout)
                kept = match.group(1)
                if where.startswith("/"):
                    self.addCleanup(os.remove, kept)
                with open(self.path(kept), "rb") as f:
                    self.assertEqual(f.read(), big_tga)
                info = os.stat(self.path(kept))
                self.assertEqual((stat.S_IFMT(info.st_mode), info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)),
                                 (stat.S_IFREG, kept_owner, kept_group, kept_mode))
                self.assertEqual(self.files("small"), sorted([name, name + ".tga", "second.tga"] +
                                                             ([os.path.basename(kept)] if where == "small/" else [])))

    @unittest.skipIf(SANITIZED, "the sanitizer runtimes cannot run under an address space limit")
    def test_rewrite_in_place_under_an_address_space_limit(self):
        # A picture of a million pixels rewritten in place (the old file has
        # a second link), under every limit from too small for the program
        # to start up to enough: a run that runs out of memory says so in
        # the program's own words, and leaves the old file or the picture.
        big_pic, big_tga = big_picture(1000)
        self.write("big.pic", big_pic)

        def attempt(limit):
            for name in ("big.pic.tga", "second.tga"):
                if os.path.exists(self.path(name)):
                    os.remove(self.path(name))
            self.write("big.pic.tga", OLD_OUTPUT)
            os.link(self.path("big.pic.tga"), self.path("second.tga"))
            try:
                return subprocess.run([KELVANE, "--input", "big.pic"], cwd=self.dir, capture_output=True, text=True,
                                      preexec_fn=limits(address_space=limit), timeout=60)
            except OSError:  # too little even to start it
                return None

        def started(result):
            # Below some limit the dynamic loader, not the program, fails.
            return result is not None and result.returncode in (0, 1)

        # The least limit under which the program starts at all.
        low, high = 1 << 20, 1 << 30
        while high - low > 64 << 10:
            middle = (low + high) // 2
            if started(attempt(middle)):
                high = middle
            else:
                low = middle
        seen = set()
        for limit in range(high, high + (64 << 20), 64 << 10):
            result = attempt(limit)
            self.assertEqual(result.stderr, "", limit)
            self.assertIn((result.returncode, result.stdout), [
                (0, ""), (1, "Not enough memory for a 1000 x 1000 image\n"),
                (1, "Cannot write big.pic.tga: Cannot allocate memory\n")], limit)
            self.assertIn(self.read("big.pic.tga"), (OLD_OUTPUT, big_tga), limit)
            self.assertEqual(os.stat(self.path("big.pic.tga")).st_ino, os.stat(self.path("second.tga")).st_ino)
            self.assertEqual(self.files(), ["big.pic", "big.pic.tga", "f.pic", "second.tga"], limit)
            seen.add(result.stdout)
            if result.returncode == 0:
                break
        self.assertIn("", seen, "no limit let the run through")


class Streams(OutputTest):
    def prepare(self):
        super().prepare()
        self.write("f.pic", F_PIC)

    def read_fifo(self, name, into, limit=None):
        with open(self.path(name), "rb") as f:
            into.append(f.read(limit) if limit else f.read())

    def test_fifo_is_written_into(self):
        # A reader that is there first, or one that comes once kelvane waits
        # for it: with /proc kelvane waits on the FIFO it found, without it
        # (and in the portable build) on the name. A reader that is there
        # first but slow to read gets every byte of a picture larger than the
        # pipe holds: the FIFO is written as any writer would, waiting for
        # room. Waiting on the name, another FIFO with a reader, renamed over
        # the name while kelvane opens it to wait, is refused and gets nothing.
        big_pic, big_tga = big_picture(300)
        # (through a link, the reader, /proc)
        rows = [(False, "first", True), (True, "first", True), (False, "later", True)]
        rows += [(False, "slow", proc) for proc in with_and_without_proc()]
        if False in with_and_without_proc():
            rows += [(True, "later", False), (False, "on a FIFO swapped in", False)]
        # The portable build never reopens by descriptor: it waits on the name with /proc too.
        rows += for_build(linux=[], portable=[(True, "later", True), (False, "on a FIFO swapped in", True)])
        for link, reader, proc in rows:
            with self.case(through_link=link, reader=reader, proc=proc):
                os.mkfifo(self.path("pipe"))
                os.symlink("pipe", self.path("f.pic.tga")) if link else os.rename(self.path("pipe"), self.path("f.pic.tga"))

                def start(strace=()):
                    return subprocess.Popen(self.command(proc=proc, strace=strace), cwd=self.dir,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                expected, line = F_TGA, ""
                received = []
                if reader == "first":
                    fifo_reader = threading.Thread(target=self.read_fifo, args=("f.pic.tga", received), daemon=True)
                    fifo_reader.start()
                    process = start()
                    out, err = process.communicate(timeout=60)
                    fifo_reader.join(timeout=10)
                elif reader == "later":
                    process = start()
                    self.wait_for_reader(process)
                    self.read_fifo("f.pic.tga", received)
                    out, err = process.communicate(timeout=60)
                elif reader == "slow":
                    self.write("f.pic", big_pic)
                    expected = big_tga
                    fd = os.open(self.path("f.pic.tga"), os.O_RDONLY | os.O_NONBLOCK)
                    os.set_blocking(fd, True)
                    with open(fd, "rb") as fifo:
                        process = start()
                        self.wait_for_full_pipe(process)
                        received.append(fifo.read())
                    out, err = process.communicate(timeout=60)
                else:
                    # Each open of the name is held back for half a second
                    # (-P: only the calls on it); the swap lands in the one
                    # that would wait for a reader.
                    process = start(strace=["-P", "f.pic.tga", "-e", "trace=openat",
                                            "-e", "inject=openat:delay_enter=500000"])
                    self.wait_for_open_to_wait(process)
                    os.mkfifo(self.path("other"))
                    fd = os.open(self.path("other"), os.O_RDONLY | os.O_NONBLOCK)
                    os.rename(self.path("other"), self.path("f.pic.tga"))
                    out, err = process.communicate(timeout=60)
                    os.set_blocking(fd, True)
                    with open(fd, "rb") as fifo:
                        received.append(fifo.read())
                    expected, line = b"", "Cannot write f.pic.tga: another program changed it during the run\n"
                self.assertEqual((process.returncode, out, err), (1 if line else 0, line, ""))
                self.assertEqual(received, [expected])
                self.assertTrue(stat.S_ISFIFO(os.stat(self.path("f.pic.tga")).st_mode))
                self.assertEqual(self.files(), ["f.pic", "f.pic.tga"] + (["pipe"] if link else []))

    def wait_for_reader(self, process):
        """Returns once `process` waits in an open of a FIFO for its reader,
        in the kernel function that each kernel version names."""
        self.wait_for(process, lambda pid: self.waits_in(pid, "wait_for_partner", "fifo_open", "pipe_wait"),
                      "never waited for a reader")

    def wait_for_full_pipe(self, process):
        """Returns once `process` waits for room to write into a pipe, or
        has ended."""
        self.wait_for(process, lambda pid: self.waits_in(pid, "pipe_write", "anon_pipe_write", "pipe_wait_writable",
                                                         "pipe_wait"),
                      "never waited for room in the pipe", ended=True)

    def wait_for_open_to_wait(self, process):
        """Returns once the program that `process`, strace, runs is held
        back at the entry of an open for writing that may wait."""
        def held(pid):
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                traced = f.read().split()
            if not traced:
                return False
            with open(f"/proc/{traced[0]}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(f"/proc/{traced[0]}/syscall") as f:
                call = f.read().split()
            # openat's flags are its third argument: writing, without O_NONBLOCK.
            return state == "t" and call[0] == "257" and int(call[3], 16) & (os.O_ACCMODE | os.O_NONBLOCK) == \
                os.O_WRONLY
        self.wait_for(process, held, "never held back in an open that waits")

    @staticmethod
    def waits_in(pid, *functions):
        with open(f"/proc/{pid}/wchan") as f:
            return f.read() in functions

    def wait_for(self, process, condition, never, ended=False):
        """Returns once condition(pid) holds for `process`, or, with `ended`, once it has ended."""
        deadline = time.monotonic() + 30
        while True:
            try:
                if condition(process.pid):
                    return
            except (FileNotFoundError, ProcessLookupError):
                pass
            if process.poll() is not None:
                self.assertTrue(ended, f"finished first: {never}")
                return
            self.assertLess(time.monotonic(), deadline, never)
            time.sleep(0.001)

    def test_fifo_whose_reader_leaves(self):
        big_pic, _ = big_picture(300)
        self.write("big.pic", big_pic)
        os.mkfifo(self.path("big.pic.tga"))
        received = []
        reader = threading.Thread(target=self.read_fifo, args=("big.pic.tga", received, 100), daemon=True)
        reader.start()
        self.assert_fails_one_line(["--input", "big.pic"], "Cannot write big.pic.tga: Broken pipe",
                                   ["big.pic", "big.pic.tga", "f.pic"])
        reader.join(timeout=10)
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("big.pic.tga")).st_mode))

    def test_device_is_written_into_and_never_replaced(self):
        # Made here with mknod, never in /dev: the null and the full device.
        for device, line in (("null", None), ("full", "Cannot write f.pic.tga: No space left on device")):
            for link in (False, True):
                with self.case(device=device, through_link=link):
                    os.mknod(self.path("null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
                    os.mknod(self.path("full"), 0o666 | stat.S_IFCHR, os.makedev(1, 7))
                    if link:
                        os.symlink(device, self.path("f.pic.tga"))
                    else:
                        os.mknod(self.path("f.pic.tga"), 0o666 | stat.S_IFCHR, os.stat(self.path(device)).st_rdev)
                    result = self.convert()
                    if line:
                        self.assert_refused(result, line)
                    else:
                        self.assert_converted(result)
                    info = os.stat(self.path("f.pic.tga"))
                    self.assertTrue(stat.S_ISCHR(info.st_mode))
                    self.assertEqual(info.st_rdev, os.stat(self.path(device)).st_rdev)
                    self.assertEqual(os.path.islink(self.path("f.pic.tga")), link)
                    self.assertEqual(self.files(), ["f.pic", "f.pic.tga", "full", "null"])


class Refused(OutputTest):
    def prepare(self):
        super().prepare()
        self.write("f.pic", F_PIC)

    def test_output_that_is_the_input(self):
        for how in ("symbolic link", "link through a directory", "hard link"):
            with self.case(how):
                self.mkdir("sub")
                if how == "hard link":
                    os.link(self.path("f.pic"), self.path("f.pic.tga"))
                elif how == "symbolic link":
                    os.symlink("f.pic", self.path("f.pic.tga"))
                else:
                    os.symlink("../f.pic", self.path("sub/in"))
                    os.symlink("sub/in", self.path("f.pic.tga"))
                self.assert_refused(self.convert(), "Cannot write f.pic.tga: it is the input file")
                self.assertEqual(self.read("f.pic"), F_PIC)
                self.assertEqual(self.files(), ["f.pic", "f.pic.tga", "sub"])

    def test_what_cannot_be_written_is_left_alone(self):
        def link_loop():
            os.symlink("f.pic.tga", self.path("f.pic.tga"))

        def link_to_directory():
            os.symlink("sub", self.path("f.pic.tga"))

        def link_into_missing_directory():
            os.symlink("missing/x.tga", self.path("f.pic.tga"))

        def file_of_roots():
            self.write("f.pic.tga", OLD_OUTPUT)
            os.chmod(self.path("f.pic.tga"), 0o644)

        def no_file():
            pass

        # (what is at the output path, who converts, the reason, a fault injected, descriptors allowed)
        cases = [
            (link_loop, "root", "Too many levels of symbolic links", None, None),
            (link_to_directory, "root", "Is a directory", None, None),
            (link_into_missing_directory, "root", "No such file or directory", None, None),
            (file_of_roots, "nobody", "Permission denied", None, None),
            (no_file, "nobody", "Permission denied", None, None),  # and a directory of root's
            # Without /proc: the private directory cannot be made, for its own reason.
            (no_file, "root", "Disk quota exceeded", "mkdirat:error=EDQUOT:when=1", None),
            # Too few descriptors (ulimit -n 6) to get as far as making the
            # picture: the reason is the kernel's, whichever call ran out.
            (file_of_roots, "root", "Too many open files", None, 6),
        ]

        def state():
            """What a run must leave as it was: every name here, and what it is
            (not when it was last read: following a link reads it)."""
            def entry(name):
                info = os.lstat(self.path(name))
                return (stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid,
                        info.st_size, info.st_mtime_ns, info.st_ino,
                        os.readlink(self.path(name)) if stat.S_ISLNK(info.st_mode) else None)
            return {name: entry(name) for name in self.files()}

        for proc in with_and_without_proc():
            for make, user, reason, fault, open_files in cases:
                if fault and not makes_private_folder(proc):
                    continue  # no directory is made
                with self.case(make.__name__, user=user, fault=fault, open_files=open_files, proc=proc):
                    os.mkdir(self.path("sub"))
                    make()
                    before = state()
                    strace = ["-e", f"inject={fault}"] if fault else []
                    self.assert_refused(self.convert(user=user, proc=proc, strace=strace, open_files=open_files),
                                        f"Cannot write f.pic.tga: {reason}")
                    self.assertEqual(state(), before)
                    self.assertEqual(self.files("sub"), [])
                    if os.path.isfile(self.path("f.pic.tga")):
                        self.assertEqual(self.read("f.pic.tga"), OLD_OUTPUT)

    def test_read_only_filesystem(self):
        for existing in (False, True):
            with self.case(existing=existing):
                self.mkdir("ro")
                self.write("ro/f.pic", F_PIC)
                if existing:
                    self.write("ro/f.pic.tga", OLD_OUTPUT)
                self.mount("--bind", self.path("ro"), at=self.path("ro"))
                self.mount("-o", "remount,bind,ro", at=self.path("ro"))
                self.assert_refused(self.convert("ro/f.pic"), "Cannot write ro/f.pic.tga: Read-only file system")
                self.assertEqual(self.files("ro"), ["f.pic"] + (["f.pic.tga"] if existing else []))

    def test_links_in_shared_sticky_directories(self):
        # In a sticky directory that everybody may write, root follows a link
        # that another user planted there, to a file of root's, only as the
        # kernel's fs.protected_symlinks allows. Without /proc, or with a
        # /proc that is not the kernel's, the setting cannot be known and is
        # taken to be on; the portable build never reads it, and always
        # holds root to the rule. Where the kernel would follow it, the rule
        # on other users' links still refuses it: such a link is followed
        # only to a file of its owner's. A link of the directory's owner to
        # that owner's file is followed.
        forged = {"protected_symlinks": 0}
        denied = "Cannot write shared/f.pic.tga: Permission denied"
        not_theirs = "Cannot write shared/f.pic.tga: it is another user's link to a file that is not theirs"
        # (fs.protected_symlinks, /proc, owner of the directory, owner of the
        # link's target or None where there is none, the line or "" when
        # the link is followed)
        cases = [(1, True, 0, 0, denied),
                 (0, True, 0, 0, for_build(linux=not_theirs, portable=denied)),
                 (1, True, NOBODY, NOBODY, ""),
                 (1, True, NOBODY, None, not_theirs)]
        if False in with_and_without_proc():
            cases += [(0, False, 0, 0, denied), (0, forged, 0, 0, denied)]
        for setting, proc, dir_owner, target_owner, line in cases:
            with self.case(protected_symlinks=setting, proc=proc, dir_owner=dir_owner, target_owner=target_owner):
                def attempt():
                    for name in ("shared", "victim"):
                        subprocess.run(["rm", "-rf", self.path(name)], check=True)
                    self.mkdir("shared", owner=dir_owner, mode=0o1777)
                    if target_owner is not None:
                        self.write("victim", OLD_OUTPUT)
                        os.chown(self.path("victim"), target_owner, target_owner)
                    self.write("shared/f.pic", F_PIC)
                    os.symlink(self.path("victim"), self.path("shared/f.pic.tga"))
                    os.chown(self.path("shared/f.pic.tga"), NOBODY, NOBODY, follow_symlinks=False)
                    return self.convert("shared/f.pic", proc=proc)

                result = self.under_settings({"protected_symlinks": setting}, attempt)
                if not line:
                    self.assert_converted(result)
                    self.assertEqual(self.read("victim"), F_TGA)
                else:
                    self.assert_refused(result, line)
                    if target_owner is not None:
                        self.assertEqual(self.read("victim"), OLD_OUTPUT)
                    else:
                        self.assertFalse(os.path.exists(self.path("victim")))
                self.assertEqual(os.readlink(self.path("shared/f.pic.tga")), self.path("victim"))
                self.assertEqual(self.files("shared"), ["f.pic", "f.pic.tga"])

    def test_files_of_other_users_in_shared_sticky_directories(self):
        # The kernel's fs.protected_regular and fs.protected_fifos: in a
        # sticky directory that everybody (or, at level 2, a group) may
        # write, a file or FIFO is not opened for creating by anyone but its
        # owner and the directory's. root converting there is held to it:
        # the Linux build as the kernel's settings say, the portable build,
        # which cannot read them, as at level 1 whatever they are (a folder
        # only a group may write is not shared then).
        # (regular level, FIFO level, directory mode, directory owner, kind, the kernel refuses, kelvane refuses)
        cases = [
            (1, 0, 0o1777, 0, "file", True, True),
            (0, 2, 0o1777, 0, "file", False, for_build(linux=False, portable=True)),
            (1, 0, 0o1770, 0, "file", False, False),
            (2, 0, 0o1770, 0, "file", True, for_build(linux=True, portable=False)),
            (2, 0, 0o0777, 0, "file", False, False),
            (2, 0, 0o1777, NOBODY, "file", False, False),
            (0, 1, 0o1777, 0, "fifo", True, True),
            (2, 0, 0o1777, 0, "fifo", False, for_build(linux=False, portable=True)),
            (0, 1, 0o1770, 0, "fifo", False, False),
            (0, 2, 0o1770, 0, "fifo", True, for_build(linux=True, portable=False)),
            # Refused at once, not waited on for a reader that never comes.
            (0, 1, 0o1777, 0, "fifo without a reader", True, True),
        ]
        for regular, fifos, mode, dir_owner, kind, kernel, refused in cases:
            with self.case(protected_regular=regular, protected_fifos=fifos, mode=oct(mode),
                           dir_owner=dir_owner, kind=kind):
                def attempt():
                    subprocess.run(["rm", "-rf", self.path("shared")], check=True)
                    self.mkdir("shared", owner=dir_owner, mode=mode)
                    self.write("shared/f.pic", F_PIC)
                    if kind == "file":
                        self.write("shared/f.pic.tga", OLD_OUTPUT)
                    else:
                        os.mkfifo(self.path("shared/f.pic.tga"))
                    os.chown(self.path("shared/f.pic.tga"), NOBODY, NOBODY)
                    os.chmod(self.path("shared/f.pic.tga"), 0o666)
                    # A reader, so that a write into the FIFO does not wait.
                    reader = os.open(self.path("shared/f.pic.tga"), os.O_RDONLY | os.O_NONBLOCK) \
                        if kind == "fifo" else None
                    if kind == "fifo without a reader":
                        # The output must not wait on it: a run that does is stopped.
                        try:
                            return True, self.convert("shared/f.pic", timeout=10), None
                        except subprocess.TimeoutExpired:
                            self.fail("the run waits for a reader of a FIFO it must refuse")
                    try:
                        # The kernel's own answer for an open that may create.
                        try:
                            os.close(os.open(self.path("shared/f.pic.tga"), os.O_WRONLY | os.O_CREAT | os.O_NONBLOCK))
                            kernel_refuses = False
                        except PermissionError:
                            kernel_refuses = True
                        result = self.convert("shared/f.pic")
                        return kernel_refuses, result, os.read(reader, 4096) if reader is not None else None
                    finally:
                        if reader is not None:
                            os.close(reader)

                kernel_refuses, result, received = self.under_settings(
                    {"protected_regular": regular, "protected_fifos": fifos}, attempt)
                self.assertEqual(kernel_refuses, kernel)
                self.assertEqual(self.files("shared"), ["f.pic", "f.pic.tga"])
                self.assertEqual(self.describe("shared/f.pic.tga")[1:4], (NOBODY, NOBODY, 0o666))
                if refused:
                    self.assert_refused(result, "Cannot write shared/f.pic.tga: Permission denied")
                else:
                    self.assert_converted(result)
                if kind == "file":
                    self.assertEqual(self.read("shared/f.pic.tga"), OLD_OUTPUT if refused else F_TGA)
                else:
                    self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("shared/f.pic.tga")).st_mode))
                    if kind == "fifo":
                        self.assertEqual(received, b"" if refused else F_TGA)


class ClosedStandardOutput(OutputTest):
    def prepare(self):
        super().prepare()
        self.write("f.pic", F_PIC)
        self.mkdir("f.pic.tga")
        self.write("g.pic", F_PIC)

    def test_status_into_a_pipe_whose_reader_left(self):
        # A failure's one line cannot be delivered; the status still says
        # the run failed (and a success, which prints nothing, succeeded).
        for input_name, status in (("missing.pic", 1), ("f.pic", 1), ("g.pic", 0)):
            with self.case(input=input_name):
                reader, writer = os.pipe()
                os.close(reader)
                try:
                    result = subprocess.run([KELVANE, "--input", input_name], cwd=self.dir, stdout=writer,
                                            stderr=subprocess.PIPE, timeout=60)
                finally:
                    os.close(writer)
                self.assertEqual((result.returncode, result.stderr), (status, b""))
                self.assertEqual(self.files(), ["f.pic", "f.pic.tga", "g.pic"] + (["g.pic.tga"] if status == 0 else []))
                if status == 0:
                    self.assertEqual(self.read("g.pic.tga"), F_TGA)


if __name__ == "__main__":
    main()
