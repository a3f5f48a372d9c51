// WebP writing over libwebp.
#pragma once

#include "handler_kit.h"
#include "webp_table.h"

namespace pxl::webp {

// Writes the bitmap as a WebP file: saveParam1 the quality (0 default), saveParam2
// IFH_SAVE_LOSSLESS or 0 (IFH_ERR_BAD_PARAM otherwise).
APIRET Encode(HGSI stream, HBITMAP bitmap, USHORT saveParam1, ULONG saveParam2);

}  // namespace pxl::webp
