#pragma once

#include <cstdint>
#include <vector>

// A decoded picture: the rows from the top row down, each row left to right,
// each pixel one red, one green and one blue byte, no gaps between rows.
struct rgb_image {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 3 bytes
};
