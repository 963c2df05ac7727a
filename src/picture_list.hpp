#pragma once

// Which pictures a kelvane-folder run converts: the folders it walks, the
// names it is given, each directory entry taken once.

#include "file_util.hpp"

#include <sys/types.h>

#include <cstddef>
#include <set>
#include <string>
#include <tuple>
#include <vector>

// A picture to convert: its name as the run prints it and, for one that a
// walk found, the folder given to add_folder (an index into
// picture_list::roots()), the picture's path below that folder, and the
// folder the walk found it in, by device and inode.
struct listed_picture {
    static constexpr std::size_t not_walked = static_cast<std::size_t>(-1);
    std::string name;
    std::size_t root = not_walked;
    std::string below;
    file_identity folder;
};

// A folder the walk could not open or list, and why (an errno value).
struct unreadable_folder {
    std::string name;
    int error = 0;
};

class picture_list {
public:
    // Walks `folder` and its subfolders as find does, taking every entry
    // whose name ends in ".pic" in any case and that is a regular file or a
    // symbolic link to one. Symbolic links to folders are not followed;
    // FIFOs, devices and sockets are not taken. Names are `folder`, a '/'
    // unless it ends in one, and the path below it; entries are visited in
    // the bytewise order of their names. Returns false when `folder` is not
    // a folder (following links), and takes nothing then. The walk is a loop
    // over a stack of folders, not a recursion, and holds at most a few
    // dozen folders open: a tree of any depth is walked.
    bool add_folder(const std::string& folder);

    // Takes `name` as given, whatever it names.
    void add_name(const std::string& name);

    const std::vector<listed_picture>& pictures() const { return pictures_; }
    // The folders given to add_folder, as given, and each as the walk
    // opened it, by device and inode.
    const std::vector<std::string>& roots() const { return roots_; }
    const std::vector<file_identity>& root_files() const { return root_files_; }
    const std::vector<unreadable_folder>& unreadable() const { return unreadable_; }

private:
    // A directory entry: the device and inode of its folder and its name,
    // which decides the output. `text` keys a name whose folder cannot be
    // looked at, by the name itself.
    using entry_key = std::tuple<dev_t, ino_t, std::string>;

    struct walked_folder;
    void walk(descriptor root, const struct stat& info, const std::string& shown);
    bool open_again(std::vector<walked_folder>& stack, std::size_t index, int child, const std::string& below);
    void take(dev_t device, ino_t inode, const std::string& entry, listed_picture picture);

    std::vector<listed_picture> pictures_;
    std::vector<std::string> roots_;
    std::vector<file_identity> root_files_;
    std::vector<unreadable_folder> unreadable_;
    std::set<entry_key> taken_;
    std::set<std::string> taken_by_text_;
};

// Splits `text`, the content of a --files-from list, into names at each
// `separator`; empty names are dropped.
std::vector<std::string> split_names(const std::string& text, char separator);
