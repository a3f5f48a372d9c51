/*
 * Carries metadata between JPEG markers and memory, in both directions. On reading, WalkMarkers
 * steps through the segments before the first scan, notes the frame facts and hands payloads to a
 * MetadataCollector, whose Finish joins the ICC chunks after the walk. On saving, MetadataForSave
 * gathers the blobs that fit their markers, and WriteMetadata splits the ICC profile and writes
 * them all through libjpeg. The limits applied by MetadataForSave are what let WriteMetadata write
 * without checking sizes.
 */
#include "jpeg_meta.h"


#include <algorithm>
#include <cstring>

namespace pxl::jpeg {
namespace {

// Compares by length because identifiers may contain NULs; a payload shorter than the prefix fails
// before memcmp could read past its end.
bool StartsWith(std::span<const uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// Markers without a length field.
bool Standalone(int marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7); }

// Frame headers: C0-CF but DHT (C4), JPG (C8) and DAC (CC).
bool IsFrameMarker(int marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Segments whose payload the walk reads; all others are skipped.
bool Wanted(int marker) {
    // APP0 tells of JFIF, APP1 holds EXIF or XMP, APP2 the ICC profile, APP14 the Adobe transform
    // and FE the comment. A marker newly handled in WalkMarkers or Take must be added here too, or
    // its payload is skipped.
    return marker == 0xE0 || marker == 0xE1 || marker == 0xE2 || marker == 0xEE || marker == 0xFE ||
           IsFrameMarker(marker);
}

}  // namespace

void MetadataCollector::Take(int marker, std::span<const uint8_t> payload) {
    if (marker == 0xE1) {
        // A blob over its limit is ignored, not cut. One with nothing after its identifier leaves
        // the field empty, so a later one can still fill it.
        if (StartsWith(payload, kExifId) && meta_.exif.empty() && payload.size() <= GPI_META_MAX_EXIF)
            meta_.exif.assign(payload.begin() + kExifId.size(), payload.end());
        else if (StartsWith(payload, kXmpId) && meta_.xmp.empty() && payload.size() <= GPI_META_MAX_XMP)
            meta_.xmp.assign(payload.begin() + kXmpId.size(), payload.end());
        return;
    }
    if (marker == 0xFE) {
        // The optional tells an empty first comment from none, so an empty one still shuts out
        // those that follow.
        if (meta_.comment) return;
        const auto nul = std::find(payload.begin(), payload.end(), uint8_t{0});
        const size_t n = std::min<size_t>(static_cast<size_t>(nul - payload.begin()), GPI_META_MAX_COMMENT);
        meta_.comment.emplace(payload.begin(), payload.begin() + static_cast<ptrdiff_t>(n));
        return;
    }
    // One bad chunk condemns the whole profile: from then on, later chunks are ignored.
    if (marker != 0xE2 || !StartsWith(payload, kIccId) || iccDamaged_) return;
    // The identifier, then the chunk's number (1-based) and the number of chunks.
    if (payload.size() < kIccId.size() + 2) {
        iccDamaged_ = true;
        return;
    }
    const int seq = payload[kIccId.size()], count = payload[kIccId.size() + 1];
    const size_t bytes = payload.size() - kIccId.size() - 2;
    // The first chunk fixes the count that the others must repeat. A count of 0 sets nothing up
    // and is caught by the next test.
    if (iccCount_ == 0 && count > 0) {
        iccCount_ = count;
        iccChunks_.resize(static_cast<size_t>(count));
        iccPresent_.assign(static_cast<size_t>(count), false);
    }
    // The tests on count and seq come before iccPresent_[seq - 1] and keep that index in range.
    // After "1 of 3", for example, a "2 of 4", a "0 of 3" or a second "1 of 3" damages the
    // profile.
    if (count == 0 || count != iccCount_ || seq == 0 || seq > count || iccPresent_[seq - 1] ||
        iccBytes_ + bytes > GPI_META_MAX_ICC) {
        iccDamaged_ = true;
        iccChunks_.clear();
        return;
    }
    iccBytes_ += bytes;
    iccPresent_[seq - 1] = true;
    iccChunks_[seq - 1].assign(payload.begin() + static_cast<ptrdiff_t>(kIccId.size() + 2), payload.end());
}

// Call once, after the last Take, as the gathered metadata is moved out. Chunks are joined by
// number, so "2 of 2" may come before "1 of 2" in the file.
Metadata MetadataCollector::Finish() {
    // The count must be tested as well, since all_of is true for an empty list.
    const bool complete = !iccDamaged_ && iccCount_ > 0 &&
                          std::all_of(iccPresent_.begin(), iccPresent_.end(), [](bool b) { return b; });
    if (complete) {
        meta_.icc.reserve(iccBytes_);
        for (const auto &chunk : iccChunks_) meta_.icc.insert(meta_.icc.end(), chunk.begin(), chunk.end());
    }
    iccChunks_.clear();
    return std::move(meta_);
}

// On failure, what `collector` and `facts` took from earlier segments stays in them, so a caller
// may still use it.
APIRET WalkMarkers(HGSI stream, MetadataCollector *collector, FrameFacts *facts) {
    kit::StreamReader in(stream);
    uint8_t soi[3];
    size_t got = 0;
    if (APIRET rc = in.ReadSome(soi, sizeof soi, &got)) return rc;
    // A stream of fewer than three bytes is declined as another format, not reported as truncated.
    if (got < sizeof soi || soi[0] != 0xFF || soi[1] != 0xD8 || soi[2] != 0xFF) return PXL_ERR_UNKNOWN_FORMAT;
    std::vector<uint8_t> payload;
    bool pendingFF = true;  // the third byte read was the next marker's FF
    for (;;) {
        // The next marker: bytes up to an FF are skipped (as libjpeg does, with a warning),
        // then fill bytes FF.
        uint8_t b = 0;
        if (!pendingFF) {
            do {
                if (APIRET rc = in.Read(&b, 1)) return rc;
            } while (b != 0xFF);
        }
        pendingFF = false;
        do {
            if (APIRET rc = in.Read(&b, 1)) return rc;
        } while (b == 0xFF);
        const int marker = b;
        if (marker == 0x00) continue;  // a stuffed FF 00 outside a scan: garbage
        // The walk stops right after the marker code, with an SOS header still unread.
        if (marker == 0xDA || marker == 0xD9) return NO_ERROR;
        if (Standalone(marker) || marker == 0xD8) continue;
        uint8_t len[2];
        if (APIRET rc = in.Read(len, 2)) return rc;
        // Big-endian, and counting its own two bytes: 00 10 is 16, leaving 14 of payload. Below 2
        // the subtraction would wrap.
        const size_t length = static_cast<size_t>(len[0] << 8 | len[1]);
        if (length < 2) return IFH_ERR_CORRUPT;
        const size_t n = length - 2;
        if (!Wanted(marker)) {
            if (APIRET rc = in.Skip(n)) return rc;
            continue;
        }
        payload.resize(n);
        if (APIRET rc = in.Read(payload.data(), n)) return rc;
        const std::span<const uint8_t> p(payload);
        // Six bytes reach the component count: precision, two each for height and width, then
        // components. Only the first frame header counts.
        if (IsFrameMarker(marker) && !facts->seen && n >= 6) {
            facts->seen = true;
            facts->marker = marker;
            facts->precision = p[0];
            facts->components = p[5];
        } else if (marker == 0xE0 && StartsWith(p, std::string_view("JFIF\0", 5))) {
            facts->jfif = true;
        } else if (marker == 0xEE && StartsWith(p, "Adobe") && n >= 12 && facts->adobeTransform < 0) {
            facts->adobeTransform = p[11];
        }
        // The buffer behind p is reused for the next segment, so Take must copy what it keeps.
        if (collector) collector->Take(marker, p);
    }
}

Metadata MetadataForSave(HBITMAP hbm, bool strip) {
    Metadata meta;
    if (strip) return meta;
    meta.exif = kit::ExifForSave(hbm);
    // EXIF and XMP must each fit one segment with their identifier: 65533 - 6 = 65527 bytes for
    // EXIF, 65533 - 29 = 65504 for XMP.
    if (meta.exif.size() > kMaxSegmentPayload - kExifId.size()) meta.exif.clear();
    meta.xmp = kit::QueryMeta(hbm, GPI_META_XMP);
    if (meta.xmp.size() > kMaxSegmentPayload - kXmpId.size()) meta.xmp.clear();
    meta.icc = kit::QueryMeta(hbm, GPI_META_ICC);
    // Chunk numbers and the count are single bytes, so 255 chunks of 65519 bytes, 16707345 in all,
    // is the most a profile can take.
    if ((meta.icc.size() + kIccChunkBytes - 1) / kIccChunkBytes > 255) meta.icc.clear();
    std::vector<uint8_t> comment = kit::QueryMeta(hbm, GPI_META_COMMENT);
    if (!comment.empty() && comment.size() <= kMaxSegmentPayload) meta.comment = std::move(comment);
    return meta;
}

namespace {

// One marker of an identifier and bytes; holds nothing that a libjpeg longjmp would skip.
void WriteMarker(j_compress_ptr cinfo, int marker, std::string_view id, const uint8_t *bytes, size_t n,
                 int seq = 0, int count = 0) {
    // Only ICC chunks pass a seq, which starts at 1; 0 leaves both numbering bytes out.
    const size_t extra = seq ? 2 : 0;
    // libjpeg adds the length field's own two bytes. Exactly the number of bytes announced here
    // must follow, or the marker's length would be wrong.
    jpeg_write_m_header(cinfo, marker, static_cast<unsigned>(id.size() + extra + n));
    for (char c : id) jpeg_write_m_byte(cinfo, static_cast<uint8_t>(c));
    if (seq) {
        jpeg_write_m_byte(cinfo, seq);
        jpeg_write_m_byte(cinfo, count);
    }
    for (size_t i = 0; i < n; ++i) jpeg_write_m_byte(cinfo, bytes[i]);
}

}  // namespace

void WriteMetadata(j_compress_ptr cinfo, const Metadata &meta) {
    if (!meta.exif.empty()) WriteMarker(cinfo, JPEG_APP0 + 1, kExifId, meta.exif.data(), meta.exif.size());
    if (!meta.xmp.empty()) WriteMarker(cinfo, JPEG_APP0 + 1, kXmpId, meta.xmp.data(), meta.xmp.size());
    // Rounds up, and gives 0 for an empty profile, which then writes nothing. A profile of 100000
    // bytes makes 2 chunks, of 65519 and 34481 bytes.
    const size_t chunks = (meta.icc.size() + kIccChunkBytes - 1) / kIccChunkBytes;
    for (size_t i = 0; i < chunks; ++i) {
        const size_t at = i * kIccChunkBytes;
        WriteMarker(cinfo, JPEG_APP0 + 2, kIccId, meta.icc.data() + at, std::min(kIccChunkBytes, meta.icc.size() - at),
                    static_cast<int>(i + 1), static_cast<int>(chunks));
    }
    if (meta.comment) WriteMarker(cinfo, JPEG_COM, {}, meta.comment->data(), meta.comment->size());
}

// The views returned are of string literals, so they stay valid. Any code not listed, C0 and C1
// included, gives "baseline".
std::string_view CompressionWord(int sofMarker) {
    switch (sofMarker) {
    case 0xC2: case 0xC6: case 0xCA: case 0xCE: return "progressive";
    case 0xC3: case 0xC7: case 0xCB: case 0xCF: return "lossless";
    default: return "baseline";
    }
}

}  // namespace pxl::jpeg
