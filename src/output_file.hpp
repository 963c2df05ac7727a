#pragma once

// How a finished file lands at its path, in two steps that meet at one
// descriptor: *make* the picture in a file that only this process can name,
// then *land* that file at the path. write_output decides once, from what
// the path names, and never looks a name up twice where another user could
// change it in between: it works from the descriptors it opened.
//
// The path is first opened with O_PATH, which follows symbolic links with
// the kernel's own rules and opens nothing for writing (on overlayfs an
// open for writing copies the file up under another inode), and compared
// with the input; then opened for writing without truncating anything, so
// that the kernel says whether this user may write it. The answer decides:
//
//   the path names          what write_output does
//   nothing, or a dangling  makes the picture beside the name (for a link, the name the link
//   link                    points to; the link stays), checks its size, and only then gives
//                           it the name, never replacing anything. The mode is what any new
//                           file gets there: 0666 less the umask.
//   a regular file          makes and checks the picture beside it, then
//                           renames it over the old file, when the picture can take over the
//                           old one's owner, group, permission bits and extended attributes
//                           (ACLs included) and the old file has no other hard link;
//                           rewrites the old file in place otherwise (another hard link, an
//                           owner or attribute that cannot be given, an append-only
//                           directory, a directory this user may not write, where the
//                           picture is made in the temporary directory instead), keeping
//                           its inode and so everything about it. Setuid and setgid bits and
//                           file capabilities are dropped either way; attributes that this
//                           user cannot even list (trusted.*) are not carried by a rename.
//   a FIFO or a device      writes into it as a stream, through the descriptor; nothing is
//                           replaced. A FIFO with no reader is waited for, as any writer would.
//   the file `avoid` names  refused with output_status::is_input before anything is opened
//                           for writing.
//   a FIFO or regular file  refused with EACCES, as the kernel refuses a program that opens it
//   that another user left  with O_CREAT (fs.protected_fifos, fs.protected_regular), when it
//   in a sticky directory   belongs neither to this user nor to the directory's owner.
//   anything else           (a directory, a link loop, a file this user may not write, a
//                           read-only filesystem, a link the kernel refuses to follow)
//                           refused with the kernel's reason; nothing changes.
//
// Making the picture, by what the filesystem offers. The writer (SOIL) is
// only ever given a path that no other user can change:
//
//   filesystem                          the picture is made in            the writer opens
//   unnamed files (ext4, xfs, btrfs,    an unnamed file (O_TMPFILE)       /proc/self/fd/N
//   tmpfs)
//   none (FUSE: ntfs-3g, bindfs, sshfs; a file ".NAME.XXXXXX" made with   /proc/self/fd/N
//   FAT, NFS)                           O_CREAT|O_EXCL|O_NOFOLLOW
//   no /proc, modes kept                "picture" in a private directory  that name, from
//                                       ".NAME.XXXXXX" (0700, checked)    inside it
//   no /proc, modes not kept (ntfs-3g)  the same in the temporary         that name; then the
//                                       directory                         picture is copied by
//                                                                         descriptor into
//                                                                         ".NAME.XXXXXX"
//
// On a filesystem that does not enforce modes another user may rename or
// replace ".NAME.XXXXXX", but not the descriptor: before the name is used
// it is checked to lead to that descriptor's file (never through a link),
// and it is removed only if it still does.
//
// Landing a new file, which never replaces anything: a link to the unnamed
// file; a rename without replacing (renameat2); where the filesystem has
// none (FUSE), a hard link and an unlink; where it has no hard links either
// (FAT), a rename once the name is seen to be free: a file that another
// process makes under that name in the microseconds between is replaced. A
// mode that the filesystem cannot store (FAT) is no error when the file
// already shows it.
//
// Only a refusal for permission (EACCES) beside an existing file sends the
// picture through the temporary directory; any other answer while making it
// (a full disk, no inodes, a quota, too many open files) ends the run with
// nothing changed.
//
// What a failure leaves: on every failure but one, the old file (or the
// absence of one) is as it was, and no other file exists. The exception is a
// rewrite in place that fails part way (the disk fills as the old file
// grows): the old file is then damaged, and the complete picture is kept
// under a visible name "NAME.XXXXXX" beside it (in the temporary directory,
// when it was made there), which the result gives in `kept`. The kept copy
// is as private as the file it stands for: its owner and group where they
// can be given, and its permission bits without setuid and setgid (no group
// bits for a group that could not be given; read and write for an owner
// that could not), and 0600 in the temporary directory. A stream that fails has received what was written
// before the failure. Running out of memory is reported as ENOMEM.
//
// Signals: while writing, SIGXFSZ and SIGPIPE are ignored (unless already
// caught), so that a file size limit or a closed pipe becomes an error with a
// reason. An unnamed file has no name to leave behind, whatever kills the
// process. A hidden file or private directory is removed by every signal
// whose default action ends the process, unless the program was started
// with it ignored or caught; the handler closes every file first (FUSE
// keeps a file unlinked while open as ".fuse_hidden*"). SIGKILL, and
// signals 32 and 33, which the C library keeps for itself, leave it. The two
// steps that put a picture in place over an old file (a fresh hidden name,
// then the rename) and a rewrite in place run with every signal that can
// be held held until they finish; only SIGKILL in the microseconds between
// the link and the rename can leave a ".NAME.XXXXXX" file.
//
// No fsync: like cp and image editors, the file is left to the system's own
// writeback, so a system crash in the next few seconds can leave an empty or
// missing file.

#include <cstdint>
#include <functional>
#include <string>

// Which file the output must never be: the input, by device and inode.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Writes the whole content to the open file `fd`. `name` is a path that
// reaches the same open file, for writers that can only open a path; it is
// null when `fd` is a stream (a FIFO or a device), which must be written
// through `fd`. Returns 0, or an errno value. For a stream, adds to `written`
// the bytes that reached it.
using content_writer = std::function<int(int fd, const char* name, std::uint64_t& written)>;

enum class output_status {
    ok,
    is_input,      // the path names the file `avoid` names
    cannot_write,  // os_error tells why
};

struct output_result {
    output_status status = output_status::ok;
    int os_error = 0;
    std::uint64_t expected = 0;  // bytes a complete file holds
    std::uint64_t written = 0;   // bytes written before the failure, when the write stopped short
    std::string kept;            // set when a rewrite in place failed: where the complete file is
};

// Puts `size` bytes, produced by `write`, at `path` as described above.
output_result write_output(const std::string& path, std::uint64_t size, const file_identity& avoid,
                           const content_writer& write);
