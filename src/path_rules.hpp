#pragma once

// The output path, and the kernel's rules on it that kelvane applies itself
// where it does by hand what the kernel would have done in one open: links
// followed one at a time, and the protection of shared sticky directories
// (fs.protected_symlinks, fs.protected_regular, fs.protected_fifos).
// Functions that can fail return 0 or an errno value.

#include "file_util.hpp"

#include <sys/stat.h>

#include <string>

// Opens the directory part of `file.path` (relative to `file.dir`) and
// keeps the last name. EISDIR when the path ends in "/", "." or "..";
// refused_link as check_folders_on_the_way refuses.
int open_place(const file_ref& file, place& out);

// What follow_links and open_for_reading answer when another user's link
// leads to a file that user does not own. Not an errno value, so that no
// system call's answer can ever be taken for it.
constexpr int refused_link = -1;

// Follows the symbolic links at `where` one at a time, each lookup
// relative to a directory descriptor, to what they finally name: `where`
// then names a file that is not a link, or nothing. Two rules hold on the
// way:
// - the kernel's on links in shared sticky directories (EACCES): the links
//   may have changed since the kernel agreed to follow them;
// - one the kernel does not make, which extends it to every directory: a
//   link that belongs neither to this user (the effective uid) nor to root
//   is followed only to a file or directory of the link's owner's;
//   refused_link otherwise, also for such a link that leads to nothing (a
//   file made there would not be that user's). A user's link thus never
//   makes root, or anybody, read or write what that user may not.
// Only the links of the last name are followed here; the directories on
// the way (held to the same rule by check_folders_on_the_way), and those
// that a link's target names, are the kernel's to resolve. ELOOP past the
// kernel's own count. `links`, when given, is set to the number of links
// followed.
int follow_links(place& where, int* links = nullptr);

// The folders on the way to `file`'s last name, held to follow_links'
// rule on other users' links: where one of them is a link that belongs
// neither to this user nor to root, it must lead to a folder of the link's
// owner's. Each folder is looked at, and the link's target too; the kernel
// then resolves the path as usual. Returns 0 or refused_link.
int check_folders_on_the_way(const file_ref& file);

// Opens `file` for reading as open(2) would, links and all, but with the
// links of its last name followed by follow_links and held to its rules.
// A name that is not a link is opened at once (O_NOFOLLOW); one whose
// links lead to nothing by hand (a dangling link, or a link of the
// kernel's /proc to an open file that no name reaches, as /dev/stdin to a
// pipe) is left to the kernel. Returns 0 with `out` open, an errno value,
// or refused_link.
int open_for_reading(const file_ref& file, descriptor& out);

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
