"""Another user's links steer nothing: a symbolic link that belongs neither
to the user running the program nor to root is followed only to a file of
its owner's, at the input and at the output, by kelvane and by
kelvane-folder; the user's own links and root's work as before.

The test runs as root; "her" is the unprivileged user, who owns the folder
her/ and the links in it (chown -h). Needs root. KELVANE names kelvane,
KELVANE_FOLDER kelvane-folder.
"""

import os
import shutil
import subprocess
import tempfile

from fixtures import F_PIC, F_TGA, KELVANE, NOBODY, OLD_OUTPUT, OutputTest, as_nobody, main

REASON = "it is another user's link to a file that is not theirs"
CANNOT_READ = "The specified file cannot be opened: " + REASON


def cannot_write(output):
    return f"Cannot write {output}: {REASON}"


class Links(OutputTest):
    def prepare(self):
        super().prepare()
        self.mkdir("her", owner=NOBODY)
        # root's files, which she may not read or write.
        self.write("secret.pic", F_PIC)
        self.write("victim", OLD_OUTPUT)
        self.mkdir("private", mode=0o700)
        for name in ("secret.pic", "victim"):
            os.chmod(self.path(name), 0o600)
        # Her own.
        self.write("her/mine.pic", F_PIC)
        self.write("her/mine", OLD_OUTPUT)
        for name in ("her/mine.pic", "her/mine"):
            os.chown(self.path(name), NOBODY, NOBODY)

    def link(self, name, target, owner):
        os.symlink(target, self.path(name))
        os.lchown(self.path(name), owner, owner)

    def test_at_the_input(self):
        # (her link's target, or a chain of links given as (name, target,
        # owner), refused)
        cases = {
            "to root's file": ([], self.path("secret.pic"), True),
            "to her own file": ([], "mine.pic", False),
            "through root's link to root's file": ([("roots.pic", self.path("secret.pic"), 0)], "roots.pic", True),
            "through root's link to her file": ([("roots.pic", self.path("her/mine.pic"), 0)], "roots.pic", False),
            "through her link to root's file": ([("hers.pic", self.path("secret.pic"), NOBODY)], "hers.pic", True),
            "to a folder of root's": ([], self.path("private"), True),
        }
        for case, (chain, target, refused) in cases.items():
            with self.case(case):
                for name, to, owner in chain:
                    self.link(f"her/{name}", to, owner)
                self.link("her/evil.pic", target, NOBODY)
                result = self.convert("her/evil.pic")
                if refused:
                    self.assert_refused(result, CANNOT_READ)
                    self.assertFalse(os.path.lexists(self.path("her/evil.pic.tga")))
                else:
                    self.assert_converted(result)
                    self.assertEqual(self.read("her/evil.pic.tga"), F_TGA)
                self.assertEqual(self.read("secret.pic"), F_PIC)

    def test_folders_on_the_way(self):
        # Her link in the place of a folder on the path: to a folder of
        # root's, kelvane neither reads root's picture nor writes beside it;
        # to a folder of hers, it converts. Root's link to a folder works.
        # (the link, its target and owner, what the run says: None when converted)
        cases = [("her/to-root", self.path("private"), NOBODY, CANNOT_READ),
                 ("her/to-hers", "pictures", NOBODY, None),
                 ("her/roots", "../private", 0, None)]
        for link, target, owner, line in cases:
            for relative in (True, False):
                with self.case(link=link, relative=relative):
                    self.mkdir("her/pictures", owner=NOBODY)
                    self.write("her/pictures/p.pic", F_PIC)
                    os.chown(self.path("her/pictures/p.pic"), NOBODY, NOBODY)
                    self.write("private/p.pic", F_PIC)
                    self.link(link, target, owner)
                    name = f"{link}/p.pic"
                    result = self.convert(name if relative else self.path(name))
                    if line is None:
                        self.assert_converted(result)
                    else:
                        self.assert_refused(result, line)
                    self.assertEqual(os.path.exists(self.path("private/p.pic.tga")), owner == 0)
                    self.assertEqual(os.path.exists(self.path("her/pictures/p.pic.tga")), target == "pictures")

    def test_root_follows_its_own_links_to_anything(self):
        self.link("roots.pic", self.path("her/mine.pic"), 0)
        self.link("her/to-secret.pic", self.path("secret.pic"), 0)
        for name in ("roots.pic", "her/to-secret.pic"):
            with self.subTest(name=name):
                self.assert_converted(self.convert(name))
                self.assertEqual(self.read(name + ".tga"), F_TGA)

    def test_at_the_output(self):
        # her link at her picture's output: (target, refused, what must
        # hold the old content afterwards)
        cases = {
            "to root's file": (self.path("victim"), True, "victim"),
            "to a file of root's not there yet": (self.path("private/new"), True, None),
            "through her link to root's file": ("hop", True, "victim"),
            "to her own file": ("mine", False, None),
        }
        for case, (target, refused, kept) in cases.items():
            with self.case(case):
                self.write("her/p.pic", F_PIC)
                self.link("her/hop", self.path("victim"), NOBODY)
                self.link("her/p.pic.tga", target, NOBODY)
                result = self.convert("her/p.pic")
                if refused:
                    self.assert_refused(result, cannot_write("her/p.pic.tga"))
                    self.assertEqual(self.files("private"), [])
                    self.assertEqual(self.files("her"), ["hop", "mine", "mine.pic", "p.pic", "p.pic.tga"])
                    self.assertEqual(os.readlink(self.path("her/p.pic.tga")), target)
                else:
                    self.assert_converted(result)
                    self.assertEqual(self.read("her/mine"), F_TGA)
                if kept:
                    self.assertEqual(self.read(kept), OLD_OUTPUT)
                    self.assertEqual(self.describe(kept)[1:4], (0, 0, 0o600))

    def test_standard_output(self):
        # Her link to /dev/stdout puts nothing of hers into root's output;
        # root's own link, and the one of the user who runs the program,
        # still do what they always did.
        # A copy that the unprivileged user's shell can reach, wherever the build is.
        program_dir = tempfile.mkdtemp(dir="/var/tmp")
        self.addCleanup(shutil.rmtree, program_dir)
        os.chmod(program_dir, 0o755)
        program = shutil.copy(shutil.which(KELVANE) or KELVANE, program_dir)
        for owner, user in ((NOBODY, "root"), (0, "root"), (NOBODY, "nobody"), (0, "nobody")):
            with self.case(owner=owner, user=user):
                self.write("her/p.pic", F_PIC)
                self.link("her/p.pic.tga", "/dev/stdout", owner)
                # Through a pipe of the user's own, which that user may open again.
                command = ["bash", "-c", 'set -o pipefail; "$@" | cat', "bash", program, "--input", "her/p.pic"]
                result = subprocess.run(as_nobody(command) if user == "nobody" else command, cwd=self.dir,
                                        capture_output=True, timeout=60)
                self.assertEqual(result.stderr, b"")
                if owner == NOBODY and user == "root":
                    self.assertEqual((result.returncode, result.stdout),
                                     (1, (cannot_write("her/p.pic.tga") + "\n").encode()))
                else:
                    self.assertEqual((result.returncode, result.stdout), (0, F_TGA))

    def test_kelvane_folder_over_a_tree_with_her_links(self):
        folder = os.environ.get("KELVANE_FOLDER")
        if not folder:
            self.skipTest("KELVANE_FOLDER is not set")
        self.write("her/plain.pic", F_PIC)
        self.write("her/writes.pic", F_PIC)
        self.link("her/reads.pic", self.path("secret.pic"), NOBODY)
        self.link("her/writes.pic.tga", self.path("victim"), NOBODY)
        self.link("her/own.pic", "mine.pic", NOBODY)
        for jobs in ("1", "2"):
            with self.subTest(jobs=jobs):
                result = subprocess.run([os.path.abspath(folder), "-j", jobs, "her"], cwd=self.dir,
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual((result.returncode, result.stderr), (1, ""))
                self.assertEqual(sorted(result.stdout.splitlines()), [
                    "3 converted, 2 failed, 0 skipped",
                    "her/reads.pic: " + CANNOT_READ,
                    "her/writes.pic: " + cannot_write("her/writes.pic.tga")])
                for name in ("plain", "own", "mine"):
                    self.assertEqual(self.read(f"her/{name}.pic.tga"), F_TGA)
                    os.remove(self.path(f"her/{name}.pic.tga"))
                self.assertFalse(os.path.lexists(self.path("her/reads.pic.tga")))
                self.assertEqual(self.read("victim"), OLD_OUTPUT)
                self.assertEqual(self.read("secret.pic"), F_PIC)


if __name__ == "__main__":
    main()
