// The QOI format: a 14-byte header ("qoif", width and height as big-endian u32, channels 3 or
// 4, colour space 0 sRGB with linear alpha or 1 all linear), the pels as a stream of chunks
// (RGB, RGBA, INDEX into 64 recent colours, DIFF, LUMA, RUN), and 7 zero bytes and a 1.
#pragma once

#include "handler_kit.h"

#include <cstdint>

namespace pxl::qoi {

inline constexpr uint32_t kHeaderBytes = 14;
inline constexpr uint32_t kEndBytes = 8;

struct Header {
    uint32_t width = 0, height = 0;
    uint32_t channels = 0;  // 3 or 4
    uint32_t colourSpace = 0;
};

// Declines (PXL_ERR_UNKNOWN_FORMAT) bytes without the magic; refuses a header with a zero
// size, another channel count or colour space.
APIRET ParseHeader(const uint8_t *bytes, size_t n, Header *h);

// Decodes the chunks after the header from the stream's position into a 24- or 32-bit bitmap
// (wantBits 0: 32 for 4 channels, else 24); `avail` bytes of the stream belong to the data.
APIRET Decode(kit::StreamReader &in, uint64_t avail, const Header &h, uint32_t wantBits, HBITMAP *bitmap);

// Writes the bitmap (any bit count the kit views) as QOI: 4 channels for 32-bit bitmaps or
// with `forceAlpha`, else 3.
APIRET Encode(HGSI stream, HBITMAP bitmap, bool forceAlpha);

}  // namespace pxl::qoi
