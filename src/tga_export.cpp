#include "tga_export.hpp"

#include <SOIL/SOIL.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

namespace {

// The own writer converts rows into a buffer of about this size before each
// write: few system calls, and the buffer stays small next to the image.
constexpr std::size_t write_block_size = 1024 * 1024;

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The temporary file being written, for the handler below: a large image
// takes seconds to write, and an interrupted run must not leave it behind.
char pending_path[4096];
volatile std::sig_atomic_t pending = 0;
constexpr int stop_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

extern "C" void remove_pending_and_stop(int signal_number) {
    if (pending) ::unlink(pending_path);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);  // delivered, now with its default action, once the handler returns
}

// A file created under a fresh name; closed, and removed unless published,
// also when the process is stopped by a signal while it exists.
struct temp_file {
    std::string path;
    int fd = -1;
    struct sigaction previous[std::size(stop_signals)] = {};

    void guard() {
        if (path.size() >= sizeof pending_path) return;
        path.copy(pending_path, path.size());
        pending_path[path.size()] = '\0';
        pending = 1;
        struct sigaction action {};
        action.sa_handler = remove_pending_and_stop;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(stop_signals); ++i) {
            ::sigaction(stop_signals[i], nullptr, &previous[i]);
            // A signal that was ignored (nohup) stays ignored.
            if (previous[i].sa_handler == SIG_DFL) ::sigaction(stop_signals[i], &action, nullptr);
        }
    }

    ~temp_file() {
        if (pending) {
            for (std::size_t i = 0; i < std::size(stop_signals); ++i)
                ::sigaction(stop_signals[i], &previous[i], nullptr);
            pending = 0;
        }
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// Creates ".NAME.XXXXXX" beside `target`. O_EXCL makes the name ours alone;
// mode 0666 lets the umask apply as for any newly created file. Returns 0
// or an errno value.
int create_temp_beside(const std::string& target, temp_file& temp) {
    const std::size_t slash = target.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    // The dot and the suffix add 8 characters: a NAME near the length limit
    // is shortened, so that any output name that fits also gets a temporary.
    const std::string name = target.substr(name_start, NAME_MAX - 8);
    const std::string prefix = target.substr(0, name_start) + "." + name + ".";
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = prefix;
        for (int i = 0; i < 6; ++i) candidate += letters[pick(random)];
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            temp.path = std::move(candidate);
            temp.fd = fd;
            temp.guard();
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

// An output path that is a symbolic link is written through, as opening it
// for writing would be: the file it names is replaced and the link stays.
// A link that names no file is replaced itself.
std::string resolve_link(const std::string& path) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
    const std::unique_ptr<char, decltype(&std::free)> target(::realpath(path.c_str(), nullptr), &std::free);
    return target ? std::string(target.get()) : path;
}

tga_result cannot_write(int os_error, std::uint64_t expected, std::uint64_t written) {
    return {tga_status::cannot_write, os_error, expected, written};
}

}  // namespace

std::array<std::uint8_t, tga_header_size> tga_header(std::uint16_t width, std::uint16_t height) {
    const auto low = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xff); };
    const auto high = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
    return {0, 0, 2,                                  // no ID, no colour map, true colour
            0, 0, 0, 0, 0,                            // colour map: first entry, length, entry size
            0, 0, 0, 0,                               // x and y origin
            low(width), high(width), low(height), high(height),
            24, 0};                                   // 24 bits, origin bottom left
}

std::uint64_t tga_file_size(const rgb_image& image) {
    return tga_header_size + 3 * std::uint64_t{image.width} * image.height;
}

void rgb_to_bgr(const std::uint8_t* rgb, std::size_t count, std::uint8_t* bgr) {
    for (std::size_t i = 0; i < count; ++i) {
        bgr[3 * i] = rgb[3 * i + 2];
        bgr[3 * i + 1] = rgb[3 * i + 1];
        bgr[3 * i + 2] = rgb[3 * i];
    }
}

bool soil_can_write(const rgb_image& image) {
    return 3 * std::uint64_t{image.width} * image.height <= INT_MAX;
}

bool write_tga(int fd, const rgb_image& image) {
    const auto header = tga_header(image.width, image.height);
    if (!write_all(fd, header.data(), header.size())) return false;
    const std::size_t row_bytes = 3 * std::size_t{image.width};
    if (row_bytes == 0) return true;

    const std::size_t rows_per_block = std::max<std::size_t>(1, write_block_size / row_bytes);
    std::vector<std::uint8_t> block(std::min<std::size_t>(rows_per_block, image.height) * row_bytes);
    // The buffer holds the top row first; the file wants the bottom row first.
    std::size_t row = image.height;
    while (row > 0) {
        std::uint8_t* out = block.data();
        for (std::size_t n = std::min(rows_per_block, row); n > 0; --n) {
            --row;
            rgb_to_bgr(image.pixels.data() + row * row_bytes, image.width, out);
            out += row_bytes;
        }
        if (!write_all(fd, block.data(), static_cast<std::size_t>(out - block.data()))) return false;
    }
    return true;
}

tga_result save_tga(const std::string& path, const rgb_image& image) {
    if (image.width == 0 || image.height == 0) return {tga_status::empty_image, 0, 0, 0};
    const std::uint64_t expected = tga_file_size(image);

    const std::string target = resolve_link(path);
    temp_file temp;
    if (const int error = create_temp_beside(target, temp); error != 0) return cannot_write(error, expected, 0);
    // A file that is replaced keeps its permission bits, as it would if it
    // were overwritten in place.
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        ::fchmod(temp.fd, existing.st_mode & 07777);

    int write_error = 0;
    if (soil_can_write(image)) {
        // SOIL reports success even when its writes fail, so its result only
        // counts together with the size check below; errno keeps the reason
        // of a failed write.
        errno = 0;
        const int saved = SOIL_save_image(temp.path.c_str(), SOIL_SAVE_TYPE_TGA, image.width,
                                          image.height, 3, image.pixels.data());
        write_error = saved ? errno : (errno ? errno : EIO);
    } else if (!write_tga(temp.fd, image)) {
        return cannot_write(errno, expected, 0);
    }

    struct stat written {};
    if (::fstat(temp.fd, &written) != 0) return cannot_write(errno, expected, 0);
    const auto size = static_cast<std::uint64_t>(written.st_size);
    if (size != expected) return cannot_write(write_error ? write_error : EIO, expected, size);

    const int fd = temp.fd;
    temp.fd = -1;
    if (::close(fd) != 0) return cannot_write(errno, expected, size);
    if (::rename(temp.path.c_str(), target.c_str()) != 0) return cannot_write(errno, expected, size);
    temp.path.clear();
    return {tga_status::ok, 0, expected, size};
}
