#include "folder_task.hpp"

#include "convert.hpp"
#include "mirror.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <exception>

namespace {

// As make judges: strictly newer, to the nanosecond.
bool newer(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

bool up_to_date(const file_ref& input, const file_ref& output) {
    struct stat in {};
    struct stat out {};
    return ::fstatat(input.dir, input.path.c_str(), &in, 0) == 0 &&
           ::fstatat(output.dir, output.path.c_str(), &out, 0) == 0 && newer(out.st_mtim, in.st_mtim);
}

// Where the output of `picture` goes: beside it, or under the --into
// folder, in `folder`, made and opened there. Returns "" or the line that
// says why the picture has no output.
std::string output_of(const listed_picture& picture, const task_options& options, descriptor& folder,
                      file_ref& output) {
    if (options.into == nullptr) {
        output = file_ref(output_name(picture.name));
        return {};
    }
    return options.into->output_of(picture, folder, output);
}

}  // namespace

outcome convert_listed(const listed_picture& picture, const task_options& options, std::string& message) {
    // As kelvane's main reports what escapes the conversion.
    try {
        const file_ref input(picture.name);
        descriptor folder;
        file_ref output;
        message = output_of(picture, options, folder, output);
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
