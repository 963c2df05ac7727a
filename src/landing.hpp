#pragma once

// Landing a finished picture (staging.hpp) at its path: naming a new file,
// renaming over an old one, checking what landed, giving the picture the
// old file's identity, and rewriting the old file in place behind a visible
// copy. Functions that can fail return 0 or an errno value.

#include "file_util.hpp"
#include "staging.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <string>

// Gives the picture the name `destination` names, never replacing anything
// there (EEXIST). Where the hidden name it had cannot be removed afterwards,
// the new name is removed too and the run fails.
int name_new(staging& s, const place& destination);

// Puts the picture in place of the file `destination` names with one
// rename, with every signal held. On failure nothing is changed, and
// falls_back (call::rename_over, ...) says whether a rewrite in place may
// follow.
int rename_over(staging& s, const place& destination);

// Whether `name` in `dir` is the picture just put there (see landing.cpp):
// EAGAIN when something else is, which is then removed unless it is a
// regular file.
int check_landed(int dir, const std::string& name, const struct stat& identity);

// Gives the picture the old file's owner, group, permission bits (without
// setuid and setgid) and extended attributes, and checks that it has them.
// Returns 0 with `given` false when this user or filesystem cannot give all
// of it (falls_back(call::give_identity, ...)), or the errno value of any
// other failure.
int give_identity(staged_file& f, int old_fd, const struct stat& old, bool& given);

// Rewrites the old file `old_fd`, which `home` names, with the picture, in
// place, keeping its inode: only once the picture has a visible name
// "NAME.XXXXXX" that outlives the run (beside the old file, or in the
// temporary directory when the picture was made there), and only while
// `home` still names the old file. That copy is removed after a rewrite
// that succeeded or changed nothing, and kept otherwise: `kept` then says
// where. Every signal is held from the rewrite's start until then.
write_result rewrite_behind_copy(staging& s, const place& home, int old_fd, const struct stat& old,
                            std::uint64_t size, std::string& kept);
