#include "landing.hpp"

#include "fallbacks.hpp"
#include "platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>


namespace {

// A rewrite in place reads its work back through the two halves of this
// buffer; reserved with the program rather than allocated when the rewrite
// starts, so that a run whose picture fitted in memory never fails there
// for want of it (in the portable build every replacement is a rewrite),
// as copy_in_full's own. write_output is not thread-safe anyway.
char compare_block[1024 * 1024];

// Gives the picture the further name `name` in `dir`, never replacing
// anything there (EEXIST), by what the system and the filesystem offer: a
// link to the unnamed file; a rename that does not replace, which moves its
// name (`moved`); where there is none (FUSE, or a system without rename
// flags), a hard link; where there are no hard links either (FAT), a rename
// once the name is seen to be free (`moved`, and `unlinked`), so that a
// file that another process makes under that name in the microseconds
// between is replaced. The unnamed and hidden rungs, which reopen by
// descriptor, link the open file itself (platform::link_descriptor):
// whatever another user has put under its hidden name meanwhile.
int add_name(staging& s, int dir, const char* name, bool& moved, bool& unlinked) {
    staged_file& f = s.landing_file;
    moved = false;
    unlinked = false;
    if (s.taken == rung::unnamed) return platform::link_descriptor(f.file.fd, dir, name);
    // Another user may have renamed it away: what is there now is theirs.
    if (const int error = check_names_file(f.name.dir(), f.name.name(), f.identity)) return error;
    const int renamed = platform::rename_noreplace(f.name.dir(), f.name.name(), dir, name);
    if (renamed == 0) {
        moved = true;
        return 0;
    }
    if (!falls_back(call::rename_noreplace, renamed)) return renamed;
    const int linked = s.taken == rung::hidden ? platform::link_descriptor(f.file.fd, dir, name)
                                               : error_of(::linkat(f.name.dir(), f.name.name(), dir, name, 0));
    if (linked == 0 || !falls_back(call::link, linked)) return linked;
    struct stat info {};
    if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    if (::renameat(f.name.dir(), f.name.name(), dir, name) != 0) return errno;
    moved = true;
    unlinked = true;
    return 0;
}

// Removes `name` in `beside`'s directory, just given to the picture but not
// tracked (the registry was full); lists it as left where that fails.
void remove_untracked(const staged_file& f, const place& beside, const std::string& name) {
    if (const int error = remove_if_same(beside.dir.fd, name.c_str(), f.identity.st_dev, f.identity.st_ino, false))
        report_left(beside.shown_dir + name, error);
}

// The visible copy of a picture that stands in for the old file during a
// rewrite in place is as private as that file: the old file's owner and
// group where they can be given, its permission bits without setuid and
// setgid (no group bits for a group that could not be given; read and
// write for an owner that could not), and 0600 in the temporary directory.
int make_like(staged_file& f, const struct stat& old, bool temporary) {
    // Anyone but root may give the copy neither another owner nor a group
    // they are not in, and some filesystems keep no owners: a refusal here
    // is no failure. Whatever could not be given shows in the fstat below,
    // and narrows the mode.
    [[maybe_unused]] const int owned = ::fchown(f.file.fd, old.st_uid, old.st_gid);
    struct stat now {};
    if (::fstat(f.file.fd, &now) != 0) return errno;
    mode_t mode = old.st_mode & 0777;
    if (now.st_gid != old.st_gid) mode &= ~mode_t{070};
    if (now.st_uid != old.st_uid) mode = (mode & 077) | 0600;
    if (temporary) mode = 0600;
    set_mode(f.file.fd, mode);  // where modes cannot be stored, all files show the same
    return 0;
}

// Gives the picture a visible name "NAME.XXXXXX" in `beside`'s directory,
// tracked by `copy` so that a caught signal removes it. `unlinked` is set
// where that name was given by a plain rename (no hard links).
int name_copy(staging& s, const place& beside, temporary_name& copy, bool& unlinked) {
    const signals_held held;
    staged_file& f = s.landing_file;
    bool moved = false;
    std::string name;
    if (const int error = make_fresh(beside.name + ".", name, [&](const char* candidate) {
            return add_name(s, beside.dir.fd, candidate, moved, unlinked);
        }))
        return error;
    if (moved) f.name.keep();
    const int error = copy.track(beside.dir.fd, name, f.identity, false, beside.shown_dir);
    if (error != 0) remove_untracked(f, beside, name);
    return error;
}

// Overwrites the old file with the picture, read from `picture`, and cuts it
// to `size`. Setuid and setgid bits are dropped.
write_result rewrite_in_place(int picture, int old_fd, const struct stat& old, std::uint64_t size) {
    std::uint64_t done = 0;
    int error = copy_in_full(picture, old_fd, size, done);
    if (error == 0 && ::ftruncate(old_fd, static_cast<off_t>(size)) != 0) {
        error = errno;
        // A quota or a full disk can refuse even a cut that has nothing to
        // cut: every byte was written, so a file of that size holds exactly
        // the picture.
        struct stat now {};
        if (platform::stat_fresh(old_fd, now) == 0 && static_cast<std::uint64_t>(now.st_size) == size) error = 0;
    }
    // Root's writes leave setuid and setgid in place; nobody else's do.
    if (error == 0 && (old.st_mode & (S_ISUID | S_ISGID)) != 0) ::fchmod(old_fd, old.st_mode & 01777);
    return {error, error == 0 ? size : done};
}

// Locks the whole of `fd` (open for writing) for writing, or answers EAGAIN
// at once where another process holds a lock on it. ENOLCK where the
// filesystem keeps no locks (fallbacks.hpp).
int try_lock_whole(int fd) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    whole.l_start = 0;
    whole.l_len = 0;  // to the end, however long the file grows
    if (::fcntl(fd, platform::rewrite_lock_command, &whole) == 0) return 0;
    return errno == EACCES ? EAGAIN : errno;  // held by another: either answer
}

// Locks the old file for the rewrite, waiting while another program holds
// a lock on it: another kelvane rewriting the same file (through another
// link) goes first, whole. The lock is asked for again every 10 ms rather
// than waited for in the kernel, so that a wait of more than a second is
// said, once, on standard error, however the holder is held up (stopped
// with SIGSTOP, say).
int lock_old_file(int old_fd) {
    const auto start = std::chrono::steady_clock::now();
    bool said = false;
    for (;;) {
        const int error = try_lock_whole(old_fd);
        if (error != EAGAIN) return error;
        if (!said && std::chrono::steady_clock::now() - start >= std::chrono::seconds(1)) {
            static const char line[] = "Waiting for another program that holds a lock on the output file\n";
            [[maybe_unused]] const ssize_t shown = ::write(STDERR_FILENO, line, sizeof line - 1);
            said = true;
        }
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

// Whether the old file, read back as the filesystem now holds it, is the
// picture in `picture` (`size` bytes), and `home` still names it: EAGAIN
// when another program changed its bytes meanwhile, the answer of
// check_names_file when the name leads elsewhere now. Where the lock does
// not reach (two names of one file on FUSE, each a file of its own to the
// kernel; a FUSE mount and the folder beneath it), two rewrites can mix:
// of two runs whose writes interleaved, at least one finds bytes that are
// not its own. A file this user may write but not read is only looked at
// by name.
int check_rewritten(const place& home, const struct stat& old, int picture, std::uint64_t size) {
    if (const int error = check_names_file(home.dir.fd, home.name.c_str(), old)) return error;
    const descriptor back(
        ::openat(home.dir.fd, home.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (back.fd < 0) return errno == EACCES || errno == EPERM ? 0 : errno;
    struct stat now {};
    if (const int error = platform::stat_fresh(back.fd, now)) return error;
    if (!same_file(now, old) || static_cast<std::uint64_t>(now.st_size) != size) return EAGAIN;
    platform::forget_cached_pages(back.fd);
    constexpr std::size_t half = sizeof compare_block / 2;
    char* const mine = compare_block;
    char* const found = compare_block + half;
    for (std::uint64_t done = 0;;) {
        const ssize_t want = ::pread(picture, mine, half, static_cast<off_t>(done));
        if (want < 0) return errno;
        const ssize_t got = ::pread(back.fd, found, static_cast<std::size_t>(want == 0 ? 1 : want),
                                    static_cast<off_t>(done));
        if (got < 0) return errno;
        if (want == 0) return got == 0 && done == size ? 0 : EAGAIN;  // nothing more in either
        // A short read is read on from where it ended.
        if (got == 0 || std::memcmp(mine, found, static_cast<std::size_t>(got)) != 0) return EAGAIN;
        done += static_cast<std::uint64_t>(got);
    }
}

// Once the file also has the name `name` in `dir`, removes its hidden name.
// That must not stay as a second link, or every later replace would
// rewrite the output in place: where it cannot be removed, the new name is
// not kept either, and the run fails.
int drop_hidden_name(staged_file& f, int dir, const std::string& name) {
    f.file.reset();  // closed first: FUSE keeps an open file that is unlinked as ".fuse_hidden"
    const int error = f.name.remove();
    if (error != 0) remove_if_same(dir, name.c_str(), f.identity.st_dev, f.identity.st_ino, false);
    return error;
}

}  // namespace

int name_new(staging& s, const place& destination) {
    staged_file& f = s.landing_file;
    bool moved = false, unlinked = false;
    if (const int error = add_name(s, destination.dir.fd, destination.name.c_str(), moved, unlinked)) return error;
    if (moved) f.name.keep();
    if (moved || s.taken == rung::unnamed) return 0;
    return drop_hidden_name(f, destination.dir.fd, destination.name);
}

int rename_over(staging& s, const place& destination) {
    const signals_held held;
    staged_file& f = s.landing_file;
    const int dir = destination.dir.fd;
    // An unnamed file takes a fresh hidden name first.
    if (s.taken == rung::unnamed) {
        std::string hidden;
        if (const int error = make_fresh("." + destination.name + ".", hidden, [&](const char* candidate) {
                return platform::link_descriptor(f.file.fd, dir, candidate);
            }))
            return error;
        if (const int error = f.name.track(dir, hidden, f.identity, false, destination.shown_dir)) {
            remove_untracked(f, destination, hidden);
            return error;
        }
    }
    // Another user may have renamed it away: what is there now is theirs.
    int error = check_names_file(f.name.dir(), f.name.name(), f.identity);
    if (error == 0) error = error_of(::renameat(f.name.dir(), f.name.name(), dir, destination.name.c_str()));
    if (error == 0) {
        f.name.keep();
    } else if (s.taken == rung::unnamed) {
        // An unnamed file that was linked once cannot be linked again: it
        // is a hidden file now, and its name goes with the staging.
        s.taken = rung::hidden;
    }
    return error;
}

// On a filesystem that does not enforce modes, another user can put a name
// of theirs under the hidden name between the check and the rename, and so
// at the path: a link or anything else but a regular file found there
// instead is removed, so that no later run follows it, and the run fails. A
// regular file is another writer's complete output, and stays.
int check_landed(int dir, const std::string& name, const struct stat& identity) {
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || same_file(info, identity) ||
        S_ISREG(info.st_mode))
        return 0;
    ::unlinkat(dir, name.c_str(), 0);
    return EAGAIN;
}

int give_identity(staged_file& f, int old_fd, const struct stat& old, bool& given) {
    given = false;
    const auto cannot = [](int error) { return falls_back(call::give_identity, error) ? 0 : error; };
    struct stat now {};
    if (::fstat(f.file.fd, &now) != 0) return errno;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(f.file.fd, old.st_uid, old.st_gid) != 0)
        return cannot(errno);
    if (const int error = platform::copy_attributes(old_fd, f.file.fd)) return cannot(error);
    const mode_t mode = old.st_mode & 01777;
    if (const int error = set_mode(f.file.fd, mode)) return cannot(error);
    // What the filesystem shows now: one that ignores owners or modes
    // accepts the calls and keeps nothing.
    if (::fstat(f.file.fd, &now) != 0) return errno;
    given = now.st_uid == old.st_uid && now.st_gid == old.st_gid && (now.st_mode & 07777) == mode;
    return 0;
}

write_result rewrite_behind_copy(staging& s, const place& home, int old_fd, const struct stat& old, std::uint64_t size,
                            std::string& kept) {
    const bool temporary = s.made_in == site::temporary;
    const place& beside = temporary ? s.temporary : home;
    if (const int error = make_like(s.landing_file, old, temporary)) return {error, 0};
    temporary_name copy;
    bool unlinked = false;
    if (const int error = name_copy(s, beside, copy, unlinked)) return {error, 0};
    // A FUSE filesystem without hard links (fusefat) reads a file renamed
    // while open as zeros, or not at all, through the descriptor opened
    // before: the picture is then read through the copy's name, checked to
    // be the same file, whole.
    descriptor renamed;
    if (unlinked) {
        renamed.reset(::openat(beside.dir.fd, copy.name(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (renamed.fd < 0 || ::fstat(renamed.fd, &info) != 0) return {errno, 0, is_changed_name(errno)};
        if (!same_file(info, s.landing_file.identity) || static_cast<std::uint64_t>(info.st_size) != size)
            return {EAGAIN, 0, true};
    }
    if (const int error = lock_old_file(old_fd); error != 0 && !falls_back(call::lock_rewrite, error))
        return {error, 0};
    // Only into the file that the path still names: it may have been
    // moved away, and something else put there, while the picture was made
    // or the lock waited.
    if (const int error = check_names_file(home.dir.fd, home.name.c_str(), old))
        return {error, 0, is_changed_name(error)};

    const signals_held held;  // until the copy is removed or kept
    const int picture = unlinked ? renamed.fd : s.landing_file.file.fd;
    write_result rewritten = rewrite_in_place(picture, old_fd, old, size);
    // Written whole: checked to have stayed so, at the path, before the copy goes.
    if (rewritten.error == 0) {
        rewritten.error = check_rewritten(home, old, picture, size);
        rewritten.changed_meanwhile = is_changed_name(rewritten.error);
    }
    renamed.reset();
    s.landing_file.file.reset();  // closed before any of its names is removed (FUSE)
    if (rewritten.error != 0 && rewritten.written != 0) {
        kept = copy.shown();
        copy.keep();
    } else {
        copy.remove();
    }
    return rewritten;
}
