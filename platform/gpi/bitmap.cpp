/*
 * Checks the headers and colour tables a caller passes in and keeps the state of each bitmap.
 * ReadHeader copies the header out of the caller's memory, CheckFormat turns that copy into a
 * Format, and ReadColorTable fetches the entries behind the header. A Bitmap is built from the
 * Format and the pel memory, which it takes over. Its header, palette and metadata share one mutex
 * and are handed out as copies, while the format and the pels are reached without the lock.
 */
#include "gpi/bitmap.h"

#include "codec/codec.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace pxl::gpi {

bool ValidBitCount(uint32_t bits) {
    return bits == 1 || bits == 4 || bits == 8 || bits == 24 || bits == 32 || DeepBitCount(bits);
}

bool ValidMetaName(std::string_view name) {
    if (name.empty() || name.size() >= GPI_META_MAX_NAME) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

size_t MetaLimit(std::string_view name) {
    if (name == GPI_META_ICC) return GPI_META_MAX_ICC;
    if (name == GPI_META_EXIF) return GPI_META_MAX_EXIF;
    if (name == GPI_META_XMP) return GPI_META_MAX_XMP;
    if (name == GPI_META_COMMENT) return GPI_META_MAX_COMMENT;
    if (name == GPI_META_ORIENTATION) return 1;
    if (name == GPI_META_FRAME) return sizeof(GPIFRAMEINFO);
    return GPI_META_MAX_OTHER;
}

uint32_t CompressionBits(uint32_t compression, uint32_t bits) {
    switch (compression) {
    case BCA_UNCOMP: return bits;
    case BCA_RLE8: return 8;
    case BCA_RLE4: return 4;
    case BCA_RLE24: return 24;
    case BCA_HUFFMAN1D: return 1;
    default: return 0;
    }
}

uint64_t RowBytes(uint32_t cx, uint32_t bits) { return codec::RowBytes(cx, bits); }

uint64_t ImageBytes(uint32_t cx, uint32_t cy, uint32_t bits) {
    const uint64_t row = RowBytes(cx, bits);
    if (row == 0 || cy == 0) return 0;
    // Dividing first detects the overflow before the product could wrap; cy is not 0 here.
    if (row > UINT64_MAX / cy) return 0;
    return row * cy;
}

std::optional<BITMAPINFOHEADER2> ReadHeader(const void *header) {
    if (header == nullptr) return std::nullopt;
    ULONG cbFix = 0;
    // Only the size field is read until it has passed the range check, so the second copy neither
    // overruns h nor reads more than the caller declared.
    std::memcpy(&cbFix, header, sizeof cbFix);
    if (cbFix < kMinCbFix || cbFix > kMaxCbFix) return std::nullopt;
    BITMAPINFOHEADER2 h{};
    std::memcpy(&h, header, cbFix);
    return h;
}

std::optional<Format> CheckFormat(const BITMAPINFOHEADER2 &h) {
    Format f;
    f.cx = h.cx;
    f.cy = h.cy;
    f.bits = h.cBitCount;
    f.compression = h.cbFix >= kCbFixWithCompression ? h.ulCompression : BCA_UNCOMP;
    if (f.cx == 0 || f.cy == 0 || h.cPlanes != 1 || !ValidBitCount(f.bits)) return std::nullopt;
    // BCA_RLE8 with 4 bits gives 8 and is refused; an unknown scheme gives 0, which no valid bit
    // count equals.
    if (CompressionBits(f.compression, f.bits) != f.bits) return std::nullopt;
    const uint64_t bytes = f.ImageBytes();
    if (bytes == 0 || bytes > GPI_MAX_BITMAP_BYTES) return std::nullopt;
    return f;
}

uint32_t ReadColorTable(const void *info, const BITMAPINFOHEADER2 &header, uint32_t bits,
                        std::vector<RGB2> *out) {
    out->clear();
    if (bits > 8) return 0;
    const uint32_t full = 1u << bits;
    uint32_t used = full;
    // With 4 bits, a cclrUsed of 3 reads 3 entries and leaves 13 black, while 20 is cut to 16.
    if (header.cbFix >= kCbFixWithClrUsed && header.cclrUsed != 0)
        used = std::min(header.cclrUsed, full);
    out->assign(full, RGB2{0, 0, 0, 0});
    // The entries may sit at any offset (cbFix need not be a multiple of 4): copy bytes.
    std::memcpy(out->data(), static_cast<const uint8_t *>(info) + header.cbFix,
                size_t(used) * sizeof(RGB2));
    return used;
}

void WriteColorTable(void *info, ULONG cbFix, std::span<const RGB2> table) {
    // The whole table is written whatever cclrUsed says, so a 4-bit header needs room for 16
    // entries behind it.
    if (!table.empty())
        std::memcpy(static_cast<uint8_t *>(info) + cbFix, table.data(), table.size_bytes());
}

Bitmap::Bitmap(const Format &format, const BITMAPINFOHEADER2 &creator, PelMemory data,
               size_t dataBytes)
    : format_(format), data_(std::move(data)), dataBytes_(dataBytes), header_(creator) {
    // Fields not set below keep the creator's values; those set describe the data actually stored.
    header_.cbFix = sizeof(BITMAPINFOHEADER2);
    header_.cx = format.cx;
    header_.cy = format.cy;
    header_.cPlanes = 1;
    header_.cBitCount = static_cast<USHORT>(format.bits);
    header_.ulCompression = format.compression;
    header_.cbImage = static_cast<ULONG>(dataBytes);
    header_.cclrUsed = format.PaletteSize();
    palette_.assign(format.PaletteSize(), RGB2{0, 0, 0, 0});
}

BITMAPINFOHEADER2 Bitmap::Header() const {
    std::lock_guard lock(mutex_);
    return header_;
}

std::vector<RGB2> Bitmap::Palette() const {
    std::lock_guard lock(mutex_);
    return palette_;
}

uint32_t Bitmap::ColorsUsed() const {
    std::lock_guard lock(mutex_);
    return header_.cclrUsed;
}

void Bitmap::SetPalette(std::vector<RGB2> table, uint32_t used) {
    std::lock_guard lock(mutex_);
    palette_ = std::move(table);
    // A table of 2 entries set into an 8-bit bitmap grows to 256, padded with black, while
    // cclrUsed stays at the 2 passed in. Above 8 bits the palette becomes empty and the count 0.
    palette_.resize(format_.PaletteSize(), RGB2{0, 0, 0, 0});
    header_.cclrUsed = std::min<uint32_t>(used, format_.PaletteSize());
}

bool Bitmap::SetMeta(std::string_view name, std::span<const uint8_t> bytes) {
    if (bytes.size() > MetaLimit(name)) return false;
    std::lock_guard lock(mutex_);
    auto it = meta_.find(name);
    const size_t old = it == meta_.end() ? 0 : it->second.size();
    // metaBytes_ still counts the old blob, so that is taken out first: with 100 bytes stored,
    // replacing 30 by 50 is tested as 120.
    if (metaBytes_ - old + bytes.size() > GPI_META_MAX_TOTAL) return false;
    if (bytes.empty()) {
        if (it != meta_.end()) meta_.erase(it);
    } else if (it != meta_.end()) {
        it->second.assign(bytes.begin(), bytes.end());
    } else {
        meta_.emplace(std::string(name), std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    // Updated after the map, so an allocation that throws leaves the sum as it was.
    metaBytes_ = metaBytes_ - old + bytes.size();
    return true;
}

std::optional<std::vector<uint8_t>> Bitmap::Meta(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = meta_.find(name);
    if (it == meta_.end()) return std::nullopt;
    return it->second;
}

// Indexes follow the map's sorted names, so adding or removing a blob can shift the others between
// two calls.
std::optional<std::string> Bitmap::MetaNameAt(size_t index) const {
    std::lock_guard lock(mutex_);
    if (index >= meta_.size()) return std::nullopt;
    return std::next(meta_.begin(), static_cast<std::ptrdiff_t>(index))->first;
}

}  // namespace pxl::gpi
