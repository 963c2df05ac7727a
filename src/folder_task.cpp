#include "folder_task.hpp"

#include "convert.hpp"

#include <sys/stat.h>

#include <exception>

namespace {

// As make judges: strictly newer, to the nanosecond.
bool newer(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

bool up_to_date(const std::string& picture) {
    struct stat input {};
    struct stat output {};
    return ::stat(picture.c_str(), &input) == 0 && ::stat(output_name(picture).c_str(), &output) == 0 &&
           newer(output.st_mtim, input.st_mtim);
}

}  // namespace

outcome convert_listed(const listed_picture& picture, const task_options& options, std::string& message) {
    if (options.update && up_to_date(picture.name)) return outcome::skipped;
    // As kelvane's main reports what escapes the conversion.
    try {
        message = convert_picture(picture.name);
    } catch (const std::exception& error) {
        message = visible(error.what());
    } catch (...) {
        message = "Unexpected error";
    }
    return message.empty() ? outcome::converted : outcome::failed;
}
