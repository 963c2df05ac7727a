#pragma once

// The platform room: every call outside POSIX.1-2008 (base and XSI) that
// kelvane makes, behind one small function or question each. Two rooms
// implement it, and CMake builds one of them:
//
//   platform_linux.cpp  Linux: unnamed files, reopening a file by descriptor
//                       through /proc, rename flags, fresh attributes from the
//                       filesystem, extended attributes, close_range, the kernel's protected_* settings
//   platform_posix.cpp  any POSIX system (KELVANE_PORTABLE=ON): POSIX.1-2008
//                       calls only; what it gives up is said at each function
//
// An optional call answers for itself: where this build or kernel lacks it,
// it fails as a kernel without it would (ENOSYS), and the caller steps down
// by the fallback table's rows (fallbacks.hpp), as for a filesystem that
// cannot. The few questions left are asked before anything is made, where
// a failed call would come too late: whether an open file can be reached
// by descriptor, whether a file's extended attributes can be carried over,
// whether a pipe can be told from a FIFO. Functions that can fail return 0
// or an errno value unless they say otherwise.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace platform {

// --- Reaching an open file by descriptor --------------------------------

// Whether "/proc/self/fd/N" reaches the open file N by its inode, never
// through a name that another user could change: when /proc is the
// kernel's. Portable: never; the writer then always gets a path in a
// private folder, and a FIFO or a regular file that is opened again is
// opened again by its name, checked to lead to the same file.
bool reopens_by_descriptor();

// The path that reaches the open file `fd` ("/proc/self/fd/N"). Only where
// reopens_by_descriptor() says yes.
std::string descriptor_path(int fd);

// Links the open file `fd` itself at `name` in `dir`, whatever another user
// has put under its other name meanwhile. Only where reopens_by_descriptor()
// says yes.
int link_descriptor(int fd, int dir, const char* name);

// --- Files without names -----------------------------------------------

// Opens a new unnamed file in `dir` (O_TMPFILE), which no signal can leave
// behind, for reading and writing, with `mode` less the umask. Returns the
// descriptor, or -1 with errno set. Portable: ENOSYS; the picture is made in
// a private folder beside the output, which SIGKILL can leave.
int open_unnamed(int dir, mode_t mode);

// --- Renaming ---------------------------------------------------------------

// Renames `from` in `from_dir` to `to` in `to_dir` unless `to` exists
// (EEXIST), by RENAME_NOREPLACE. Portable: ENOSYS; a name is then given by
// a hard link and the old name removed, or, without hard links, by a
// rename once the new name is seen to be free.
int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to);

// --- Looking at names and folders --------------------------------------

// The first look at what `name` in `dir` names, links followed: `info`,
// and, where the system can hold a file open without opening it for
// reading or writing (O_PATH), `seen`, left at -1 elsewhere. ENOENT when
// the name names nothing. Portable: a look by name (fstatat), so the file
// that is opened for writing afterwards is checked against `info` by its
// identity, never held before.
int look_at(int dir, const char* name, int& seen, struct stat& info);

// Opens the folder `path` relative to `at` for lookups relative to it.
// Returns the descriptor, or -1 with errno set. Linux opens it with O_PATH,
// which needs no permission on the folder itself; portable: for reading
// (O_RDONLY; there is no O_SEARCH), so a folder that this user may only
// search, not read, cannot be opened (EACCES).
int open_folder(int at, const char* path, bool nofollow);

// Opens the folder `path` relative to the folder `at` as open_folder does,
// the kernel refusing any symbolic link on the way (ELOOP) and any step out
// of `at` (openat2 with RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH). Returns the
// descriptor, or -1 with errno set: ENOSYS from a kernel without openat2
// and in the portable build, EPERM from a system call filter that predates
// it; such a path is then opened one folder at a time, each with O_NOFOLLOW.
int open_folder_beneath(int at, const char* path);

// Whether the system can tell a pipe that no directory holds from a FIFO
// (is_anonymous_pipe). Portable: no.
bool tells_anonymous_pipes();

// Whether `fd` is a pipe that no directory holds, reached through
// /dev/stdout or /proc/self/fd/N: it is written as the kernel opened it.
// Portable: never known; such a pipe is written as any FIFO that no name
// leads to any more (see output_file.cpp), and one whose reader has gone
// fails as such a FIFO does.
bool is_anonymous_pipe(int fd);

// Like fstat, but asks the filesystem instead of the kernel's cache: FUSE
// (bindfs) keeps attributes for a second, and misses a hard link made
// meanwhile by another way than the mount. Portable: fstat, which such a
// cache may answer with a link count a second old.
int stat_fresh(int fd, struct stat& out);

// Whether entries in the folder `dir` can never be removed or replaced: an
// append-only or an immutable folder. Portable: from st_flags where the
// system has them (the BSDs, macOS); elsewhere never known, and such a
// folder is found only when a name made in it cannot be removed, which
// then stays, listed as left.
bool only_adds(int dir);

// --- The kernel's rules on shared sticky folders --------------------------

// The setting `name` ("protected_fifos", "protected_regular",
// "protected_symlinks") of the kernel's protection of shared sticky
// folders, from its own /proc; 1 where it cannot be read. Portable: always
// 1, the rules kelvane then applies being as these rules would refuse, not
// as the kernel of that system does.
int protection(const char* name);

// --- Attributes -----------------------------------------------------------

// Whether the new file can be given everything the old one carries, so that
// a replacement may rename over it: extended attributes (and with them
// ACLs) can be read and set. Portable: no, since it cannot see them; every
// replacement keeps the old inode, rewritten in place behind a visible
// copy, so that nothing it carries is lost or widened.
bool carries_attributes();

// Makes `to` carry `from`'s extended attributes, and no others, file
// capabilities aside (they grant privileges as setuid does, and are dropped
// with it). Returns 0, or the errno value of the first that cannot be read
// or set. Only where carries_attributes() says yes.
int copy_attributes(int from, int to);

// --- Two rewrites of one file -------------------------------------------

// The fcntl command with which a rewrite in place locks the whole old file
// (landing.cpp), so that two kelvane runs that rewrite one file take turns
// instead of mixing their pictures; the lock goes when the file is closed.
// Linux: an open-file-description lock (F_OFD_SETLK), which belongs to
// that one open file: closing another descriptor of the same file (the
// first look at it, say) does not drop it, and two runs in one process
// would still exclude each other. Portable: a POSIX record lock (F_SETLK),
// which belongs to the process and is dropped when the process closes ANY
// descriptor of that file; so every descriptor of the old file that the
// run holds stays open until the rewrite ends (the output step closes them
// only as it returns).
extern const int rewrite_lock_command;

// Drops the pages of `fd`'s file that this system keeps in memory and that
// nobody changed through them, so that what is read next comes from the
// filesystem: on FUSE each name of a file can be a file of its own to the
// kernel, whose pages do not show what was written through another name.
// Portable: where the system has posix_fadvise.
void forget_cached_pages(int fd);

// --- Closing --------------------------------------------------------------

// Closes the descriptors from `first` to `last`, none above `limit`. Safe in
// a signal handler. Portable: one close at a time up to `limit`.
void close_descriptors(unsigned first, unsigned last, rlim_t limit);

// Every signal whose default action ends the process and that a program
// may catch, but 32 and 33, which the C library keeps. Portable: POSIX's
// list, and the real-time signals where the system defines them.
std::vector<int> fatal_signals();

// --- What other rooms read of the system ----------------------------------

// The time `info`'s file was last modified, to the nanosecond.
timespec modified_time(const struct stat& info);

// The width in columns of the terminal `fd` is, or 0 when that is not known.
std::size_t terminal_width(int fd);

// --- Memory ---------------------------------------------------------------

// Asks for huge pages under the `length` bytes at `start` (page-aligned), to
// spare the page faults of a large picture. Portable: nothing.
void advise_huge_pages(void* start, std::size_t length);

}  // namespace platform
