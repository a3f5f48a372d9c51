// WebP writing over libwebp: still pictures (WebPEncode) and animations (WebPAnimEncoder), the
// metadata chunks added by libwebpmux (which writes the VP8X header they need).
#pragma once

#include "handler_kit.h"
#include "webp_table.h"

namespace pxl::webp {

// The save entry point. saveParam1 the quality (0 default), saveParam2 IFH_SAVE_LOSSLESS,
// IFH_SAVE_STRIP (no ICCP/EXIF/XMP chunks), IFH_SAVE_MORE / IFH_SAVE_ABANDON (several images
// into one stream: an animation on the first image's canvas, each frame's duration its
// GPI_META_FRAME delay (100 ms without one), the loop count the first frame's); other bits
// IFH_ERR_BAD_PARAM. Every frame of an animation has the first one's size (IFH_ERR_BAD_PARAM
// otherwise, which ends the sequence).
APIRET Save(const SaveImageBlock &block);

}  // namespace pxl::webp
