/*
 * Maps each listed picture to an output path below the --into folder and opens the folders on the
 * way there. mirrored_path turns a picture's name into a normalized relative path. plan records,
 * before work starts, which picture owns each output path. output_of derives the path again,
 * rejects one owned by another picture, and descends one component at a time from the descriptor
 * open_into left, making missing folders.
 */
#include "mirror.hpp"

#include "names.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// Opens the folder `name` in `at` without following a link, making it
// first when it is missing. Returns 0 or an errno value.
int open_or_make_folder(int at, const std::string& name, descriptor& folder) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    folder.reset(::openat(at, name.c_str(), flags));
    if (folder.fd >= 0) return 0;
    if (errno != ENOENT) return errno;
    // Another worker may make it meanwhile: EEXIST is no failure.
    if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    folder.reset(::openat(at, name.c_str(), flags));
    return folder.fd >= 0 ? 0 : errno;
}

bool is_link(int at, const std::string& name) {
    struct stat info {};
    return ::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

bool mirrored_path(const listed_picture& picture, std::string& path) {
    // A walked picture is placed by its path below the walked folder, any other by its name as
    // given.
    const std::string& given = picture.root != listed_picture::not_walked ? picture.below : picture.name;
    path.clear();
    std::size_t start = 0;
    // The <= also takes the part after the last slash: for "/a/./b//c" the loop ends with start at
    // size + 1 and path "a/b/c", the empty and "." parts dropped.
    while (start <= given.size()) {
        std::size_t end = given.find('/', start);
        if (end == std::string::npos) end = given.size();
        const std::string component = given.substr(start, end - start);
        if (component == "..") return false;
        if (!component.empty() && component != ".") path += (path.empty() ? "" : "/") + component;
        start = end + 1;
    }
    // A name ending in '/' names a folder's content, not a file of its own.
    return !path.empty() && given.back() != '/';
}

int mirror::open_into(const std::string& dir) {
    given_ = dir;
    shown_ = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC;
    dir_.reset(::open(dir.c_str(), flags));
    if (dir_.fd >= 0) return 0;
    if (errno != ENOENT) return errno;
    // As mkdir -p: each folder on the way that is missing, then DIR.
    for (std::size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1))
        if (::mkdir(dir.substr(0, slash).c_str(), 0777) != 0 && errno != EEXIST) return errno;
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    dir_.reset(::open(dir.c_str(), flags));
    return dir_.fd >= 0 ? 0 : errno;
}

void mirror::plan(const std::vector<listed_picture>& pictures) {
    owner_.reserve(pictures.size());
    std::string path;
    for (const listed_picture& picture : pictures)
        if (mirrored_path(picture, path)) owner_.emplace(output_name(path), picture.name);
}

std::string mirror::not_followed(const std::string& link) const {
    return "The symbolic link " + visible(shown_ + link) + " is not followed: --into writes only under " +
           visible(given_);
}

std::string mirror::output_of(const listed_picture& picture, descriptor& folder, file_ref& output) const {
    std::string path;
    if (!mirrored_path(picture, path))
        return "The name has no place under " + visible(given_) + ": it goes up a folder (..) or names no file";
    const std::string output_path = output_name(path);
    if (const auto found = owner_.find(output_path); found != owner_.end() && found->second != picture.name)
        return "The output " + visible(shown_ + output_path) + " is already that of " + visible(found->second);

    // Each folder on the way, from DIR's descriptor.
    int at = dir_.fd;
    std::size_t start = 0;
    // For "a/b/c.pic" this opens a, then b, leaving start at 4. A path without '/' leaves `folder`
    // untouched and `at` on DIR's descriptor.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
        const std::string name = path.substr(start, slash - start);
        descriptor next;
        if (const int error = open_or_make_folder(at, name, next); error != 0) {
            // O_NOFOLLOW refuses a link, so a failure where a link stands is reported as one.
            if (is_link(at, name)) return not_followed(path.substr(0, slash));
            return "Cannot make the folder " + visible(shown_ + path.substr(0, slash)) + ": " + std::strerror(error);
        }
        // The move closes the previous folder's descriptor, which `at` no longer needs.
        folder = std::move(next);
        at = folder.fd;
        start = slash + 1;
    }
    const std::string leaf = output_name(path.substr(start));
    if (is_link(at, leaf)) return not_followed(output_path);
    output = file_ref(at, leaf, shown_ + path.substr(0, start));
    return {};
}
