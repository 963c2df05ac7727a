/*
 * Keeps the run's signal state in file-scope variables: the dispositions found at the start,
 * whether the handlers are installed, the first stop signal noted, and the two ends of a
 * nonblocking self-pipe. remember_start_dispositions must run before install_stop_handlers, since
 * installing skips any stop signal not found at its default action. note_stop records the signal
 * and writes one byte, so a poll on stop_wake_fd returns. restore_start_dispositions puts back
 * what was saved and closes the pipe.
 */
#include "stop_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
// Every signal whose disposition the run changes.
constexpr int changed_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD};
// at_start[i] holds the disposition of changed_signals[i]; installing and restoring rely on that
// shared index.
struct sigaction at_start[std::size(changed_signals)];
bool installed = false;

volatile sig_atomic_t first_stop = 0;
int wake_read = -1;
int wake_write = -1;

void wake() {
    const char byte = 0;
    [[maybe_unused]] const ssize_t wrote = ::write(wake_write, &byte, 1);  // a full pipe already wakes the pool
}

extern "C" void note_stop(int number) {
    // The write in wake can change errno under the code the signal interrupted.
    const int saved = errno;
    // Only the first is kept: SIGTERM after SIGINT leaves SIGINT.
    if (first_stop == 0) first_stop = number;
    wake();
    errno = saved;
}

void make_wake_pipe() {
    int ends[2];
    if (::pipe(ends) != 0) return;
    wake_read = ends[0];
    wake_write = ends[1];
    // Nonblocking, so the handler never blocks on a full pipe and the drain loop ends once it is
    // empty.
    for (const int fd : ends) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
}

void set_disposition(int number, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    // A full mask keeps other signals from interrupting note_stop while it runs.
    sigfillset(&action.sa_mask);
    action.sa_flags = flags;
    ::sigaction(number, &action, nullptr);
}

}  // namespace

void remember_start_dispositions() {
    for (std::size_t i = 0; i < std::size(changed_signals); ++i) ::sigaction(changed_signals[i], nullptr, &at_start[i]);
}

void install_stop_handlers() {
    if (installed) return;
    installed = true;
    make_wake_pipe();
    for (std::size_t i = 0; i < std::size(changed_signals); ++i) {
        const int number = changed_signals[i];
        if (number == SIGPIPE) {
            set_disposition(number, SIG_IGN, 0);
        } else if (number == SIGCHLD) {
            set_disposition(number, SIG_DFL, 0);
        } else if (at_start[i].sa_handler == SIG_DFL) {
            // No SA_RESTART: a blocked write or read returns to be given up.
            set_disposition(number, note_stop, 0);
        }
    }
}

void restore_start_dispositions() {
    for (std::size_t i = 0; i < std::size(changed_signals); ++i) ::sigaction(changed_signals[i], &at_start[i], nullptr);
    for (int* fd : {&wake_read, &wake_write}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    installed = false;
}

int stop_requested() { return first_stop; }

void request_stop(int signal) {
    if (first_stop == 0) first_stop = signal;
    if (wake_write >= 0) wake();
}

bool is_stop_signal(int signal) {
    for (const int number : stop_signals)
        if (number == signal) return true;
    return false;
}

int stop_wake_fd() { return wake_read; }

void drain_stop_wake() {
    char drained[64];
    while (wake_read >= 0 && ::read(wake_read, drained, sizeof drained) > 0) {
    }
}

sigset_t hold_stop_signals() {
    sigset_t stops;
    sigset_t previous;
    sigemptyset(&stops);
    for (const int number : stop_signals) sigaddset(&stops, number);
    ::sigprocmask(SIG_BLOCK, &stops, &previous);
    return previous;
}

void release_stop_signals(const sigset_t& previous) { ::sigprocmask(SIG_SETMASK, &previous, nullptr); }

void end_by_signal(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(signal, &action, nullptr);
    // Unblocked since hold_stop_signals may be holding it; raise then ends the process by the
    // default action, and exit status 128 + signal (130 for SIGINT) is reached only if it does
    // not.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}
