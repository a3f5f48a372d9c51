// Saving an engine bitmap as a bitmap file.
//
// variant (saveParam1, IFH_BMP_*): the 40-byte Windows header (default), the 12-byte 1.x
// header, the 64-byte 2.x header, or the 108- and 124-byte Windows headers. flags (saveParam2):
// IFH_SAVE_RLE codes 8-bit bitmaps in RLE8 and 4-bit ones in RLE4; other bits are ignored.
//
// Pels are written as the bitmap holds them, except that the 1.x and 2.x headers have no
// 32-bit pels: a 32-bit bitmap is written there as 24 bits. 32-bit bitmaps keep their alpha with
// the 108- and 124-byte headers (bit fields with an alpha mask); with the 40-byte header the
// fourth byte is written but, as that header defines it, unused.
//
// A save of several images (IFH_SAVE_MORE) writes one bitmap array (bmp_source.h): each image
// one entry, every entry of the first call's header choice and flags; the array headers and
// the entries' own headers come first, chained, and the pels of every entry after them, as
// OS/2 lays arrays out. Nothing is written before the last image.
#pragma once

#include "handler_kit.h"

#include <cstdint>
#include <vector>

namespace pxl::bmp {

// An image as an array places it: its headers and colour tables, and its pels. `offsets` are
// where in `head` a 32-bit data offset is; each holds its place within `pels` until
// PlacePels adds where the pels land (the array's start counting 0).
struct Piece {
    std::vector<uint8_t> head, pels;
    std::vector<size_t> offsets;
};
// Adds `at` to every data offset of the piece.
void PlacePels(Piece &piece, uint64_t at);

APIRET EncodeImage(HGSI stream, HBITMAP bitmap, uint32_t variant, uint32_t flags);
// The bitmap as an array entry ("BM" and its headers, the pels coded as EncodeImage codes them).
APIRET EncodeImagePiece(HBITMAP bitmap, uint32_t variant, uint32_t flags, Piece *piece);

// The save entry point's body: one image, or a sequence of IFH_SAVE_MORE calls into an array.
APIRET Save(const SaveImageBlock &block);

}  // namespace pxl::bmp
