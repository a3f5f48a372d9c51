// Bitmaps of the graphics engine: their formats, headers, colour tables and pels.
#pragma once

#include <pxl/os2gpi.h>

#include "gpi/pel_memory.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pxl::gpi {

inline constexpr ULONG kMinCbFix = 16;
inline constexpr ULONG kMaxCbFix = sizeof(BITMAPINFOHEADER2);

// Offsets past which a header of cbFix bytes holds the field (the field ends at or before it).
inline constexpr ULONG kCbFixWithCompression = 20;
inline constexpr ULONG kCbFixWithCbImage = 24;
inline constexpr ULONG kCbFixWithClrUsed = 36;

bool ValidBitCount(uint32_t bits);
// 48 and 64: 16 bits a sample.
inline bool DeepBitCount(uint32_t bits) { return bits == 48 || bits == 64; }

// A metadata name: 1 to GPI_META_MAX_NAME - 1 characters of a-z, 0-9 and "-".
bool ValidMetaName(std::string_view name);
// The size limit of a blob of this name.
size_t MetaLimit(std::string_view name);
// The bit count a compression scheme is defined for; 0 for an unknown scheme.
// BCA_UNCOMP is valid for every bit count and gives `bits` back.
uint32_t CompressionBits(uint32_t compression, uint32_t bits);

// Bytes of one uncompressed row; 0 on overflow or a zero argument.
uint64_t RowBytes(uint32_t cx, uint32_t bits);
// Bytes of all rows, 0 on overflow.
uint64_t ImageBytes(uint32_t cx, uint32_t cy, uint32_t bits);

// A caller's header (or the header part of a BITMAPINFO2) read as cbFix says: only cbFix
// bytes are read, the rest is zero. nullopt for a null pointer or cbFix outside 16..64.
std::optional<BITMAPINFOHEADER2> ReadHeader(const void *header);

// The format fields of a header that describe pels, checked: cx, cy at least 1, one plane, a
// supported bit count and a compression defined for it, and at most GPI_MAX_BITMAP_BYTES of
// uncompressed pels (so that a compressed bitmap can always be decoded).
struct Format {
    uint32_t cx = 0;
    uint32_t cy = 0;
    uint32_t bits = 0;
    uint32_t compression = BCA_UNCOMP;

    uint64_t RowBytes() const { return gpi::RowBytes(cx, bits); }
    uint64_t ImageBytes() const { return gpi::ImageBytes(cx, cy, bits); }
    uint32_t PaletteSize() const { return bits <= 8 ? 1u << bits : 0u; }
};
std::optional<Format> CheckFormat(const BITMAPINFOHEADER2 &header);

// Colour table of a BITMAPINFO2 whose header was read as `header`: the entries follow the
// header's cbFix bytes. Returns the number of entries the table gives (cclrUsed when the
// header holds it and it is not 0, else 2^bits; never more than 2^bits) and stores a full
// table of 2^bits entries in `out` (black past the given ones). Nothing for 24/32 bits.
uint32_t ReadColorTable(const void *info, const BITMAPINFOHEADER2 &header, uint32_t bits,
                        std::vector<RGB2> *out);
// Writes 2^bits entries after the cbFix bytes of `info`.
void WriteColorTable(void *info, ULONG cbFix, std::span<const RGB2> table);

class Bitmap {
public:
    Bitmap(const Format &format, const BITMAPINFOHEADER2 &creator, PelMemory data,
           size_t dataBytes);

    const Format &format() const { return format_; }
    bool compressed() const { return format_.compression != BCA_UNCOMP; }
    uint8_t *data() const { return data_.data(); }
    size_t dataBytes() const { return dataBytes_; }
    bool DataStartsZeroed() const { return data_.StartsZeroed(); }

    // The header as reported: cbFix 64 and every field.
    BITMAPINFOHEADER2 Header() const;
    // Copies of the colour table (2^bits entries, empty above 8 bits) and the number of
    // entries the bitmap reports.
    std::vector<RGB2> Palette() const;
    uint32_t ColorsUsed() const;
    void SetPalette(std::vector<RGB2> table, uint32_t used);

    // Metadata blobs by name (os2gpi.h). SetMeta replaces or, with no bytes, removes; false
    // when the blob would exceed its name's limit or the bitmap's total (nothing changes).
    bool SetMeta(std::string_view name, std::span<const uint8_t> bytes);
    std::optional<std::vector<uint8_t>> Meta(std::string_view name) const;
    std::optional<std::string> MetaNameAt(size_t index) const;

    // The presentation space the bitmap is set into, 0 when none. Guarded by the engine's
    // association lock, not by the bitmap.
    HPS owner = 0;

private:
    const Format format_;
    PelMemory data_;
    const size_t dataBytes_;

    mutable std::mutex mutex_;  // the header's colour count, the palette and the metadata
    BITMAPINFOHEADER2 header_;
    std::vector<RGB2> palette_;
    std::map<std::string, std::vector<uint8_t>, std::less<>> meta_;
    size_t metaBytes_ = 0;
};

}  // namespace pxl::gpi
