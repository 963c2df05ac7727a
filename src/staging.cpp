#include "staging.hpp"

#include "fallbacks.hpp"
#include "platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

// The ladder, by what the system and the filesystem offer. The writer
// (SOIL) is only ever given a path that no other user can change:
//
//   rung         filesystem                          the picture is made in           the writer opens
//   unnamed      unnamed files (ext4, xfs, btrfs,    an unnamed file (O_TMPFILE)      /proc/self/fd/N
//                tmpfs)
//   hidden       none (FUSE: ntfs-3g, bindfs, sshfs;  ".NAME.XXXXXX", made with        /proc/self/fd/N
//                FAT, NFS)                           O_CREAT|O_EXCL|O_NOFOLLOW
//   private_dir  no /proc, modes kept                "picture" in a private directory "picture", from
//                                                    ".NAME.XXXXXX" (0700, checked)   inside it
//   through_tmp  no /proc, modes not kept (ntfs-3g)  the same in the temporary        "picture"; then it is
//                                                    directory                        copied by descriptor
//                                                                                     into ".NAME.XXXXXX"
//
// The first two rungs need a system that can reopen a file by descriptor
// (platform::reopens_by_descriptor), the first also unnamed files, which a
// kernel or filesystem without them refuses: the portable build starts at
// private_dir.
//
// On a filesystem that does not enforce modes another user may rename or
// replace ".NAME.XXXXXX", but not the descriptor: before the name is used
// it is checked to lead to that descriptor's file (never through a link),
// and it is removed only if it still does.

namespace {

// Name of the picture inside a private directory.
constexpr char private_file_name[] = "picture";

// Notes the mode the file got, as any new file here would, and adds the
// owner's write bit if the umask took it away (umask 0222): the writer
// reopens the file by a path, and must be allowed to write it.
int note_mode(staged_file& f) {
    if (::fstat(f.file.fd, &f.identity) != 0) return errno;
    f.created_mode = f.identity.st_mode & 07777;
    if ((f.created_mode & S_IWUSR) != 0) return 0;
    if (::fchmod(f.file.fd, f.created_mode | S_IWUSR) != 0) return errno;
    f.mode_raised = true;
    return 0;
}

int make_unnamed(int dir, mode_t mode, staged_file& f) {
    const int fd = platform::open_unnamed(dir, mode);
    if (fd < 0) return errno;
    f.file.reset(fd);
    return note_mode(f);
}

// Creates the file `name` in `dir` (shown as `shown_dir`), which must not
// exist yet; `fresh` picks a fresh name starting with `name` instead. Never
// follows a link.
int make_file(int dir, const std::string& shown_dir, const std::string& name, bool fresh, mode_t mode,
              staged_file& f) {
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
        f.file.reset(fd);
        int error = error_of(::fstat(fd, &f.identity));
        if (error == 0) error = f.name.track(dir, made, f.identity, false, shown_dir);
        if (error != 0) {
            f.file.reset();
            if (::unlinkat(dir, made.c_str(), 0) != 0 && errno != ENOENT) report_left(shown_dir + made, errno);
            return error;
        }
    }
    return note_mode(f);
}

// Makes a directory with a fresh name starting with `prefix` in `parent`
// (shown as `shown_dir`), mode 0700 whatever the umask. Whether the
// filesystem keeps it private is for is_private to say.
int make_private_dir(int parent, const std::string& shown_dir, const std::string& prefix, private_directory& d) {
    const signals_held held;
    std::string name;
    const mode_t umask = ::umask(077);
    int error = make_fresh(prefix, name, [&](const char* candidate) {
        return error_of(::mkdirat(parent, candidate, 0700));
    });
    ::umask(umask);
    if (error != 0) return error;
    d.dir.reset(platform::open_folder(parent, name.c_str(), true));
    error = d.dir.fd < 0 ? errno : error_of(::fstat(d.dir.fd, &d.identity));
    if (error == 0) error = d.name.track(parent, name, d.identity, true, shown_dir);
    if (error != 0) {
        d.dir.reset();
        if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) report_left(shown_dir + name, errno);
    }
    return error;
}

// Whether nobody else may enter `d`, as the filesystem shows it: one that
// ignores modes (ntfs-3g shows 0777) or owners (bindfs --force-user) does not.
bool is_private(const private_directory& d) {
    return d.identity.st_uid == ::geteuid() && (d.identity.st_mode & 07777) == 0700;
}

// The picture's name inside the private directory, as the user would see it.
std::string shown_inside(const private_directory& d) {
    return d.name.shown() + "/";
}

// Whether the writer can reach the file through /proc.
bool reachable_through_proc(const staged_file& f) {
    struct stat by_path {};
    return ::stat(platform::descriptor_path(f.file.fd).c_str(), &by_path) == 0 && same_file(by_path, f.identity);
}

// Whether the process can enter its working directory again.
int can_come_back() {
    const descriptor here(platform::open_folder(AT_FDCWD, ".", false));
    return here.fd < 0 ? errno : error_of(::fchdir(here.fd));
}

// `error`, noted as the temporary folder's.
int in_temporary(staging& s, int error) {
    if (error != 0) s.failed_in_temporary = true;
    return error;
}

int taken(staging& s, rung r) {
    s.taken = r;
    return 0;
}

}  // namespace

std::string temporary_folder() {
    const char* set = std::getenv("TMPDIR");
    std::string folder = set != nullptr && *set != '\0' ? set : P_tmpdir;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::string temporary_shown() {
    std::string shown = temporary_folder();
    if (shown.back() != '/') shown += '/';
    return shown;
}

void staged_file::reset() {
    const signals_held held;
    file.reset();
    name.remove();
    mode_raised = false;
}

void staging::reset() {
    const signals_held held;
    // Every file closed before any name is removed; a file in the private
    // directory before the directory.
    landing_file.file.reset();
    writer_file.file.reset();
    landing_file.reset();
    release_writer_file();
    taken = rung::unnamed;
    failed_in_temporary = false;
}

void staging::release_writer_file() {
    writer_file.reset();
    dir.name.remove();
    dir.dir.reset();
    temporary_dir.reset();
}

int make_staging(const place& beside, mode_t mode, staging& s) {
    const std::string hidden = "." + beside.name + ".";
    const int dir = beside.dir.fd;
    const std::string& shown = beside.shown_dir;
    // What fails beside the name fails in the temporary folder when that is
    // where the name is.
    const auto here = [&s](int error) { return s.made_in == site::temporary ? in_temporary(s, error) : error; };
    if (platform::reopens_by_descriptor()) {
        // An unnamed file, which no signal can leave behind.
        const int error = make_unnamed(dir, mode, s.landing_file);
        if (error == 0 && reachable_through_proc(s.landing_file)) return taken(s, rung::unnamed);
        if (error != 0 && !falls_back(call::open_unnamed, error)) return here(error);
        s.reset();
        // A hidden file, still written through /proc.
        if (const int named = make_file(dir, shown, hidden, true, mode, s.landing_file)) return here(named);
        if (reachable_through_proc(s.landing_file)) return taken(s, rung::hidden);
        s.reset();
    }
    // Without /proc the writer needs a real path that nobody else can
    // change: a file in a directory that nobody else may enter. It runs
    // from there, and the process comes back: a working directory that this
    // user may not enter again (mode 000) fails the run before anything is made.
    if (const int error = can_come_back()) return error;
    if (const int error = make_private_dir(dir, shown, hidden, s.dir)) return here(error);
    if (is_private(s.dir)) {
        s.taken = rung::private_dir;
        return here(make_file(s.dir.dir.fd, shown_inside(s.dir), private_file_name, false, 0666, s.landing_file));
    }
    s.reset();
    // Where the filesystem does not keep that private, the directory is
    // made in the temporary directory, and the picture copied from there
    // into a hidden file beside the name.
    if (const int error = make_file(dir, shown, hidden, true, mode, s.landing_file)) return here(error);
    if (const int error = open_dir(AT_FDCWD, temporary_folder(), s.temporary_dir)) return in_temporary(s, error);
    if (const int error = make_private_dir(s.temporary_dir.fd, temporary_shown(), hidden, s.dir))
        return in_temporary(s, error);
    if (!is_private(s.dir)) return in_temporary(s, EPERM);
    s.taken = rung::through_tmp;
    return in_temporary(s, make_file(s.dir.dir.fd, shown_inside(s.dir), private_file_name, false, 0666, s.writer_file));
}

int make_staging_to_replace(const place& home, staging& s) {
    s.made_in = site::beside;
    // In a directory whose entries can never be removed, nothing that
    // would stay is made beside the old file.
    const int error = platform::only_adds(home.dir.fd) ? EACCES : make_staging(home, 0666, s);
    if (error == 0 || !falls_back(call::make_beside, error)) return error;
    s.reset();
    s.made_in = site::temporary;
    if (const int opened = open_dir(AT_FDCWD, temporary_folder(), s.temporary.dir)) return in_temporary(s, opened);
    s.temporary.name = home.name;
    s.temporary.shown_dir = temporary_shown();
    return make_staging(s.temporary, 0600, s);
}

namespace {

// Has `write` fill `f`, reached by `writer_path` (relative to `inside`,
// when given), and checks that it holds `size` bytes.
write_result fill(staged_file& f, const char* writer_path, const private_directory* inside, std::uint64_t size,
             const content_writer& write) {
    int error = 0;
    std::uint64_t ignored = 0;
    if (inside != nullptr) {
        // The writer opens the file by a name relative to the private
        // directory, which nobody else can change.
        descriptor here(platform::open_folder(AT_FDCWD, ".", false));
        if (here.fd < 0 || ::fchdir(inside->dir.fd) != 0) return {errno, 0};
        error = write(f.file.fd, writer_path, ignored);
        if (::fchdir(here.fd) != 0 && error == 0) error = errno;
    } else {
        error = write(f.file.fd, writer_path, ignored);
    }
    struct stat info {};
    if (::fstat(f.file.fd, &info) != 0) return {errno, 0};
    const auto written = static_cast<std::uint64_t>(info.st_size);
    if (error != 0 || written != size) return {error != 0 ? error : EIO, written};
    return {0, size};
}

// Copies the `size` bytes of `from` into the empty file `to`, by descriptor.
write_result copy_into(const staged_file& from, staged_file& to, std::uint64_t size) {
    std::uint64_t done = 0;
    const int error = copy_in_full(from.file.fd, to.file.fd, size, done);
    return {error, done};
}

}  // namespace

write_result make_picture(staging& s, std::uint64_t size, const content_writer& write) {
    // The writer's file is in the temporary folder on the through_tmp
    // rung, and on every rung where the picture is made there.
    write_result filled;
    switch (s.taken) {
    case rung::unnamed:
    case rung::hidden:
        filled = fill(s.landing_file, platform::descriptor_path(s.landing_file.file.fd).c_str(), nullptr, size, write);
        break;
    case rung::private_dir:
        filled = fill(s.landing_file, private_file_name, &s.dir, size, write);
        break;
    case rung::through_tmp:
        filled = fill(s.writer_file, private_file_name, &s.dir, size, write);
        break;
    }
    filled.in_temporary = filled.error != 0 && (s.made_in == site::temporary || s.taken == rung::through_tmp);
    if (filled.error != 0 || s.taken != rung::through_tmp) return filled;
    const write_result copied = copy_into(s.writer_file, s.landing_file, size);
    s.release_writer_file();  // the copy in the temporary directory has served
    return copied;
}
