"""Times builds of kelvane against one another, whole run by whole run, for
each way the picture lands: a new output, an output replaced by a rename
(one link), and an output rewritten in place (a second hard link). Prints
each as the median ratio NEW / OLD of interleaved runs, one column for each
NEW build, so that two builds are measured against the same runs of OLD.

    python3 bench/builds.py OLD_KELVANE NEW_KELVANE [MORE_KELVANE ...] [--rounds N]

For example, the build before a change against the one after it:
    git worktree add /tmp/before HEAD~1 && (cd /tmp/before && cmake --preset program && cmake --build --preset program)
    cmake --preset program && cmake --build --preset program
    python3 bench/builds.py /tmp/before/build/program/kelvane build/program/kelvane

The Linux build against the build before the platform room (9c76c98), with
the portable build's ratio beside it (in the portable build the "replace"
case is a rewrite in place too):
    git worktree add /tmp/kelvane-before 9c76c98
    (cd /tmp/kelvane-before && cmake --preset program && cmake --build --preset program)
    cmake --preset program && cmake --build --preset program
    cmake --preset program -B build/program-portable -DKELVANE_PORTABLE=ON && cmake --build build/program-portable
    python3 bench/builds.py /tmp/kelvane-before/build/program/kelvane build/program/kelvane \\
        build/program-portable/kelvane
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
    parser.add_argument("new", nargs="+")
    parser.add_argument("--rounds", type=int, help="rounds of whole runs for every size and landing")
    args = parser.parse_args()
    builds = [args.old, *args.new]
    with tempfile.TemporaryDirectory(prefix="kelvane-builds-", dir=os.environ.get("TMPDIR", "/var/tmp")) as directory:
        for width, height, rounds in SIZES:
            rounds = args.rounds or rounds
            pic = os.path.join(directory, f"{width}x{height}.pic")
            write_pic(pic, width, height)
            for landing in ("new", "replace", "rewrite"):
                commands = [[path, "--input", pic] for path in builds]
                for command in commands:  # warm the page cache
                    prepare(landing, pic)
                    run(command)
                ratios = [[] for _ in args.new]
                for n in range(rounds):
                    # Each build in turn, starting one further along every round.
                    order = [(n + k) % len(builds) for k in range(len(builds))]
                    seconds = [0.0] * len(builds)
                    for b in order:
                        prepare(landing, pic)
                        seconds[b] = run(commands[b])[0]
                    for i in range(len(args.new)):
                        ratios[i].append(seconds[i + 1] / seconds[0])
                figures = "  ".join(f"{statistics.median(r):6.3f}" for r in ratios)
                print(f"{width} x {height}, {landing:8} new / old (median of {rounds} rounds)  {figures}", flush=True)
            remove(pic, pic + ".tga", pic + ".link")
    return 0


if __name__ == "__main__":
    sys.exit(main())
