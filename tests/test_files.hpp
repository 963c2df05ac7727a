#pragma once

// Helpers shared by the unit tests: PIC files built in memory, a temporary
// directory that cleans up after itself, and byte comparisons that say where
// two pictures differ.

#include "pic_reader.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using bytes = std::vector<std::uint8_t>;
using colour = std::array<std::uint8_t, 3>;

// A PIC file: `palette` fills entries from 0 on, the rest are black.
inline bytes pic_file(std::uint16_t width, std::uint16_t height, const std::vector<colour>& palette,
                      const bytes& indices) {
    bytes file(pic_header_size, 0);
    file[pic_magic_offset] = 0x00;
    file[pic_magic_offset + 1] = 0x95;
    file[pic_width_offset] = static_cast<std::uint8_t>(width & 0xff);
    file[pic_width_offset + 1] = static_cast<std::uint8_t>(width >> 8);
    file[pic_height_offset] = static_cast<std::uint8_t>(height & 0xff);
    file[pic_height_offset + 1] = static_cast<std::uint8_t>(height >> 8);
    for (std::size_t n = 0; n < palette.size(); ++n)
        for (std::size_t c = 0; c < 3; ++c) file[pic_palette_offset + 3 * n + c] = palette[n][c];
    file.insert(file.end(), indices.begin(), indices.end());
    return file;
}

// The red-green-blue bytes that `indices` must decode to.
inline bytes expected_rgb(const std::vector<colour>& palette, const bytes& indices) {
    bytes rgb;
    for (std::uint8_t i : indices) {
        const colour c = i < palette.size() ? palette[i] : colour{0, 0, 0};
        rgb.insert(rgb.end(), c.begin(), c.end());
    }
    return rgb;
}

// A letter F in red on blue with a green dot in the bottom right corner: no
// symmetry, so flips and mirrors show, and pure channels show swaps.
inline const std::vector<colour> f_palette = {{0, 0, 255}, {255, 0, 0}, {0, 255, 0}};
inline constexpr std::uint16_t f_width = 6;
inline constexpr std::uint16_t f_height = 7;
inline const bytes f_indices = {
    0, 0, 0, 0, 0, 0,
    0, 1, 1, 1, 1, 0,
    0, 1, 0, 0, 0, 0,
    0, 1, 1, 1, 0, 0,
    0, 1, 0, 0, 0, 0,
    0, 1, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 2,
};

// Pseudo-random bytes, the same on every run.
inline bytes pattern(std::size_t size, std::uint32_t seed = 1) {
    bytes out(size);
    for (auto& b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return out;
}

struct temp_dir {
    std::filesystem::path path;
    temp_dir() {
        std::string name = (std::filesystem::temp_directory_path() / "kelvane-test-XXXXXX").string();
        path = ::mkdtemp(name.data());
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

inline void write_file(const std::string& path, const bytes& data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
}

inline bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How a buffer of pixels is laid out, so that a difference can be placed in
// the picture: bytes before the first pixel, and the rows in the order stored.
struct pixel_layout {
    std::size_t header;
    std::size_t width;
    bool bottom_row_first;
    const char* channels[3];
};

// A decoded picture: red, green, blue, top row first.
inline pixel_layout rgb_rows(std::size_t width) { return {0, width, false, {"red", "green", "blue"}}; }
// A TGA file as kelvane writes it: an 18-byte header, then blue, green, red,
// bottom row first.
inline pixel_layout tga_rows(std::size_t width) { return {18, width, true, {"blue", "green", "red"}}; }

// Whether `actual` holds exactly `expected`. When not, the message says where
// the first difference is: its offset, both bytes, and the pixel it falls in
// as a viewer sees the picture (row 0 at the top, column 0 at the left), or
// that it lies in the header or past the end of the shorter one.
inline ::testing::AssertionResult same_bytes(const bytes& actual, const bytes& expected,
                                             const pixel_layout& layout) {
    const std::size_t common = std::min(actual.size(), expected.size());
    std::size_t at = 0;
    while (at < common && actual[at] == expected[at]) ++at;
    if (at == common && actual.size() == expected.size()) return ::testing::AssertionSuccess();
    std::ostringstream out;
    out << actual.size() << " bytes, expected " << expected.size() << "; first difference at offset " << at;
    if (at < common)
        out << ": 0x" << std::hex << int{actual[at]} << " instead of 0x" << int{expected[at]} << std::dec;
    else
        out << ": one of them ends there";
    if (at < layout.header) {
        out << ", in the " << layout.header << "-byte header";
    } else if (layout.width > 0) {
        const std::size_t pixel = (at - layout.header) / 3;
        const std::size_t rows = (expected.size() - std::min(expected.size(), layout.header)) / (3 * layout.width);
        std::size_t row = pixel / layout.width;
        if (layout.bottom_row_first && row < rows) row = rows - 1 - row;
        out << ", row " << row << " of " << rows << ", column " << pixel % layout.width << " of "
            << layout.width << ", " << layout.channels[(at - layout.header) % 3];
    }
    return ::testing::AssertionFailure() << out.str();
}

// Has read_pic read `data` from a pipe, as from a pipeline: through
// /dev/fd, with another thread writing. A pipe reports no size, so the
// reader cannot know how much is coming.
inline pic_result read_pic_from_pipe(const bytes& data) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    std::thread writer([&] {
        // Once the reader has stopped, a write fails with EPIPE instead of
        // the signal ending the tests.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        for (std::size_t done = 0; done < data.size();) {
            const ssize_t n = ::write(ends[1], data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(ends[1]);
    });
    pic_result result = read_pic("/dev/fd/" + std::to_string(ends[0]));
    ::close(ends[0]);
    writer.join();
    return result;
}
