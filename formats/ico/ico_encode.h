// Writes an icon file of one entry from a bitmap.
#pragma once

#include "handler_kit.h"

#include <cstdint>
#include <span>
#include <vector>

namespace pxl::ico {

inline constexpr USHORT kEntryPng = 0;
inline constexpr USHORT kEntryBmp = 1;
// The widest or highest PNG entry a save writes.
inline constexpr uint32_t kMaxPngSide = 16384;

// Top-down 8-bit blue, green, red, alpha pels of a bitmap of 1, 4, 8, 24 or 32 bits (24 and
// below opaque).
APIRET ToBgra(const kit::BitmapView &view, std::vector<uint8_t> *bgra);

// The entry's bytes: a PNG file, or a 40-byte header, 32-bit pels and the AND mask made from
// the alpha (1 where alpha is 0).
APIRET EncodeEntry(std::span<const uint8_t> bgra, uint32_t width, uint32_t height, USHORT coding,
                   std::vector<uint8_t> *out);

APIRET Save(const SaveImageBlock &block);

}  // namespace pxl::ico
