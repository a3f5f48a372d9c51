// JPEG writing over libjpeg-turbo.
#pragma once

#include "jpeg_common.h"
#include "jpeg_meta.h"

namespace pxl::jpeg {

inline constexpr int kDefaultQuality = 90;

struct SaveOptions {
    int quality = kDefaultQuality;  // 1-100
    bool progressive = false;
    bool strip = false;
};

// saveParam1: quality 1-100, 0 the default (90), else IFH_ERR_BAD_PARAM. saveParam2:
// IFH_SAVE_INTERLACED writes a progressive file, IFH_SAVE_STRIP leaves the metadata out;
// other flags do not apply to JPEG.
APIRET ParseSaveOptions(USHORT saveParam1, ULONG saveParam2, SaveOptions *out);

// Writes the bitmap as a JFIF file at the stream's position:
// - palette bitmaps whose every entry is grey as a one-component (grey) JPEG: an 8-bit bitmap
//   with the ramp (i, i, i) straight from its rows, others through the palette's levels;
// - other palette bitmaps expanded through their palette to RGB;
// - 24-bit straight from the rows (JCS_EXT_BGR);
// - 32-bit composited over white, c' = (c * a + 255 * (255 - a) + 127) / 255, as a 24-bit load
//   of an image with alpha would show it.
// The metadata markers follow the JFIF marker (WriteMetadata).
APIRET Encode(HGSI stream, const kit::BitmapView &view, const SaveOptions &options, const Metadata &meta);

}  // namespace pxl::jpeg
