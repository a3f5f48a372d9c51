// HEIF/AVIF reading over libheif: the file recognised by its ftyp box, read whole into memory
// and parsed; its top-level images (the primary one first), their metadata, and decoding one
// into a bitmap.
//
// libheif applies the geometric transformations the file declares (clap, irot, imir) while it
// decodes, so a load gives the picture upright as the file means it to be shown; the EXIF
// block a load attaches has its orientation tag set to 1 to say so (HEIF readers take irot/imir,
// not EXIF, as the picture's orientation).
#pragma once

#include "handler_kit.h"
#include "heif_table.h"

#include <libheif/heif.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace pxl::heif {

enum class Kind { kHeif, kAvif };

// The ftyp box at the start of `head` (`got` bytes): kHeif or kAvif when "ftyp" is at offset 4
// and the major brand, or else a compatible brand, is one the handlers take (an AVIF brand wins
// over "mif1"); PXL_ERR_UNKNOWN_FORMAT otherwise.
APIRET Recognise(const uint8_t *head, size_t got, Kind *kind);

struct ContextFree {
    void operator()(heif_context *c) const { heif_context_free(c); }
};
struct HandleFree {
    void operator()(heif_image_handle *h) const { heif_image_handle_release(h); }
};
struct ImageFree {
    void operator()(heif_image *i) const { heif_image_release(i); }
};
using ContextPtr = std::unique_ptr<heif_context, ContextFree>;
using HandlePtr = std::unique_ptr<heif_image_handle, HandleFree>;
using ImagePtr = std::unique_ptr<heif_image, ImageFree>;

// A parsed file. The bytes stay alive as long as the context (libheif reads them in place).
struct HeifFile {
    uint64_t start = 0;  // the stream's position where the file begins
    Kind kind = Kind::kHeif;
    std::vector<uint8_t> bytes;
    ContextPtr ctx;
    std::vector<heif_item_id> images;  // top-level images, the primary one first
};

// Reads the stream from its position to its end and parses it. Declines (position restored)
// what Recognise declines; a refused file leaves the position anywhere (callers put it back).
APIRET Open(HGSI stream, HeifFile *file);

// The handle of image `index` (IFH_ERR_BAD_PARAM beyond the file's images).
APIRET Handle(const HeifFile &file, uint32_t index, HandlePtr *handle);

// What a load of image `index` gives: its size after the transformations, its natural bit
// count.
struct Facts {
    uint32_t width = 0, height = 0;
    bool alpha = false;
    uint32_t lumaBits = 8;  // of the coded samples
    uint32_t NaturalBits() const { return alpha ? 32 : 24; }
};
Facts FactsOf(const HeifFile &file, uint32_t index, const heif_image_handle *handle);

// Decodes the handle into a new bitmap of `bits` (0 natural, 24, 32, 48, 64). Samples above
// 8 bits are scaled to 16 bits (v16 = v * 65535 / max, rounded) and, for 24/32-bit bitmaps,
// rounded to 8 as the engine rounds; alpha asked away is composited over white.
APIRET Decode(const HeifFile &file, uint32_t index, const heif_image_handle *handle, uint32_t bits,
              kit::BitmapBuilder *out);

// The metadata of a handle: the ICC profile (prof/rICC), the nclx colour description as
// GPI's "nclx" blob (colour primaries, transfer characteristics, matrix coefficients as
// big-endian 16-bit values, then the full-range flag: 7 bytes), the EXIF block from its TIFF
// header (libheif's leading 4-byte offset stripped, orientation set to 1) and the XMP packet.
inline constexpr const char *kMetaNclx = "nclx";
struct Metadata {
    std::vector<uint8_t> icc, nclx, exif, xmp;
};
Metadata ReadMetadata(const heif_image_handle *handle);

// A libheif error as a handler code.
APIRET ErrorCode(const heif_error &err);

}  // namespace pxl::heif
