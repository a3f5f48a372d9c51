// Decoding a TGA image's pels, raw or run-length coded, into an engine bitmap.
#pragma once

#include "tga_header.h"

namespace pxl::tga {

// wantBits 0 (natural), 24 or 32. Run-length packets may run on across rows. The data the
// size needs is checked against what the file holds before the bitmap is made.
APIRET DecodeImage(kit::StreamReader &in, const Header &h, uint32_t wantBits, HBITMAP *bitmap);

}  // namespace pxl::tga
