#pragma once

// Signals while the output is written: what is held, what is ignored, and
// the names that exist only during a run, which a fatal signal removes
// before it ends the process.
//
// Calling sequence: write_output keeps one cleanup_scope for the whole
// step. Whoever makes a temporary name does so with every signal held
// (signals_held), and calls temporary_name::track on it before the signals
// are let through; the handlers are installed the first time. The name is
// then either kept (it became the output, or a copy the user is told of)
// or removed, at the latest when its temporary_name ends. The directory a
// name is in must stay open while the name is tracked. A name that cannot
// be removed is never taken for removed: the scope lists it (left()), so
// that the run's message can name it.
//
// All of this changes process-wide state (the signal mask and the
// dispositions of fatal signals) and is not thread-safe.

#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <string>
#include <vector>

// Holds every signal that can be held while it lives; those that arrived
// meanwhile are delivered when it ends.
struct signals_held {
    sigset_t previous{};
    signals_held();
    ~signals_held();
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
};

// Ignores SIGXFSZ and SIGPIPE while it lives, unless the program catches
// them: past a file size limit, or into a FIFO whose reader left, a write
// then fails with a reason instead of killing the process.
struct write_signals_ignored {
    struct sigaction previous[2] = {};
    write_signals_ignored();
    ~write_signals_ignored();
    write_signals_ignored(const write_signals_ignored&) = delete;
    write_signals_ignored& operator=(const write_signals_ignored&) = delete;
};

// A name the run made and could not remove, as the user would write it,
// and why.
struct left_name {
    std::string path;
    int error = 0;
};

// While it lives, every tracked name is removed by a fatal signal. When it
// ends, the signal dispositions that tracking changed are restored. One at
// a time.
struct cleanup_scope {
    cleanup_scope();
    ~cleanup_scope();
    // The names whose removal failed so far, oldest first.
    const std::vector<left_name>& left() const;
    cleanup_scope(const cleanup_scope&) = delete;
    cleanup_scope& operator=(const cleanup_scope&) = delete;
};

// A name that exists only while the picture is made: a hidden file, a
// private directory, the file in it.
class temporary_name {
public:
    temporary_name() = default;
    ~temporary_name() { remove(); }
    temporary_name(const temporary_name&) = delete;
    temporary_name& operator=(const temporary_name&) = delete;

    // Starts tracking `name` in `dir`, just made and leading to `made`;
    // `shown_dir` is `dir` as the user would write it ("" or ending in
    // '/'), for messages. To be called with every signal held. Returns
    // ENOMEM when the registry is full.
    int track(int dir, const std::string& name, const struct stat& made, bool is_dir, const std::string& shown_dir);

    // The name now belongs to a file that stays: forget it.
    void keep();

    // Removes the name if it still leads to what was made (on a filesystem
    // that ignores modes, another user may have put something else under
    // it), and forgets it. A file must be closed before its name is
    // removed: FUSE keeps an open file that is unlinked as ".fuse_hidden".
    // Returns 0, or the errno value of a removal (or of the look before
    // it) that failed even when asked again; the name is then listed in
    // the scope's left().
    int remove();

    bool tracked() const { return slot_ >= 0; }
    int dir() const;
    const char* name() const;
    // The path as the user would write it.
    std::string shown() const;

private:
    int slot_ = -1;
    std::string shown_dir_;
};

// Lists `path`, a name the run made and could not remove for `error`, in
// the current scope's left(): for a name removed without a temporary_name.
void report_left(const std::string& path, int error);

// Removes `name` in `dir` if it still leads to the file or directory
// `device`/`inode`. Returns 0 when it was removed or no longer leads there
// (gone, or another file now), or the errno value of a look or a removal
// that failed, even when asked again: the name may still be there. Safe
// in a signal handler.
int remove_if_same(int dir, const char* name, dev_t device, ino_t inode, bool is_dir);
