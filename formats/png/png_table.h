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
    .description = "Portable Network Graphics, samples as stored (no gamma correction), "
                   "16-bit samples kept at 48/64 bits, ICC, EXIF, XMP and comment kept, "
                   "file info compression deflate, deflate-adam7 when interlaced"sv,
    .handlerData = 0,
    .handlerId = 1,
}};

// IFH_PROP_FILE_INFO's compression word: every PNG is deflated; Adam7 interlacing is named
// because it changes how the image data is laid out.
inline constexpr std::string_view kCompression = "deflate";
inline constexpr std::string_view kCompressionInterlaced = "deflate-adam7";

// The 8-byte PNG signature.
inline constexpr std::string_view kSignature = kHandlers[0].signature;

inline constexpr kit::LibraryTable kTable{
    .handlers = kHandlers,
    .saveOptions = "level:p1:int=1-10:zlib level 1-9, 6 when not given, 10 stores the data "
                   "uncompressed;"
                   "interlace:p2:flag=0x0001:Adam7 interlacing"sv,
    .limits = {
        // The longest chunk whose data libpng may hold in memory (sCAL, pCAL, ...).
        .maxChunkBytes = 8u << 20,
        // Text chunks longer than this are passed over unread: an XMP packet at the engine's
        // limit and the iTXt fields before it fit.
        .maxTextChunkBytes = GPI_META_MAX_XMP + 1024,
        // The longest comment returned; longer texts are cut (zTXt/iTXt inflate no further).
        .maxTextBytes = 1u << 20,
        // Reads and writes go through one buffer of this size (libpng asks for many small
        // pieces: chunk headers, CRCs).
        .ioBufferBytes = 64 * 1024,
    },
    .deep = true,
};

}  // namespace pxl::png
