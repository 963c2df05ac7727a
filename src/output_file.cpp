// How write_output keeps the promise in output_file.hpp.
//
// The file is made on the first rung of staging.cpp's ladder that the
// system and the filesystem allow, and landed by landing.cpp. What SIGKILL
// can leave besides the path and a rewrite's copy: a hidden ".NAME.XXXXXX"
// beside the path, where there are no unnamed files, or, anywhere, between
// giving a replacing picture that name and renaming it over; a private
// directory ".NAME.XXXXXX" beside it or in the temporary directory, without
// /proc (and so always in the portable build). cleanup.cpp removes the rest
// on a signal it can catch.
//
// A rewrite in place starts only once the complete content has its visible
// name, and only while the path still names the file opened at the start;
// the copy is removed after it succeeds, or when it changed nothing. It
// first locks the whole old file (platform::rewrite_lock_command), waiting while
// another run holds that lock, so that two rewrites of one file take turns
// and never mix; where the filesystem keeps no locks (ENOLCK) it goes on
// unlocked. A rewrite that wrote every byte succeeded when the file then
// has the content's size, even if cutting it to that size failed.
// The step falls back to a plainer way only where a call answers "this
// folder, filesystem or user cannot" (fallbacks.hpp); any other failure
// ends the run with the old file untouched.
//
// What it assumes: the platform room (platform.hpp), in one of two builds.
// Linux: O_TMPFILE, renameat2, statx, close_range, where the kernel has
// them, with a rung down where it has not, and /proc, when it is the
// kernel's, to reach open files by descriptor (without it, private
// directories and a working directory changed for the writer). Portable
// (KELVANE_PORTABLE, what a macOS or BSD build uses): POSIX.1-2008 only, so
// always the way taken without /proc; every replacement a rewrite in place
// behind the visible copy; an append-only folder known from st_flags where
// the system has them, or else only when a name made in it cannot be
// removed, which is then listed in `left`. In both, no fsync.

#include "output_file.hpp"

#include "cleanup.hpp"
#include "fallbacks.hpp"
#include "file_util.hpp"
#include "landing.hpp"
#include "path_rules.hpp"
#include "platform.hpp"
#include "staging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace {

// What the output path names, looked at once.
enum class found { nothing, regular_file, stream, input, socket, special };

struct target {
    found kind = found::nothing;
    place resolved;    // the output's folder and last name, links followed (but for a device)
    descriptor seen;   // O_PATH, before anything opened it for writing, where the system has it (look_at)
    descriptor file;   // open for writing; not yet for a FIFO that has no reader
    struct stat info {};
    bool changed_meanwhile = false;  // the failure is another program's change at the path
};

// `error`, noted as a change that another program made at the path where
// it says that the name is gone or leads elsewhere now.
int changed(target& t, int error) {
    t.changed_meanwhile = is_changed_name(error);
    return error;
}

// Opens what `t.seen` names for writing as any writer opens it: a regular
// file blocking, so that a lease another process holds on it (Samba and NFS
// servers do) is waited for; a FIFO without blocking, so that one without a
// reader is looked at before waiting for one; a device without blocking too
// (write_stream clears it). With /proc, through the file already looked at;
// without, by its name, which for the blocking open is checked again to
// lead to the same regular file.
int open_for_writing(target& t) {
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
    const bool regular = S_ISREG(t.info.st_mode);
    if (platform::reopens_by_descriptor()) {
        t.file.reset(::open(platform::descriptor_path(t.seen.fd).c_str(), regular ? flags : flags | O_NONBLOCK));
        return t.file.fd < 0 ? errno : 0;
    }
    // What was looked at was there a moment ago, and was no folder.
    const auto gone = [&t](int error) { return error == ENOENT || error == EISDIR ? changed(t, error) : error; };
    t.file.reset(::openat(t.resolved.dir.fd, t.resolved.name.c_str(), flags | O_NONBLOCK));
    if (t.file.fd >= 0) return 0;
    if (errno == ENOENT || (errno == EISDIR && !S_ISDIR(t.info.st_mode))) return gone(errno);
    if (errno != EWOULDBLOCK || !regular) return errno;
    int again = -1;
    struct stat now {};
    const int looked = platform::look_at(t.resolved.dir.fd, t.resolved.name.c_str(), again, now);
    const descriptor held(again);
    if (looked != 0) return changed(t, looked);
    if (!same_file(now, t.info) || !S_ISREG(now.st_mode)) return changed(t, EAGAIN);
    t.file.reset(::openat(t.resolved.dir.fd, t.resolved.name.c_str(), flags));
    return t.file.fd < 0 ? gone(errno) : 0;
}

// A socket cannot be opened by name. One that is this process's own
// standard output (reached through a link to /dev/stdout) is written as a
// stream through that descriptor; any other is refused.
int open_own_socket(target& t) {
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) != 0 || !same_file(out, t.info)) {
        t.kind = found::socket;
        return 0;
    }
    t.file.reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (t.file.fd < 0) return errno;
    t.kind = found::stream;
    return 0;
}

// Looks at what `path` names, the kernel deciding on every link and
// permission, and refuses what may not be written.
// Whether what `t.info` describes is refused before anything is written:
// the input itself, or a FIFO, a device or a socket where `path` refuses them.
bool is_refused(const file_ref& path, const file_identity& avoid, target& t) {
    if (same_file(t.info, avoid)) {
        t.kind = found::input;
        return true;
    }
    if (path.refuse_special && is_special(t.info.st_mode)) {
        t.kind = found::special;
        return true;
    }
    return false;
}

// Where the file opened really is, to apply the kernel's rule on shared
// directories and to put the new file beside it: known when following the
// links by hand (`real`, with `followed` its answer) leads to the very file
// opened. A link that may not be followed is refused for that reason.
int settle_where(target& t, place&& real, int followed) {
    if (followed != 0) return followed;
    t.resolved = std::move(real);
    if (const int error = check_names_file(t.resolved.dir.fd, t.resolved.name.c_str(), t.info)) {
        // Where a pipe cannot be told from a FIFO, a pipe reached through
        // /dev/stdout is a FIFO open for writing that no name leads to. Its
        // links end in a folder that is not sticky, where the rule cannot
        // refuse anything: it is written as the kernel opened it. In a
        // sticky folder the FIFO may be another user's, unlinked meanwhile.
        struct stat dir {};
        const bool unnamed_fifo = error == ENOENT && !platform::tells_anonymous_pipes() && t.file.fd >= 0 &&
                                  S_ISFIFO(t.info.st_mode) && ::fstat(t.resolved.dir.fd, &dir) == 0 &&
                                  (dir.st_mode & S_ISVTX) == 0;
        return unnamed_fifo ? 0 : changed(t, error);
    }
    return may_open_existing(t.resolved.dir.fd, t.info) ? 0 : EACCES;
}

int look(const file_ref& path, const file_identity& avoid, target& t) {
    if (const int error = open_place(path, t.resolved)) return error;
    // Looked at before anything opens it for writing, which on overlayfs
    // copies a file up under another inode.
    int seen = -1;
    const int looked = platform::look_at(t.resolved.dir.fd, t.resolved.name.c_str(), seen, t.info);
    t.seen.reset(seen);
    if (looked == ENOENT) {
        t.kind = found::nothing;
        int links = 0;
        const int followed = follow_links(t.resolved, &links);  // a dangling link names where the new file goes
        return path.refuse_links && links != 0 ? changed(t, EAGAIN) : followed;
    }
    if (looked != 0) return looked;
    if (is_refused(path, avoid, t)) return 0;

    // The links are followed by hand before anything opens what they lead
    // to for writing, which for a device or a FIFO is not without effect:
    // another user's link that may not be followed is refused here. Any
    // other answer waits until the kernel has had its say (below).
    descriptor copy(::fcntl(t.resolved.dir.fd, F_DUPFD_CLOEXEC, 0));
    if (copy.fd < 0) return errno;
    place real{std::move(copy), t.resolved.name, t.resolved.shown_dir};
    int links = 0;
    const int followed = follow_links(real, &links);
    if (followed == refused_link) return followed;
    if (path.refuse_links && links != 0) return changed(t, EAGAIN);
    // Links must lead to the file the kernel looked at: otherwise one on
    // the way changed since. Where they lead to nothing (a pipe reached
    // through /dev/stdout), the checks below decide.
    if (followed == 0 && links != 0) {
        const int error = check_names_file(real.dir.fd, real.name.c_str(), t.info);
        if (error != 0 && error != ENOENT) return changed(t, error);
    }

    // Opening for writing without O_CREAT or O_TRUNC changes nothing, and
    // lets the kernel say whether this user may write what the path names.
    const int opened = open_for_writing(t);
    if (opened == ENXIO && S_ISSOCK(t.info.st_mode)) return open_own_socket(t);
    const bool no_reader = opened == ENXIO && S_ISFIFO(t.info.st_mode);
    if (opened != 0 && !no_reader) return opened;
    if (t.file.fd >= 0 && ::fstat(t.file.fd, &t.info) != 0) return errno;
    if (is_refused(path, avoid, t)) return 0;  // a FIFO, say, swapped in since it was looked at
    t.kind = S_ISREG(t.info.st_mode) ? found::regular_file : found::stream;
    if (!S_ISREG(t.info.st_mode) && !S_ISFIFO(t.info.st_mode)) return 0;
    // A pipe whose reader has gone will never have one again.
    if (S_ISFIFO(t.info.st_mode) && platform::is_anonymous_pipe(t.seen.fd)) return no_reader ? EPIPE : 0;

    return settle_where(t, std::move(real), followed);
}

write_result write_new(const place& destination, std::uint64_t size, const content_writer& write) {
    staging s;
    if (const int error = make_staging(destination, 0666, s)) return {error, 0, false, s.failed_in_temporary};
    const write_result made = make_picture(s, size, write);
    if (made.error != 0) return made;
    const staged_file& picture = s.landing_file;
    if (picture.mode_raised && ::fchmod(picture.file.fd, picture.created_mode) != 0) return {errno, 0};
    // A file that another program made at the name meanwhile stays.
    if (const int error = name_new(s, destination)) return {error, 0, error == EEXIST};
    if (const int error = check_landed(destination.dir.fd, destination.name, picture.identity)) return {error, 0, true};
    return made;
}

// Replaces the regular file `old_fd`, which `home` names: renamed over when
// the picture can take its place whole (one link, and its identity given),
// rewritten in place, behind a visible copy of the picture, when this
// folder, filesystem or user cannot do that. Any other failure ends the
// run with the old file untouched.
write_result replace(const place& home, int old_fd, std::uint64_t size, const content_writer& write, std::string& kept) {
    staging s;
    if (const int error = make_staging_to_replace(home, s)) return {error, 0, false, s.failed_in_temporary};
    const write_result made = make_picture(s, size, write);
    if (made.error != 0) return made;

    // The old file as it is now that the picture is ready, fresh from the
    // filesystem: its mode or its links may have changed during a long write.
    struct stat old {};
    if (const int error = platform::stat_fresh(old_fd, old)) return {error, 0};
    // Where the picture cannot be given all the old file carries, it never
    // takes its place: the old inode is kept.
    if (s.made_in == site::beside && old.st_nlink == 1 && platform::carries_attributes()) {
        bool given = false;
        if (const int error = give_identity(s.landing_file, old_fd, old, given)) return {error, 0};
        if (given) {
            const int error = rename_over(s, home);
            if (error == 0) {
                if (const int landed = check_landed(home.dir.fd, home.name, s.landing_file.identity))
                    return {landed, 0, true};
                return made;
            }
            if (!falls_back(call::rename_over, error)) return {error, 0};
        }
    }
    // Keeping the old inode keeps everything about it.
    return rewrite_behind_copy(s, home, old_fd, old, size, kept);
}

// A FIFO that nobody reads yet: waits for a reader, as any writer would, on
// the FIFO already found (through /proc); without /proc, on its name,
// checked to lead to it.
int wait_for_reader(target& t) {
    descriptor fifo(platform::reopens_by_descriptor()
                        ? ::open(platform::descriptor_path(t.seen.fd).c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)
                        : ::openat(t.resolved.dir.fd, t.resolved.name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    struct stat now {};
    if (fifo.fd < 0 || ::fstat(fifo.fd, &now) != 0) return errno;
    if (!same_file(now, t.info)) return changed(t, EAGAIN);  // another file is at the name now
    t.file = std::move(fifo);
    return 0;
}

write_result write_stream(descriptor& file, std::uint64_t size, const content_writer& write) {
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return {errno, 0};
    std::uint64_t written = 0;
    int error = write(file.fd, nullptr, written);
    if (error == 0 && written != size) error = EIO;
    if (::close(std::exchange(file.fd, -1)) != 0 && error == 0) error = errno;
    return {error, error == 0 ? size : written};
}

}  // namespace

output_result write_output(const file_ref& path, std::uint64_t size, const file_identity& avoid,
                           const content_writer& write) {
    output_result result;
    write_result done;
    // Whatever runs out of memory on the way is reported as such; what was
    // made is removed as the stack unwinds.
    try {
        const write_signals_ignored ignored;
        const cleanup_scope cleanup;
        target t;
        done.error = look(path, avoid, t);
        if (done.error == 0) {
            switch (t.kind) {
            case found::nothing:
                done = write_new(t.resolved, size, write);
                break;
            case found::regular_file:
                done = replace(t.resolved, t.file.fd, size, write, result.kept);
                break;
            case found::stream:
                if (t.file.fd < 0) done.error = wait_for_reader(t);
                if (done.error == 0) done = write_stream(t.file, size, write);
                break;
            case found::input:
                result.status = output_status::is_input;
                return result;
            case found::socket:
                result.status = output_status::is_socket;
                return result;
            case found::special:
                result.status = output_status::is_special;
                return result;
            }
        }
        result.changed_meanwhile = t.changed_meanwhile || done.changed_meanwhile;
        if (done.in_temporary) result.temporary = temporary_folder();
        for (const left_name& left : cleanup.left()) {
            result.left.push_back(left.path);
            if (result.left_error == 0) result.left_error = left.error;
        }
    } catch (const std::bad_alloc&) {
        done = {ENOMEM, 0};
    }
    if (done.error == refused_link) {
        result.status = output_status::another_users_link;
    } else if (done.error != 0) {
        result.status = output_status::cannot_write;
        result.os_error = done.error;
    } else if (!result.left.empty()) {
        result.status = output_status::names_left;
    }
    result.written = done.written;
    return result;
}
