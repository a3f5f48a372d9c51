// pxlbmp.dll's table: its two handlers, what they can do, the save options and the limits.
#pragma once

#include "handler_kit.h"

#include <string_view>

namespace pxl::bmp {

using namespace std::string_view_literals;

// Icons and pointers are written by the "Bitmap" handler's header choice (os2icon1 to
// os2monoptr2): a save cannot tell which handler of the library was asked, and a caller that
// saves through an icon handler by its extension alone would get the default, a Windows
// bitmap. Several images saved into one stream (IFH_SAVE_MORE) become a bitmap array, which
// the "Bitmap Array" record says; "Bitmap" itself keeps to single files, so that tools that
// save every image where the handler holds several write one bitmap, as bitmap readers expect.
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
     .caps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_PROP | IFH_CAP_PALETTE | IFH_CAP_MULTI | IFH_CAP_ALPHA |
             IFH_CAP_MULTISAVE,
     .mime = "image/bmp"sv,
     .description = "Bitmap array: a chain of bitmaps, icons and pointers, loadParam1 picks one, "
                    "written by a save of several images"sv,
     .handlerData = 1,
     .handlerId = 2},
    {.name = "OS/2 Icon"sv,
     .extensions = "ICO"sv,
     .signature = "IC"sv,
     .caps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_PROP | IFH_CAP_ALPHA,
     .mime = "image/x-os2-icon"sv,
     .description = "OS/2 icon, monochrome: AND and XOR masks, inverted pels as black"sv,
     .handlerData = 2,
     .handlerId = 3},
    {.name = "OS/2 Colour Icon"sv,
     .extensions = "ICO"sv,
     .signature = "CI"sv,
     .caps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_PROP | IFH_CAP_ALPHA,
     .mime = "image/x-os2-icon"sv,
     .description = "OS/2 colour icon: mask and colour bitmap, 1.x and 2.x headers"sv,
     .handlerData = 3,
     .handlerId = 4},
    {.name = "OS/2 Pointer"sv,
     .extensions = "PTR"sv,
     .signature = "PT"sv,
     .caps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_PROP | IFH_CAP_ALPHA,
     .mime = "image/x-os2-pointer"sv,
     .description = "OS/2 pointer, monochrome: AND and XOR masks, the hotspot as a property"sv,
     .handlerData = 4,
     .handlerId = 5},
    {.name = "OS/2 Colour Pointer"sv,
     .extensions = "PTR"sv,
     .signature = "CP"sv,
     .caps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_PROP | IFH_CAP_ALPHA,
     .mime = "image/x-os2-pointer"sv,
     .description = "OS/2 colour pointer: mask and colour bitmap, the hotspot as a property"sv,
     .handlerData = 5,
     .handlerId = 6},
};

inline constexpr kit::LibraryTable kTable{
    .handlers = kHandlers,
    .saveOptions =
        "header:p1:enum=win3/0,os2v1/1,os2v2/2,win4/3,win5/4,os2icon1/5,os2icon2/6,os2ptr1/7,"
        "os2ptr2/8,os2monoicon1/9,os2monoicon2/10,os2monoptr1/11,os2monoptr2/12:the header, win3 "
        "(Windows, 40 bytes) when not given, os2v1 (1.x, 12 bytes), os2v2 (2.x, 64 bytes), win4 "
        "(108 bytes), win5 (124 bytes), an OS/2 colour icon or pointer with 1.x or 2.x headers "
        "(its mask from the alpha), or a monochrome one (a pel of alpha below half shows the "
        "screen, any other black or white by its luminance), a pointer's hotspot from the "
        "bitmap's hotspot blob. Several images saved into one stream make a bitmap array;"
        "rle:p2:flag=0x0004:RLE8 for 8-bit and RLE4 for 4-bit bitmaps (not with the os2v1 header)"sv,
    .limits = {
        // Embedded PNG: the largest ancillary chunk libpng may hold (tRNS and PLTE are far
        // smaller).
        .maxChunkBytes = 64 * 1024,
        // Embedded JPEG: each scan of a progressive image costs a pass over its coefficients,
        // so a file of many tiny scans is refused rather than decoded for unbounded time.
        .maxScans = 500,
        // Entries of a bitmap array a save writes (each held in memory until the last).
        .maxFrames = 4096,
        .maxCodecMemory = GPI_MAX_BITMAP_BYTES,  // embedded JPEG: libjpeg's memory for one image
        .ioBufferBytes = 64 * 1024,              // embedded JPEG: the source buffer
        .rowBufferBytes = size_t{1} << 20,       // rows decoded or encoded at a time
    },
};

}  // namespace pxl::bmp
