// Pel conversions of the engine: between its uncompressed formats, and from the compressed
// schemes to uncompressed rows.
#pragma once

#include "gpi/bitmap.h"

namespace pxl::gpi {

// True when rows of `from` bits can be converted to rows of `to` bits: the same format, or
// 24/32/48/64 bits from any format.
bool CanConvert(uint32_t from, uint32_t to);

// Converts one row of `width` pels. A palette source (1/4/8 bits) needs `palette` of 2^bits
// entries. The destination row is written in full, RowBytes(width, to) bytes: pels, and zero
// padding when the formats differ (a copy of the same format copies the source's padding).
// Pels made with alpha from pels without are opaque; pels made without alpha from pels with
// drop it. 16-bit samples come from 8-bit ones as v * 257 and go to 8 bits rounded,
// (v * 255 + 32767) / 65535.
void ConvertRow(const uint8_t *src, uint32_t from, std::span<const RGB2> palette, uint8_t *dst,
                uint32_t to, uint32_t width);

// Decodes a bitmap's compressed data into uncompressed rows of its own bit count, `stride`
// bytes apart. False on malformed data (the rows then hold a partial picture).
bool Decompress(const Format &format, std::span<const uint8_t> data, std::span<uint8_t> rows,
                size_t stride);

}  // namespace pxl::gpi
