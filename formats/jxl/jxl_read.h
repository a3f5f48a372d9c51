// JPEG XL reading over libjxl: the file read whole into memory, its basic information, frames
// (composed as a viewer shows them, libjxl's coalescing), metadata boxes, and one frame decoded
// into a bitmap. libjxl turns the picture by the orientation its header states, so loads are
// upright and report orientation 1 (the EXIF block attached says 1 too).
#pragma once

#include "handler_kit.h"
#include "jxl_table.h"

#include <jxl/decode.h>

#include <cstdint>
#include <vector>

namespace pxl::jxl {

// The whole file in memory and where it began in the stream.
struct JxlFile {
    uint64_t start = 0;
    std::vector<uint8_t> bytes;
    bool container = false;
};

// Declines (position restored) unless the stream begins with a codestream or the container's
// signature box; else reads it to the end (the position is left anywhere).
APIRET ReadFile(HGSI stream, JxlFile *file);

struct Facts {
    uint32_t width = 0, height = 0;  // after the orientation
    uint32_t bits = 8;               // of the colour samples
    bool floatSamples = false;
    bool alpha = false;
    bool grey = false;
    bool animated = false;
    uint32_t frames = 1;             // displayed frames (only when counted)
    uint32_t NaturalBits() const { return alpha ? 32 : 24; }
};

// The header's facts; with `countFrames`, the frames too (libjxl skips their pels).
APIRET Inspect(const JxlFile &file, bool countFrames, Facts *facts);

// Decodes frame `index` into a new bitmap of `bits` (0 natural, 24, 32, 48, 64): 16-bit output
// of libjxl for samples above 8 bits (rounded to 8 as the engine rounds for 24/32), alpha asked
// away composited over white; an animation's frame carries its timing in `timing`.
APIRET Decode(const JxlFile &file, uint32_t index, uint32_t bits, kit::BitmapBuilder *out,
              GPIFRAMEINFO *timing, bool *animated);

struct Metadata {
    std::vector<uint8_t> icc, exif, xmp;
};
// The ICC profile the pels are in (libjxl's target data profile), the Exif box from its TIFF
// header (the box's 4-byte offset stripped, orientation set to 1), the xml box.
Metadata ReadMetadata(const JxlFile &file);

}  // namespace pxl::jxl
