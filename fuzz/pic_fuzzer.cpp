// Fuzz target: arbitrary bytes through the PIC decoder and, where they
// decode, through the TGA writer's header and pixel conversion.

#include "pic_reader.hpp"
#include "tga_export.hpp"

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// The decoder reserves pixels only for indices that are present, so the
// input size bounds the memory asked for; this keeps that bound small, so
// that time goes into the format and not into the allocator.
constexpr std::size_t max_input_size = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > max_input_size) return 0;
    const pic_result result = decode_pic({data, size});
    if (result.status != pic_status::ok) return 0;

    const rgb_image& image = result.image;
    if (image.pixels.size() != 3u * image.width * image.height) std::abort();
    if (image.width == 0 || image.height == 0) return 0;

    static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (write_tga(sink, image) != 0) std::abort();
    return 0;
}
