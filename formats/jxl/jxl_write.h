// JPEG XL writing over libjxl's encoder.
#pragma once

#include "handler_kit.h"
#include "jxl_table.h"

namespace pxl::jxl {

// The save entry point. saveParam1 the quality 1-100 (0: 90), turned into libjxl's distance
// as its command-line encoder does; saveParam2 IFH_SAVE_LOSSLESS (modular, pels kept exactly)
// and IFH_SAVE_STRIP (no ICC, Exif, xml); any other bit IFH_ERR_BAD_PARAM. 1-24-bit bitmaps are
// written as 8-bit RGB, 32-bit ones as RGBA, 48/64-bit ones with 16-bit samples. The ICC
// profile is written as the image's colour (else sRGB); EXIF and XMP go into Exif and xml
// boxes, which make the file a container.
APIRET Save(const SaveImageBlock &block);

// libjxl's distance for a quality 1-100 (100: 0.1, 90: 1.0, 30: 6.4, below that steeper).
float DistanceFromQuality(uint32_t quality);

}  // namespace pxl::jxl
