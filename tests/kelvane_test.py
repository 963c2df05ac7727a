"""What every end-to-end test of kelvane shares: the program under test,
the small picture most tests convert and the TGA file it must give, and
KelvaneTest, which runs kelvane in a temporary directory of its own.

KELVANE names the program under test: the CMake tests set it to the
program they built. A script run by hand without it stops with a message
rather than test whatever kelvane is on PATH; KELVANE=installed tests that
one on purpose. KELVANE_SANITIZED is set when it was built with sanitizers,
whose runtime cannot run under a memory limit, under a tracer with its leak
checker, or without /proc. KELVANE_BUILD says which build it is: `linux`
(the default), or `portable`, the build of POSIX.1-2008 calls alone
(-DKELVANE_PORTABLE=ON); CMake sets it for every test. A test whose
expectation differs between the two keeps one per build (for_build) and
checks the one of BUILD.

main() runs a test script's tests and says in its last line what was
skipped (see runner.py).
"""

import contextlib
import ctypes
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import picfile  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner import main  # noqa: E402,F401


def program_under_test():
    """The program KELVANE names, as an absolute path where it is one, since
    the tests run it from directories of their own."""
    named = os.environ.get("KELVANE")
    if not named:
        sys.exit("KELVANE is not set. Name the program to test, as ctest does:\n"
                 "  KELVANE=build/release/kelvane python3 " + " ".join(sys.argv) + "\n"
                 "or test the kelvane on PATH on purpose with KELVANE=installed.")
    if named == "installed":
        found = shutil.which("kelvane")
        if not found:
            sys.exit("KELVANE=installed, but there is no kelvane on PATH.")
        return found
    return os.path.abspath(named) if os.sep in named else named


KELVANE = program_under_test()
SANITIZED = bool(os.environ.get("KELVANE_SANITIZED"))


def build_under_test():
    named = os.environ.get("KELVANE_BUILD") or "linux"
    if named not in ("linux", "portable"):
        sys.exit(f"KELVANE_BUILD={named}: it names the build under test, linux or portable.")
    return named


BUILD = build_under_test()


def for_build(linux, portable):
    """The expectation of the build under test, out of one for each build:
    the Linux build, and the portable one, which makes its pictures in a
    private folder and rewrites every file it replaces in place."""
    return {"linux": linux, "portable": portable}[BUILD]
STRACE = shutil.which("strace")

F_WIDTH, F_HEIGHT, F_PALETTE, F_INDICES = picfile.f_fixture()
F_PIC = picfile.pic_bytes(F_WIDTH, F_HEIGHT, F_PALETTE, F_INDICES)
F_RGB = picfile.expected_rgb(F_PALETTE, F_INDICES)
F_TGA = picfile.expected_tga(F_WIDTH, F_HEIGHT, F_RGB)
OLD_OUTPUT = b"an existing output file"

# The unprivileged user that tests run the program or an attacker as.
NOBODY = 65534


def as_nobody(command):
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *command]


def limits(fsize=None, address_space=None, umask=None, open_files=None):
    """A preexec_fn that sets resource limits and the umask in the child."""
    def apply():
        if fsize is not None:
            # Past the limit a write fails with EFBIG instead of killing the process.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        if open_files is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
        if umask is not None:
            os.umask(umask)
    return apply


def start_with_environment(strings):
    """Starts a sleeping process whose environment is exactly `strings`
    (any bytes but zero, in order; empty ones too) and returns its pid."""
    libc = ctypes.CDLL(None, use_errno=True)
    argv = (ctypes.c_char_p * 3)(b"sleep", b"60", None)
    envp = (ctypes.c_char_p * (len(strings) + 1))(*strings, None)
    pid = os.fork()
    if pid == 0:
        libc.execve(b"/bin/sleep", argv, envp)
        os._exit(127)
    return pid


class KelvaneTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="kelvane-e2e-")
        self.dir = self._dir.name
        self.prepare()

    def tearDown(self):
        self._dir.cleanup()

    def prepare(self):
        """Puts into self.dir what every test of the class, and every case()
        of those tests, starts from."""

    @contextlib.contextmanager
    def case(self, *message, **params):
        """A subTest that runs in a directory of its own, made fresh and
        prepared as the test's own: what one case leaves behind, or fails to
        clean up, never reaches the next."""
        with self.subTest(*message, **params):
            outer = self.dir
            self.dir = tempfile.mkdtemp(prefix="case-", dir=self._dir.name)
            try:
                self.prepare()
                with self.leaving_case():
                    yield
            finally:
                shutil.rmtree(self.dir, ignore_errors=True)
                self.dir = outer

    @contextlib.contextmanager
    def leaving_case(self):
        """Undoes, as a case() ends, what a case may have done outside its
        directory's files."""
        yield

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def files(self):
        return sorted(os.listdir(self.dir))

    def run_kelvane(self, *args, preexec=None, timeout=60, **kwargs):
        result = subprocess.run([KELVANE, *args], cwd=self.dir, capture_output=True, text=True,
                                preexec_fn=preexec, timeout=timeout, **kwargs)
        self.assertEqual(result.stderr, "", "nothing may go to standard error")
        return result

    def assert_fails(self, args, message, files, **kwargs):
        """Status 1, exactly `message` (one line), and exactly `files` left in the directory."""
        result = self.run_kelvane(*args, **kwargs)
        self.assertEqual((result.returncode, result.stdout), (1, message), args)
        self.assertEqual(self.files(), sorted(files), args)
        return result

    def run_traced(self, strace_args, *args, **kwargs):
        """Runs kelvane under strace (its log in `self.trace`, outside the
        directory), to make chosen system calls fail."""
        if not STRACE:
            raise unittest.SkipTest("needs strace")
        self.trace = self.dir + ".trace"
        self.addCleanup(lambda: os.path.exists(self.trace) and os.remove(self.trace))
        environment = dict(os.environ)
        if SANITIZED:
            # The leak checker cannot run under a tracer, and says so on stderr.
            environment["ASAN_OPTIONS"] = ":".join(filter(None, [environment.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        result = subprocess.run([STRACE, "-f", "-o", self.trace, *strace_args, KELVANE, *args], cwd=self.dir,
                                capture_output=True, text=True, timeout=60, env=environment, **kwargs)
        self.assertEqual(result.stderr, "", "nothing may go to standard error")
        return result

    def run_measured(self, *args, preexec=None):
        """Runs kelvane and returns its status, what it printed and its peak
        resident memory in bytes."""
        process = subprocess.Popen([KELVANE, *args], cwd=self.dir, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, preexec_fn=preexec)
        out, err = process.stdout.read(), process.stderr.read()
        process.stdout.close()
        process.stderr.close()
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual(err, "", "nothing may go to standard error")
        return process.returncode, out, usage.ru_maxrss * 1024

    def environ_file(self, name, data):
        """Makes `name` a link to a file in /proc that reports a size of 0
        and holds `data` followed by one zero byte.

        A process's /proc/PID/environ holds its environment strings, each
        followed by a zero byte, so a process whose strings are `data` split
        at its zero bytes holds `data` there, plus the last zero byte."""
        pid = start_with_environment(data.split(b"\0"))

        def stop():
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        self.addCleanup(stop)
        environ = f"/proc/{pid}/environ"
        deadline = time.monotonic() + 10
        while True:
            with open(environ, "rb") as f:
                if f.read() == data + b"\0":
                    break
            self.assertLess(time.monotonic(), deadline, "the environment never appeared")
            time.sleep(0.01)
        info = os.stat(environ)
        self.assertTrue(stat.S_ISREG(info.st_mode))
        self.assertEqual(info.st_size, 0)
        # Through a link, so that the output lands here and not in /proc.
        os.symlink(environ, self.path(name))

    def assert_fails_one_line(self, args, starts_with, files, **kwargs):
        result = self.run_kelvane(*args, **kwargs)
        self.assertEqual(result.returncode, 1, args)
        self.assertTrue(result.stdout.startswith(starts_with), (args, result.stdout))
        self.assertEqual(result.stdout.count("\n"), 1, (args, result.stdout))
        self.assertTrue(result.stdout.endswith("\n"), (args, result.stdout))
        self.assertEqual(self.files(), sorted(files), args)
        return result.stdout
