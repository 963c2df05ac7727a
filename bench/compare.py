"""Runs the benchmark program, then times whole conversions, and prints every
figure as a ratio against its reference, with the target it must meet.

    python3 bench/compare.py BUILD_DIR [--rounds N] [--no-large]

BUILD_DIR holds kelvane and bench/kelvane_bench and bench/minimal_convert.

Whole runs go in interleaved pairs, kelvane and minimal_convert on the same
file, each side first in every other pair; the ratio given is the median of
the pairs' ratios. Peak resident memory is what /usr/bin/time reports for
each run. Exits with status 1 when a target is missed.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import picfile  # noqa: E402

MIB = 1024 * 1024
# width, height, pairs, the ratio a whole run must stay at or below (None: no
# target). Small files are the common case: there, what kelvane does beyond
# the minimal converter (checks, the unnamed file, putting it in place) shows.
SIZES = [(320, 200, 41, 1.10), (640, 480, 21, None), (4096, 4096, 7, 1.05), (8192, 8192, 5, 1.05)]
LARGE = 26800  # past the 2,147,483,647-byte buffer that SOIL can address
PALETTE = [(n, (n * 7) % 256, 255 - n) for n in range(256)]

missed = []


def verdict(ok, what):
    if not ok:
        missed.append(what)
    return "ok" if ok else "MISSED"


def write_pic(path, width, height):
    """A PIC file whose indices repeat a 1 MiB block of noise."""
    block = os.urandom(MIB)
    with open(path, "wb") as f:
        f.write(picfile.pic_bytes(width, height, PALETTE, b""))
        left = width * height
        while left > 0:
            f.write(block[:min(left, len(block))])
            left -= min(left, len(block))


def run(command):
    """Runs `command` under /usr/bin/time; returns (seconds, peak resident
    bytes). The kernel counts a child's peak from before its exec, so a
    child forked from this large Python process would report this process's
    memory; time's own children start small."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, *command],
                                stdout=subprocess.DEVNULL)
        seconds = time.perf_counter() - start
        if result.returncode != 0:
            sys.exit(f"{' '.join(command)} exited with {result.returncode}")
        return seconds, int(report.read().split()[-1]) * 1024


def remove(*paths):
    for path in paths:
        if os.path.exists(path):
            os.remove(path)


def micro_benchmarks(build):
    print("== benchmark program (one run)\n", flush=True)
    with tempfile.NamedTemporaryFile("r", suffix=".json") as out:
        subprocess.run([os.path.join(build, "bench", "kelvane_bench"),
                        f"--benchmark_out={out.name}", "--benchmark_out_format=json"], check=True)
        results = {b["name"]: b for b in json.load(out)["benchmarks"]}

    def rate(name, field="items_per_second"):
        return next(b[field] for key, b in results.items() if key.startswith(name))

    decode, plain = rate("Decode_Kelvane"), rate("Decode_PlainGetPerIndex")
    soil, own = rate("Write_Soil"), rate("Write_Own")
    touch, touch_huge = rate("FirstTouch/8192/0", "bytes_per_second"), rate("FirstTouch/8192/1", "bytes_per_second")
    print()
    print(f"decode, kelvane / plain get() per index  {decode / plain:7.1f} x   "
          f"(target >= 10 x: {verdict(decode / plain >= 10, 'decode ratio')})")
    print(f"decode, kelvane indices per second       {decode / 1e9:7.2f} G   "
          f"(target >= 1 G: {verdict(decode >= 1e9, 'decode rate')})")
    print(f"write, own writer / SOIL per pixel       {own / soil:7.1f} x   "
          f"(target >= 20 x: {verdict(own / soil >= 20, 'own writer ratio')})")
    print(f"first touch, huge pages / plain pages    {touch_huge / touch:7.1f} x   "
          f"({touch / 1e6:.0f} MB/s without, {touch_huge / 1e6:.0f} MB/s with)")
    print()


def memory_verdict(peak, width, height, what):
    limit = 3 * width * height + 12 * MIB
    return f"{peak / MIB:8.1f} MiB of {limit / MIB:.1f} MiB ({verdict(peak <= limit, what)})"


def whole_runs(build, directory, rounds_override):
    kelvane = os.path.join(build, "kelvane")
    minimal = os.path.join(build, "bench", "minimal_convert")
    print("== whole runs: kelvane --input FILE against minimal_convert (block decode + SOIL write)\n")
    for width, height, rounds, limit in SIZES:
        rounds = rounds_override or rounds
        pic = os.path.join(directory, f"{width}x{height}.pic")
        write_pic(pic, width, height)
        ours_out, theirs_out = pic + ".tga", pic + ".minimal.tga"
        ours_cmd, theirs_cmd = [kelvane, "--input", pic], [minimal, pic, theirs_out]
        for command in (ours_cmd, theirs_cmd):  # warm the page cache
            run(command)
        ratios, ours, theirs = [], [], []
        for n in range(rounds):
            pair = {}
            for side in (("ours", "theirs") if n % 2 == 0 else ("theirs", "ours")):
                remove(ours_out, theirs_out)
                pair[side] = run(ours_cmd if side == "ours" else theirs_cmd)
            ours.append(pair["ours"])
            theirs.append(pair["theirs"])
            ratios.append(pair["ours"][0] / pair["theirs"][0])
        ratio = statistics.median(ratios)
        peak_ours, peak_theirs = max(p for _, p in ours), max(p for _, p in theirs)
        target = (f"target <= {limit:.2f}: {verdict(ratio <= limit, f'whole run {width}x{height}')}"
                  if limit else "no target")
        print(f"{width} x {height}, {rounds} pairs")
        print(f"  time, kelvane / minimal (median)  {ratio:6.3f}   ({target}; "
              f"medians {statistics.median(t for t, _ in ours):.3f} s and {statistics.median(t for t, _ in theirs):.3f} s)")
        print(f"  peak memory, kelvane   {memory_verdict(peak_ours, width, height, f'memory {width}x{height}')}")
        print(f"  peak memory, minimal   {peak_theirs / MIB:8.1f} MiB", flush=True)
        remove(pic, ours_out, theirs_out)


def large_run(build, directory):
    print(f"\n== one whole run past SOIL's limit, {LARGE} x {LARGE}: the own writer\n", flush=True)
    pic = os.path.join(directory, "large.pic")
    write_pic(pic, LARGE, LARGE)
    seconds, peak = run([os.path.join(build, "kelvane"), "--input", pic])
    pixels = LARGE * LARGE
    print(f"  {seconds:.1f} s, {pixels / seconds / 1e6:.0f} million pixels a second")
    print(f"  peak memory, kelvane   {memory_verdict(peak, LARGE, LARGE, 'memory, own writer')}")
    remove(pic, pic + ".tga")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, help="pairs of whole runs for every size")
    parser.add_argument("--no-large", action="store_true", help=f"skip the {LARGE} x {LARGE} run")
    args = parser.parse_args()
    micro_benchmarks(args.build)
    with tempfile.TemporaryDirectory(prefix="kelvane-bench-", dir=os.environ.get("TMPDIR", "/var/tmp")) as directory:
        whole_runs(args.build, directory, args.rounds)
        if not args.no_large:
            large_run(args.build, directory)
    print()
    if missed:
        print("targets missed: " + ", ".join(missed))
        return 1
    print("every target met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
