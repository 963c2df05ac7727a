#pragma once

// Small helpers over file descriptors, shared by the reader and the output
// step. Functions that can fail return 0 or an errno value.

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// Owns one open file descriptor, and closes it.
struct descriptor {
    int fd = -1;
    descriptor() = default;
    explicit descriptor(int f) : fd(f) {}
    descriptor(descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    descriptor& operator=(descriptor&& other) noexcept {
        reset(std::exchange(other.fd, -1));
        return *this;
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() { reset(); }
    void reset(int f = -1);
};

// A file named relative to an open folder: `path` as looked up from `dir`
// (AT_FDCWD: the working directory), and `shown_dir`, that folder as the
// user would write it ("" or ending in '/'), for messages only. The caller
// keeps `dir` open while the file is used. With `refuse_special`, a FIFO,
// a device or a socket found there is refused at once, never opened in a
// way that waits for another program (kelvane-folder's rule; kelvane reads
// and writes them as streams). With `refuse_links`, an output is written
// only where no symbolic link is at its name: one found there is another
// program's doing, since the caller made sure of that (kelvane-folder
// --into, whose outputs stay under its folder).
struct file_ref {
    static constexpr int working_directory = -100;  // AT_FDCWD, without <fcntl.h> here
    int dir = working_directory;
    std::string path;
    std::string shown_dir;
    bool refuse_special = false;
    bool refuse_links = false;

    file_ref() = default;
    // A path as the user wrote it, from the working directory.
    file_ref(std::string user_path) : path(std::move(user_path)) {}  // NOLINT(google-explicit-constructor)
    file_ref(int folder, std::string name, std::string folder_shown)
        : dir(folder), path(std::move(name)), shown_dir(std::move(folder_shown)) {}
    std::string shown() const { return shown_dir + path; }
};

// A name inside a directory that is held open, and that directory as the
// user wrote it, for messages only.
struct place {
    descriptor dir;         // for lookups only (platform::open_folder)
    std::string name;
    std::string shown_dir;  // "" for the working directory, otherwise ends in '/'
};

// Opens the directory `dir` (relative to the open folder `from`; "" is
// `from` itself) for lookups relative to it (platform::open_folder).
int open_dir(int from, const std::string& dir, descriptor& out);

// A file, by device and inode: the input file the reader read, which the
// output must never be.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Whether `mode` is a FIFO's, a device's or a socket's.
bool is_special(mode_t mode);

// Opens the folder `path` below the open folder `top` for lookups relative
// to it (platform::open_folder), following no symbolic link on the way and
// never leaving `top`: openat2 where the kernel has it, otherwise one folder
// at a time with O_NOFOLLOW. `path` is a path below `top` as a walk of it
// makes it: names joined by single slashes, no "." or "..", of any length
// ("" is `top` itself). Returns 0 or an errno value: ELOOP or ENOTDIR where
// a symbolic link or a file that is not a folder is at one of the names.
int open_folder_below(int top, const std::string& path, descriptor& out);

bool same_file(const struct stat& a, const struct stat& b);
bool same_file(const struct stat& a, const file_identity& b);

// Checks that `name` in `dir` is the file `file` itself, never through a
// link: 0 when it is; otherwise the errno value of the look (ENOENT when the
// name is gone), EISDIR when a directory is there now, EAGAIN when another
// file is.
int check_names_file(int dir, const char* name, const struct stat& file);

// Whether an answer of check_names_file says that the name is gone or leads
// to another file now (not that the look itself failed).
bool is_changed_name(int error);

// The error of a call that returns 0 or -1: 0 when it succeeded, otherwise
// errno.
int error_of(int status);

// PREFIX followed by six random letters and digits; a long PREFIX is
// shortened so that the whole fits in one file name.
std::string fresh_name(const std::string& prefix);

// Calls `make(name)` with fresh names until one does not exist yet (`make`
// answers EEXIST). `make` returns 0 or an errno value. Returns 0 with `name`
// set, or an errno value.
template <typename Make>
int make_fresh(const std::string& prefix, std::string& name, Make make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = fresh_name(prefix);
        const int error = make(name.c_str());
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

// Gives the file `fd` the permission bits `mode`. A filesystem that stores
// no modes (FAT) refuses even a change to the mode it already shows, which
// is no change: 0 then. Returns 0 or an errno value.
int set_mode(int fd, mode_t mode);

// Makes sure that descriptors 0, 1 and 2 are open, on /dev/null where one
// is closed, so that no file the program opens later becomes standard
// output by accident (and a link to /dev/stdout then names it). Called
// first thing in main.
void keep_standard_descriptors_open();

// --- Whole reads, writes and copies ---------------------------------------
// Each goes on after a call cut short by a signal (EINTR) or one that moved
// fewer bytes than asked. `give_up`, when given, is asked before each call
// but the first: a true answer ends it there with EINTR.

using give_up_check = bool (*)();

// Reads until `size` bytes are in or the file ends; `got` says how many.
// Returns 0 or an errno value.
int read_in_full(int fd, void* data, std::size_t size, std::size_t& got, give_up_check give_up = nullptr);

// Writes all `size` bytes. Returns 0 or an errno value (ENOSPC for a
// write that took nothing). Adds the bytes that reached `fd` to `written`,
// when given.
int write_in_full(int fd, const void* data, std::size_t size, std::uint64_t* written = nullptr,
                  give_up_check give_up = nullptr);

// Copies the first `size` bytes of `from` to the same offsets of `to`, by
// positional reads and writes (neither file's offset moves). Returns 0 or
// an errno value (EIO when `from` ends first); `done` says how many bytes
// reached `to`.
int copy_in_full(int from, int to, std::uint64_t size, std::uint64_t& done);
