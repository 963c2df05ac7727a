"""Writes PIC images, for the tests, the fuzzer's seeds and the bundled example.

A PIC file is an 848-byte header (the magic bytes 00 95 at offset 4, the
width and height as little-endian 16-bit numbers at offsets 6 and 8, a
256-entry red-green-blue palette at offset 72) followed by one palette index
per pixel, top row first.
"""

import struct

HEADER_SIZE = 848
PALETTE_OFFSET = 72
MAGIC = b"\x00\x95"


def pic_bytes(width, height, palette, indices, magic=MAGIC):
    """The bytes of a PIC file. `palette` holds up to 256 (r, g, b) entries;
    missing ones are black. `indices` may be shorter or longer than
    width * height, to make broken files."""
    header = bytearray(HEADER_SIZE)
    header[4:6] = magic
    header[6:10] = struct.pack("<HH", width, height)
    for n, (r, g, b) in enumerate(palette):
        header[PALETTE_OFFSET + 3 * n:PALETTE_OFFSET + 3 * n + 3] = bytes((r, g, b))
    return bytes(header) + bytes(indices)


def expected_rgb(palette, indices):
    """The red-green-blue bytes a decoder must produce, top row first."""
    full = list(palette) + [(0, 0, 0)] * (256 - len(palette))
    return b"".join(bytes(full[i]) for i in indices)


def expected_tga(width, height, rgb):
    """The TGA file the converter must write for these pixels."""
    header = bytes((0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0)) + struct.pack("<HHBB", width, height, 24, 0)
    rows = [rgb[3 * width * y:3 * width * (y + 1)] for y in range(height)]
    body = bytearray()
    for row in reversed(rows):
        for x in range(width):
            r, g, b = row[3 * x:3 * x + 3]
            body += bytes((b, g, r))
    return header + bytes(body)


# A letter F in red on blue, with a green dot in the bottom right corner:
# nothing in it is symmetric, so a flipped or mirrored picture shows, and the
# pure red, green and blue entries show swapped channels.
F_ROWS = [
    "......",
    ".RRRR.",
    ".R....",
    ".RRR..",
    ".R....",
    ".R....",
    ".....G",
]
F_PALETTE = [(0, 0, 255), (255, 0, 0), (0, 255, 0)]


def f_fixture():
    """(width, height, palette, indices) of the letter F."""
    code = {".": 0, "R": 1, "G": 2}
    indices = bytes(code[c] for row in F_ROWS for c in row)
    return len(F_ROWS[0]), len(F_ROWS), F_PALETTE, indices
