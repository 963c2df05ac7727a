#include "picture_list.hpp"

#include "platform.hpp"
#include "stop_signals.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

namespace {

bool ends_in_pic(const std::string& name) {
    static const std::string suffix = ".pic";
    if (name.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
}

file_identity identity(dev_t device, ino_t inode) {
    return {static_cast<std::uint64_t>(device), static_cast<std::uint64_t>(inode)};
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

// The folders the walk holds open at most, besides the one it started
// from. A deeper folder is closed, and opened again through ".." from its
// subfolder when the walk comes back to it: the tree may be of any depth.
constexpr std::size_t open_folders = 32;

// An entry of a folder that the walk takes: a picture, or a subfolder to walk.
struct walk_entry {
    std::string name;
    bool folder = false;
};

// The subfolders and the pictures of the open folder `dir`, in bytewise
// order. Returns 0 or the errno value that stopped the listing.
int walk_entries(int dir, std::vector<walk_entry>& entries) {
    std::vector<std::string> names;
    if (const int error = list_entries(dir, names)) return error;
    for (std::string& name : names) {
        if (stop_requested() != 0) break;  // the run ends with what was found
        struct stat info {};
        if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since it was listed: nothing to take
            // A folder that may be listed but not searched: none of its entries can be looked at.
            return errno;
        }
        if (S_ISDIR(info.st_mode)) {
            entries.push_back({std::move(name), true});
            continue;
        }
        if (!ends_in_pic(name)) continue;
        // A link is taken when it leads to a regular file; its output lands
        // beside the link, as kelvane's does.
        if (S_ISLNK(info.st_mode) && ::fstatat(dir, name.c_str(), &info, 0) != 0) continue;
        if (S_ISREG(info.st_mode)) entries.push_back({std::move(name), false});
    }
    return 0;
}

}  // namespace

// A folder of the walk's stack: open, or closed while the walk is deeper
// than open_folders below it.
struct picture_list::walked_folder {
    descriptor dir;
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<walk_entry> entries;
    std::size_t next = 0;       // the entry the walk takes next
    std::size_t shown_size = 0;  // how much of the walk's shown path and path
    std::size_t below_size = 0;  // below the root name this folder
};

bool picture_list::add_folder(const std::string& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
    if (dir.fd < 0 || ::fstat(dir.fd, &info) != 0) {
        unreadable_.push_back({folder, errno});
        return true;
    }
    roots_.push_back(folder);
    root_files_.push_back(identity(info.st_dev, info.st_ino));
    walk(std::move(dir), info, folder);
    return true;
}

void picture_list::walk(descriptor root, const struct stat& info, const std::string& folder) {
    const std::size_t root_index = roots_.size() - 1;
    // The folder on top of the stack, as it is shown and below the root.
    std::string shown = folder;
    std::string below;
    std::vector<walked_folder> stack;
    // The folders on the stack, by device and inode: a folder mounted inside
    // itself would be walked forever.
    std::set<std::pair<dev_t, ino_t>> ancestors;
    // stack[0] and stack[first_open] onwards are open.
    std::size_t first_open = 1;

    const auto enter = [&](descriptor dir, const struct stat& opened) {
        walked_folder entered;
        if (const int error = walk_entries(dir.fd, entered.entries)) {
            unreadable_.push_back({shown, error});
            return;
        }
        entered.dir = std::move(dir);
        entered.device = opened.st_dev;
        entered.inode = opened.st_ino;
        entered.shown_size = shown.size();
        entered.below_size = below.size();
        ancestors.emplace(opened.st_dev, opened.st_ino);
        stack.push_back(std::move(entered));
        if (stack.size() - first_open > open_folders) stack[first_open++].dir.reset();
    };

    enter(std::move(root), info);
    while (!stack.empty()) {
        if (stop_requested() != 0) return;  // the run ends with what was found
        walked_folder& top = stack.back();
        shown.resize(top.shown_size);
        below.resize(top.below_size);
        if (top.next == top.entries.size()) {
            const walked_folder done = std::move(top);
            stack.pop_back();
            ancestors.erase({done.device, done.inode});
            if (stack.empty()) break;
            const std::size_t parent = stack.size() - 1;
            if (parent >= first_open || parent == 0) continue;
            shown.resize(stack[parent].shown_size);
            below.resize(stack[parent].below_size);
            if (!open_again(stack, parent, done.dir.fd, below)) unreadable_.push_back({shown, ENOENT});
            first_open = parent;
            continue;
        }
        const walk_entry& entry = top.entries[top.next++];
        const std::string path = joined(shown, entry.name);
        const std::string path_below = below.empty() ? entry.name : below + "/" + entry.name;
        if (!entry.folder) {
            take(top.device, top.inode, entry.name, {path, root_index, path_below, identity(top.device, top.inode)});
            continue;
        }
        descriptor sub(::openat(top.dir.fd, entry.name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (sub.fd < 0 || ::fstat(sub.fd, &opened) != 0) {
            unreadable_.push_back({path, errno});
            continue;
        }
        if (ancestors.count({opened.st_dev, opened.st_ino}) != 0) continue;
        shown = path;
        below = path_below;
        enter(std::move(sub), opened);
    }
}

// Opens stack[index] again, from its subfolder `child` (through "..") or,
// where that is not the folder the walk listed (another program moved a
// folder meanwhile), from the root by `below`, its path below the root.
// Returns false, with nothing more taken from that folder, when neither
// is that folder any more.
bool picture_list::open_again(std::vector<walked_folder>& stack, std::size_t index, int child,
                              const std::string& below) {
    walked_folder& again = stack[index];
    const auto is_it = [&](descriptor& dir) {
        struct stat info {};
        return dir.fd >= 0 && ::fstat(dir.fd, &info) == 0 && info.st_dev == again.device && info.st_ino == again.inode;
    };
    descriptor dir(child >= 0 ? platform::open_folder(child, "..", false) : -1);
    if (!is_it(dir) && (open_folder_below(stack[0].dir.fd, below, dir) != 0 || !is_it(dir))) {
        again.next = again.entries.size();
        return false;
    }
    again.dir = std::move(dir);
    return true;
}

void picture_list::add_name(const std::string& name) {
    // The folder part as the kernel resolves it: "x.pic" is in ".", "a/b/x.pic" in "a/b".
    const std::size_t slash = name.find_last_of('/');
    const std::string entry = slash == std::string::npos ? name : name.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    struct stat info {};
    if (entry.empty() || entry == "." || entry == ".." || ::stat(folder.c_str(), &info) != 0) {
        if (taken_by_text_.insert(name).second) pictures_.push_back({name, listed_picture::not_walked, {}, {}});
        return;
    }
    take(info.st_dev, info.st_ino, entry, {name, listed_picture::not_walked, {}, {}});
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
