// What a JPEG file holds besides its pels, read by walking its markers up to the first scan
// (no entropy-coded data is read): EXIF and XMP (APP1), the ICC profile (APP2 chunks), the
// first comment (COM), and what the frame header and the Adobe marker say about the samples.
// The same blobs are written back by a save (WriteMetadata).
#pragma once

#include "jpeg_common.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pxl::jpeg {

// The identifiers that begin the metadata markers' payloads.
inline constexpr std::string_view kExifId{"Exif\0\0", 6};
inline constexpr std::string_view kXmpId{"http://ns.adobe.com/xap/1.0/\0", 29};
inline constexpr std::string_view kIccId{"ICC_PROFILE\0", 12};
// The most payload one marker segment holds (its 16-bit length counts itself).
inline constexpr size_t kMaxSegmentPayload = 65533;
// ICC bytes of one APP2 chunk: the payload less the identifier, sequence number and count.
inline constexpr size_t kIccChunkBytes = kMaxSegmentPayload - kIccId.size() - 2;

struct Metadata {
    std::vector<uint8_t> exif;     // from its TIFF header on, without kExifId
    std::vector<uint8_t> xmp;      // the packet, without kXmpId
    std::vector<uint8_t> icc;      // reassembled; empty when absent or its chunks are damaged
    std::optional<std::vector<uint8_t>> comment;  // the first COM, up to its first NUL
};

// The frame header and what decides the colour space.
struct FrameFacts {
    bool seen = false;      // a SOFn marker was met
    int marker = 0;         // its code, 0xC0..0xCF
    uint32_t precision = 0; // bits a sample
    uint32_t components = 0;
    bool jfif = false;      // an APP0 "JFIF" marker
    int adobeTransform = -1;  // an APP14 "Adobe" marker's transform, -1 for none
};

// Gathers metadata from marker payloads in file order, each kind within its GPI_META_MAX_*
// limit: EXIF and XMP from the first APP1 of their kind, the ICC profile from every APP2
// chunk (kept only when the chunks agree on their count and each number 1..count comes once).
class MetadataCollector {
public:
    void Take(int marker, std::span<const uint8_t> payload);
    Metadata Finish();

private:
    Metadata meta_;
    std::vector<std::vector<uint8_t>> iccChunks_;  // by sequence number - 1
    std::vector<bool> iccPresent_;
    size_t iccBytes_ = 0;
    int iccCount_ = 0;
    bool iccDamaged_ = false;
};

// Walks the markers from the stream's position (the SOI) to the first SOS or EOI, feeding
// `collector` (may be null) and `facts`; the stream's position is left where the walk ended.
// Declines (PXL_ERR_UNKNOWN_FORMAT) unless the stream begins with FF D8 FF; a file cut short
// or breaking the marker syntax gives IFH_ERR_TRUNCATED / IFH_ERR_CORRUPT.
APIRET WalkMarkers(HGSI stream, MetadataCollector *collector, FrameFacts *facts);

// The blobs of `hbm` a save writes (none with IFH_SAVE_STRIP): EXIF with the bitmap's
// orientation, XMP, ICC and the comment, each left out when no marker could carry it.
Metadata MetadataForSave(HBITMAP hbm, bool strip);

// Writes `meta` as markers, in the order EXIF, XMP, ICC chunks, comment, through libjpeg
// (between jpeg_start_compress and the first scanline).
void WriteMetadata(j_compress_ptr cinfo, const Metadata &meta);

// The file's scheme, as IFHFILEINFO names it, from the frame marker.
std::string_view CompressionWord(int sofMarker);

}  // namespace pxl::jpeg
