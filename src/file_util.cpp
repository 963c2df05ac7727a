#include "file_util.hpp"

#include "fallbacks.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

void descriptor::reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_file(const struct stat& a, const file_identity& b) {
    return a.st_dev == b.device && a.st_ino == b.inode;
}

int names_file(int dir, const char* name, const struct stat& file) {
    struct stat info {};
    if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (same_file(info, file)) return 0;
    return S_ISDIR(info.st_mode) ? EISDIR : EAGAIN;
}

bool is_changed_name(int error) {
    return error == ENOENT || error == EAGAIN || error == EISDIR;
}

int result_of(int status) {
    return status == 0 ? 0 : errno;
}

int stat_fresh(int fd, struct stat& out) {
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &info) != 0) return errno;
    out = {};
    out.st_dev = makedev(info.stx_dev_major, info.stx_dev_minor);
    out.st_ino = info.stx_ino;
    out.st_mode = info.stx_mode;
    out.st_nlink = info.stx_nlink;
    out.st_uid = info.stx_uid;
    out.st_gid = info.stx_gid;
    out.st_size = static_cast<off_t>(info.stx_size);
    return 0;
}

std::string fresh_name(const std::string& prefix) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string name = prefix.substr(0, NAME_MAX - 6);
    for (int i = 0; i < 6; ++i) name += letters[pick(random)];
    return name;
}

namespace {

// File capabilities grant privileges as setuid does, and are dropped with it.
constexpr char capability_xattr[] = "security.capability";

// The names of the extended attributes of `fd`, file capabilities aside.
// A filesystem without any lists none.
int xattr_names(int fd, std::vector<std::string>& out) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return falls_back(call::list_xattrs, errno) ? 0 : errno;
    std::string list(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::flistxattr(fd, list.data(), list.size());
    if (got < 0) return errno;
    list.resize(static_cast<std::size_t>(got));
    for (std::size_t start = 0; start < list.size();) {
        const std::size_t end = list.find('\0', start);
        if (list.compare(start, end - start, capability_xattr) != 0) out.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}

}  // namespace

int copy_xattrs(int from, int to) {
    std::vector<std::string> wanted, present;
    if (const int error = xattr_names(from, wanted)) return error;
    if (const int error = xattr_names(to, present)) return error;
    for (const std::string& name : present) {
        const bool keep = std::find(wanted.begin(), wanted.end(), name) != wanted.end();
        if (!keep && ::fremovexattr(to, name.c_str()) != 0) return errno;
    }
    for (const std::string& name : wanted) {
        const ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
        if (size < 0) return errno;
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::fgetxattr(from, name.c_str(), value.data(), value.size());
        if (got < 0) return errno;
        if (::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(got), 0) != 0) return errno;
    }
    return 0;
}

int set_mode(int fd, mode_t mode) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return errno;
    return (now.st_mode & 07777) == mode ? 0 : result_of(::fchmod(fd, mode));
}

bool proc_is_trusted() {
    static const bool trusted = [] {
        struct statfs info {};
        return ::statfs("/proc/self/fd", &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
    }();
    return trusted;
}

std::string proc_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

void keep_standard_descriptors_open() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: this one.
        const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

int lock_for_rewrite(int fd) {
    // An open-file-description lock belongs to the descriptor's open file,
    // not to the process: closing another descriptor of the same file
    // (the picture's copy, a look at the old file) does not drop it, and it
    // goes when the run's descriptor for writing closes.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    whole.l_start = 0;
    whole.l_len = 0;  // to the end, however long the file grows
    return result_of(::fcntl(fd, F_OFD_SETLKW, &whole));
}
