/*
 * Checks the PIC decoder on bytes built in memory by pic_file and the reader on files and pipes.
 * decode_pic turns each index into the three bytes of its palette entry. A buffer shorter than the
 * header is not_pic, and one whose indices run out is truncated, with expected and found counted
 * in indices after the header. read_pic and read_pic_from_pipe must give the same pixels as
 * decode_pic and size their buffer to the picture, not to the file.
 */
#include "pic_reader.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DecodePic, ExpandsEveryIndexThroughThePalette) {
    const pic_result result = decode_pic(pic_file(f_width, f_height, f_palette, f_indices));
    ASSERT_EQ(result.status, pic_status::ok);
    EXPECT_EQ(result.image.width, f_width);
    EXPECT_EQ(result.image.height, f_height);
    EXPECT_TRUE(same_bytes(result.image.pixels, expected_rgb(f_palette, f_indices), rgb_rows(f_width)));
}

TEST(DecodePic, PaletteEntriesKeepTheirBytesAndOrder) {
    // Pixel 0 takes entry 1 and pixel 1 takes entry 0, so the output order follows the indices
    // rather than the palette.
    const pic_result two = decode_pic(pic_file(2, 1, {{0, 0, 0}, {10, 20, 30}}, {1, 0}));
    ASSERT_EQ(two.status, pic_status::ok);
    EXPECT_EQ(two.image.pixels, (bytes{10, 20, 30, 0, 0, 0}));

    // Index 255 takes the last palette entry, header bytes 837 to 839.
    bytes file = pic_file(1, 1, {}, {255});
    // Entry 255 at byte 837 puts entry 0 at byte 72, three bytes per entry.
    file[837] = 7, file[838] = 8, file[839] = 9;
    const pic_result last = decode_pic(file);
    ASSERT_EQ(last.status, pic_status::ok);
    EXPECT_EQ(last.image.pixels, (bytes{7, 8, 9}));
}

TEST(DecodePic, UnusedHeaderBytesAndTrailingBytesChangeNothing) {
    bytes file = pic_file(f_width, f_height, f_palette, f_indices);
    // Offsets 0 to 71 and 840 to 847 are read by nothing that affects the pixels, so 0xab there
    // must leave the result unchanged; so must the 4 bytes appended after the last index.
    for (std::size_t i : {0u, 3u, 10u, 71u, 840u, 847u}) file[i] = 0xab;
    file.insert(file.end(), {1, 2, 3, 4});
    const pic_result result = decode_pic(file);
    ASSERT_EQ(result.status, pic_status::ok);
    EXPECT_TRUE(same_bytes(result.image.pixels, expected_rgb(f_palette, f_indices), rgb_rows(f_width)));
}

TEST(DecodePic, ZeroSizedImageIsEmpty) {
    // A zero width or height makes zero indices, which counts as complete, not truncated.
    for (auto [w, h] : {std::pair{0, 0}, {0, 9}, {9, 0}}) {
        const pic_result result = decode_pic(pic_file(std::uint16_t(w), std::uint16_t(h), {}, {}));
        ASSERT_EQ(result.status, pic_status::ok);
        EXPECT_TRUE(result.image.pixels.empty());
    }
}

TEST(DecodePic, WrongMagicIsNotPic) {
    bytes file = pic_file(f_width, f_height, f_palette, f_indices);
    std::swap(file[pic_magic_offset], file[pic_magic_offset + 1]);
    EXPECT_EQ(decode_pic(file).status, pic_status::not_pic);
}

TEST(DecodePic, HugeClaimInSmallFileIsTruncatedWithoutReserving) {
    // The header claims 65535 × 65535 = 4,294,836,225 indices against 52 present; a capacity of 0
    // proves the claim reserved no memory before the shortfall was found.
    const pic_result result = decode_pic(pic_file(65535, 65535, {}, bytes(52)));
    EXPECT_EQ(result.status, pic_status::truncated);
    EXPECT_EQ(result.expected, 65535ull * 65535ull);
    EXPECT_EQ(result.found, 52u);
    EXPECT_EQ(result.image.pixels.capacity(), 0u);
}

// Every prefix of a valid file: inside the header it is not a PIC image,
// inside the indices it is truncated, and only the whole file decodes.
TEST(DecodePic, EveryPrefixOfAValidFile) {
    const bytes file = pic_file(f_width, f_height, f_palette, f_indices);
    for (std::size_t size = 0; size < file.size(); ++size) {
        const pic_result result = decode_pic(std::span(file.data(), size));
        if (size < pic_header_size) {
            ASSERT_EQ(result.status, pic_status::not_pic) << size;
        } else {
            ASSERT_EQ(result.status, pic_status::truncated) << size;
            EXPECT_EQ(result.expected, file.size() - pic_header_size);
            EXPECT_EQ(result.found, size - pic_header_size);
        }
    }
    EXPECT_EQ(decode_pic(file).status, pic_status::ok);
}

// Any single corrupted byte gives a consistent answer, never a crash.
TEST(DecodePic, EverySingleByteCorruption) {
    const bytes original = pic_file(f_width, f_height, f_palette, f_indices);
    for (std::size_t i = 0; i < original.size(); ++i) {
        // A corrupted width or height byte can still decode if enough indices follow, so an ok
        // result is only held to pixels matching its own dimensions.
        for (int value : {0x00, 0x01, 0x7f, 0x95, 0xff}) {
            bytes file = original;
            file[i] = static_cast<std::uint8_t>(value);
            const pic_result result = decode_pic(file);
            if (result.status == pic_status::ok) {
                ASSERT_EQ(result.image.pixels.size(), 3u * result.image.width * result.image.height);
            } else {
                ASSERT_TRUE(result.status == pic_status::not_pic || result.status == pic_status::truncated)
                    << i << " " << value;
            }
        }
    }
}

TEST(ReadPic, MatchesTheInMemoryDecoderAcrossReadBlocks) {
    // 700 x 500 indices span more than one read block. From a pipe the
    // buffer grows as indices come, doubling: from the first block's
    // 786,432 bytes to 1,572,864 were it not held to the picture's 1,050,000.
    temp_dir dir;
    const bytes file = pic_file(700, 500, {{1, 2, 3}, {4, 5, 6}}, pattern(700 * 500));
    bytes longer = file;
    // One more MiB of 0xee after the last index must be ignored, neither decoded nor grown into.
    longer.resize(file.size() + (1 << 20), 0xee);
    write_file(dir.file("a.pic"), file);
    const std::pair<const char*, pic_result> cases[] = {
        {"file", read_pic(dir.file("a.pic"))},
        {"pipe", read_pic_from_pipe(file)},
        {"pipe with bytes after the last index", read_pic_from_pipe(longer)},
    };
    for (const auto& [source, read] : cases) {
        SCOPED_TRACE(source);
        ASSERT_EQ(read.status, pic_status::ok);
        EXPECT_EQ(read.image.width, 700);
        EXPECT_EQ(read.image.height, 500);
        EXPECT_TRUE(same_bytes(read.image.pixels, decode_pic(file).image.pixels, rgb_rows(700)));
        // A capacity of exactly 1,050,000 shows the buffer was capped at the picture's size
        // instead of doubling past it.
        EXPECT_EQ(read.image.pixels.capacity(), 3u * 700 * 500);
    }
}

TEST(ReadPic, Failures) {
    temp_dir dir;
    const bytes file = pic_file(f_width, f_height, f_palette, f_indices);
    write_file(dir.file("short.pic"), bytes(file.begin(), file.end() - 5));
    write_file(dir.file("header.pic"), bytes(file.begin(), file.begin() + 847));

    const pic_result missing = read_pic(dir.file("missing.pic"));
    EXPECT_EQ(missing.status, pic_status::cannot_open);
    EXPECT_EQ(missing.os_error, ENOENT);

    // A directory opens but fails on read, so it is cannot_read with EISDIR rather than
    // cannot_open.
    const pic_result directory = read_pic(dir.path.string());
    EXPECT_EQ(directory.status, pic_status::cannot_read);
    EXPECT_EQ(directory.os_error, EISDIR);

    EXPECT_EQ(read_pic(dir.file("header.pic")).status, pic_status::not_pic);

    const pic_result truncated = read_pic(dir.file("short.pic"));
    EXPECT_EQ(truncated.status, pic_status::truncated);
    // The picture has 42 indices; dropping the last 5 bytes leaves 37.
    EXPECT_EQ(truncated.expected, 42u);
    EXPECT_EQ(truncated.found, 37u);
}

}  // namespace
