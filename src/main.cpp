// kelvane: converts one PIC image into a 24-bit TGA file beside it.
//
// Every failure prints exactly one line on standard output and exits with
// status 1; success prints nothing and exits with status 0.

#include "file_util.hpp"
#include "pic_reader.hpp"
#include "tga_export.hpp"

#include <boost/program_options.hpp>

#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace po = boost::program_options;

namespace {

const char* const usage = "kelvane --input INPUT [--output OUTPUT]";

int fail(const std::string& message) {
    // A reader of standard output that has gone away must not turn the
    // failure into death by SIGPIPE: the status stays 1.
    std::signal(SIGPIPE, SIG_IGN);
    std::cout << message << std::endl;
    return 1;
}

// Returns `text` with every control character shown as an escape (\n, \t,
// \r, or \x1b style), so that a message quoting a path or an argument stays
// on one line. Everything else, spaces and non-ASCII bytes included, is
// kept as it is.
std::string visible(const std::string& text) {
    const char* const hex = "0123456789abcdef";
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            shown += "\\x";
            shown += hex[byte >> 4];
            shown += hex[byte & 0xf];
        } else {
            shown += c;
        }
    }
    return shown;
}

// The paths, shown as `visible` shows them, with ", " between them.
std::string listed(const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& path : paths) text += (text.empty() ? "" : ", ") + visible(path);
    return text;
}

std::string size_text(const rgb_image& image) {
    return std::to_string(image.width) + " x " + std::to_string(image.height);
}

std::string describe(const pic_result& result) {
    switch (result.status) {
    case pic_status::ok:
        break;
    case pic_status::cannot_open:
        return std::string("The specified file cannot be opened: ") + std::strerror(result.os_error);
    case pic_status::cannot_read:
        return std::string("The specified file cannot be read: ") + std::strerror(result.os_error);
    case pic_status::not_pic:
        return "The specified file is not a valid PIC image";
    case pic_status::truncated:
        return "The specified file is truncated: expected " + std::to_string(result.expected) +
               " pixel bytes, found " + std::to_string(result.found);
    case pic_status::out_of_memory:
        return "Not enough memory for a " + size_text(result.image) + " image";
    }
    return {};
}

std::string describe(const tga_result& result, const std::string& output, const rgb_image& image) {
    switch (result.status) {
    case tga_status::ok:
        break;
    case tga_status::empty_image:
        return "The specified file holds an empty image (" + size_text(image) + "): nothing to write";
    case tga_status::is_input:
        return "Cannot write " + visible(output) + ": it is the input file";
    case tga_status::is_socket:
        return "Cannot write " + visible(output) + ": it is a socket, which kelvane cannot open by name";
    case tga_status::cannot_write: {
        // The kernel's reason would be what the check found ("Resource
        // temporarily unavailable", "No such file or directory"), not why.
        std::string message = "Cannot write " + visible(output) + ": " +
                              (result.changed_meanwhile ? "another program changed it during the run"
                                                        : std::strerror(result.os_error));
        if (result.written != 0 && result.written < result.expected)
            message += " (" + std::to_string(result.written) + " of " + std::to_string(result.expected) +
                       " bytes written)";
        if (!result.kept.empty()) message += "; the complete picture is kept in " + visible(result.kept);
        if (!result.left.empty()) message += "; left behind: " + listed(result.left);
        return message;
    }
    case tga_status::names_left:
        return "Wrote " + visible(output) + ", but could not remove " + listed(result.left) + ": " +
               std::strerror(result.os_error);
    }
    return {};
}

int run(int argc, char* argv[]) {
    po::options_description options("Allowed options", 80, 40);
    options.add_options()
        ("help", "Produce a help message")
        ("input", po::value<std::string>(), "Input filename");

    po::variables_map arguments;
    std::vector<std::string> operands;
    try {
        const po::parsed_options parsed = po::parse_command_line(argc, argv, options);
        po::store(parsed, arguments);
        po::notify(arguments);
        // Arguments bound to no option: bare ones, and all after a lone "--".
        operands = po::collect_unrecognized(parsed.options, po::include_positional);
    } catch (const po::error& error) {
        return fail(visible(error.what()));
    }
    if (arguments.count("help") != 0 || arguments.count("input") == 0) return fail(usage);
    // "kelvane --input *.pic" must not convert one file and report success.
    if (!operands.empty())
        return fail("Unexpected argument '" + visible(operands.front()) +
                    "': kelvane converts one file, the one given with --input");

    const std::string input = arguments["input"].as<std::string>();
    const std::string output = input + ".tga";

    const pic_result read = read_pic(input);
    if (read.status != pic_status::ok) return fail(describe(read));
    const tga_result saved = save_tga(output, read.image, read.file);
    if (saved.status != tga_status::ok) return fail(describe(saved, output, read.image));
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    keep_standard_descriptors_open();
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        return fail(visible(error.what()));
    } catch (...) {
        return fail("Unexpected error");
    }
}
