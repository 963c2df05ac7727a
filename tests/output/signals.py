"""Signals while kelvane writes: what is left when one ends the run, and
that a run that outlives one ends with the picture in place.

Needs root. KELVANE names the program under test.
"""

import os
import resource
import signal
import stat
import subprocess
import time
import unittest

from fixtures import main, KELVANE, OLD_OUTPUT, OutputTest, big_picture, for_build, with_and_without_proc


class Interrupted(OutputTest):
    """Signals during a write that takes a good part of a second."""

    SIZE = 2000

    @classmethod
    def setUpClass(cls):
        cls.big_pic, cls.big_tga = big_picture(cls.SIZE)

    def prepare(self):
        super().prepare()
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
                with self.case(old=old is not None, signal=stop.name, delay=delay):
                    if old is not None:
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
        for proc in with_and_without_proc():
            with self.case(proc=proc):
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
        # run ends by the signal, with the complete picture in place. The
        # portable build renames over no file: it rewrites both in place.
        rows = for_build(linux=(("linkat", False), ("pwrite64", True)),
                         portable=(("pwrite64", False), ("pwrite64", True)))
        for call, second in rows:
            with self.case(call, second_link=second):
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


if __name__ == "__main__":
    main()
