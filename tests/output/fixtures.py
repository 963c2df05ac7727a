"""What the tests of how the TGA file lands at its path share: OutputTest,
which runs kelvane as root or as an unprivileged user, with or without
/proc, under strace, on filesystems it mounts, and the helpers around it.

Every case checks the status, the one line, the bytes received, what is at
the path afterwards and the exact set of files in each directory involved.
Needs root (mounts, mknod, chown). KELVANE names the program under test.
"""

import contextlib
import errno
import fcntl
import os
import secrets
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from kelvane_test import (BUILD, F_PIC, F_TGA, KELVANE, NOBODY, OLD_OUTPUT, SANITIZED, STRACE, KelvaneTest, as_nobody, main,  # noqa: E402,F401
                          for_build, limits, picfile)


# kelvane's temporary folder is /tmp for these tests, which look there for
# what a run leaves; a test that wants another sets TMPDIR for its run.
os.environ.pop("TMPDIR", None)


def without_proc(command, settings=None):
    """`command` run in a mount namespace of its own where /proc is a tmpfs:
    empty, or holding the /proc/sys/fs `settings` (name: value) that a
    /proc of the kernel's would show."""
    script = "mount -t tmpfs none /proc"
    if settings:
        script += " && mkdir -p /proc/sys/fs"
        script += "".join(f" && echo {value} > /proc/sys/fs/{name}" for name, value in settings.items())
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script + ' && exec "$@"', "sh", *command]


def with_and_without_proc():
    """Whether /proc is there, for cases run both ways: with it, and without
    it where the program can run so (the sanitizer runtimes need /proc)."""
    return (True,) if SANITIZED else (True, False)


def makes_private_folder(proc):
    """Whether a run makes the picture in a private folder (".OUT.XXXXXX"
    holding "picture") rather than in an unnamed file: without /proc (False,
    or a /proc that is not the kernel's); in the portable build, which has
    no unnamed files and never uses /proc, always."""
    return proc is not True or for_build(linux=False, portable=True)


# For tests of what kelvane does without /proc, and nothing else.
runs_without_proc = unittest.skipIf(SANITIZED, "the sanitizer runtimes need /proc")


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
        self.mounts = []
        self.settings_before = {}
        super().setUp()

    def prepare(self):
        # Reachable by the unprivileged user, who owns nothing in it yet.
        os.chmod(self.dir, 0o755)

    def tearDown(self):
        self.unmount_since(0)
        super().tearDown()

    @contextlib.contextmanager
    def leaving_case(self):
        # What a case mounted is unmounted as it ends.
        mounted = len(self.mounts)
        try:
            yield
        finally:
            self.unmount_since(mounted)

    def unmount_since(self, mounted):
        """Unmounts, last first, what was mounted after the first `mounted` mounts."""
        for mount in reversed(self.mounts[mounted:]):
            subprocess.run(["umount", "-l", mount], check=False)
        del self.mounts[mounted:]

    def mount(self, *args, at):
        subprocess.run(["mount", *args, at], check=True)
        if not any(arg.startswith("remount") for arg in args):
            self.mounts.append(at)

    def unmount(self, at):
        """Unmounts what is mounted at `at` now, to look beneath it."""
        subprocess.run(["umount", at], check=True)
        self.mounts.remove(at)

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
        if strace and not STRACE:
            raise unittest.SkipTest("needs strace")
        if strace:
            leaks = []
            if SANITIZED:
                # The leak checker refuses to run under a tracer.
                options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
                leaks = ["-E", "ASAN_OPTIONS=" + options]
            # Nothing of strace's own on standard error, where kelvane must print nothing.
            command = [STRACE, "-f", "--quiet=all", "-o", "/dev/null", *leaks, *strace, *command]
        if user == "nobody":
            command = as_nobody(command)
        if proc is not True:
            command = without_proc(command, proc or None)
        return command

    def convert(self, input_name="f.pic", user="root", umask=0o022, proc=True, strace=(), open_files=None,
                timeout=60, **kwargs):
        result = subprocess.run(self.command(input_name, user, proc, strace), cwd=self.dir, capture_output=True,
                                text=True, preexec_fn=limits(umask=umask, open_files=open_files), timeout=timeout,
                                **kwargs)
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

    def filesystem(self, kind, populate=None, name=None, size="4m", inodes=1000, options=()):
        """Mounts a new filesystem of `kind` on the directory `name` (the kind
        by default) and returns that name; it is unmounted when the test (or
        the case) ends. `populate(path)` puts files on it first: for an
        overlay, into its lower layer, before the mount. bindfs and an
        overlay's upper layer sit on a tmpfs of `size`, so that they too can
        be filled up; bindfs sees the tmpfs NAME.store. `options` are more
        options for a FUSE filesystem."""
        name = name or kind
        if kind in FUSE and not os.path.exists("/dev/fuse"):
            raise unittest.SkipTest("needs FUSE: there is no /dev/fuse")
        tool = {"xfs": "mkfs.xfs", "ext4": "mkfs.ext4", "ntfs-3g": "ntfs-3g", "fat": "fusefat", "bindfs": "bindfs"}
        if kind in tool and not shutil.which(tool[kind]):
            raise unittest.SkipTest(f"needs {tool[kind]}")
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
            self.mount_fuse("ntfs-3g", "-o", "allow_other", *options, image, at=at)
        elif kind == "fat":
            make_image(4, "mkfs.fat")
            self.mount_fuse("fusefat", "-o", "rw+", *options, image, at=at)
        elif kind == "bindfs":
            self.mount_fuse("bindfs", "-o", "allow_other", *options, store, at=at)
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

    def fill(self, name, leave=0):
        """Fills the filesystem that holds the directory `name` with the file
        `name`/filler, until not one more byte fits; then, if `leave` is
        given, frees just the blocks that `leave` bytes need."""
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
            if leave:
                block = os.statvfs(path).f_frsize
                used, needed = -(-os.fstat(fd).st_size // block), -(-leave // block)
                os.ftruncate(fd, (used - needed) * block)
                self.assertEqual(os.statvfs(path).f_bavail, needed)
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
