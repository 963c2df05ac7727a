#pragma once

// write_output puts a finished file at its path: the whole content or,
// on failure, nothing changed (with the two exceptions below). It makes
// the content in a file that only this process can name, checks its size,
// and only then lands it, deciding once from what the path names. It
// never looks a name up twice where another user could change it in
// between: it works from the descriptors it opened.
//
//   the path names               what write_output does
//   nothing, or a dangling link  makes a new file (for a link, the one the link names; the
//                                link stays), mode 0666 less the umask; never replaces a file
//                                that appeared meanwhile
//   a regular file               replaces its content; the file keeps its owner, group,
//                                permission bits and extended attributes, or is rewritten in
//                                place, keeping its inode (another hard link, an owner or
//                                attribute that cannot be given, a directory whose entries
//                                cannot be removed or that this user may not write); setuid,
//                                setgid and file capabilities are dropped
//   a FIFO or a device           writes into it as a stream; a FIFO with no reader is waited for
//   the file `avoid` names       output_status::is_input, before anything is opened for writing
//   a FIFO or regular file of    EACCES, as the kernel refuses a program that opens it with
//   another user in a shared     O_CREAT (fs.protected_fifos, fs.protected_regular)
//   sticky directory
//   anything else                the kernel's reason (a directory, a link loop, a file this
//                                user may not write, a read-only filesystem)
//
// What a failure leaves: the old file (or the absence of one) as it was,
// and no other file, except that
// - a rewrite in place that fails part way (the disk fills as the old file
//   grows) leaves the old file damaged, and the complete content under a
//   visible name "NAME.XXXXXX" beside it, or in the temporary directory
//   when it was made there, which `kept` gives; one that fails before its
//   first byte changes nothing;
// - a stream that fails has received what was written before the failure.
// SIGKILL can leave a hidden ".NAME.XXXXXX" where the filesystem has no
// unnamed files; see cleanup.cpp for what each signal can leave.
//
// Process state: while it runs, write_output ignores SIGXFSZ and SIGPIPE
// (unless they are caught), installs a handler on the fatal signals that
// are at their default action, holds every signal around the steps that
// must not be cut, sets the umask for an instant, and may change the
// working directory while the writer runs (without /proc). It restores all
// of it before it returns. It is therefore not thread-safe, and the writer
// must not rely on the working directory.

#include "content_writer.hpp"

#include <cstdint>
#include <string>

// Which file the output must never be: the input, by device and inode.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

enum class output_status {
    ok,
    is_input,      // the path names the file `avoid` names
    cannot_write,  // os_error tells why
};

struct output_result {
    output_status status = output_status::ok;
    int os_error = 0;            // an errno value; ENOMEM when memory ran out on the way
    std::uint64_t expected = 0;  // bytes a complete file holds
    std::uint64_t written = 0;   // bytes written before the failure, when the write stopped short
    std::string kept;            // set when a rewrite in place failed part way: where the complete file is
};

// Puts `size` bytes, produced by `write`, at `path` as described above.
output_result write_output(const std::string& path, std::uint64_t size, const file_identity& avoid,
                           const content_writer& write);
