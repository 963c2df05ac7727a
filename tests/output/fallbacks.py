"""The fallback table (src/fallbacks.cpp) row by row, as this build has it.

A row says that one errno value, returned by one call of the output step,
means "this filesystem, folder or user cannot": the step then takes its
next, plainer way, and still lands the whole picture. Any other failure of
that call is the run's answer: status 1, the old file untouched.

For each place where a call of the table is made, in a situation that
reaches it, every errno value that any row names, and EIO and ENOSPC, is
injected at that one system call (strace's when=N, N counted in a clean
traced run of the same situation). A value that is a row of the call made
there must step down (status 0, exactly the picture, nothing left); any
other must end the run with the old file as it was. So a row deleted, a row
added, and a falls_back that ignores which call failed all fail here. The
rows are this file's own and must be exactly those that
KELVANE_FALLBACK_ROWS (a program built with the core) prints; every call
that the build under test (KELVANE_BUILD) makes must have a place here.

Needs root (another owner), strace; ntfs-3g through FUSE for the copy from
the temporary directory. KELVANE names the program under test.
"""

import errno
import os
import re
import subprocess
import unittest

from fixtures import BUILD, main, F_PIC, F_TGA, NOBODY, OLD_OUTPUT, OutputTest, with_and_without_proc
from pins import nth, system_calls

ROWS_PROGRAM = os.environ.get("KELVANE_FALLBACK_ROWS")


# What each call's failures that step down are: a row added to or
# taken from src/fallbacks.cpp must be added or taken here too.
E = errno
LINUX = {
    "open_unnamed": {E.EOPNOTSUPP, E.EISDIR, E.EINVAL, E.ENOSYS, E.EPERM},
    "rename_noreplace": {E.EINVAL, E.ENOSYS, E.EOPNOTSUPP},
    "link": {E.EPERM, E.EOPNOTSUPP, E.ENOSYS, E.EMLINK},
    "list_xattrs": {E.ENOTSUP, E.ENOSYS},
    "make_beside": {E.EACCES, E.EROFS, E.EPERM},
    "give_identity": {E.EPERM, E.EINVAL, E.ENOTSUP, E.EACCES, E.E2BIG, E.ERANGE},
    "rename_over": {E.EPERM, E.EACCES, E.EBUSY, E.EXDEV},
    "lock_rewrite": {E.ENOLCK},
}
# Answers that are no failure: the lock is held by another process, and the
# run asks for it again until it has it.
ASKED_AGAIN = {"lock_rewrite": {E.EACCES, E.EAGAIN}}
# The calls that each build makes: the portable build reaches no unnamed
# file, rename flag or extended attribute, and never renames over an old file.
EXPECTED = {"linux": LINUX,
            "portable": {call: LINUX[call] for call in ("link", "make_beside", "lock_rewrite")}}


def listed():
    """The rows KELVANE_FALLBACK_ROWS prints: {call name: set of errno values}."""
    rows = {}
    for line in subprocess.run([ROWS_PROGRAM], capture_output=True, text=True, check=True).stdout.splitlines():
        name, value = line.split()
        rows.setdefault(name, set()).add(int(value))
    return rows


# Situations: how the folder starts, whether /proc is there, and the
# failures injected on the way to the call looked at (the syscall, a pattern
# its line in the trace matches, the errno), each found in a traced run
# with the ones before it.
def new_output(t, d):
    pass


def replaced_output(t, d):
    # Another owner, a mode that differs from a new file's and an attribute:
    # giving the identity calls fchown, fsetxattr and fchmod.
    t.write(f"{d}/{t.out}", OLD_OUTPUT)
    os.chown(t.path(f"{d}/{t.out}"), NOBODY, NOBODY)
    os.chmod(t.path(f"{d}/{t.out}"), 0o640)
    os.setxattr(t.path(f"{d}/{t.out}"), "user.kept", b"yes")


def two_links(t, d):
    t.write(f"{d}/{t.out}", OLD_OUTPUT)
    os.link(t.path(f"{d}/{t.out}"), t.path(f"{d}/second"))


UNNAMED = ("openat", r"O_TMPFILE", errno.EOPNOTSUPP)
SITUATIONS = {
    # name: (filesystem, /proc, files, injected on the way)
    "new": (None, True, new_output, []),
    "new, no unnamed file": (None, True, new_output, [UNNAMED]),
    "new, no unnamed file, no rename flags": (None, True, new_output,
                                              [UNNAMED, ("renameat2", r"RENAME_NOREPLACE", errno.EINVAL)]),
    "replaced": (None, True, replaced_output, []),
    "second hard link": (None, True, two_links, []),
    # ntfs-3g shows every directory as 0777: without /proc the picture is
    # made in a private directory in the temporary directory, then copied.
    "new on ntfs-3g without /proc": ("ntfs-3g", False, new_output, []),
}

# Where the table's calls are made: (situation, syscall, pattern of its
# line, the calls of the table that answer for a failure there). A place
# that this build's clean run does not show (the portable build has no
# unnamed files, and makes the picture in a private folder) is passed over;
# every call with rows must be reached at one place at least.
PLACES = [
    ("new", "openat", r"O_TMPFILE", ("open_unnamed",)),
    ("new, no unnamed file", "renameat2", r"RENAME_NOREPLACE", ("rename_noreplace",)),
    ("new, no unnamed file, no rename flags", "linkat", r"", ("link",)),
    ("replaced", "openat", r"O_TMPFILE", ("open_unnamed", "make_beside")),
    # Listing the old file's attributes is part of giving its identity.
    ("replaced", "flistxattr", r"", ("list_xattrs", "give_identity")),
    # Where the picture takes the old file's place by a rename: before it,
    # the identity is given (a rewrite in place's copy is only made as
    # private as the old file, whatever these calls answer).
    ("replaced by rename", "fchown", r"", ("give_identity",)),
    ("replaced by rename", "fsetxattr", r"", ("give_identity",)),
    ("replaced by rename", "fchmod", r"", ("give_identity",)),
    ("replaced", "renameat", r"", ("rename_over",)),
    ("second hard link", "fcntl", r"F_OFD_SETLK|F_SETLK", ("lock_rewrite",)),
    # Where every replacement is a rewrite in place.
    ("replaced", "fcntl", r"F_OFD_SETLK|F_SETLK", ("lock_rewrite",)),
    # Where the picture is made in a private folder beside the output.
    ("new", "linkat", r'"picture"', ("link",)),
    ("replaced", "mkdirat", r"", ("make_beside",)),
]


@unittest.skipUnless(ROWS_PROGRAM, "needs KELVANE_FALLBACK_ROWS, the program that prints the table (ctest sets it)")
class FallbackTable(OutputTest):
    def setUp(self):
        super().setUp()
        self.name = self.distinctive_name()
        self.out = self.name + ".tga"

    def situation(self, name, directory):
        """Makes the situation `name` in `directory` (under its filesystem);
        returns where the input is and whether /proc is there."""
        kind, proc, files, _ = SITUATIONS[name]
        top = self.filesystem(kind) if kind else "."
        d = f"{top}/{directory}"
        os.mkdir(self.path(d))
        self.write(f"{d}/{self.name}", F_PIC)
        files(self, d)
        return d, proc

    def traced(self, d, proc, injections):
        trace = self.dir + ".trace"
        result = self.convert(f"{d}/{self.name}", proc=proc, strace=["-o", trace, *injections])
        calls = system_calls(trace)
        os.remove(trace)
        return result, calls

    def where(self, calls, syscall, pattern):
        """`syscall`'s first call whose line matches `pattern`, as strace counts it, or None."""
        at = next((n for n, (name, line) in enumerate(calls) if name == syscall and re.search(pattern, line)), None)
        return None if at is None else nth(calls, at)[1]

    def injections_on_the_way(self, name):
        """The strace options that make the failures on the way to situation
        `name`'s places; None when this build makes no such call."""
        options = []
        for syscall, pattern, error in SITUATIONS[name][3]:
            with self.case("finding the way", situation=name):
                d, proc = self.situation(name, "clean")
                result, calls = self.traced(d, proc, options)
                self.assert_converted(result)
                count = self.where(calls, syscall, pattern)
            if count is None:
                return None
            options += ["-e", f"inject={syscall}:error={error}:when={count}"]
        return options

    def assert_stepped_down(self, result, d):
        self.assert_converted(result)
        self.assertEqual(self.read(f"{d}/{self.out}"), F_TGA)
        if os.path.exists(self.path(f"{d}/second")):
            self.assertEqual(self.read(f"{d}/second"), F_TGA)
        self.assertEqual(sorted(n for n in self.files(d) if n != "second"), sorted([self.name, self.out]))

    def assert_untouched(self, result, d, before):
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertRegex(result.stdout, rf"\ACannot write {re.escape(d)}/{re.escape(self.out)}: [^\n]+\n\Z")
        self.assertEqual({n: self.read(f"{d}/{n}") for n in self.files(d)}, before)

    def test_each_row_steps_down_and_nothing_else_does(self):
        with self.subTest("the table as built"):
            self.assertEqual(listed(), LINUX)
        rows = EXPECTED[BUILD]
        errors = sorted(set().union(*rows.values()) | {errno.EIO, errno.ENOSPC})
        covered = set()
        # Calls that only a situation this build cannot run here reaches.
        skipped = set()
        for situation in SITUATIONS:
            if SITUATIONS[situation][1] not in with_and_without_proc():
                with self.case(situation=situation):
                    self.skipTest("the sanitizer runtimes need /proc")
                skipped.update(call for place, _, _, answering in PLACES if place == situation for call in answering)
                continue
            on_the_way = self.injections_on_the_way(situation)
            if on_the_way is None:
                continue
            calls = None
            with self.case("numbering", situation=situation):
                d, proc = self.situation(situation, "clean")
                result, calls = self.traced(d, proc, on_the_way)
                self.assert_converted(result)
            if calls is None:
                continue
            renamed = any(name == "renameat" and f'"{self.out}"' in line for name, line in calls)
            for place_situation, syscall, pattern, answering in PLACES:
                if place_situation == "replaced by rename" and renamed:
                    place_situation = "replaced"
                if place_situation != situation:
                    continue
                count = self.where(calls, syscall, pattern)
                if count is None:
                    continue
                covered.update(answering)
                steps = set().union(*(rows.get(call, set()) for call in answering))
                again = set().union(*(ASKED_AGAIN.get(call, set()) for call in answering))
                for error in errors:
                    code = errno.errorcode[error]
                    with self.case(situation=situation, call=f"{syscall} number {count}", error=code):
                        d, proc = self.situation(situation, "run")
                        before = {n: self.read(f"{d}/{n}") for n in self.files(d)}
                        result, _ = self.traced(d, proc, [*on_the_way, "-e",
                                                          f"inject={syscall}:error={error}:when={count}"])
                        if error in steps or error in again:
                            self.assert_stepped_down(result, d)
                        else:
                            self.assert_untouched(result, d, before)
        self.assertEqual(set(rows) - covered - skipped, set(), "rows of calls that no case here reaches")


if __name__ == "__main__":
    main()
