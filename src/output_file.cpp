#include "output_file.hpp"

#include "cleanup.hpp"
#include "file_util.hpp"
#include "landing.hpp"
#include "path_rules.hpp"
#include "staging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace {

// What the output path names, looked at once.
enum class found { nothing, regular_file, stream, input };

struct target {
    found kind = found::nothing;
    place at;          // the name, links followed (but for a device)
    descriptor seen;   // O_PATH, opened before anything opened it for writing
    descriptor file;   // open for writing; not yet for a FIFO that has no reader
    struct stat info {};
};

bool is_file(const struct stat& info, const file_identity& file) {
    return info.st_dev == file.device && info.st_ino == file.inode;
}

// Looks at what `path` names, the kernel deciding on every link and
// permission, and refuses what may not be written.
int look(const std::string& path, const file_identity& avoid, target& t) {
    if (const int error = open_place(path, t.at)) return error;
    // Looked at before anything opens it for writing, which on overlayfs
    // copies a file up under another inode.
    t.seen.reset(::openat(t.at.dir.fd, t.at.name.c_str(), O_PATH | O_CLOEXEC));
    if (t.seen.fd < 0) {
        if (errno != ENOENT) return errno;
        t.kind = found::nothing;
        return follow_links(t.at);  // a dangling link names where the new file goes
    }
    if (::fstat(t.seen.fd, &t.info) != 0) return errno;
    if (is_file(t.info, avoid)) {
        t.kind = found::input;
        return 0;
    }

    // Opening for writing without O_CREAT or O_TRUNC changes nothing, and
    // lets the kernel say whether this user may write what the path names.
    // O_NONBLOCK: a FIFO without a reader is looked at before waiting for one.
    t.file.reset(::openat(t.at.dir.fd, t.at.name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (t.file.fd < 0 && (errno != ENXIO || !S_ISFIFO(t.info.st_mode))) return errno;
    if (t.file.fd >= 0 && ::fstat(t.file.fd, &t.info) != 0) return errno;
    if (is_file(t.info, avoid)) {
        t.kind = found::input;
        return 0;
    }
    t.kind = S_ISREG(t.info.st_mode) ? found::regular_file : found::stream;
    if (!S_ISREG(t.info.st_mode) && !S_ISFIFO(t.info.st_mode)) return 0;

    // Where it really is, to apply the kernel's rule on shared directories
    // and to put the new file beside it: known when following the links by
    // hand leads to the very file opened. A link that may not be followed
    // is refused for that reason.
    if (const int error = follow_links(t.at)) return error;
    if (!leads_to(t.at.dir.fd, t.at.name.c_str(), t.info)) return EAGAIN;
    if (!may_open_existing(t.at.dir.fd, t.info)) return EACCES;
    return 0;
}

outcome write_new(const place& at, std::uint64_t size, const content_writer& write) {
    staging s;
    if (const int error = make_staging(at, 0666, s)) return {error, 0};
    const outcome made = make_picture(s, size, write);
    if (made.error != 0) return made;
    if (s.near.mode_raised && ::fchmod(s.near.file.fd, s.near.created_mode) != 0) return {errno, 0};
    if (const int error = name_new(s, at.dir.fd, at.name)) return {error, 0};
    if (const int error = check_landed(at.dir.fd, at.name, s.near.identity)) return {error, 0};
    return made;
}

// Replaces the regular file `old_fd`, which `home` names: renamed over when
// the picture can take its identity, rewritten in place otherwise.
outcome replace(const place& home, int old_fd, std::uint64_t size, const content_writer& write, std::string& kept) {
    place temporary;  // outlives the names made in it
    staging s;
    const place* beside = &home;
    // In a directory whose entries can never be removed, the old file will
    // be rewritten in place, and nothing that would stay is made beside it.
    if (const int error = only_adds(home.dir.fd) ? EACCES : make_staging(home, 0666, s)) {
        // Only a refusal for permission (a directory this user may not
        // write) sends the picture through the temporary directory, and
        // the old file is then rewritten in place; any other answer (a full
        // disk, no inodes, a quota) is the run's.
        s.reset();
        if (error != EACCES || open_dir(AT_FDCWD, temporary_directory, temporary.dir) != 0) return {error, 0};
        temporary.name = home.name;
        temporary.shown_dir = std::string(temporary_directory) + "/";
        if (make_staging(temporary, 0600, s) != 0) return {error, 0};
        beside = &temporary;
    }
    const outcome made = make_picture(s, size, write);
    if (made.error != 0) return made;

    // The old file as it is now that the picture is ready, fresh from the
    // filesystem: its mode or its links may have changed during a long write.
    struct stat old {};
    if (const int error = stat_fresh(old_fd, old)) return {error, 0};
    if (beside == &home && old.st_nlink == 1 && take_identity(s.near, old_fd, old) &&
        rename_over(s, home.dir.fd, home.name) == 0) {
        if (const int error = check_landed(home.dir.fd, home.name, s.near.identity)) return {error, 0};
        return made;
    }
    // Keeping the old inode keeps everything about it.
    const outcome rewritten = rewrite_in_place(s.near, old_fd, old, size);
    // Nothing written, nothing damaged: the picture need not be kept.
    if (rewritten.error != 0 && rewritten.written != 0) kept = keep_visible(s, *beside, old, beside != &home);
    return rewritten;
}

// A FIFO that nobody reads yet: waits for a reader, as any writer would, on
// the FIFO already found (through /proc); without /proc, on its name,
// checked to lead to it.
int wait_for_reader(target& t) {
    descriptor fifo(proc_is_trusted() ? ::open(proc_path(t.seen.fd).c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)
                                      : ::openat(t.at.dir.fd, t.at.name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    struct stat now {};
    if (fifo.fd < 0 || ::fstat(fifo.fd, &now) != 0) return errno;
    if (!same_file(now, t.info)) return EAGAIN;
    t.file = std::move(fifo);
    return 0;
}

outcome write_stream(descriptor& file, std::uint64_t size, const content_writer& write) {
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return {errno, 0};
    std::uint64_t written = 0;
    int error = write(file.fd, nullptr, written);
    if (error == 0 && written != size) error = EIO;
    if (::close(std::exchange(file.fd, -1)) != 0 && error == 0) error = errno;
    return {error, error == 0 ? size : written};
}

}  // namespace

output_result write_output(const std::string& path, std::uint64_t size, const file_identity& avoid,
                           const content_writer& write) {
    output_result result;
    result.expected = size;
    outcome done;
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
                done = write_new(t.at, size, write);
                break;
            case found::regular_file:
                done = replace(t.at, t.file.fd, size, write, result.kept);
                break;
            case found::stream:
                if (t.file.fd < 0) done.error = wait_for_reader(t);
                if (done.error == 0) done = write_stream(t.file, size, write);
                break;
            case found::input:
                result.status = output_status::is_input;
                return result;
            }
        }
    } catch (const std::bad_alloc&) {
        done = {ENOMEM, 0};
    }
    if (done.error != 0) {
        result.status = output_status::cannot_write;
        result.os_error = done.error;
    }
    result.written = done.written;
    return result;
}
