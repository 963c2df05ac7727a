#include "tga_export.hpp"

#include "file_util.hpp"

#include <SOIL/SOIL.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <vector>

namespace {

// The own writer converts rows into a buffer of about this size before each
// write: few system calls, and the buffer stays small next to the image.
constexpr std::size_t write_block_size = 1024 * 1024;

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

int write_tga(int fd, const rgb_image& image, std::uint64_t* written) {
    const auto header = tga_header(image.width, image.height);
    if (const int error = write_in_full(fd, header.data(), header.size(), written)) return error;
    const std::size_t row_bytes = 3 * std::size_t{image.width};
    if (row_bytes == 0) return 0;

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
        if (const int error = write_in_full(fd, block.data(), static_cast<std::size_t>(out - block.data()), written))
            return error;
    }
    return 0;
}

int save_tga(int fd, const char* name, const rgb_image& image, std::uint64_t& written) {
    if (name == nullptr || !soil_can_write(image)) {
        try {
            return write_tga(fd, image, &written);
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
    }
    // errno keeps the reason of a failed write, which SOIL does not report.
    errno = 0;
    const int saved = SOIL_save_image(name, SOIL_SAVE_TYPE_TGA, image.width, image.height, 3, image.pixels.data());
    const int error = errno;
    struct stat info {};
    if (saved != 0 && ::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) == tga_file_size(image))
        return 0;
    return error != 0 ? error : EIO;
}
