"""The portable build (KELVANE_PORTABLE=ON) calls nothing outside POSIX.1-2008
(base and XSI), checked three ways, since none of them alone can tell:

Headers: every source of the core library with the portable platform room
compiles with -U_GNU_SOURCE -D_XOPEN_SOURCE=700, under which the C library
declares no Linux extension (the Linux room must then fail: the check
bites). Signal names and headers that would still compile there are found
in the text of every source but the Linux room.

Symbols: what the core library's portable objects take from elsewhere
(nm -u) is on the allow-list below, each name with its reason. nm cannot
see the flags a call is given, so

TracedRuns: the portable program, traced (strace -f), makes a new output,
replaces one, rewrites one with a second hard link, writes into a FIFO and
is stopped by a caught signal, and the trace holds none of the flags, calls
and paths of the deny-list. The C library implements POSIX calls with
Linux-only system calls (fstat is newfstatat with AT_EMPTY_PATH, getrlimit
is prlimit64), so the trace is judged by flags and by what only a Linux
interface does, not by system call names.

CMake runs these only in the portable configuration. Run one group with:
    KELVANE=build/portable/kelvane KELVANE_CORE=build/portable/libkelvane_core.a \\
        python3 tests/portable_checks.py Symbols
KELVANE_CXX, KELVANE_CXX_INCLUDES (':'-separated) and KELVANE_NM name the
compiler, the include directories of SOIL and nm (defaults: c++, none, nm).
"""

import os
import re
import signal
import subprocess
import tempfile
import threading
import unittest

from kelvane_test import F_PIC, F_TGA, KELVANE, OLD_OUTPUT, SANITIZED, STRACE, KelvaneTest, main

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SRC = os.path.join(ROOT, "src")

# The sources as the portable build compiles them: every source but the two
# programs' mains (whose Boost and thread headers need the C library's
# extensions under libstdc++, not kelvane's code) and the Linux room.
LINUX_ROOM = "platform_linux.cpp"
FRONT_ENDS = ("main.cpp", "folder_main.cpp")
COMPILED = sorted(name for name in os.listdir(SRC)
                  if name.endswith(".cpp") and name not in (*FRONT_ENDS, LINUX_ROOM))
# Every file of the portable program, for the text check.
READ = sorted(name for name in os.listdir(SRC) if name.endswith((".cpp", ".hpp")) and name != LINUX_ROOM)

POSIX_FLAGS = ["-std=c++20", "-fsyntax-only", "-U_GNU_SOURCE", "-D_XOPEN_SOURCE=700"]

# Names that compile under _XOPEN_SOURCE=700 on Linux but are not POSIX, and
# headers of Linux (or of glibc) alone, looked for in the code without its
# comments and string literals (the fallback table's reasons name flags);
# and paths of Linux alone, in string literals.
NOT_POSIX_TEXT = [
    (r"\bSIG(STKFLT|PWR|IO|CLD|IOT|UNUSED|LOST|INFO|EMT|WINCH)\b", "a signal that only some systems have"),
    (r"#\s*include\s*<(linux|asm|asm-generic|bits|gnu)/", "a header of Linux or of the GNU C library"),
    (r"#\s*include\s*<sys/(sysmacros|statfs|vfs|xattr|sendfile|syscall|prctl|fsuid|mount|epoll|inotify)\.h>",
     "a header of Linux alone"),
    (r"\b__linux__\b", "a test of the system above the platform room"),
    (r"\b(O_TMPFILE|O_PATH|RENAME_NOREPLACE|AT_EMPTY_PATH|MADV_HUGEPAGE|PIPEFS_MAGIC|PROC_SUPER_MAGIC)\b",
     "a flag of Linux alone"),
    (r"\b(statx|copy_file_range|sendfile|close_range|renameat2|closefrom|tmpfile|[lf]?(get|set|list|remove)xattr)\s*\(",
     "a call of Linux alone, or a C library helper that makes one"),
]
NOT_POSIX_STRINGS = [(r"\"/(proc|sys)/", "a path of Linux alone")]


def without_comments(text):
    """`text` without its comments; a string literal that holds "//" or
    "/*" is kept whole."""
    return re.sub(r'("(\\.|[^"\\\n])*")|/\*.*?\*/|//[^\n]*',
                  lambda m: m.group(1) or (" " if m.group(0).startswith("/*") else ""), text, flags=re.S)


def without_strings(code):
    return re.sub(r'"(\\.|[^"\\\n])*"', '""', code)


def compile_posix(path):
    compiler = os.environ.get("KELVANE_CXX", "c++")
    includes = [f"-I{d}" for d in os.environ.get("KELVANE_CXX_INCLUDES", "").split(":") if d]
    return subprocess.run([compiler, *POSIX_FLAGS, f"-I{SRC}", *includes, path], capture_output=True, text=True)


class Headers(unittest.TestCase):
    def test_every_portable_source_compiles_without_the_c_librarys_extensions(self):
        for name in COMPILED:
            with self.subTest(name):
                result = compile_posix(os.path.join(SRC, name))
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_the_linux_room_does_not_compile_so(self):
        # The flags take the extensions away: O_TMPFILE, renameat2 and
        # statx are undeclared there.
        result = compile_posix(os.path.join(SRC, LINUX_ROOM))
        self.assertNotEqual(result.returncode, 0)
        for name in ("O_TMPFILE", "renameat2", "statx"):
            self.assertIn(name, result.stderr)

    def test_no_linux_signal_header_or_flag_in_the_portable_sources(self):
        for name in READ:
            with open(os.path.join(SRC, name), encoding="utf-8") as f:
                code = without_comments(f.read())
            for text, patterns in ((without_strings(code), NOT_POSIX_TEXT), (code, NOT_POSIX_STRINGS)):
                for pattern, why in patterns:
                    with self.subTest(name, pattern=pattern):
                        found = [m.group(0) for m in re.finditer(pattern, text)]
                        self.assertEqual(found, [], f"{name}: {why}")

    def test_the_text_check_finds_what_it_looks_for(self):
        # Each pattern finds what the Linux room holds; none finds what it
        # is written in comments only.
        with open(os.path.join(SRC, LINUX_ROOM), encoding="utf-8") as f:
            linux = without_comments(f.read())
        for pattern, why in NOT_POSIX_TEXT:
            if "__linux__" in pattern:
                continue  # the Linux room need not ask which system it is on
            with self.subTest(why):
                self.assertRegex(without_strings(linux), pattern)
        for pattern, why in NOT_POSIX_STRINGS:
            self.assertRegex(linux, pattern)
        self.assertEqual(without_comments('int a; // SIGPWR\n/* O_PATH */ int b; f("//x");'),
                         'int a; \n  int b; f("//x");')
        self.assertEqual(without_strings('f("O_TMPFILE \\" x", O_PATH);'), 'f("", O_PATH);')


# What the portable core library may take from elsewhere, by reason.
POSIX_CALLS = {
    "close", "fchdir", "fchmod", "fchown", "fcntl", "fstat", "fstatat", "ftruncate", "geteuid", "getrlimit",
    "linkat", "lseek", "mkdirat", "nanosleep", "open", "openat", "posix_fadvise", "pread", "pwrite", "raise",
    "read", "readlinkat", "renameat", "sigaction", "sigfillset", "signal", "sigprocmask", "stat", "sysconf",
    "umask", "unlinkat", "write",
}
ISO_C = {"getenv", "memchr", "memcmp", "memcpy", "memmove", "memset", "strerror", "strlen"}
GLIBC_INTERNAL = {
    "__open_2": "open as _FORTIFY_SOURCE compiles it, checking that O_CREAT comes with a mode",
    "__openat_2": "openat as _FORTIFY_SOURCE compiles it, checking that O_CREAT comes with a mode",
    "__errno_location": "errno",
    "__libc_current_sigrtmin": "SIGRTMIN, which the C library decides at run time",
    "__libc_current_sigrtmax": "SIGRTMAX, which the C library decides at run time",
    "__stack_chk_fail": "-fstack-protector-strong",
    "__dso_handle": "static destructors registered with __cxa_atexit",
    "__gxx_personality_v0": "C++ exceptions",
    "_Unwind_Resume": "C++ exceptions",
}
# POSIX.1-2008 has ioctl (for STREAMS) but not this request, which every BSD
# and macOS defines; the room asks only where the system defines it.
BEYOND_POSIX = {"ioctl": "the terminal's width (TIOCGWINSZ), where the system defines it"}
ALLOWED_PATTERNS = [
    (r"__\w+_chk", "a call as _FORTIFY_SOURCE compiles it, with the buffer's size"),
    (r"__cxa_\w+", "the C++ ABI: exceptions, guards of static objects, atexit"),
    (r"SOIL_\w+", "SOIL, a declared dependency"),
]
if SANITIZED:
    ALLOWED_PATTERNS.append((r"(__asan|__ubsan|__sanitizer|__lsan)_\w+", "a sanitizer build's runtime"))
# Demangled names of libstdc++.
LIBSTDCXX = re.compile(r"^(std::|operator (new|delete)|(typeinfo|vtable|typeinfo name) for (std|__cxxabiv1|__gnu_cxx)::|"
                       r"__gnu_cxx::)")


def why_allowed(name, demangled):
    """The reason `name` may be taken from elsewhere, or None."""
    base = name.split("@")[0]  # a versioned name: the version tells nothing here
    if base in POSIX_CALLS:
        return "POSIX.1-2008"
    if base in ISO_C:
        return "ISO C"
    if base in GLIBC_INTERNAL:
        return GLIBC_INTERNAL[base]
    if base in BEYOND_POSIX:
        return BEYOND_POSIX[base]
    for pattern, why in ALLOWED_PATTERNS:
        if re.fullmatch(pattern, base):
            return why
    if base.startswith("_Z") and LIBSTDCXX.match(demangled):
        return "libstdc++"
    return None


def symbols(archive, *options):
    nm = os.environ.get("KELVANE_NM", "nm")
    out = subprocess.run([nm, "-A", *options, archive], capture_output=True, text=True, check=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.split()[-2:-1] and len(line.split()[-2]) == 1}


class Symbols(unittest.TestCase):
    def setUp(self):
        self.archive = os.environ.get("KELVANE_CORE")
        if not self.archive:
            self.skipTest("KELVANE_CORE does not name the core library")

    def test_every_name_the_core_library_takes_is_allowed(self):
        defined = symbols(self.archive, "--defined-only", "-g")
        taken = sorted(symbols(self.archive, "-u") - defined)
        self.assertIn("openat", taken, "nm listed nothing that the library takes")
        demangled = subprocess.run(["c++filt"], input="\n".join(taken), capture_output=True, text=True,
                                   check=True).stdout.splitlines()
        refused = [f"{name} ({plain})" for name, plain in zip(taken, demangled) if why_allowed(name, plain) is None]
        self.assertEqual(refused, [])

    def test_the_allow_list_refuses_linux_calls(self):
        cases = [("statx", None), ("copy_file_range", None), ("renameat2", None), ("flistxattr", None),
                 ("fstatfs", None), ("syscall", None), ("madvise", None), ("tmpfile", None), ("closefrom", None),
                 ("_ZN5boost15program_options8validateERNS_3anyE", None),
                 ("openat", "POSIX.1-2008"), ("fstat@GLIBC_2.33", "POSIX.1-2008"),
                 ("__read_chk", "a call as _FORTIFY_SOURCE compiles it, with the buffer's size"),
                 ("_ZSt9terminatev", "libstdc++")]
        for name, expected in cases:
            with self.subTest(name):
                plain = subprocess.run(["c++filt", name], capture_output=True, text=True).stdout.strip()
                self.assertEqual(why_allowed(name, plain), expected)


# What a trace of the portable program must not hold: the flags, calls and
# paths of Linux alone. Each pattern is matched against one line of strace.
DENIED = [
    (r"\bO_TMPFILE\b", "an unnamed file"),
    (r"\bO_PATH\b", "a descriptor that only names a file"),
    (r"\bRENAME_(NOREPLACE|EXCHANGE|WHITEOUT)\b", "rename flags"),
    (r"^\d+\s+statx\(", "statx"),
    (r"^\d+\s+copy_file_range\(", "the kernel's copy"),
    (r"^\d+\s+sendfile(64)?\(", "the kernel's copy"),
    (r"^\d+\s+close_range\(", "close_range"),
    (r"^\d+\s+[lf]?(list|get|set|remove)xattr\(", "extended attributes"),
    (r"^\d+\s+f?statfs(64)?\(", "a filesystem's magic number"),
    (r"\bMADV_HUGEPAGE\b", "huge pages"),
    (r"\"/proc(/|\")", "a path under /proc"),
]


def denied(line):
    return [why for pattern, why in DENIED if re.search(pattern, line)]


class TracedRuns(KelvaneTest):
    def setUp(self):
        if not STRACE:
            self.skipTest("needs strace")
        if os.environ.get("KELVANE_BUILD", "portable") != "portable":
            self.skipTest("the Linux build uses what the deny-list names")
        super().setUp()
        self.write("x.pic", F_PIC)

    def traced(self, *strace_args, expect=0):
        with tempfile.NamedTemporaryFile(prefix="kelvane-trace-", suffix=".log") as log:
            result = subprocess.run([STRACE, "-f", "-o", log.name, *strace_args, KELVANE, "--input", "x.pic"],
                                    cwd=self.dir, capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, expect, result.stdout + result.stderr)
            with open(log.name, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        self.assertTrue(any('"x.pic.tga"' in line for line in lines), "the trace shows no look at the output")
        found = [f"{why}: {line}" for line in lines for why in denied(line)]
        self.assertEqual(found, [])
        return lines

    def test_new_output(self):
        self.traced()
        self.assertEqual(self.read("x.pic.tga"), F_TGA)

    def test_replacement(self):
        self.write("x.pic.tga", OLD_OUTPUT)
        self.traced()
        self.assertEqual(self.read("x.pic.tga"), F_TGA)

    def test_second_hard_link(self):
        self.write("x.pic.tga", OLD_OUTPUT)
        os.link(self.path("x.pic.tga"), self.path("second.tga"))
        self.traced()
        self.assertEqual((self.read("x.pic.tga"), self.read("second.tga")), (F_TGA, F_TGA))

    def test_fifo(self):
        os.mkfifo(self.path("x.pic.tga"))
        received = []

        def read_fifo():
            with open(self.path("x.pic.tga"), "rb") as f:
                received.append(f.read())

        reader = threading.Thread(target=read_fifo, daemon=True)
        reader.start()
        self.traced()
        reader.join(10)
        self.assertEqual(received, [F_TGA])

    def test_caught_signal(self):
        # Stopped just after the picture is linked at its name: the handler
        # closes every descriptor one by one, and removes the private folder.
        lines = self.traced("-e", "inject=linkat:signal=SIGTERM:when=1", expect=-signal.SIGTERM)
        self.assertTrue(any("--- SIGTERM" in line for line in lines))
        self.assertEqual([name for name in self.files() if name.startswith(".")], [])

    def test_the_deny_list_judges_flags_not_names(self):
        cases = [
            ('12 openat(3, ".", O_RDWR|O_CLOEXEC|O_TMPFILE, 0666) = 4', ["an unnamed file"]),
            ('12 openat(AT_FDCWD, "x", O_RDONLY|O_CLOEXEC|O_PATH) = 4', ["a descriptor that only names a file"]),
            ('12 renameat2(3, "a", 3, "b", RENAME_NOREPLACE) = 0', ["rename flags"]),
            ('12 statx(4, "", AT_STATX_FORCE_SYNC|AT_EMPTY_PATH, STATX_BASIC_STATS, {}) = 0', ["statx"]),
            ('12 close_range(3, 4294967295, 0) = 0', ["close_range"]),
            ('12 openat(AT_FDCWD, "/proc/self/fd/4", O_WRONLY) = 5', ["a path under /proc"]),
            ('12 fstatfs(3, {f_type=PIPEFS_MAGIC}) = 0', ["a filesystem's magic number"]),
            # POSIX calls as the C library makes them: allowed.
            ('12 newfstatat(3, "", {st_mode=S_IFREG|0644}, AT_EMPTY_PATH) = 0', []),
            ('12 prlimit64(0, RLIMIT_NOFILE, NULL, {rlim_cur=1024}) = 0', []),
            ('12 renameat2(3, "a", 3, "b", 0) = 0', []),
            ('12 openat(AT_FDCWD, "procfile", O_RDONLY|O_DIRECTORY) = 3', []),
        ]
        for line, expected in cases:
            with self.subTest(line):
                self.assertEqual(denied(line), expected)


if __name__ == "__main__":
    main()
