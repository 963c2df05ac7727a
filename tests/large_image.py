"""End to end on an image too large for SOIL: 26800 x 26800 pixels, about
718 MB in and 2.15 GB out, past the 2,147,483,647-byte buffer that SOIL can
address. Checks the status, the output size, the header, and the pixels at
sampled places in the first, middle and last rows without loading the file.
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import picfile  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvane_test import KELVANE, main  # noqa: E402
SIZE = 26800
PALETTE = [(n, 255 - n, (7 * n) % 256) for n in range(256)]


def index_at(x, y):
    return (7 * x + 13 * y) % 256


def write_input(path):
    # Row y is a slice of one long run in which entry k is 7k mod 256; the
    # slice starts where 7k = 13y (mod 256), and 183 is 7's inverse mod 256.
    run = bytes((7 * k) % 256 for k in range(SIZE + 256))
    with open(path, "wb") as f:
        f.write(picfile.pic_bytes(SIZE, SIZE, PALETTE, b""))
        for y in range(SIZE):
            start = (13 * y * 183) % 256
            f.write(run[start:start + SIZE])


class LargeImage(unittest.TestCase):
    def test_image_past_soil_limit_converts(self):
        self.assertGreater(3 * SIZE * SIZE, 2**31 - 1)
        with tempfile.TemporaryDirectory(prefix="kelvane-large-") as directory:
            pic = os.path.join(directory, "large.pic")
            write_input(pic)
            result = subprocess.run([KELVANE, "--input", pic], capture_output=True, text=True, timeout=1500)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
            self.assertEqual(sorted(os.listdir(directory)), ["large.pic", "large.pic.tga"])
            os.remove(pic)

            tga = pic + ".tga"
            self.assertEqual(os.path.getsize(tga), 18 + 3 * SIZE * SIZE)
            with open(tga, "rb") as f:
                self.assertEqual(f.read(18), bytes((0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0))
                                 + struct.pack("<HHBB", SIZE, SIZE, 24, 0))
                for y in (0, 1, SIZE // 2, SIZE - 2, SIZE - 1):
                    for x in (0, 1, 12345, SIZE - 1):
                        # Bottom row first; each pixel blue, green, red.
                        f.seek(18 + 3 * ((SIZE - 1 - y) * SIZE + x))
                        r, g, b = PALETTE[index_at(x, y)]
                        self.assertEqual(f.read(3), bytes((b, g, r)), (x, y))


if __name__ == "__main__":
    main()
