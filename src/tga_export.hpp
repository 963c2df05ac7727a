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

#include "rgb_image.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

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
// streams: writes the whole file to `fd` in large blocks. Returns 0, or the
// errno value of the write that failed. Adds the bytes that reached `fd` to
// `written`, when given.
int write_tga(int fd, const rgb_image& image, std::uint64_t* written = nullptr);

// Writes `image`'s whole TGA file to the open file `fd`, as the output
// step's writer (content_writer.hpp): SOIL writes a file by its `name`, and
// counts only when the file then has the complete size, since SOIL reports
// success even when its writes fail; the own writer writes streams (`name`
// null), which SOIL cannot report a failure on, and images beyond SOIL's
// limit. Returns 0, or an errno value (ENOMEM when memory ran out). Adds
// to `written` the bytes the own writer wrote.
int save_tga(int fd, const char* name, const rgb_image& image, std::uint64_t& written);
