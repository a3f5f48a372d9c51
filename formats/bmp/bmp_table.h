// pxlbmp.dll's table: its two handlers, what they can do, the save options and the limits.
#pragma once

#include "handler_kit.h"

#include <string_view>

namespace pxl::bmp {

using namespace std::string_view_literals;

inline constexpr kit::HandlerRow kHandlers[] = {
    {.name = "Bitmap"sv,
     .extensions = "BMP DIB VGA RLE"sv,
     .signature = "BM"sv,
     .caps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_PALETTE | IFH_CAP_ALPHA,
     .mime = "image/bmp"sv,
     .description = "Bitmap: 1.x, 2.x and Windows headers, 1 to 32 bits, RLE4, RLE8, RLE24, "
                    "Huffman 1D, bit fields, top-down rows, embedded PNG and JPEG"sv,
     .handlerData = 0,
     .handlerId = 1},
    {.name = "Bitmap Array"sv,
     .extensions = "BMP"sv,
     .signature = "BA"sv,
     .caps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_PROP | IFH_CAP_PALETTE | IFH_CAP_MULTI,
     .mime = "image/bmp"sv,
     .description = "Bitmap array: a chain of bitmaps, loadParam1 picks one"sv,
     .handlerData = 1,
     .handlerId = 2},
};

inline constexpr kit::LibraryTable kTable{
    .handlers = kHandlers,
    .saveOptions =
        "header:p1:enum=win3/0,os2v1/1,os2v2/2,win4/3,win5/4:the header, win3 (Windows, 40 bytes) "
        "when not given, os2v1 (1.x, 12 bytes), os2v2 (2.x, 64 bytes), win4 (108 bytes), win5 "
        "(124 bytes);"
        "rle:p2:flag=0x0004:RLE8 for 8-bit and RLE4 for 4-bit bitmaps (not with the os2v1 header)"sv,
    .limits = {
        // Embedded PNG: the largest ancillary chunk libpng may hold (tRNS and PLTE are far
        // smaller).
        .maxChunkBytes = 64 * 1024,
        // Embedded JPEG: each scan of a progressive image costs a pass over its coefficients,
        // so a file of many tiny scans is refused rather than decoded for unbounded time.
        .maxScans = 500,
        .maxCodecMemory = GPI_MAX_BITMAP_BYTES,  // embedded JPEG: libjpeg's memory for one image
        .ioBufferBytes = 64 * 1024,              // embedded JPEG: the source buffer
        .rowBufferBytes = size_t{1} << 20,       // rows decoded or encoded at a time
    },
};

}  // namespace pxl::bmp
