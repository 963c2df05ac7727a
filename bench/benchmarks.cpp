// Decoding, first touch of the pixel buffer, and the two TGA writers, on the
// same generated data. Decoders write into a buffer reused across
// iterations, so that the cost of touching fresh memory is measured on its
// own (FirstTouch) and not mixed into the decode figures.

#include "pic_reader.hpp"
#include "tga_export.hpp"

#include <SOIL/SOIL.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Deterministic pseudo-random indices: a fixed seed and a linear congruential step give every run
// and every benchmark the same data. Each index takes the top byte of the state, so all 256
// palette entries get used.
std::vector<std::uint8_t> make_indices(std::size_t count) {
    std::vector<std::uint8_t> indices(count);
    std::uint32_t seed = 12345;
    for (auto& i : indices) {
        seed = seed * 1664525u + 1013904223u;
        i = static_cast<std::uint8_t>(seed >> 24);
    }
    return indices;
}

// Fills the 768 palette bytes (256 entries of three) with n * 7 truncated to eight bits. For
// example, byte 40 gets 280 mod 256 = 24. Every other header byte stays zero.
pic_header make_header() {
    pic_header header{};
    for (std::size_t n = 0; n < 768; ++n) header[pic_palette_offset + n] = static_cast<std::uint8_t>(n * 7);
    return header;
}

// The first benchmark argument is the image side; pixel_count squares it, so 4096 gives 16,777,216
// pixels.
std::int64_t side(const benchmark::State& state) { return state.range(0); }
std::size_t pixel_count(const benchmark::State& state) {
    return static_cast<std::size_t>(side(state) * side(state));
}

// The output buffer is allocated once, outside the timed loop, so page faults on fresh memory are
// not counted. ClobberMemory keeps the writes from being optimised away.
void Decode_Kelvane(benchmark::State& state) {
    const pic_header header = make_header();
    const auto indices = make_indices(pixel_count(state));
    std::vector<std::uint8_t> rgb(3 * indices.size());
    for (auto _ : state) {
        expand_indices(header, indices.data(), indices.size(), rgb.data());
        benchmark::DoNotOptimize(rgb.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(indices.size()));
}

// The obvious decoder: one get() per index from a stream, three push_backs.
void Decode_PlainGetPerIndex(benchmark::State& state) {
    const pic_header header = make_header();
    const auto indices = make_indices(pixel_count(state));
    const std::string data(indices.begin(), indices.end());
    std::vector<std::uint8_t> rgb;
    rgb.reserve(3 * indices.size());
    for (auto _ : state) {
        // A new stream each iteration, so each one reads from the first index. The stream's setup
        // is part of the measured cost.
        std::istringstream in(data);
        // clear keeps the reserved capacity, so the push_backs never reallocate after the first
        // pass.
        rgb.clear();
        for (std::size_t n = 0; n < indices.size(); ++n) {
            const auto i = static_cast<std::uint8_t>(in.get());
            rgb.push_back(header[pic_palette_offset + 3 * i]);
            rgb.push_back(header[pic_palette_offset + 3 * i + 1]);
            rgb.push_back(header[pic_palette_offset + 3 * i + 2]);
        }
        benchmark::DoNotOptimize(rgb.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(indices.size()));
}

// Reserving and first touching a fresh pixel buffer, as read_pic does;
// the second argument asks for transparent huge pages on it.
void FirstTouch(benchmark::State& state) {
    const std::size_t bytes = 3 * pixel_count(state);
    const bool huge = state.range(1) != 0;
    for (auto _ : state) {
        // Declared inside the loop, so each iteration allocates and faults in new memory: 3 * 8192
        // * 8192 = 201,326,592 bytes.
        std::vector<std::uint8_t> pixels;
        // Reserving first gives the advice an allocated range before resize writes zeros into it
        // and faults in its pages.
        pixels.reserve(bytes);
        if (huge) advise_huge_pages(pixels);
        pixels.resize(bytes);
        benchmark::DoNotOptimize(pixels.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// Sides are cast to 16 bits, so the argument must stay within 65535; 2048 gives a 12,582,912-byte
// pixel buffer.
rgb_image make_image(const benchmark::State& state) {
    const pic_header header = make_header();
    const auto indices = make_indices(pixel_count(state));
    rgb_image image{static_cast<std::uint16_t>(side(state)), static_cast<std::uint16_t>(side(state)),
                    std::vector<std::uint8_t>(3 * indices.size())};
    expand_indices(header, indices.data(), indices.size(), image.pixels.data());
    return image;
}

// Shared by both writers; each removes the file after its loop.
const std::string out_path = "/tmp/kelvane-bench.tga";

void Write_Soil(benchmark::State& state) {
    const rgb_image image = make_image(state);
    for (auto _ : state)
        SOIL_save_image(out_path.c_str(), SOIL_SAVE_TYPE_TGA, image.width, image.height, 3, image.pixels.data());
    std::remove(out_path.c_str());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pixel_count(state)));
}

void Write_Own(benchmark::State& state) {
    const rgb_image image = make_image(state);
    for (auto _ : state) {
        // O_TRUNC empties the file on every iteration, so each write starts from an empty file as
        // a fresh conversion would.
        const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (write_tga(fd, image) != 0) state.SkipWithError("write failed");
        ::close(fd);
    }
    std::remove(out_path.c_str());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pixel_count(state)));
}

}  // namespace

// Decoders run at 4096 squared, FirstTouch at 8192 squared without and with huge pages, and the
// writers at 2048 squared.
BENCHMARK(Decode_Kelvane)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(Decode_PlainGetPerIndex)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(FirstTouch)->Args({8192, 0})->Args({8192, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(Write_Soil)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(Write_Own)->Arg(2048)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
