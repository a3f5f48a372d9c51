// pxljxl.dll's table: its two handlers (one per way a JPEG XL file begins), what they can do,
// the save options and the limits. Either handler loads both; a save writes a bare codestream
// unless metadata boxes need the container.
#pragma once

#include "handler_kit.h"

#include <string_view>

namespace pxl::jxl {

using namespace std::string_view_literals;

inline constexpr ULONG kCaps =
    IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_MULTI | IFH_CAP_ALPHA;

inline constexpr kit::HandlerRow kHandlers[] = {
    {
        .name = "JPEG XL"sv,
        .extensions = "JXL"sv,
        .signature = "\xFF\x0A"sv,
        .caps = kCaps,
        .mime = "image/jxl"sv,
        .description = "JPEG XL codestream over libjxl: alpha, samples up to 16 bits (deep on "
                       "request, float clamped), every frame of an animation with its timing, "
                       "orientation applied, ICC, EXIF, XMP kept, saves lossy or lossless"sv,
        .handlerData = 0,
        .handlerId = 1,
    },
    {
        .name = "JPEG XL Container"sv,
        .extensions = "JXL"sv,
        .signature = "\0\0\0\x0CJXL \r\n\x87\n"sv,
        .caps = kCaps,
        .mime = "image/jxl"sv,
        .description = "JPEG XL in its box container: as the codestream, with the Exif and xml "
                       "boxes as metadata (a JPEG reconstruction box is left alone)"sv,
        .handlerData = 1,
        .handlerId = 2,
    },
};

inline constexpr kit::LibraryTable kTable{
    .handlers = kHandlers,
    .saveOptions =
        "quality:p1:int=1-100:quality of lossy output (distance 0.1 + (100 - q) * 0.09 above 30), "
        "90 when not given;"
        "lossless:p2:flag=0x0002:lossless modular coding, pels kept exactly"sv,
    .limits = {
        // Frames a file may hold (loadParam1 is 16 bits wide).
        .maxFrames = 65535,
        // The largest file read into memory (libjxl decodes from one buffer).
        .maxFileBytes = uint64_t{GPI_MAX_BITMAP_BYTES} + 65536,
        // libjxl's working memory for one image, counted by the handler's allocator (a load
        // past it is IFH_ERR_TOO_LARGE): it keeps float planes of the whole frame, about 16
        // bytes a pel, so pictures of up to about 128 Mpel decode.
        .maxCodecMemory = uint64_t{2} << 30,
    },
    .deep = true,
};

}  // namespace pxl::jxl
