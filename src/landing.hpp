#pragma once

// Landing a finished picture (staging.hpp) at its path: naming a new file,
// renaming over an old one, checking what landed, carrying the old file's
// identity over, rewriting it in place, and keeping a visible copy when
// that fails. Functions that can fail return 0 or an errno value.

#include "path_rules.hpp"
#include "staging.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <string>

// Gives the picture the name `name` in `dir`, never replacing anything
// there (EEXIST).
int name_new(staging& s, int dir, const std::string& name);

// Puts the picture in place of the file `name` in `dir` with one rename,
// with every signal held.
int rename_over(staging& s, int dir, const std::string& name);

// Whether `name` in `dir` is the picture just put there (see landing.cpp):
// EAGAIN when something else is, which is then removed unless it is a
// regular file.
int check_landed(int dir, const std::string& name, const struct stat& identity);

// Gives the picture the old file's owner, group, permission bits (without
// setuid and setgid) and extended attributes, and checks that it has them.
// False when any of it cannot be done.
bool take_identity(staged_file& f, int old_fd, const struct stat& old);

// Overwrites the old file with the picture and cuts it to `size`, with
// every signal held. Setuid and setgid bits are dropped.
outcome rewrite_in_place(const staged_file& f, int old_fd, const struct stat& old, std::uint64_t size);

// Gives the complete picture, when a rewrite in place failed, a visible
// name "NAME.XXXXXX" in `beside`'s directory, as private as the old file
// was. Returns the path for the message, or "" when it could not be kept.
std::string keep_visible(staging& s, const place& beside, const struct stat& old, bool temporary);
