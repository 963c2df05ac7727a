#include "picture_list.hpp"

#include "stop_signals.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

bool ends_in_pic(const std::string& name) {
    static const std::string suffix = ".pic";
    if (name.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The entries of the open folder `dir` but "." and "..", in bytewise
// order; `dir` stays open. Returns 0 or the errno value that stopped the
// listing.
int list_entries(int dir, std::vector<std::string>& names) {
    const int copy = ::dup(dir);
    if (copy < 0) return errno;
    DIR* const stream = ::fdopendir(copy);
    if (stream == nullptr) {
        const int error = errno;
        ::close(copy);
        return error;
    }
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* const entry = ::readdir(stream);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(stream);
    std::sort(names.begin(), names.end());  // std::string compares as unsigned bytes
    return error;
}

}  // namespace

bool picture_list::add_folder(const std::string& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    if (dir < 0 || ::fstat(dir, &info) != 0) {
        unreadable_.push_back({folder, errno});
        if (dir >= 0) ::close(dir);
        return true;
    }
    roots_.push_back(folder);
    std::vector<std::pair<dev_t, ino_t>> ancestors{{info.st_dev, info.st_ino}};
    walk(dir, folder, "", ancestors);
    ::close(dir);
    return true;
}

void picture_list::walk(int dir, const std::string& shown, const std::string& below,
                        std::vector<std::pair<dev_t, ino_t>>& ancestors) {
    std::vector<std::string> names;
    if (const int error = list_entries(dir, names); error != 0) {
        unreadable_.push_back({shown, error});
        return;
    }
    const auto [device, inode] = ancestors.back();
    for (const std::string& name : names) {
        if (stop_requested() != 0) return;  // the run ends with what was found
        struct stat info {};
        if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since it was listed: nothing to take
            // A folder that may be listed but not searched: none of its entries can be looked at.
            unreadable_.push_back({shown, errno});
            return;
        }
        const std::string path = joined(shown, name);
        const std::string path_below = below.empty() ? name : below + "/" + name;
        if (S_ISDIR(info.st_mode)) {
            const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
            struct stat opened {};
            if (sub < 0 || ::fstat(sub, &opened) != 0) {
                unreadable_.push_back({path, errno});
                if (sub >= 0) ::close(sub);
                continue;
            }
            // A folder mounted inside itself would be walked forever.
            const bool loop = std::find(ancestors.begin(), ancestors.end(),
                                        std::pair{opened.st_dev, opened.st_ino}) != ancestors.end();
            if (!loop) {
                ancestors.emplace_back(opened.st_dev, opened.st_ino);
                walk(sub, path, path_below, ancestors);
                ancestors.pop_back();
            }
            ::close(sub);
            continue;
        }
        if (!ends_in_pic(name)) continue;
        // A link is taken when it leads to a regular file; its output lands
        // beside the link, as kelvane's does.
        if (S_ISLNK(info.st_mode) && ::fstatat(dir, name.c_str(), &info, 0) != 0) continue;
        if (S_ISREG(info.st_mode)) take(device, inode, name, {path, roots_.size() - 1, path_below});
    }
}

void picture_list::add_name(const std::string& name) {
    // The folder part as the kernel resolves it: "x.pic" is in ".", "a/b/x.pic" in "a/b".
    const std::size_t slash = name.find_last_of('/');
    const std::string entry = slash == std::string::npos ? name : name.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    struct stat info {};
    if (entry.empty() || entry == "." || entry == ".." || ::stat(folder.c_str(), &info) != 0) {
        if (taken_by_text_.insert(name).second) pictures_.push_back({name, listed_picture::not_walked, {}});
        return;
    }
    take(info.st_dev, info.st_ino, entry, {name, listed_picture::not_walked, {}});
}

void picture_list::take(dev_t device, ino_t inode, const std::string& entry, listed_picture picture) {
    if (taken_.emplace(device, inode, entry).second) pictures_.push_back(std::move(picture));
}

std::vector<std::string> split_names(const std::string& text, char separator) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

int read_all(int fd, std::string& text) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) return 0;
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}
