// The pels of one icon or cursor entry: a bitmap (header without file header, colour table,
// XOR pels, AND mask, height counted twice) or a PNG file.
#pragma once

#include "handler_kit.h"

#include <cstdint>
#include <span>
#include <vector>

namespace pxl::ico {

// Bytes of an entry enough for EntrySize (the largest bitmap header; PNG's IHDR is shorter).
inline constexpr size_t kEntryHeadBytes = 124;

struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bgra;  // 8-bit blue, green, red, alpha; top row first
    std::vector<uint8_t> icc;   // an embedded profile of a bitmap entry's 124-byte header
};

// The entry's size from its header alone (no pels decoded).
APIRET EntrySize(std::span<const uint8_t> head, uint32_t *width, uint32_t *height);

// A bitmap entry's embedded ICC profile (after its pels), found through its header; empty
// when it has none or it lies beyond the bytes.
std::vector<uint8_t> EntryProfile(std::span<const uint8_t> bytes);

// What the entry stores (IFH_PROP_FILE_INFO's fields but the image count), from its header.
APIRET EntryFileInfo(std::span<const uint8_t> head, IFHFILEINFO *info);

// Decodes a whole entry. A bitmap entry's AND mask makes the alpha (1 transparent), except for
// a 32-bit entry whose alpha is not all 0, which keeps its alpha (the mask may then be short).
APIRET DecodeEntry(std::span<const uint8_t> bytes, Picture *picture);

// The loaded bitmap: 32 bits (natural), or 24 with the alpha composited over white.
APIRET MakeBitmap(const Picture &picture, uint32_t wantBits, HBITMAP *out);

}  // namespace pxl::ico
