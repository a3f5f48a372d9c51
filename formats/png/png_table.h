// pxlpng.dll's table: its handler, what it can do, the save options and the limits.
#pragma once

#include "handler_kit.h"

#include <string_view>

namespace pxl::png {

using namespace std::string_view_literals;

inline constexpr kit::HandlerRow kHandlers[] = {{
    .name = "PNG"sv,
    .extensions = "PNG"sv,
    .signature = "\x89PNG\r\n\x1A\n"sv,
    .caps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_PALETTE | IFH_CAP_ALPHA,
    .mime = "image/png"sv,
    .description = "Portable Network Graphics, samples as stored (no gamma correction)"sv,
    .handlerData = 0,
    .handlerId = 1,
}};

// The 8-byte PNG signature.
inline constexpr std::string_view kSignature = kHandlers[0].signature;

inline constexpr kit::LibraryTable kTable{
    .handlers = kHandlers,
    .saveOptions = "saveParam1=zlib level: 0 default (6), 1-9, 10 no compression;"
                   "saveParam2=1 interlaced (Adam7)"sv,
    .limits = {
        // The longest chunk whose data libpng may hold in memory (sCAL, pCAL, ...).
        .maxChunkBytes = 8u << 20,
        // Text chunks longer than this are passed over unread (keyword, flags and compressed
        // text of a comment fit well within it).
        .maxTextChunkBytes = 4u << 20,
        // The longest comment returned; longer texts are cut (zTXt/iTXt inflate no further).
        .maxTextBytes = 1u << 20,
        // Reads and writes go through one buffer of this size (libpng asks for many small
        // pieces: chunk headers, CRCs).
        .ioBufferBytes = 64 * 1024,
    },
};

}  // namespace pxl::png
