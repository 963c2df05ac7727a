#pragma once

// The signals that stop a kelvane-folder run: SIGINT, SIGTERM and SIGHUP.
// One place installs what the run needs at its start and puts back what it
// found at its end; everything else only asks whether a stop was requested.
//
// Installed (install_stop_handlers), each stop signal the program found at
// its default action gets a handler that notes the first one and wakes the
// pool; a signal ignored at the start (nohup, a background job) stays
// ignored. The handler does not restart what it interrupts: a write of the
// report blocked on a pipe nobody reads returns, and the run ends. SIGPIPE
// is ignored (a reader of standard output that left, or a worker that died,
// must not end the run) and SIGCHLD is put back to its default action (with
// it ignored, the kernel would reap the workers and their statuses would be
// lost). Workers start with the dispositions found at the start.

#include <csignal>

// Notes the disposition of every signal the run changes. To be called first
// thing in main, before the program changes any.
void remember_start_dispositions();

// Installs the run's dispositions and the stop handler. Later calls do nothing.
void install_stop_handlers();

// Puts back the dispositions found at the start: in a worker right after
// fork, and in the program before it ends.
void restore_start_dispositions();

// The first stop signal received since install_stop_handlers, or 0.
int stop_requested();

// Stops the run as if `signal` had been received, unless one was already.
void request_stop(int signal);

// Whether `signal` is one of the stop signals.
bool is_stop_signal(int signal);

// A descriptor that becomes readable when a stop is requested (-1 if none
// could be made; the pool then wakes four times a second anyway), and
// emptying it once seen.
int stop_wake_fd();
void drain_stop_wake();

// Holds the stop signals (a fork in between must not run the handler in the
// child), and releases them: `previous` is the mask to put back.
sigset_t hold_stop_signals();
void release_stop_signals(const sigset_t& previous);

// Ends the process by `signal`, with its default action.
[[noreturn]] void end_by_signal(int signal);
