#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <random>
#include <utility>
#include <vector>

namespace {

// The kernel gives up after 40 links in one lookup; following them here
// stops at the same count.
constexpr int max_links = 40;

// A rewrite in place copies through a buffer of this size.
constexpr std::size_t copy_block_size = 1024 * 1024;

// Name of the content inside a private directory.
constexpr char private_file_name[] = "picture";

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

// Whether the kernel refuses to follow links that other users planted in
// shared sticky directories (fs.protected_symlinks). Where it cannot be
// read, the links are refused as if it did.
bool links_protected() {
    std::FILE* setting = std::fopen("/proc/sys/fs/protected_symlinks", "re");
    if (setting == nullptr) return true;
    const int value = std::fgetc(setting);
    std::fclose(setting);
    return value != '0';
}

// The kernel's rule for such links: in a sticky directory that everybody
// may write, a link is followed only by its owner or when it belongs to the
// directory's owner.
bool may_follow(int dir, const struct stat& link) {
    struct stat info {};
    if (::fstat(dir, &info) != 0) return false;
    const bool shared = (info.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    return !shared || link.st_uid == ::geteuid() || link.st_uid == info.st_uid || !links_protected();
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

std::string random_suffix() {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string suffix;
    for (int i = 0; i < 6; ++i) suffix += letters[pick(random)];
    return suffix;
}

// Calls `make(name)` with fresh names of the form PREFIX + six letters until
// one does not exist yet. Returns 0 with `name` set, or an errno value.
template <typename Make>
int make_fresh(const std::string& prefix, std::string& name, Make make) {
    // The six letters must fit: a long NAME is shortened.
    const std::string start = prefix.substr(0, NAME_MAX - 6);
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = start + random_suffix();
        if (make(name.c_str()) == 0) return 0;
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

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

// The private directory of the fallback, for the signal handler below.
volatile std::sig_atomic_t private_pending = 0;
int private_parent_fd = -1;
int private_dir_fd = -1;
char private_dir_name[NAME_MAX + 1];

extern "C" void remove_private_and_stop(int signal_number) {
    if (private_pending) {
        ::unlinkat(private_dir_fd, private_file_name, 0);
        ::unlinkat(private_parent_fd, private_dir_name, AT_REMOVEDIR);
    }
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);  // delivered with its default action once the handler returns
}

// Every signal whose default action ends the process.
std::vector<int> fatal_signals() {
    std::vector<int> numbers = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,
                                SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM,
                                SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
    for (int n = SIGRTMIN; n <= SIGRTMAX; ++n) numbers.push_back(n);
    return numbers;
}

// Where the content is written before it is published: an unnamed file, or
// failing that a file inside a private directory. Closes and removes what it
// made unless it was published.
struct staging {
    descriptor file;
    std::string name;        // reaches `file` for writers that need a name: relative to `private_dir` in the fallback
    mode_t mode = 0;         // the mode the file was created with: what a new file gets here
    int dir_fd = -1;         // the directory it is beside (borrowed)
    std::string shown_dir;   // that directory, for messages
    descriptor private_dir;  // the fallback's directory, when used
    std::string private_name;
    std::vector<int> handled;
    std::vector<struct sigaction> previous;

    ~staging() {
        if (private_dir.fd >= 0) {
            ::unlinkat(private_dir.fd, private_file_name, 0);
            ::unlinkat(dir_fd, private_name.c_str(), AT_REMOVEDIR);
        }
        private_pending = 0;
        for (std::size_t i = 0; i < handled.size(); ++i) ::sigaction(handled[i], &previous[i], nullptr);
    }

    // Installs the handler that removes the private directory, before it
    // exists; signals that were ignored (nohup) stay ignored.
    void guard_signals() {
        struct sigaction action {};
        action.sa_handler = remove_private_and_stop;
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

    bool in_private_dir() const { return private_dir.fd >= 0; }
};

// Notes the file's mode as created, and adds the owner's write bit if the
// umask took it away: writers that open the file by name must be able to.
// `info` receives the file's status.
int note_mode(staging& stage, struct stat& info) {
    if (::fstat(stage.file.fd, &info) != 0) return errno;
    stage.mode = info.st_mode & 07777;
    if ((stage.mode & S_IWUSR) == 0 && ::fchmod(stage.file.fd, stage.mode | S_IWUSR) != 0) return errno;
    return 0;
}

int stage_in_private_dir(const place& beside, staging& stage) {
    stage.guard_signals();
    {
        // Held so that the directory never exists without the handler knowing it.
        const signals_held held;
        std::string name;
        // The umask must not take the owner's rights away (umask 0222).
        const mode_t umask = ::umask(077);
        const int error = make_fresh("." + beside.name + ".", name, [&](const char* candidate) {
            return ::mkdirat(beside.dir.fd, candidate, 0700);
        });
        ::umask(umask);
        if (error != 0) return error;
        const int dir = ::openat(beside.dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) {
            const int open_error = errno;
            ::unlinkat(beside.dir.fd, name.c_str(), AT_REMOVEDIR);
            return open_error;
        }
        stage.private_name = name;
        stage.private_dir.reset(dir);
        private_parent_fd = beside.dir.fd;
        private_dir_fd = dir;
        name.copy(private_dir_name, name.size());
        private_dir_name[name.size()] = '\0';
        private_pending = 1;
    }
    const int dir = stage.private_dir.fd;

    const int file = ::openat(dir, private_file_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file < 0) return errno;
    stage.file.reset(file);
    stage.name = private_file_name;
    struct stat info {};
    return note_mode(stage, info);
}

// Makes the staging file beside `beside`.
int stage_beside(const place& beside, staging& stage) {
    stage.dir_fd = beside.dir.fd;
    stage.shown_dir = beside.shown_dir;
    const int file = ::openat(beside.dir.fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (file < 0) {
        // EISDIR and EOPNOTSUPP: this filesystem (or kernel) has no unnamed files.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
        return stage_in_private_dir(beside, stage);
    }
    stage.file.reset(file);
    struct stat held {};
    if (const int error = note_mode(stage, held)) return error;
    // The file is reached by name through /proc; check that it really is.
    stage.name = "/proc/self/fd/" + std::to_string(file);
    struct stat by_name {};
    if (::stat(stage.name.c_str(), &by_name) != 0 || !same_file(by_name, held)) {
        stage.file.reset();
        stage.name.clear();
        return stage_in_private_dir(beside, stage);
    }
    return 0;
}

output_result failed(int error, std::uint64_t expected, std::uint64_t written = 0) {
    return {output_status::cannot_write, error, expected, written, {}};
}

// Has `write` fill the staging file and checks that it holds `size` bytes.
output_result fill(staging& stage, std::uint64_t size, const content_writer& write) {
    int error = 0;
    std::uint64_t ignored = 0;
    if (stage.in_private_dir()) {
        // The writer opens the file by a name relative to the private
        // directory, which nobody else can change.
        descriptor here(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (here.fd < 0 || ::fchdir(stage.private_dir.fd) != 0) return failed(errno, size);
        error = write(stage.file.fd, stage.name.c_str(), ignored);
        if (::fchdir(here.fd) != 0 && error == 0) error = errno;
    } else {
        error = write(stage.file.fd, stage.name.c_str(), ignored);
    }
    struct stat info {};
    if (::fstat(stage.file.fd, &info) != 0) return failed(errno, size);
    const auto written = static_cast<std::uint64_t>(info.st_size);
    if (error != 0 || written != size) return failed(error != 0 ? error : EIO, size, written);
    return {output_status::ok, 0, size, size, {}};
}

// Gives the staging file the name `name` in `dir`, never replacing a file
// that has it. Returns 0, or -1 with errno set.
int name_staged(const staging& stage, int dir, const char* name) {
    if (stage.in_private_dir())
        return ::renameat2(stage.private_dir.fd, private_file_name, dir, name, RENAME_NOREPLACE);
    return ::linkat(AT_FDCWD, stage.name.c_str(), dir, name, AT_SYMLINK_FOLLOW);
}

// Gives the staging file, with the mode of a new file, the name `name` in
// `dir`, which must not exist.
int publish_new(staging& stage, int dir, const std::string& name) {
    if (::fchmod(stage.file.fd, stage.mode) != 0) return errno;
    return name_staged(stage, dir, name.c_str()) == 0 ? 0 : errno;
}

// Renames the staging file over `name` in `dir`.
int publish_over(staging& stage, int dir, const std::string& name) {
    const signals_held held;
    if (stage.in_private_dir())
        return ::renameat(stage.private_dir.fd, private_file_name, dir, name.c_str()) == 0 ? 0 : errno;
    std::string temporary;
    int error = make_fresh("." + name + ".", temporary,
                           [&](const char* candidate) { return name_staged(stage, dir, candidate); });
    if (error != 0) return error;
    if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
        error = errno;
        ::unlinkat(dir, temporary.c_str(), 0);
    }
    return error;
}

// Gives the staging file a visible name beside the target; returns that
// path for the message, or "" when it could not be kept.
std::string keep_visible(staging& stage, const std::string& target_name) {
    ::fchmod(stage.file.fd, stage.mode);
    std::string name;
    const int error = make_fresh(target_name + ".", name,
                                 [&](const char* candidate) { return name_staged(stage, stage.dir_fd, candidate); });
    return error == 0 ? stage.shown_dir + name : std::string();
}

// File capabilities grant privileges as setuid does, and are dropped with it.
constexpr char capability_xattr[] = "security.capability";

// Makes `to` carry `from`'s extended attributes, and no others, file
// capabilities aside. False when any of them cannot be read or set.
bool copy_xattrs(int from, int to) {
    const auto names = [](int fd, std::vector<std::string>& out) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) return errno == ENOTSUP;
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

// Gives the staging file the old file's owner, group, permission bits
// (without setuid and setgid) and extended attributes, and checks that it
// has them. False when any of it cannot be done.
bool take_identity(staging& stage, int old_fd, const struct stat& old) {
    struct stat now {};
    if (::fstat(stage.file.fd, &now) != 0) return false;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(stage.file.fd, old.st_uid, old.st_gid) != 0)
        return false;
    if (!copy_xattrs(old_fd, stage.file.fd)) return false;
    const mode_t mode = old.st_mode & 01777;
    if (::fchmod(stage.file.fd, mode) != 0 || ::fstat(stage.file.fd, &now) != 0) return false;
    return now.st_uid == old.st_uid && now.st_gid == old.st_gid && (now.st_mode & 07777) == mode;
}

// Overwrites the old file with the staging file's content and cuts it to
// `size`. On failure the complete content is kept beside it.
output_result rewrite_in_place(staging& stage, int old_fd, const struct stat& old, std::uint64_t size,
                               const std::string& target_name) {
    int error = 0;
    std::uint64_t done = 0;
    {
        const signals_held held;
        std::vector<char> block(copy_block_size);
        while (done < size && error == 0) {
            const ssize_t got = ::pread(stage.file.fd, block.data(), block.size(), static_cast<off_t>(done));
            if (got <= 0) {
                error = got < 0 ? errno : EIO;
                break;
            }
            for (ssize_t put = 0; put < got;) {
                const ssize_t n = ::pwrite(old_fd, block.data() + put, static_cast<std::size_t>(got - put),
                                           static_cast<off_t>(done));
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
    }
    if (error == 0) return {output_status::ok, 0, size, size, {}};
    output_result result = failed(error, size, done);
    result.kept = keep_visible(stage, target_name);
    return result;
}

output_result write_new(place& at, std::uint64_t size, const content_writer& write) {
    if (const int error = follow_links(at)) return failed(error, size);
    staging stage;
    if (const int error = stage_beside(at, stage)) return failed(error, size);
    output_result result = fill(stage, size, write);
    if (result.status != output_status::ok) return result;
    if (const int error = publish_new(stage, at.dir.fd, at.name)) return failed(error, size);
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
    return {output_status::ok, 0, size, size, {}};
}

output_result replace(const place& at, descriptor& old_file, const struct stat& old, std::uint64_t size,
                      const content_writer& write) {
    // Where the old file really is, to put the new one beside it: known when
    // following the links by hand leads to the very file that the kernel
    // opened.
    place home;
    home.name = at.name;
    home.shown_dir = at.shown_dir;
    home.dir.reset(::fcntl(at.dir.fd, F_DUPFD_CLOEXEC, 0));
    struct stat found {};
    const bool located = home.dir.fd >= 0 && follow_links(home) == 0 &&
                         ::fstatat(home.dir.fd, home.name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
                         same_file(found, old);
    const place& beside = located ? home : at;

    // When no file can be made beside it (a directory this user may not
    // write), the content is checked in the temporary directory instead and
    // the old file rewritten in place.
    place tmp;
    staging near, far;
    staging* stage = &near;
    if (const int error = stage_beside(beside, near)) {
        if (open_place(P_tmpdir "/x", tmp) != 0 || stage_beside(tmp, far) != 0) return failed(error, size);
        stage = &far;
    }
    output_result result = fill(*stage, size, write);
    if (result.status != output_status::ok) return result;
    // The old file as it is now that the picture is ready: its mode or its
    // links may have changed during a long write.
    struct stat now {};
    if (::fstat(old_file.fd, &now) != 0) return failed(errno, size);
    if (stage == &near && located && now.st_nlink == 1 && take_identity(near, old_file.fd, now) &&
        publish_over(near, home.dir.fd, home.name) == 0)
        return result;
    // Keeping the old inode keeps everything about it.
    return rewrite_in_place(*stage, old_file.fd, now, size, beside.name);
}

}  // namespace

output_result write_output(const std::string& path, std::uint64_t size, const file_identity& avoid,
                           const content_writer& write) {
    place at;
    if (const int error = open_place(path, at)) return failed(error, size);
    const write_signals_ignored ignored;

    // Opening for writing without O_CREAT or O_TRUNC changes nothing, and
    // lets the kernel say whether this user may write what the path names.
    // O_NONBLOCK: a FIFO without a reader is looked at before waiting for one.
    descriptor target(::openat(at.dir.fd, at.name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    bool no_reader = false;
    if (target.fd < 0) {
        if (errno == ENOENT) return write_new(at, size, write);
        if (errno != ENXIO) return failed(errno, size);
        // A FIFO that nobody reads yet (or a device that is not there).
        target.reset(::openat(at.dir.fd, at.name.c_str(), O_PATH | O_CLOEXEC));
        no_reader = true;
    }
    struct stat info {};
    if (target.fd < 0 || ::fstat(target.fd, &info) != 0) return failed(errno, size);
    if (info.st_dev == avoid.device && info.st_ino == avoid.inode)
        return {output_status::is_input, 0, size, 0, {}};
    if (no_reader) {
        if (!S_ISFIFO(info.st_mode)) return failed(ENXIO, size);
        // Wait for a reader, as any writer would, on the FIFO already found
        // (through /proc); without /proc, on the name, checked to lead to it.
        const std::string held = "/proc/self/fd/" + std::to_string(target.fd);
        descriptor fifo(::open(held.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
        if (fifo.fd < 0 && errno == ENOENT)
            fifo.reset(::openat(at.dir.fd, at.name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
        struct stat now {};
        if (fifo.fd < 0 || ::fstat(fifo.fd, &now) != 0) return failed(errno, size);
        if (!same_file(now, info)) return failed(EAGAIN, size);
        target = std::move(fifo);
    } else if (S_ISREG(info.st_mode)) {
        return replace(at, target, info, size, write);
    }
    return write_stream(std::exchange(target.fd, -1), size, write);
}
