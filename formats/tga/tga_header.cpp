/*
 * Parses and checks a TGA header and turns stored colours into BGRA. ReadHeader comes first: it
 * fixes the kind, the alpha meaning and the absolute bounds of map and data, on which the rest
 * relies. ReadMap then expands the map through EntryColour, which also serves true-colour pels,
 * and NaturalPalette lays the result out for 8-bit bitmaps. Errors fall into two groups: bytes
 * that do not look like TGA are declined, and accepted headers with missing data are reported as
 * truncated.
 */
#include "tga_header.h"

#include <algorithm>
#include <cstring>

namespace pxl::tga {
namespace {

constexpr char kFooterSignature[] = "TRUEVISION-XFILE.";  // and its NUL: 18 bytes
// Two 32-bit offsets, extension area and developer area, come before the 18 signature bytes.
constexpr uint32_t kFooterBytes = 26;
constexpr uint32_t kExtensionBytes = 495;
constexpr uint32_t kAttributesTypeAt = 494;

}  // namespace

void EntryColour(const uint8_t *p, uint32_t bits, uint8_t *bgra) {
    if (bits <= 16) {
        const uint16_t v = kit::Le16(p);
        // Adding 15, half of 31 rounded down, rounds to nearest: 31 gives 255 and 16 gives 4095 /
        // 31 = 132.
        const auto scale = [](unsigned c) { return static_cast<uint8_t>((c * 255 + 15) / 31); };
        bgra[0] = scale(v & 31), bgra[1] = scale((v >> 5) & 31), bgra[2] = scale((v >> 10) & 31);
        // Only a 16-bit value can come out transparent; in a 15-bit one the top bit is ignored.
        // Whether this alpha counts is for the caller to decide from the header.
        bgra[3] = bits == 16 && !(v & 0x8000) ? 0 : 0xFF;
        return;
    }
    bgra[0] = p[0], bgra[1] = p[1], bgra[2] = p[2];
    bgra[3] = bits == 32 ? p[3] : 0xFF;
}

uint32_t Header::NaturalBits() const {
    if (HasAlpha()) return 32;
    if (kind == Kind::kGrey && pelBits == 8) return 8;
    // Tests the highest index, not the entry count, as pels are stored unchanged: first 16 with
    // 240 entries fits, first 16 with 256 entries ends at 272 and gives 24 bits.
    if (kind == Kind::kMapped && pelBits == 8 && mapFirst + mapLength <= 256) return 8;
    return 24;
}

APIRET ReadHeader(kit::StreamReader &in, uint64_t start, Header *out) {
    uint64_t size = 0;
    if (APIRET rc = in.Size(&size)) return rc;
    // Fewer than 18 bytes cannot be a TGA header, so this declines instead of reporting
    // truncation.
    if (size < start + kHeaderBytes) return PXL_ERR_UNKNOWN_FORMAT;
    uint8_t b[kHeaderBytes];
    if (APIRET rc = in.Seek(start)) return rc;
    if (APIRET rc = in.Read(b, sizeof b)) return rc;
    Header h;
    const uint32_t idLength = b[0], mapType = b[1], type = b[2];
    h.rle = type >= 9;
    // Bit 3 marks run-length coding, so masking it off maps 9, 10 and 11 to 1, 2 and 3.
    switch (type & 7) {
    case 1: h.kind = Kind::kMapped; break;
    case 2: h.kind = Kind::kTrue; break;
    case 3: h.kind = Kind::kGrey; break;
    default: return PXL_ERR_UNKNOWN_FORMAT;
    }
    // Catches types whose low bits look valid: 17 & 7 is 1 and passes the switch, but 17 without
    // bit 3 is still above 3.
    if ((type & ~uint32_t{8}) > 3 || mapType > 1) return PXL_ERR_UNKNOWN_FORMAT;
    h.mapFirst = kit::Le16(b + 3);
    h.mapLength = kit::Le16(b + 5);
    h.mapEntryBits = b[7];
    h.width = kit::Le16(b + 12);
    h.height = kit::Le16(b + 14);
    h.pelBits = b[16];
    h.attributeBits = b[17] & 0x0F;
    h.rightToLeft = b[17] & 0x10;
    h.topDown = b[17] & 0x20;
    if (b[17] & 0xC0) return PXL_ERR_UNKNOWN_FORMAT;  // interleaving: never written, reserved
    if (h.width == 0 || h.height == 0) return PXL_ERR_UNKNOWN_FORMAT;
    const auto entryBitsValid = [](uint32_t bits) { return bits == 15 || bits == 16 || bits == 24 || bits == 32; };
    switch (h.kind) {
    case Kind::kMapped:
        if (mapType != 1 || (h.pelBits != 8 && h.pelBits != 16) || h.mapLength == 0) return PXL_ERR_UNKNOWN_FORMAT;
        break;
    case Kind::kTrue:
        if (!entryBitsValid(h.pelBits)) return PXL_ERR_UNKNOWN_FORMAT;
        break;
    case Kind::kGrey:
        if (h.pelBits != 8 && h.pelBits != 16) return PXL_ERR_UNKNOWN_FORMAT;
        break;
    }
    // A map a true-colour or grey image does not use may still be there (and is skipped).
    if (mapType == 1 && !entryBitsValid(h.mapEntryBits)) return PXL_ERR_UNKNOWN_FORMAT;
    // Without a map these fields may hold anything; cleared, they make dataPos equal mapPos and
    // keep NaturalBits from using them.
    if (mapType == 0) h.mapLength = h.mapFirst = h.mapEntryBits = 0;
    if (h.attributeBits > 8) return PXL_ERR_UNKNOWN_FORMAT;

    // From here the bytes are a TGA header: what is missing or inconsistent is refused.
    h.mapPos = start + kHeaderBytes + idLength;
    // Entry sizes round up to bytes, so 15-bit entries take 2. With no ID and 256 entries of 24
    // bits the data starts 18 + 768 = 786 bytes after start.
    h.dataPos = h.mapPos + uint64_t{h.mapLength} * ((h.mapEntryBits + 7) / 8);
    h.dataEnd = size;
    // Also guarantees that ReadMap's range lies within the stream.
    if (h.dataPos > size) return IFH_ERR_TRUNCATED;

    // The alpha: the descriptor's attribute bits, unless the footer's extension area says what
    // they are.
    const bool attributeBitsUsable =
        (h.kind == Kind::kTrue && (h.pelBits == 32 || h.pelBits == 16)) ||
        (h.kind == Kind::kGrey && h.pelBits == 16) ||
        (h.kind == Kind::kMapped && (h.mapEntryBits == 32 || h.mapEntryBits == 16));
    // Attribute bits count only where the colour has room for them; with 15- or 24-bit colours
    // they are ignored.
    h.alpha = h.attributeBits && attributeBitsUsable ? Header::Alpha::kStraight : Header::Alpha::kNone;
    // The footer must fit after the map, so header or map bytes are never taken for one.
    if (size >= h.dataPos + kFooterBytes) {
        uint8_t footer[kFooterBytes];
        if (APIRET rc = in.Seek(size - kFooterBytes)) return rc;
        if (APIRET rc = in.Read(footer, sizeof footer)) return rc;
        if (std::memcmp(footer + 8, kFooterSignature, sizeof kFooterSignature) == 0) {
            h.dataEnd = size - kFooterBytes;
            const uint64_t ext = start + kit::Le32(footer);
            // An offset of 0 means no extension area. One that points outside the data is ignored,
            // and the descriptor's answer stands.
            if (kit::Le32(footer) != 0 && ext >= h.dataPos && ext + kExtensionBytes <= h.dataEnd) {
                uint8_t attributesType = 0;
                if (APIRET rc = in.Seek(ext + kAttributesTypeAt)) return rc;
                if (APIRET rc = in.Read(&attributesType, 1)) return rc;
                // The type replaces the descriptor's answer in both directions: 3 gives alpha even
                // with 0 attribute bits declared, and a value other than 3 or 4 removes it.
                if (attributesType == 3 && attributeBitsUsable) h.alpha = Header::Alpha::kStraight;
                else if (attributesType == 4 && attributeBitsUsable) h.alpha = Header::Alpha::kPremultiplied;
                else h.alpha = Header::Alpha::kNone;
                // The data ends where the extension area, or the developer area, begins.
                h.dataEnd = std::min<uint64_t>(h.dataEnd, ext);
            }
        }
    }
    *out = h;
    return NO_ERROR;
}

APIRET ReadMap(kit::StreamReader &in, const Header &h, std::vector<uint8_t> *bgra) {
    bgra->clear();
    // An empty map is not an error; the result is simply empty.
    if (h.mapLength == 0) return NO_ERROR;
    const uint32_t entryBytes = (h.mapEntryBits + 7) / 8;
    std::vector<uint8_t> raw(size_t{h.mapLength} * entryBytes);  // at most 65535 * 4 bytes
    if (APIRET rc = in.Seek(h.mapPos)) return rc;
    if (APIRET rc = in.Read(raw.data(), raw.size())) return rc;
    bgra->resize(size_t{h.mapLength} * 4);
    for (uint32_t i = 0; i < h.mapLength; ++i) EntryColour(raw.data() + i * entryBytes, h.mapEntryBits, bgra->data() + 4 * i);
    return NO_ERROR;
}

std::vector<RGB2> NaturalPalette(const Header &h, const std::vector<uint8_t> &map) {
    // Starts black, so slots below mapFirst have a defined colour.
    std::vector<RGB2> palette(256, RGB2{0, 0, 0, 0});
    for (uint32_t v = 0; v < 256; ++v) {
        if (h.kind == Kind::kGrey) {
            palette[v] = RGB2{uint8_t(v), uint8_t(v), uint8_t(v), 0};
        } else if (v >= h.mapFirst && v - h.mapFirst < h.mapLength) {
            const uint8_t *e = map.data() + 4 * (v - h.mapFirst);
            // The fourth byte is set to 0, not to the entry's alpha; images with alpha load as 32
            // bits by default.
            palette[v] = RGB2{e[0], e[1], e[2], 0};
        }
    }
    // Drops the unused tail: mapFirst 16 with 16 entries leaves 32 colours. A grey ramp keeps all
    // 256.
    if (h.kind == Kind::kMapped) palette.resize(h.mapFirst + h.mapLength);
    return palette;
}

}  // namespace pxl::tga
