#include "workers.hpp"


#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>

namespace {

// The signals that stop a run, and every signal whose disposition the
// parent changes (it ignores SIGPIPE: a worker that died, or a reader of
// standard output that left, must not end it).
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int changed_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
struct sigaction at_start[std::size(changed_signals)];

volatile sig_atomic_t stop_signal = 0;
int wake_read = -1;
int wake_write = -1;

extern "C" void note_stop(int number) {
    const int saved = errno;
    if (stop_signal == 0) stop_signal = number;
    const char byte = 0;
    [[maybe_unused]] const ssize_t wrote = ::write(wake_write, &byte, 1);  // a full pipe already wakes the parent
    errno = saved;
}

bool read_exactly(int fd, void* data, std::size_t size) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, at, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_exactly(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t wrote = ::write(fd, at, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        at += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// What a worker sends back for each picture, followed by the message.
struct result_header {
    std::uint32_t result = 0;  // an outcome
    std::uint32_t unused = 0;
    std::uint64_t length = 0;  // bytes of the message
};

// The longest message a worker may send: a few names of at most PATH_MAX
// bytes each, and some words.
constexpr std::uint64_t longest_message = 1 << 20;

// A worker: converts the picture of each index its parent sends, and sends
// back the outcome, until the parent closes the pipe or is gone.
[[noreturn]] void work(int jobs, int results, const std::vector<listed_picture>& pictures, const task_options& options) {
    for (;;) {
        std::uint64_t index = 0;
        if (!read_exactly(jobs, &index, sizeof index) || index >= pictures.size()) ::_exit(0);
        std::string message;
        const outcome result = convert_listed(pictures[index], options, message);
        if (message.size() > longest_message) message.resize(longest_message);
        const result_header header{static_cast<std::uint32_t>(result), 0, message.size()};
        // A parent that died reads nothing: the write fails instead of ending
        // the worker by SIGPIPE, which it would take for a crash.
        struct sigaction ignore {};
        struct sigaction previous {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &previous);
        const bool sent = write_exactly(results, &header, sizeof header) &&
                          write_exactly(results, message.data(), message.size());
        ::sigaction(SIGPIPE, &previous, nullptr);
        if (!sent) ::_exit(0);
    }
}

std::string ended_text(int status) {
    if (WIFSIGNALED(status)) return "The conversion was stopped by signal " + std::to_string(WTERMSIG(status));
    return "The conversion ended without a result (status " + std::to_string(WEXITSTATUS(status)) + ")";
}

constexpr std::size_t no_picture = static_cast<std::size_t>(-1);

struct worker {
    pid_t pid = -1;      // -1 once reaped
    int jobs = -1;       // where the parent writes the indices; -1 once closed
    int results = -1;    // where it reads the outcomes
    std::size_t picture = no_picture;  // the index of the picture it converts

    bool busy() const { return picture != no_picture; }
};

class pool {
public:
    pool(const std::vector<listed_picture>& pictures, const conversion_options& options, conversion_events& events)
        : pictures_(pictures), options_(options), events_(events) {}

    int run();

private:
    int start(worker& w);
    bool hand_out(worker& w);
    void collect(worker& w);
    void stop();
    int reap(worker& w);
    std::size_t live() const;

    const std::vector<listed_picture>& pictures_;
    const conversion_options options_;
    conversion_events& events_;
    std::vector<worker> workers_;
    std::size_t next_ = 0;  // the next picture to hand out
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
    sigset_t stops;
    sigset_t previous;
    sigemptyset(&stops);
    for (const int number : stop_signals) sigaddset(&stops, number);
    ::sigprocmask(SIG_BLOCK, &stops, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (std::size_t i = 0; i < std::size(changed_signals); ++i) ::sigaction(changed_signals[i], &at_start[i], nullptr);
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::close(wake_read);
        ::close(wake_write);
        ::close(job[1]);
        ::close(result[0]);
        for (worker& other : workers_) {
            if (other.jobs >= 0) ::close(other.jobs);
            if (other.results >= 0) ::close(other.results);
        }
        work(job[0], result[1], pictures_, options_.task);
    }
    const int error = errno;
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    ::close(job[0]);
    ::close(result[1]);
    if (pid < 0) {
        ::close(job[1]);
        ::close(result[0]);
        return error;
    }
    w = worker{pid, job[1], result[0], no_picture};
    return 0;
}

// Sends the next picture to the idle worker `w`. Returns false when the
// worker is gone: it is then reaped and, unless no other can be started,
// replaced.
bool pool::hand_out(worker& w) {
    const std::uint64_t index = next_;
    if (write_exactly(w.jobs, &index, sizeof index)) {
        w.picture = next_++;
        return true;
    }
    // Gone between two pictures (killed from outside, or by a stop signal
    // that the parent is about to see): no picture was lost.
    reap(w);
    if (stop_signal == 0) start_error_ = start(w);
    return false;
}

// Reads the outcome of the busy worker `w`, or learns that it died.
void pool::collect(worker& w) {
    const std::size_t picture = w.picture;
    result_header header;
    std::string message;
    if (read_exactly(w.results, &header, sizeof header) && header.length <= longest_message) {
        message.resize(header.length);
        if (read_exactly(w.results, message.data(), message.size())) {
            w.picture = no_picture;
            events_.finished(pictures_[picture].name, static_cast<outcome>(header.result), message);
            return;
        }
    }
    w.picture = no_picture;
    const int status = reap(w);
    // Stopped with the parent: neither converted nor failed.
    if (!(stopping_ && WIFSIGNALED(status) && WTERMSIG(status) == stop_signal))
        events_.finished(pictures_[picture].name, outcome::failed, ended_text(status));
    if (stop_signal == 0 && next_ < pictures_.size()) start_error_ = start(w);
}

// Closes the worker's pipes and waits for it to end. Returns its wait status.
int pool::reap(worker& w) {
    close_fd(w.jobs);
    close_fd(w.results);
    int status = 0;
    while (w.pid > 0 && ::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    w.pid = -1;
    return status;
}

void pool::stop() {
    stopping_ = true;
    for (worker& w : workers_) {
        if (w.pid > 0) ::kill(w.pid, stop_signal);
        if (!w.busy()) close_fd(w.jobs);
    }
}

std::size_t pool::live() const {
    return static_cast<std::size_t>(std::count_if(workers_.begin(), workers_.end(), [](const worker& w) { return w.pid > 0; }));
}

int pool::run() {
    if (pictures_.empty()) return 0;
    int wake[2];
    if (::pipe(wake) == 0) {
        wake_read = wake[0];
        wake_write = wake[1];
        for (const int fd : wake) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        struct sigaction action {};
        action.sa_handler = note_stop;
        sigfillset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int number : stop_signals) {
            struct sigaction now {};
            // Ignored at the start (nohup, a background job): stays ignored, for the workers too.
            if (::sigaction(number, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) ::sigaction(number, &action, nullptr);
        }
    }

    workers_.resize(std::min<std::size_t>(options_.jobs, pictures_.size()));
    for (worker& w : workers_)
        if ((start_error_ = start(w)) != 0) break;

    std::vector<pollfd> waits;
    std::vector<worker*> waited;
    events_.waiting();
    for (;;) {
        if (stop_signal != 0 && !stopping_) stop();
        if (!stopping_) {
            for (worker& w : workers_) {
                while (w.pid > 0 && !w.busy() && next_ < pictures_.size()) hand_out(w);
                // Nothing left for it: the end of its pipe ends it.
                if (w.pid > 0 && !w.busy()) close_fd(w.jobs);
            }
            // No worker could be started: what is left fails, with the reason.
            if (live() == 0 && stop_signal == 0)
                for (; next_ < pictures_.size(); ++next_)
                    events_.finished(pictures_[next_].name, outcome::failed,
                                     std::string("Cannot start a worker process: ") + std::strerror(start_error_));
        }
        waits.clear();
        waited.clear();
        for (worker& w : workers_) {
            if (!w.busy()) continue;
            waits.push_back({w.results, POLLIN, 0});
            waited.push_back(&w);
        }
        if (waits.empty()) break;
        if (wake_read >= 0) waits.push_back({wake_read, POLLIN, 0});
        const int ready = ::poll(waits.data(), waits.size(), 250);
        // The handler ran before poll returned: a worker that the same
        // signal ended is seen as stopped, not failed.
        if (stop_signal != 0 && !stopping_) stop();
        if (ready > 0) {
            char drained[64];
            if (wake_read >= 0 && waits.back().revents != 0)
                while (::read(wake_read, drained, sizeof drained) > 0) {
                }
            for (std::size_t i = 0; i < waited.size(); ++i)
                if (waits[i].revents != 0) collect(*waited[i]);
        }
        events_.waiting();
    }
    for (worker& w : workers_) reap(w);
    return stop_signal;
}

}  // namespace

void remember_start_dispositions() {
    for (std::size_t i = 0; i < std::size(changed_signals); ++i) ::sigaction(changed_signals[i], nullptr, &at_start[i]);
}

int convert_all(const std::vector<listed_picture>& pictures, const conversion_options& options,
                conversion_events& events) {
    pool workers(pictures, options, events);
    return workers.run();
}

void end_by_signal(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}
