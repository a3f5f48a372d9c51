// The chunks of a WebP file read from its stream one header at a time: what the properties
// report without decoding (images, codec, alpha) and one metadata chunk's bytes.
#pragma once

#include "handler_kit.h"
#include "webp_table.h"

#include <cstdint>
#include <vector>

namespace pxl::webp {

enum Codec { kNoCodec, kLossy, kLossless };

struct ChunkFacts {
    bool animated = false;  // the VP8X header's animation flag
    bool alpha = false;     // its alpha flag, an ALPH chunk, or a lossless header's alpha bit
    uint32_t frames = 0;    // ANMF chunks
    Codec codec = kNoCodec; // of the picture, or of an animation's first frame
    uint32_t Images() const { return animated ? frames : 1; }
};

// Walks the chunks of the file that begins at `start` (its RIFF header) to the RIFF size or
// the stream's end. With `want` (a fourcc), the first such chunk's payload goes to `blob`
// when within its GPI_META_MAX_* limit (an EXIF payload without JPEG's "Exif\0\0" prefix).
// The stream's position is left anywhere.
APIRET WalkChunks(HGSI stream, uint64_t start, const char *want, std::vector<uint8_t> *blob, ChunkFacts *facts);

}  // namespace pxl::webp
