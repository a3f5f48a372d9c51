// pxltiff.dll's table: its two handlers, what they can do, the save options and the limits.
#pragma once

#include "handler_kit.h"

#include <string_view>

namespace pxl::tiff {

using namespace std::string_view_literals;

inline constexpr ULONG kCaps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP |
                               IFH_CAP_PALETTE | IFH_CAP_MULTI | IFH_CAP_ALPHA | IFH_CAP_MULTISAVE;

inline constexpr kit::HandlerRow kHandlers[] = {
    {.name = "TIFF Intel"sv,
     .extensions = "TIF TIFF"sv,
     .signature = "II*\0"sv,
     .caps = kCaps,
     .mime = "image/tiff"sv,
     .description = "Tag Image File Format, little-endian: pages, strips and tiles, the usual "
                    "compressions, 1 to 32-bit integer and floating-point samples, 16 bits kept, "
                    "floating point clamped to 0..1"sv,
     .handlerData = 0,
     .handlerId = 1},
    {.name = "TIFF Motorola"sv,
     .extensions = "TIF TIFF"sv,
     .signature = "MM\0*"sv,
     .caps = kCaps,
     .mime = "image/tiff"sv,
     .description = "Tag Image File Format, big-endian: pages, strips and tiles, the usual "
                    "compressions, 1 to 32-bit integer and floating-point samples, 16 bits kept, "
                    "floating point clamped to 0..1"sv,
     .handlerData = 1,
     .handlerId = 2},
};

inline constexpr kit::LibraryTable kTable{
    .handlers = kHandlers,
    .saveOptions =
        "scheme:p1:enum=lzw/2,none/1,deflate/3,packbits/4:compression, lzw when not given (1/4/8-bit "
        "bitmaps are saved as palette images, 24-bit as RGB, 32-bit as RGB with unassociated "
        "alpha, 48/64-bit as 16-bit RGB and RGBA, in the machine's byte order: little-endian here)"sv,
    .limits = {
        // libtiff may allocate this much at once: a decoded strip or tile of the largest image
        // the engine can hold.
        .maxAllocBytes = GPI_MAX_BITMAP_BYTES,
    },
    .deep = true,
};

}  // namespace pxl::tiff
