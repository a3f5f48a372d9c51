// Writing a bitmap as a TGA file: palette bitmaps colour-mapped (8-bit indices, 24-bit map),
// 24-bit ones as true colour, 32-bit ones as true colour with 8 alpha bits, declared as alpha
// in the extension area; rows from the bottom, raw or run-length coded (packets end with
// their row). 48/64-bit bitmaps reach the library rounded to 24/32 bits.
#pragma once

#include "handler_kit.h"

namespace pxl::tga {

APIRET Save(const SaveImageBlock &block);

}  // namespace pxl::tga
