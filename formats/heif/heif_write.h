// HEIF/AVIF writing over libheif's encoder plugins.
#pragma once

#include "handler_kit.h"
#include "heif_table.h"

namespace pxl::heif {

// The save entry point: AVIF (AV1, the aom plugin), or with kSaveHevc in saveParam2 HEIC
// (HEVC, when libheif has an encoder for it: IFH_ERR_UNSUPPORTED otherwise). saveParam1 the
// quality 1-100 (0: 75); saveParam2 also IFH_SAVE_LOSSLESS (AVIF only: 4:4:4 with the identity
// matrix at full range, so every pel comes back as saved) and IFH_SAVE_STRIP (no ICC, EXIF,
// XMP); any other bit IFH_ERR_BAD_PARAM. Bitmaps of 1-24 bits are written as RGB, 32-bit ones
// with alpha when any pel is not opaque, 48/64-bit ones at 12 bits a sample. The bitmap's
// orientation blob becomes the file's irot/imir (its EXIF then says 1).
APIRET Save(const SaveImageBlock &block);

}  // namespace pxl::heif
