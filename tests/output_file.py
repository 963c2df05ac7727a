"""End-to-end tests of how the TGA file lands at its path: what kelvane does
with each kind of thing the output path can name, as root and as an
unprivileged user, and what is left when a signal or a full disk interrupts
it. Every case checks the status, the one line, the bytes received, what is
at the path afterwards and the exact set of files in each directory involved.

Needs root (mounts, mknod, chown). KELVANE names the program under test.
"""

import errno
import fcntl
import os
import re
import secrets
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from end_to_end import F_PIC, F_TGA, KELVANE, OLD_OUTPUT, SANITIZED, STRACE, KelvaneTest, limits, picfile  # noqa: E402

NOBODY = 65534


def as_nobody(command):
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *command]


def without_proc(command, settings=None):
    """`command` run in a mount namespace of its own where /proc is a tmpfs:
    empty, or holding the /proc/sys/fs `settings` (name: value) that a
    /proc of the kernel's would show."""
    script = "mount -t tmpfs none /proc"
    if settings:
        script += " && mkdir -p /proc/sys/fs"
        script += "".join(f" && echo {value} > /proc/sys/fs/{name}" for name, value in settings.items())
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script + ' && exec "$@"', "sh", *command]


# Taken by a test while it changes settings of the whole system, so that
# copies of these tests that run at once take turns, and each puts back
# what it found.
SETTINGS_LOCK = os.path.join("/run/lock" if os.path.isdir("/run/lock") else tempfile.gettempdir(),
                             "kelvane-output-tests.lock")

# Filesystems without unnamed files (O_TMPFILE), all through FUSE.
FUSE = ("bindfs", "ntfs-3g", "fat")


def big_picture(size):
    """A size x size PIC file and the TGA file it must give."""
    palette = [(n, 255 - n, (3 * n) % 256) for n in range(256)]
    indices = bytes((x * 7 + y * 3) % 256 for y in range(size) for x in range(size))
    return (picfile.pic_bytes(size, size, palette, indices),
            picfile.expected_tga(size, size, picfile.expected_rgb(palette, indices)))


@unittest.skipUnless(os.geteuid() == 0, "needs root: mounts, device nodes, other owners")
class OutputTest(KelvaneTest):
    def setUp(self):
        super().setUp()
        # Reachable by the unprivileged user, who owns nothing in it yet.
        os.chmod(self.dir, 0o755)
        self.mounts = []
        self.settings_before = {}

    def tearDown(self):
        for mount in reversed(self.mounts):
            subprocess.run(["umount", "-l", mount], check=False)
        super().tearDown()

    def mount(self, *args, at):
        subprocess.run(["mount", *args, at], check=True)
        self.mounts.append(at)

    def mkdir(self, name, owner=None, mode=0o755):
        os.mkdir(self.path(name))
        os.chmod(self.path(name), mode)
        if owner is not None:
            os.chown(self.path(name), owner, owner)

    def files(self, name="."):
        return sorted(os.listdir(self.path(name)))

    @staticmethod
    def command(input_name="f.pic", user="root", proc=True, strace=()):
        """kelvane's command line: run as `user`; with /proc (True), without
        it (False), or with a tmpfs there that holds the /proc/sys/fs
        settings given (a dict); under strace with the options `strace`."""
        command = [KELVANE, "--input", input_name]
        if strace:
            leaks = []
            if SANITIZED:
                # The leak checker refuses to run under a tracer.
                options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
                leaks = ["-E", "ASAN_OPTIONS=" + options]
            command = [STRACE, "-f", "-qq", "-o", "/dev/null", *leaks, *strace, *command]
        if user == "nobody":
            command = as_nobody(command)
        if proc is not True:
            command = without_proc(command, proc or None)
        return command

    def convert(self, input_name="f.pic", user="root", umask=0o022, proc=True, strace=(), **kwargs):
        result = subprocess.run(self.command(input_name, user, proc, strace), cwd=self.dir, capture_output=True,
                                text=True, preexec_fn=limits(umask=umask), timeout=60, **kwargs)
        self.assertEqual(result.stderr, "")
        return result

    def assert_converted(self, result):
        self.assertEqual((result.returncode, result.stdout), (0, ""))

    def assert_refused(self, result, line):
        self.assertEqual((result.returncode, result.stdout), (1, line + "\n"))

    def describe(self, name):
        """(kind, uid, gid, permission bits, link count) of what `name` finally names."""
        info = os.stat(self.path(name))
        return stat.S_IFMT(info.st_mode), info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode), info.st_nlink

    def attributes(self, name):
        """describe(), and the extended attributes with their values where the filesystem has them."""
        try:
            xattrs = tuple(sorted((key, os.getxattr(self.path(name), key)) for key in os.listxattr(self.path(name))))
        except OSError as error:
            if error.errno != errno.EOPNOTSUPP:
                raise
            xattrs = ()
        return (*self.describe(name), xattrs)

    def distinctive_name(self):
        """An input name that no other run on this machine uses, so that what
        is left in /tmp can be told apart."""
        name = f"kv{secrets.token_hex(5)}.pic"
        self.addCleanup(self.assert_nothing_in_tmp, name)
        return name

    def assert_nothing_in_tmp(self, name):
        self.assertEqual([n for n in os.listdir("/tmp") if name in n], [])

    def filesystem(self, kind, populate=None, name=None, size="4m", inodes=1000):
        """Mounts a new filesystem of `kind` on the directory `name` (the kind
        by default) and returns that name; it is unmounted when the test ends.
        `populate(path)` puts files on it first: for an overlay, into its
        lower layer, before the mount. bindfs and an overlay's upper layer
        sit on a tmpfs of `size`, so that they too can be filled up."""
        name = name or kind
        at = self.path(name)
        os.mkdir(at)
        image = self.path(name + ".img")

        def make_image(megabytes, *mkfs):
            with open(image, "wb") as f:
                f.truncate(megabytes << 20)
            subprocess.run([*mkfs, image], check=True, capture_output=True)

        if kind in ("bindfs", "overlay"):
            store = self.path(name + ".store")
            os.mkdir(store)
            self.mount("-t", "tmpfs", "-o", f"size={size},mode=755", "none", at=store)
        if kind == "tmpfs":
            self.mount("-t", "tmpfs", "-o", f"size={size},nr_inodes={inodes},mode=755", "none", at=at)
        elif kind in ("xfs", "ext4"):
            # 300 MB is the least mkfs.xfs makes; the image stays sparse.
            make_image(300 if kind == "xfs" else 16, f"mkfs.{kind}", "-q")
            self.mount("-o", "loop", image, at=at)
        elif kind == "ntfs-3g":
            make_image(8, "mkntfs", "-F", "-q")
            self.mount_fuse("ntfs-3g", "-o", "allow_other", image, at=at)
        elif kind == "fat":
            make_image(4, "mkfs.fat")
            self.mount_fuse("fusefat", "-o", "rw+", image, at=at)
        elif kind == "bindfs":
            self.mount_fuse("bindfs", "-o", "allow_other", store, at=at)
        elif kind == "overlay":
            lower = self.path(name + ".lower")
            os.mkdir(lower)
            for layer in ("upper", "work"):
                os.mkdir(os.path.join(store, layer))
            if populate:
                populate(lower)
            self.mount("-t", "overlay", "-o", f"lowerdir={lower},upperdir={store}/upper,workdir={store}/work",
                       "overlay", at=at)
            return name
        else:
            raise ValueError(kind)
        if populate:
            populate(at)
        return name

    def mount_fuse(self, *command, at):
        subprocess.run([*command, at], check=True, capture_output=True)
        self.mounts.append(at)

    def fill(self, name):
        """Fills the filesystem that holds the directory `name` with the file
        `name`/filler, until not one more byte fits."""
        path = self.path(name)
        fd = os.open(os.path.join(path, "filler"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            free = os.statvfs(path).f_bavail * os.statvfs(path).f_frsize
            if free > 64 << 20:
                # The bulk of a large filesystem without writing it.
                try:
                    os.posix_fallocate(fd, 0, free - (16 << 20))
                except OSError:
                    pass
                os.lseek(fd, 0, os.SEEK_END)
            for chunk in (1 << 20, 1 << 16, 4096, 512, 1):
                try:
                    while True:
                        os.write(fd, bytes(chunk))
                except OSError as error:
                    if error.errno != errno.ENOSPC:
                        raise
        finally:
            os.close(fd)

    def use_up_inodes(self, name):
        """Makes empty files in the directory `name` until its filesystem has no inode left."""
        for n in range(100000):
            try:
                os.close(os.open(self.path(f"{name}/inode{n}"), os.O_WRONLY | os.O_CREAT | os.O_EXCL))
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
                return
        self.fail(f"{name} still takes files")

    def mode_shown(self, name):
        """The permission bits a new file of mode 0640 shows in the directory
        `name`: 0640 where the filesystem keeps modes."""
        path = self.path(f"{name}/mode-probe")
        umask = os.umask(0)
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o640))
        finally:
            os.umask(umask)
        mode = stat.S_IMODE(os.stat(path).st_mode)
        os.remove(path)
        return mode

    def sysctl(self, name, value):
        """Sets /proc/sys/fs/NAME to `value`, and back to what it was before
        the test first set it when the test ends; returns a function that
        reads it back."""
        setting = f"/proc/sys/fs/{name}"

        def read():
            with open(setting) as f:
                return int(f.read())

        def write(number):
            with open(setting, "w") as f:
                f.write(str(number))
        if not self.settings_before:
            lock = open(SETTINGS_LOCK, "a")
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.addCleanup(lock.close)  # once the settings are back
        try:
            was = read()
            write(value)
        except OSError as error:
            self.skipTest(f"cannot set {setting}: {error}")
        if name not in self.settings_before:
            self.settings_before[name] = was
            self.addCleanup(write, was)
        return read

    def under_settings(self, settings, attempt):
        """Returns what attempt() returns when run under the /proc/sys/fs
        `settings` (name: value). They are the whole system's, and another
        program may change them at any moment: each try sets them again, and
        counts only when they read as set just before it, every half
        millisecond while it runs, and just after it; a try that does not
        count is made again."""
        for _ in range(20):
            read_back = {name: self.sysctl(name, value) for name, value in settings.items()}

            def held():
                return all(read() == settings[name] for name, read in read_back.items())
            if not held():
                continue
            done, changed = threading.Event(), threading.Event()

            def watch():
                while not done.wait(0.0005):
                    if not held():
                        changed.set()
                        return
            watcher = threading.Thread(target=watch, daemon=True)
            watcher.start()
            try:
                result = attempt()
            finally:
                done.set()
                watcher.join()
            if not changed.is_set() and held():
                return result
        self.skipTest(f"another program keeps changing {', '.join(settings)}")


class NewFile(OutputTest):
    def test_mode_is_0666_less_the_umask(self):
        for user, umask, mode in (("root", 0o022, 0o644), ("root", 0o002, 0o664), ("nobody", 0o027, 0o640),
                                  ("nobody", 0o222, 0o444)):
            with self.subTest(user=user, umask=oct(umask)):
                self.mkdir("d", owner=NOBODY)
                with open(self.path("d/f.pic"), "wb") as f:
                    f.write(F_PIC)
                self.assert_converted(self.convert("d/f.pic", user=user, umask=umask))
                self.assertEqual(self.read("d/f.pic.tga"), F_TGA)
                owner = NOBODY if user == "nobody" else 0
                self.assertEqual(self.describe("d/f.pic.tga"), (stat.S_IFREG, owner, owner, mode, 1))
                self.assertEqual(self.files("d"), ["f.pic", "f.pic.tga"])
                subprocess.run(["rm", "-rf", self.path("d")], check=True)

    def test_dangling_link_creates_the_file_it_names(self):
        self.write("f.pic", F_PIC)
        self.mkdir("elsewhere")
        self.mkdir("chain")
        # Each row: the links, from the output path on, and what each one holds.
        rows = [[("f.pic.tga", "elsewhere/new.tga")],
                [("f.pic.tga", self.path("elsewhere/new.tga"))],
                # Five links, relative, absolute, up and down directories.
                [("f.pic.tga", "chain/1"), ("chain/1", "2"), ("chain/2", self.path("chain/3")),
                 ("chain/3", "../chain/4"), ("chain/4", "../elsewhere/new.tga")]]
        for links in rows:
            with self.subTest(target=links[-1][1], links=len(links)):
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
                for name, _ in links:
                    os.remove(self.path(name))
                os.remove(self.path("elsewhere/new.tga"))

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
    def setUp(self):
        super().setUp()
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
        # As the only link it is renamed over: a reader that has the old file
        # open keeps reading it. The other directory has a default ACL, which
        # what is made there gets, and a file that had no ACL must not.
        self.mkdir("elsewhere")
        subprocess.run(["setfacl", "-d", "-m", f"u:{NOBODY}:rwx", self.path("elsewhere")], check=True)
        # (target, link to it, second link, whether it has an ACL)
        cases = [("f.pic.tga", None, None, True), ("elsewhere/kept.tga", "elsewhere/kept.tga", None, True),
                 ("f.pic.tga", None, "second.tga", True),
                 ("elsewhere/kept.tga", "elsewhere/kept.tga", "elsewhere/second.tga", True),
                 ("elsewhere/kept.tga", "elsewhere/kept.tga", None, False)]
        # The sanitizer runtimes need /proc.
        for proc in (True,) if SANITIZED else (True, False):
            for target, link, second, acl in cases:
                with self.subTest(target=target, second=second, acl=acl, proc=proc):
                    before = self.old_output(target, acl=acl)
                    if link:
                        os.symlink(link, self.path("f.pic.tga"))
                    if second:
                        os.link(self.path(target), self.path(second))
                    inode = os.stat(self.path(target)).st_ino
                    with open(self.path(target), "rb") as reader:
                        self.assert_converted(self.convert(proc=proc))
                        self.assertEqual(reader.read(), F_TGA if second else OLD_OUTPUT)
                    self.assertEqual(os.stat(self.path(target)).st_ino == inode, bool(second))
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
                    for name in ("f.pic.tga", target, second):
                        if name and os.path.lexists(self.path(name)):
                            os.remove(self.path(name))

    def test_setuid_setgid_and_capabilities_are_dropped(self):
        for user, owner in (("root", NOBODY), ("nobody", NOBODY), ("root", 0)):
            for second in (False, True):
                with self.subTest(user=user, owner=owner, second_link=second):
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
                    for name in ("f.pic.tga", "second.tga"):
                        if os.path.exists(self.path(name)):
                            os.remove(self.path(name))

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
        # is rewritten in place, and no other name is left beside it.
        self.mkdir("store")
        for proc in (True,) if SANITIZED else (True, False):
            with self.subTest(proc=proc):
                self.write("store/real.tga", OLD_OUTPUT)
                self.write("f.pic.tga", b"")
                self.mount("--bind", self.path("store/real.tga"), at=self.path("f.pic.tga"))
                self.assert_converted(self.convert(proc=proc))
                self.assertEqual(self.read("f.pic.tga"), F_TGA)
                self.assertEqual(self.files(), ["f.pic", "f.pic.tga", "store"])
                subprocess.run(["umount", self.path("f.pic.tga")], check=True)
                self.mounts.clear()
                self.assertEqual(self.read("store/real.tga"), F_TGA)
                self.assertEqual(self.files("store"), ["real.tga"])

    def test_rewrite_that_fails_part_way_keeps_the_complete_picture(self):
        # A full filesystem: the checked copy fits, but the old file, which
        # has a second link and so is rewritten in place, cannot grow to it.
        big_pic, big_tga = big_picture(400)
        self.mkdir("small")
        self.mount("-t", "tmpfs", "-o", "size=800k", "none", at=self.path("small"))
        self.write("small/f.pic", big_pic)
        self.write("small/f.pic.tga", OLD_OUTPUT * 4000)
        os.link(self.path("small/f.pic.tga"), self.path("small/second.tga"))
        out = self.assert_fails_one_line(["--input", "small/f.pic"],
                                         "Cannot write small/f.pic.tga: No space left on device (",
                                         ["f.pic", "small"])
        self.assertIn(f" of {len(big_tga)} bytes written); the complete picture is kept in small/f.pic.tga.", out)
        kept = out.strip().rsplit(" ", 1)[1]
        self.assertEqual(self.read(kept), big_tga)
        self.assertEqual(self.files("small"), sorted(["f.pic", "f.pic.tga", "second.tga", os.path.basename(kept)]))

    def test_kept_copy_is_as_private_as_the_file_it_stands_for(self):
        # The rewrite of a file with a second link fails part way on a full
        # tmpfs. root's run keeps the picture beside it with the old file's
        # owner, group and permission bits (setuid and setgid dropped); an
        # unprivileged user, who may write the file but not its directory,
        # had the picture checked in /tmp, where it is kept for that user
        # alone.
        big_pic, big_tga = big_picture(400)
        name = self.distinctive_name()
        # (user, tmpfs size, old file's owner and mode, where the copy is kept, its owner and mode)
        cases = [("root", "800k", NOBODY, 0o6640, "small/", NOBODY, 0o640),
                 ("nobody", "400k", 0, 0o666, "/tmp/", NOBODY, 0o600)]
        for user, size, owner, mode, where, kept_owner, kept_mode in cases:
            with self.subTest(user=user):
                for mount in reversed(self.mounts):
                    subprocess.run(["umount", mount], check=True)
                self.mounts.clear()
                if os.path.exists(self.path("small")):
                    os.rmdir(self.path("small"))
                self.mkdir("small")
                self.mount("-t", "tmpfs", "-o", f"size={size},mode=755", "none", at=self.path("small"))
                self.write(f"small/{name}", big_pic)
                self.write(f"small/{name}.tga", OLD_OUTPUT * 4000)
                os.chown(self.path(f"small/{name}.tga"), owner, owner)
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
                                 (stat.S_IFREG, kept_owner, kept_owner, kept_mode))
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
    def setUp(self):
        super().setUp()
        self.write("f.pic", F_PIC)

    def read_fifo(self, name, into, limit=None):
        with open(self.path(name), "rb") as f:
            into.append(f.read(limit) if limit else f.read())

    def test_fifo_is_written_into(self):
        # A reader that is there first, or one that comes once kelvane waits
        # for it: with /proc kelvane waits on the FIFO it found, without it on
        # the name.
        rows = [(False, False, True), (True, False, True), (False, True, True)]
        if not SANITIZED:  # the sanitizer runtimes need /proc
            rows.append((True, True, False))
        for link, reader_later, proc in rows:
            with self.subTest(through_link=link, reader_later=reader_later, proc=proc):
                os.mkfifo(self.path("pipe"))
                os.symlink("pipe", self.path("f.pic.tga")) if link else os.rename(self.path("pipe"), self.path("f.pic.tga"))
                received = []
                if reader_later:
                    process = subprocess.Popen(self.command(proc=proc), cwd=self.dir, stdout=subprocess.PIPE,
                                               stderr=subprocess.PIPE, text=True)
                    self.wait_for_reader(process)
                    self.read_fifo("f.pic.tga", received)
                    out, err = process.communicate(timeout=60)
                    self.assertEqual((process.returncode, out, err), (0, "", ""))
                else:
                    reader = threading.Thread(target=self.read_fifo, args=("f.pic.tga", received), daemon=True)
                    reader.start()
                    self.assert_converted(self.convert(proc=proc))
                    reader.join(timeout=10)
                self.assertEqual(received, [F_TGA])
                self.assertTrue(stat.S_ISFIFO(os.stat(self.path("f.pic.tga")).st_mode))
                self.assertEqual(self.files(), ["f.pic", "f.pic.tga"] + (["pipe"] if link else []))
                for name in ("f.pic.tga", "pipe"):
                    if os.path.lexists(self.path(name)):
                        os.remove(self.path(name))

    def wait_for_reader(self, process):
        """Returns once `process` waits in an open of a FIFO for its reader,
        in the kernel function that each kernel version names."""
        deadline = time.monotonic() + 30
        while True:
            try:
                with open(f"/proc/{process.pid}/wchan") as f:
                    if f.read() in ("wait_for_partner", "fifo_open", "pipe_wait"):
                        return
            except FileNotFoundError:
                pass
            self.assertIsNone(process.poll(), "finished without waiting for a reader")
            self.assertLess(time.monotonic(), deadline, "never waited for a reader")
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
        os.mknod(self.path("null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.mknod(self.path("full"), 0o666 | stat.S_IFCHR, os.makedev(1, 7))
        for device, line in (("null", None), ("full", "Cannot write f.pic.tga: No space left on device")):
            for link in (False, True):
                with self.subTest(device=device, through_link=link):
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
                    os.remove(self.path("f.pic.tga"))


class Refused(OutputTest):
    def setUp(self):
        super().setUp()
        self.write("f.pic", F_PIC)

    def test_output_that_is_the_input(self):
        self.mkdir("sub")
        for how in ("symbolic link", "link through a directory", "hard link"):
            with self.subTest(how):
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
                os.remove(self.path("f.pic.tga"))
                subprocess.run(["rm", "-rf", self.path("sub")], check=True)
                os.mkdir(self.path("sub"))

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

        # (what is at the output path, who converts, the reason, a fault injected)
        cases = [
            (link_loop, "root", "Too many levels of symbolic links", None),
            (link_to_directory, "root", "Is a directory", None),
            (link_into_missing_directory, "root", "No such file or directory", None),
            (file_of_roots, "nobody", "Permission denied", None),
            (no_file, "nobody", "Permission denied", None),  # and a directory of root's
            # Without /proc: the private directory cannot be made, for its own reason.
            (no_file, "root", "Disk quota exceeded", "mkdirat:error=EDQUOT:when=1"),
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

        # The sanitizer runtimes need /proc.
        for proc in (True,) if SANITIZED else (True, False):
            for make, user, reason, fault in cases:
                if fault and proc:
                    continue  # with /proc, no directory is made
                with self.subTest(make.__name__, user=user, fault=fault, proc=proc):
                    os.mkdir(self.path("sub"))
                    make()
                    before = state()
                    strace = ["-e", f"inject={fault}"] if fault else []
                    self.assert_refused(self.convert(user=user, proc=proc, strace=strace),
                                        f"Cannot write f.pic.tga: {reason}")
                    self.assertEqual(state(), before)
                    self.assertEqual(self.files("sub"), [])
                    if os.path.isfile(self.path("f.pic.tga")):
                        self.assertEqual(self.read("f.pic.tga"), OLD_OUTPUT)
                    for name in ("f.pic.tga", "sub"):
                        if os.path.lexists(self.path(name)):
                            subprocess.run(["rm", "-rf", self.path(name)], check=True)

    def test_read_only_filesystem(self):
        self.mkdir("ro")
        self.write("ro/f.pic", F_PIC)
        for existing in (False, True):
            with self.subTest(existing=existing):
                if existing:
                    self.write("ro/f.pic.tga", OLD_OUTPUT)
                self.mount("--bind", self.path("ro"), at=self.path("ro"))
                self.mount("-o", "remount,bind,ro", at=self.path("ro"))
                self.assert_refused(self.convert("ro/f.pic"), "Cannot write ro/f.pic.tga: Read-only file system")
                self.assertEqual(self.files("ro"), ["f.pic"] + (["f.pic.tga"] if existing else []))
                subprocess.run(["umount", self.path("ro")], check=True)
                self.mounts.clear()

    def test_links_in_shared_sticky_directories(self):
        # In a sticky directory that everybody may write, root follows a link
        # that another user planted there, to a file of root's, only as the
        # kernel's fs.protected_symlinks allows. Without /proc, or with a
        # /proc that is not the kernel's, the setting cannot be known and is
        # taken to be on. A link of the directory's owner is followed.
        forged = {"protected_symlinks": 0}
        # (fs.protected_symlinks, /proc, owner of the directory, link target exists, followed)
        cases = [(1, True, 0, True, False),
                 (0, True, 0, True, True),
                 (1, True, NOBODY, False, True)]
        if not SANITIZED:  # the sanitizer runtimes need /proc
            cases += [(0, False, 0, True, False), (0, forged, 0, True, False)]
        for setting, proc, dir_owner, exists, followed in cases:
            with self.subTest(protected_symlinks=setting, proc=proc, dir_owner=dir_owner, target_exists=exists):
                def attempt():
                    for name in ("shared", "victim"):
                        subprocess.run(["rm", "-rf", self.path(name)], check=True)
                    self.mkdir("shared", owner=dir_owner, mode=0o1777)
                    if exists:
                        self.write("victim", OLD_OUTPUT)
                    self.write("shared/f.pic", F_PIC)
                    os.symlink(self.path("victim"), self.path("shared/f.pic.tga"))
                    os.chown(self.path("shared/f.pic.tga"), NOBODY, NOBODY, follow_symlinks=False)
                    return self.convert("shared/f.pic", proc=proc)

                result = self.under_settings({"protected_symlinks": setting}, attempt)
                if followed:
                    self.assert_converted(result)
                    self.assertEqual(self.read("victim"), F_TGA)
                else:
                    self.assert_refused(result, "Cannot write shared/f.pic.tga: Permission denied")
                    if exists:
                        self.assertEqual(self.read("victim"), OLD_OUTPUT)
                    else:
                        self.assertFalse(os.path.exists(self.path("victim")))
                self.assertEqual(os.readlink(self.path("shared/f.pic.tga")), self.path("victim"))
                self.assertEqual(self.files("shared"), ["f.pic", "f.pic.tga"])

    def test_files_of_other_users_in_shared_sticky_directories(self):
        # The kernel's fs.protected_regular and fs.protected_fifos: in a
        # sticky directory that everybody (or, at level 2, a group) may
        # write, a file or FIFO is not opened for creating by anyone but its
        # owner and the directory's. root converting there is held to it.
        # (regular level, FIFO level, directory mode, directory owner, kind, refused)
        cases = [
            (1, 0, 0o1777, 0, "file", True),
            (0, 2, 0o1777, 0, "file", False),
            (1, 0, 0o1770, 0, "file", False),
            (2, 0, 0o1770, 0, "file", True),
            (2, 0, 0o0777, 0, "file", False),
            (2, 0, 0o1777, NOBODY, "file", False),
            (0, 1, 0o1777, 0, "fifo", True),
            (2, 0, 0o1777, 0, "fifo", False),
            (0, 1, 0o1770, 0, "fifo", False),
            (0, 2, 0o1770, 0, "fifo", True),
        ]
        for regular, fifos, mode, dir_owner, kind, refused in cases:
            with self.subTest(protected_regular=regular, protected_fifos=fifos, mode=oct(mode),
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
                self.assertEqual(kernel_refuses, refused)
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
                    self.assertEqual(received, b"" if refused else F_TGA)


class ClosedStandardOutput(OutputTest):
    def test_status_into_a_pipe_whose_reader_left(self):
        # A failure's one line cannot be delivered; the status still says
        # the run failed (and a success, which prints nothing, succeeded).
        self.write("f.pic", F_PIC)
        self.mkdir("f.pic.tga")
        self.write("g.pic", F_PIC)
        for input_name, status in (("missing.pic", 1), ("f.pic", 1), ("g.pic", 0)):
            with self.subTest(input=input_name):
                reader, writer = os.pipe()
                os.close(reader)
                try:
                    result = subprocess.run([KELVANE, "--input", input_name], cwd=self.dir, stdout=writer,
                                            stderr=subprocess.PIPE, timeout=60)
                finally:
                    os.close(writer)
                self.assertEqual((result.returncode, result.stderr), (status, b""))
        self.assertEqual(self.files(), ["f.pic", "f.pic.tga", "g.pic", "g.pic.tga"])
        self.assertEqual(self.read("g.pic.tga"), F_TGA)


# Run as another user: turns every new name in DIRECTORY but the input and
# the output (f.pic and f.pic.tga, or the NAMES given) into a symbolic link
# to VICTIM, as fast as it can, for SECONDS.
SWAPPER = r"""
import os, sys, time
directory, victim, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
kept = set(sys.argv[4:] or ["f.pic", "f.pic.tga"]) | {"decoy"}
decoy = os.path.join(directory, "decoy")
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    for entry in os.scandir(directory):
        if entry.name not in kept:
            try:
                os.symlink(victim, decoy)
                os.rename(decoy, entry.path)
            except OSError:
                pass
"""


# Run as another user: makes and removes, as fast as it can, a link at PATH
# to TARGET, for SECONDS.
TOGGLER = r"""
import os, sys, time
path, target, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    try:
        os.symlink(target, path)
        os.unlink(path)
    except OSError:
        pass
"""


class Attacked(OutputTest):
    def test_link_planted_in_a_shared_directory_during_the_run(self):
        # The kernel finds nothing at the output path, then another user's
        # link appears there: root must not follow it any more than the
        # kernel would have. A run counts only when the links were protected
        # all through it.
        self.mkdir("shared", mode=0o1777)
        self.mkdir("private", mode=0o700)
        self.write("shared/f.pic", F_PIC)
        toggler = subprocess.Popen(as_nobody([sys.executable, "-c", TOGGLER, self.path("shared/f.pic.tga"),
                                              self.path("private/planted"), "60"]))

        def attempt():
            # What a run that did not count may have left.
            for name in self.files("private"):
                os.remove(self.path(f"private/{name}"))
            if os.path.isfile(self.path("shared/f.pic.tga")) and not os.path.islink(self.path("shared/f.pic.tga")):
                os.remove(self.path("shared/f.pic.tga"))
            return self.convert("shared/f.pic")
        try:
            for _ in range(600):
                result = self.under_settings({"protected_symlinks": 1}, attempt)
                self.assertIn((result.returncode, result.stdout), [
                    (0, ""), (1, "Cannot write shared/f.pic.tga: Permission denied\n"),
                    (1, "Cannot write shared/f.pic.tga: File exists\n"),
                    (1, "Cannot write shared/f.pic.tga: No such file or directory\n")])
                self.assertEqual(self.files("private"), [])
                if result.returncode == 0 and not os.path.islink(self.path("shared/f.pic.tga")):
                    self.assertEqual(self.read("shared/f.pic.tga"), F_TGA)
        finally:
            toggler.kill()
            toggler.wait()

    def test_no_name_another_user_can_swap_while_root_writes(self):
        # The directory belongs to nobody, who may rename anything in it;
        # root converting there must never write through nobody's links.
        self.mkdir("shared", owner=NOBODY)
        self.write("shared/f.pic", F_PIC)
        self.write("victim", OLD_OUTPUT)
        swapper = subprocess.Popen(as_nobody([sys.executable, "-c", SWAPPER, self.path("shared"),
                                              self.path("victim"), "60"]))
        try:
            for _ in range(100):
                self.assert_converted(self.convert("shared/f.pic"))
                self.assertEqual(self.read("shared/f.pic.tga"), F_TGA)
                os.remove(self.path("shared/f.pic.tga"))
        finally:
            swapper.kill()
            swapper.wait()
        self.assertEqual(self.read("victim"), OLD_OUTPUT)
        self.assertEqual(self.files("shared"), ["f.pic"])

    def test_names_swapped_on_a_filesystem_that_keeps_no_modes(self):
        # On ntfs-3g mounted for all users, every file and directory is open
        # to anybody: another user can rename anything root makes there,
        # hidden files and private directories included. The victim, a file
        # of root's elsewhere, must never change, and what lands at the
        # output path is the picture.
        name = self.distinctive_name()
        fs = self.filesystem("ntfs-3g")
        self.write(f"{fs}/{name}", F_PIC)
        self.write("victim", OLD_OUTPUT)
        os.chmod(self.path("victim"), 0o600)
        output = f"{fs}/{name}.tga"
        swapper = subprocess.Popen(as_nobody([sys.executable, "-c", SWAPPER, self.path(fs), self.path("victim"),
                                              "120", name, name + ".tga"]))
        try:
            time.sleep(0.5)
            # The sanitizer runtimes need /proc.
            for proc, runs in ((True, 150), (False, 0 if SANITIZED else 50)):
                for n in range(runs):
                    # Every other run makes a new file, the others replace it.
                    if n % 2 == 0 and os.path.lexists(self.path(output)):
                        os.remove(self.path(output))
                    result = self.convert(f"{fs}/{name}", proc=proc)
                    self.assertEqual(self.read("victim"), OLD_OUTPUT, (proc, n))
                    self.assertTrue(result.returncode == 0 and result.stdout == "" or
                                    result.returncode == 1 and result.stdout.startswith(f"Cannot write {output}: ")
                                    and result.stdout.count("\n") == 1, (proc, n, result))
                    # Nothing the other user made ends up at the output path
                    # (the next run would write through it).
                    self.assertFalse(os.path.islink(self.path(output)), (proc, n, result))
                    if result.returncode == 0:
                        self.assertEqual(self.read(output), F_TGA, (proc, n))
        finally:
            swapper.kill()
            swapper.wait()
        self.assertEqual(self.read("victim"), OLD_OUTPUT)
        self.assertEqual(self.describe("victim"), (stat.S_IFREG, 0, 0, 0o600, 1))
        # Whatever else is left there is the other user's links.
        for entry in set(self.files(fs)) - {name, name + ".tga"}:
            self.assertTrue(os.path.islink(self.path(f"{fs}/{entry}")), entry)
        self.assert_nothing_in_tmp(name)


class Interrupted(OutputTest):
    """Signals during a write that takes a good part of a second."""

    SIZE = 2000

    @classmethod
    def setUpClass(cls):
        cls.big_pic, cls.big_tga = big_picture(cls.SIZE)

    def setUp(self):
        super().setUp()
        self.write("big.pic", self.big_pic)

    def start(self, preexec=None, command=None):
        return subprocess.Popen(command or [KELVANE, "--input", "big.pic"], cwd=self.dir, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=preexec)

    def assert_old_or_complete(self, old):
        """No file but the input and the output; the output as it was, or complete."""
        names = self.files()
        self.assertIn(names, (["big.pic"], ["big.pic", "big.pic.tga"]))
        if names == ["big.pic", "big.pic.tga"]:
            content = self.read("big.pic.tga")
            self.assertIn(content, (old, self.big_tga), f"{len(content)} bytes")
        else:
            self.assertIsNone(old)

    def test_signals_at_any_moment_leave_no_file_behind(self):
        signals = [signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGALRM, signal.SIGUSR1,
                   signal.SIGPIPE, signal.SIGXCPU, signal.SIGQUIT]
        delays = [0, 0.001, 0.01, 0.05, 0.1, 0.2, 0.4]
        for old in (None, OLD_OUTPUT):
            for n, stop in enumerate(signals * 2):
                delay = delays[n % len(delays)]
                with self.subTest(old=old is not None, signal=stop.name, delay=delay):
                    if old is None:
                        if os.path.exists(self.path("big.pic.tga")):
                            os.remove(self.path("big.pic.tga"))
                    else:
                        self.write("big.pic.tga", old)
                    process = self.start()
                    time.sleep(delay)
                    process.send_signal(stop)
                    process.communicate(timeout=60)
                    self.assertIn(process.returncode, (-stop, 0))
                    self.assert_old_or_complete(old)

    def test_stop_signal_at_once_after_start(self):
        for _ in range(40):
            self.write("big.pic.tga", OLD_OUTPUT)
            process = self.start()
            process.send_signal(signal.SIGTERM)
            process.communicate(timeout=60)
            self.assert_old_or_complete(OLD_OUTPUT)

    def test_file_size_limit_with_sigxfsz_at_its_default_action(self):
        self.write("big.pic.tga", OLD_OUTPUT)

        def limit():
            import resource
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

        out = self.assert_fails_one_line(["--input", "big.pic"], "Cannot write big.pic.tga: File too large (",
                                         ["big.pic", "big.pic.tga"], preexec=limit)
        self.assertIn(f"({1 << 20} of {len(self.big_tga)} bytes written)", out)
        self.assertEqual(self.read("big.pic.tga"), OLD_OUTPUT)

    def test_changes_to_the_old_file_during_the_write_are_kept(self):
        # The mode tightened and a second link made while the picture is
        # being written: the result has the new mode, and both links show it.
        self.write("big.pic.tga", OLD_OUTPUT)
        os.chmod(self.path("big.pic.tga"), 0o644)
        process = self.start()
        time.sleep(0.1)
        os.chmod(self.path("big.pic.tga"), 0o600)
        os.link(self.path("big.pic.tga"), self.path("other.tga"))
        out, err = process.communicate(timeout=60)
        self.assertEqual((process.returncode, out, err), (0, b"", b""))
        self.assertEqual(self.describe("big.pic.tga"), (stat.S_IFREG, 0, 0, 0o600, 2))
        self.assertEqual(self.read("other.tga"), self.big_tga)
        self.assertEqual(self.files(), ["big.pic", "big.pic.tga", "other.tga"])

    def test_ignored_hangup_lets_the_run_finish(self):
        # SIGHUP arrives as the picture starts to be written: in an unnamed
        # file, or, without /proc, in a private directory that a signal
        # handler would remove.
        for proc in (True,) if SANITIZED else (True, False):  # the sanitizer runtimes need /proc
            with self.subTest(proc=proc):
                self.write("big.pic.tga", OLD_OUTPUT)
                process = self.start(preexec=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN),
                                     command=self.command("big.pic", proc=proc,
                                                          strace=["-e", "inject=write:signal=SIGHUP:when=1"]))
                out, err = process.communicate(timeout=60)
                self.assertEqual((process.returncode, out, err), (0, b"", b""))
                self.assertEqual(self.read("big.pic.tga"), self.big_tga)
                self.assertEqual(self.files(), ["big.pic", "big.pic.tga"])

    def test_signal_while_the_picture_is_put_in_place_waits_until_it_is(self):
        # SIGTERM as the picture, made in an unnamed file, is linked under a
        # hidden name to be renamed over the old file next; and as the old
        # file, which has a second link, starts to be rewritten in place. The
        # run ends by the signal, with the complete picture in place.
        for call, second in (("linkat", False), ("pwrite64", True)):
            with self.subTest(call):
                self.write("big.pic.tga", OLD_OUTPUT)
                if second:
                    os.link(self.path("big.pic.tga"), self.path("second.tga"))
                process = self.start(command=self.command(
                    "big.pic", strace=["-e", f"inject={call}:signal=SIGTERM:when=1"]))
                out, err = process.communicate(timeout=60)
                self.assertEqual((process.returncode, out, err), (-signal.SIGTERM, b"", b""))
                self.assertEqual(self.read("big.pic.tga"), self.big_tga)
                self.assertEqual(self.files(), ["big.pic", "big.pic.tga"] + (["second.tga"] if second else []))
                if second:
                    self.assertEqual(os.stat(self.path("second.tga")).st_ino, os.stat(self.path("big.pic.tga")).st_ino)
                    os.remove(self.path("second.tga"))


@unittest.skipIf(SANITIZED, "the sanitizer runtimes need /proc")
class WithoutProc(OutputTest):
    """Without /proc the picture is written inside a private directory beside
    the target, which must not outlive the run."""

    def test_conversions(self):
        # The last row's input name has 247 characters: the private
        # directory's name (a dot, the output's name, a dot, six letters)
        # would be longer than a name may be, and is cut short.
        for case, name in (("new", "f.pic"), ("replaced", "f.pic"), ("second link", "f.pic"), ("new", "n" * 247)):
            with self.subTest(case, name_length=len(name)):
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
                    os.remove(self.path("second.tga"))
                os.remove(self.path(output))
                os.remove(self.path(name))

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
        self.write("f.pic", F_PIC)
        for stop in (signal.SIGTERM, signal.SIGINT, signal.SIGUSR1, signal.SIGRTMIN + 2):
            with self.subTest(signal=signal.strsignal(stop)):
                result = subprocess.run(
                    self.command(proc=False, strace=["-e", f"inject=write:signal={int(stop)}:when=1"]),
                    cwd=self.dir, capture_output=True, text=True, timeout=60,
                    preexec_fn=lambda: signal.signal(stop, signal.SIG_DFL))
                self.assertEqual((result.returncode, result.stdout, result.stderr), (-stop, "", ""))
                self.assertEqual(self.files(), ["f.pic"])

    def test_private_directory_under_a_default_acl(self):
        # A default ACL on the directory gives nobody every right to what is
        # made in it; the private directory still lets nobody in. SIGKILL as
        # the picture starts to be written leaves it there to be looked at.
        self.mkdir("d")
        subprocess.run(["setfacl", "-d", "-m", f"u:{NOBODY}:rwx", self.path("d")], check=True)
        self.write("d/f.pic", F_PIC)
        result = self.convert("d/f.pic", proc=False, strace=["-e", "inject=write:signal=SIGKILL:when=1"])
        self.assertEqual((result.returncode, result.stdout), (-signal.SIGKILL, ""))
        left = [name for name in self.files("d") if name != "f.pic"]
        self.assertEqual(len(left), 1, left)
        self.assertRegex(left[0], r"\A\.f\.pic\.tga\.[A-Za-z0-9]{6}\Z")
        private = self.path(f"d/{left[0]}")
        self.assertTrue(stat.S_ISDIR(os.lstat(private).st_mode), left)
        self.assertTrue(os.path.exists(os.path.join(private, "picture")))
        self.assertEqual(subprocess.run(as_nobody(["ls", self.path("d")]), capture_output=True).returncode, 0)
        # Neither listed nor entered.
        for look in (["ls", private], ["cat", os.path.join(private, "picture")]):
            denied = subprocess.run(as_nobody(look), capture_output=True, text=True)
            self.assertNotEqual(denied.returncode, 0, look)
            self.assertIn("Permission denied", denied.stderr, look)

    def test_filesystems_without_unnamed_files(self):
        # FUSE: no unnamed files, no renames that refuse to replace; on
        # ntfs-3g every directory shows mode 0777, so none is private there.
        name = self.distinctive_name()
        for kind in FUSE:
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
                with self.subTest(kind=kind, case=case):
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
    # is to receive the picture: the old output of another user's, a link
    # to such a file, a link to nothing.
    CASES = {"new": None, "replaced": "OUT", "link to a file": "real.tga", "dangling link": "made.tga"}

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

    def populate_case(self, root, case):
        os.mkdir(os.path.join(root, case))
        with open(os.path.join(root, case, self.name), "wb") as f:
            f.write(F_PIC)
        target = self.CASES[case]
        if target == "OUT":
            self.old_file(os.path.join(root, case, self.out))
        elif target:
            if target == "real.tga":
                self.old_file(os.path.join(root, case, target))
            os.symlink(target, os.path.join(root, case, self.out))

    def test_conversions(self):
        for kind in ("bindfs", "ntfs-3g", "overlay", "xfs", "tmpfs", "fat"):
            # FAT has no symbolic links.
            cases = ["new", "replaced"] if kind == "fat" else list(self.CASES)
            fs = self.filesystem(kind, self.populated(*cases))
            new_mode = self.mode_shown(fs)
            for case in cases:
                with self.subTest(kind=kind, case=case):
                    here = f"{fs}/{case}"
                    target = self.out if self.CASES[case] in (None, "OUT") else self.CASES[case]
                    names = set(self.files(here)) | {target}
                    existed = os.path.lexists(self.path(f"{here}/{target}"))
                    expected = self.attributes(f"{here}/{target}") if existed else \
                        (stat.S_IFREG, 0, 0, new_mode, 1, ())
                    link = os.readlink(self.path(f"{here}/{self.out}")) if target != self.out else None

                    self.assert_converted(self.convert(f"{here}/{self.name}", umask=0o027))
                    self.assertEqual(self.read(f"{here}/{target}"), F_TGA)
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
        for n, (kind, options, used_up) in enumerate(rows):
            with self.subTest(kind=kind, used_up=used_up):
                fs = self.filesystem(kind, self.populated("new", "replaced"), name=f"full{n}", **options)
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

    def test_append_only_directory(self):
        # Nothing can be renamed or removed there: the old file is rewritten
        # in place, and nothing else is left.
        for kind in ("ext4", "xfs"):
            def populate(root):
                for case in ("new", "replaced"):
                    self.populate_case(root, case)
                    subprocess.run(["chattr", "+a", os.path.join(root, case)], check=True)
            fs = self.filesystem(kind, populate)
            for case in ("new", "replaced"):
                with self.subTest(kind=kind, case=case):
                    here = f"{fs}/{case}"
                    expected = (stat.S_IFREG, NOBODY, NOBODY, 0o600, 1, (("user.note", b"kept"),)) \
                        if case == "replaced" else (stat.S_IFREG, 0, 0, 0o644, 1, ())
                    self.assert_converted(self.convert(f"{here}/{self.name}"))
                    self.assertEqual(self.read(f"{here}/{self.out}"), F_TGA)
                    self.assertEqual(self.attributes(f"{here}/{self.out}"), expected)
                    self.assertEqual(self.files(here), sorted([self.name, self.out]))
                    self.assert_nothing_in_tmp(self.name)

    def test_stack_fault_signal_removes_the_hidden_file(self):
        # SIGSTKFLT lands as the picture starts to be written, on filesystems
        # where it is written under a hidden name.
        for kind in FUSE:
            fs = self.filesystem(kind, self.populated("new", "replaced"))
            for case in ("new", "replaced"):
                with self.subTest(kind=kind, case=case):
                    here = f"{fs}/{case}"
                    names = self.files(here)
                    before = self.read(f"{here}/{self.out}") if case == "replaced" else None
                    process = subprocess.run(
                        self.command(f"{here}/{self.name}",
                                     strace=["-e", "trace=write", "-e", "inject=write:signal=SIGSTKFLT:when=1"]),
                        cwd=self.dir, capture_output=True, timeout=60)
                    self.assertEqual((process.returncode, process.stdout), (-signal.SIGSTKFLT, b""))
                    self.assertEqual(self.files(here), names)
                    if before is not None:
                        self.assertEqual(self.read(f"{here}/{self.out}"), before)
                    self.assert_nothing_in_tmp(self.name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
