// pxlpnm.dll's table: one handler a magic number, what each can do, the save options and the
// limits.
#pragma once

#include <handler_kit.h>

#include <string_view>

namespace pnm {

using namespace std::string_view_literals;
namespace kit = pxl::kit;

// Which of the formats a save writes (saveParam1).
enum SaveFormat : USHORT { kSaveAuto = 0, kSavePpm = 1, kSavePgm = 2, kSavePam = 3 };
// saveParam2: samples as decimal text (P2/P3) instead of binary; PAM has no text form.
inline constexpr ULONG kSavePlain = 0x0100;

inline constexpr ULONG kLoadCaps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_PROP | IFH_CAP_PALETTE |
                                   IFH_CAP_MULTI;

inline constexpr kit::HandlerRow kHandlers[] = {
    {.name = "PPM"sv, .extensions = "PPM PNM"sv, .signature = "P6"sv,
     .caps = kLoadCaps | IFH_CAP_SAVE | IFH_CAP_MULTISAVE, .mime = "image/x-portable-pixmap"sv,
     .description = "Portable pixmap, binary (P6), maxval up to 65535"sv, .handlerId = 1},
    {.name = "PPM plain"sv, .extensions = "PPM PNM"sv, .signature = "P3"sv,
     .caps = kLoadCaps, .mime = "image/x-portable-pixmap"sv,
     .description = "Portable pixmap, plain text (P3)"sv, .handlerData = 1, .handlerId = 2},
    {.name = "PGM"sv, .extensions = "PGM PNM"sv, .signature = "P5"sv,
     .caps = kLoadCaps | IFH_CAP_SAVE | IFH_CAP_MULTISAVE, .mime = "image/x-portable-graymap"sv,
     .description = "Portable graymap, binary (P5), maxval up to 65535"sv, .handlerData = 2,
     .handlerId = 3},
    {.name = "PGM plain"sv, .extensions = "PGM PNM"sv, .signature = "P2"sv,
     .caps = kLoadCaps, .mime = "image/x-portable-graymap"sv,
     .description = "Portable graymap, plain text (P2)"sv, .handlerData = 3, .handlerId = 4},
    {.name = "PBM"sv, .extensions = "PBM PNM"sv, .signature = "P4"sv,
     .caps = kLoadCaps, .mime = "image/x-portable-bitmap"sv,
     .description = "Portable bitmap, binary (P4)"sv, .handlerData = 4, .handlerId = 5},
    {.name = "PBM plain"sv, .extensions = "PBM PNM"sv, .signature = "P1"sv,
     .caps = kLoadCaps, .mime = "image/x-portable-bitmap"sv,
     .description = "Portable bitmap, plain text (P1)"sv, .handlerData = 5, .handlerId = 6},
    {.name = "PAM"sv, .extensions = "PAM"sv, .signature = "P7"sv,
     .caps = kLoadCaps | IFH_CAP_SAVE | IFH_CAP_ALPHA | IFH_CAP_MULTISAVE, .mime = "image/x-portable-arbitrarymap"sv,
     .description = "Portable arbitrary map (P7): black and white, grey, RGB, with alpha"sv,
     .handlerData = 6, .handlerId = 7},
    {.name = "PFM"sv, .extensions = "PFM"sv, .signature = "PF"sv,
     .caps = kLoadCaps, .mime = "image/x-portable-floatmap"sv,
     .description = "Portable float map, colour (PF), either byte order"sv, .handlerData = 7,
     .handlerId = 8},
    {.name = "PFM grey"sv, .extensions = "PFM"sv, .signature = "Pf"sv,
     .caps = kLoadCaps, .mime = "image/x-portable-floatmap"sv,
     .description = "Portable float map, grey (Pf), either byte order"sv, .handlerData = 8,
     .handlerId = 9},
};

inline constexpr kit::LibraryTable kTable{
    .handlers = kHandlers,
    .saveOptions =
        "format:p1:enum=auto/0,ppm/1,pgm/2,pam/3:what is written (auto: as the file name's "
        "extension says, else a grey palette PGM, alpha PAM, otherwise PPM);"
        "plain:p2:flag=0x0100:samples as decimal text (P2 and P3, not for PAM)"sv,
    .limits = {
        .maxFrames = 4096,            // images one stream may hold
        .ioBufferBytes = 64 * 1024,   // the buffer between the stream and the parser
    },
    // Loads give 16-bit samples when asked (48/64 bits); 48/64-bit bitmaps save with maxval 65535.
    .deep = true,
};

// Header text kept for the comment: longer comments are cut.
inline constexpr size_t kMaxCommentBytes = 64 * 1024;
// A header (magic number to raster) longer than this is refused.
inline constexpr uint64_t kMaxHeaderBytes = 1 << 20;

}  // namespace pnm
