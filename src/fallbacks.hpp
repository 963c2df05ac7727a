#pragma once

// Which failures of a call mean "this filesystem, folder or user cannot do
// that here", so that the output step takes its next, plainer way. Every
// other failure of the call (a full disk, a quota, an I/O error, no memory,
// a name that changed meanwhile) is the run's answer: it ends the run with
// the old file untouched. The same errno value means different things for
// different calls, so each call has its own rows (fallbacks.cpp). A call
// that this build or kernel lacks answers ENOSYS, one of its rows (the
// portable build has no unnamed files, no rename flags, no extended
// attributes).

#include <vector>

enum class call {
    open_unnamed,      // openat(O_TMPFILE): next, a hidden name
    rename_noreplace,  // renameat2(RENAME_NOREPLACE): next, a hard link
    link,              // linkat: next, a rename once the name is seen free
    list_xattrs,       // flistxattr: the file has none to carry over
    make_beside,       // making the picture beside the old file: next, the temporary directory
    give_identity,     // fchown, fsetxattr, fchmod on the picture: next, a rewrite in place
    rename_over,       // renameat over the old file: next, a rewrite in place
    lock_rewrite,      // the lock a rewrite in place takes on the old file: next, the rewrite unlocked
};

// The call's name as the comments above give it ("open_unnamed"), for a test.
const char* call_name(call c);

// Whether `error`, returned by `c`, means that the next way is to be taken.
bool falls_back(call c, int error);

// One row of the table: a call, an errno value of it that means "take the
// next way", and who answers so.
struct fallback_row {
    call on;
    int error;
    const char* why;
};

// Every row, in the table's order: what a test of the table row by row goes
// through.
std::vector<fallback_row> fallback_rows();
