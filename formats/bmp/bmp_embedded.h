// Images stored whole inside a bitmap file: a PNG (compression 5) or a JPEG (compression 4) in
// a Windows header with bit count 0, decoded with libpng and libjpeg.
//
// The embedded data starts at the data offset and runs at most to the end of the stream (the
// header's data size is only a hint, as for the other compressions; the image's own end code
// ends it). Its own header gives the format: its width and height must be the bitmap header's
// (IFH_ERR_CORRUPT otherwise), and its rows are in its own order, top row first. The natural
// bitmap follows the handler conventions as the PNG and JPEG handlers apply them: palette images
// keep their palette (2 bits widened to 4), grey images get a grey ramp (16-bit grey reduced to
// 8 bits), colour gives 24 bits, and alpha (an alpha channel or PNG transparency) gives 32; a
// wanted 24 composites alpha over white. JPEGs of four components (CMYK, YCCK) and of samples
// other than 8 bits are refused with IFH_ERR_UNSUPPORTED. Damaged data gives IFH_ERR_CORRUPT,
// data that ends early IFH_ERR_TRUNCATED.
//
// Reading the header decodes no pel. Ancillary PNG chunks other than tRNS are skipped without
// being held in memory, so the memory of a load is the bitmap and the decoders' row state.
#pragma once

#include "bmp_header.h"

#include <span>
#include <vector>

namespace pxl::bmp {

// The natural bit count and (for 8 bits or less) the colour table of the embedded image, from
// its header alone; checks its size against `header`.
APIRET ProbeEmbedded(kit::StreamReader &in, const ImageHeader &header, uint32_t *bits,
                     std::vector<RGB2> *palette);

// Decodes the embedded image into a new bitmap of `outBits` bits: header.fileBits (the natural
// count that ProbeEmbedded gave, with the palette `palette`), 24 or 32.
APIRET DecodeEmbedded(kit::StreamReader &in, const ImageHeader &header,
                      std::span<const RGB2> palette, uint32_t outBits, HBITMAP *bitmap);

}  // namespace pxl::bmp
