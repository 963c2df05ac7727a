#pragma once

// kelvane-folder's workers: the pictures are converted by worker processes,
// never by the program's first process, because the output step changes
// process-wide state (signal handlers, the umask, the working directory).
// The first process, the parent, hands out one picture at a time to each
// worker over a pipe and reads the results in the order they come.
//
// Signals. Each worker starts with the dispositions the program found at
// its start (a signal ignored under nohup stays ignored), so that the
// output step installs its cleanup handler in the worker as it does in
// kelvane. SIGINT, SIGTERM and SIGHUP, where the program found them at their
// default action, make the parent stop handing out work, send the same
// signal to every worker (Ctrl-C reaches them already; kill reaches the
// parent alone), and wait for them all; convert_all then returns the
// signal, for the caller to print what was done and end by it. A worker
// that this signal ended was stopped, not failed: its picture is neither.
// A worker that dies otherwise (a crash, SIGKILL from outside) fails its
// picture, and another worker takes its place. A worker whose parent died
// stops after its picture: the next read of its pipe finds the end of it.

#include "folder_task.hpp"

#include <cstddef>
#include <string>
#include <vector>

// Notes the disposition of every signal, for workers to start with. To be
// called first thing in main, before the program changes any.
void remember_start_dispositions();

class conversion_events {
public:
    virtual ~conversion_events() = default;
    // A picture is done; `message` is what kelvane would print for it.
    virtual void finished(const std::string& picture, outcome result, const std::string& message) = 0;
    // Called after each wait, and at least four times a second.
    virtual void waiting() = 0;
};

struct conversion_options {
    unsigned jobs = 1;    // workers at most; as many as there are pictures, when fewer
    task_options task;
};

// Converts every picture of `pictures`, each by convert_listed, and
// reports each to `events` as it finishes. Returns 0, or the signal that
// stopped the run; the pictures not reported were not converted.
int convert_all(const std::vector<listed_picture>& pictures, const conversion_options& options,
                conversion_events& events);

// Ends the process by `signal`, with its default action.
[[noreturn]] void end_by_signal(int signal);
