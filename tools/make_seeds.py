"""Writes the fuzz target's seed corpus into fuzz/corpus.

    python3 tools/make_seeds.py
"""

import os

import picfile

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus")


def main():
    width, height, palette, indices = picfile.f_fixture()
    valid = picfile.pic_bytes(width, height, palette, indices)
    seeds = {
        "valid.pic": valid,
        "truncated.pic": valid[:-7],
        "wrong_magic.pic": picfile.pic_bytes(width, height, palette, indices, magic=b"\x95\x00"),
        "zero_size.pic": picfile.pic_bytes(0, 0, palette, b""),
        "short_header.pic": valid[:100],
        "wide.pic": picfile.pic_bytes(300, 2, palette, bytes(n % 3 for n in range(600))),
    }
    os.makedirs(CORPUS, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(CORPUS, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
