#include "folder_task.hpp"

#include "convert.hpp"
#include "mirror.hpp"
#include "platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <exception>

namespace {

// As make judges: strictly newer, to the nanosecond.
bool newer(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

bool up_to_date(const file_ref& picture, const file_ref& output) {
    struct stat input {};
    struct stat made {};
    return ::fstatat(picture.dir, picture.path.c_str(), &input, 0) == 0 &&
           ::fstatat(output.dir, output.path.c_str(), &made, 0) == 0 && newer(platform::modified_time(made), platform::modified_time(input));
}

bool is_file(int fd, const file_identity& file) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && same_file(info, file);
}

// The errno value that stands for a folder that is not the one the walk
// found any more.
constexpr int folder_changed = ESTALE;

// `error`, from opening a folder the walk went through, as a change: a
// link, a file or nothing where the walk found that folder.
int as_change(int error) {
    return error == ELOOP || error == ENOTDIR || error == ENOENT ? folder_changed : error;
}

// The root folder a worker opened last, kept open for the pictures that
// follow; opened again by its name, as the walk opened it, and checked to
// be the folder the walk opened.
struct {
    std::size_t index = listed_picture::not_walked;
    descriptor dir;
} root;

int open_root(const picture_list& walk, std::size_t index) {
    if (root.index == index) return 0;
    root.index = listed_picture::not_walked;
    root.dir.reset(platform::open_folder(AT_FDCWD, walk.roots().at(index).c_str(), false));
    if (root.dir.fd < 0) return as_change(errno);
    if (!is_file(root.dir.fd, walk.root_files().at(index))) return folder_changed;
    root.index = index;
    return 0;
}

// Opens the folder the walk found `picture` in, from its root, following
// no link: `folder`. Returns 0, folder_changed, or another errno value.
int open_walked_folder(const listed_picture& picture, const task_options& options, descriptor& folder) {
    if (const int error = open_root(*options.walk, picture.root)) return error;
    const std::size_t slash = picture.below.rfind('/');
    const std::string below = slash == std::string::npos ? "" : picture.below.substr(0, slash);
    if (const int error = open_folder_below(root.dir.fd, below, folder)) return as_change(error);
    return is_file(folder.fd, picture.folder) ? 0 : folder_changed;
}

// The picture to read: for one that a walk found, its name in `folder`,
// the folder it was found in, opened here. Returns 0 or an errno value.
int input_ref(const listed_picture& picture, const task_options& options, descriptor& folder, file_ref& input) {
    if (picture.root == listed_picture::not_walked || options.walk == nullptr) {
        input = file_ref(picture.name);
    } else {
        if (const int error = open_walked_folder(picture, options, folder)) return error;
        const std::size_t slash = picture.name.rfind('/');
        input = file_ref(folder.fd, picture.name.substr(slash + 1), picture.name.substr(0, slash + 1));
    }
    input.refuse_special = true;
    return 0;
}

// Where the picture `input` is written: beside it, or under the --into
// folder, in `folder`, made and opened there. Returns "" or the line that
// says why the picture has no output.
std::string output_ref(const listed_picture& picture, const file_ref& input, const task_options& options,
                       descriptor& folder, file_ref& output) {
    if (options.into == nullptr) {
        output = file_ref(input.dir, output_name(input.path), input.shown_dir);
    } else if (std::string line = options.into->output_of(picture, folder, output); !line.empty()) {
        return line;
    }
    output.refuse_special = true;
    output.refuse_links = options.into != nullptr;
    return {};
}

// The line for a picture whose folder could not be opened again, as
// convert_picture words a failure to open the picture or a change at its
// output.
std::string unreachable(const listed_picture& picture, int error) {
    if (error == folder_changed)
        return "Cannot write " + visible(output_name(picture.name)) + ": another program changed it during the run";
    return std::string("The specified file cannot be opened: ") + std::strerror(error);
}

}  // namespace

outcome convert_listed(const listed_picture& picture, const task_options& options, std::string& message) {
    // As kelvane's main reports what escapes the conversion.
    try {
        descriptor folder;
        file_ref input;
        if (const int error = input_ref(picture, options, folder, input)) {
            message = unreachable(picture, error);
            return outcome::failed;
        }
        descriptor output_folder;
        file_ref output;
        message = output_ref(picture, input, options, output_folder, output);
        if (!message.empty()) return outcome::failed;
        if (options.update && up_to_date(input, output)) return outcome::skipped;
        message = convert_picture(input, output);
    } catch (const std::exception& error) {
        message = visible(error.what());
    } catch (...) {
        message = "Unexpected error";
    }
    return message.empty() ? outcome::converted : outcome::failed;
}
