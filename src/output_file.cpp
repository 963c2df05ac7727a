#include "output_file.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <new>
#include <random>
#include <utility>
#include <vector>

namespace {

// The kernel gives up after 40 links in one lookup; following them here
// stops at the same count.
constexpr int max_links = 40;

// A rewrite in place copies through a buffer of this size.
constexpr std::size_t copy_block_size = 1024 * 1024;

// Name of the picture inside a private directory.
constexpr char private_file_name[] = "picture";

// Where the picture is made when nothing can be made beside the file it replaces.
constexpr char temporary_directory[] = P_tmpdir;

// make_private's answer when the filesystem does not keep the directory private.
constexpr int not_private = -1;

struct descriptor {
    int fd = -1;
    descriptor() = default;
    explicit descriptor(int f) : fd(f) {}
    descriptor(descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    descriptor& operator=(descriptor&& other) noexcept {
        reset(std::exchange(other.fd, -1));
        return *this;
    }
    ~descriptor() { reset(); }
    void reset(int f = -1) {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
};

// A name inside a directory that is held open, and that directory as the
// user wrote it, for messages only.
struct place {
    descriptor dir;
    std::string name;
    std::string shown_dir;  // "" for the working directory, otherwise ends in '/'
};

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

output_result failed(int error, std::uint64_t expected, std::uint64_t written = 0) {
    return {output_status::cannot_write, error, expected, written, {}};
}

output_result succeeded(std::uint64_t size) {
    return {output_status::ok, 0, size, size, {}};
}

// Splits `path` into the directory part (with its final '/') and the name.
std::pair<std::string, std::string> split(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

int open_dir(int at, const std::string& dir, descriptor& out) {
    const int fd = ::openat(at, dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    out.reset(fd);
    return 0;
}

int open_place(const std::string& path, place& out) {
    auto [dir, name] = split(path);
    if (const int error = open_dir(AT_FDCWD, dir, out.dir)) return error;
    if (name.empty() || name == "." || name == "..") return EISDIR;
    out.name = std::move(name);
    out.shown_dir = std::move(dir);
    return 0;
}

// ---------------------------------------------------------------------------
// The kernel's rules on shared directories, which kelvane applies itself
// where it does by hand what the kernel would have done in one open.

// A level of the kernel's protection of sticky shared directories
// (fs.protected_symlinks, _regular, _fifos). Where it cannot be read from
// the kernel's own /proc, the protection is taken to be on.
int protection(const char* setting) {
    const std::string path = std::string("/proc/sys/fs/") + setting;
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return 1;
    struct statfs info {};
    const bool kernel = ::fstatfs(::fileno(file), &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
    const int value = std::fgetc(file);
    std::fclose(file);
    return kernel && value >= '0' && value <= '9' ? value - '0' : 1;
}

// Links: in a sticky directory that everybody may write, a link is followed
// only by its owner or when it belongs to the directory's owner.
bool may_follow(int dir, const struct stat& link) {
    struct stat info {};
    if (::fstat(dir, &info) != 0) return false;
    const bool shared = (info.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    return !shared || link.st_uid == ::geteuid() || link.st_uid == info.st_uid ||
           protection("protected_symlinks") == 0;
}

// Existing files: a program that writes a file opens it with O_CREAT, and
// the kernel then refuses a FIFO or regular file in a sticky directory that
// belongs neither to this user nor to the directory's owner, when everybody
// may write the directory (or, at the second level, its group).
bool may_open_existing(int dir, const struct stat& file) {
    if (!S_ISREG(file.st_mode) && !S_ISFIFO(file.st_mode)) return true;
    struct stat info {};
    if (::fstat(dir, &info) != 0) return false;
    if ((info.st_mode & S_ISVTX) == 0 || file.st_uid == info.st_uid || file.st_uid == ::geteuid()) return true;
    const int level = protection(S_ISFIFO(file.st_mode) ? "protected_fifos" : "protected_regular");
    if (level == 0) return true;
    return (info.st_mode & S_IWOTH) == 0 && ((info.st_mode & S_IWGRP) == 0 || level < 2);
}

// Follows the symbolic links at `at` one at a time, each lookup relative to
// a directory descriptor, to what they finally name; `at` then names a file
// that is not a link, or nothing. Used on a path that the kernel has just
// agreed to follow; as the links may have changed since, each one is held
// to the kernel's rule on links in shared directories again.
int follow_links(place& at) {
    for (int hop = 0; hop <= max_links; ++hop) {
        struct stat info {};
        if (::fstatat(at.dir.fd, at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(info.st_mode)) return 0;
        if (hop == max_links) break;
        if (!may_follow(at.dir.fd, info)) return EACCES;
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(at.dir.fd, at.name.c_str(), target.data(), target.size());
        if (length < 0) return errno;
        if (length == 0) return ENOENT;
        target.resize(static_cast<std::size_t>(length));
        auto [dir, name] = split(target);
        if (name.empty() || name == "." || name == "..") return EISDIR;
        const bool absolute = target.front() == '/';
        descriptor next;
        if (const int error = open_dir(absolute ? AT_FDCWD : at.dir.fd, dir, next)) return error;
        at.dir = std::move(next);
        at.shown_dir = absolute ? dir : at.shown_dir + dir;
        at.name = std::move(name);
    }
    return ELOOP;
}

// ---------------------------------------------------------------------------
// Signals

// Holds every signal that can be held while it lives; those that arrived
// meanwhile are delivered when it ends.
struct signals_held {
    sigset_t previous{};
    signals_held() {
        sigset_t all;
        sigfillset(&all);
        ::sigprocmask(SIG_BLOCK, &all, &previous);
    }
    ~signals_held() { ::sigprocmask(SIG_SETMASK, &previous, nullptr); }
};

// Ignores SIGXFSZ and SIGPIPE while it lives, unless the program catches
// them: past a file size limit, or into a FIFO whose reader left, a write
// then fails with a reason instead of killing the process.
struct write_signals_ignored {
    static constexpr int numbers[] = {SIGXFSZ, SIGPIPE};
    struct sigaction previous[std::size(numbers)] = {};
    write_signals_ignored() {
        for (std::size_t i = 0; i < std::size(numbers); ++i) {
            ::sigaction(numbers[i], nullptr, &previous[i]);
            if (previous[i].sa_handler == SIG_DFL) ::signal(numbers[i], SIG_IGN);
        }
    }
    ~write_signals_ignored() {
        for (std::size_t i = 0; i < std::size(numbers); ++i) ::sigaction(numbers[i], &previous[i], nullptr);
    }
};

// A name that exists only while the picture is made (a hidden file, a
// private directory, the file in it), for the handler of fatal signals to
// remove. Filled and emptied with every signal held.
struct made_name {
    bool active = false;
    bool is_dir = false;
    int dir = -1;
    dev_t device = 0;
    ino_t inode = 0;
    char name[NAME_MAX + 1] = {};
};
made_name made_names[4];

// A removal that a FUSE filesystem answers with EINTR or EIO once may
// succeed when asked again.
constexpr int removal_attempts = 3;

// Removes `name` in `dir` if it still leads to what was made there: on a
// filesystem that ignores modes, another user may have put something else
// under it. Returns 0 when the name no longer leads there, or an errno
// value. Safe in a signal handler.
int remove_if_same(int dir, const char* name, dev_t device, ino_t inode, bool is_dir) {
    int error = 0;
    for (int attempt = 0; attempt < removal_attempts; ++attempt) {
        struct stat info {};
        if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_dev != device || info.st_ino != inode)
            return 0;
        if (::unlinkat(dir, name, is_dir ? AT_REMOVEDIR : 0) == 0) return 0;
        error = errno;
        if (error != EINTR && error != EIO) break;
    }
    return error;
}

int remove_if_same(int dir, const std::string& name, const struct stat& made, bool is_dir) {
    return remove_if_same(dir, name.c_str(), made.st_dev, made.st_ino, is_dir);
}

bool holds_made_name(int fd) {
    for (const made_name& entry : made_names)
        if (entry.active && entry.dir == fd) return true;
    return false;
}

extern "C" void remove_made_and_stop(int signal_number) {
    // FUSE keeps a file that is unlinked while open under a ".fuse_hidden"
    // name: every file is closed first, the writer's own included.
    for (int fd = 3; fd < 1024; ++fd)
        if (!holds_made_name(fd)) ::close(fd);
    for (std::size_t i = std::size(made_names); i-- > 0;)
        if (made_names[i].active)
            remove_if_same(made_names[i].dir, made_names[i].name, made_names[i].device, made_names[i].inode,
                           made_names[i].is_dir);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);  // delivered with its default action once the handler returns
}

// Every signal whose default action ends the process and that a program
// may catch: not SIGKILL, nor 32 and 33, which the C library keeps.
std::vector<int> fatal_signals() {
    std::vector<int> numbers = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,
                                SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM,
                                SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
    for (int n = SIGRTMIN; n <= SIGRTMAX; ++n) numbers.push_back(n);
    return numbers;
}

// While it lives, made names are removed by any fatal signal: the handler
// is installed before the first name is made. Signals that were ignored
// (nohup) or caught stay as they were.
struct cleanup_on_signals {
    static inline std::vector<int> handled;
    static inline std::vector<struct sigaction> previous;

    static void install() {
        if (!handled.empty()) return;
        struct sigaction action {};
        action.sa_handler = remove_made_and_stop;
        sigfillset(&action.sa_mask);
        for (const int number : fatal_signals()) {
            struct sigaction old {};
            if (::sigaction(number, nullptr, &old) != 0 || old.sa_handler != SIG_DFL ||
                (old.sa_flags & SA_SIGINFO) != 0)
                continue;
            ::sigaction(number, &action, nullptr);
            handled.push_back(number);
            previous.push_back(old);
        }
    }

    cleanup_on_signals() = default;
    cleanup_on_signals(const cleanup_on_signals&) = delete;
    cleanup_on_signals& operator=(const cleanup_on_signals&) = delete;
    ~cleanup_on_signals() {
        for (std::size_t i = 0; i < handled.size(); ++i) ::sigaction(handled[i], &previous[i], nullptr);
        handled.clear();
        previous.clear();
    }
};

// Records a name just made; to be called with every signal held.
made_name* remember(int dir, const std::string& name, bool is_dir, const struct stat& info) {
    for (made_name& entry : made_names) {
        if (entry.active) continue;
        entry.is_dir = is_dir;
        entry.dir = dir;
        entry.device = info.st_dev;
        entry.inode = info.st_ino;
        name.copy(entry.name, NAME_MAX);
        entry.name[std::min<std::size_t>(name.size(), NAME_MAX)] = '\0';
        entry.active = true;
        return &entry;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Making the picture in a file that only this process can name

std::string random_suffix() {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string suffix;
    for (int i = 0; i < 6; ++i) suffix += letters[pick(random)];
    return suffix;
}

// Calls `make(name)` with fresh names of the form PREFIX + six letters until
// one does not exist yet. `make` returns 0 or an errno value. Returns 0 with
// `name` set, or an errno value.
template <typename Make>
int make_fresh(const std::string& prefix, std::string& name, Make make) {
    // The six letters must fit: a long NAME is shortened.
    const std::string start = prefix.substr(0, NAME_MAX - 6);
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = start + random_suffix();
        const int error = make(name.c_str());
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

int result_of(int status) {
    return status == 0 ? 0 : errno;
}

// "/proc/self/fd/N" reaches the open file N by its inode, never through a
// name that another user could change, when /proc is the kernel's.
bool proc_is_trusted() {
    static const bool trusted = [] {
        struct statfs info {};
        return ::statfs("/proc/self/fd", &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
    }();
    return trusted;
}

std::string proc_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// The file the picture is made in, and whatever name it has while it is.
// Closes the file, then removes its name and its private directory, unless
// it was published.
struct staged {
    descriptor file;
    struct stat identity {};
    mode_t created_mode = 0;   // what a new file gets in this directory
    bool mode_raised = false;  // the owner's write bit was added for the writer
    std::string writer_path;   // reaches `file`: through /proc, or relative to private_dir
    // The name it has, if any: a hidden file, or the file in a private directory.
    int name_dir = -1;
    std::string name;
    made_name* name_entry = nullptr;
    // The private directory, used only without /proc.
    descriptor private_dir;
    descriptor private_parent;
    std::string private_name;
    struct stat private_identity {};
    made_name* dir_entry = nullptr;

    staged() = default;
    staged(const staged&) = delete;
    staged& operator=(const staged&) = delete;
    ~staged() { reset(); }

    bool exists() const { return file.fd >= 0; }
    bool named() const { return !name.empty(); }
    bool in_private_dir() const { return private_dir.fd >= 0; }

    // Whether the name still leads to this file (never through a link).
    bool still_named() const {
        struct stat info {};
        return ::fstatat(name_dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && same_file(info, identity);
    }

    // The name now belongs to a published file.
    void published() {
        const signals_held held;
        if (name_entry != nullptr) name_entry->active = false;
        name_entry = nullptr;
        name.clear();
    }

    // Removes the name, if it is still the file's, and keeps the file.
    int drop_name() {
        const int error = named() ? remove_if_same(name_dir, name, identity, false) : 0;
        name.clear();
        return error;
    }

    void reset() {
        const signals_held held;
        // Closed first: FUSE keeps an open file that is unlinked as ".fuse_hidden".
        file.reset();
        drop_name();
        if (in_private_dir()) remove_if_same(private_parent.fd, private_name, private_identity, true);
        for (made_name* entry : {name_entry, dir_entry})
            if (entry != nullptr) entry->active = false;
        name_entry = dir_entry = nullptr;
        private_dir.reset();
        private_parent.reset();
        writer_path.clear();
        mode_raised = false;
    }
};

// Notes the mode the file got, as any new file here would, and adds the
// owner's write bit if the umask took it away (umask 0222): the writer
// reopens the file by a path, and must be allowed to write it.
int note_mode(staged& s) {
    if (::fstat(s.file.fd, &s.identity) != 0) return errno;
    s.created_mode = s.identity.st_mode & 07777;
    if ((s.created_mode & S_IWUSR) != 0) return 0;
    if (::fchmod(s.file.fd, s.created_mode | S_IWUSR) != 0) return errno;
    s.mode_raised = true;
    return 0;
}

// Whether the writer can reach the file through /proc.
bool reachable_through_proc(staged& s) {
    if (!proc_is_trusted()) return false;
    s.writer_path = proc_path(s.file.fd);
    struct stat by_path {};
    return ::stat(s.writer_path.c_str(), &by_path) == 0 && same_file(by_path, s.identity);
}

// Answers by which a filesystem (or kernel) says it has no unnamed files.
bool no_unnamed_files(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS || error == EPERM;
}

int make_unnamed(int dir, mode_t mode, staged& s) {
    const int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    s.file.reset(fd);
    return note_mode(s);
}

// Creates the file `name` in `dir`, which must not exist yet; `fresh` picks
// a fresh name starting with `name` instead. Never follows a link.
int make_named(int dir, const std::string& name, bool fresh, mode_t mode, staged& s) {
    cleanup_on_signals::install();
    {
        // Held so that the name never exists without the handler knowing it.
        const signals_held held;
        int fd = -1;
        const auto create = [&](const char* candidate) {
            fd = ::openat(dir, candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            return fd < 0 ? errno : 0;
        };
        std::string made = name;
        if (const int error = fresh ? make_fresh(name, made, create) : create(name.c_str())) return error;
        s.file.reset(fd);
        if (::fstat(fd, &s.identity) != 0) {
            const int error = errno;
            s.file.reset();
            ::unlinkat(dir, made.c_str(), 0);
            return error;
        }
        s.name_dir = dir;
        s.name = made;
        s.name_entry = remember(dir, made, false, s.identity);
    }
    return note_mode(s);
}

// Without /proc, a writer that needs a path can only be given a real name:
// "picture" inside a directory that nobody else may enter, as fstat
// confirms after it is made (a filesystem that ignores modes shows it
// otherwise, and not_private is the answer).
int make_private(int parent, const std::string& prefix, staged& s) {
    cleanup_on_signals::install();
    s.private_parent.reset(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
    if (s.private_parent.fd < 0) return errno;
    {
        const signals_held held;
        std::string name;
        // The umask must not take the owner's rights away (umask 0222).
        const mode_t umask = ::umask(077);
        const int error = make_fresh(prefix, name, [&](const char* candidate) {
            return result_of(::mkdirat(parent, candidate, 0700));
        });
        ::umask(umask);
        if (error != 0) return error;
        struct stat info {};
        const int dir = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0 || ::fstat(dir, &info) != 0) {
            const int open_error = errno;
            if (dir >= 0) ::close(dir);
            ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
            return open_error;
        }
        s.private_dir.reset(dir);
        s.private_name = name;
        s.private_identity = info;
        s.dir_entry = remember(s.private_parent.fd, name, true, info);
        if (info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700) return not_private;
    }
    if (const int error = make_named(s.private_dir.fd, private_file_name, false, 0666, s)) return error;
    s.writer_path = private_file_name;
    return 0;
}

// Makes the empty file that the picture is written in, beside `beside`'s
// name, that only this process can name: an unnamed file; where the
// filesystem has none, a file under a fresh hidden name ".NAME.XXXXXX".
// Without /proc the writer needs a real path: `near` is then the file in a
// private directory beside the name; where the filesystem does not keep
// that private, `near` is the hidden file and `far` one in a private
// directory in the temporary directory, copied into `near` once written.
int make_empty(const place& beside, mode_t mode, staged& near, staged& far) {
    const std::string hidden = "." + beside.name + ".";
    if (proc_is_trusted()) {
        const int error = make_unnamed(beside.dir.fd, mode, near);
        if (error == 0 && reachable_through_proc(near)) return 0;
        if (error != 0 && !no_unnamed_files(error)) return error;
        near.reset();
        if (const int named_error = make_named(beside.dir.fd, hidden, true, mode, near)) return named_error;
        if (reachable_through_proc(near)) return 0;
        near.reset();
    }
    const int error = make_private(beside.dir.fd, hidden, near);
    if (error != not_private) return error;
    near.reset();
    if (const int named_error = make_named(beside.dir.fd, hidden, true, mode, near)) return named_error;
    descriptor temporary;
    if (const int open_error = open_dir(AT_FDCWD, temporary_directory, temporary)) return open_error;
    const int far_error = make_private(temporary.fd, hidden, far);
    return far_error == not_private ? EPERM : far_error;
}

// Has `write` fill the file and checks that it holds `size` bytes.
output_result fill(staged& s, std::uint64_t size, const content_writer& write) {
    int error = 0;
    std::uint64_t ignored = 0;
    if (s.in_private_dir()) {
        // The writer opens the file by a name relative to the private
        // directory, which nobody else can change.
        descriptor here(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (here.fd < 0 || ::fchdir(s.private_dir.fd) != 0) return failed(errno, size);
        error = write(s.file.fd, s.writer_path.c_str(), ignored);
        if (::fchdir(here.fd) != 0 && error == 0) error = errno;
    } else {
        error = write(s.file.fd, s.writer_path.c_str(), ignored);
    }
    struct stat info {};
    if (::fstat(s.file.fd, &info) != 0) return failed(errno, size);
    const auto written = static_cast<std::uint64_t>(info.st_size);
    if (error != 0 || written != size) return failed(error != 0 ? error : EIO, size, written);
    return succeeded(size);
}

// Copies the `size` bytes of `from` into the empty file `to`, by descriptor.
output_result copy_into(const staged& from, staged& to, std::uint64_t size) {
    if (::lseek(from.file.fd, 0, SEEK_SET) != 0 || ::lseek(to.file.fd, 0, SEEK_SET) != 0) return failed(errno, size);
    std::uint64_t done = 0;
    bool by_range = true;
    while (done < size) {
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, 1 << 30));
        ssize_t n = by_range ? ::copy_file_range(from.file.fd, nullptr, to.file.fd, nullptr, chunk, 0) : -1;
        if (n < 0 && by_range && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            by_range = false;
            continue;
        }
        if (!by_range) n = ::sendfile(to.file.fd, from.file.fd, nullptr, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno, size, done);
        if (n == 0) return failed(EIO, size, done);
        done += static_cast<std::uint64_t>(n);
    }
    return succeeded(size);
}

// Makes the picture: fills `near`, or `far` and then copies it into `near`.
output_result make_picture(staged& near, staged& far, std::uint64_t size, const content_writer& write) {
    if (!far.exists()) return fill(near, size, write);
    const output_result result = fill(far, size, write);
    if (result.status != output_status::ok) return result;
    return copy_into(far, near, size);
}

// ---------------------------------------------------------------------------
// Landing the picture at its path

// Gives the staged file the name `name` in `dir`, never replacing anything
// there. By what the filesystem offers: a link to the unnamed file; a
// rename that does not replace; where there is none (FUSE), a hard link
// and an unlink; where there are no hard links either (FAT), a rename once
// the name is seen to be free, so that a file that another process makes
// under that name in the microseconds between is replaced.
int name_staged(staged& s, int dir, const std::string& name) {
    const auto link_by_descriptor = [&] {
        return ::linkat(AT_FDCWD, proc_path(s.file.fd).c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW);
    };
    if (!s.named()) return result_of(link_by_descriptor());
    if (!s.still_named()) return EAGAIN;
    if (::renameat2(s.name_dir, s.name.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
        s.published();
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // Linked through /proc, the link reaches the file itself, whatever
    // another user has put under its hidden name meanwhile.
    const bool through_proc = s.writer_path.rfind("/proc/", 0) == 0;
    if ((through_proc ? link_by_descriptor() : ::linkat(s.name_dir, s.name.c_str(), dir, name.c_str(), 0)) == 0) {
        // Closed first: FUSE keeps an open file that is unlinked as ".fuse_hidden".
        s.file.reset();
        // The hidden name must not stay as a second link: every later
        // replace would then rewrite the output in place. Where it cannot
        // be removed, neither is the new name kept.
        const int error = s.drop_name();
        if (error != 0) remove_if_same(dir, name, s.identity, false);
        s.reset();
        return error;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) return errno;
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    if (::renameat(s.name_dir, s.name.c_str(), dir, name.c_str()) != 0) return errno;
    s.published();
    return 0;
}

// Whether `name` in `dir` is the picture just put there. On a filesystem
// that does not enforce modes, another user can put a name of theirs under
// the hidden name between the check and the rename, and so at the path: a
// link or anything else but a regular file found there instead is removed,
// so that no later run follows it, and the run fails. A regular file is
// another writer's complete output, and stays.
int check_landed(int dir, const std::string& name, const struct stat& identity) {
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || same_file(info, identity) ||
        S_ISREG(info.st_mode))
        return 0;
    ::unlinkat(dir, name.c_str(), 0);
    return EAGAIN;
}

// Puts the staged file in place of `name` in `dir`, with every signal held.
int publish_over(staged& s, int dir, const std::string& name) {
    const signals_held held;
    const bool unnamed = !s.named();
    if (unnamed) {
        // The unnamed file takes a fresh hidden name first, for this step only.
        std::string temporary;
        if (const int error = make_fresh("." + name + ".", temporary, [&](const char* candidate) {
                return result_of(::linkat(AT_FDCWD, proc_path(s.file.fd).c_str(), dir, candidate, AT_SYMLINK_FOLLOW));
            }))
            return error;
        s.name_dir = dir;
        s.name = temporary;
    }
    // Another user may have renamed it away: what is there now is theirs.
    int error = s.still_named() ? 0 : EAGAIN;
    if (error == 0 && ::renameat(s.name_dir, s.name.c_str(), dir, name.c_str()) != 0) error = errno;
    if (error == 0) {
        s.published();
    } else if (unnamed) {
        s.drop_name();
    }
    return error;
}

// Whether entries in `dir` can never be removed or replaced: an
// append-only or an immutable directory.
bool append_only(int dir) {
    struct statx info {};
    return ::statx(dir, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &info) == 0 &&
           (info.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
}

// Like fstat, but asks the filesystem instead of the kernel's cache: FUSE
// (bindfs) keeps attributes for a second, and misses a hard link made
// meanwhile by another way than the mount.
int stat_fresh(int fd, struct stat& out) {
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &info) != 0) return errno;
    out = {};
    out.st_dev = makedev(info.stx_dev_major, info.stx_dev_minor);
    out.st_ino = info.stx_ino;
    out.st_mode = info.stx_mode;
    out.st_nlink = info.stx_nlink;
    out.st_uid = info.stx_uid;
    out.st_gid = info.stx_gid;
    out.st_size = static_cast<off_t>(info.stx_size);
    return 0;
}

// File capabilities grant privileges as setuid does, and are dropped with it.
constexpr char capability_xattr[] = "security.capability";

// Makes `to` carry `from`'s extended attributes, and no others, file
// capabilities aside. False when any of them cannot be read or set.
bool copy_xattrs(int from, int to) {
    const auto names = [](int fd, std::vector<std::string>& out) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) return errno == ENOTSUP || errno == ENOSYS;
        std::string list(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::flistxattr(fd, list.data(), list.size());
        if (got < 0) return false;
        list.resize(static_cast<std::size_t>(got));
        for (std::size_t start = 0; start < list.size();) {
            const std::size_t end = list.find('\0', start);
            if (list.compare(start, end - start, capability_xattr) != 0) out.push_back(list.substr(start, end - start));
            start = end + 1;
        }
        return true;
    };
    std::vector<std::string> wanted, present;
    if (!names(from, wanted) || !names(to, present)) return false;
    for (const std::string& name : present) {
        bool keep = false;
        for (const std::string& w : wanted) keep = keep || w == name;
        if (!keep && ::fremovexattr(to, name.c_str()) != 0) return false;
    }
    for (const std::string& name : wanted) {
        const ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
        if (size < 0) return false;
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::fgetxattr(from, name.c_str(), value.data(), value.size());
        if (got < 0) return false;
        if (::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(got), 0) != 0) return false;
    }
    return true;
}

// Gives the file `fd` the permission bits `mode`. A filesystem that stores
// no modes (FAT) refuses even a change to the mode it already shows.
bool set_mode(int fd, mode_t mode) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return false;
    return (now.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0;
}

// Gives the staged file the old file's owner, group, permission bits
// (without setuid and setgid) and extended attributes, and checks that it
// has them. False when any of it cannot be done.
bool take_identity(staged& s, int old_fd, const struct stat& old) {
    struct stat now {};
    if (::fstat(s.file.fd, &now) != 0) return false;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(s.file.fd, old.st_uid, old.st_gid) != 0)
        return false;
    if (!copy_xattrs(old_fd, s.file.fd)) return false;
    const mode_t mode = old.st_mode & 01777;
    if (!set_mode(s.file.fd, mode) || ::fstat(s.file.fd, &now) != 0) return false;
    return now.st_uid == old.st_uid && now.st_gid == old.st_gid && (now.st_mode & 07777) == mode;
}

// Overwrites the old file with the staged file's content and cuts it to
// `size`, with every signal held.
output_result rewrite_in_place(const staged& s, int old_fd, const struct stat& old, std::uint64_t size) {
    std::vector<char> block(copy_block_size);  // before anything changes: it may fail
    int error = 0;
    std::uint64_t done = 0;
    const signals_held held;
    while (done < size && error == 0) {
        const ssize_t got = ::pread(s.file.fd, block.data(), block.size(), static_cast<off_t>(done));
        if (got <= 0) {
            error = got < 0 ? errno : EIO;
            break;
        }
        for (ssize_t put = 0; put < got;) {
            const ssize_t n =
                ::pwrite(old_fd, block.data() + put, static_cast<std::size_t>(got - put), static_cast<off_t>(done));
            if (n < 0) {
                if (errno == EINTR) continue;
                error = errno;
                break;
            }
            put += n;
            done += static_cast<std::uint64_t>(n);
        }
    }
    if (error == 0 && ::ftruncate(old_fd, static_cast<off_t>(size)) != 0) error = errno;
    // Root's writes leave setuid and setgid in place; nobody else's do.
    if (error == 0 && (old.st_mode & (S_ISUID | S_ISGID)) != 0) ::fchmod(old_fd, old.st_mode & 01777);
    return error == 0 ? succeeded(size) : failed(error, size, done);
}

// Gives the complete picture, when a rewrite in place failed, a visible
// name beside the damaged file (or in the temporary directory, when it was
// made there), as private as that file (see output_file.hpp). Returns the
// path for the message, or "" when it could not be kept.
std::string keep_visible(staged& s, const place& beside, const std::string& target_name, const struct stat& old,
                         bool temporary) {
    // Whatever could not be given shows in the fstat below, and narrows the mode.
    if (::fchown(s.file.fd, old.st_uid, old.st_gid) != 0) {
    }
    struct stat now {};
    if (::fstat(s.file.fd, &now) != 0) return {};
    mode_t mode = old.st_mode & 0777;
    if (now.st_gid != old.st_gid) mode &= ~mode_t{070};
    if (now.st_uid != old.st_uid) mode = (mode & 077) | 0600;
    if (temporary) mode = 0600;
    set_mode(s.file.fd, mode);  // where modes cannot be stored, all files show the same
    std::string name;
    const int error = make_fresh(target_name + ".", name,
                                 [&](const char* candidate) { return name_staged(s, beside.dir.fd, candidate); });
    return error == 0 ? beside.shown_dir + name : std::string();
}

output_result write_new(place& at, std::uint64_t size, const content_writer& write) {
    if (const int error = follow_links(at)) return failed(error, size);
    staged near, far;
    if (const int error = make_empty(at, 0666, near, far)) return failed(error, size);
    const output_result result = make_picture(near, far, size, write);
    if (result.status != output_status::ok) return result;
    if (near.mode_raised && ::fchmod(near.file.fd, near.created_mode) != 0) return failed(errno, size);
    if (const int error = name_staged(near, at.dir.fd, at.name)) return failed(error, size);
    if (const int error = check_landed(at.dir.fd, at.name, near.identity)) return failed(error, size);
    return result;
}

output_result write_stream(int fd, std::uint64_t size, const content_writer& write) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return failed(errno, size);
    std::uint64_t written = 0;
    int error = write(fd, nullptr, written);
    if (error == 0 && written != size) error = EIO;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return failed(error, size, written);
    return succeeded(size);
}

// Replaces the regular file `old_file`, which `home` names.
output_result replace(const place& home, const descriptor& old_file, std::uint64_t size,
                      const content_writer& write) {
    place temporary;  // outlives the files made in it
    staged near, far;
    const place* beside = &home;
    // In a directory where entries can only be added, the old file will be
    // rewritten in place, and nothing that would stay is made beside it.
    const bool only_adds = append_only(home.dir.fd);
    if (const int error = only_adds ? EACCES : make_empty(home, 0666, near, far)) {
        // Only a refusal for permission (a directory this user may not
        // write) sends the picture through the temporary directory, and
        // the old file is then rewritten in place; any other answer (a full
        // disk, no inodes, a quota) is the run's.
        near.reset();
        far.reset();
        if (error != EACCES || open_dir(AT_FDCWD, temporary_directory, temporary.dir) != 0) return failed(error, size);
        temporary.name = home.name;
        temporary.shown_dir = std::string(temporary_directory) + "/";
        if (make_empty(temporary, 0600, near, far) != 0) return failed(error, size);
        beside = &temporary;
    }
    output_result result = make_picture(near, far, size, write);
    if (result.status != output_status::ok) return result;
    far.reset();
    // The old file as it is now that the picture is ready: its mode or its
    // links may have changed during a long write.
    struct stat now {};
    if (const int error = stat_fresh(old_file.fd, now)) return failed(error, size);
    if (beside == &home && now.st_nlink == 1 && take_identity(near, old_file.fd, now) &&
        publish_over(near, home.dir.fd, home.name) == 0) {
        if (const int error = check_landed(home.dir.fd, home.name, near.identity)) return failed(error, size);
        return result;
    }
    // Keeping the old inode keeps everything about it.
    result = rewrite_in_place(near, old_file.fd, now, size);
    // Nothing written, nothing damaged: the picture need not be kept.
    if (result.status != output_status::ok && result.written != 0)
        result.kept = keep_visible(near, *beside, home.name, now, beside != &home);
    return result;
}

output_result write_to(const std::string& path, std::uint64_t size, const file_identity& avoid,
                       const content_writer& write) {
    place at;
    if (const int error = open_place(path, at)) return failed(error, size);
    const write_signals_ignored ignored;
    const cleanup_on_signals cleanup;
    const auto is_input = [&](const struct stat& info) {
        return info.st_dev == avoid.device && info.st_ino == avoid.inode;
    };

    // Looked at before anything opens it for writing, which on overlayfs
    // copies a file up under another inode.
    descriptor seen(::openat(at.dir.fd, at.name.c_str(), O_PATH | O_CLOEXEC));
    if (seen.fd < 0) return errno == ENOENT ? write_new(at, size, write) : failed(errno, size);
    struct stat info {};
    if (::fstat(seen.fd, &info) != 0) return failed(errno, size);
    if (is_input(info)) return {output_status::is_input, 0, size, 0, {}};

    // Opening for writing without O_CREAT or O_TRUNC changes nothing, and
    // lets the kernel say whether this user may write what the path names.
    // O_NONBLOCK: a FIFO without a reader is looked at before waiting for one.
    descriptor target(::openat(at.dir.fd, at.name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (target.fd < 0 && (errno != ENXIO || !S_ISFIFO(info.st_mode))) return failed(errno, size);
    if (target.fd >= 0 && ::fstat(target.fd, &info) != 0) return failed(errno, size);
    if (is_input(info)) return {output_status::is_input, 0, size, 0, {}};

    if (S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode)) {
        // Where it really is, to apply the kernel's rule on shared
        // directories and to put the new file beside it: known when
        // following the links by hand leads to the very file opened.
        place home;
        home.name = at.name;
        home.shown_dir = at.shown_dir;
        home.dir.reset(::fcntl(at.dir.fd, F_DUPFD_CLOEXEC, 0));
        struct stat found {};
        if (home.dir.fd < 0) return failed(errno, size);
        // A link that may not be followed is refused for that reason.
        if (const int error = follow_links(home)) return failed(error, size);
        if (::fstatat(home.dir.fd, home.name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(found, info))
            return failed(EAGAIN, size);
        if (!may_open_existing(home.dir.fd, info)) return failed(EACCES, size);
        if (S_ISREG(info.st_mode)) return replace(home, target, size, write);
    }
    if (target.fd < 0) {
        // A FIFO that nobody reads yet: wait for a reader, as any writer
        // would, on the FIFO already found (through /proc); without /proc,
        // on the name, checked to lead to it.
        descriptor fifo;
        if (proc_is_trusted()) fifo.reset(::open(proc_path(seen.fd).c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
        else fifo.reset(::openat(at.dir.fd, at.name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
        struct stat now {};
        if (fifo.fd < 0 || ::fstat(fifo.fd, &now) != 0) return failed(errno, size);
        if (!same_file(now, info)) return failed(EAGAIN, size);
        target = std::move(fifo);
    }
    return write_stream(std::exchange(target.fd, -1), size, write);
}

}  // namespace

output_result write_output(const std::string& path, std::uint64_t size, const file_identity& avoid,
                           const content_writer& write) {
    // Whatever runs out of memory on the way is reported as such; what was
    // made is removed as the stack unwinds.
    try {
        return write_to(path, size, avoid, write);
    } catch (const std::bad_alloc&) {
        return failed(ENOMEM, size);
    }
}
