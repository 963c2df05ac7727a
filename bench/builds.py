"""Times two builds of kelvane against each other, whole run by whole run,
for each way the picture lands: a new output, an output replaced by a rename
(one link), and an output rewritten in place (a second hard link). Prints
each as the median ratio NEW / OLD of interleaved pairs.

    python3 bench/builds.py OLD_KELVANE NEW_KELVANE [--rounds N]

For example, the build before a change against the one after it:
    git worktree add /tmp/before HEAD~1 && (cd /tmp/before && cmake --preset program && cmake --build --preset program)
    cmake --preset program && cmake --build --preset program
    python3 bench/builds.py /tmp/before/build/program/kelvane build/program/kelvane
"""

import argparse
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import remove, run, write_pic  # noqa: E402

SIZES = [(320, 200, 41), (4096, 4096, 7)]


def prepare(landing, pic):
    """Leaves the output as `landing` finds it before a run."""
    out = pic + ".tga"
    remove(out, pic + ".link")
    if landing == "new":
        return
    with open(out, "wb") as f:
        f.write(b"OLD")
    if landing == "rewrite":
        os.link(out, pic + ".link")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, help="pairs of whole runs for every size and landing")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kelvane-builds-", dir=os.environ.get("TMPDIR", "/var/tmp")) as directory:
        for width, height, rounds in SIZES:
            rounds = args.rounds or rounds
            pic = os.path.join(directory, f"{width}x{height}.pic")
            write_pic(pic, width, height)
            for landing in ("new", "replace", "rewrite"):
                commands = {side: [path, "--input", pic] for side, path in (("old", args.old), ("new", args.new))}
                for command in commands.values():  # warm the page cache
                    prepare(landing, pic)
                    run(command)
                ratios = []
                for n in range(rounds):
                    pair = {}
                    for side in (("old", "new") if n % 2 == 0 else ("new", "old")):
                        prepare(landing, pic)
                        pair[side] = run(commands[side])[0]
                    ratios.append(pair["new"] / pair["old"])
                print(f"{width} x {height}, {landing:8} new / old (median of {rounds} pairs)  "
                      f"{statistics.median(ratios):6.3f}", flush=True)
            remove(pic, pic + ".tga", pic + ".link")
    return 0


if __name__ == "__main__":
    sys.exit(main())
