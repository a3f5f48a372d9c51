// pxlheif.dll's table: its two handlers, what they can do, the save options and the limits.
//
// Detection compares a signature with the stream's leading bytes, and an ISO media file begins
// with its "ftyp" box's 32-bit size, whose high bytes are 0 for every real file (the box holds
// a few brands): both handlers have the signature 00 00 00 and decline (PXL_ERR_UNKNOWN_FORMAT)
// unless "ftyp" follows and a brand of the box is one of kHeifBrands / kAvifBrands. Either
// handler loads both kinds. A library's calls are not told which of its handlers is asked, so
// a save writes AVIF unless its saveParam2 holds kSaveHevc (HEIC).
#pragma once

#include "handler_kit.h"

#include <string_view>

namespace pxl::heif {

using namespace std::string_view_literals;

inline constexpr USHORT kHeifId = 1;
inline constexpr USHORT kAvifId = 2;

// saveParam2: write HEVC-coded HEIC instead of AVIF.
inline constexpr ULONG kSaveHevc = 0x0100;

inline constexpr ULONG kCaps =
    IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_MULTI | IFH_CAP_ALPHA;

inline constexpr kit::HandlerRow kHandlers[] = {
    {
        .name = "HEIF"sv,
        .extensions = "HEIC HEIF HEICS HEIFS HIF"sv,
        .signature = "\0\0\0"sv,
        .caps = kCaps,
        .mime = "image/heic"sv,
        .description = "HEIF/HEIC still images over libheif: primary image first, every top-level "
                       "image an index, alpha, 8-12 bits (deep on request), grids, irot/imir "
                       "applied, ICC, nclx, EXIF, XMP kept, saves HEVC (option hevc) when an encoder is present"sv,
        .handlerData = 0,
        .handlerId = kHeifId,
    },
    {
        .name = "AVIF"sv,
        .extensions = "AVIF AVIFS"sv,
        .signature = "\0\0\0"sv,
        .caps = kCaps,
        .mime = "image/avif"sv,
        .description = "AV1 Image File Format over libheif: as HEIF, saves AV1 (aom), lossy by "
                       "quality or lossless, unless the hevc option asks for HEIC"sv,
        .handlerData = 1,
        .handlerId = kAvifId,
    },
};

// ftyp brands each handler takes (libheif reads files of these brands).
inline constexpr std::string_view kHeifBrands[] = {"heic"sv, "heix"sv, "heim"sv, "heis"sv, "hevc"sv,
                                                   "hevx"sv, "hevm"sv, "hevs"sv, "mif1"sv, "msf1"sv};
inline constexpr std::string_view kAvifBrands[] = {"avif"sv, "avis"sv};

inline constexpr kit::LibraryTable kTable{
    .handlers = kHandlers,
    .saveOptions =
        "quality:p1:int=1-100:quality of lossy output, 75 when not given;"
        "lossless:p2:flag=0x0002:lossless AVIF in 4-4-4 RGB with pels kept exactly (HEIC "
        "refuses it);"
        "hevc:p2:flag=0x0100:HEIC (HEVC through x265) instead of AVIF"sv,
    .limits = {
        // Top-level images a file may hold (loadParam1 is 16 bits wide).
        .maxFrames = 65535,
        // libheif's own bound on a picture's side, met while it parses (ispe) and before it
        // allocates planes; grids of tiles count as their whole size. Saves write no wider.
        .maxSide = 32768,
        // The largest file read into memory: libheif parses from one buffer; no coded
        // picture the engine can hold needs more than its cap.
        .maxFileBytes = uint64_t{GPI_MAX_BITMAP_BYTES} + 65536,
    },
    .deep = true,
};

}  // namespace pxl::heif
