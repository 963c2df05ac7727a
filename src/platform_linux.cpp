/*
 * Linux implementations of the platform layer: reaching files through /proc/self/fd, making
 * unnamed files, opening folders without following links, telling filesystems apart by their
 * statfs magic number, copying extended attributes, closing descriptor ranges and listing fatal
 * signals. Most functions return 0 or an errno value, while open_unnamed, open_folder and
 * open_folder_beneath return a descriptor or -1 with errno set. descriptor_path and
 * link_descriptor only work when /proc is the real procfs, which reopens_by_descriptor checks.
 */
#include "platform.hpp"

#include "fallbacks.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>

namespace platform {

namespace {

// The openat2 resolve bits, given by value because <linux/openat2.h> is not included.
constexpr std::uint64_t resolve_no_symlinks = 0x04;  // RESOLVE_NO_SYMLINKS
constexpr std::uint64_t resolve_beneath = 0x08;      // RESOLVE_BENEATH

}  // namespace

bool reopens_by_descriptor() {
    // Checked once per process; if something other than procfs is mounted on /proc, the answer is
    // false, so /proc/self/fd paths are not used.
    static const bool trusted = [] {
        struct statfs info {};
        return ::statfs("/proc/self/fd", &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
    }();
    return trusted;
}

std::string descriptor_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

int link_descriptor(int fd, int dir, const char* name) {
    // AT_SYMLINK_FOLLOW makes linkat link the file the /proc entry leads to rather than the entry
    // itself, which can give a name to an O_TMPFILE file.
    return ::linkat(AT_FDCWD, descriptor_path(fd).c_str(), dir, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int open_unnamed(int dir, mode_t mode) {
    // Kernels or filesystems without unnamed files refuse O_TMPFILE, giving -1 and errno.
    return ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
    // Fails with EEXIST instead of replacing an existing `to`.
    return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int look_at(int dir, const char* name, int& seen, struct stat& info) {
    // If fstat then fails, `seen` still holds the open descriptor, and the caller must close it.
    seen = ::openat(dir, name, O_PATH | O_CLOEXEC);
    if (seen < 0) return errno;
    return ::fstat(seen, &info) == 0 ? 0 : errno;
}

int open_folder(int at, const char* path, bool nofollow) {
    return ::openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
}

int open_folder_beneath(int at, const char* path) {
    // openat2's argument, as <linux/openat2.h> lays it out; that header is
    // not included, since a newer C library declares the same structure.
    struct {
        std::uint64_t flags;
        std::uint64_t mode;
        std::uint64_t resolve;
    } how{O_PATH | O_DIRECTORY | O_CLOEXEC, 0, resolve_no_symlinks | resolve_beneath};
    // The call fails if any component is a link, or if the path leaves `at` by being absolute or
    // using "..". It gives -1 with ENOSYS on kernels without openat2.
    return static_cast<int>(::syscall(SYS_openat2, at, path, &how, sizeof how));
}

bool tells_anonymous_pipes() {
    return true;
}

bool is_anonymous_pipe(int fd) {
    struct statfs info {};
    // Anonymous pipes live on pipefs, while a named FIFO reports the filesystem it is on.
    return ::fstatfs(fd, &info) == 0 && info.f_type == PIPEFS_MAGIC;
}

int stat_fresh(int fd, struct stat& out) {
    struct statx info {};
    // AT_STATX_FORCE_SYNC makes a network filesystem fetch attributes from the server rather than
    // using its cache.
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

bool only_adds(int dir) {
    struct statx info {};
    // True when the folder is marked append-only or immutable.
    return ::statx(dir, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &info) == 0 &&
           (info.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
}

int protection(const char* name) {
    const std::string path = std::string("/proc/sys/fs/") + name;
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return 1;
    struct statfs info {};
    // Only the first character counts: "2\n" gives 2, while an unopenable file, a non-digit or a
    // file not on procfs gives 1.
    const bool kernel = ::fstatfs(::fileno(file), &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
    const int value = std::fgetc(file);
    std::fclose(file);
    return kernel && value >= '0' && value <= '9' ? value - '0' : 1;
}

bool carries_attributes() {
    return true;
}

namespace {

// File capabilities grant privileges as setuid does, and are dropped with it.
constexpr char capability_xattr[] = "security.capability";

// The names of the extended attributes of `fd`, file capabilities aside.
// A filesystem without any lists none.
int xattr_names(int fd, std::vector<std::string>& out) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return falls_back(call::list_xattrs, errno) ? 0 : errno;
    std::string list(static_cast<std::size_t>(size), '\0');
    // The list can grow between the two calls, in which case flistxattr fails with ERANGE and that
    // error is returned.
    const ssize_t got = ::flistxattr(fd, list.data(), list.size());
    if (got < 0) return errno;
    list.resize(static_cast<std::size_t>(got));
    for (std::size_t start = 0; start < list.size();) {
        const std::size_t end = list.find('\0', start);
        // Each name ends with a NUL, and only an exact match with capability_xattr is skipped.
        if (list.compare(start, end - start, capability_xattr) != 0) out.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}

}  // namespace

int copy_attributes(int from, int to) {
    std::vector<std::string> wanted, present;
    if (const int error = xattr_names(from, wanted)) return error;
    if (const int error = xattr_names(to, present)) return error;
    // Attributes that `to` has and `from` lacks are removed first; then every wanted value is set,
    // overwriting any existing one.
    for (const std::string& name : present) {
        const bool keep = std::find(wanted.begin(), wanted.end(), name) != wanted.end();
        if (!keep && ::fremovexattr(to, name.c_str()) != 0) return errno;
    }
    for (const std::string& name : wanted) {
        const ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
        if (size < 0) return errno;
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::fgetxattr(from, name.c_str(), value.data(), value.size());
        if (got < 0) return errno;
        if (::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(got), 0) != 0) return errno;
    }
    return 0;
}

void close_descriptors(unsigned first, unsigned last, rlim_t limit) {
    // Kernels before 5.9 have no close_range.
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    const rlim_t end = std::min<rlim_t>(last, limit);
    for (rlim_t fd = first; fd <= end; ++fd) ::close(static_cast<int>(fd));
}

std::vector<int> fatal_signals() {
    std::vector<int> numbers = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                                SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE,   SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                                SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
    for (int n = SIGRTMIN; n <= SIGRTMAX; ++n) numbers.push_back(n);
    return numbers;
}

void advise_huge_pages(void* start, std::size_t length) {
    ::madvise(start, length, MADV_HUGEPAGE);
}

// Open file description locks belong to the open file, not the process, so closing another
// descriptor for the same file does not drop them.
const int rewrite_lock_command = F_OFD_SETLK;

void forget_cached_pages(int fd) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

timespec modified_time(const struct stat& info) {
    return info.st_mtim;
}

std::size_t terminal_width(int fd) {
    winsize size{};
    // Gives 0 when `fd` is not a terminal.
    return ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

}  // namespace platform
