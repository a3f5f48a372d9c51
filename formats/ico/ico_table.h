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
     .caps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_MULTI | IFH_CAP_ALPHA,
     .mime = "image/vnd.microsoft.icon"sv,
     .description = "Windows icon: every entry an image, bitmap entries of 1 to 32 bits with "
                    "their AND mask as alpha, PNG entries"sv,
     .handlerData = 0,
     .handlerId = 1},
    {.name = "CUR"sv,
     .extensions = "CUR"sv,
     .signature = "\0\0\2\0"sv,
     .caps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_PROP | IFH_CAP_MULTI | IFH_CAP_ALPHA,
     .mime = "image/x-win-bitmap"sv,
     .description = "Windows cursor: every entry an image, the hotspot as a property"sv,
     .handlerData = 1,
     .handlerId = 2},
};

inline constexpr kit::LibraryTable kTable{
    .handlers = kHandlers,
    .saveOptions = "entry:p1:enum=png/0,bmp/1:the entry's coding, PNG (default, up to 16384 "
                   "pels a side) or a 32-bit bitmap with its AND mask (up to 256)"sv,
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
