"""Makes the bundled example: examples/example.pic, and examples/example.png,
a PNG of the TGA file that kelvane makes of it (so that KELVANE, the first
argument, must be the built program).

    /usr/bin/python3 tools/make_example.py build/release/kelvane
"""

import os
import subprocess
import sys

import picfile

WIDTH, HEIGHT = 256, 160
BANDS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0),
         (0, 255, 255), (255, 0, 255), (255, 255, 255), (0, 0, 0)]
GRADIENT = 16  # entries 16 to 255: dark blue to orange


def palette():
    entries = BANDS + [(0, 0, 0)] * (GRADIENT - len(BANDS))
    for n in range(256 - GRADIENT):
        t = n / (255 - GRADIENT)
        entries.append((round(20 + 230 * t), round(30 + 130 * t), round(110 - 70 * t)))
    return entries


def in_letter_f(x, y):
    stem = 28 <= x < 48 and 48 <= y < 148
    top = 28 <= x < 104 and 48 <= y < 66
    middle = 28 <= x < 88 and 88 <= y < 104
    return stem or top or middle


def index_at(x, y):
    if y < 32:
        return x // (WIDTH // len(BANDS))                  # colour bands
    if in_letter_f(x, y):
        return 0                                           # red letter F
    if (x - 188) ** 2 + (y - 98) ** 2 <= 38 ** 2:
        return 6                                           # white disc
    return GRADIENT + x * (255 - GRADIENT) // (WIDTH - 1)  # gradient, left to right


def main():
    from PIL import Image
    kelvane = os.path.abspath(sys.argv[1])
    examples = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")
    pic = os.path.join(examples, "example.pic")
    indices = bytes(index_at(x, y) for y in range(HEIGHT) for x in range(WIDTH))
    with open(pic, "wb") as f:
        f.write(picfile.pic_bytes(WIDTH, HEIGHT, palette(), indices))
    subprocess.run([kelvane, "--input", pic], check=True)
    with Image.open(pic + ".tga") as image:
        image.save(os.path.join(examples, "example.png"))
    os.remove(pic + ".tga")


if __name__ == "__main__":
    main()
