// PNG entries through libpng, from and into memory.
#pragma once

#include "handler_kit.h"

#include <cstdint>
#include <span>
#include <vector>

namespace pxl::ico {

inline constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool IsPng(std::span<const uint8_t> bytes);
// The size IHDR states (the first chunk, read without libpng).
APIRET PngSize(std::span<const uint8_t> bytes, uint32_t *width, uint32_t *height);
// Every pel as 8-bit blue, green, red, alpha, top row first; the size is checked against the
// engine's cap before anything is allocated.
APIRET DecodePng(std::span<const uint8_t> bytes, uint32_t *width, uint32_t *height,
                 std::vector<uint8_t> *bgra);
// A PNG file (8-bit RGBA) of top-down blue, green, red, alpha pels.
APIRET EncodePng(std::span<const uint8_t> bgra, uint32_t width, uint32_t height,
                 std::vector<uint8_t> *out);

}  // namespace pxl::ico
