#include "path_rules.hpp"

#include "platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <utility>

namespace {

// The kernel gives up after 40 links in one lookup; following them here
// stops at the same count.
constexpr int max_links = 40;

// Splits `path` into the directory part (with its final '/') and the name.
std::pair<std::string, std::string> split(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// Links: in a sticky directory that everybody may write, a link is followed
// only by its owner or when it belongs to the directory's owner.
bool may_follow(int dir, const struct stat& link) {
    struct stat info {};
    if (::fstat(dir, &info) != 0) return false;
    const bool shared = (info.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    return !shared || link.st_uid == ::geteuid() || link.st_uid == info.st_uid ||
           platform::protection("protected_symlinks") == 0;
}

// Another user's link: one that belongs neither to this user nor to root.
bool of_another_user(const struct stat& link) {
    return link.st_uid != ::geteuid() && link.st_uid != 0;
}

}  // namespace

int check_folders_on_the_way(const file_ref& file) {
    const std::string& path = file.path;
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (path[slash - 1] == '/') continue;  // "a//b": "a" was looked at already
        const std::string folder = path.substr(0, slash);
        struct stat link {};
        // A look that fails is left to the open that follows, which says why.
        if (::fstatat(file.dir, folder.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return 0;
        if (!S_ISLNK(link.st_mode) || !of_another_user(link)) continue;
        struct stat target {};
        if (::fstatat(file.dir, folder.c_str(), &target, 0) != 0 || target.st_uid != link.st_uid) return refused_link;
    }
    return 0;
}

int open_place(const file_ref& file, place& out) {
    if (const int refused = check_folders_on_the_way(file)) return refused;
    auto [dir, name] = split(file.path);
    if (const int error = open_dir(file.dir, dir, out.dir)) return error;
    if (name.empty() || name == "." || name == "..") return EISDIR;
    out.name = std::move(name);
    out.shown_dir = file.shown_dir + dir;
    return 0;
}

int follow_links(place& where, int* links) {
    // The owner of the other users' links on the way: what they all lead to
    // must be that user's, so two such owners can never both be met.
    std::optional<uid_t> owner;
    for (int hop = 0; hop <= max_links; ++hop) {
        if (links != nullptr) *links = hop;
        struct stat info {};
        if (::fstatat(where.dir.fd, where.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return errno;
            return owner ? refused_link : 0;
        }
        if (!S_ISLNK(info.st_mode)) return owner && info.st_uid != *owner ? refused_link : 0;
        if (hop == max_links) break;
        if (!may_follow(where.dir.fd, info)) return EACCES;
        if (of_another_user(info)) {
            if (owner && *owner != info.st_uid) return refused_link;
            owner = info.st_uid;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(where.dir.fd, where.name.c_str(), target.data(), target.size());
        if (length < 0 && errno == EINVAL) continue;  // no longer a link: looked at again
        if (length < 0) return errno;
        if (length == 0) return ENOENT;
        target.resize(static_cast<std::size_t>(length));
        auto [dir, name] = split(target);
        if (name.empty() || name == "." || name == "..") return EISDIR;
        const bool absolute = target.front() == '/';
        descriptor next;
        if (const int error = open_dir(absolute ? AT_FDCWD : where.dir.fd, dir, next)) return error;
        where.dir = std::move(next);
        where.shown_dir = absolute ? dir : where.shown_dir + dir;
        where.name = std::move(name);
    }
    return ELOOP;
}

int open_for_reading(const file_ref& file, descriptor& out) {
    if (const int refused = check_folders_on_the_way(file)) return refused;
    const int flags = O_RDONLY | O_CLOEXEC;
    out.reset(::openat(file.dir, file.path.c_str(), flags | O_NOFOLLOW));
    if (out.fd >= 0) return 0;
    // Systems differ in what O_NOFOLLOW answers for a link (ELOOP, EMLINK,
    // EFTYPE): a look says whether it was one.
    const int error = errno;
    struct stat info {};
    if (::fstatat(file.dir, file.path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode))
        return error;
    place resolved;
    if (const int opened = open_place(file, resolved)) return opened;
    if (const int followed = follow_links(resolved)) return followed;
    out.reset(::openat(resolved.dir.fd, resolved.name.c_str(), flags | O_NOFOLLOW));
    if (out.fd >= 0) return 0;
    if (errno != ENOENT) return errno;
    // Nothing there by hand, and no other user's link on the way.
    out.reset(::openat(file.dir, file.path.c_str(), flags));
    return out.fd >= 0 ? 0 : errno;
}

bool may_open_existing(const struct stat& dir, const struct stat& file, uid_t user, int level) {
    if (!S_ISREG(file.st_mode) && !S_ISFIFO(file.st_mode)) return true;
    if ((dir.st_mode & S_ISVTX) == 0 || file.st_uid == dir.st_uid || file.st_uid == user || level == 0) return true;
    return (dir.st_mode & S_IWOTH) == 0 && ((dir.st_mode & S_IWGRP) == 0 || level < 2);
}

bool may_open_existing(int dir, const struct stat& file) {
    struct stat info {};
    if (::fstat(dir, &info) != 0) return false;
    // The setting is read only where the rule can depend on it.
    const bool depends = (info.st_mode & S_ISVTX) != 0 && (S_ISREG(file.st_mode) || S_ISFIFO(file.st_mode));
    const int level = depends ? platform::protection(S_ISFIFO(file.st_mode) ? "protected_fifos" : "protected_regular") : 0;
    return may_open_existing(info, file, ::geteuid(), level);
}
