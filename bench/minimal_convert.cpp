// The least a PIC-to-TGA converter bound to SOIL can cost: read the header,
// decode the indices in blocks through the palette, let SOIL write the file.
// No checks, no temporary file.
//   minimal_convert INPUT OUTPUT        one file, as one kelvane run
//   minimal_convert --many INPUT...     each INPUT into INPUT.tga, in one process

#include "pic_reader.hpp"

#include <SOIL/SOIL.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool convert(const char* input, const char* output) {
    std::FILE* in = std::fopen(input, "rb");
    if (!in) return false;
    pic_header header;
    if (std::fread(header.data(), 1, header.size(), in) != header.size()) return false;
    const int width = header[pic_width_offset] | header[pic_width_offset + 1] << 8;
    const int height = header[pic_height_offset] | header[pic_height_offset + 1] << 8;
    const unsigned char* palette = header.data() + pic_palette_offset;
    const std::size_t count = std::size_t(width) * std::size_t(height);

    std::vector<unsigned char> pixels(3 * count);
    std::vector<unsigned char> block(256 * 1024);
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::fread(block.data(), 1, std::min(block.size(), count - done), in);
        if (n == 0) return false;
        for (std::size_t i = 0; i < n; ++i) std::memcpy(&pixels[3 * (done + i)], palette + 3 * block[i], 3);
        done += n;
    }
    std::fclose(in);
    return SOIL_save_image(output, SOIL_SAVE_TYPE_TGA, width, height, 3, pixels.data()) != 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc >= 2 && std::strcmp(argv[1], "--many") == 0) {
        int status = 0;
        for (int i = 2; i < argc; ++i)
            if (!convert(argv[i], (std::string(argv[i]) + ".tga").c_str())) status = 1;
        return status;
    }
    if (argc != 3) return 2;
    return convert(argv[1], argv[2]) ? 0 : 1;
}
