#pragma once

// The TGA file written: uncompressed 24-bit true colour, numbers little-endian.
//
//   offset  size   field                    value
//        0     1   image ID length          0
//        1     1   colour-map type          0
//        2     1   image type               2 (uncompressed true colour)
//        3     2   first colour-map entry   0
//        5     2   colour-map length        0
//        7     1   colour-map entry size    0
//        8     2   x origin                 0
//       10     2   y origin                 0
//       12     2   width
//       14     2   height
//       16     1   bits per pixel           24
//       17     1   image descriptor         0 (no alpha, origin bottom left)
//       18  3*w*h  pixels: bottom row first, left to right, each blue, green, red
//
// Nothing follows the last row: a complete file is 18 + 3 * w * h bytes.

#include "output_file.hpp"
#include "rgb_image.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::size_t tga_header_size = 18;

std::array<std::uint8_t, tga_header_size> tga_header(std::uint16_t width, std::uint16_t height);

// Size of the complete TGA file for `image`.
std::uint64_t tga_file_size(const rgb_image& image);

// Copies `count` pixels from red-green-blue order to blue-green-red order.
void rgb_to_bgr(const std::uint8_t* rgb, std::size_t count, std::uint8_t* bgr);

// SOIL addresses pixels with a signed 32-bit int, so it can only write
// images whose buffer is at most INT_MAX bytes (about 715.8 million pixels).
bool soil_can_write(const rgb_image& image);

// The program's own TGA writer, for images too large for SOIL and for
// streams: writes the whole file to `fd` in large blocks. Returns false, with
// errno set, when a write fails. Adds the bytes that reached `fd` to
// `written`, when given.
bool write_tga(int fd, const rgb_image& image, std::uint64_t* written = nullptr);

enum class tga_status {
    ok,
    empty_image,   // zero width or height: there is nothing to write
    is_input,      // the output path names the input file
    is_socket,     // the output path names a socket that is not standard output
    is_special,    // the output path names a FIFO, a device or a socket, which it refuses
    another_users_link,  // the output path is another user's link to what that user does not own
    cannot_write,  // os_error tells why; written < expected when the file came out short
    names_left,    // written, but the names in `left` could not be removed: os_error tells why
};

struct tga_result {
    tga_status status = tga_status::ok;
    int os_error = 0;
    std::uint64_t expected = 0;  // bytes a complete file holds
    std::uint64_t written = 0;   // bytes that reached the file
    std::string kept;            // where the complete file was kept when the old one could not be rewritten
    std::vector<std::string> left;  // names the run made and could not remove
    bool changed_meanwhile = false;  // cannot_write: another program changed the output during the run
    std::string temporary{};         // cannot_write: the picture could not be made in this temporary folder
};

// Writes `image` as a TGA file at `path`, through write_output
// (output_file.hpp): a new file, an existing file replaced whole or not at
// all, or a FIFO or device written as a stream; never the file `input` names.
// SOIL writes files; the own writer writes streams, which SOIL cannot report
// a failure on, and images beyond SOIL's limit.
tga_result save_tga(const file_ref& path, const rgb_image& image, const file_identity& input = {});
