// kelvane: converts one PIC image into a 24-bit TGA file beside it.
//
// Every failure prints exactly one line on standard output and exits with
// status 1; success prints nothing and exits with status 0.

#include "convert.hpp"
#include "file_util.hpp"

#include <boost/program_options.hpp>

#include <csignal>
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

    const std::string message = convert_picture(arguments["input"].as<std::string>());
    return message.empty() ? 0 : fail(message);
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
