// kelvane-folder: converts every PIC picture in folders, and pictures named,
// each as `kelvane --input PICTURE` converts it, several at once.
//
// Each picture that fails prints one line on standard output, its name and
// kelvane's message; the last line counts what was converted, what failed
// and what was skipped. The status is 0 when every picture converted, 1
// otherwise; a run stopped by SIGINT, SIGTERM or SIGHUP ends by that signal.

#include "convert.hpp"
#include "file_util.hpp"
#include "mirror.hpp"
#include "picture_list.hpp"
#include "progress.hpp"
#include "workers.hpp"

#include <boost/program_options.hpp>

#include <fcntl.h>
#include <unistd.h>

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
  -j N, --jobs N         convert N pictures at once (default: the number of
                         processors)
  -u, --update           skip a picture whose .tga exists and is newer than
                         the .pic
  -q, --quiet            no progress line on the terminal
  -T FILE, --files-from FILE
                         also take the pictures named in FILE, one per line
                         ("-": standard input)
  -0, --null             names in --files-from are separated by NUL bytes,
                         not newlines
      --into DIR         write each .tga under DIR, not beside its picture:
                         a folder's pictures by their path below it, other
                         pictures by their name as given (without a leading
                         /); folders are made as needed
  -h, --help             print this help and exit

Each picture that fails is named on one line of standard output, with the
reason; the last line counts the pictures converted, failed and skipped.
The status is 0 when every picture converted, 1 otherwise.
)";

struct usage_error {
    std::string message;
};

struct options {
    conversion_options conversion;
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
    if (text.empty() || error != std::errc() || at != end || value == 0)
        throw usage_error{"the number of jobs must be a whole number of at least 1, not '" + visible(text) + "'"};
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
    chosen.conversion.jobs = arguments.count("jobs") != 0 ? parse_jobs(arguments["jobs"].as<std::string>())
                                                          : processors > 0 ? processors : 1;
    chosen.conversion.task.update = arguments["update"].as<bool>();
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
    return chosen;
}

// The names of a --files-from list. Returns 0 or the errno value that
// stopped the reading.
int read_list(const options& chosen, std::vector<std::string>& names) {
    const bool standard_input = chosen.files_from == "-";
    const int fd = standard_input ? STDIN_FILENO : ::open(chosen.files_from.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    std::string text;
    const int error = read_all(fd, text);
    if (!standard_input) ::close(fd);
    if (error == 0) names = split_names(text, chosen.null ? '\0' : '\n');
    return error;
}

// Prints the failure lines and draws the progress around them.
class report : public conversion_events {
public:
    report(std::size_t total, bool quiet, std::size_t failed_folders)
        : progress_(!quiet, total), failed_(failed_folders) {}

    void finished(const std::string& picture, outcome result, const std::string& message) override {
        ++done_;
        if (result == outcome::converted) ++converted_;
        if (result == outcome::skipped) ++skipped_;
        if (result == outcome::failed) {
            ++failed_;
            progress_.erase();
            std::cout << visible(picture) << ": " << message << std::endl;
        }
        progress_.update(done_, failed_);
    }

    void waiting() override { progress_.update(done_, failed_); }

    // The last line; `found` is false when there was nothing at all.
    void summary(bool found) {
        progress_.erase();
        std::cout << (found ? "" : "No pictures found: ") << converted_ << " converted, " << failed_ << " failed, "
                  << skipped_ << " skipped" << std::endl;
    }

    std::size_t failed() const { return failed_; }

private:
    progress_line progress_;
    std::size_t done_ = 0;
    std::size_t converted_ = 0;
    std::size_t failed_ = 0;
    std::size_t skipped_ = 0;
};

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
        if (const int error = into.open(chosen.into); error != 0) {
            std::cerr << "kelvane-folder: The folder " << visible(chosen.into)
                      << " given to --into cannot be opened: " << std::strerror(error) << std::endl;
            return 1;
        }
        chosen.conversion.task.into = &into;
    }
    picture_list list;
    for (const std::string& path : chosen.paths)
        if (!list.add_folder(path)) list.add_name(path);
    for (const std::string& name : listed) list.add_name(name);
    listed = {};
    if (!chosen.into.empty()) into.plan(list.pictures());

    for (const unreadable_folder& folder : list.unreadable())
        std::cout << visible(folder.name) << ": The folder cannot be read: " << std::strerror(folder.error) << '\n';
    report events(list.pictures().size(), chosen.quiet, list.unreadable().size());
    chosen.conversion.task.walk = &list;
    const int stopped_by = convert_all(list.pictures(), chosen.conversion, events);
    events.summary(!list.pictures().empty() || !list.unreadable().empty());
    if (stopped_by != 0) end_by_signal(stopped_by);
    return events.failed() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    keep_standard_descriptors_open();
    remember_start_dispositions();
    // A reader of standard output that has gone away must not end the run
    // by SIGPIPE: the workers finish, and the status says what happened.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cout << "kelvane-folder: " << visible(error.what()) << std::endl;
        return 1;
    }
}
