// pxlwebp.dll's table: its handler, what it can do, the save options and the limits.
#pragma once

#include "handler_kit.h"

#include <string_view>

namespace pxl::webp {

using namespace std::string_view_literals;

inline constexpr kit::HandlerRow kHandlers[] = {{
    .name = "WebP"sv,
    .extensions = "WEBP"sv,
    .signature = "RIFF"sv,
    .caps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_MULTI | IFH_CAP_ALPHA |
            IFH_CAP_MULTISAVE,
    .mime = "image/webp"sv,
    .description = "WebP: lossy, lossless and alpha, animations with every frame composed on the canvas"sv,
    .handlerData = 0,
    .handlerId = 1,
}};

inline constexpr kit::LibraryTable kTable{
    .handlers = kHandlers,
    .saveOptions =
        "quality:p1:int=1-100:quality of lossy output, 80 when not given, or the effort of "
        "lossless output;"
        "lossless:p2:flag=0x0002:lossless: pels kept exactly, also under transparent alpha (alpha "
        "of a 32-bit bitmap is saved, 1/4/8-bit bitmaps are expanded through their palette)"sv,
    .limits = {
        // Frames a file may hold before the handler refuses it (loadParam1 is 16 bits wide, so
        // no later frame could be asked for anyway).
        .maxFrames = 65535,
        // The largest file read into memory: no bitstream for a picture the engine can hold (at
        // most 16383 x 16383) needs more than the engine's cap.
        .maxFileBytes = uint64_t{GPI_MAX_BITMAP_BYTES} + 65536,
    },
};

}  // namespace pxl::webp
