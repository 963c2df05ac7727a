/*
 * Decides which errno values from each output-step call mean "take the next, plainer way" rather
 * than "end the run". The rows live in one static table keyed by call and errno. falls_back looks
 * a pair up in it, call_name gives each call a printable name, and fallback_rows hands tests a
 * copy of every row. The same errno can fall back for one call and end the run for another, since
 * lookups match the call as well as the error.
 */
#include "fallbacks.hpp"

#include <cerrno>
#include <iterator>

namespace {

// Any (call, errno) pair not listed here ends the run. The text in each row only documents the
// case and is not used by falls_back.
constexpr fallback_row fallbacks[] = {
    {call::open_unnamed, EOPNOTSUPP, "the filesystem has no unnamed files (FUSE, FAT, NFS)"},
    {call::open_unnamed, EISDIR, "a kernel without O_TMPFILE sees only its O_DIRECTORY bit"},
    {call::open_unnamed, EINVAL, "a filesystem that rejects the flag outright"},
    {call::open_unnamed, ENOSYS, "a filesystem without the operation"},
    {call::open_unnamed, EPERM, "a security module or filesystem that refuses unnamed files"},


    {call::rename_noreplace, EINVAL, "a filesystem without rename flags (FUSE)"},
    {call::rename_noreplace, ENOSYS, "a kernel or filesystem without renameat2"},
    {call::rename_noreplace, EOPNOTSUPP, "a filesystem without rename flags"},

    {call::link, EPERM, "FAT has no hard links"},
    {call::link, EOPNOTSUPP, "a filesystem without hard links"},
    {call::link, ENOSYS, "a filesystem without hard links"},
    {call::link, EMLINK, "the filesystem allows no further link"},

    {call::list_xattrs, ENOTSUP, "a filesystem without extended attributes"},
    {call::list_xattrs, ENOSYS, "a kernel without extended attributes"},

    {call::make_beside, EACCES, "this user may not add names to the folder"},
    {call::make_beside, EROFS, "a writable file mounted at the name in a read-only folder"},
    {call::make_beside, EPERM, "an immutable folder, which a system without attribute flags finds only so"},

    {call::give_identity, EPERM, "only root may give a file to another owner or group"},
    {call::give_identity, EINVAL, "an owner or group that this user namespace cannot map"},
    {call::give_identity, ENOTSUP, "a filesystem that does not store that extended attribute"},
    {call::give_identity, EACCES, "an attribute namespace that this user may not set"},
    {call::give_identity, E2BIG, "an attribute too large for the new file's filesystem"},
    {call::give_identity, ERANGE, "an attribute too large for the new file's filesystem"},

    {call::rename_over, EPERM, "a sticky folder, where only the old file's owner may replace it"},
    {call::rename_over, EACCES, "a security module that forbids replacing the name"},
    {call::rename_over, EBUSY, "the old file is a mount point"},
    {call::rename_over, EXDEV, "a file of another filesystem is mounted at the name"},

    {call::lock_rewrite, ENOLCK, "a filesystem that keeps no locks (some FUSE filesystems, NFS without a lock daemon)"},
};

}  // namespace

// Each enumerator gets its own name; "?" is returned only for a value outside the enum, such as
// one made with a cast.
const char* call_name(call c) {
    switch (c) {
    case call::open_unnamed: return "open_unnamed";
    case call::rename_noreplace: return "rename_noreplace";
    case call::link: return "link";
    case call::list_xattrs: return "list_xattrs";
    case call::make_beside: return "make_beside";
    case call::give_identity: return "give_identity";
    case call::rename_over: return "rename_over";
    case call::lock_rewrite: return "lock_rewrite";
    }
    return "?";
}

// Linear scan of the table's 28 rows, matching both fields. (link, EPERM) and (rename_over, EPERM)
// both give true, while (open_unnamed, EACCES) gives false.
bool falls_back(call c, int error) {
    for (const fallback_row& f : fallbacks)
        if (f.on == c && f.error == error) return true;
    return false;
}

// Copies the table in its declared order, so a test can check every row against falls_back.
std::vector<fallback_row> fallback_rows() {
    return {std::begin(fallbacks), std::end(fallbacks)};
}
