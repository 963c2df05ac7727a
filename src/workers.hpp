#pragma once

// kelvane-folder's pool of worker processes. The tasks are done by worker
// processes, never by the program's first process (a picture's output step
// changes process-wide state: signal handlers, the umask, the working
// directory). The first process, the parent, hands out one task index at a
// time to each worker over a pipe and reads the results in the order they
// come. The pool knows nothing of what a task is: the caller gives it a
// function to do one in a worker, and functions to take its result.
//
// Stops (see stop_signals.hpp, installed by the caller). When a stop is
// requested the parent stops handing out work, sends the stop signal on to
// every worker (Ctrl-C reaches them already; kill reaches the parent alone)
// followed by SIGCONT (a worker someone stopped would never end), and
// waits for them all. A worker that a stop signal ended was stopped, not
// failed: its task is neither done nor lost. A worker ended by a stop
// signal while the parent had none (sent to it alone, or seen before the
// parent's own) stops the run by that signal. A worker that dies otherwise
// (a crash, SIGKILL from outside) loses its task, and another worker takes
// its place. A worker whose parent died stops after its task: the next read
// of its pipe finds the end of it.

#include <cstddef>
#include <functional>
#include <string>

struct pool_tasks {
    std::size_t count = 0;
    // In a worker: does task `index`; returns what the parent is sent back.
    std::function<std::string(std::size_t index)> run;
    // In the parent: task `index` was done, with `result`.
    std::function<void(std::size_t index, const std::string& result)> done;
    // In the parent: task `index` has no result. Its worker ended with the
    // wait status `status`, or, when `start_error` is not 0, no worker could
    // be started to do it (an errno value).
    std::function<void(std::size_t index, int status, int start_error)> lost;
    // In the parent: after each wait, and at least four times a second.
    std::function<void()> waiting;
};

// Does every task with at most `jobs` workers (never more than there are
// tasks). Returns 0, or the signal that stopped the run; the tasks neither
// done nor lost were not done.
int run_pool(const pool_tasks& tasks, unsigned jobs);
