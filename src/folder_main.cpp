// kelvane-folder: converts every PIC picture in folders, and pictures named,
// each as `kelvane --input PICTURE` converts it, several at once.
//
// Each picture that fails prints one line on standard output, its name and
// kelvane's message; the last line counts what was converted, what failed
// and what was skipped. The status is 0 when every picture converted, 1
// otherwise; a run stopped by SIGINT, SIGTERM or SIGHUP ends by that signal,
// its summary saying so and how many pictures were not converted.
//
// The pool (workers.hpp) knows nothing of pictures: this file gives it the
// task (convert_listed, in a worker) and takes each result to the report.

#include "convert.hpp"
#include "file_util.hpp"
#include "folder_task.hpp"
#include "mirror.hpp"
#include "picture_list.hpp"
#include "progress.hpp"
#include "stop_signals.hpp"
#include "workers.hpp"

#include <boost/program_options.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace po = boost::program_options;

namespace {

const char* const help_text = R"(Usage: kelvane-folder [OPTIONS] PATH...
Converts every PIC picture in each folder PATH, subfolders too, and each
other PATH, into a 24-bit TGA file beside it (PICTURE.tga), exactly as
kelvane --input PICTURE does. In a folder, the pictures are the files whose
names end in .pic, in any case.

Options:
  -j N, --jobs N         convert N pictures at once, at most 256 (default:
                         the number of processors)
  -u, --update           skip a picture whose .tga exists and is newer than
                         the .pic
  -q, --quiet            no progress line on the terminal
  -T FILE, --files-from FILE
                         also take the pictures named in FILE, one per line
                         ("-": standard input)
  -0, --null             names in --files-from are separated by NUL bytes,
                         not newlines (only with --files-from)
      --into DIR         write each .tga under DIR, not beside its picture:
                         a folder's pictures by their path below it, other
                         pictures by their name as given (without a leading
                         /); folders are made as needed
  -h, --help             print this help and exit

Each picture that fails is named on one line of standard output, with the
reason; the last line counts the pictures converted, failed and skipped.
The status is 0 when every picture converted, 1 otherwise; a run stopped
by SIGINT, SIGTERM or SIGHUP ends by that signal.
)";

// The most workers a run starts: more than enough to keep any machine's
// disks busy, few enough that a mistyped -j does not fill the process table.
constexpr unsigned most_jobs = 256;

struct usage_error {
    std::string message;
};

struct options {
    unsigned jobs = 1;
    task_options task;
    bool quiet = false;
    bool help = false;
    bool null = false;
    std::string files_from;  // "" when not given
    bool has_files_from = false;
    std::string into;  // "" when not given
    std::vector<std::string> paths;
};

unsigned parse_jobs(const std::string& text) {
    unsigned value = 0;
    const char* const end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end || value == 0 || value > most_jobs)
        throw usage_error{"the number of jobs must be a whole number from 1 to " + std::to_string(most_jobs) +
                          ", not '" + visible(text) + "'"};
    return value;
}

options parse(int argc, char* argv[]) {
    po::options_description described;
    described.add_options()
        ("jobs,j", po::value<std::string>())
        ("update,u", po::bool_switch())
        ("quiet,q", po::bool_switch())
        ("files-from,T", po::value<std::string>())
        ("null,0", po::bool_switch())
        ("into", po::value<std::string>())
        ("help,h", po::bool_switch())
        ("path", po::value<std::vector<std::string>>());
    po::positional_options_description positional;
    positional.add("path", -1);

    po::variables_map arguments;
    try {
        po::store(po::command_line_parser(argc, argv).options(described).positional(positional).run(), arguments);
        po::notify(arguments);
    } catch (const po::error& error) {
        throw usage_error{visible(error.what())};
    }
    options chosen;
    chosen.help = arguments["help"].as<bool>();
    if (chosen.help) return chosen;
    const unsigned processors = std::thread::hardware_concurrency();
    chosen.jobs = arguments.count("jobs") != 0 ? parse_jobs(arguments["jobs"].as<std::string>())
                                               : std::clamp(processors, 1U, most_jobs);
    chosen.task.update = arguments["update"].as<bool>();
    chosen.quiet = arguments["quiet"].as<bool>();
    chosen.null = arguments["null"].as<bool>();
    chosen.has_files_from = arguments.count("files-from") != 0;
    if (chosen.has_files_from) chosen.files_from = arguments["files-from"].as<std::string>();
    if (arguments.count("into") != 0) {
        chosen.into = arguments["into"].as<std::string>();
        if (chosen.into.empty()) throw usage_error{"the folder given to --into has no name"};
    }
    if (arguments.count("path") != 0) chosen.paths = arguments["path"].as<std::vector<std::string>>();
    if (chosen.paths.empty() && !chosen.has_files_from) throw usage_error{"no folder or picture given"};
    if (chosen.null && !chosen.has_files_from) throw usage_error{"option '--null' needs '--files-from'"};
    return chosen;
}

// Reads the whole of `fd` into `text`, until its end or a stop. Returns 0,
// or the errno value of the read that failed.
int read_until_stopped(int fd, std::string& text) {
    char buffer[65536];
    const give_up_check stopped = [] { return stop_requested() != 0; };
    for (;;) {
        if (stopped()) return 0;
        std::size_t got = 0;
        const int error = read_in_full(fd, buffer, sizeof buffer, got, stopped);
        text.append(buffer, got);
        if (error == EINTR) return 0;
        if (error != 0 || got < sizeof buffer) return error;
    }
}

// The names of a --files-from list; after a stop, the whole names read so
// far. Returns 0 or the errno value that stopped the reading.
int read_list(const options& chosen, std::vector<std::string>& names) {
    const bool standard_input = chosen.files_from == "-";
    const int fd = standard_input ? STDIN_FILENO : ::open(chosen.files_from.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    std::string text;
    const int error = read_until_stopped(fd, text);
    if (!standard_input) ::close(fd);
    const char separator = chosen.null ? '\0' : '\n';
    if (stop_requested() != 0) text.erase(text.find_last_of(separator) + 1);  // npos + 1 is 0
    if (error == 0) names = split_names(text, separator);
    return error;
}

// Standard output, written a line at a time by write(2). A write that fails
// is remembered, for the status, and nothing more is written; after a stop,
// a line that cannot be written at once is abandoned with the rest.
class report_output {
public:
    void line(const std::string& text) {
        if (error_ != 0 || abandoned_) return;
        const int error = abandon() ? EINTR : write_in_full(STDOUT_FILENO, text.data(), text.size(), nullptr, abandon);
        if (error == EINTR)
            abandoned_ = true;
        else
            error_ = error;
    }

    // The errno value of the write that failed, or 0.
    int error() const { return error_; }

private:
    // After a stop, a line is abandoned where standard output cannot take
    // more at once (an error can: the write says which).
    static bool abandon() {
        pollfd out{STDOUT_FILENO, POLLOUT, 0};
        return stop_requested() != 0 && ::poll(&out, 1, 0) != 1;
    }

    int error_ = 0;
    bool abandoned_ = false;
};

const char* signal_name(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

// Prints the failure lines and draws the progress around them.
class report {
public:
    report(std::size_t total, bool quiet, std::size_t failed_folders)
        : progress_(!quiet, total), total_(total), failed_(failed_folders) {}

    void finished(const std::string& picture, outcome result, const std::string& message) {
        ++done_;
        if (result == outcome::converted) ++converted_;
        if (result == outcome::skipped) ++skipped_;
        if (result == outcome::failed) {
            ++failed_;
            progress_.erase();
            out_.line(visible(picture) + ": " + message + "\n");
        }
        progress_.update(done_, failed_, skipped_);
    }

    void waiting() { progress_.update(done_, failed_, skipped_); }

    void folder_unreadable(const unreadable_folder& folder) {
        out_.line(visible(folder.name) + ": The folder cannot be read: " + std::strerror(folder.error) + "\n");
    }

    // The last line; `found` is false when there was nothing at all. After
    // a stop it starts a line of its own, the terminal having echoed ^C.
    void summary(bool found, int stopped_by) {
        progress_.erase();
        std::string text = std::to_string(converted_) + " converted, " + std::to_string(failed_) + " failed, " +
                           std::to_string(skipped_) + " skipped";
        if (stopped_by != 0) {
            if (::isatty(STDOUT_FILENO) == 1) {
                out_.line("\n");
            } else if (::isatty(STDERR_FILENO) == 1) {
                [[maybe_unused]] const ssize_t wrote = ::write(STDERR_FILENO, "\n", 1);
            }
            text = std::string("Stopped by ") + signal_name(stopped_by) + ": " + text + ", " +
                   std::to_string(total_ - done_) + " not converted";
        } else if (!found) {
            text = "No pictures found: " + text;
        }
        out_.line(text + "\n");
    }

    std::size_t failed() const { return failed_; }
    int output_error() const { return out_.error(); }

private:
    report_output out_;
    progress_line progress_;
    std::size_t total_;
    std::size_t done_ = 0;
    std::size_t converted_ = 0;
    std::size_t failed_ = 0;
    std::size_t skipped_ = 0;
};

std::string ended_text(int status, int start_error) {
    if (start_error != 0) return std::string("Cannot start a worker process: ") + std::strerror(start_error);
    if (WIFSIGNALED(status)) return "The conversion was stopped by signal " + std::to_string(WTERMSIG(status));
    return "The conversion ended without a result (status " + std::to_string(WEXITSTATUS(status)) + ")";
}

// Converts the pictures in workers: in each, convert_listed, whose outcome
// travels as the first byte of the result, before the message.
int convert_all(const std::vector<listed_picture>& pictures, const options& chosen, report& events) {
    pool_tasks tasks;
    tasks.count = pictures.size();
    tasks.run = [&](std::size_t index) {
        std::string message;
        const outcome result = convert_listed(pictures[index], chosen.task, message);
        return static_cast<char>('0' + static_cast<int>(result)) + message;
    };
    tasks.done = [&](std::size_t index, const std::string& result) {
        const int code = result.empty() ? -1 : result[0] - '0';
        const outcome known = code == static_cast<int>(outcome::converted) ? outcome::converted
                              : code == static_cast<int>(outcome::skipped) ? outcome::skipped
                                                                           : outcome::failed;
        events.finished(pictures[index].name, known, result.empty() ? std::string() : result.substr(1));
    };
    tasks.lost = [&](std::size_t index, int status, int start_error) {
        events.finished(pictures[index].name, outcome::failed, ended_text(status, start_error));
    };
    tasks.waiting = [&] { events.waiting(); };
    return run_pool(tasks, chosen.jobs);
}

int run(int argc, char* argv[]) {
    options chosen;
    try {
        chosen = parse(argc, argv);
    } catch (const usage_error& error) {
        std::cerr << "kelvane-folder: " << error.message << "\nTry 'kelvane-folder --help'." << std::endl;
        return 1;
    }
    if (chosen.help) {
        std::cout << help_text << std::flush;
        return 0;
    }

    // From here on a stop signal ends the run with its summary.
    install_stop_handlers();
    std::vector<std::string> listed;
    if (chosen.has_files_from) {
        if (const int error = read_list(chosen, listed); error != 0) {
            std::cerr << "kelvane-folder: The list " << visible(chosen.files_from)
                      << " cannot be read: " << std::strerror(error) << std::endl;
            return 1;
        }
    }
    mirror into;
    if (!chosen.into.empty()) {
        if (const int error = into.open_into(chosen.into); error != 0) {
            std::cerr << "kelvane-folder: The folder " << visible(chosen.into)
                      << " given to --into cannot be opened: " << std::strerror(error) << std::endl;
            return 1;
        }
        chosen.task.into = &into;
    }
    picture_list list;
    for (const std::string& path : chosen.paths)
        if (stop_requested() == 0 && !list.add_folder(path)) list.add_name(path);
    for (const std::string& name : listed) list.add_name(name);
    listed = {};
    if (!chosen.into.empty()) into.plan(list.pictures());

    report events(list.pictures().size(), chosen.quiet, list.unreadable().size());
    chosen.task.walk = &list;
    for (const unreadable_folder& folder : list.unreadable()) events.folder_unreadable(folder);
    if (stop_requested() == 0) convert_all(list.pictures(), chosen, events);
    const int stopped_by = stop_requested();
    events.summary(!list.pictures().empty() || !list.unreadable().empty(), stopped_by);
    if (stopped_by != 0) end_by_signal(stopped_by);
    restore_start_dispositions();
    if (const int error = events.output_error(); error != 0) {
        std::cerr << "kelvane-folder: The report cannot be written: " << std::strerror(error) << std::endl;
        return 1;
    }
    return events.failed() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    keep_standard_descriptors_open();
    remember_start_dispositions();
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cout << "kelvane-folder: " << visible(error.what()) << std::endl;
        return 1;
    } catch (...) {
        std::cout << "kelvane-folder: Unexpected error" << std::endl;
        return 1;
    }
}
