#include "file_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <random>

static_assert(file_ref().dir == AT_FDCWD, "file_ref starts at the working directory");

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

std::string fresh_name(const std::string& prefix) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string name = prefix.substr(0, NAME_MAX - 6);
    for (int i = 0; i < 6; ++i) name += letters[pick(random)];
    return name;
}

int set_mode(int fd, mode_t mode) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return errno;
    return (now.st_mode & 07777) == mode ? 0 : result_of(::fchmod(fd, mode));
}

void keep_standard_descriptors_open() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: this one.
        const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}
