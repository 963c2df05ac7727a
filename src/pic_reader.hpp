#pragma once

// The PIC format: a fixed 848-byte header, then one palette index per pixel.
// Numbers are unsigned little-endian.
//
//   offset  size   field
//        0     4   not used
//        4     2   magic, 0x9500 (the bytes 00 95)
//        6     2   width in pixels, 0-65535
//        8     2   height in pixels, 0-65535
//       10    62   not used
//       72   768   palette: 256 entries of red, green, blue
//      840     8   not used
//      848   w*h   pixel indices, one byte each: top row first, left to right
//
// Whatever follows the last index is ignored.

#include "file_util.hpp"
#include "rgb_image.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

constexpr std::size_t pic_header_size = 848;
constexpr std::uint16_t pic_magic = 0x9500;
constexpr std::size_t pic_magic_offset = 4;
constexpr std::size_t pic_width_offset = 6;
constexpr std::size_t pic_height_offset = 8;
constexpr std::size_t pic_palette_offset = 72;

// The first 848 bytes of a PIC file, exactly as stored.
using pic_header = std::array<std::uint8_t, pic_header_size>;

bool is_pic(const pic_header& header);
std::uint16_t pic_width(const pic_header& header);
std::uint16_t pic_height(const pic_header& header);

// Writes the red, green and blue bytes of each of the `count` palette indices
// to `rgb`, which must have room for 3 * count bytes.
void expand_indices(const pic_header& header, const std::uint8_t* indices,
                    std::size_t count, std::uint8_t* rgb);

// Asks for transparent huge pages on the buffer's reserved capacity, when it
// is large enough to gain. The first touch of fresh memory, one 4 KiB page
// fault at a time, runs at a few hundred MB/s on virtual machines: slower
// than decoding into it; with huge pages it is over ten times faster
// (bench/ measures both). Only a hint: where the system has no huge pages,
// nothing changes.
void advise_huge_pages(const std::vector<std::uint8_t>& pixels);

enum class pic_status {
    ok,
    cannot_open,    // os_error tells why
    another_users_link,  // the name is another user's link to a file that user does not own (path_rules.hpp)
    cannot_read,    // os_error tells why
    not_pic,        // wrong magic, or the file ends inside the header
    truncated,      // fewer than width * height indices: see expected and found
    out_of_memory,  // an allocation failed while reading; width and height are set
    special_file,   // a FIFO, a device or a socket, where the file_ref refuses them
};

struct pic_result {
    pic_status status = pic_status::ok;
    rgb_image image;           // width and height are set once the header is read
    int os_error = 0;          // errno, for cannot_open and cannot_read
    std::uint64_t expected = 0;  // pixel bytes the header promises, for truncated
    std::uint64_t found = 0;     // pixel bytes the file holds, for truncated
    file_identity file;          // the file read, so that the output is never written over it
};

// Decodes a whole PIC file held in memory.
pic_result decode_pic(std::span<const std::uint8_t> file);

// Reads and decodes the PIC file at `path`. The whole pixel buffer is
// reserved at once only for a regular file whose size says it holds every
// index; anything else (pipes, devices, a file that reports too small a
// size) is read to its end, the buffer growing with the indices read.
pic_result read_pic(const std::string& path);

// The same for a file named relative to an open folder. A link of another
// user's is followed only to a file of that user's (path_rules.hpp). Where
// `file.refuse_special`, a FIFO, a device or a socket is refused
// (special_file) without waiting: it is looked at before it is opened, and
// opened without blocking.
pic_result read_pic(const file_ref& file);
