#include "pic_reader.hpp"

#include "file_util.hpp"
#include "path_rules.hpp"
#include "platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

// Indices are read in blocks of this size: large enough that the system
// call cost vanishes, small enough to stay in cache while being expanded.
constexpr std::size_t read_block_size = 256 * 1024;

std::uint16_t read_le16(const pic_header& header, std::size_t offset) {
    return static_cast<std::uint16_t>(header[offset] | header[offset + 1] << 8);
}

pic_result failure(pic_status status, int os_error = 0) {
    pic_result result;
    result.status = status;
    result.os_error = os_error;
    return result;
}

pic_result truncated(std::uint64_t expected, std::uint64_t found) {
    pic_result result = failure(pic_status::truncated);
    result.expected = expected;
    result.found = found;
    return result;
}

std::uint64_t pixel_count(const rgb_image& image) {
    return std::uint64_t{image.width} * image.height;
}

// Grows the pixel buffer to `size` bytes, at most doubling its capacity at a
// time and never reserving past `total`. When memory runs out, frees the
// buffer, marks the result out_of_memory and returns false.
bool grow_pixels(pic_result& result, std::uint64_t size, std::uint64_t total) {
    std::vector<std::uint8_t>& pixels = result.image.pixels;
    if (pixels.size() >= size) return true;
    try {
        if (size > pixels.capacity()) {
            pixels.reserve(std::min(total, std::max(size, 2 * std::uint64_t{pixels.capacity()})));
            advise_huge_pages(pixels);
        }
        pixels.resize(size);
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    pixels = {};
    result.status = pic_status::out_of_memory;
    return false;
}

// Checks the magic and takes the image size from the header; reserves nothing.
pic_result start_image(const pic_header& header) {
    if (!is_pic(header)) return failure(pic_status::not_pic);
    pic_result result;
    result.image.width = pic_width(header);
    result.image.height = pic_height(header);
    return result;
}

}  // namespace

bool is_pic(const pic_header& header) {
    return read_le16(header, pic_magic_offset) == pic_magic;
}

std::uint16_t pic_width(const pic_header& header) {
    return read_le16(header, pic_width_offset);
}

std::uint16_t pic_height(const pic_header& header) {
    return read_le16(header, pic_height_offset);
}

void advise_huge_pages(const std::vector<std::uint8_t>& pixels) {
    constexpr std::size_t worth_it = 4 * 1024 * 1024;
    if (pixels.capacity() < worth_it) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(pixels.data());
    const std::uintptr_t start = (begin + page - 1) & ~(page - 1);
    platform::advise_huge_pages(reinterpret_cast<void*>(start), begin + pixels.capacity() - start);
}

void expand_indices(const pic_header& header, const std::uint8_t* indices,
                    std::size_t count, std::uint8_t* rgb) {
    if (count == 0) return;
    // Each entry padded to four bytes, so that a pixel is one four-byte
    // store; the fourth byte is overwritten by the next pixel, and the last
    // pixel is stored as three bytes so nothing is written past the end.
    std::uint8_t padded[256][4] = {};
    for (std::size_t n = 0; n < 256; ++n) std::memcpy(padded[n], header.data() + pic_palette_offset + 3 * n, 3);
    for (std::size_t i = 0; i + 1 < count; ++i) std::memcpy(rgb + 3 * i, padded[indices[i]], 4);
    std::memcpy(rgb + 3 * (count - 1), padded[indices[count - 1]], 3);
}

pic_result decode_pic(std::span<const std::uint8_t> file) {
    pic_header header{};
    if (file.size() < header.size()) return failure(pic_status::not_pic);
    std::copy_n(file.begin(), header.size(), header.begin());
    pic_result result = start_image(header);
    if (result.status != pic_status::ok) return result;
    const std::uint64_t count = pixel_count(result.image);
    const std::uint64_t available = file.size() - header.size();
    if (available < count) return truncated(count, available);
    if (!grow_pixels(result, 3 * count, 3 * count)) return result;
    expand_indices(header, file.data() + header.size(), count, result.image.pixels.data());
    return result;
}

namespace {

// Reads and expands the indices that follow the header in `fd`. The whole
// pixel buffer is reserved at once only when `reported`, the number of
// bytes the file says follow the header, covers every index. Otherwise
// (pipes, devices, and files such as those in /proc and /sys that report
// 0 or 4096 bytes whatever they hold) the input is read until it ends or
// every index is in, and the buffer grows only with the indices actually
// read, so a small input that claims 65535 x 65535 fails as truncated
// without the claim ever being reserved.
pic_result read_indices(int fd, const pic_header& header, std::optional<std::uint64_t> reported) {
    pic_result result = start_image(header);
    if (result.status != pic_status::ok) return result;
    const std::uint64_t count = pixel_count(result.image);
    if (reported && *reported >= count && !grow_pixels(result, 3 * count, 3 * count)) return result;

    std::vector<std::uint8_t> block(std::min<std::uint64_t>(count, read_block_size));
    std::uint64_t done = 0;
    while (done < count) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), count - done));
        std::size_t n = 0;
        if (const int error = read_in_full(fd, block.data(), wanted, n)) return failure(pic_status::cannot_read, error);
        if (!grow_pixels(result, 3 * (done + n), 3 * count)) return result;
        expand_indices(header, block.data(), n, result.image.pixels.data() + 3 * done);
        done += n;
        if (n < wanted) return truncated(count, done);
    }
    return result;
}

// Opens a file that must not be a FIFO, a device or a socket, never
// waiting on one: looked at first, so that a device is not even opened;
// then, with /proc, opened through the very file looked at, and elsewhere
// opened by its name without blocking and looked at again. Returns 0, an
// errno value, or -1 for such a file.
int open_not_special(const file_ref& file, descriptor& input) {
    struct stat info {};
    int seen = -1;
    const int looked = platform::look_at(file.dir, file.path.c_str(), seen, info);
    const descriptor held(seen);
    if (looked != 0) return looked;
    if (is_special(info.st_mode)) return -1;
    if (platform::reopens_by_descriptor()) {
        input.reset(::open(platform::descriptor_path(held.fd).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
        return input.fd < 0 ? errno : 0;
    }
    input.reset(::openat(file.dir, file.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (input.fd < 0 || ::fstat(input.fd, &info) != 0) return errno;
    if (is_special(info.st_mode)) return -1;
    const int flags = ::fcntl(input.fd, F_GETFL);
    return flags < 0 || ::fcntl(input.fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? errno : 0;
}

}  // namespace

pic_result read_pic(const std::string& path) { return read_pic(file_ref(path)); }

pic_result read_pic(const file_ref& file) {
    descriptor input;
    if (!file.refuse_special) {
        if (const int error = open_for_reading(file, input))
            return error == refused_link ? failure(pic_status::another_users_link) : failure(pic_status::cannot_open, error);
    } else {
        if (check_folders_on_the_way(file) == refused_link) return failure(pic_status::another_users_link);
        // A link is followed by hand first, under the rule on other users' links.
        place at;
        file_ref target = file;
        struct stat info {};
        if (::fstatat(file.dir, file.path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
            if (const int error = open_place(file, at)) return failure(pic_status::cannot_open, error);
            if (const int error = follow_links(at))
                return error == refused_link ? failure(pic_status::another_users_link)
                                             : failure(pic_status::cannot_open, error);
            target = file_ref(at.dir.fd, at.name, at.shown_dir);
        }
        if (const int error = open_not_special(target, input))
            return error < 0 ? failure(pic_status::special_file) : failure(pic_status::cannot_open, error);
    }
    const int fd = input.fd;

    pic_header header{};
    std::size_t header_bytes = 0;
    if (const int error = read_in_full(fd, header.data(), header.size(), header_bytes))
        return failure(pic_status::cannot_read, error);
    // A file that ends inside the header is not a PIC image, whatever the
    // bytes it does hold say.
    if (header_bytes < header.size()) return failure(pic_status::not_pic);

    std::optional<std::uint64_t> reported;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        const auto size = static_cast<std::uint64_t>(info.st_size);
        reported = size > header.size() ? size - header.size() : 0;
    }

    // Any allocation that fails while reading, the read block's included,
    // is reported as a lack of memory for this image.
    try {
        pic_result result = read_indices(fd, header, reported);
        result.file = {info.st_dev, info.st_ino};
        return result;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    pic_result result = failure(pic_status::out_of_memory);
    result.image.width = pic_width(header);
    result.image.height = pic_height(header);
    return result;
}
