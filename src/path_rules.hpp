#pragma once

// The output path, and the kernel's rules on it that kelvane applies itself
// where it does by hand what the kernel would have done in one open: links
// followed one at a time, and the protection of shared sticky directories
// (fs.protected_symlinks, fs.protected_regular, fs.protected_fifos).
// Functions that can fail return 0 or an errno value.

#include "file_util.hpp"

#include <sys/stat.h>

#include <string>

// A name inside a directory that is held open, and that directory as the
// user wrote it, for messages only.
struct place {
    descriptor dir;         // for lookups only (platform::open_folder)
    std::string name;
    std::string shown_dir;  // "" for the working directory, otherwise ends in '/'
};

// Opens the directory `dir` (relative to `at`; "" is `at` itself) for
// lookups relative to it (platform::open_folder).
int open_dir(int at, const std::string& dir, descriptor& out);

// Opens the directory part of `file.path` (relative to `file.dir`) and
// keeps the last name. EISDIR when the path ends in "/", "." or "..".
int open_place(const file_ref& file, place& out);

// Follows the symbolic links at `at` one at a time, each lookup relative to
// a directory descriptor, to what they finally name: `at` then names a file
// that is not a link, or nothing. Used on a path that the kernel has just
// agreed to follow; as the links may have changed since, each one is held
// to the kernel's rule on links in shared directories again (EACCES). ELOOP
// past the kernel's own count.
int follow_links(place& at);

// The kernel's rule on existing files in sticky directories, as it applies
// it to an open with O_CREAT, which is how a program opens a file to write
// it: a FIFO or regular file that belongs neither to `user` nor to the
// directory's owner may not be opened when everybody may write the
// directory, or, at `level` 2, when its group may. `level` is the setting
// of fs.protected_fifos or fs.protected_regular that applies to the file.
bool may_open_existing(const struct stat& dir, const struct stat& file, uid_t user, int level);

// The same rule for `file` in the directory `dir`, for this process, with
// the kernel's settings (taken to be on when they cannot be read;
// platform::protection).
bool may_open_existing(int dir, const struct stat& file);
