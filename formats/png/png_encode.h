// PNG writing over libpng's classic API, rows taken straight from the bitmap.
#pragma once

#include "handler_kit.h"

namespace pxl::png {

struct SaveOptions {
    int level = -1;           // zlib level 0-9; -1 zlib's default
    bool interlaced = false;  // Adam7
};

// saveParam1: 0 default, 1-9 the zlib level, IFH_PNG_STORE no compression; else
// IFH_ERR_BAD_PARAM. saveParam2: IFH_SAVE_INTERLACED; other flags do not apply to PNG.
APIRET ParseSaveOptions(USHORT saveParam1, ULONG saveParam2, SaveOptions *out);

// Writes the bitmap as a PNG at the stream's position:
// - 1/4/8-bit bitmaps as palette images of the same depth, or as grey images when the palette
//   is exactly the grey ramp of that depth (2^bits entries, level i * 255 / (2^bits - 1));
// - 24-bit as RGB, 32-bit as RGBA (alpha kept).
APIRET Encode(HGSI stream, const kit::BitmapView &view, const SaveOptions &options);

}  // namespace pxl::png
