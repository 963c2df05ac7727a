#pragma once

// write_output puts a finished file at its path: the whole content or,
// on failure, nothing changed (with the exceptions the promise below
// names). It makes the content in a file that only this process can name,
// checks its size, and only then lands it, deciding once from what the
// path names. It never looks a name up twice where another user could
// change it in between: it works from the descriptors it opened.
//
//   the path names               what write_output does
//   nothing, or a dangling link  makes a new file (for a link, the one the link names; the
//                                link stays), mode 0666 less the umask; never replaces a file
//                                that appeared meanwhile
//   a regular file               replaces its content; the file keeps its owner, group,
//                                permission bits and extended attributes, or is rewritten in
//                                place, keeping its inode, where this folder, filesystem or
//                                user cannot rename over it (another hard link, an owner or
//                                attribute that cannot be given, a folder whose entries cannot
//                                be removed or that this user may not write, a mount point),
//                                and in the portable build always (it cannot see extended
//                                attributes or ACLs, so it keeps the inode that carries them);
//                                setuid, setgid and file capabilities are dropped
//   a FIFO or a device           writes into it as a stream; a FIFO with no reader is waited
//                                for; a pipe reached through /dev/stdout or /proc/self/fd/N
//                                is written as the kernel opened it (the portable build
//                                cannot tell it from a FIFO, and writes it as a FIFO that no
//                                name leads to, outside any sticky folder; without a reader,
//                                ENOENT)
//   a socket                     output_status::is_socket, but for this process's standard
//                                output (a link to /dev/stdout), written as a stream
//   the file `avoid` names       output_status::is_input, before anything is opened for writing
//   a FIFO, a device or a socket output_status::is_special where `path.refuse_special`, looked
//                                at, never opened (or, without /proc, opened without blocking)
//   another user's link (not     output_status::another_users_link, before anything is opened
//   this user's, nor root's) to  for writing, unless it leads to a file of the link's owner's
//   what that user does not own  (follow_links, path_rules.hpp); a dangling one included
//   a FIFO or regular file of    EACCES, as the kernel refuses a program that opens it with
//   another user in a shared     O_CREAT (fs.protected_fifos, fs.protected_regular); in the
//   sticky directory             portable build, as these rules would refuse at level 1,
//                                whatever that system's kernel does
//   anything else                the kernel's reason (a directory, a link loop, a file this
//                                user may not write, a read-only filesystem; in the portable
//                                build also a folder on the way that this user may search but
//                                not read, EACCES, since it opens folders for reading)
//
// The promise, whatever system call fails:
// - ok: exactly the new content is at the path, and in the other hard links
//   of the file it replaced; no name the run made is left, beside it or in
//   the temporary directory.
// - cannot_write: the path holds what it held (nothing, if nothing), or
//   exactly the new content, or, only after a rewrite in place stopped part
//   way, a changed file while the complete content is at `kept`; `left`
//   lists every other name the run made and could not remove. A stream
//   that fails has received what was written before the failure.
// - names_left: the content was put at the path, as for ok, but the names
//   in `left` could not be removed.
// - a fatal signal that can be caught: the same as cannot_write, without a
//   result, and nothing the run made is left but a copy kept because the
//   old file had already been changed (a handler removes the rest). Which
//   signals those are is the platform's list (platform::fatal_signals); a
//   signal the build does not know (the portable build run on Linux does
//   not know SIGSTKFLT and SIGPWR) leaves what SIGKILL leaves.
// - SIGKILL: the old file or the new content at the path or, during a
//   rewrite in place, a changed file while the complete content already has
//   the visible name "NAME.XXXXXX" beside it (or in the temporary
//   directory); that copy also beside the old file untouched (killed after
//   the copy was named, before the rewrite started) or beside the new
//   content (killed before the copy was removed). It can also leave a
//   hidden ".NAME.XXXXXX" beside the path, or a private directory
//   ".NAME.XXXXXX" beside it or in the temporary directory (output_file.cpp
//   says when).
// A replacement may wait while another run rewrites the same file in
// place: two rewrites of one file take turns, where the filesystem keeps
// locks. In the portable build every replacement is a rewrite in place, so
// that, there, a reader may see a partial file while it runs. Nothing is
// synced: the content is complete for every process at once, not proof
// against a power cut.
//
// Process state: while it runs, write_output ignores SIGXFSZ and SIGPIPE
// (unless they are caught), installs a handler on the fatal signals that
// are at their default action, holds every signal around the steps that
// must not be cut, sets the umask for an instant, and may change the
// working directory while the writer runs (without /proc). It restores all
// of it before it returns. It is therefore not thread-safe, and the writer
// must not rely on the working directory.

#include "content_writer.hpp"
#include "file_util.hpp"

#include <cstdint>
#include <string>
#include <vector>

enum class output_status {
    ok,
    is_input,      // the path names the file `avoid` names
    is_socket,     // the path names a socket, which cannot be opened by name (but standard output's own)
    is_special,    // the path names a FIFO, a device or a socket, and the file_ref refuses them
    another_users_link,  // the path is another user's link to what that user does not own (follow_links)
    cannot_write,  // os_error tells why
    names_left,    // written, but the names in `left` could not be removed; left_error tells why
};

struct output_result {
    output_status status = output_status::ok;
    int os_error = 0;            // an errno value; ENOMEM when memory ran out on the way
    std::uint64_t written = 0;   // bytes written before the failure, when the write stopped short
    std::string kept;            // set when a rewrite in place failed part way: where the complete file is
    std::vector<std::string> left;  // names the run made and could not remove, as the user would write them
    int left_error = 0;             // why the first of them could not be removed
    bool changed_meanwhile = false;  // cannot_write because another program changed what the path names
                                     // during the run (os_error: what the check found)
    std::string temporary;  // cannot_write because the picture could not be made in this temporary
                            // folder (staging.hpp), where it had to be: os_error is that folder's
};

// Puts `size` bytes, produced by `write`, at `path` as described above.
output_result write_output(const file_ref& path, std::uint64_t size, const file_identity& avoid,
                           const content_writer& write);
