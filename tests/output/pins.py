"""Checks of the output step that only a name changed at one exact moment,
a fault on one exact call, or a filesystem that pretends can show: each
case here fails when the check it is about is taken out of the code.

A run is stopped at an exact system call by strace, which sends it
SIGSTOP there: the run stops as the call returns. The test changes names
while it is stopped, then lets it go on. Which call is found in a clean run
of the same case, traced first.

Needs root. KELVANE names the program under test.
"""

import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

from fixtures import main, F_PIC, F_TGA, KELVANE, NOBODY, OLD_OUTPUT, OutputTest, as_nobody, big_picture, \
    for_build, runs_without_proc, with_and_without_proc

STOPPED = "--- stopped by SIGSTOP ---"


def system_calls(trace):
    """The system calls a strace log shows, in order: (name, line)."""
    with open(trace) as f:
        return [(m[1], line) for line in f if (m := re.match(r"\d+ +(\w+)\(", line))]


def nth(calls, index):
    """The call at `index` as strace counts it: its name, and how many calls
    of that name were made up to it, itself included."""
    name = calls[index][0]
    return name, sum(1 for other, _ in calls[:index + 1] if other == name)


def settled(calls, index):
    """The first call after `index` that sets the signal mask. A call that
    waits on FUSE is cut short by SIGSTOP and made again once the run goes
    on, so it cannot be stopped after; this one never waits."""
    return next(n for n, (name, _) in enumerate(calls) if n > index and name == "rt_sigprocmask")


def picture_complete(calls):
    """Just after the last write into a file the run opened for the picture:
    the writer's (opened with O_TRUNC; not a write of a sanitizer's runtime,
    say), or, for the copy of the picture from the temporary directory, the
    file made beside the output (O_EXCL). Never a rewrite in place of the old
    file, which the run opens without either."""
    made = set()
    last = None
    for n, (name, line) in enumerate(calls):
        fd = re.match(r"\d+ +\w+\((\d+)", line)
        if name == "openat" and ("O_TRUNC" in line or "O_EXCL" in line):
            opened = re.search(r"= (\d+)$", line.rstrip())
            if opened:
                made.add(opened[1])
        elif name == "close" and fd:
            made.discard(fd[1])
        elif name in ("write", "pwrite64") and fd and fd[1] in made:
            last = n
    return settled(calls, last)


def tree(root):
    """Every name under `root`, with its kind, inode and content (a link's
    target). Not the names FUSE gives a file removed while open, which it
    removes as the file is closed."""
    found = {}
    for directory, subdirectories, files in os.walk(root):
        for name in subdirectories + files:
            if name.startswith(".fuse_hidden"):
                continue
            path = os.path.join(directory, name)
            info = os.lstat(path)
            content = None
            if stat.S_ISLNK(info.st_mode):
                content = os.readlink(path)
            elif stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            found[os.path.relpath(path, root)] = (stat.S_IFMT(info.st_mode), info.st_ino, content)
    return found


class Pins(OutputTest):
    def setUp(self):
        super().setUp()
        self.name = self.distinctive_name()
        self.out = self.name + ".tga"

    def hidden_name(self):
        """What a name the run makes beside the output matches."""
        return rf"\.{re.escape(self.out)}\.[A-Za-z0-9]{{6}}"

    def traced(self, directory, proc=True, strace=()):
        """Converts `directory`/NAME under strace; returns the result and the calls made."""
        trace = self.dir + ".trace"
        result = self.convert(f"{directory}/{self.name}", proc=proc, strace=["-o", trace, *strace])
        return result, system_calls(trace)

    def paused(self, directory, call, action, proc=True, strace=()):
        """Converts `directory`/NAME, stopped just after the system call
        `call` (see nth) until `action()` has run; `strace`: more options."""
        trace = self.dir + ".paused"
        name, count = call
        command = self.command(f"{directory}/{self.name}", proc=proc,
                               strace=["-o", trace, "-e", f"inject={name}:signal=SIGSTOP:when={count}", *strace])
        process = subprocess.Popen(command, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        stopped = None
        try:
            deadline = time.monotonic() + 60
            while stopped is None:
                if os.path.exists(trace):
                    with open(trace) as f:
                        stopped = next((int(line.split()[0]) for line in f if line.rstrip().endswith(STOPPED)), None)
                if stopped is None:
                    self.assertIsNone(process.poll(), f"the run ended before {name} number {count}")
                    self.assertLess(time.monotonic(), deadline, "the run never stopped")
                    time.sleep(0.01)
            action()
        finally:
            if stopped is not None:
                os.kill(stopped, signal.SIGCONT)
            else:
                process.kill()
            out, err = process.communicate(timeout=60)
        self.assertEqual(err, "")
        return subprocess.CompletedProcess(command, process.returncode, out, err)

    def test_names_changed_between_two_looks(self):
        # Each row changes a name at the moment a check guards, as another
        # user could in a directory they may write. The run must then write
        # nothing anywhere, but for the picture rewritten in place into the
        # very file the output path names: every other name stays as the
        # change left it.
        # (what, where, /proc, the case's files, the call to stop after, the change)
        def link_to_a_file(d):
            os.mkdir(f"{d}/a")
            os.mkdir(f"{d}/b")
            self.write(f"{d}/a/real.tga", OLD_OUTPUT)
            self.write(f"{d}/b/other.tga", b"another file")
            os.symlink("a/real.tga", f"{d}/{self.out}")

        def old_output(d):
            self.write(f"{d}/{self.out}", OLD_OUTPUT)

        def no_output(d):
            pass

        def before_links_are_followed_by_hand(calls):
            return next(n for n, (name, _) in enumerate(calls) if name == "readlinkat") - 1

        def output_looked_at(calls):
            # An open with O_PATH; the portable build, which has none, looks by name.
            look = for_build(linux="O_PATH", portable="newfstatat(")
            return next(n for n, (_, line) in enumerate(calls) if f'"{self.out}"' in line and look in line)

        def link_turned_to_another_file(d):
            os.symlink("b/other.tga", f"{d}/new link")
            os.rename(f"{d}/new link", f"{d}/{self.out}")

        def output_turned_into_a_link_to_the_input(d):
            os.rename(f"{d}/{self.out}", f"{d}/saved.tga")
            os.symlink(self.name, f"{d}/{self.out}")

        def hidden_name_taken_by_another_users_file(d):
            hidden = [n for n in os.listdir(d) if re.fullmatch(self.hidden_name(), n)]
            self.assertEqual(len(hidden), 1, os.listdir(d))
            subprocess.run(as_nobody(["sh", "-c", 'printf theirs > "$1/theirs" && mv "$1/theirs" "$1/$2"', "sh", d,
                                      hidden[0]]), check=True)

        rows = [("the output link now leads elsewhere than the file opened", None, True, link_to_a_file,
                 before_links_are_followed_by_hand, link_turned_to_another_file)]
        rows += [("the output now a link to the input", None, proc, old_output, output_looked_at,
                  output_turned_into_a_link_to_the_input) for proc in with_and_without_proc()]
        # ntfs-3g lets every user rename anything: the hidden file the picture
        # is in, before it is renamed over the old file or given the new
        # name (without /proc, by its name).
        rows += [("the hidden name taken before the rename", "ntfs-3g", True, old_output, picture_complete,
                  hidden_name_taken_by_another_users_file)]
        if False in with_and_without_proc():
            rows += [("the hidden name taken before the new name is given", "ntfs-3g", False, no_output,
                      picture_complete, hidden_name_taken_by_another_users_file)]
        for what, kind, proc, files, stop, change in rows:
            with self.case(what, proc=proc):
                top = self.filesystem(kind) if kind else "."
                for d in ("clean", "run"):
                    os.mkdir(self.path(f"{top}/{d}"))
                    self.write(f"{top}/{d}/{self.name}", F_PIC)
                    files(self.path(f"{top}/{d}"))
                clean, calls = self.traced(f"{top}/clean", proc)
                self.assert_converted(clean)
                changed = {}

                def act():
                    change(self.path(f"{top}/run"))
                    changed.update(tree(self.path(f"{top}/run")))
                result = self.paused(f"{top}/run", nth(calls, stop(calls)), act, proc)
                after = tree(self.path(f"{top}/run"))
                in_place = (stat.S_IFREG, changed[self.out][1], F_TGA) if self.out in changed else None
                if result.returncode == 0:
                    self.assertEqual((result.stdout, after.get(self.out)), ("", in_place))
                else:
                    self.assertRegex(result.stdout,
                                     rf"\ACannot write {re.escape(top)}/run/{re.escape(self.out)}: [^\n]+\n\Z")
                if in_place is not None and after.get(self.out) == in_place:
                    after[self.out] = changed[self.out]
                self.assertEqual(after, changed)

    def test_output_changed_by_another_program_is_said_so(self):
        # Another program removes the output, or puts another file at its
        # name, while the run is stopped just after its first look at it;
        # or makes a file at the name of a new output once the picture is
        # complete. The run says so in words, instead of the reason of the
        # check that found it, and leaves what the other program put there.
        # Where the file looked at is not reopened through /proc (no /proc,
        # or a build without it), a file put at the name before the open
        # for writing is simply the file that the run replaces.
        def output_looked_at(calls):
            return next(n for n, (_, line) in enumerate(calls) if f'"{self.out}"' in line)

        def before_the_picture_is_named(calls):
            return next(n for n, (name, line) in enumerate(calls)
                        if name in ("linkat", "renameat2", "renameat") and f'"{self.out}"' in line) - 1

        def old_output(d):
            self.write(f"{d}/{self.out}", OLD_OUTPUT)

        def another_file_put_there(d):
            self.write(f"{d}/theirs", b"theirs")
            os.rename(f"{d}/theirs", f"{d}/{self.out}")

        def output_removed(d):
            os.remove(f"{d}/{self.out}")

        def folder_put_there(d):
            if os.path.exists(f"{d}/{self.out}"):
                os.remove(f"{d}/{self.out}")
            os.mkdir(f"{d}/{self.out}")

        changed = "another program changed it during the run"
        # (what, /proc, the case's files, the call to stop after, the change, the message's end or
        # None for success, what is at the output afterwards)
        rows = []
        for proc in with_and_without_proc():
            rows += [("another file put at the name", proc, old_output, output_looked_at, another_file_put_there,
                      "reopened", "reopened"),
                     ("the output removed", proc, old_output, output_looked_at, output_removed, changed, None),
                     ("a file made at a new output's name", proc, lambda d: None, before_the_picture_is_named,
                      another_file_put_there, changed, b"theirs"),
                     ("a folder put at the old output's name", proc, old_output, output_looked_at, folder_put_there,
                      changed, "folder"),
                     ("a folder made at a new output's name", proc, lambda d: None, before_the_picture_is_named,
                      folder_put_there, changed, "folder")]
        for what, proc, files, stop, change, line, after in rows:
            with self.case(what, proc=proc):
                for d in ("clean", "run"):
                    os.mkdir(self.path(d))
                    self.write(f"{d}/{self.name}", F_PIC)
                    files(self.path(d))
                clean, calls = self.traced("clean", proc)
                self.assert_converted(clean)
                if line == "reopened":
                    reopened = any(name == "openat" and "/proc/self/fd/" in call for name, call in calls)
                    line, after = (changed, b"theirs") if reopened else (None, F_TGA)
                result = self.paused("run", nth(calls, stop(calls)), lambda: change(self.path("run")), proc)
                if line is None:
                    self.assert_converted(result)
                else:
                    self.assert_refused(result, f"Cannot write run/{self.out}: {line}")
                self.assertEqual(sorted(self.files("run")), sorted([self.name] + ([self.out] if after else [])))
                if after == "folder":
                    self.assertEqual(os.listdir(self.path(f"run/{self.out}")), [])
                elif after is not None:
                    self.assertEqual(self.read(f"run/{self.out}"), after)

    @runs_without_proc
    def test_name_checked_again_before_the_blocking_open(self):
        # Without /proc the old output is opened by its name. Another
        # process holds a lease on it, so the first open, which does not
        # wait, is refused; before the open that waits, another file is put
        # at the name. That file is not the one looked at: the run says the
        # output changed, and the other file stays as it is.
        from faults import LEASE_HOLDER

        def leased(d):
            holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, self.path(f"{d}/{self.out}")],
                                      stdout=subprocess.PIPE, text=True)
            self.addCleanup(holder.communicate)
            self.addCleanup(holder.kill)
            self.assertEqual(holder.stdout.readline(), "held\n")
            return holder

        for d in ("clean", "run"):
            os.mkdir(self.path(d))
            self.write(f"{d}/{self.name}", F_PIC)
            self.write(f"{d}/{self.out}", OLD_OUTPUT)
        leased("clean")
        clean, calls = self.traced("clean", proc=False)
        self.assert_converted(clean)
        refused = next(n for n, (name, line) in enumerate(calls)
                       if name == "openat" and f'"{self.out}"' in line and "O_NONBLOCK" in line and "EAGAIN" in line)

        def swap():
            self.write("run/theirs", b"theirs")
            os.rename(self.path("run/theirs"), self.path(f"run/{self.out}"))
        leased("run")
        result = self.paused("run", nth(calls, refused), swap, proc=False)
        self.assert_refused(result, f"Cannot write run/{self.out}: another program changed it during the run")
        self.assertEqual(self.read(f"run/{self.out}"), b"theirs")
        self.assertEqual(self.files("run"), sorted([self.name, self.out]))

    @runs_without_proc
    def test_link_put_under_the_pictures_name_before_the_rename(self):
        # Without /proc the picture is renamed over the old output by its
        # name ("picture" in a private directory). A link put under that name
        # between the run's look at it and the rename lands at the output:
        # it is found there and removed, so that no later run writes through
        # it, and the run says the output changed. The file it leads to
        # stays as it was. A regular file put there instead is another
        # writer's complete output, and stays.
        for planted in ("link", "file"):
            with self.case(planted):
                self.planted_before_the_rename(planted)

    def planted_before_the_rename(self, planted):
        for d in ("clean", "run"):
            os.mkdir(self.path(d))
            self.write(f"{d}/{self.name}", F_PIC)
            self.write(f"{d}/{self.out}", OLD_OUTPUT)
        self.write("victim", OLD_OUTPUT)
        clean, calls = self.traced("clean", proc=False)
        self.assert_converted(clean)
        renamed = [n for n, (name, line) in enumerate(calls) if name == "renameat" and f'"{self.out}"' in line]
        if not renamed:
            self.skipTest("this build rewrites every old output in place")

        def put_under_the_name():
            private = [n for n in os.listdir(self.path("run")) if re.fullmatch(self.hidden_name(), n)]
            self.assertEqual(len(private), 1, os.listdir(self.path("run")))
            if planted == "link":
                os.symlink(self.path("victim"), self.path("run/theirs"))
            else:
                self.write("run/theirs", b"theirs")
            os.rename(self.path("run/theirs"), self.path(f"run/{private[0]}/picture"))
        result = self.paused("run", nth(calls, renamed[0] - 1), put_under_the_name, proc=False)
        if planted == "link":
            self.assert_refused(result, f"Cannot write run/{self.out}: another program changed it during the run")
            self.assertFalse(os.path.lexists(self.path(f"run/{self.out}")))
            self.assertEqual(self.files("run"), [self.name])
        else:
            self.assert_converted(result)
            self.assertEqual(self.read(f"run/{self.out}"), b"theirs")
            self.assertEqual(self.files("run"), sorted([self.name, self.out]))
        self.assertEqual(self.read("victim"), OLD_OUTPUT)

    def second_link_traced(self, proc):
        """Folders "clean" and "run", each with the input and an old output
        that has a second link, "second"; the calls of a clean run."""
        for d in ("clean", "run"):
            os.mkdir(self.path(d))
            self.write(f"{d}/{self.name}", F_PIC)
            self.write(f"{d}/{self.out}", OLD_OUTPUT)
            os.link(self.path(f"{d}/{self.out}"), self.path(f"{d}/second"))
        clean, calls = self.traced("clean", proc)
        self.assert_converted(clean)
        return calls

    def test_path_checked_again_before_a_rewrite_in_place(self):
        # The old output has a second link, so it is rewritten in place,
        # once the picture has a visible copy. Right after the copy is
        # named, the output is moved away: the picture must not go into the
        # moved file. The run says the output changed; the moved file and
        # its second link keep the old content, and no copy is left.
        for proc in with_and_without_proc():
            with self.case(proc=proc):
                calls = self.second_link_traced(proc)
                copy = rf'"{re.escape(self.out)}\.[A-Za-z0-9]{{6}}"'
                named = next(n for n, (name, line) in enumerate(calls)
                             if name in ("linkat", "renameat2", "renameat") and re.search(copy, line)
                             and line.rstrip().endswith("= 0"))

                def move_away():
                    os.rename(self.path(f"run/{self.out}"), self.path("run/moved"))
                result = self.paused("run", nth(calls, named), move_away, proc)
                self.assert_refused(result, f"Cannot write run/{self.out}: another program changed it during the run")
                self.assertEqual((self.read("run/moved"), self.read("run/second")), (OLD_OUTPUT, OLD_OUTPUT))
                self.assertEqual(self.files("run"), sorted([self.name, "moved", "second"]))

    def test_copy_reopened_on_fat_is_the_picture(self):
        # FAT through FUSE has no hard links: the old output is rewritten in
        # place (a sticky folder's answer to the rename over it, injected,
        # where the build renames over it) from the picture's visible copy,
        # reopened by its name after a plain rename. Another program that
        # swaps a file of its own under that name just then must not have
        # its bytes written into the old output.
        for proc in with_and_without_proc():
            with self.case(proc=proc):
                self.copy_swapped_on_fat(proc)

    def copy_swapped_on_fat(self, proc):
        fs = self.filesystem("fat")
        self.two_runs(fs, "clean", "run")
        for d in ("clean", "run"):
            self.write(f"{fs}/{d}/{self.out}", OLD_OUTPUT)
        clean, calls = self.traced(f"{fs}/clean", proc)
        sticky = []
        if any(name == "renameat" and f', "{self.out}")' in line for name, line in calls):
            sticky = ["-e", "inject=renameat:error=EPERM:when=1"]
            clean, calls = self.traced(f"{fs}/clean", proc, strace=sticky)
        self.assert_converted(clean)
        copy = re.compile(rf"{re.escape(self.out)}\.[A-Za-z0-9]{{6}}")
        named = next(n for n, (name, line) in enumerate(calls)
                     if name in ("renameat2", "renameat") and re.search(rf'"{copy.pattern}"', line)
                     and line.rstrip().endswith("= 0"))

        def swap():
            found = [n for n in self.files(f"{fs}/run") if copy.fullmatch(n)]
            self.assertEqual(len(found), 1, found)
            self.write(f"{fs}/run/theirs", b"theirs" * 100)
            os.rename(self.path(f"{fs}/run/theirs"), self.path(f"{fs}/run/{found[0]}"))
        result = self.paused(f"{fs}/run", nth(calls, settled(calls, named)), swap, proc, sticky)
        self.assert_refused(result, f"Cannot write {fs}/run/{self.out}: another program changed it during the run")
        self.assertEqual(self.read(f"{fs}/run/{self.out}"), OLD_OUTPUT)

    def two_runs(self, fs, *names):
        """Directories NAMES on `fs`, each holding the input."""
        for d in names:
            os.mkdir(self.path(f"{fs}/{d}"))
            self.write(f"{fs}/{d}/{self.name}", F_PIC)

    def test_picture_is_closed_before_the_name_it_was_made_under_is_removed(self):
        # FUSE keeps a file removed while it is open under a ".fuse_hiddenNNN"
        # name of its own until it is closed. Once the new output has its own
        # name too, the name the picture was made under is removed: with
        # /proc the hidden name beside the output, without it "picture" in
        # the private directory; after a rewrite in place (the old output
        # has a second link), the copy's visible name. Looked at as the run
        # stops right after.
        # On FAT, which has no hard links, the copy is the picture's only
        # name (a rename), so removing it while the picture is open shows.
        for proc in with_and_without_proc():
            for case in ("new", "second link", "replaced on FAT"):
                with self.case(case, proc=proc):
                    self.closed_before_removal(proc, case)

    def closed_before_removal(self, proc, case):
        fat = case == "replaced on FAT"
        fs = self.filesystem("fat" if fat else "bindfs")
        self.two_runs(fs, "clean", "run")
        if case != "new":
            for d in ("clean", "run"):
                self.write(f"{fs}/{d}/{self.out}", OLD_OUTPUT)
                if not fat:
                    os.link(self.path(f"{fs}/{d}/{self.out}"), self.path(f"{fs}/{d}/second"))
        made = rf"{self.hidden_name()}|picture" if case == "new" else rf"{re.escape(self.out)}\.[A-Za-z0-9]{{6}}"
        # FAT cannot refuse a rename over the old file: where the build
        # renames over it, a sticky folder's answer, injected, has it
        # rewritten in place.
        clean, calls = self.traced(f"{fs}/clean", proc)
        sticky = []
        if fat and any(name == "renameat" and f', "{self.out}")' in line for name, line in calls):
            sticky = ["-e", "inject=renameat:error=EPERM:when=1"]
            clean, calls = self.traced(f"{fs}/clean", proc, strace=sticky)
        self.assert_converted(clean)
        removed = next(n for n, (name, line) in enumerate(calls)
                       if name == "unlinkat" and re.search(rf'"({made})"', line))
        seen = []

        def look():
            for _, subdirectories, files in os.walk(self.path(fs if fat else f"{fs}.store")):
                seen.extend(n for n in subdirectories + files if n.startswith(".fuse_hidden"))
        self.assert_converted(self.paused(f"{fs}/run", nth(calls, settled(calls, removed)), look, proc, sticky))
        self.assertEqual(seen, [])
        self.assertEqual(self.read(f"{fs}/run/{self.out}"), F_TGA)
        second = ["second"] if case == "second link" else []
        if fat:
            self.assertEqual(self.read(f"{fs}/run/{self.out}"), F_TGA)
        self.assertEqual(self.files(f"{fs}/run"), sorted([self.name, self.out] + second))

    def test_new_name_goes_when_the_hidden_one_cannot_be_removed(self):
        # bindfs, a new output: once the picture also has the output's name,
        # removing the name it was made under (a hidden name beside it; in
        # the portable build "picture" in its private folder) fails with EIO
        # as often as it is tried, and the removal after it works. That name
        # left as a second link would have every later run rewrite the
        # output in place: the output's name is removed again and the run
        # fails, the picture left under that name alone.
        made_under = for_build(linux=self.hidden_name(), portable='"picture"')
        fs = self.filesystem("bindfs")
        self.two_runs(fs, "clean", "always", "run")
        clean, calls = self.traced(f"{fs}/clean")
        self.assert_converted(clean)
        unlinks = [line for name, line in calls if name == "unlinkat"]
        first = next(n for n, line in enumerate(unlinks, 1) if re.search(made_under, line))
        _, calls = self.traced(f"{fs}/always", strace=["-e", f"inject=unlinkat:error=EIO:when={first}+"])
        tries = sum(1 for name, line in calls if name == "unlinkat" and re.search(made_under, line))
        result = self.convert(f"{fs}/run/{self.name}",
                              strace=["-e", f"inject=unlinkat:error=EIO:when={first}..{first + tries - 1}"])
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stdout.startswith(f"Cannot write {fs}/run/{self.out}: Input/output error"),
                        result.stdout)
        left = [n for n in self.files(f"{fs}/run") if n != self.name]
        self.assertEqual(len(left), 1, left)
        self.assertRegex(left[0], rf"\A{self.hidden_name()}\Z")
        kept = for_build(linux=left[0], portable=f"{left[0]}/picture")
        if kept != left[0]:
            self.assertEqual(self.files(f"{fs}/run/{left[0]}"), ["picture"])
        self.assertEqual(self.read(f"{fs}/run/{kept}"), F_TGA)
        # Beneath bindfs, which shows the link count of a second ago.
        self.assertEqual(os.stat(self.path(f"{fs}.store/run/{kept}")).st_nlink, 1)

    def test_identity_that_the_filesystem_only_pretends_to_give(self):
        # bindfs told to ignore every chown and chmod answers them as done.
        # The old file is nobody's, mode 0600; root's picture cannot become
        # that, and is written into the old file instead, which keeps its
        # inode.
        fs = self.filesystem("bindfs", options=("--chown-ignore", "--chgrp-ignore", "--chmod-ignore"))
        self.write(f"{fs}.store/{self.name}", F_PIC)
        self.write(f"{fs}.store/{self.out}", OLD_OUTPUT)
        os.chown(self.path(f"{fs}.store/{self.out}"), NOBODY, NOBODY)
        os.chmod(self.path(f"{fs}.store/{self.out}"), 0o600)
        inode = os.stat(self.path(f"{fs}/{self.out}")).st_ino
        self.assert_converted(self.convert(f"{fs}/{self.name}"))
        self.assertEqual(self.read(f"{fs}/{self.out}"), F_TGA)
        self.assertEqual(self.describe(f"{fs}/{self.out}"), (stat.S_IFREG, NOBODY, NOBODY, 0o600, 1))
        self.assertEqual(os.stat(self.path(f"{fs}/{self.out}")).st_ino, inode)
        self.assertEqual(self.files(fs), sorted([self.name, self.out]))

    def stopped_at(self, trace, process, what):
        """The pid strace stopped with SIGSTOP, once its log `trace` shows it."""
        deadline = time.monotonic() + 60
        while True:
            if os.path.exists(trace):
                with open(trace) as f:
                    stopped = next((int(line.split()[0]) for line in f if line.rstrip().endswith(STOPPED)), None)
                if stopped is not None:
                    return stopped
            self.assertIsNone(process.poll(), f"the run ended before {what}")
            self.assertLess(time.monotonic(), deadline, "the run never stopped")
            time.sleep(0.01)

    def holder_and_waiter(self, first, second, meanwhile):
        """Converts `first` (an input's path), stopped by strace just after
        its first write into the old output; then `second`, until it ends or
        says on standard error that it waits; then runs `meanwhile()` and
        lets the first go on. Returns both runs as (status, stdout, stderr)."""
        trace = self.dir + ".first"
        first_run = subprocess.Popen(self.command(first, strace=["-o", trace, "-e",
                                                                  "inject=pwrite64:signal=SIGSTOP:when=1"]),
                                     cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        second_run = None
        stopped = None
        said = ""
        try:
            stopped = self.stopped_at(trace, first_run, "its first write into the old file")
            second_run = subprocess.Popen([KELVANE, "--input", second], cwd=self.dir, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True)
            # A line, or the end of standard error as the run ends.
            ready, _, _ = select.select([second_run.stderr], [], [], 60)
            self.assertTrue(ready, "the second run neither ended nor said that it waits")
            said = second_run.stderr.readline()
            meanwhile()
        finally:
            if stopped is not None:
                os.kill(stopped, signal.SIGCONT)
            else:
                first_run.kill()
            runs = [first_run.communicate(timeout=60)]
            if second_run is not None:
                out, err = second_run.communicate(timeout=60)
                runs.append((out, said + err))
        return [(p.returncode, out, err) for p, (out, err) in zip((first_run, second_run), runs)]

    def test_two_rewrites_of_one_file_through_two_names(self):
        # a.pic.tga and b.pic.tga are two hard links of one file: both runs
        # rewrite it in place. The first is stopped just after its first
        # write into the file (of two: the pictures are over 1 MiB); the
        # second starts. Where both names lead the kernel to one file, the
        # second waits for the first's lock, and says so once; both
        # succeed and the file holds the second's picture whole. On FUSE
        # (bindfs) each name is a file of its own to the kernel, and so are
        # a file on bindfs and the same file in the folder beneath it: the
        # locks do not meet, and the second writes all of its picture
        # while the first is stopped. The first then finds, reading the file
        # back, that it is not its picture: it fails and keeps its picture
        # whole, never saying success over a mix of the two.
        #
        # When the second's name is moved away and another file put there
        # while it waits, it must look at the name once it has the lock:
        # it fails, writing nothing, and the moved file keeps the first's
        # picture.
        a_pic, a_tga = big_picture(700)
        b_pic, b_tga = big_picture(710)
        copy = r"[A-Za-z0-9]{6}"
        waiting = "Waiting for another program that holds a lock on the output file\n"

        def move_second_away(d):
            os.rename(self.path(f"{d}/b.pic.tga"), self.path(f"{d}/moved.tga"))
            self.write(f"{d}/b.pic.tga", b"OTHER")

        # (the case, the filesystem, the folders of a and b as seen by the
        # runs, whether the locks meet, what is done while the second waits)
        rows = [("one filesystem", "tmpfs", ("tmpfs", "tmpfs"), True, None),
                ("moved away as the second waits", "tmpfs", ("tmpfs", "tmpfs"), True, move_second_away),
                ("two names on bindfs", "bindfs", ("bindfs", "bindfs"), False, None),
                ("bindfs and the folder beneath", "bindfs", ("bindfs", "bindfs.store"), False, None),
                ("the folder beneath and bindfs", "bindfs", ("bindfs.store", "bindfs"), False, None)]
        for case, kind, (a_dir, b_dir), meet, meanwhile in rows:
            with self.case(case):
                fs = self.filesystem(kind, size="32m")
                beneath = fs + ".store" if kind == "bindfs" else fs
                self.write(f"{beneath}/a.pic", a_pic)
                self.write(f"{beneath}/b.pic", b_pic)
                self.write(f"{beneath}/a.pic.tga", OLD_OUTPUT)
                os.link(self.path(f"{beneath}/a.pic.tga"), self.path(f"{beneath}/b.pic.tga"))
                (a_status, a_out, a_err), (b_status, b_out, b_err) = self.holder_and_waiter(
                    f"{a_dir}/a.pic", f"{b_dir}/b.pic", lambda: meanwhile and meanwhile(beneath))
                self.assertEqual((a_err, b_err), ("", waiting if meet else ""))
                if meanwhile:
                    self.assertEqual((a_status, a_out), (0, ""))
                    self.assertEqual((b_status, b_out), (1, f"Cannot write {b_dir}/b.pic.tga: another program "
                                                            "changed it during the run\n"))
                    self.assertTrue(self.read(f"{beneath}/moved.tga") == a_tga)
                    self.assertEqual(self.read(f"{beneath}/b.pic.tga"), b"OTHER")
                    self.assertEqual(self.files(beneath), ["a.pic", "a.pic.tga", "b.pic", "b.pic.tga", "moved.tga"])
                elif meet:
                    self.assertEqual([(a_status, a_out), (b_status, b_out)], [(0, ""), (0, "")])
                    self.assertTrue(self.read(f"{beneath}/a.pic.tga") == b_tga)
                    self.assertEqual(self.files(beneath), ["a.pic", "a.pic.tga", "b.pic", "b.pic.tga"])
                else:
                    self.assertEqual((b_status, b_out), (0, ""))
                    self.assertEqual(a_status, 1, a_out)
                    shown = re.escape(f"{a_dir}/a.pic.tga")
                    self.assertRegex(a_out, rf"\ACannot write {shown}: another program changed it during the run; "
                                            rf"the complete picture is kept in {shown}\.{copy}\n\Z")
                    self.assertTrue(self.read(a_out.split()[-1]) == a_tga)
                self.assertEqual(os.stat(self.path(f"{beneath}/a.pic.tga")).st_nlink, 2)

    def test_path_checked_again_after_a_rewrite_in_place(self):
        # During a rewrite in place (the old output has a second link), just
        # after its last write, another program renames a file of its own
        # over the output. The picture went into the file that is no longer
        # at the path: the run says the output changed and keeps its
        # picture's copy, whole, where the message says.
        for proc in with_and_without_proc():
            with self.case(proc=proc):
                calls = self.second_link_traced(proc)
                last_write = max(n for n, (name, _) in enumerate(calls) if name == "pwrite64")

                def rename_over():
                    self.write("run/theirs", b"THEIRS")
                    os.rename(self.path("run/theirs"), self.path(f"run/{self.out}"))
                result = self.paused("run", nth(calls, last_write), rename_over, proc)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertRegex(result.stdout, rf"\ACannot write run/{re.escape(self.out)}: another program "
                                                rf"changed it during the run; the complete picture is kept in "
                                                rf"run/{re.escape(self.out)}\.[A-Za-z0-9]{{6}}\n\Z")
                self.assertEqual(self.read(result.stdout.split()[-1]), F_TGA)
                self.assertEqual((self.read(f"run/{self.out}"), self.read("run/second")), (b"THEIRS", F_TGA))

    @runs_without_proc
    def test_private_folder_in_a_temporary_directory_that_keeps_no_modes(self):
        # Without /proc, on ntfs-3g (which shows every folder as 0777) the
        # picture is made in a private folder in the temporary directory.
        # Where /tmp shows that folder open to all as well (bindfs adding
        # every permission bit), another user could enter it: it is not
        # used, and the run fails having made nothing that stays.
        if not shutil.which("bindfs"):
            self.skipTest("needs bindfs")
        fs = self.filesystem("ntfs-3g")
        self.write(f"{fs}/{self.name}", F_PIC)
        store = self.path("tmp.store")
        os.mkdir(store)
        # The program may itself be under /tmp (a clone there): a copy of it
        # outside stays in sight once bindfs covers /tmp.
        program_dir = tempfile.mkdtemp(dir="/var/tmp")
        self.addCleanup(shutil.rmtree, program_dir)
        program = os.path.join(program_dir, "kelvane")
        shutil.copy(shutil.which(KELVANE) or KELVANE, program)
        script = ('bindfs -o nonempty,perms=a+rwx "$0" /tmp || exit 99; '
                  'unshare --mount --propagation private sh -c \'mount -t tmpfs none /proc && exec "$@"\' sh "$@"; '
                  'status=$?; umount /tmp; exit $status')
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, store,
                                 program, "--input", f"{fs}/{self.name}"],
                                cwd=self.dir, capture_output=True, text=True, timeout=60)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, f"Cannot write {fs}/{self.out}: cannot make the picture in the temporary folder /tmp: "
                             "Operation not permitted\n", ""))
        self.assertEqual(self.files(fs), [self.name])
        self.assertEqual(os.listdir(store), [])

    @runs_without_proc
    def test_proc_that_is_not_the_kernels_is_not_used(self):
        # A tmpfs at /proc that holds an empty /proc/self/fd, in a mount
        # namespace of the run's own: nothing is reached through it.
        for case in ("new", "replaced"):
            with self.case(case):
                self.write(self.name, F_PIC)
                if case == "replaced":
                    self.write(self.out, OLD_OUTPUT)
                trace = self.dir + ".trace"
                command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                           'mount -t tmpfs none /proc && mkdir -p /proc/self/fd && exec "$@"', "sh",
                           *self.command(self.name, strace=["-o", trace])]
                result = subprocess.run(command, cwd=self.dir, capture_output=True, text=True, timeout=60)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
                self.assertEqual(self.read(self.out), F_TGA)
                self.assertEqual(self.files(), sorted([self.name, self.out]))
                self.assertEqual([line for _, line in system_calls(trace) if "/proc/self/fd/" in line], [])


if __name__ == "__main__":
    main()
