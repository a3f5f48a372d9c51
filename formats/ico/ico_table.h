// pxlico.dll's table: its two handlers, what they can do, the save options and the limits.
#pragma once

#include "handler_kit.h"

#include <string_view>

namespace pxl::ico {

using namespace std::string_view_literals;

inline constexpr kit::HandlerRow kHandlers[] = {
    {.name = "ICO"sv,
     .extensions = "ICO"sv,
     .signature = "\0\0\1\0"sv,
     .caps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_MULTI | IFH_CAP_ALPHA |
             IFH_CAP_MULTISAVE,
     .mime = "image/vnd.microsoft.icon"sv,
     .description = "Windows icon: every entry an image, bitmap entries of 1 to 32 bits with "
                    "their AND mask as alpha, PNG entries"sv,
     .handlerData = 0,
     .handlerId = 1},
    {.name = "CUR"sv,
     .extensions = "CUR"sv,
     .signature = "\0\0\2\0"sv,
     .caps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_MULTI | IFH_CAP_ALPHA |
             IFH_CAP_MULTISAVE,
     .mime = "image/x-win-bitmap"sv,
     .description = "Windows cursor: every entry an image, the hotspot as a property, saved "
                    "from each bitmap's hotspot blob"sv,
     .handlerData = 1,
     .handlerId = 2},
};

inline constexpr kit::LibraryTable kTable{
    .handlers = kHandlers,
    // The handlers cannot be told apart by a save: a cursor is written for the flag or for a
    // stream named "*.cur".
    .saveOptions = "entry:p1:enum=png/0,bmp/1,auto/2:each entry's coding, PNG (default, up to "
                   "16384 pels a side), a bitmap with its AND mask (up to 256, 1/4/8-bit "
                   "bitmaps at their depth, others 32 bits), or auto as icons mostly are "
                   "(bitmap entries below 256 pels a side, PNG at 256 and above);"
                   "cursor:p2:flag=0x0100:a cursor (CUR) with each bitmap's hotspot blob, as a "
                   "file named .cur is"sv,
    .limits = {
        // The longest ancillary chunk libpng may hold of a PNG entry.
        .maxChunkBytes = 1u << 20,
        // Directory entries a file may list (the field allows 65535; real icons hold a few).
        .maxFrames = 1024,
        // The widest or highest bitmap entry a save writes (the directory's byte fields end at
        // 256); PNG entries may be larger (ico_encode.h).
        .maxSide = 256,
    },
};

}  // namespace pxl::ico
