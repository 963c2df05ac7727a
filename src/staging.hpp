#pragma once

// Making the picture in a file that only this process can name, beside the
// name it will have. Functions that can fail return 0 or an errno value.

#include "cleanup.hpp"
#include "content_writer.hpp"
#include "file_util.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <string>

// The temporary folder, where the picture is made when nothing can be made
// beside the file it replaces, and, without /proc, on a filesystem that
// keeps no modes: $TMPDIR where it is set and not empty (a folder that is
// missing or cannot be written is then a failure, not a reason to use
// another), else the system's (P_tmpdir, /tmp). Trailing slashes dropped,
// but for "/". What is made there is as private as anywhere: a file only
// this user may read, or one in a folder only this user may enter,
// checked to be so (is_private).
std::string temporary_folder();

// The same with a slash at the end, to put in front of a name made there.
std::string temporary_shown();

// Which rung of the ladder in staging.cpp made the file, and so how the
// writer reaches it and how it is landed.
enum class rung {
    unnamed,      // an unnamed file beside the name; the writer opens /proc/self/fd/N
    hidden,       // ".NAME.XXXXXX" beside the name; the writer opens /proc/self/fd/N
    private_dir,  // "picture" in a private directory ".NAME.XXXXXX" beside the name; the writer opens that
    through_tmp,  // "picture" in a private directory in the temporary directory; copied, once
                  // complete, into ".NAME.XXXXXX" beside the name
};

// A file made for the picture, open for reading and writing, and its name
// while it has one.
struct staged_file {
    descriptor file;
    struct stat identity {};   // as made
    mode_t created_mode = 0;   // the mode any new file gets in its directory
    bool mode_raised = false;  // the owner's write bit was added for the writer (umask 0222)
    temporary_name name;       // not tracked for an unnamed file

    // Closes the file, then removes its name.
    void reset();
};

// A directory that only this user may enter, made for a writer that needs
// a path where a file cannot be reopened by descriptor (no /proc).
struct private_directory {
    descriptor dir;     // for lookups only (platform::open_folder)
    struct stat identity {};
    temporary_name name;  // in the directory it was made in
};

// Where the picture is made: beside the output, or, for a replace in a
// folder that cannot take new names, in the temporary directory (the old
// file is then rewritten in place).
enum class site { beside, temporary };

// The file the picture is made in, and what its rung needs beside it.
// States: empty (after reset), made (by make_staging), filled (by
// make_picture, with `writer_file` and the temporary directory released).
struct staging {
    site made_in = site::beside;
    place temporary;           // site::temporary: the temporary directory, and the output's name
    rung taken = rung::unnamed;
    descriptor temporary_dir;  // through_tmp: where `writer_file` is; outlives the names in it
    private_directory dir;     // private_dir: holds `landing_file`; through_tmp: holds `writer_file`
    staged_file landing_file;  // the file that lands, beside the name (in the temporary
                               // directory for site::temporary); on every rung but
                               // through_tmp also the file the writer fills
    staged_file writer_file;   // through_tmp: the file the writer fills, in the temporary
                               // directory, copied into `landing_file` once complete
    bool failed_in_temporary = false;  // make_staging's error came from the temporary folder

    staging() = default;
    ~staging() { reset(); }
    staging(const staging&) = delete;
    staging& operator=(const staging&) = delete;

    // Closes every file, then removes every name made; `made_in` stays.
    void reset();
    // Closes `writer_file`, then removes it and the private directory it is in.
    void release_writer_file();
};

// Bytes written, and the errno value of a failure (0 when none).
struct write_result {
    int error = 0;
    std::uint64_t written = 0;
    bool changed_meanwhile = false;  // the error is a change another program made at the path during the run
    bool in_temporary = false;       // the error is the temporary folder's: making the picture there failed
};

// Makes the empty file for the picture beside `beside`'s name, with `mode`
// less the umask, on the first rung the filesystem allows. Any failure but
// "not supported here" ends the ladder (a full disk, no inodes, a quota,
// a refusal for permission). A failure in the temporary folder sets
// `s.failed_in_temporary`.
int make_staging(const place& beside, mode_t mode, staging& s);

// The same for a picture that replaces the file `home` names: beside it,
// or, where this user may not add names to its folder or the folder is
// append-only or immutable, in the temporary directory, mode 0600 (`s.made_in`
// says which). A failure there is the run's answer.
int make_staging_to_replace(const place& home, staging& s);

// Has `write` fill the file and checks that it holds `size` bytes; on the
// through_tmp rung, then copies it beside the name (`in_temporary` when
// the writer's file was in the temporary folder and failed). Runs the writer with
// the working directory changed on the private_dir and through_tmp rungs.
write_result make_picture(staging& s, std::uint64_t size, const content_writer& write);
