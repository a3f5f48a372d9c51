// PNG writing over libpng's classic API, rows taken straight from the bitmap.
#pragma once

#include "handler_kit.h"

#include <cstdint>
#include <vector>

namespace pxl::png {

struct SaveOptions {
    int level = -1;           // zlib level 0-9; -1 zlib's default
    bool interlaced = false;  // Adam7
};

// saveParam1: 0 default, 1-9 the zlib level, IFH_PNG_STORE no compression; else
// IFH_ERR_BAD_PARAM. saveParam2: IFH_SAVE_INTERLACED (IFH_SAVE_STRIP is the caller's: it
// leaves the blobs empty); other flags do not apply to PNG.
APIRET ParseSaveOptions(USHORT saveParam1, ULONG saveParam2, SaveOptions *out);

// The metadata a save writes, each empty when there is none: iCCP, eXIf, iTXt XMP and the
// comment, all before the image data.
struct SaveBlobs {
    std::vector<uint8_t> icc, exif, xmp, comment;
};

// Writes the bitmap as a PNG at the stream's position:
// - 1/4/8-bit bitmaps as palette images of the same depth, or as grey images when the palette
//   is exactly the grey ramp of that depth (2^bits entries, level i * 255 / (2^bits - 1));
// - 24-bit as RGB, 32-bit as RGBA (alpha kept);
// - 48-bit as 16-bit RGB, 64-bit as 16-bit RGBA, every sample as the bitmap holds it.
APIRET Encode(HGSI stream, const kit::BitmapView &view, const SaveOptions &options,
              const SaveBlobs &blobs = {});

}  // namespace pxl::png
