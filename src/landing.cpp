#include "landing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace {

// A rewrite in place copies through a buffer of this size.
constexpr std::size_t copy_block_size = 1024 * 1024;

// Links the open file itself at `name` in `dir`, through /proc: whatever
// another user has put under its hidden name meanwhile.
int link_by_descriptor(const staged_file& f, int dir, const char* name) {
    return result_of(::linkat(AT_FDCWD, proc_path(f.file.fd).c_str(), dir, name, AT_SYMLINK_FOLLOW));
}

// Answers by which a filesystem says it has no rename that never replaces.
bool no_exclusive_rename(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Answers by which a filesystem says it has no hard links (FAT: EPERM).
bool no_hard_links(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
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

// By what the filesystem offers: a link to the unnamed file; a rename that
// does not replace; where there is none (FUSE), a hard link and an unlink;
// where there are no hard links either (FAT), a rename once the name is
// seen to be free, so that a file that another process makes under that
// name in the microseconds between is replaced.
int name_new(staging& s, int dir, const std::string& name) {
    staged_file& f = s.near;
    if (s.taken == rung::unnamed) return link_by_descriptor(f, dir, name.c_str());
    if (!f.still_named()) return EAGAIN;
    if (::renameat2(f.name.dir(), f.name.name(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
        f.name.keep();
        return 0;
    }
    if (!no_exclusive_rename(errno)) return errno;
    const int linked = s.taken == rung::hidden ? link_by_descriptor(f, dir, name.c_str())
                                               : result_of(::linkat(f.name.dir(), f.name.name(), dir, name.c_str(), 0));
    if (linked == 0) return drop_hidden_name(f, dir, name);
    if (!no_hard_links(linked)) return linked;
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    if (::renameat(f.name.dir(), f.name.name(), dir, name.c_str()) != 0) return errno;
    f.name.keep();
    return 0;
}

int rename_over(staging& s, int dir, const std::string& name) {
    const signals_held held;
    staged_file& f = s.near;
    const bool unnamed = s.taken == rung::unnamed;
    // An unnamed file takes a fresh hidden name first, for this step only:
    // it lives while every signal is held, so the handler need not know it.
    std::string from = unnamed ? std::string() : f.name.name();
    const int from_dir = unnamed ? dir : f.name.dir();
    if (unnamed) {
        if (const int error = make_fresh("." + name + ".", from,
                                         [&](const char* candidate) { return link_by_descriptor(f, dir, candidate); }))
            return error;
    }
    // Another user may have renamed it away: what is there now is theirs.
    int error = leads_to(from_dir, from.c_str(), f.identity) ? 0 : EAGAIN;
    if (error == 0) error = result_of(::renameat(from_dir, from.c_str(), dir, name.c_str()));
    if (error == 0) {
        f.name.keep();
    } else if (unnamed) {
        remove_if_same(from_dir, from.c_str(), f.identity.st_dev, f.identity.st_ino, false);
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

bool take_identity(staged_file& f, int old_fd, const struct stat& old) {
    struct stat now {};
    if (::fstat(f.file.fd, &now) != 0) return false;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(f.file.fd, old.st_uid, old.st_gid) != 0)
        return false;
    if (!copy_xattrs(old_fd, f.file.fd)) return false;
    const mode_t mode = old.st_mode & 01777;
    if (!set_mode(f.file.fd, mode) || ::fstat(f.file.fd, &now) != 0) return false;
    return now.st_uid == old.st_uid && now.st_gid == old.st_gid && (now.st_mode & 07777) == mode;
}

outcome rewrite_in_place(const staged_file& f, int old_fd, const struct stat& old, std::uint64_t size) {
    std::vector<char> block(copy_block_size);  // before anything changes: it may fail
    int error = 0;
    std::uint64_t done = 0;
    const signals_held held;
    while (done < size && error == 0) {
        const ssize_t got = ::pread(f.file.fd, block.data(), block.size(), static_cast<off_t>(done));
        if (got <= 0) {
            error = got < 0 ? errno : EIO;
            break;
        }
        for (ssize_t put = 0; put < got;) {
            const ssize_t n =
                ::pwrite(old_fd, block.data() + put, static_cast<std::size_t>(got - put), static_cast<off_t>(done));
            if (n < 0) {
                if (errno == EINTR) continue;
                error = errno;
                break;
            }
            put += n;
            done += static_cast<std::uint64_t>(n);
        }
    }
    if (error == 0 && ::ftruncate(old_fd, static_cast<off_t>(size)) != 0) error = errno;
    // Root's writes leave setuid and setgid in place; nobody else's do.
    if (error == 0 && (old.st_mode & (S_ISUID | S_ISGID)) != 0) ::fchmod(old_fd, old.st_mode & 01777);
    return {error, error == 0 ? size : done};
}

// The kept copy is as private as the file it stands for: the old file's
// owner and group where they can be given, its permission bits without
// setuid and setgid (no group bits for a group that could not be given;
// read and write for an owner that could not), and 0600 in the temporary
// directory.
std::string keep_visible(staging& s, const place& beside, const struct stat& old, bool temporary) {
    staged_file& f = s.near;
    // Whatever could not be given shows in the fstat below, and narrows the mode.
    if (::fchown(f.file.fd, old.st_uid, old.st_gid) != 0) {
    }
    struct stat now {};
    if (::fstat(f.file.fd, &now) != 0) return {};
    mode_t mode = old.st_mode & 0777;
    if (now.st_gid != old.st_gid) mode &= ~mode_t{070};
    if (now.st_uid != old.st_uid) mode = (mode & 077) | 0600;
    if (temporary) mode = 0600;
    set_mode(f.file.fd, mode);  // where modes cannot be stored, all files show the same
    std::string name;
    const int error = make_fresh(beside.name + ".", name,
                                 [&](const char* candidate) { return name_new(s, beside.dir.fd, candidate); });
    return error == 0 ? beside.shown_dir + name : std::string();
}
