"""End-to-end tests: run the built kelvane in a temporary directory and check
what it prints, its exit status and the files it leaves behind.

KELVANE names the program under test. KELVANE_SANITIZED is set when it was
built with sanitizers, whose runtime cannot run under a memory limit. What
these tests share with the others is in kelvane_test.py.
"""

import os
import re
import stat
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvane_test import (F_HEIGHT, F_INDICES, F_PALETTE, F_PIC, F_RGB, F_TGA, F_WIDTH,  # noqa: E402
                          OLD_OUTPUT, SANITIZED, STRACE, KelvaneTest, for_build, limits, main, picfile)

USAGE = "kelvane --input INPUT [--output OUTPUT]\n"
NOT_PIC = "The specified file is not a valid PIC image\n"
UNEXPECTED = "Unexpected argument '{}': kelvane converts one file, the one given with --input\n"


class CommandLine(KelvaneTest):
    def setUp(self):
        super().setUp()
        # A named pipe with no writer: opening it would hang, so these runs
        # prove that the input is never opened.
        os.mkfifo(self.path("a.pic"))

    def test_usage_line(self):
        for args in ([], ["--help"], ["--h"], ["--help", "--input", "a.pic"], ["--input=a.pic", "--he"],
                     ["a.pic"], ["--", "--input", "a.pic"], ["--help", "--input", "a.pic", "b.pic"]):
            with self.subTest(args=args):
                self.assert_fails(args, USAGE, ["a.pic"], timeout=10)

    def test_rejected_command_lines_print_the_parser_message(self):
        for args in (["--output", "x"], ["--Input", "a.pic"], ["-h"], ["-i", "a.pic"], ["--input"],
                     ["--input="], ["--help="], ["--help=x"], ["--input", "a.pic", "--input", "b"],
                     ["--help", "--help"]):
            with self.subTest(args=args):
                out = self.assert_fails_one_line(args, "", ["a.pic"], timeout=10)
                self.assertNotEqual(out, USAGE)
                self.assertGreater(len(out.strip()), 0)

    def test_unknown_option_message(self):
        self.assert_fails(["--output", "x"], "unrecognised option '--output'\n", ["a.pic"], timeout=10)

    def test_operands_beside_input_are_refused(self):
        # "kelvane --input *.pic" must not convert the first file and report success.
        cases = [
            (["--input", "a.pic", "b.pic"], "b.pic"),
            (["b.pic", "--input", "a.pic"], "b.pic"),
            (["--input=a.pic", "b.pic", "c.pic"], "b.pic"),
            (["--input", "a.pic", "--", "b.pic"], "b.pic"),
            (["--input", "a.pic", "--", "--input"], "--input"),
            (["--input", "a.pic", "--", "--"], "--"),
        ]
        for args, operand in cases:
            with self.subTest(args=args):
                self.assert_fails(args, UNEXPECTED.format(operand), ["a.pic"], timeout=10)

    def test_messages_show_control_characters_as_escapes(self):
        # Each message stays one line: control characters in the names it
        # quotes are escaped, and so is a backslash, so that the escapes
        # read back; spaces and non-ASCII letters are not.
        self.write("f\n\t.pic", F_PIC)
        os.mkdir(self.path("f\n\t.pic.tga"))
        # An output name that leads back to the input.
        self.write("g\x01\n.pic", F_PIC)
        os.symlink("g\x01\n.pic", self.path("g\x01\n.pic.tga"))
        cases = [
            (["--input", "a.pic", "b\n.pic"], UNEXPECTED.format("b\\n.pic")),
            (["--input", "a.pic", "\x1b[31m\x7f\x01\r"], UNEXPECTED.format("\\x1b[31m\\x7f\\x01\\r")),
            (["--input", "a.pic", "é \\x41 b"], UNEXPECTED.format("é \\\\x41 b")),
            # The edges of the control characters: 0x1f is one, 0x20 and 0x7e are not.
            (["--input", "a.pic", "\x1e\x1f ~"], UNEXPECTED.format("\\x1e\\x1f ~")),
            (["--out\tput\n"], "unrecognised option '--out\\tput\\n'\n"),
            (["--input", "f\n\t.pic"], "Cannot write f\\n\\t.pic.tga: Is a directory\n"),
            (["--input", "g\x01\n.pic"], "Cannot write g\\x01\\n.pic.tga: it is the input file\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_fails([arg.encode() for arg in args], message,
                                  ["a.pic", "f\n\t.pic", "f\n\t.pic.tga", "g\x01\n.pic", "g\x01\n.pic.tga"],
                                  timeout=10, encoding="utf-8")
        self.assertEqual(self.read("g\x01\n.pic"), F_PIC)


class Conversion(KelvaneTest):
    def test_converts_with_every_spelling_of_input(self):
        for args in (["--input", "f.pic"], ["--input=f.pic"], ["--inp", "f.pic"], ["--input", "f.pic", "--"]):
            with self.subTest(args=args):
                self.write("f.pic", F_PIC)
                result = self.run_kelvane(*args)
                self.assertEqual((result.returncode, result.stdout), (0, ""))
                self.assertEqual(self.read("f.pic.tga"), F_TGA)
                self.assertEqual(self.files(), ["f.pic", "f.pic.tga"])
                os.remove(self.path("f.pic.tga"))

    def test_output_name_is_input_plus_tga(self):
        os.mkdir(self.path("sub"))
        self.write("sub/x", F_PIC)
        self.assertEqual(self.run_kelvane("--input", "sub/x").returncode, 0)
        self.assertEqual(self.read("sub/x.tga"), F_TGA)
        self.assertEqual(sorted(os.listdir(self.path("sub"))), ["x", "x.tga"])

    def test_output_name_at_the_length_limit(self):
        # 251 characters with ".tga": the longest name a file may have is 255.
        name = "n" * 247
        self.write(name, F_PIC)
        self.assertEqual(self.run_kelvane("--input", name).returncode, 0)
        self.assertEqual(self.read(name + ".tga"), F_TGA)
        self.assertEqual(self.files(), [name, name + ".tga"])

    def test_independent_reader_sees_the_picture_upright(self):
        from PIL import Image
        self.write("f.pic", F_PIC)
        self.assertEqual(self.run_kelvane("--input", "f.pic").returncode, 0)
        with Image.open(self.path("f.pic.tga")) as image:
            self.assertEqual(image.format, "TGA")
            self.assertEqual(image.size, (F_WIDTH, F_HEIGHT))
            self.assertEqual(image.convert("RGB").tobytes(), F_RGB)
            self.assertEqual(image.getpixel((1, 1)), (255, 0, 0))    # top of the F
            self.assertEqual(image.getpixel((5, 6)), (0, 255, 0))    # bottom right dot

    def test_header_fields_and_extra_bytes(self):
        # Width 300, unused header bytes all set, index 255, bytes after the last index.
        palette = [(n, 255 - n, n // 2) for n in range(256)]
        indices = bytes(n % 256 for n in range(600))
        data = bytearray(picfile.pic_bytes(300, 2, palette, indices))
        data[0:4] = b"\xff" * 4
        data[10:72] = b"\xee" * 62
        data[840:848] = b"\xdd" * 8
        self.write("w.pic", bytes(data) + b"trailing bytes")
        self.assertEqual(self.run_kelvane("--input", "w.pic").returncode, 0)
        self.assertEqual(self.read("w.pic.tga"),
                         picfile.expected_tga(300, 2, picfile.expected_rgb(palette, indices)))

    def test_existing_output_is_replaced_and_keeps_its_mode(self):
        self.write("f.pic", F_PIC)
        self.write("f.pic.tga", OLD_OUTPUT)
        os.chmod(self.path("f.pic.tga"), 0o604)
        self.assertEqual(self.run_kelvane("--input", "f.pic").returncode, 0)
        self.assertEqual(self.read("f.pic.tga"), F_TGA)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("f.pic.tga")).st_mode), 0o604)

    def test_output_that_is_a_symbolic_link_is_written_through(self):
        os.mkdir(self.path("elsewhere"))
        self.write("elsewhere/kept.tga", OLD_OUTPUT)
        self.write("f.pic", F_PIC)
        os.symlink("elsewhere/kept.tga", self.path("f.pic.tga"))
        self.assertEqual(self.run_kelvane("--input", "f.pic").returncode, 0)
        self.assertEqual(os.readlink(self.path("f.pic.tga")), "elsewhere/kept.tga")
        self.assertEqual(self.read("elsewhere/kept.tga"), F_TGA)
        self.assertEqual(os.listdir(self.path("elsewhere")), ["kept.tga"])

    def test_new_output_gets_the_umask_mode(self):
        self.write("f.pic", F_PIC)
        self.assertEqual(self.run_kelvane("--input", "f.pic", preexec=limits(umask=0o027)).returncode, 0)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("f.pic.tga")).st_mode), 0o640)

    def test_named_pipe_input_converts(self):
        os.mkfifo(self.path("p.pic"))
        writer = threading.Thread(target=self.write, args=("p.pic", F_PIC))
        writer.start()
        result = self.run_kelvane("--input", "p.pic")
        writer.join()
        self.assertEqual((result.returncode, result.stdout), (0, ""))
        self.assertEqual(self.read("p.pic.tga"), F_TGA)

    def test_file_that_reports_too_small_a_size_converts(self):
        # Files in /proc report a size of 0 whatever they hold.
        self.environ_file("env.pic", F_PIC)
        result = self.run_kelvane("--input", "env.pic")
        self.assertEqual((result.returncode, result.stdout), (0, ""))
        self.assertEqual(self.read("env.pic.tga"), F_TGA)


class BadInput(KelvaneTest):
    def test_not_a_pic_image(self):
        cases = {
            "swapped magic": picfile.pic_bytes(F_WIDTH, F_HEIGHT, F_PALETTE, F_INDICES, magic=b"\x95\x00"),
            "empty file": b"",
            "ends inside the header": F_PIC[:847],
            "text": b"hello\n",
        }
        for name, data in cases.items():
            with self.subTest(name):
                self.write("x.pic", data)
                self.write("x.pic.tga", OLD_OUTPUT)
                self.assert_fails(["--input", "x.pic"], NOT_PIC, ["x.pic", "x.pic.tga"])
                self.assertEqual(self.read("x.pic.tga"), OLD_OUTPUT)

    def test_input_that_cannot_be_opened_or_read(self):
        os.mkdir(self.path("dir.pic"))
        self.assert_fails(["--input", "missing.pic"],
                          "The specified file cannot be opened: No such file or directory\n", ["dir.pic"])
        self.assert_fails(["--input", "dir.pic"],
                          "The specified file cannot be read: Is a directory\n", ["dir.pic"])

    @unittest.skipUnless(STRACE, "needs strace")
    def test_read_error_keeps_its_reason(self):
        # The input is read in two steps, the header and then the indices;
        # strace makes one of them fail. -P counts only the reads of the input.
        # (which read fails: 1 the header, 2 the indices; the error; the bytes
        # that read asks for; status and message)
        cannot_read = "The specified file cannot be read: {}\n"
        cases = [
            (1, "ESTALE", 848, 1, cannot_read.format("Stale file handle")),
            (2, "ESTALE", 42, 1, cannot_read.format("Stale file handle")),
            (2, "EIO", 42, 1, cannot_read.format("Input/output error")),
            # An interrupted read is tried again.
            (2, "EINTR", 42, 0, ""),
        ]
        self.write("r.pic", F_PIC)
        for when, error, asked, status, message in cases:
            with self.subTest(when=when, error=error):
                result = self.run_traced(["-P", os.path.realpath(self.path("r.pic")), "-e", "trace=read",
                                          "-e", f"inject=read:error={error}:when={when}"], "--input", "r.pic")
                self.assertEqual((result.returncode, result.stdout), (status, message))
                with open(self.trace) as log:
                    injected = [line for line in log if "(INJECTED)" in line]
                self.assertEqual(len(injected), 1, injected)
                self.assertRegex(injected[0], rf"read\(\d+, 0x[0-9a-f]+, {asked}\) += -1 {error} ")
                if status == 0:
                    self.assertEqual(self.read("r.pic.tga"), F_TGA)
                    os.remove(self.path("r.pic.tga"))
                self.assertEqual(self.files(), ["r.pic"])

    def test_truncated_pixel_data(self):
        # (name, bytes, file size when the file is extended with zeros, or
        # IN_PROC for a file in /proc that reports a size of 0, expected, found)
        IN_PROC = "in /proc"
        cases = [
            ("one index short", F_PIC[:-1], None, 42, 41),
            ("header only", F_PIC[:848], None, 42, 0),
            # Files that claim 65535 x 65535: the claimed 12.9 GB is never reserved,
            # which the memory limit below would otherwise turn into a different failure.
            ("huge claim", picfile.pic_bytes(65535, 65535, F_PALETTE, bytes(52)), None, 65535 * 65535, 52),
            ("huge claim, big sparse file", picfile.pic_bytes(65535, 65535, F_PALETTE, b""), 848 + (32 << 20),
             65535 * 65535, 32 << 20),
            # Size 0, less than the header that has been read: no bytes are left
            # to cover the claim (the zero byte that ends the environment is the 53rd).
            ("huge claim, file of size 0", picfile.pic_bytes(65535, 65535, F_PALETTE, bytes(52)), IN_PROC,
             65535 * 65535, 53),
        ]
        for name, data, size, expected, found in cases:
            with self.subTest(name):
                if os.path.lexists(self.path("t.pic")):
                    os.remove(self.path("t.pic"))
                if size == IN_PROC:
                    self.environ_file("t.pic", data)
                else:
                    with open(self.path("t.pic"), "wb") as f:
                        f.write(data)
                        if size is not None:
                            f.truncate(size)
                self.assert_fails(["--input", "t.pic"],
                                  f"The specified file is truncated: expected {expected} pixel bytes, found {found}\n",
                                  ["t.pic"], preexec=None if SANITIZED else limits(address_space=512 << 20))

    def test_truncated_named_pipe(self):
        cases = [
            ("two indices short", F_PIC[:-2], 42, 40),
            # The claim arrives through a pipe: the buffer only grows with what is read.
            ("huge claim", picfile.pic_bytes(65535, 65535, F_PALETTE, bytes(52)), 65535 * 65535, 52),
        ]
        os.mkfifo(self.path("p.pic"))
        for name, data, expected, found in cases:
            with self.subTest(name):
                writer = threading.Thread(target=self.write, args=("p.pic", data))
                writer.start()
                self.assert_fails(["--input", "p.pic"],
                                  f"The specified file is truncated: expected {expected} pixel bytes, found {found}\n",
                                  ["p.pic"], preexec=None if SANITIZED else limits(address_space=512 << 20))
                writer.join()

    def test_empty_image_writes_nothing(self):
        for width, height in ((0, 0), (0, 7), (7, 0)):
            with self.subTest(size=(width, height)):
                self.write("e.pic", picfile.pic_bytes(width, height, F_PALETTE, b""))
                self.write("e.pic.tga", OLD_OUTPUT)
                self.assert_fails(["--input", "e.pic"],
                                  f"The specified file holds an empty image ({width} x {height}): nothing to write\n",
                                  ["e.pic", "e.pic.tga"])
                self.assertEqual(self.read("e.pic.tga"), OLD_OUTPUT)

    @unittest.skipIf(SANITIZED, "sanitizer runtimes need more address space")
    def test_buffer_that_cannot_be_reserved(self):
        # A sparse file that really holds 30000 x 20000 indices; the 1.8 GB
        # pixel buffer does not fit under a 512 MiB address-space limit.
        with open(self.path("big.pic"), "wb") as f:
            f.write(picfile.pic_bytes(30000, 20000, F_PALETTE, b""))
            f.truncate(848 + 30000 * 20000)
        self.assert_fails(["--input", "big.pic"], "Not enough memory for a 30000 x 20000 image\n", ["big.pic"],
                          preexec=limits(address_space=512 << 20))

    @unittest.skipIf(SANITIZED, "sanitizer runtimes need more address space")
    def test_every_allocation_while_reading_gives_the_memory_message(self):
        # Between a limit too low for the pixel buffer and one that lets the
        # run through, there is a band in which the buffer fits but the next
        # allocation (the read block) does not. Bisect down to the edge of the
        # memory message, in steps narrower than that band: just above the
        # edge the read has to get through. The portable build's output step
        # takes a little memory of its own after the read (its list of
        # signals, its names): there the band ends in its own message.
        width, height = 3000, 2000
        with open(self.path("m.pic"), "wb") as f:
            f.write(picfile.pic_bytes(width, height, F_PALETTE, b""))
            f.truncate(848 + width * height)
        message = f"Not enough memory for a {width} x {height} image\n"

        through = [(0, "")] + for_build(linux=[], portable=[(1, "Cannot write m.pic.tga: Cannot allocate memory\n")])

        def run(limit):
            result = self.run_kelvane("--input", "m.pic", preexec=limits(address_space=limit))
            return result.returncode, result.stdout

        low, high = 3 * width * height, 3 * width * height + (32 << 20)
        self.assertEqual(run(low), (1, message))
        self.assertEqual(run(high), (0, ""))
        while high - low > 64 << 10:
            middle = (low + high) // 2
            outcome = run(middle)
            if outcome == (1, message):
                low = middle
            else:
                self.assertIn(outcome, through, f"address space limit {middle}")
                high = middle


class Memory(KelvaneTest):
    @unittest.skipIf(SANITIZED, "sanitizer runtimes need more address space and memory")
    def test_pixel_buffer_is_never_larger_than_the_picture(self):
        # 8192 x 8193: 3 x w x h is 24 KiB past 192 MiB. Read through a pipe,
        # the buffer grows from one read block's pixels (768 KiB), doubling,
        # and is 192 MiB when the last indices come: growing it to 3 x w x h
        # needs 384 MiB of address space while it is copied, growing it past
        # the picture to 384 MiB would need 576 MiB; the limit lies between.
        # A file that says it holds every index gets the whole buffer at
        # once: about 3 x w x h resident, where growing it as from a pipe
        # would have 384 MiB resident during that copy.
        width, height = 8192, 8193
        picture = 3 * width * height
        header = picfile.pic_bytes(width, height, F_PALETTE, b"")
        # (input, peak resident memory allowed)
        cases = [
            ("file", picture * 3 // 2),
            ("pipe", 2 * picture + (48 << 20)),
        ]
        os.mkdir(self.path("m.pic.tga"))  # the write fails at once: only the read is measured
        for source, resident in cases:
            with self.subTest(source):
                writer = None
                if source == "file":
                    with open(self.path("m.pic"), "wb") as f:
                        f.write(header)
                        f.truncate(len(header) + width * height)
                else:
                    os.mkfifo(self.path("m.pic"))
                    writer = threading.Thread(target=self.feed, args=("m.pic", header, width * height), daemon=True)
                    writer.start()
                status, out, peak = self.run_measured("--input", "m.pic", preexec=limits(address_space=480 << 20))
                if writer is not None:
                    writer.join(timeout=60)
                os.remove(self.path("m.pic"))
                self.assertEqual((status, out), (1, "Cannot write m.pic.tga: Is a directory\n"))
                self.assertLess(peak, resident, f"peak resident memory {peak >> 20} MiB")

    def feed(self, name, header, zeros):
        """Writes `header` and then `zeros` zero bytes into the FIFO `name`."""
        try:
            with open(self.path(name), "wb") as f:
                f.write(header)
                block = bytes(1 << 20)
                while zeros > 0:
                    zeros -= f.write(block[:zeros])
        except BrokenPipeError:
            pass


class WriteFailures(KelvaneTest):
    def setUp(self):
        super().setUp()
        self.write("f.pic", F_PIC)

    def test_write_that_fails_part_way_keeps_the_old_output(self):
        # Large enough that the write fails after SOIL has written part of it.
        width, height = 200, 100
        indices = bytes((x + y) % 3 for y in range(height) for x in range(width))
        self.write("big.pic", picfile.pic_bytes(width, height, F_PALETTE, indices))
        self.write("big.pic.tga", OLD_OUTPUT)
        limit = 4096
        out = self.assert_fails_one_line(["--input", "big.pic"], "Cannot write big.pic.tga: File too large",
                                         ["big.pic", "big.pic.tga", "f.pic"], preexec=limits(fsize=limit))
        self.assertIn(f"({limit} of {18 + 3 * width * height} bytes written)", out)
        self.assertEqual(self.read("big.pic.tga"), OLD_OUTPUT)

    def test_image_beyond_soil_limit_goes_through_the_own_writer(self):
        # 65535 x 10923 pixels: the buffer is past the 2,147,483,647 bytes that
        # SOIL can address, so only the own writer can write it; it stops at
        # the file size limit part way through and says how far it got.
        width, height = 65535, 10923
        expected = 18 + 3 * width * height
        self.assertGreater(3 * width * height, 2**31 - 1)
        with open(self.path("huge.pic"), "wb") as f:
            f.write(picfile.pic_bytes(width, height, F_PALETTE, b""))
            f.truncate(848 + width * height)
        self.write("huge.pic.tga", OLD_OUTPUT)
        limit = 3 << 20
        self.assert_fails(["--input", "huge.pic"],
                          f"Cannot write huge.pic.tga: File too large ({limit} of {expected} bytes written)\n",
                          ["f.pic", "huge.pic", "huge.pic.tga"], preexec=limits(fsize=limit), timeout=300)
        self.assertEqual(self.read("huge.pic.tga"), OLD_OUTPUT)

    def test_output_path_is_a_directory(self):
        os.mkdir(self.path("f.pic.tga"))
        self.assert_fails(["--input", "f.pic"], "Cannot write f.pic.tga: Is a directory\n", ["f.pic", "f.pic.tga"])
        self.assertEqual(os.listdir(self.path("f.pic.tga")), [])

    def test_output_directory_that_cannot_hold_files(self):
        # /dev/fd/N names a descriptor; no file can be created beside it, even by root.
        read_end, write_end = os.pipe()
        os.write(write_end, F_PIC)
        os.close(write_end)
        try:
            out = self.assert_fails_one_line(["--input", f"/dev/fd/{read_end}"], f"Cannot write /dev/fd/{read_end}.tga: ",
                                             ["f.pic"], pass_fds=(read_end,))
        finally:
            os.close(read_end)
        self.assertNotIn("bytes written", out)

    @unittest.skipUnless(STRACE, "needs strace")
    def test_rewrite_that_fails_part_way_names_the_kept_copy_with_escapes(self):
        # The old output has a second link, so it is rewritten in place from
        # the checked copy; strace fails the second write into it, after the
        # first has put a block of the picture in, as a disk that fills up
        # would. The message quotes the output and the copy kept beside it
        # with their control characters escaped.
        width, height = 600, 600  # more than one block of the copy
        indices = bytes((x * y) % 3 for y in range(height) for x in range(width))
        expected = picfile.expected_tga(width, height, picfile.expected_rgb(F_PALETTE, indices))
        name = "h\x01\n.pic"
        self.write(name, picfile.pic_bytes(width, height, F_PALETTE, indices))
        self.write(name + ".tga", OLD_OUTPUT)
        os.link(self.path(name + ".tga"), self.path("second.tga"))
        # -P counts only the writes into the old file, by whatever call.
        writes = "write,pwrite64,writev,pwritev,pwritev2,copy_file_range,sendfile"
        result = self.run_traced(["-P", os.path.realpath(self.path(name + ".tga")), "-e", f"trace={writes}",
                                  "-e", f"inject={writes}:error=ENOSPC:when=2"], "--input", name)
        self.assertEqual(result.returncode, 1)
        shown = re.fullmatch(r"Cannot write h\\x01\\n\.pic\.tga: No space left on device "
                             rf"\((\d+) of {len(expected)} bytes written\); "
                             r"the complete picture is kept in (h\\x01\\n\.pic\.tga\.[A-Za-z0-9]{6})\n",
                             result.stdout)
        self.assertIsNotNone(shown, result.stdout)
        self.assertTrue(0 < int(shown[1]) < len(expected), result.stdout)
        kept = shown[2].replace("\\x01", "\x01").replace("\\n", "\n")
        self.assertEqual(self.files(), sorted(["f.pic", name, name + ".tga", "second.tga", kept]))
        self.assertEqual(self.read(kept), expected)


if __name__ == "__main__":
    main()
