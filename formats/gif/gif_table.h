// pxlgif.dll's table: its handler, what it can do, the save options and the limits.
#pragma once

#include "handler_kit.h"

#include <string_view>

namespace pxl::gif {

using namespace std::string_view_literals;

inline constexpr kit::HandlerRow kHandlers[] = {{
    .name = "GIF"sv,
    .extensions = "GIF"sv,
    .signature = "GIF8"sv,
    .caps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_PALETTE | IFH_CAP_MULTI |
            IFH_CAP_ALPHA | IFH_CAP_MULTISAVE,
    .mime = "image/gif"sv,
    .description = "Graphics Interchange Format: frames composited on the logical screen"sv,
    .handlerData = 0,
    .handlerId = 1,
}};

inline constexpr kit::LibraryTable kTable{
    .handlers = kHandlers,
    .saveOptions =
        "dither:p1:enum=floyd-steinberg/0,nearest/1:how 24/32-bit bitmaps of more than 256 colours "
        "are reduced to a median-cut palette, floyd-steinberg when not given (1/4/8-bit bitmaps "
        "keep their palette and indices, and bitmaps of at most 256 colours, 255 with "
        "transparency, are saved exactly, and alpha below 128 becomes the transparent colour);"
        "interlace:p2:flag=0x0001:interlaced rows"sv,
    .limits = {
        .maxTextBytes = 65535,  // the longest comment text kept (longer comments are cut)
        // Frames a file may hold before the handler refuses it (loadParam1 is 16 bits wide, so
        // no later frame could be asked for anyway).
        .maxFrames = 65535,
        .maxSide = 65535,  // GIF's 16-bit screen and image sizes
    },
};

}  // namespace pxl::gif
