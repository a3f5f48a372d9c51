// Reference renderings for the bitmap suite: a PNG decoded with libpng to 8-bit RGBA.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace bmptest {

struct Rgba {
    uint32_t width = 0, height = 0;
    bool sixteenBit = false;    // the PNG has 16-bit samples (scaled to 8 here, rounded)
    std::vector<uint8_t> rgba;  // top-down rows, 4 bytes a pel
    const uint8_t *At(uint32_t x, uint32_t y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

// false when the file cannot be decoded.
bool DecodePng(const std::filesystem::path &path, Rgba *out);

}  // namespace bmptest
