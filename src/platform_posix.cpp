#include "platform.hpp"

// POSIX.1-2008 (base and XSI) only: this file compiles with
// -U_GNU_SOURCE -D_XOPEN_SOURCE=700, and the tests check that it and the
// rooms above it call nothing else (tests/portable_checks.py).

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <vector>

namespace platform {

bool reopens_by_descriptor() {
    return false;
}

// Not reached: reopens_by_descriptor() says no.
std::string descriptor_path(int) {
    return {};
}

// Not reached: reopens_by_descriptor() says no.
int link_descriptor(int, int, const char*) {
    return ENOSYS;
}

// Not reached: reopens_by_descriptor() says no, and the unnamed file's rung
// needs it.
int open_unnamed(int, mode_t) {
    errno = ENOSYS;
    return -1;
}

int rename_noreplace(int, const char*, int, const char*) {
    return ENOSYS;
}

int look_at(int dir, const char* name, int& seen, struct stat& info) {
    seen = -1;
    return ::fstatat(dir, name, &info, 0) == 0 ? 0 : errno;
}

int open_folder(int at, const char* path, bool nofollow) {
    return ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
}

int open_folder_beneath(int, const char*) {
    errno = ENOSYS;
    return -1;
}

bool tells_anonymous_pipes() {
    return false;
}

bool is_anonymous_pipe(int) {
    return false;
}

int stat_fresh(int fd, struct stat& out) {
    return ::fstat(fd, &out) == 0 ? 0 : errno;
}

namespace {

// The file flags that forbid removing or replacing a folder's entries,
// where the system has them in st_flags.
constexpr unsigned long only_adds_flags = 0
#ifdef UF_APPEND
                                          | UF_APPEND
#endif
#ifdef UF_IMMUTABLE
                                          | UF_IMMUTABLE
#endif
#ifdef SF_APPEND
                                          | SF_APPEND
#endif
#ifdef SF_IMMUTABLE
                                          | SF_IMMUTABLE
#endif
    ;

}  // namespace

bool only_adds([[maybe_unused]] int dir) {
#if defined(UF_APPEND) || defined(UF_IMMUTABLE) || defined(SF_APPEND) || defined(SF_IMMUTABLE)
    struct stat info {};
    return ::fstat(dir, &info) == 0 && (info.st_flags & only_adds_flags) != 0;
#else
    static_assert(only_adds_flags == 0);
    return false;
#endif
}

int protection(const char*) {
    return 1;
}

bool carries_attributes() {
    return false;
}

// Not reached: carries_attributes() says no.
int copy_attributes(int, int) {
    return 0;
}

void close_descriptors(unsigned first, unsigned last, rlim_t limit) {
    const rlim_t end = std::min<rlim_t>(last, limit);
    for (rlim_t fd = first; fd <= end; ++fd) ::close(static_cast<int>(fd));
}

std::vector<int> fatal_signals() {
    std::vector<int> numbers = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,
                                SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,   SIGXCPU, SIGXFSZ,
                                SIGVTALRM, SIGPROF, SIGSYS};
#ifdef SIGPOLL
    numbers.push_back(SIGPOLL);
#endif
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int n = SIGRTMIN; n <= SIGRTMAX; ++n) numbers.push_back(n);
#endif
    return numbers;
}

void advise_huge_pages(void*, std::size_t) {}

const int rewrite_lock_command = F_SETLK;

void forget_cached_pages(int fd) {
#ifdef POSIX_FADV_DONTNEED
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#else
    (void)fd;
#endif
}

timespec modified_time(const struct stat& info) {
#ifdef __APPLE__
    return info.st_mtimespec;
#else
    return info.st_mtim;
#endif
}

std::size_t terminal_width([[maybe_unused]] int fd) {
#ifdef TIOCGWINSZ
    winsize size{};
    return ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
#else
    return 0;
#endif
}

}  // namespace platform
