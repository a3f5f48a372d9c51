/*
 * Gathers facts about a WebP file from its chunk headers, seeking from one to the next so that pel
 * data is never loaded. WalkChunks drives the loop and passes the chunks it has no branch for to
 * NoteBitstream, as it does those inside the first ANMF. Both add to the same ChunkFacts, so it
 * must come in fresh: an earlier file's frame count and codec would carry over.
 */
#include "webp_chunks.h"

#include <algorithm>
#include <cstring>

namespace pxl::webp {
namespace {

constexpr uint32_t kVp8xAlpha = 0x10, kVp8xAnimation = 0x02;

bool Is(const uint8_t *fourcc, const char *name) { return std::memcmp(fourcc, name, 4) == 0; }

size_t LimitOf(const char *want) {
    if (std::memcmp(want, "ICCP", 4) == 0) return GPI_META_MAX_ICC;
    if (std::memcmp(want, "EXIF", 4) == 0) return GPI_META_MAX_EXIF;
    if (std::memcmp(want, "XMP ", 4) == 0) return GPI_META_MAX_XMP;
    return GPI_META_MAX_OTHER;
}

// The codec of a bitstream chunk, and a lossless header's alpha bit (5 bytes of its payload:
// the signature 0x2F, then 14 bits width - 1, 14 bits height - 1, the alpha bit).
APIRET NoteBitstream(kit::StreamReader &in, const uint8_t *fourcc, uint64_t payload, ChunkFacts *facts) {
    if (Is(fourcc, "ALPH")) {
        facts->alpha = true;
        return NO_ERROR;
    }
    // The first codec found stays. ALPH is tested before this, so it counts even once the codec is
    // known.
    if (facts->codec != kNoCodec) return NO_ERROR;
    if (Is(fourcc, "VP8 ")) {
        facts->codec = kLossy;
    } else if (Is(fourcc, "VP8L")) {
        facts->codec = kLossless;
        uint8_t head[5];
        // The stream stands just past the chunk's header here, so this keeps the read inside its
        // payload.
        if (payload < sizeof head) return IFH_ERR_CORRUPT;
        if (APIRET rc = in.Read(head, sizeof head)) return rc;
        if (head[0] != 0x2F) return IFH_ERR_CORRUPT;
        // Width takes bits 0-13 and height bits 14-27, leaving alpha at 28: 256x256 with alpha is
        // 0x103FC0FF, which shifts down to 1.
        if ((kit::Le32(head + 1) >> 28) & 1) facts->alpha = true;
    }
    return NO_ERROR;
}

}  // namespace

APIRET WalkChunks(HGSI stream, uint64_t start, const char *want, std::vector<uint8_t> *blob, ChunkFacts *facts) {
    kit::StreamReader in(stream);
    uint64_t size = 0;
    if (APIRET rc = in.Size(&size)) return rc;
    if (APIRET rc = in.Seek(start)) return rc;
    uint8_t riff[12];
    if (APIRET rc = in.Read(riff, sizeof riff)) return rc;
    const uint64_t end = std::min<uint64_t>(size, start + 8 + uint64_t{kit::Le32(riff + 4)});
    uint64_t at = start + sizeof riff;
    bool gotBlob = false;
    while (at + 8 <= end) {
        uint8_t head[8];
        if (APIRET rc = in.Seek(at)) return rc;
        if (APIRET rc = in.Read(head, sizeof head)) return rc;
        const uint64_t payload = kit::Le32(head + 4);
        const uint64_t body = at + 8;
        // The loop condition gives body <= end, so the subtraction can't wrap.
        if (payload > end - body) return IFH_ERR_TRUNCATED;
        if (Is(head, "VP8X")) {
            uint8_t flags[4];
            if (payload < 10) return IFH_ERR_CORRUPT;
            if (APIRET rc = in.Read(flags, sizeof flags)) return rc;
            facts->animated = (flags[0] & kVp8xAnimation) != 0;
            facts->alpha = facts->alpha || (flags[0] & kVp8xAlpha) != 0;
        } else if (Is(head, "ANMF")) {
            if (++facts->frames > kTable.limits.maxFrames) return IFH_ERR_TOO_LARGE;
            // The first frame's bitstream chunks follow its 16-byte header.
            uint64_t sub = body + 16;
            // A payload under 24 bytes has no room for a chunk header after the frame's, and the
            // loop is skipped. Later frames are only counted.
            while (facts->frames == 1 && facts->codec == kNoCodec && sub + 8 <= body + payload) {
                uint8_t subHead[8];
                if (APIRET rc = in.Seek(sub)) return rc;
                if (APIRET rc = in.Read(subHead, sizeof subHead)) return rc;
                const uint64_t subPayload = kit::Le32(subHead + 4);
                if (subPayload > body + payload - sub - 8) return IFH_ERR_CORRUPT;
                if (APIRET rc = NoteBitstream(in, subHead, subPayload, facts)) return rc;
                sub += 8 + subPayload + (subPayload & 1);
            }
        } else if (want && !gotBlob && Is(head, want)) {
            // Set before the size test: an oversized first chunk leaves `blob` untouched, and a
            // later one isn't taken instead.
            gotBlob = true;
            if (payload <= LimitOf(want)) {
                blob->resize(static_cast<size_t>(payload));
                if (APIRET rc = in.Read(blob->data(), blob->size())) return rc;
                if (Is(head, "EXIF") && blob->size() >= 6 && std::memcmp(blob->data(), "Exif\0\0", 6) == 0)
                    blob->erase(blob->begin(), blob->begin() + 6);
            }
        } else if (APIRET rc = NoteBitstream(in, head, payload, facts)) {
            return rc;
        }
        // Odd payloads are padded to even: a chunk at 20 with 5 bytes puts the next at 28 + 5 + 1
        // = 34.
        at = body + payload + (payload & 1);
    }
    return NO_ERROR;
}

}  // namespace pxl::webp
