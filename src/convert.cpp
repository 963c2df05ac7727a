/*
 * Converts one PIC file to a TGA file and turns every outcome into a one-line message, the empty
 * string meaning success. read_pic supplies the image and the input's identity. write_output
 * places the file and calls back into save_tga through a content_writer lambda. The two describe
 * overloads map each reader and output status to text. The TGA size is computed once, so the same
 * figure goes to write_output and to the partial-write note in the message.
 */
#include "convert.hpp"

#include "output_file.hpp"
#include "pic_reader.hpp"
#include "tga_export.hpp"

#include <cstring>
#include <vector>

namespace {

// What kelvane-folder says of a file it refuses to open, not to wait on another program.
constexpr char special_files[] = "a FIFO, a device or a socket, which kelvane-folder does not open";
// Why a picture is not read, or its output not written, through a link of
// another user's (path_rules.hpp).
const char* const another_users_link_text = "it is another user's link to a file that is not theirs";

// The paths, shown as `visible` shows them, with ", " between them.
std::string listed(const std::vector<std::string>& paths) {
    // Joins the paths with ", " between them, each passed through visible; for example {"a", "b"}
    // gives "a, b", and an empty list gives "".
    std::string text;
    for (const std::string& path : paths) text += (text.empty() ? "" : ", ") + visible(path);
    return text;
}

// Width first, then height; a 640 by 480 image gives "640 x 480".
std::string size_text(const rgb_image& image) {
    return std::to_string(image.width) + " x " + std::to_string(image.height);
}

// ok and any value outside the switch give the empty string. convert_picture only calls this after
// a failed read, so ok never reaches it there.
std::string describe(const pic_result& result) {
    switch (result.status) {
    case pic_status::ok:
        break;
    case pic_status::cannot_open:
        return std::string("The specified file cannot be opened: ") + std::strerror(result.os_error);
    case pic_status::another_users_link:
        return std::string("The specified file cannot be opened: ") + another_users_link_text;
    case pic_status::cannot_read:
        return std::string("The specified file cannot be read: ") + std::strerror(result.os_error);
    case pic_status::not_pic:
        return "The specified file is not a valid PIC image";
    case pic_status::truncated:
        // The counts come from the reader; a file with 100 of 307200 pixel bytes reads "expected
        // 307200 pixel bytes, found 100".
        return "The specified file is truncated: expected " + std::to_string(result.expected) +
               " pixel bytes, found " + std::to_string(result.found);
    case pic_status::out_of_memory:
        // The image carries the sizes it needed even though its pixels could not be allocated.
        return "Not enough memory for a " + size_text(result.image) + " image";
    case pic_status::special_file:
        return std::string("The specified file is ") + special_files;
    }
    return {};
}

// `size` is the full TGA size, used only to report how much of a partial write got through.
std::string describe(const output_result& result, const std::string& output, std::uint64_t size) {
    switch (result.status) {
    case output_status::ok:
        break;
    case output_status::is_input:
        return "Cannot write " + visible(output) + ": it is the input file";
    case output_status::is_socket:
        return "Cannot write " + visible(output) + ": it is a socket, which kelvane cannot open by name";
    case output_status::is_special:
        return "Cannot write " + visible(output) + ": it is " + special_files;
    case output_status::another_users_link:
        return "Cannot write " + visible(output) + ": " + another_users_link_text;
    // The message is built from optional parts in a fixed order: the temporary folder, the reason,
    // the partial byte count, the kept copy, then the names left behind.
    case output_status::cannot_write: {
        // The kernel's reason would be what the check found ("Resource
        // temporarily unavailable", "No such file or directory"), not why.
        std::string message = "Cannot write " + visible(output) + ": ";
        if (!result.temporary.empty())
            message += "cannot make the picture in the temporary folder " + visible(result.temporary) + ": ";
        // changed_meanwhile takes precedence over os_error, whose text would describe the failed
        // check rather than its cause.
        message += result.changed_meanwhile ? "another program changed it during the run" : std::strerror(result.os_error);
        // The byte count is shown only for a partial write (0 < written < size), so an untouched
        // or complete write adds nothing.
        if (result.written != 0 && result.written < size)
            message += " (" + std::to_string(result.written) + " of " + std::to_string(size) + " bytes written)";
        if (!result.kept.empty()) message += "; the complete picture is kept in " + visible(result.kept);
        if (!result.left.empty()) message += "; left behind: " + listed(result.left);
        return message;
    }
    // The picture was written, but leftover names still make the run fail, with the error of the
    // removal that failed.
    case output_status::names_left:
        return "Wrote " + visible(output) + ", but could not remove " + listed(result.left) + ": " +
               std::strerror(result.left_error);
    }
    return {};
}

}  // namespace

// The lambda captures `image` by reference; that holds because `read` outlives the write_output
// call.
std::string convert_picture(const file_ref& input, const file_ref& output) {
    const pic_result read = read_pic(input);
    if (read.status != pic_status::ok) return describe(read);
    const rgb_image& image = read.image;
    // A zero side is refused before any output is made, so the old file stays untouched.
    if (image.width == 0 || image.height == 0)
        return "The specified file holds an empty image (" + size_text(image) + "): nothing to write";
    const std::uint64_t size = tga_file_size(image);
    const output_result written =
        write_output(output, size, read.file,
                     [&](int fd, const char* name, std::uint64_t& count) { return save_tga(fd, name, image, count); });
    return describe(written, output.shown(), size);
}

// The output path is derived from the input by output_name and wrapped in a file_ref like the
// input.
std::string convert_picture(const std::string& input) {
    return convert_picture(file_ref(input), file_ref(output_name(input)));
}
