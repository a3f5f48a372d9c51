// Writes icon and cursor files from bitmaps: one entry a call, or several into one file through
// a sequence of IFH_SAVE_MORE calls (each image one directory entry, in the order given).
//
// saveParam1 chooses each entry's coding: PNG (default), a bitmap entry, or by size (a bitmap
// entry below 256 pels a side, PNG from 256 on). A bitmap entry of a 1-, 4- or 8-bit bitmap
// keeps its depth and palette (an all-opaque AND mask); any other is 32 bits with the AND mask
// made from the alpha. saveParam2 kSaveCursor (or a stream named "*.cur") writes a cursor: each
// entry's hotspot is its bitmap's "hotspot" blob, or 0, 0 without one.
#pragma once

#include "handler_kit.h"

#include <cstdint>
#include <span>
#include <vector>

namespace pxl::ico {

inline constexpr USHORT kEntryPng = 0;
inline constexpr USHORT kEntryBmp = 1;
inline constexpr USHORT kEntryAuto = 2;  // bitmap entries below kAutoPngSide, PNG from it on
inline constexpr uint32_t kAutoPngSide = 256;
inline constexpr ULONG kSaveCursor = 0x0100;
// The widest or highest PNG entry a save writes.
inline constexpr uint32_t kMaxPngSide = 16384;

// Top-down 8-bit blue, green, red, alpha pels of a bitmap of 1, 4, 8, 24 or 32 bits (24 and
// below opaque).
APIRET ToBgra(const kit::BitmapView &view, std::vector<uint8_t> *bgra);

// The entry's bytes: a PNG file, or a 40-byte header, 32-bit pels and the AND mask made from
// the alpha (1 where alpha is 0).
APIRET EncodeEntry(std::span<const uint8_t> bgra, uint32_t width, uint32_t height, USHORT coding,
                   std::vector<uint8_t> *out);

// A bitmap entry at the bitmap's own depth (1, 4 or 8 bits): a 40-byte header, the full colour
// table of 2^bits entries, the rows as the bitmap stores them and an all-clear AND mask.
APIRET EncodeIndexedEntry(const kit::BitmapView &view, std::vector<uint8_t> *out);

APIRET Save(const SaveImageBlock &block);

}  // namespace pxl::ico
