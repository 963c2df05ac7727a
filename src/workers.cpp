#include "workers.hpp"

#include "stop_signals.hpp"
#include "wire.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <vector>

namespace {

// A worker: does the task of each index its parent sends, and sends back
// the result, until the parent closes the pipe or is gone.
[[noreturn]] void work(int jobs, int results, const pool_tasks& tasks) {
    for (;;) {
        std::uint64_t index = 0;
        if (!receive_number(jobs, index) || index >= tasks.count) ::_exit(0);
        const std::string result = tasks.run(static_cast<std::size_t>(index));
        // A parent that died reads nothing: the write fails instead of ending
        // the worker by SIGPIPE, which it would take for a crash.
        struct sigaction ignore {};
        struct sigaction previous {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &previous);
        const bool sent = send_message(results, result);
        ::sigaction(SIGPIPE, &previous, nullptr);
        if (!sent) ::_exit(0);
    }
}

constexpr std::size_t no_task = static_cast<std::size_t>(-1);

struct worker {
    pid_t pid = -1;      // -1 once reaped
    int jobs = -1;       // where the parent writes the indices; -1 once closed
    int results = -1;    // where it reads the results
    std::size_t task = no_task;  // the index of the task it does

    bool live() const { return pid > 0; }
    bool busy() const { return task != no_task; }
};

class pool {
public:
    pool(const pool_tasks& tasks, unsigned jobs)
        : tasks_(tasks), workers_(std::min<std::size_t>(jobs, tasks.count)) {}

    int run();

private:
    int start(worker& w);
    void hand_out();
    bool wait_once();
    void collect(worker& w);
    void stop();
    int reap(worker& w);

    const pool_tasks& tasks_;
    std::vector<worker> workers_;
    std::size_t next_ = 0;  // the next task to hand out
    bool stopping_ = false;
    int start_error_ = 0;   // why the last worker could not be started
};

// Starts a worker in `w`, which holds none. Returns 0 or an errno value.
int pool::start(worker& w) {
    int job[2];
    int result[2];
    if (::pipe(job) != 0) return errno;
    if (::pipe(result) != 0) {
        const int error = errno;
        ::close(job[0]);
        ::close(job[1]);
        return error;
    }
    for (const int fd : {job[0], job[1], result[0], result[1]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // What is buffered would be printed twice, once by the worker.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // A stop signal that arrives in the child before it has its own
    // dispositions back must not run the parent's handler there: held over
    // the fork, it is delivered to the parent, which sends it on.
    const sigset_t previous = hold_stop_signals();
    const pid_t pid = ::fork();
    if (pid == 0) {
        restore_start_dispositions();
        release_stop_signals(previous);
        ::close(job[1]);
        ::close(result[0]);
        for (worker& other : workers_) {
            close_fd(other.jobs);
            close_fd(other.results);
        }
        work(job[0], result[1], tasks_);
    }
    const int error = errno;
    release_stop_signals(previous);
    ::close(job[0]);
    ::close(result[1]);
    if (pid < 0) {
        ::close(job[1]);
        ::close(result[0]);
        return error;
    }
    w = worker{pid, job[1], result[0], no_task};
    return 0;
}

// Gives a task to every idle worker while there are tasks; a worker with
// nothing left is told so by the end of its pipe.
void pool::hand_out() {
    for (worker& w : workers_) {
        while (w.live() && !w.busy() && next_ < tasks_.count) {
            if (send_number(w.jobs, next_)) {
                w.task = next_++;
                continue;
            }
            // Gone between two tasks (killed from outside, or by a stop
            // signal that the parent is about to see): no task was lost.
            const int status = reap(w);
            if (WIFSIGNALED(status) && is_stop_signal(WTERMSIG(status))) request_stop(WTERMSIG(status));
            if (stop_requested() == 0) start_error_ = start(w);
        }
        if (w.live() && !w.busy()) close_fd(w.jobs);
    }
    // No worker could be started: what is left is lost, with the reason.
    if (std::none_of(workers_.begin(), workers_.end(), [](const worker& w) { return w.live(); }) &&
        stop_requested() == 0)
        for (; next_ < tasks_.count; ++next_) tasks_.lost(next_, -1, start_error_);
}

// Waits for a result, a worker's end or a stop, a quarter of a second at
// most. Returns false when no worker is busy: the run is over.
bool pool::wait_once() {
    std::vector<pollfd> waits;
    std::vector<worker*> waited;
    for (worker& w : workers_) {
        if (!w.busy()) continue;
        waits.push_back({w.results, POLLIN, 0});
        waited.push_back(&w);
    }
    if (waits.empty()) return false;
    if (stop_wake_fd() >= 0) waits.push_back({stop_wake_fd(), POLLIN, 0});
    const int ready = ::poll(waits.data(), waits.size(), 250);
    // The handler ran before poll returned: a worker that the same signal
    // ended is seen as stopped, not failed.
    if (stop_requested() != 0) stop();
    if (ready > 0) {
        drain_stop_wake();
        for (std::size_t i = 0; i < waited.size(); ++i)
            if (waits[i].revents != 0) collect(*waited[i]);
    }
    return true;
}

// Reads the result of the busy worker `w`, or learns that it ended.
void pool::collect(worker& w) {
    const std::size_t task = w.task;
    w.task = no_task;
    std::string result;
    // A worker held in the middle of a long result gives the read up at a stop.
    if (receive_message(w.results, result, [] { return stop_requested() != 0; })) {
        tasks_.done(task, result);
        return;
    }
    // Sent the stop, and SIGCONT, before it is waited for.
    if (stop_requested() != 0) stop();
    const int status = reap(w);
    if (WIFSIGNALED(status) && is_stop_signal(WTERMSIG(status))) {
        // Stopped, whichever stop signal came first: neither done nor lost.
        request_stop(WTERMSIG(status));
        stop();
        return;
    }
    tasks_.lost(task, status, 0);
    if (stop_requested() == 0 && next_ < tasks_.count) start_error_ = start(w);
}

// Closes the worker's pipes and waits for it to end. Returns its wait status.
int pool::reap(worker& w) {
    close_fd(w.jobs);
    close_fd(w.results);
    int status = 0;
    while (w.live() && ::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    w.pid = -1;
    return status;
}

// Sends the stop on to every worker, once.
void pool::stop() {
    if (stopping_) return;
    stopping_ = true;
    const int signal = stop_requested();
    for (worker& w : workers_) {
        if (w.live()) {
            ::kill(w.pid, signal);
            ::kill(w.pid, SIGCONT);
        }
        if (!w.busy()) close_fd(w.jobs);
    }
}

int pool::run() {
    if (tasks_.count == 0) return stop_requested();
    for (worker& w : workers_)
        if ((start_error_ = start(w)) != 0) break;
    tasks_.waiting();
    for (;;) {
        if (stop_requested() != 0)
            stop();
        else
            hand_out();
        if (!wait_once()) break;
        tasks_.waiting();
    }
    for (worker& w : workers_) reap(w);
    return stop_requested();
}

}  // namespace

int run_pool(const pool_tasks& tasks, unsigned jobs) {
    pool workers(tasks, jobs);
    return workers.run();
}
