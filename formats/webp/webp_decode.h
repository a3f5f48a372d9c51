// WebP reading over libwebp: the RIFF file read into memory, its layout (the picture, or the
// canvas and first frame of an animation) and decoding straight into a bitmap.
//
// Decoding writes straight into the bitmap: libwebp's external-memory output (MODE_BGR or
// MODE_BGRA, the engine's pel order) starts at the top picture row with a negative stride, so
// the bottom-up rows fill in place.
#pragma once

#include "handler_kit.h"
#include "webp_table.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pxl::webp {

// The whole RIFF file in memory (libwebp decodes from one buffer) and where it started.
struct WebpFile {
    uint64_t start = 0;
    std::vector<uint8_t> bytes;
};

// Reads the RIFF header at the stream's position. Declines (position restored) unless "RIFF"
// and, at offset 8, "WEBP" are there. `all` reads the whole file, else only enough for the
// features (libwebp finds them in the first chunk headers).
APIRET ReadFile(HGSI stream, bool all, WebpFile *file);

// What a load of the stream gives: the picture, or the canvas of an animation and the frame
// asked for.
struct Layout {
    uint32_t width = 0, height = 0;  // the picture (canvas of an animation)
    uint32_t bits = 24;              // natural: 32 when alpha can show
    bool animated = false;
    uint32_t frames = 1;             // images of the file
    uint32_t index = 0;              // the image asked for
    GPIFRAMEINFO timing{};           // of that frame, for an animation
    // A still picture: its bitstream (into the bytes read).
    const uint8_t *frame = nullptr;
    size_t frameSize = 0;
};

// Reads what a load or an info of image `index` needs, decoding no pels and at any size the
// headers give (the cap is the load's); IFH_ERR_BAD_PARAM when the file holds fewer images. A
// load (`all`) keeps the whole file in `file`.
APIRET Inspect(HGSI stream, bool all, uint32_t index, WebpFile *file, Layout *layout);

// Decodes the picture into a new bitmap of `bits` (0: the layout's natural bit count; a 32-bit
// picture asked for in 24 bits is composited over white). Frames of an animation are composed
// on its canvas by libwebp's animation decoder, from the first one to the one asked for, as a
// viewer shows them (the canvas starts transparent).
APIRET Decode(const WebpFile &file, const Layout &layout, uint32_t bits, kit::BitmapBuilder *out);

// The metadata chunks of a file held whole (ICCP, EXIF, XMP), found by libwebp's demuxer.
struct Metadata {
    std::vector<uint8_t> icc, exif, xmp;
};
Metadata ReadMetadata(const WebpFile &file);

}  // namespace pxl::webp
