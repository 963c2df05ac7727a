"""The manual's example of sharing an archive among machines, run as
written as a job array of a real Slurm.

The test starts a Slurm of one node on this machine, all of its own:
munged with a fresh key and its socket in the test's directory, then
slurmctld and slurmd in the foreground with a slurm.conf that names that
socket, free ports on 127.0.0.1, this machine as the one node (as
`slurmd -C` describes it), and state, spool and pid files in the test's
directory. No file, socket or port of the system's own munge or Slurm is
used. The commands of the example are taken from kelvane-folder's manual as
a reader sees them (rendered), with /archive replaced by a folder of
pictures with odd names in several subfolders, and run by sh, which submits
the array. Every task must end with status 0 and report that it converted
exactly the pictures of its share, the shares must cut the list without a
picture left out or in two of them, and every picture must come out as
kelvane's: so each picture was converted exactly once. In the end the jobs
are cancelled, the daemons stopped, and any process they left (this script
is their subreaper) killed: none outlives the test.

Slurm's daemons run as root. Without root, or without the programs of
Debian's slurm-wlm and munge, the test is skipped (status 77), except under
CI (the environment variable CI set), where that is a failure.

KELVANE_FOLDER names the kelvane-folder under test (as folder.py's); the
example calls it by name, from PATH.
"""

import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)
import picfile  # noqa: E402
from man_page import FOLDER_PAGE, page_section  # noqa: E402
from runner import main  # noqa: E402

IN_CI = bool(os.environ.get("CI"))
# The daemons live in sbin, which an unprivileged user's PATH may lack.
SEARCH = os.pathsep.join(filter(None, [os.environ.get("PATH"), "/usr/sbin", "/sbin"]))
PROGRAMS = ("munged", "slurmctld", "slurmd", "sbatch", "squeue", "sinfo", "scancel")

STARTUP = 60  # seconds for the node to come up idle
RUN = 180  # seconds for the array to end; it takes a few
# A job in one of these states has ended; COMPLETED alone means status 0.
ENDED = {"COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY", "PREEMPTED",
         "BOOT_FAIL", "DEADLINE"}

TASKS = 4  # the example's --array=0-3
# The archive: every name in every folder, 48 pictures. Names a list cut at
# newlines, or a shell word split, would break, and a leading dash.
FOLDERS = ("", "sub", "sub/deeper", "two words", "-dash", "new\nline")
NAMES = ("a.pic", "B.PIC", "c d.pic", "-e.pic", "f\ng.pic", "h\u00e9.Pic", "i\t.pic", "j'k.pic")
OTHER_FILE = "notes.txt"  # not a picture: the example must not touch it

libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


def folder_program():
    named = os.environ.get("KELVANE_FOLDER")
    if not named:
        sys.exit("KELVANE_FOLDER is not set. Name the program to test, as ctest does:\n"
                 "  KELVANE_FOLDER=build/release/kelvane-folder python3 " + " ".join(sys.argv))
    if named == "installed":
        return shutil.which("kelvane-folder") or sys.exit("KELVANE_FOLDER=installed, but none is on PATH.")
    return os.path.abspath(named) if os.sep in named else shutil.which(named) or named


KELVANE_FOLDER = folder_program()


def manual_example():
    """The commands of the manual's example that submits the array, as a
    shell script: the paragraph of EXAMPLES that holds `sbatch`, prompts
    and indentation taken off."""
    blocks = page_section("EXAMPLES", FOLDER_PAGE).split("\n\n")
    found = [block for block in blocks if re.search(r"^\s*\$ sbatch ", block, re.M)]
    if len(found) != 1:
        raise AssertionError(f"the manual's EXAMPLES hold {len(found)} examples that run sbatch, not one")
    return "".join(re.sub(r"^\$ ", "", line.strip()) + "\n" for line in found[0].splitlines())


def picture(n):
    """A PIC file and the TGA file it must give: the letter F on a
    background of its own for each n."""
    width, height, palette, indices = picfile.f_fixture()
    palette = [(5 * n, n, 255 - n)] + palette[1:]
    return (picfile.pic_bytes(width, height, palette, indices),
            picfile.expected_tga(width, height, picfile.expected_rgb(palette, indices)))


def make_archive(top):
    """Writes the archive; returns its pictures' names as the example's
    `find .` gives them (./name) and the TGA file each must give."""
    expected = {}
    for folder in FOLDERS:
        os.makedirs(os.path.join(top, folder), exist_ok=True)
        for name in NAMES:
            relative = os.path.join(folder, name)
            pic, tga = picture(len(expected))
            with open(os.path.join(top, relative), "wb") as f:
                f.write(pic)
            expected["./" + relative] = tga
    with open(os.path.join(top, OTHER_FILE), "w") as f:
        f.write("not a picture\n")
    return expected


def files_under(top):
    return sorted(os.path.relpath(os.path.join(folder, name), top)
                  for folder, _, names in os.walk(top) for name in names)


def reports(archive):
    """What the tasks printed, for a failure's message."""
    found = []
    for name in sorted(os.listdir(archive)):
        if name.startswith("slurm-"):
            with open(os.path.join(archive, name), errors="replace") as f:
                found.append(f"{name}:\n{f.read()}")
    return "\n".join(found)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent():
    """In a daemon, before exec: a SIGTERM when this script ends, were it
    killed before it could stop the daemon."""
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def descendants():
    """Every process below this one, from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass  # ended meanwhile
    found, frontier = [], [os.getpid()]
    while frontier:
        children = [pid for pid, parent in parents.items() if parent in frontier]
        found += children
        frontier = children
    return found


def reap():
    """Collects every ended child, orphans this script adopted included."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


class Cluster:
    """A Slurm of one node on this machine, in the folder `top`: munged,
    slurmctld and slurmd, each in the foreground and logging to
    `top`/NAME.log. `env` is the environment that reaches it."""

    def __init__(self, top):
        self.top = top
        self.processes = {}
        self.conf = os.path.join(top, "slurm.conf")
        self.env = {**os.environ, "SLURM_CONF": self.conf}

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            self.print_logs()
            raise
        return self

    def __exit__(self, kind, value, traceback):
        try:
            self.stop()
        finally:
            if kind is not None:
                self.print_logs()

    def start(self):
        # munged wants every folder on the way to its socket searchable by
        # all, and its key private.
        os.makedirs(self.top)
        os.chmod(self.top, 0o755)
        key = os.open(os.path.join(self.top, "munge.key"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(key, "wb") as f:
            f.write(os.urandom(1024))
        munge_socket = os.path.join(self.top, "munge.socket")
        self.spawn("munged", "--foreground", f"--socket={munge_socket}",
                   f"--key-file={os.path.join(self.top, 'munge.key')}",
                   f"--log-file={os.path.join(self.top, 'munged.log')}",
                   f"--pid-file={os.path.join(self.top, 'munged.pid')}",
                   f"--seed-file={os.path.join(self.top, 'munged.seed')}")
        self.wait_until(lambda: os.path.exists(munge_socket), "munged made no socket")
        with open(self.conf, "w") as f:
            f.write(self.configuration(munge_socket))
        self.spawn("slurmctld", "-D", "-v")
        self.spawn("slurmd", "-D", "-v")
        self.wait_until(lambda: self.query("sinfo", "-h", "-N", "-n", self.node, "-o", "%T") == "idle",
                        f"the node {self.node} never came up idle")

    def configuration(self, munge_socket):
        # This machine as slurmd sees it: NodeName=(its short host name) CPUs=... RealMemory=...
        described = subprocess.run([self.program("slurmd"), "-C"], capture_output=True, text=True,
                                   timeout=60, check=True).stdout.splitlines()[0]
        self.node = re.match(r"NodeName=(\S+) ", described).group(1)
        for folder in ("state", "spool"):
            os.mkdir(os.path.join(self.top, folder))
        return "\n".join([
            "ClusterName=kelvane",
            f"SlurmctldHost={self.node}(127.0.0.1)",
            f"SlurmctldPort={free_port()}",
            f"SlurmdPort={free_port()}",
            "SlurmUser=root",
            "SlurmdUser=root",
            "AuthType=auth/munge",
            "CredType=cred/munge",
            f"AuthInfo=socket={munge_socket}",
            f"StateSaveLocation={os.path.join(self.top, 'state')}",
            f"SlurmdSpoolDir={os.path.join(self.top, 'spool')}",
            f"SlurmctldPidFile={os.path.join(self.top, 'slurmctld.pid')}",
            f"SlurmdPidFile={os.path.join(self.top, 'slurmd.pid')}",
            # Nothing that needs cgroups, a database or another machine.
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_Core",
            "MpiDefault=none",
            "ReturnToService=2",
            f"{described} NodeAddr=127.0.0.1 State=UNKNOWN",
            f"PartitionName=kelvane Nodes={self.node} Default=YES MaxTime=INFINITE State=UP",
        ]) + "\n"

    @staticmethod
    def program(name):
        return shutil.which(name, path=SEARCH)

    def spawn(self, name, *args):
        with open(os.path.join(self.top, name + ".log"), "ab") as log:
            self.processes[name] = subprocess.Popen([self.program(name), *args], stdin=subprocess.DEVNULL,
                                                    stdout=log, stderr=subprocess.STDOUT, env=self.env,
                                                    cwd=self.top, preexec_fn=die_with_parent)

    def wait_until(self, condition, failure, timeout=STARTUP):
        deadline = time.monotonic() + timeout
        while not condition():
            for name, process in self.processes.items():
                if process.poll() is not None:
                    raise AssertionError(f"{name} ended with status {process.returncode}, see its log")
            if time.monotonic() > deadline:
                raise AssertionError(f"{failure} within {timeout} s")
            time.sleep(0.2)

    def query(self, *command):
        """What a Slurm command prints, stripped; "" when it fails (the
        controller not up yet)."""
        result = subprocess.run([self.program(command[0]), *command[1:]], capture_output=True, text=True,
                                env=self.env, timeout=60)
        return result.stdout.strip() if result.returncode == 0 else ""

    def stop(self):
        if "slurmctld" in self.processes and self.processes["slurmctld"].poll() is None:
            # Every job of this cluster: no task may run on without it.
            subprocess.run([self.program("scancel"), "--user=root"], capture_output=True,
                           env=self.env, timeout=60)
            deadline = time.monotonic() + 30
            while self.query("squeue", "-h", "-o", "%i") and time.monotonic() < deadline:
                time.sleep(0.2)
        for name in ("slurmd", "slurmctld", "munged"):
            process = self.processes.pop(name, None)
            if process is None:
                continue
            process.terminate()
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        # slurmstepd and the tasks are orphans that this script adopted.
        for _ in range(50):
            left = descendants()
            if not left:
                break
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
            reap()
        reap()

    def print_logs(self):
        for name in sorted(os.listdir(self.top)) if os.path.isdir(self.top) else []:
            if name.endswith(".log"):
                with open(os.path.join(self.top, name), errors="replace") as f:
                    print(f"----- {name}\n{f.read()}", file=sys.stderr)


class ArchiveOnSlurm(unittest.TestCase):
    def setUp(self):
        lacking = [name for name in PROGRAMS if not shutil.which(name, path=SEARCH)]
        reasons = []
        if lacking:
            reasons.append(f"needs {', '.join(lacking)} (Debian's slurm-wlm and munge)")
        if os.geteuid() != 0:
            reasons.append("needs root: Slurm's daemons run as root")
        if reasons:
            if IN_CI:
                self.fail("; ".join(reasons) + ": CI runs this test")
            self.skipTest("; ".join(reasons))
        # The processes that slurmd starts leave it: adopted here, they can be
        # collected and, if need be, killed in the end.
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            self.fail(f"prctl(PR_SET_CHILD_SUBREAPER): {os.strerror(ctypes.get_errno())}")
        self.dir = tempfile.mkdtemp(prefix="kelvane-slurm-")
        os.chmod(self.dir, 0o755)  # on the way to munged's socket
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_each_task_converts_its_share_every_picture_once(self):
        example = manual_example()
        self.assertIn("/archive", example)
        archive = os.path.join(self.dir, "archive")
        expected = make_archive(archive)
        script = example.replace("/archive", archive)
        # The example calls kelvane-folder by name, as a user who installed it does.
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        os.symlink(KELVANE_FOLDER, os.path.join(bin_dir, "kelvane-folder"))
        home = os.path.join(self.dir, "home")
        os.mkdir(home)
        with Cluster(os.path.join(self.dir, "slurm")) as cluster:
            env = {**cluster.env, "PATH": bin_dir + os.pathsep + SEARCH}
            submitted = subprocess.run(["sh", "-c", script], cwd=home, capture_output=True, text=True,
                                       env=env, timeout=120)
            self.assertEqual((submitted.returncode, submitted.stderr), (0, ""), script)
            job = re.fullmatch(r"Submitted batch job (\d+)\n", submitted.stdout)
            self.assertTrue(job, submitted.stdout)
            job = job.group(1)
            states = self.wait_for_array(cluster, job)
            self.assertEqual(states, {str(task): "COMPLETED" for task in range(TASKS)}, reports(archive))

        # The shares cut the list: each picture in exactly one.
        shares = []
        for task in range(TASKS):
            with open(os.path.join(archive, f"share.0{task}"), "rb") as f:
                names = f.read().split(b"\0")
            self.assertEqual(names.pop(), b"", "a share's last name ends with a zero byte")
            shares.append([os.fsdecode(name) for name in names])
        listed = [name for share in shares for name in share]
        self.assertEqual(sorted(listed), sorted(expected))
        # Each task converted its share: as many pictures as it holds, none failed.
        for task, share in enumerate(shares):
            with self.subTest(task=task):
                self.assertTrue(share, "an empty share")
                with open(os.path.join(archive, f"slurm-{job}_{task}.out")) as f:
                    self.assertEqual(f.read(), f"{len(share)} converted, 0 failed, 0 skipped\n")
        for name, tga in expected.items():
            with open(os.path.join(archive, name + ".tga"), "rb") as f:
                self.assertEqual(f.read(), tga, name)
        # Nothing else written: no output under another name.
        made = [f"share.0{task}" for task in range(TASKS)] + [f"slurm-{job}_{task}.out" for task in range(TASKS)]
        self.assertEqual(files_under(archive), sorted([os.path.normpath(name) for name in expected]
                                                      + [os.path.normpath(name) + ".tga" for name in expected]
                                                      + [OTHER_FILE] + made))

    def wait_for_array(self, cluster, job):
        """Each task's state once all have ended, by task number."""
        deadline = time.monotonic() + RUN
        while True:
            listing = cluster.query("squeue", "-h", "-r", "--states=all", "-j", job, "-o", "%K %T")
            states = dict(line.split() for line in listing.splitlines())
            if len(states) == TASKS and set(states.values()) <= ENDED:
                return states
            self.assertLess(time.monotonic(), deadline, f"the array has not ended within {RUN} s: {states}")
            time.sleep(0.5)


if __name__ == "__main__":
    main()
