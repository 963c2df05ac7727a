#pragma once

// How a finished file lands at its path. write_output decides once, from what
// the path names at the moment of writing, and never looks a name up twice
// where another user could change it in between: it works from the
// descriptors of the directories and files it opened.
//
// The path is first opened for writing (without truncating anything), so the
// kernel follows symbolic links with its own rules on links and permissions,
// and its answer decides:
//
//   the path names          what write_output does
//   nothing, or a dangling  writes the content into an unnamed file in the directory that
//   link                    will hold it, checks its size, and only then gives it the name
//                           (for a link, the name the link points to; the link stays).
//                           The mode is what any new file gets: 0666 less the umask.
//   a regular file          writes and checks the content in an unnamed file beside it.
//                           Rename: when that file can take over the old one's owner,
//                           group, permission bits and extended attributes (ACLs included)
//                           and the old file has no other hard link, it is renamed over it.
//                           Rewrite in place: otherwise (another hard link, an owner or an
//                           attribute that cannot be given to a new file, a directory this
//                           user may not write, where the copy is checked in /tmp instead)
//                           the old file is overwritten from the checked copy, keeping its
//                           inode and so everything about it. Setuid and setgid bits and
//                           file capabilities are dropped either way. Attributes that this
//                           user cannot even list (trusted.*, without CAP_SYS_ADMIN) are
//                           not carried over by a rename.
//   a FIFO or a device      writes into it as a stream, through the descriptor; nothing is
//                           replaced. A FIFO with no reader is waited for, as any writer would.
//   the file `avoid` names  refused with output_status::is_input before anything is written.
//   anything else           (a directory, a link loop, a file this user may not write, a
//                           read-only filesystem, a link the kernel refuses to follow)
//                           refused with the kernel's reason; nothing changes.
//
// Where the filesystem has no unnamed files, or /proc is not mounted, the
// content is written inside a private directory (mode 0700) made beside the
// target, which is removed again whatever happens short of SIGKILL.
//
// What a failure leaves: on every failure but one, the old file (or the
// absence of one) is as it was, and no other file exists. The exception is a
// rewrite in place that fails part way (the disk fills as the old file grows):
// the old file is then damaged, and the complete content is kept under a
// visible name beside it (in /tmp, when it was checked there), which the
// result gives in `kept`. A stream that fails
// has received what was written before the failure.
//
// Signals: while writing, SIGXFSZ and SIGPIPE are ignored (unless already
// caught), so that a file size limit or a closed pipe becomes an error with a
// reason. The unnamed file has no name to leave behind, whatever kills the
// process. The two steps that put it in place (link under a fresh name, rename
// over the old one) and a rewrite in place run with every signal that can be
// held held until they finish; only SIGKILL in the microseconds between the
// link and the rename can leave a ".NAME.XXXXXX" file.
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
