"""The fault sweep: every system call of the output step fails in turn, and
the output step's promise is checked after every run.

For each scenario (a new output, an output with one link, an output with a
second hard link, and the last two with a 600 x 600 picture, which a
rewrite in place copies in two writes), on ext4 (a loop image) and on
bindfs, with /proc and with /proc hidden, the sweep

  1. traces one clean run, and numbers the system calls of the output step
     (from the moment the input has been read until write_output returns);
  2. fails each of them once (EIO, ENOSPC, and with the small picture also
     EDQUOT, EINTR, EACCES, ENOMEM: the big one's calls before its writes
     are the same), and from then on (EIO, ENOSPC);
  3. pairs: a persistent fault on each call that changes the disk (ENOSPC
     where it may need room, EIO where it frees it), then a second fault,
     EIO from then on, on each call the run makes after it;
  4. delivers SIGTERM, SIGINT, SIGHUP and SIGKILL at each call.

A stretch of more than seven calls of one name (SOIL writes 4 KiB at a time,
the signal handlers are installed one by one) is sampled: its first three,
its middle one and its last three. strace counts `when=` per system call
name, so "the Nth call of the step" is injected as "the kth call of that
name", counted from the start of the run.

Every scenario runs in a mount namespace of its own with a fresh tmpfs on
/tmp, where kelvane puts what goes through the temporary folder (TMPDIR is
unset for it); so what is left there can be told apart from
what other programs put in the machine's /tmp. What a run leaves is found by
listing the folder and /tmp before and after it. Without /proc, a tmpfs
hides it for the whole scenario.

The promise, checked after every run:
- status 0: nothing printed; the output (and the second link) holds exactly
  the new picture; no name the run made is left in the folder or in /tmp;
- status 1: one line, "Cannot write OUT: REASON[ (N of M bytes written)]
  [; the complete picture is kept in KEPT][; left behind: NAME, ...]" or
  "Wrote OUT, but could not remove NAME, ...: REASON"; the output as found,
  or exactly the new picture, or changed with the complete picture at KEPT;
  every other name the run left is named in the line;
- a caught signal: killed by it, nothing printed, the output as with status
  1, and nothing made left but a complete copy "OUT.XXXXXX" (beside the
  output or in /tmp) when the old file was already changed;
- SIGKILL: the old file or the new picture at the output, or a changed
  file with the complete picture at a visible "OUT.XXXXXX"; that one copy
  also beside the old file or the new picture (killed after the copy was
  named, before the rewrite in place started or before the copy was
  removed), and only where an old output was replaced; besides that
  only a hidden ".OUT.XXXXXX" (FUSE; or anywhere, a complete replacing
  picture before its rename) and a private folder ".OUT.XXXXXX" holding "picture",
  beside the output or in /tmp (no /proc, or the portable build, which
  makes every picture so).

The same promise holds for both builds (KELVANE_BUILD, see kelvane_test.py);
the portable build rewrites every file it replaces in place, so there any
replacement may end as a changed file beside its complete copy. It reaches
nothing under /proc, so its scenarios run without /proc only.

Usage (as root; KELVANE names the program):
  fault_sweep.py                   the whole sweep (about 12 minutes on 2 cores)
  fault_sweep.py --quick           a subset for developers (about 2 minutes)
  fault_sweep.py --only ext4/noproc/second-link   scenarios (filesystem/proc or
                                   noproc/scenario, or the start of it)
  fault_sweep.py --replay 'ID'     one run again, said aloud: ID is what a
                                   broken run prints after --replay
KELVANE_SWEEP=quick does what --quick does; --jobs N runs N scenarios at once
(2). The last line says "sweep: P passed, F failed"; the status is 1 when a
run broke the promise, 77 when the sweep cannot run here (not root, no
strace or bindfs).
"""

import argparse
import ctypes
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixtures import (BUILD, F_PIC, F_TGA, KELVANE, OLD_OUTPUT, STRACE, big_picture,  # noqa: E402
                      makes_private_folder, without_proc)

SCRIPT = os.path.abspath(__file__)
INPUT = "photo.pic"
OUTPUT = INPUT + ".tga"
SECOND = "second.tga"
# 600 x 600: 1080018 bytes, two blocks of a rewrite in place.
BIG_SIZE = 600

FILESYSTEMS = ("ext4", "bindfs")
FUSE = ("bindfs",)
# name: (big picture, old output, second hard link)
SCENARIOS = {
    "new": (False, False, False),
    "one-link": (False, True, False),
    "second-link": (False, True, True),
    "big-one-link": (True, True, False),
    "big-second-link": (True, True, True),
}

ONCE = ("EIO", "ENOSPC", "EDQUOT", "EINTR", "EACCES", "ENOMEM")
PERSISTENT = ("EIO", "ENOSPC")
# Pairs: the first fault persistent, ENOSPC on a call that may need room,
# EIO on one that frees it or changes attributes; the second EIO from then
# on too (a removal is tried again after EIO), but once on a write, which
# would fail the message as well.
PAIR_SECOND = "EIO"
SIGNALS = ("SIGTERM", "SIGINT", "SIGHUP", "SIGKILL")
# The developers' subset.
QUICK_ONCE = ("EIO", "ENOSPC")
QUICK_PERSISTENT = ("ENOSPC",)
QUICK_SIGNALS = ("SIGTERM", "SIGKILL")

# Calls that change what is on the disk (an open only with O_CREAT or
# O_TMPFILE): those that may need room, and the others.
NEEDS_ROOM = {"write", "pwrite64", "pwritev", "writev", "ftruncate", "truncate", "fallocate", "link", "linkat",
              "rename", "renameat", "renameat2", "mkdir", "mkdirat", "fsetxattr",
              "symlink", "symlinkat", "open", "openat", "openat2", "creat"}
FREES_ROOM = {"unlink", "unlinkat", "rmdir", "fchmod", "fchmodat", "fchown", "fchownat", "fremovexattr"}

NAME_RE = r"[A-Za-z0-9]{6}"
REASONS = sorted({os.strerror(n) for n in range(1, 134)} - {f"Unknown error {n}" for n in range(1, 134)},
                 key=len, reverse=True)
REASON_RE = "|".join(map(re.escape, REASONS))
# Where the picture had to be made in the temporary folder, the line names it.
CANNOT_RE = re.compile(rf"\ACannot write {re.escape(OUTPUT)}: "
                       rf"(?:cannot make the picture in the temporary folder (?P<temporary>/\S*): )?(?P<reason>{REASON_RE})"
                       rf"(?: \((?P<written>\d+) of (?P<expected>\d+) bytes written\))?"
                       rf"(?:; the complete picture is kept in (?P<kept>.+?))?"
                       rf"(?:; left behind: (?P<left>.+?))?\n\Z")
WROTE_RE = re.compile(rf"\AWrote {re.escape(OUTPUT)}, but could not remove (?P<left>.+?): (?P<reason>{REASON_RE})\n\Z")
VISIBLE_RE = re.compile(rf"\A{re.escape(OUTPUT)}\.{NAME_RE}\Z")
HIDDEN_RE = re.compile(rf"\A\.{re.escape(OUTPUT)}\.{NAME_RE}\Z")

MNT_DETACH = 2

LINE_RE = re.compile(r"\A(\d+ +)?([a-z_0-9]+)\(")


# The pictures, made once per process.
PICTURES = {}


def pictures(big):
    if big not in PICTURES:
        PICTURES[big] = big_picture(BIG_SIZE) if big else (F_PIC, F_TGA)
    return PICTURES[big]


class Call:
    """One system call of a trace: its place in the trace, its name, which
    call of that name it is (from 1), and its line."""

    def __init__(self, index, name, count, line):
        self.index, self.name, self.count, self.line = index, name, count, line

    @property
    def pair_fault(self):
        """The persistent fault of a pair that starts at this call: None
        for a call that does not change the disk."""
        if self.name in ("open", "openat", "openat2"):
            return "ENOSPC" if "O_CREAT" in self.line or "O_TMPFILE" in self.line else None
        return "ENOSPC" if self.name in NEEDS_ROOM else "EIO" if self.name in FREES_ROOM else None

    @property
    def injected(self):
        return self.line.rstrip().endswith("(INJECTED)")


def parse_trace(text):
    """The calls of a trace written with strace -f -o, numbered per name."""
    calls, counts = [], {}
    for line in text.splitlines():
        match = LINE_RE.match(line)
        if not match or "resumed>" in line:
            continue
        name = match.group(2)
        counts[name] = counts.get(name, 0) + 1
        calls.append(Call(len(calls), name, counts[name], line))
    return calls


def output_step(calls):
    """The calls of the output step: from the first look at SIGXFSZ
    (write_output ignores it while it writes) to the last call before the
    message is printed or the program exits."""
    start = next((c.index for c in calls if c.name == "rt_sigaction" and "SIGXFSZ" in c.line), None)
    if start is None:
        return []
    step = []
    for c in calls[start:]:
        if c.name in ("exit_group", "exit") or (c.name == "write" and re.search(r"\bwrite\(1,", c.line)):
            break
        step.append(c)
    return step


def sample(calls, keep=(0, 1, 2, "middle", -3, -2, -1)):
    """`calls` with every stretch of more than seven calls of one name in a
    row cut down to its first three, its middle one and its last three."""
    chosen, run = [], []

    def flush():
        if len(run) > len(keep):
            picked = sorted({len(run) // 2 if k == "middle" else k % len(run) for k in keep})
            chosen.extend(run[i] for i in picked)
        else:
            chosen.extend(run)
        run.clear()
    for c in calls:
        if run and run[-1].name != c.name:
            flush()
        run.append(c)
    flush()
    return chosen


class Injection:
    """The strace injections of one run: (syscall, what, when) each, with
    what "error=E" or "signal=S" and when "k", "k+" or "k..l"."""

    def __init__(self, *parts):
        self.parts = tuple(parts)

    def strace_args(self):
        args = []
        for name, what, when in self.parts:
            args += ["-e", f"inject={name}:{what}:when={when}"]
        return args

    def names(self):
        return sorted({p[0] for p in self.parts})

    def signal(self):
        for _, what, _ in self.parts:
            if what.startswith("signal="):
                return what[len("signal="):]
        return None

    def text(self):
        return " ".join(f"{name}:{what}:when={when}" for name, what, when in self.parts)

    @classmethod
    def parse(cls, text):
        parts = []
        for item in text.split():
            name, what, when = item.split(":")
            assert when.startswith("when="), item
            parts.append((name, what, when[len("when="):]))
        return cls(*parts)


class Result:
    def __init__(self, status, stdout, stderr, trace=None):
        self.status, self.stdout, self.stderr, self.trace = status, stdout, stderr, trace


def listing(path):
    """Names in `path`, each with the names inside it when it is a folder."""
    found = {}
    for name in os.listdir(path):
        full = os.path.join(path, name)
        try:
            found[name] = tuple(sorted(os.listdir(full))) if stat.S_ISDIR(os.lstat(full).st_mode) else None
        except FileNotFoundError:
            pass  # gone meanwhile: FUSE's ".fuse_hidden" names
    return found


def content(path):
    """What the file at `path` holds: None when there is none, "folder",
    "not a file", or its bytes."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None
    if stat.S_ISDIR(info.st_mode):
        return "folder"
    if not stat.S_ISREG(info.st_mode):
        return "not a file"
    with open(path, "rb") as f:
        return f.read()


def describe(data, old, new):
    """What content() found, in a word or two."""
    if data is None:
        return "absent"
    if isinstance(data, str):
        return data
    if data == new:
        return "new"
    if old is not None and data == old:
        return "old"
    return f"changed ({len(data)} bytes)"


class Case:
    """One scenario on one filesystem, with or without /proc, set up in its
    own mount namespace: where its runs happen, and how one is run and
    checked."""

    def __init__(self, fs, proc, scenario, root):
        self.fs, self.proc, self.scenario = fs, proc, scenario
        self.private_folder = makes_private_folder(proc)
        self.big, self.old, self.second = SCENARIOS[scenario]
        self.pic, self.new = pictures(self.big)
        self.old_bytes = OLD_OUTPUT if self.old else None
        self.root = root
        self.mounts = []
        self.serial = 0

    @property
    def label(self):
        return f"{self.fs}/{'proc' if self.proc else 'noproc'}/{self.scenario}"

    # The filesystem: `base` is where the sweep writes and looks (beneath
    # bindfs, so that no cache of FUSE's shows it an old state), `view` is
    # where kelvane runs.
    def mount(self):
        os.makedirs(self.root, exist_ok=True)
        self.view = os.path.join(self.root, "fs")
        os.mkdir(self.view)
        if self.fs == "ext4":
            image = os.path.join(self.root, "ext4.img")
            with open(image, "wb") as f:
                f.truncate(32 << 20)
            # Blocks of 4 KiB, as on a disk (mkfs makes 1 KiB ones this small).
            subprocess.run(["mkfs.ext4", "-q", "-b", "4096", image], check=True, capture_output=True)
            self.run_mount(["mount", "-o", "loop", image, self.view])
            self.base = self.view
        elif self.fs == "bindfs":
            self.base = os.path.join(self.root, "store")
            os.mkdir(self.base)
            self.run_mount(["bindfs", "-o", "allow_other", self.base, self.view])
        else:
            raise ValueError(self.fs)
        with open(os.path.join(self.base, "input.pic"), "wb") as f:
            f.write(self.pic)
        # kelvane is started with the signals at their default action,
        # whatever the sweep was started with (a shell's background job
        # ignores SIGINT): caught here, they are at it after exec. Caught,
        # they end the sweep through its unmounts.
        def stop(number, frame):
            raise KeyboardInterrupt(signal.strsignal(number))
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(number, stop)
        if not self.proc:
            # For every run at once, in this mount namespace.
            self.run_mount(["mount", "-t", "tmpfs", "-o", "size=1m", "noproc", "/proc"])

    def run_mount(self, command):
        subprocess.run(command, check=True, capture_output=True)
        self.mounts.append(command[-1])

    def unmount(self):
        # By the system call: umount(8) needs the /proc that may be hidden.
        libc = ctypes.CDLL(None, use_errno=True)
        for at in reversed(self.mounts):
            if libc.umount2(at.encode(), MNT_DETACH) != 0:
                print(f"cannot unmount {at}: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
        self.mounts.clear()

    def prepare(self):
        """A fresh folder holding the input (and the old output, and its
        second link): returns its name."""
        self.serial += 1
        name = f"r{self.serial}"
        here = os.path.join(self.base, name)
        os.mkdir(here)
        os.link(os.path.join(self.base, "input.pic"), os.path.join(here, INPUT))
        if self.old:
            with open(os.path.join(here, OUTPUT), "wb") as f:
                f.write(self.old_bytes)
        if self.second:
            os.link(os.path.join(here, OUTPUT), os.path.join(here, SECOND))
        return name

    def command(self, injection, trace=None, shown=False):
        strace = [STRACE, "-f", "--quiet=all", "-o", trace or "/dev/null"]
        if trace:
            strace += ["-s", "16"]
        else:
            strace += ["-e", "trace=" + ",".join(injection.names())]
            # Stopped only at the calls injected into; strace 6.1 delivers
            # no signal it injects so.
            if injection.signal() is None:
                strace.append("--seccomp-bpf")
        command = [*strace, *injection.strace_args(), KELVANE, "--input", INPUT]
        # The sweep hides /proc once for all the runs of a scenario (see
        # mount); the command shown to reproduce one hides it itself.
        return command if self.proc or not shown else without_proc(command)

    def run(self, injection, trace=False):
        """Runs kelvane once with `injection` in a fresh folder; returns the
        result and the list of what the promise says that it broke."""
        name = self.prepare()
        here = os.path.join(self.base, name)
        before = listing(here)
        tmp_before = listing("/tmp")
        trace_path = os.path.join(self.root, "trace") if trace else None

        try:
            done = subprocess.run(self.command(injection, trace_path), cwd=os.path.join(self.view, name),
                                  capture_output=True, text=True, timeout=120)
            result = Result(done.returncode, done.stdout, done.stderr)
        except subprocess.TimeoutExpired as timeout:
            result = Result(None, timeout.stdout or "", timeout.stderr or "")
        if trace_path:
            with open(trace_path, errors="replace") as f:
                result.trace = parse_trace(f.read())
            os.remove(trace_path)
        after, tmp_after = self.settled(here, before, tmp_before)
        problems = self.check(injection, result, here, before, after, tmp_before, tmp_after)
        result.left = {n: after[n] for n in sorted(set(after) - set(before))}
        result.left_in_tmp = {n: tmp_after[n] for n in sorted(set(tmp_after) - set(tmp_before))}
        for extra in set(tmp_after) - set(tmp_before):
            path = os.path.join("/tmp", extra)
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
        shutil.rmtree(here, ignore_errors=True)
        return result, problems

    def settled(self, here, before, tmp_before):
        """The listings after a run. FUSE removes a file that was unlinked
        while open (".fuse_hidden...") once the file is released, which may be
        just after the program has ended: such names are waited for."""
        for _ in range(50):
            after, tmp_after = listing(here), listing("/tmp")
            if not any(n.startswith(".fuse_hidden") for n in after):
                break
            time.sleep(0.02)
        return after, tmp_after

    def check(self, injection, result, here, before, after, tmp_before, tmp_after):
        """What this run broke of the promise (an empty list when nothing)."""
        problems = []
        old, new = self.old_bytes, self.new
        out = content(os.path.join(here, OUTPUT))
        out_state = describe(out, old, new)
        found = "old" if self.old else "absent"
        made = {n: after[n] for n in set(after) - set(before) if n != OUTPUT}
        made_tmp = {n: tmp_after[n] for n in set(tmp_after) - set(tmp_before)}
        for name in sorted(set(before) - set(after) - {OUTPUT}):
            problems.append(f"{name} is gone")
        if content(os.path.join(here, INPUT)) != self.pic:
            problems.append("the input changed")
        second = describe(content(os.path.join(here, SECOND)), old, new) if self.second else None
        if result.stderr:
            problems.append(f"standard error: {result.stderr.strip()[:200]!r}")
        sig = injection.signal()

        def complete(shown):
            """Whether the name shown holds exactly the new picture."""
            path = shown if shown.startswith("/tmp/") else os.path.join(here, shown)
            return content(path) == new

        def unnamed(named):
            """The names made and left that `named` does not name."""
            missing = [n for n in made if n not in named]
            missing += ["/tmp/" + n for n in made_tmp if "/tmp/" + n not in named]
            return sorted(missing)

        if result.status is None:
            problems.append("did not end within 120 s")
        elif result.status == 0 and sig is None:
            if result.stdout:
                problems.append(f"status 0 with {result.stdout!r}")
            if out_state != "new":
                problems.append(f"status 0 but the output is {out_state}")
            if self.second and second != "new":
                problems.append(f"status 0 but {SECOND} is {second}")
            if made or made_tmp:
                problems.append(f"status 0 leaves {', '.join(unnamed(set()))}")
        elif result.status == 1 and sig is None:
            problems += self.check_message(result.stdout, out_state, found, second, complete, unnamed)
        elif sig is not None and result.status == -getattr(signal, sig):
            if result.stdout:
                problems.append(f"killed by {sig} after printing {result.stdout!r}")
            if sig == "SIGKILL":
                problems += self.check_killed(out_state, found, second, made, made_tmp, complete)
            else:
                problems += self.check_caught(out_state, found, second, made, made_tmp, complete)
        else:
            problems.append(f"status {result.status} with {result.stdout!r}")
        return problems

    def check_message(self, stdout, out_state, found, second, complete, unnamed):
        problems = []
        cannot, wrote = CANNOT_RE.match(stdout), WROTE_RE.match(stdout)
        if not cannot and not wrote:
            return [f"status 1 with {stdout!r}"]
        left = (cannot or wrote).group("left")
        named = set(left.split(", ")) if left else set()
        kept = cannot.group("kept") if cannot else None
        if wrote and out_state != "new":
            problems.append(f"says it wrote the output, which is {out_state}")
        if cannot and cannot.group("expected") and not (
                int(cannot.group("expected")) == len(self.new) and int(cannot.group("written")) < len(self.new)):
            problems.append(f"says {cannot.group('written')} of {cannot.group('expected')} bytes were written, "
                            f"of {len(self.new)}")
        if kept:
            named.add(kept)
            if not complete(kept):
                problems.append(f"says the picture is kept in {kept}, which does not hold it")
        if out_state not in (found, "new") and not (out_state.startswith("changed") and kept and complete(kept)):
            problems.append(f"the output is {out_state} and no complete copy is named")
        if self.second and second not in ("old", "new") and not (kept and complete(kept)):
            problems.append(f"{SECOND} is {second} and no complete copy is named")
        missing = unnamed(named)
        if missing:
            problems.append(f"leaves {', '.join(missing)} unnamed")
        return problems

    def copies_left(self, out_state, found, second, made, made_tmp, complete):
        """After a signal: the complete visible copies left, whether the old
        file (or the second link) was changed, and what broke if it was
        changed with no copy left."""
        copies = [n for n in made if VISIBLE_RE.match(n) and complete(n)]
        copies += ["/tmp/" + n for n in made_tmp if VISIBLE_RE.match(n) and complete("/tmp/" + n)]
        changed = out_state.startswith("changed") or (self.second and second not in ("old", "new"))
        problems = []
        if out_state not in (found, "new") and not (changed and copies):
            problems.append(f"the output is {out_state}, and no complete copy is left")
        return copies, changed, problems

    def check_caught(self, out_state, found, second, made, made_tmp, complete):
        copies, changed, problems = self.copies_left(out_state, found, second, made, made_tmp, complete)
        allowed = set(copies) if changed else set()
        extra = sorted(set(made) | {"/tmp/" + n for n in made_tmp} - allowed)
        if extra:
            problems.append(f"leaves {', '.join(extra)}")
        return problems

    def check_killed(self, out_state, found, second, made, made_tmp, complete):
        copies, _, problems = self.copies_left(out_state, found, second, made, made_tmp, complete)
        # A rewrite in place names one complete copy before it starts, and
        # removes it after it ends: SIGKILL in between leaves it beside the
        # old file, changed, whole or not yet touched at all. Only a
        # replacement rewrites in place, and one copy at a time.
        if copies and found != "old":
            problems.append(f"leaves the copy {', '.join(copies)} where there was no old output")
        if len(copies) > 1:
            problems.append(f"leaves {len(copies)} copies: {', '.join(copies)}")
        extra = []
        for name, inside in made.items():
            if name in copies:
                continue
            if HIDDEN_RE.match(name) and inside is None and (self.fs in FUSE or complete(name)):
                # A filesystem without unnamed files; anywhere, a replacing
                # picture killed between its hidden name and its rename.
                continue
            if HIDDEN_RE.match(name) and inside is not None and self.private_folder and set(inside) <= {"picture"}:
                continue  # a private folder
            extra.append(name + ("/" if inside is not None else ""))
        for name, inside in made_tmp.items():
            if "/tmp/" + name in copies:
                continue
            if HIDDEN_RE.match(name) and inside is not None and self.private_folder and set(inside) <= {"picture"}:
                continue  # a private folder in the temporary directory
            extra.append("/tmp/" + name + ("/" if inside is not None else ""))
        if extra:
            problems.append(f"leaves {', '.join(sorted(extra))}")
        return problems


class Sweep:
    """The runs of one Case, and their count."""

    def __init__(self, case, quick, report):
        self.case, self.quick, self.report = case, quick, report
        self.runs = 0
        self.broken = 0
        self.kinds = {}

    def one(self, injection, kind, trace=False):
        result, problems = self.case.run(injection, trace)
        if injection.signal() and result.status == 0:
            # Once in several thousand runs strace 6.1 delivers no signal it
            # was told to inject: a run that ignored it twice counts.
            result, problems = self.case.run(injection, trace)
        self.runs += 1
        self.kinds[kind] = self.kinds.get(kind, 0) + 1
        if problems:
            self.broken += 1
            self.report({"break": True, "case": self.case.label, "kind": kind, "injection": injection.text(),
                         "status": result.status, "stdout": result.stdout, "problems": problems,
                         "left": sorted(result.left) + ["/tmp/" + n for n in result.left_in_tmp]})
        return result

    def persistent(self, call, error, trace):
        """Fails `call` and every later call of its name with `error`. A
        failing write also fails the message on standard output: there the
        fault stops at the last write before it."""
        injection = Injection((call.name, f"error={error}", f"{call.count}+"))
        if call.name == "write":
            probe, _ = self.case.run(injection, trace=True)
            message = next((c for c in probe.trace if c.name == "write" and re.search(r"\bwrite\(1,", c.line)), None)
            if message is not None and message.count > call.count:
                injection = Injection((call.name, f"error={error}", f"{call.count}..{message.count - 1}"))
            elif message is not None:
                return None, None  # nothing of the step is left to fail
        return injection, self.one(injection, "persistent", trace)

    def sweep(self):
        clean, problems = self.case.run(Injection(), trace=True)
        self.runs += 1
        if problems or clean.status != 0:
            self.report({"break": True, "case": self.case.label, "kind": "clean", "injection": "",
                         "status": clean.status, "stdout": clean.stdout, "problems": problems or ["not status 0"],
                         "left": []})
            self.broken += 1
            return
        step = output_step(clean.trace)
        chosen = sample(step)
        # The big picture's calls before its writes are the small one's,
        # which meet every error: here only EIO and ENOSPC.
        once = QUICK_ONCE if self.quick or self.case.big else ONCE
        persistent = QUICK_PERSISTENT if self.quick else PERSISTENT
        signals = QUICK_SIGNALS if self.quick else SIGNALS
        self.report({"step": self.case.label, "calls": len(step), "chosen": len(chosen)})
        for call in chosen:
            for error in once:
                self.one(Injection((call.name, f"error={error}", str(call.count))), "once")
            for sig in signals:
                self.one(Injection((call.name, f"signal={sig}", str(call.count))), "signal")
            for error in sorted(set(persistent) | {call.pair_fault} - {None}):
                traced = error == call.pair_fault
                injection, result = self.persistent(call, error, traced)
                if traced and result is not None:
                    self.pairs(call, injection, result)

    def pairs(self, call, base, result):
        """A second fault on each call made after the persistent one."""
        if result.trace is None:
            return
        faulted = output_step(result.trace)
        where = next((c for c in faulted if c.injected), None)
        if where is None or where.name != call.name or where.count != call.count:
            self.report({"harness": self.case.label, "text": f"{call.name} #{call.count} was not the call injected"})
            return
        later = [c for c in faulted[where.index - faulted[0].index + 1:] if c.name != call.name]
        chosen = sample(later, keep=(0, -1)) if self.quick else sample(later)
        for second in chosen:
            when = str(second.count) if second.name == "write" else f"{second.count}+"
            self.one(Injection(*base.parts, (second.name, f"error={PAIR_SECOND}", when)), "pair")


# The worker: one scenario, in the mount namespace it was started in.

def fresh_tmp():
    """Mounts a fresh tmpfs on /tmp. The program under test may be under
    /tmp itself (a clone there): it is copied into the new tmpfs first, into
    a folder that is there before and after every run."""
    global KELVANE
    program = shutil.which(KELVANE) or KELVANE
    with open(program, "rb") as f:
        code = f.read()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m,mode=1777", "sweep", "/tmp"], check=True)
    os.mkdir("/tmp/.sweep-program")
    KELVANE = "/tmp/.sweep-program/kelvane"
    with open(KELVANE, "wb") as f:
        f.write(code)
    os.chmod(KELVANE, 0o755)
    # kelvane's temporary folder is the one watched.
    os.environ.pop("TMPDIR", None)


def worker(job):
    fs, proc, scenario, quick = job["fs"], job["proc"], job["scenario"], job["quick"]
    fresh_tmp()
    case = Case(fs, proc, scenario, "/tmp/.sweep")
    lock = threading.Lock()

    def report(item):
        with lock:
            print(json.dumps(item), flush=True)
    try:
        case.mount()
        sweep = Sweep(case, quick, report)
        sweep.sweep()
        report({"done": case.label, "runs": sweep.runs, "broken": sweep.broken, "kinds": sweep.kinds})
    finally:
        case.unmount()


def replay(job):
    """One run again, with the scenario and injections of `job`, said aloud."""
    label, _, text = job.strip().partition(" ")
    fs, proc, scenario = label.split("/")
    fresh_tmp()
    case = Case(fs, proc == "proc", scenario, "/tmp/.sweep")
    try:
        case.mount()
        injection = Injection.parse(text)
        kept = {}
        original = shutil.rmtree

        def keep(path, *args, **kwargs):
            kept.update({path: {n: "the input" if n == INPUT else
                                describe(content(os.path.join(path, n)), case.old_bytes, case.new)
                                for n in os.listdir(path)}})
            original(path, *args, **kwargs)
        shutil.rmtree = keep
        result, problems = case.run(injection, trace=True)
        shutil.rmtree = original
        print(f"scenario: {case.label}")
        print("command:  " + " ".join(case.command(injection, "TRACE", shown=True)))
        print(f"status {result.status}, standard output {result.stdout!r}")
        for path, names in kept.items():
            for name, state in sorted(names.items()):
                print(f"  {name}: {state}")
        for name, inside in result.left_in_tmp.items():
            print(f"  /tmp/{name}{'/ ' + ', '.join(inside) if inside is not None else ''}")
        step = output_step(result.trace)
        print("the output step, as traced (injected calls marked):")
        for c in step:
            print(("  >> " if c.injected else "     ") + c.line[:160])
        print("broke the promise: " + "; ".join(problems) if problems else "kept the promise")
        return 1 if problems else 0
    finally:
        case.unmount()


# The driver: every scenario in a namespace of its own, a few at once.

def in_namespace(*args):
    return ["unshare", "--mount", "--propagation", "private", sys.executable, SCRIPT, *args]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", default=os.environ.get("KELVANE_SWEEP") == "quick")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--only", action="append", default=[], help="fs/proc|noproc/scenario (or a prefix)")
    parser.add_argument("--replay")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--replay-inside", help=argparse.SUPPRESS)
    parser.add_argument("--max-breaks", type=int, default=40, help="breaks shown in full per scenario")
    args = parser.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return 0
    if args.replay_inside:
        return replay(args.replay_inside)
    if os.geteuid() != 0:
        print("sweep: skipped, needs root (mounts)")
        return 77
    missing = [tool for tool in ("strace", "bindfs", "mkfs.ext4", "unshare") if not shutil.which(tool)]
    if missing:
        print(f"sweep: skipped, missing {', '.join(missing)}")
        return 77
    if args.replay:
        return subprocess.run(in_namespace("--replay-inside", args.replay)).returncode

    specs = [dict(fs=fs, proc=proc, scenario=scenario, quick=args.quick)
             for scenario in SCENARIOS for fs in FILESYSTEMS for proc in (True, False)]
    if BUILD == "portable":
        # The portable build reaches nothing under /proc (portable_traced_runs
        # checks that): with /proc and without are the same runs, so it runs
        # every scenario without.
        specs = [s for s in specs if not s["proc"]]
    if args.quick and not args.only:
        # The two ends: the most the filesystem offers, and the least.
        specs = [s for s in specs if (s["fs"], s["proc"]) in (("ext4", BUILD != "portable"), ("bindfs", False))]
    if args.only:
        specs = [s for s in specs if any(f"{s['fs']}/{'proc' if s['proc'] else 'noproc'}/{s['scenario']}"
                                         .startswith(o) for o in args.only)]
    # The long ones first, so that the last to finish are short.
    specs.sort(key=lambda s: (not SCENARIOS[s["scenario"]][0], s["fs"] != "bindfs"))
    print(f"sweep: the {BUILD} build, {KELVANE}", flush=True)
    started = time.monotonic()
    totals = {"runs": 0, "broken": 0}
    harness_errors = []
    lock = threading.Lock()
    pending = list(specs)

    def run_worker(job):
        begun = time.monotonic()
        label = f"{job['fs']}/{'proc' if job['proc'] else 'noproc'}/{job['scenario']}"
        shown = 0
        done = None
        process = subprocess.Popen(in_namespace("--worker", json.dumps(job)), stdout=subprocess.PIPE, text=True)
        lines = []
        for line in process.stdout:
            try:
                item = json.loads(line)
            except ValueError:
                lines.append(line.rstrip())
                continue
            with lock:
                if item.get("break"):
                    shown += 1
                    if shown <= args.max_breaks:
                        print(f"break: {item['case']} [{item['kind']}] {item['injection'] or '(no fault)'}: "
                              f"status {item['status']}, {item['stdout']!r}: {'; '.join(item['problems'])}"
                              + (f" (left: {', '.join(item['left'])})" if item['left'] else ""))
                        print(f"  reproduce: python3 tests/output/fault_sweep.py --replay "
                              f"'{item['case']} {item['injection']}'")
                    elif shown == args.max_breaks + 1:
                        print(f"break: {label}: more breaks, not shown (--max-breaks)")
                elif "harness" in item:
                    harness_errors.append(f"{item['harness']}: {item['text']}")
                elif "done" in item:
                    done = item
        process.wait()
        with lock:
            if done is None or process.returncode != 0:
                harness_errors.append(f"{label}: the worker ended with status {process.returncode}: "
                                      + " | ".join(lines[-5:]))
                return
            totals["runs"] += done["runs"]
            totals["broken"] += done["broken"]
            kinds = ", ".join(f"{n} {k}" for k, n in done["kinds"].items())
            print(f"sweep: {label}: {done['runs']} runs ({kinds}), {done['broken']} broke the promise "
                  f"({time.monotonic() - begun:.0f} s)", flush=True)

    def next_spec():
        while True:
            with lock:
                if not pending:
                    return
                job = pending.pop(0)
            run_worker(job)

    threads = [threading.Thread(target=next_spec) for _ in range(max(1, args.jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for error in harness_errors:
        print(f"sweep: harness: {error}")
    print(f"sweep: {totals['runs']} runs in {time.monotonic() - started:.0f} s, "
          f"{totals['broken']} broke the promise")
    passed = totals["runs"] - totals["broken"]
    print(f"sweep: {passed} passed, {totals['broken']} failed")
    return 1 if totals["broken"] or harness_errors else 0


if __name__ == "__main__":
    sys.exit(main())
