"""Another user who changes names while root converts: links planted in a
shared directory, names swapped for links to a victim or for files of that
user's own. root must never write through them, nor remove what is not its
own.

Needs root. KELVANE names the program under test.
"""

import os
import re
import stat
import subprocess
import sys
import time
import unittest

from fixtures import main, F_PIC, F_TGA, NOBODY, OLD_OUTPUT, SANITIZED, OutputTest, as_nobody, for_build


# Run as another user: turns every new name in DIRECTORY but the input and
# the output (f.pic and f.pic.tga, or the NAMES given) into a symbolic link
# to VICTIM, as fast as it can, for SECONDS. Unless PLANTED is "", a name
# found again holding that user's own link becomes a regular file of that
# user's instead, which holds "planted NAME" and has a second link in the
# directory PLANTED (one of the NAMES, or elsewhere on the same
# filesystem); it is left alone from then on. Whatever root made under that
# name lost it to the link first, so a run that removes only its own names
# removes that file only where both came between its look at the name and
# the removal. SIGTERM stops it once the name it is at is done.
SWAPPER = r"""
import os, signal, sys, time
directory, victim, seconds, planted = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
kept = set(sys.argv[5:] or ["f.pic", "f.pic.tga"]) | {"decoy"}
decoy = os.path.join(directory, "decoy")
linked = set()
stopped = []
signal.signal(signal.SIGTERM, lambda *_: stopped.append(True))
deadline = time.monotonic() + seconds
while time.monotonic() < deadline and not stopped:
    for entry in os.scandir(directory):
        if stopped:
            break
        if entry.name not in kept:
            own = None
            try:
                if planted and entry.name in linked and entry.is_symlink():
                    own = os.path.join(planted, str(len(kept)))
                    with open(own, "xb") as f:
                        f.write(b"planted " + os.fsencode(entry.name))
                    os.link(own, decoy)
                    os.rename(decoy, entry.path)
                    kept.add(entry.name)
                else:
                    os.symlink(victim, decoy)
                    os.rename(decoy, entry.path)
                    linked.add(entry.name)
            except OSError:
                for name in filter(None, (decoy, own)):
                    try:
                        os.unlink(name)
                    except OSError:
                        pass
"""


# Run as another user: makes and removes, as fast as it can, a link at PATH
# to TARGET, for SECONDS.
TOGGLER = r"""
import os, sys, time
path, target, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    try:
        os.symlink(target, path)
        os.unlink(path)
    except OSError:
        pass
"""


class Attacked(OutputTest):
    def test_link_planted_in_a_shared_directory_during_the_run(self):
        # The kernel finds nothing at the output path, then another user's
        # link appears there: root must not follow it any more than the
        # kernel would have. A run counts only when the links were protected
        # all through it.
        self.mkdir("shared", mode=0o1777)
        self.mkdir("private", mode=0o700)
        self.write("shared/f.pic", F_PIC)
        toggler = subprocess.Popen(as_nobody([sys.executable, "-c", TOGGLER, self.path("shared/f.pic.tga"),
                                              self.path("private/planted"), "60"]))

        def attempt():
            # What a run that did not count may have left.
            for name in self.files("private"):
                os.remove(self.path(f"private/{name}"))
            if os.path.isfile(self.path("shared/f.pic.tga")) and not os.path.islink(self.path("shared/f.pic.tga")):
                os.remove(self.path("shared/f.pic.tga"))
            return self.convert("shared/f.pic")
        try:
            for _ in range(600):
                result = self.under_settings({"protected_symlinks": 1}, attempt)
                self.assertIn((result.returncode, result.stdout), [
                    (0, ""), (1, "Cannot write shared/f.pic.tga: Permission denied\n"),
                    (1, "Cannot write shared/f.pic.tga: another program changed it during the run\n")])
                self.assertEqual(self.files("private"), [])
                if result.returncode == 0 and not os.path.islink(self.path("shared/f.pic.tga")):
                    self.assertEqual(self.read("shared/f.pic.tga"), F_TGA)
        finally:
            toggler.kill()
            toggler.wait()

    def test_no_name_another_user_can_swap_while_root_writes(self):
        # The directory belongs to nobody, who may rename anything in it;
        # root converting there must never write through nobody's links.
        self.mkdir("shared", owner=NOBODY)
        self.write("shared/f.pic", F_PIC)
        self.write("victim", OLD_OUTPUT)
        swapper = subprocess.Popen(as_nobody([sys.executable, "-c", SWAPPER, self.path("shared"),
                                              self.path("victim"), "60", ""]))
        try:
            for _ in range(100):
                self.assert_converted(self.convert("shared/f.pic"))
                self.assertEqual(self.read("shared/f.pic.tga"), F_TGA)
                os.remove(self.path("shared/f.pic.tga"))
        finally:
            swapper.terminate()
            swapper.wait()
        self.assertEqual(self.read("victim"), OLD_OUTPUT)
        # Nothing of root's is left. The portable build makes each picture
        # in a private folder beside the output, whose name, once removed,
        # the other user may take for a link of its own (the Linux build's
        # pictures have no name until they are complete).
        left = [n for n in self.files("shared") if n != "f.pic"]
        self.assertLessEqual(len(left), for_build(linux=0, portable=100), left)
        for name in left:
            self.assertRegex(name, r"\A\.f\.pic\.tga\.[A-Za-z0-9]{6}\Z")
            self.assertEqual(os.lstat(self.path(f"shared/{name}")).st_uid, NOBODY, name)
            self.assertEqual(os.readlink(self.path(f"shared/{name}")), self.path("victim"))

    def test_names_swapped_on_a_filesystem_that_keeps_no_modes(self):
        # On ntfs-3g mounted for all users, every file and directory is open
        # to anybody: another user can rename anything root makes there,
        # hidden files and private directories included, and put links to a
        # victim, and then files of that user's own, under those names. The
        # victim, a file of root's elsewhere, must never change; what lands
        # at the output path is the picture, or a whole file of the other
        # user's that root renamed there (another writer's output, which
        # stays); and root removes none of that user's files, but for one at
        # the output path that its next run replaces (or rewrites in place,
        # since it has a second link in the planted folder: its content is
        # then the picture, so it is known by its name there, not by what
        # it holds), and one put at a name of root's after root's last look
        # at it, which found root's picture.
        name = self.distinctive_name()
        fs = self.filesystem("ntfs-3g")
        self.write(f"{fs}/{name}", F_PIC)
        self.write("victim", OLD_OUTPUT)
        os.chmod(self.path("victim"), 0o600)
        os.mkdir(self.path(f"{fs}/planted"))
        output = f"{fs}/{name}.tga"
        # The names in `planted` of every file of the other user's that was at
        # the output path after a run: the next run may rewrite it in place
        # (it has a second link), so it is known by its inode, not its content.
        at_output = set()
        # The size of what root's last look at each name it removed found
        # there. A name is removed "if it is still one's own" by a look and
        # then a removal, and the other user may take it between the two,
        # with a link and then a file: root's removal waits its turn at the
        # folder, which that user keeps busy. What root removed must have
        # been its picture at the look.
        seen_before_removal = {}
        trace = self.path("trace")
        look = re.compile(r'newfstatat\([^,]+, "([^"]*)", \{.*\bst_size=(\d+)\b.*\) = 0$')
        removal = re.compile(r'unlinkat\([^,]+, "([^"]*)", 0\) = 0$')
        swapper = subprocess.Popen(as_nobody([sys.executable, "-c", SWAPPER, self.path(fs), self.path("victim"),
                                              "120", self.path(f"{fs}/planted"), name, name + ".tga", "planted"]))
        try:
            time.sleep(0.5)
            # The sanitizer runtimes need /proc.
            for proc, runs in ((True, 150), (False, 0 if SANITIZED else 50)):
                for n in range(runs):
                    # Every other run makes a new file, the others replace it.
                    if n % 2 == 0 and os.path.lexists(self.path(output)):
                        os.remove(self.path(output))
                    result = self.convert(f"{fs}/{name}", proc=proc,
                                          strace=["-o", trace, "-v", "-e", "trace=newfstatat,unlinkat"])
                    last_look = {}
                    with open(trace) as lines:
                        for line in lines:
                            if found := look.search(line):
                                last_look[found[1]] = int(found[2])
                            elif found := removal.search(line):
                                seen_before_removal[found[1]] = last_look.get(found[1])
                    self.assertEqual(self.read("victim"), OLD_OUTPUT, (proc, n))
                    self.assertTrue(result.returncode == 0 and result.stdout == "" or
                                    result.returncode == 1 and result.stdout.startswith(f"Cannot write {output}: ")
                                    and result.stdout.count("\n") == 1, (proc, n, result))
                    # Nothing the other user made ends up at the output path
                    # (the next run would write through it).
                    self.assertFalse(os.path.islink(self.path(output)), (proc, n, result))
                    landed = self.read(output) if os.path.lexists(self.path(output)) else None
                    if landed not in (None, F_TGA):
                        # Only a whole file of the other user's, put under a
                        # hidden name of root's just as root renamed it here.
                        self.assertRegex(landed, rb"\Aplanted \." + re.escape(name.encode()) +
                                         rb"\.tga\.[A-Za-z0-9]{6}\Z", (proc, n))
                        at_output.update(own for own in self.files(f"{fs}/planted")
                                         if os.path.samefile(self.path(f"{fs}/planted/{own}"), self.path(output)))
                    elif result.returncode == 0:
                        self.assertEqual(landed, F_TGA, (proc, n))
        finally:
            swapper.terminate()
            swapper.wait()
        self.assertEqual(self.read("victim"), OLD_OUTPUT)
        self.assertEqual(self.describe("victim"), (stat.S_IFREG, 0, 0, 0o600, 1))
        # Each file of the other user's is still under the name it was put
        # at, unless it was at the output path.
        planted = self.files(f"{fs}/planted")
        self.assertGreater(len(planted), 0, "the other user never put a file of its own under a name")
        for own in planted:
            content = self.read(f"{fs}/planted/{own}")
            put_at = os.fsdecode(content[len(b"planted "):])
            if own in at_output:
                continue
            if os.path.lexists(self.path(f"{fs}/{put_at}")):
                self.assertTrue(os.path.samefile(self.path(f"{fs}/{put_at}"), self.path(f"{fs}/planted/{own}")),
                                put_at)
            else:
                # Removed by root just after a look that found its picture there.
                self.assertEqual(seen_before_removal.get(put_at, "never removed"), len(F_TGA), put_at)
        # Whatever else is left there is the other user's links and files.
        for entry in set(self.files(fs)) - {name, name + ".tga", "planted"}:
            self.assertTrue(os.path.islink(self.path(f"{fs}/{entry}")) or
                            self.read(f"{fs}/{entry}") == b"planted " + os.fsencode(entry), entry)
        self.assert_nothing_in_tmp(name)


if __name__ == "__main__":
    main()
