// pxltga.dll's table: its handler, what it can do, the save options and the limits.
#pragma once

#include "handler_kit.h"

#include <string_view>

namespace pxl::tga {

using namespace std::string_view_literals;

// TGA files have no signature: detection reaches the handler by the extension, and the handler
// declines a header that breaks the format's rules (tga_header.h).
inline constexpr kit::HandlerRow kHandlers[] = {{
    .name = "TGA"sv,
    .extensions = "TGA ICB VDA VST"sv,
    .signature = ""sv,
    .caps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_PALETTE | IFH_CAP_ALPHA,
    .mime = "image/x-tga"sv,
    .description = "Truevision TGA: raw and RLE, colour-mapped, grey, 15/16/24/32-bit, every "
                   "origin, the footer's alpha type"sv,
    .handlerData = 0,
    .handlerId = 1,
}};

inline constexpr kit::LibraryTable kTable{
    .handlers = kHandlers,
    .saveOptions = "rle:p2:flag=0x0004:run-length packets (image types 9, 10 and 11)"sv,
    .limits = {
        // The pels are read in pieces of this size (raw rows and RLE packets alike).
        .ioBufferBytes = 256 * 1024,
    },
};

}  // namespace pxl::tga
