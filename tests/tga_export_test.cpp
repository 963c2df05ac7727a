#include "tga_export.hpp"
#include "test_files.hpp"

#include <SOIL/SOIL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace {

rgb_image make_image(std::uint16_t width, std::uint16_t height, bytes pixels) {
    return rgb_image{width, height, std::move(pixels)};
}

// SOIL writes a file by its name; the own writer writes a stream (no
// name): both give the same bytes, bottom row first in blue-green-red.
TEST(SaveTga, ByNameAndAsAStream) {
    const rgb_image one = make_image(1, 1, {1, 2, 3});
    const rgb_image two_rows = make_image(1, 2, {255, 0, 0, 0, 0, 255});
    const struct {
        const rgb_image& image;
        bytes file;
    } cases[] = {
        {one, {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0, 3, 2, 1}},
        {two_rows, {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 24, 0, 255, 0, 0, 0, 0, 255}},
    };
    for (const auto& c : cases) {
        for (const bool by_name : {true, false}) {
            temp_dir dir;
            const std::string path = dir.file("out.tga");
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            std::uint64_t written = 0;
            EXPECT_EQ(save_tga(fd, by_name ? path.c_str() : nullptr, c.image, written), 0) << by_name;
            ::close(fd);
            EXPECT_EQ(read_file(path), c.file) << by_name;
            EXPECT_EQ(written, by_name ? 0u : c.file.size());
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
        }
    }
}

TEST(TgaHeader, SixteenBitSizesAreLittleEndian) {
    const auto header = tga_header(300, 2);
    EXPECT_EQ(header[12], 0x2c);
    EXPECT_EQ(header[13], 0x01);
    EXPECT_EQ(header[14], 0x02);
    EXPECT_EQ(header[15], 0x00);
    EXPECT_EQ(tga_file_size(make_image(300, 2, {})), 18u + 1800u);
}

TEST(SoilLimit, BufferPastIntMaxGoesToTheOwnWriter) {
    // 65535 x 10922 x 3 = 2147319810 bytes fits an int; one more row does not.
    EXPECT_TRUE(soil_can_write(make_image(65535, 10922, {})));
    EXPECT_FALSE(soil_can_write(make_image(65535, 10923, {})));
    EXPECT_FALSE(soil_can_write(make_image(65535, 65535, {})));
}

// The own writer must produce exactly what SOIL produces.
TEST(WriteTga, SameBytesAsSoil) {
    temp_dir dir;
    const std::pair<std::uint16_t, std::uint16_t> shapes[] = {
        {1, 1}, {1, 7}, {7, 1}, {3, 5}, {300, 2}, {1000, 600}, {65535, 3}};
    for (auto [width, height] : shapes) {
        const rgb_image image = make_image(width, height, pattern(3u * width * height, width + height));
        const std::string own = dir.file("own.tga"), soil = dir.file("soil.tga");
        const int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write_tga(fd, image), 0);
        ASSERT_EQ(::close(fd), 0);
        ASSERT_NE(SOIL_save_image(soil.c_str(), SOIL_SAVE_TYPE_TGA, width, height, 3, image.pixels.data()), 0);
        const bytes own_bytes = read_file(own);
        EXPECT_EQ(own_bytes.size(), tga_file_size(image)) << width << " x " << height;
        EXPECT_TRUE(same_bytes(own_bytes, read_file(soil), tga_rows(width))) << width << " x " << height;
    }
}

// An image with no pixels (which the conversion refuses before it writes)
// gets the header alone, and no division by its zero row length.
TEST(WriteTga, ImageWithoutPixelsGetsTheHeaderOnly) {
    temp_dir dir;
    const std::pair<std::uint16_t, std::uint16_t> shapes[] = {{0, 5}, {5, 0}, {0, 0}};
    for (auto [width, height] : shapes) {
        const std::string path = dir.file("empty.tga");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::uint64_t written = 0;
        EXPECT_EQ(write_tga(fd, make_image(width, height, {}), &written), 0) << width << " x " << height;
        ASSERT_EQ(::close(fd), 0);
        const auto header = tga_header(width, height);
        EXPECT_EQ(read_file(path), bytes(header.begin(), header.end())) << width << " x " << height;
        EXPECT_EQ(written, tga_header_size);
    }
}

// A byte comparison that fails places the first difference in the picture,
// as a viewer sees it, whichever order the rows are stored in.
TEST(SameBytes, PlacesTheFirstDifferenceInThePicture) {
    const bytes tga = pattern(18 + 3 * 5 * 4);  // 5 x 4 pixels
    struct {
        std::size_t offset;
        pixel_layout layout;
        const char* where;
    } cases[] = {
        {3, tga_rows(5), "at offset 3: "},
        {3, tga_rows(5), "in the 18-byte header"},
        // The first pixel stored in a TGA file is the bottom row's first.
        {18, tga_rows(5), "row 3 of 4, column 0 of 5, blue"},
        {18 + 3 * 5 + 3 * 2 + 2, tga_rows(5), "row 2 of 4, column 2 of 5, red"},
        {18 + 3 * 5 + 3 * 2 + 2, rgb_rows(6), "row 2 of 4, column 1 of 6, blue"},
    };
    for (const auto& c : cases) {
        bytes changed = tga;
        changed[c.offset] ^= 1;
        const ::testing::AssertionResult result = same_bytes(changed, tga, c.layout);
        EXPECT_FALSE(result);
        EXPECT_NE(std::string(result.message()).find(c.where), std::string::npos) << result.message();
    }
    EXPECT_TRUE(same_bytes(tga, tga, tga_rows(5)));
    const ::testing::AssertionResult shorter = same_bytes(bytes(tga.begin(), tga.end() - 3), tga, tga_rows(5));
    EXPECT_FALSE(shorter);
    EXPECT_NE(std::string(shorter.message()).find("ends there, row 0 of 4, column 4 of 5, blue"), std::string::npos)
        << shorter.message();
}

TEST(WriteTga, ReportsHowFarAWriteThatFailsMidImageGot) {
    // A non-blocking pipe takes what fits in its buffer, well past the
    // header, then refuses the rest.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
    const rgb_image image = make_image(1000, 600, pattern(3u * 1000 * 600));
    std::uint64_t written = 0;
    EXPECT_EQ(write_tga(ends[1], image, &written), EAGAIN);
    EXPECT_GT(written, 4096u);

    bytes received(tga_file_size(image));
    const ssize_t got = ::read(ends[0], received.data(), received.size());
    ASSERT_EQ(got, static_cast<ssize_t>(written));
    temp_dir dir;
    const int fd = ::open(dir.file("whole.tga").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write_tga(fd, image), 0);
    ::close(fd);
    const bytes whole = read_file(dir.file("whole.tga"));
    received.resize(static_cast<std::size_t>(got));
    EXPECT_TRUE(same_bytes(received, bytes(whole.begin(), whole.begin() + got), tga_rows(image.width)));
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST(WriteTga, ReportsAFailedWrite) {
    const int fd = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_tga(fd, make_image(2, 2, bytes(12, 7))), ENOSPC);
    ::close(fd);
}

}  // namespace
