"""End-to-end tests of how the TGA file lands at its path: what kelvane does
with each kind of thing the output path can name, as root and as an
unprivileged user, and what is left when a signal or a full disk interrupts
it. Every case checks the status, the one line, the bytes received, what is
at the path afterwards and the exact set of files in each directory involved.

Needs root (mounts, mknod, chown). KELVANE names the program under test.
"""

import errno
import os
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from end_to_end import F_PIC, F_TGA, KELVANE, OLD_OUTPUT, SANITIZED, KelvaneTest, limits, picfile  # noqa: E402

NOBODY = 65534


def as_nobody(command):
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *command]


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

    def tearDown(self):
        for mount in reversed(self.mounts):
            subprocess.run(["umount", "-l", mount], check=False)
        super().tearDown()

    def mount(self, *args, at):
        subprocess.run(["mount", *args, at], check=True)
        self.mounts.append(at)

    def protect_links(self):
        """Turns on the kernel's protection of links in shared sticky
        directories (fs.protected_symlinks) for this test."""
        setting = "/proc/sys/fs/protected_symlinks"
        try:
            with open(setting) as f:
                was = f.read().strip()
            with open(setting, "w") as f:
                f.write("1")
        except OSError as error:
            self.skipTest(f"cannot turn on the protection of links: {error}")

        def restore():
            with open(setting, "w") as f:
                f.write(was)
        self.addCleanup(restore)

    def mkdir(self, name, owner=None, mode=0o755):
        os.mkdir(self.path(name))
        os.chmod(self.path(name), mode)
        if owner is not None:
            os.chown(self.path(name), owner, owner)

    def files(self, name="."):
        return sorted(os.listdir(self.path(name)))

    def convert(self, input_name="f.pic", user="root", umask=0o022, **kwargs):
        command = [KELVANE, "--input", input_name]
        if user == "nobody":
            command = as_nobody(command)
        result = subprocess.run(command, cwd=self.dir, capture_output=True, text=True,
                                preexec_fn=limits(umask=umask), timeout=60, **kwargs)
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


class NewFile(OutputTest):
    def test_mode_is_0666_less_the_umask(self):
        for user, umask, mode in (("root", 0o022, 0o644), ("nobody", 0o027, 0o640), ("nobody", 0o222, 0o444)):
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
        for target in ("elsewhere/new.tga", self.path("elsewhere/new.tga")):
            with self.subTest(target=target):
                os.symlink(target, self.path("f.pic.tga"))
                self.assert_converted(self.convert())
                self.assertEqual(os.readlink(self.path("f.pic.tga")), target)
                self.assertEqual(self.read("elsewhere/new.tga"), F_TGA)
                self.assertEqual(self.describe("elsewhere/new.tga"), (stat.S_IFREG, 0, 0, 0o644, 1))
                self.assertEqual(self.files(), ["elsewhere", "f.pic", "f.pic.tga"])
                self.assertEqual(self.files("elsewhere"), ["new.tga"])
                os.remove(self.path("f.pic.tga"))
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

    def old_output(self, name="f.pic.tga", owner=NOBODY, mode=0o640):
        self.write(name, OLD_OUTPUT)
        os.chown(self.path(name), owner, owner)
        os.chmod(self.path(name), mode)
        os.setxattr(self.path(name), "user.note", b"kept")
        subprocess.run(["setfacl", "-m", "u:1234:r", self.path(name)], check=True)
        os.chmod(self.path(name), mode)
        return self.identity(name)

    def identity(self, name):
        path = self.path(name)
        return (self.describe(name), os.getxattr(path, "user.note"),
                os.getxattr(path, "system.posix_acl_access"))

    def test_replaced_file_keeps_owner_group_mode_and_attributes(self):
        # root replacing a file of another user's, directly and through a link
        # into another directory; as the only link, and beside a second one.
        self.mkdir("elsewhere")
        cases = [("f.pic.tga", None, None), ("elsewhere/kept.tga", "elsewhere/kept.tga", None),
                 ("f.pic.tga", None, "second.tga"), ("elsewhere/kept.tga", "elsewhere/kept.tga", "elsewhere/second.tga")]
        for target, link, second in cases:
            with self.subTest(target=target, second=second):
                before = self.old_output(target)
                if link:
                    os.symlink(link, self.path("f.pic.tga"))
                if second:
                    os.link(self.path(target), self.path(second))
                self.assert_converted(self.convert())
                self.assertEqual(self.read(target), F_TGA)
                self.assertEqual(self.identity(target), before if not second else
                                 ((*before[0][:4], 2), *before[1:]))
                if second:
                    self.assertEqual(self.read(second), F_TGA)
                if link:
                    self.assertEqual(os.readlink(self.path("f.pic.tga")), link)
                expected = {"f.pic", "f.pic.tga", "elsewhere"} | ({second} if second and "/" not in second else set())
                self.assertEqual(self.files(), sorted(expected))
                self.assertEqual(self.files("elsewhere"),
                                 sorted(n.split("/")[1] for n in (target, second) if n and n.startswith("elsewhere/")))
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


class Streams(OutputTest):
    def setUp(self):
        super().setUp()
        self.write("f.pic", F_PIC)

    def read_fifo(self, name, into, limit=None):
        with open(self.path(name), "rb") as f:
            into.append(f.read(limit) if limit else f.read())

    def test_fifo_is_written_into(self):
        for link in (False, True):
            with self.subTest(through_link=link):
                os.mkfifo(self.path("pipe"))
                os.symlink("pipe", self.path("f.pic.tga")) if link else os.rename(self.path("pipe"), self.path("f.pic.tga"))
                received = []
                reader = threading.Thread(target=self.read_fifo, args=("f.pic.tga", received), daemon=True)
                reader.start()
                self.assert_converted(self.convert())
                reader.join(timeout=10)
                self.assertEqual(received, [F_TGA])
                self.assertTrue(stat.S_ISFIFO(os.stat(self.path("f.pic.tga")).st_mode))
                self.assertEqual(self.files(), ["f.pic", "f.pic.tga"] + (["pipe"] if link else []))
                for name in ("f.pic.tga", "pipe"):
                    if os.path.lexists(self.path(name)):
                        os.remove(self.path(name))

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

        cases = [
            (link_loop, "root", "Too many levels of symbolic links"),
            (link_to_directory, "root", "Is a directory"),
            (link_into_missing_directory, "root", "No such file or directory"),
            (file_of_roots, "nobody", "Permission denied"),
            (lambda: None, "nobody", "Permission denied"),  # no file, and a directory of root's
        ]
        for make, user, reason in cases:
            with self.subTest(make.__name__ if make.__name__ != "<lambda>" else "new file", user=user):
                os.mkdir(self.path("sub"))
                make()
                before = {n: os.lstat(self.path(n)) for n in self.files()}
                self.assert_refused(self.convert(user=user), f"Cannot write f.pic.tga: {reason}")
                self.assertEqual({n: os.lstat(self.path(n)) for n in self.files()}, before)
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

    def test_link_the_kernel_refuses_to_follow(self):
        # In a sticky world-writable directory, root does not follow a link
        # that another user planted there to a file of root's.
        self.protect_links()
        self.mkdir("shared", mode=0o1777)
        self.write("victim", OLD_OUTPUT)
        self.write("shared/f.pic", F_PIC)
        os.symlink(self.path("victim"), self.path("shared/f.pic.tga"))
        os.chown(self.path("shared/f.pic.tga"), NOBODY, NOBODY, follow_symlinks=False)
        self.assert_refused(self.convert("shared/f.pic"), "Cannot write shared/f.pic.tga: Permission denied")
        self.assertEqual(self.read("victim"), OLD_OUTPUT)
        self.assertEqual(self.files("shared"), ["f.pic", "f.pic.tga"])


# Run as another user: turns every new name in DIRECTORY but the input and
# the output into a symbolic link to VICTIM, as fast as it can, for SECONDS.
SWAPPER = r"""
import os, sys, time
directory, victim, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
decoy = os.path.join(directory, "decoy")
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    for entry in os.scandir(directory):
        if entry.name not in ("f.pic", "f.pic.tga", "decoy"):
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
        # kernel would have.
        self.protect_links()
        self.mkdir("shared", mode=0o1777)
        self.mkdir("private", mode=0o700)
        self.write("shared/f.pic", F_PIC)
        toggler = subprocess.Popen(as_nobody([sys.executable, "-c", TOGGLER, self.path("shared/f.pic.tga"),
                                              self.path("private/planted"), "60"]))
        try:
            for _ in range(600):
                result = self.convert("shared/f.pic")
                self.assertIn((result.returncode, result.stdout), [
                    (0, ""), (1, "Cannot write shared/f.pic.tga: Permission denied\n"),
                    (1, "Cannot write shared/f.pic.tga: File exists\n"),
                    (1, "Cannot write shared/f.pic.tga: No such file or directory\n")])
                self.assertEqual(self.files("private"), [])
                if result.returncode == 0 and not os.path.islink(self.path("shared/f.pic.tga")):
                    self.assertEqual(self.read("shared/f.pic.tga"), F_TGA)
                    os.remove(self.path("shared/f.pic.tga"))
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
        self.write("big.pic.tga", OLD_OUTPUT)
        process = self.start(preexec=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        time.sleep(0.1)
        process.send_signal(signal.SIGHUP)
        out, err = process.communicate(timeout=60)
        self.assertEqual((process.returncode, out, err), (0, b"", b""))
        self.assertEqual(self.read("big.pic.tga"), self.big_tga)
        self.assertEqual(self.files(), ["big.pic", "big.pic.tga"])


@unittest.skipIf(SANITIZED, "the sanitizer runtimes need /proc")
class WithoutProc(OutputTest):
    """Without /proc the picture is written inside a private directory beside
    the target, which must not outlive the run."""

    def kelvane_without_proc(self, *args, user="root"):
        command = [KELVANE, *args]
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs none /proc && exec "$@"', "sh",
                *(as_nobody(command) if user == "nobody" else command)]

    def test_conversions(self):
        self.write("f.pic", F_PIC)
        for case in ("new", "replaced", "second link"):
            with self.subTest(case):
                if case != "new":
                    self.write("f.pic.tga", OLD_OUTPUT)
                    os.chmod(self.path("f.pic.tga"), 0o600)
                if case == "second link":
                    os.link(self.path("f.pic.tga"), self.path("second.tga"))
                result = subprocess.run(self.kelvane_without_proc("--input", "f.pic"), cwd=self.dir,
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
                self.assertEqual(self.read("f.pic.tga"), F_TGA)
                self.assertEqual(self.describe("f.pic.tga")[3], 0o644 if case == "new" else 0o600)
                self.assertEqual(self.files(), ["f.pic", "f.pic.tga"] + (["second.tga"] if case == "second link" else []))
                if case == "second link":
                    self.assertEqual(self.read("second.tga"), F_TGA)
                os.remove(self.path("f.pic.tga"))

    def test_unprivileged_user_under_umask_0222(self):
        os.chown(self.dir, NOBODY, NOBODY)
        self.write("f.pic", F_PIC)
        result = subprocess.run(self.kelvane_without_proc("--input", "f.pic", user="nobody"), cwd=self.dir,
                                capture_output=True, text=True, timeout=60, preexec_fn=limits(umask=0o222))
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        self.assertEqual(self.read("f.pic.tga"), F_TGA)
        self.assertEqual(self.describe("f.pic.tga"), (stat.S_IFREG, NOBODY, NOBODY, 0o444, 1))
        self.assertEqual(self.files(), ["f.pic", "f.pic.tga"])

    def test_stop_signal_removes_the_private_directory(self):
        big_pic, big_tga = big_picture(2000)
        self.write("big.pic", big_pic)
        for stop in (signal.SIGTERM, signal.SIGINT, signal.SIGUSR1):
            with self.subTest(signal=stop.name):
                process = subprocess.Popen(self.kelvane_without_proc("--input", "big.pic"), cwd=self.dir,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                deadline = time.monotonic() + 30
                while not any(name.startswith(".big.pic.tga.") for name in self.files()):
                    self.assertLess(time.monotonic(), deadline, "no private directory appeared")
                    self.assertIsNone(process.poll(), "finished before it could be stopped")
                    time.sleep(0.001)
                process.send_signal(stop)
                process.communicate(timeout=30)
                self.assertEqual(process.returncode, -stop)
                self.assertEqual(self.files(), ["big.pic"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
