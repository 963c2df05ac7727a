/*
 * Wraps descriptor-level POSIX calls as helpers that return 0 or an errno value instead of -1. The
 * descriptor type closes whatever it owns. open_folder_below walks a path under a held folder,
 * trying open_folder_beneath first and falling back to one name at a time; the fallback is
 * remembered in a static for the rest of the process. same_file and check_names_file compare
 * device and inode, so a name can be checked again against a file already examined. The read,
 * write and copy loops retry after EINTR and short transfers.
 */
#include "file_util.hpp"

#include "platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <random>

static_assert(file_ref::working_directory == AT_FDCWD, "file_ref starts at the working directory");

void descriptor::reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
}

bool is_special(mode_t mode) {
    return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode);
}

int open_dir(int from, const std::string& dir, descriptor& out) {
    const int fd = platform::open_folder(from, dir.empty() ? "." : dir.c_str(), false);
    if (fd < 0) return errno;
    out.reset(fd);
    return 0;
}

int open_folder_below(int top, const std::string& path, descriptor& out) {
    // Cleared for the rest of the run when the kernel (or the build) has no openat2.
    static bool beneath = true;
    // The kernel takes a path of at most PATH_MAX bytes, its final zero
    // included: a longer one is opened a part at a time, each cut at a slash.
    constexpr std::size_t longest = PATH_MAX - 1;
    // An empty path means `top` itself, opened as "." from it.
    if (path.empty()) return open_folder_below(top, ".", out);
    descriptor here;
    std::size_t start = 0;
    while (start < path.size()) {
        // The next part: as much as the kernel takes, or one name.
        std::size_t end = path.find('/', start);
        // With open_folder_beneath, a remainder that fits is taken whole. A longer one is cut at
        // its last slash within `longest` bytes: with PATH_MAX 4096, a 5000-byte remainder yields
        // a part of at most 4095 bytes. Without a slash there, the part is the next single name.
        if (beneath && path.size() - start <= longest) {
            end = path.size();
        } else if (beneath) {
            const std::size_t last = path.rfind('/', start + longest);
            if (last != std::string::npos && last > start) end = last;
        }
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        const int from = here.fd >= 0 ? here.fd : top;
        int fd = -1;
        if (beneath) {
            fd = platform::open_folder_beneath(from, part.c_str());
            // Retrying without advancing `start` reopens the same part name by name with
            // O_NOFOLLOW.
            if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
                beneath = false;
                continue;  // the same part again, one folder at a time
            }
        } else {
            fd = platform::open_folder(from, part.c_str(), true);
        }
        if (fd < 0) return errno;
        here.reset(fd);
        // At the last part `end` equals the size, so `start` passes it and the loop ends.
        start = end + 1;
    }
    out = std::move(here);
    return 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_file(const struct stat& a, const file_identity& b) {
    return a.st_dev == b.device && a.st_ino == b.inode;
}

int check_names_file(int dir, const char* name, const struct stat& file) {
    struct stat info {};
    if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (same_file(info, file)) return 0;
    // is_changed_name treats EISDIR and EAGAIN, like ENOENT, as a name that now leads elsewhere.
    return S_ISDIR(info.st_mode) ? EISDIR : EAGAIN;
}

bool is_changed_name(int error) {
    return error == ENOENT || error == EAGAIN || error == EISDIR;
}

int error_of(int status) {
    return status == 0 ? 0 : errno;
}

std::string fresh_name(const std::string& prefix) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::random_device random;
    // The upper bound leaves out the array's terminating zero: 62 characters, indices 0 to 61.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    // Room is kept for the six added characters: with NAME_MAX 255, at most 249 bytes of prefix
    // survive.
    std::string name = prefix.substr(0, NAME_MAX - 6);
    for (int i = 0; i < 6; ++i) name += letters[pick(random)];
    return name;
}

int set_mode(int fd, mode_t mode) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return errno;
    // fchmod is skipped when the bits already match, so a filesystem that refuses every chmod
    // still passes.
    return (now.st_mode & 07777) == mode ? 0 : error_of(::fchmod(fd, mode));
}

void keep_standard_descriptors_open() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only a descriptor that fcntl reports as EBADF is filled in.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: this one.
        const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

int read_in_full(int fd, void* data, std::size_t size, std::size_t& got, give_up_check give_up) {
    auto* at = static_cast<char*>(data);
    got = 0;
    for (bool first = true; got < size; first = false) {
        // The check is skipped before the first read, so at least one read always happens.
        if (!first && give_up != nullptr && give_up()) return EINTR;
        const ssize_t n = ::read(fd, at + got, size - got);
        // End of file stops early with 0; the caller compares `got` with `size`.
        if (n == 0) break;
        if (n < 0 && errno != EINTR) return errno;
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    return 0;
}

int write_in_full(int fd, const void* data, std::size_t size, std::uint64_t* written, give_up_check give_up) {
    const auto* at = static_cast<const char*>(data);
    for (bool first = true; size > 0; first = false) {
        if (!first && give_up != nullptr && give_up()) return EINTR;
        const ssize_t n = ::write(fd, at, size);
        // A write that took nothing would otherwise repeat forever.
        if (n == 0) return ENOSPC;
        if (n < 0 && errno != EINTR) return errno;
        if (n < 0) continue;
        at += n;
        size -= static_cast<std::size_t>(n);
        if (written != nullptr) *written += static_cast<std::uint64_t>(n);
    }
    return 0;
}

int copy_in_full(int from, int to, std::uint64_t size, std::uint64_t& done) {
    // Few system calls, and little memory next to a picture.
    static char block[1024 * 1024];
    done = 0;
    while (done < size) {
        // With the 1 MiB block, copying 3 MiB takes three reads.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, sizeof block));
        const ssize_t got = ::pread(from, block, want, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        // A read that returns 0 before `size` bytes means `from` is shorter than `size`.
        if (got <= 0) return got < 0 ? errno : EIO;
        for (ssize_t put = 0; put < got;) {
            // `done` has already advanced by `put` within this block, so it is the right offset
            // for the remaining bytes.
            const ssize_t n = ::pwrite(to, block + put, static_cast<std::size_t>(got - put), static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n < 0 ? errno : ENOSPC;
            put += n;
            done += static_cast<std::uint64_t>(n);
        }
    }
    return 0;
}
