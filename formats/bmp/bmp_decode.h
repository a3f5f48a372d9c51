// Loading the pels of one bitmap image into an engine bitmap.
#pragma once

#include "bmp_header.h"

#include <span>

namespace pxl::bmp {

struct LoadChoice {
    uint32_t wantBits = 0;        // 0: the header's natural bit count; else 24 or 32
    bool keepCompressed = false;  // RLE and Huffman data stay compressed in the bitmap
};

// Decodes the image `header` describes (its colour table in `palette`) from the stream, whose
// size is `end`. Uncompressed rows that are already bitmap rows are read in one piece straight
// into the bitmap; other rows go through a small row buffer, compressed data is decoded
// straight into the bitmap when no conversion follows. Compressed data kept in the bitmap is
// decoded once first, so that a bitmap is only made of data that decodes; data whose runs had
// to be cut at a row's end is not kept (the engine refuses such runs), its decoded rows serve.
APIRET DecodeImage(kit::StreamReader &in, uint64_t end, const ImageHeader &header,
                   std::span<const RGB2> palette, const LoadChoice &choice, HBITMAP *bitmap);

}  // namespace pxl::bmp
