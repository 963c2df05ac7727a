"""Times kelvane-folder over a folder of many small pictures and prints each
figure as a ratio against its reference, with the target it must meet.

    python3 bench/folder.py BUILD_DIR [--rounds N] [--pictures N]

BUILD_DIR holds kelvane, kelvane-folder and bench/minimal_convert. Each
round converts the same pictures, every output removed first, with:

  folder -j 1   kelvane-folder -q -j 1 DIR
  folder -j 2   kelvane-folder -q -j 2 DIR
  one each      find DIR -name '*.pic' -exec kelvane --input {} ;
  floor         minimal_convert --many DIR/*.pic: a block decode and SOIL's
                write for each picture in one process, nothing checked

The sides of a round run in an order that turns each round, and each ratio
is the median of the rounds' ratios. Peak memory is the largest single
process of a run (/usr/bin/time), with few and with many pictures: a worker
holds one picture at a time and the parent only the names, so the two
differ by little more than the names. Exits with status 1 when a target is
missed.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import picfile  # noqa: E402

MIB = 1024 * 1024
WIDTH, HEIGHT = 320, 200
PALETTE = [(n, (n * 7) % 256, 255 - n) for n in range(256)]
# Within this much of the floor, process starts are what kelvane-folder
# leaves behind; two workers on two cores are worth at least this much.
FLOOR_LIMIT = 1.10
PARALLEL_TARGET = 1.7
# What the parent may hold beyond one picture per worker, for names.
MEMORY_SLACK = 4 * MIB

missed = []


def verdict(ok, what):
    if not ok:
        missed.append(what)
    return "ok" if ok else "MISSED"


def make_pictures(directory, count):
    os.makedirs(directory)
    for n in range(count):
        indices = os.urandom(WIDTH * HEIGHT)
        with open(os.path.join(directory, f"p{n:05}.pic"), "wb") as f:
            f.write(picfile.pic_bytes(WIDTH, HEIGHT, PALETTE, indices))
    return sorted(os.path.join(directory, name) for name in os.listdir(directory))


def remove_outputs(directory):
    for entry in os.scandir(directory):
        if entry.name.endswith(".tga"):
            os.remove(entry.path)


def run(command, directory):
    """Runs `command` on fresh outputs under /usr/bin/time; returns (seconds,
    peak resident bytes of its largest process)."""
    remove_outputs(directory)
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, *command],
                                stdout=subprocess.DEVNULL)
        seconds = time.perf_counter() - start
        if result.returncode != 0:
            sys.exit(f"{' '.join(command[:4])} ... exited with {result.returncode}")
        return seconds, int(report.read().split()[-1]) * 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--pictures", type=int, default=2000)
    args = parser.parse_args()
    folder = os.path.join(args.build, "kelvane-folder")
    sides = {
        "folder -j 1": lambda d, pics: [folder, "-q", "-j", "1", d],
        "folder -j 2": lambda d, pics: [folder, "-q", "-j", "2", d],
        "one each": lambda d, pics: ["find", d, "-name", "*.pic", "-exec",
                                     os.path.join(args.build, "kelvane"), "--input", "{}", ";"],
        "floor": lambda d, pics: [os.path.join(args.build, "bench", "minimal_convert"), "--many", *pics],
    }
    names = list(sides)
    with tempfile.TemporaryDirectory(prefix="kelvane-bench-", dir=os.environ.get("TMPDIR", "/var/tmp")) as top:
        many = os.path.join(top, "many")
        few = os.path.join(top, "few")
        many_pics = make_pictures(many, args.pictures)
        few_pics = make_pictures(few, max(1, args.pictures // 10))
        print(f"== {args.pictures} pictures of {WIDTH} x {HEIGHT} in one folder, {args.rounds} rounds\n", flush=True)
        for name in names:  # warm the page cache
            run(sides[name](many, many_pics), many)
        times = {name: [] for name in names}
        peaks = {name: 0 for name in names}
        for r in range(args.rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            for name in order:
                seconds, peak = run(sides[name](many, many_pics), many)
                times[name].append(seconds)
                peaks[name] = max(peaks[name], peak)

        def ratio(a, b):
            return statistics.median(x / y for x, y in zip(times[a], times[b]))

        for name in names:
            print(f"  {name:12} median {statistics.median(times[name]):7.2f} s, "
                  f"peak {peaks[name] / MIB:6.1f} MiB")
        print()
        floor = ratio("folder -j 1", "floor")
        print(f"folder -j 1 / floor              {floor:6.3f}   "
              f"(target <= {FLOOR_LIMIT:.2f}: {verdict(floor <= FLOOR_LIMIT, 'against the floor')})")
        print(f"one each / folder -j 1           {ratio('one each', 'folder -j 1'):6.2f} x")
        parallel = ratio("folder -j 1", "folder -j 2")
        print(f"folder -j 1 / folder -j 2        {parallel:6.2f} x "
              f"(target >= {PARALLEL_TARGET}: {verdict(parallel >= PARALLEL_TARGET, '-j 2 against -j 1')})")

        _, few_peak = run(sides["folder -j 1"](few, few_pics), few)
        _, many_peak = run(sides["folder -j 1"](many, many_pics), many)
        names_bytes = sum(len(p) + 1 for p in many_pics)
        grown = many_peak - few_peak
        print(f"peak memory, {len(many_pics)} against {len(few_pics)} pictures  "
              f"{many_peak / MIB:.1f} MiB against {few_peak / MIB:.1f} MiB: {grown / 1024:+.0f} KiB for "
              f"{names_bytes / 1024:.0f} KiB of names "
              f"({verdict(grown <= names_bytes + MEMORY_SLACK, 'memory with many pictures')})")
    print()
    if missed:
        print("targets missed: " + ", ".join(missed))
        return 1
    print("every target met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
