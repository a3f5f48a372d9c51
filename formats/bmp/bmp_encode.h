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
#pragma once

#include "handler_kit.h"

namespace pxl::bmp {

APIRET EncodeImage(HGSI stream, HBITMAP bitmap, uint32_t variant, uint32_t flags);

}  // namespace pxl::bmp
