#include "cleanup.hpp"

#include "platform.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <vector>

// What each signal can leave, when it stops a run:
//
//   what stops the run                         what it can leave
//   any signal, SIGKILL included, while the    nothing: an unnamed file has no name
//   picture is in an unnamed file
//   a fatal signal that may be caught, while   nothing: the handler below closes every
//   a temporary name exists                    file, then removes the names
//   a signal the program was started with      the run goes on: the disposition is kept
//   ignored (nohup) or caught
//   SIGKILL, or signal 32 or 33 (kept by the   the temporary name
//   C library), while a temporary name exists
//   SIGKILL between an unnamed file's hidden   that hidden name; other signals are held
//   link and the rename over the old file      until the rename is done
//   SIGKILL during a rewrite in place          a part-written output, with the complete
//                                              picture already at its visible copy
//                                              "NAME.XXXXXX"; other signals are held
//                                              until the rewrite is done and the copy
//                                              removed, or kept when the rewrite failed
//   SIGXFSZ, SIGPIPE at their default action   nothing: ignored while writing, so the
//                                              write fails with a reason

signals_held::signals_held() {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &previous);
}

signals_held::~signals_held() {
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

namespace {

constexpr int write_signals[] = {SIGXFSZ, SIGPIPE};

}  // namespace

write_signals_ignored::write_signals_ignored() {
    static_assert(std::size(write_signals) == std::size(decltype(previous){}));
    for (std::size_t i = 0; i < std::size(write_signals); ++i) {
        ::sigaction(write_signals[i], nullptr, &previous[i]);
        if (previous[i].sa_handler == SIG_DFL) ::signal(write_signals[i], SIG_IGN);
    }
}

write_signals_ignored::~write_signals_ignored() {
    for (std::size_t i = 0; i < std::size(write_signals); ++i) ::sigaction(write_signals[i], &previous[i], nullptr);
}

// A removal that a FUSE filesystem answers with EINTR or EIO once may
// succeed when asked again.
constexpr int removal_attempts = 3;

int remove_if_same(int dir, const char* name, dev_t device, ino_t inode, bool is_dir) {
    int error = 0;
    for (int attempt = 0; attempt < removal_attempts; ++attempt) {
        struct stat info {};
        if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return 0;
            error = errno;  // a look that failed tells nothing: the name may be there
        } else if (info.st_dev != device || info.st_ino != inode) {
            return 0;
        } else if (::unlinkat(dir, name, is_dir ? AT_REMOVEDIR : 0) == 0) {
            return 0;
        } else {
            error = errno;
        }
        if (error != EINTR && error != EIO) break;
    }
    return error;
}

namespace {

// The registry of temporary names, which the handler reads.
//
// An entry is either free or in use. An entry in use has its directory,
// name and identity filled in, and they do not change until it is freed.
// Entries are taken and freed only with every signal held, so the handler,
// which can run at any instant in between, always finds each entry wholly
// in one state or the other. At most three names exist at once (a hidden
// file beside the output, and a private directory with the picture in it).
struct entry {
    volatile sig_atomic_t in_use = 0;
    bool is_dir = false;
    int dir = -1;
    dev_t device = 0;
    ino_t inode = 0;
    char name[NAME_MAX + 1] = {};
};
entry registry[4];

int remove_entry(entry& e) {
    return remove_if_same(e.dir, e.name, e.device, e.inode, e.is_dir);
}

// The highest descriptor the process may have, found outside the handler,
// where descriptors are closed one at a time.
rlim_t descriptor_limit = 1024;

// Closes every descriptor above 2 but those that hold a tracked name's
// directory. Safe in a signal handler.
void close_all_but_names() {
    int kept[std::size(registry)] = {};
    std::size_t count = 0;
    for (const entry& e : registry) {
        if (e.in_use == 0 || e.dir <= 2) continue;
        std::size_t slot = count++;  // in order, by insertion
        for (; slot > 0 && kept[slot - 1] > e.dir; --slot) kept[slot] = kept[slot - 1];
        kept[slot] = e.dir;
    }
    unsigned first = 3;
    for (std::size_t i = 0; i <= count; ++i) {
        const unsigned last = i < count ? static_cast<unsigned>(kept[i]) - 1 : ~0U;
        if (first <= last) platform::close_descriptors(first, last, descriptor_limit);
        if (i < count) first = static_cast<unsigned>(kept[i]) + 1;
    }
}

extern "C" void remove_names_and_stop(int signal_number) {
    // FUSE keeps a file that is unlinked while open under a ".fuse_hidden"
    // name: every file is closed first, the writer's own included, however
    // many descriptors the process inherited.
    close_all_but_names();
    // The newest first: a file in a private directory before the directory.
    for (std::size_t i = std::size(registry); i-- > 0;)
        if (registry[i].in_use != 0) remove_entry(registry[i]);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);  // delivered with its default action once the handler returns
}

// The signals whose handler was installed, and what they had before.
std::vector<int> handled;
std::vector<struct sigaction> replaced;

// Installs the handler on every fatal signal at its default action; those
// that were ignored (nohup) or caught stay as they were. Once per scope.
void install_handlers() {
    if (!handled.empty()) return;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        descriptor_limit = limit.rlim_max == RLIM_INFINITY ? limit.rlim_cur : limit.rlim_max;
    struct sigaction action {};
    action.sa_handler = remove_names_and_stop;
    sigfillset(&action.sa_mask);
    for (const int number : platform::fatal_signals()) {
        struct sigaction old {};
        if (::sigaction(number, nullptr, &old) != 0 || old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO) != 0)
            continue;
        ::sigaction(number, &action, nullptr);
        handled.push_back(number);
        replaced.push_back(old);
    }
}

}  // namespace

namespace {

// The names whose removal failed in the current scope.
std::vector<left_name> names_left;

}  // namespace

cleanup_scope::cleanup_scope() {
    names_left.clear();
}

cleanup_scope::~cleanup_scope() {
    for (std::size_t i = 0; i < handled.size(); ++i) ::sigaction(handled[i], &replaced[i], nullptr);
    handled.clear();
    replaced.clear();
    names_left.clear();
}

const std::vector<left_name>& cleanup_scope::left() const {
    return names_left;
}

void report_left(const std::string& path, int error) {
    names_left.push_back({path, error});
}

int temporary_name::track(int dir, const std::string& name, const struct stat& made, bool is_dir,
                          const std::string& shown_dir) {
    install_handlers();
    const auto free = std::find_if(std::begin(registry), std::end(registry), [](const entry& e) { return e.in_use == 0; });
    if (free == std::end(registry)) return ENOMEM;
    free->is_dir = is_dir;
    free->dir = dir;
    free->device = made.st_dev;
    free->inode = made.st_ino;
    const std::size_t length = name.copy(free->name, NAME_MAX);
    free->name[length] = '\0';
    free->in_use = 1;
    slot_ = static_cast<int>(free - std::begin(registry));
    shown_dir_ = shown_dir;
    return 0;
}

void temporary_name::keep() {
    if (!tracked()) return;
    const signals_held held;
    registry[slot_].in_use = 0;
    slot_ = -1;
}

int temporary_name::remove() {
    if (!tracked()) return 0;
    const signals_held held;
    const int error = remove_entry(registry[slot_]);
    if (error != 0) report_left(shown(), error);
    registry[slot_].in_use = 0;
    slot_ = -1;
    return error;
}

int temporary_name::dir() const {
    return tracked() ? registry[slot_].dir : -1;
}

const char* temporary_name::name() const {
    return tracked() ? registry[slot_].name : "";
}

std::string temporary_name::shown() const {
    return shown_dir_ + name();
}
