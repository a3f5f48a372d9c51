#include "bmp_header.h"

#include "bmp_embedded.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace pxl::bmp {
namespace {

enum class Family : uint8_t { kCore, kV2, kWindows, kEither };

constexpr uint32_t kMaxHeaderBytes = 124;

// Compression codes as the two families number them.
constexpr uint32_t kCodeRle8 = 1;
constexpr uint32_t kCodeRle4 = 2;
constexpr uint32_t kCodeHuffmanOrBitFields = 3;
constexpr uint32_t kCodeRle24OrJpeg = 4;
constexpr uint32_t kCodePng = 5;
constexpr uint32_t kCodeAlphaBitFields = 6;
constexpr uint32_t kCodeCmykFirst = 11;  // CMYK, CMYK RLE8, CMYK RLE4: metafile-only schemes
constexpr uint32_t kCodeCmykLast = 13;

bool Family2x(Family f) { return f == Family::kV2 || f == Family::kEither; }
bool FamilyWindows(Family f) { return f == Family::kWindows || f == Family::kEither; }

APIRET FamilyOf(uint32_t cbFix, Family *family) {
    if (cbFix == 12) {
        *family = Family::kCore;
    } else if (cbFix == 40 || cbFix == 52 || cbFix == 56) {
        *family = Family::kEither;
    } else if (cbFix >= 16 && cbFix <= 64) {
        *family = Family::kV2;
    } else if (cbFix == 108 || cbFix == 124) {
        *family = Family::kWindows;
    } else {
        return IFH_ERR_CORRUPT;  // no variant has a header of this length
    }
    return NO_ERROR;
}

// The pel layout a compression code selects for this family and bit count.
APIRET SchemeOf(Family family, uint32_t code, uint32_t bits, Scheme *scheme, uint32_t *maskCount) {
    *maskCount = 0;
    const bool direct = bits == 16 || bits == 32;
    switch (code) {
    case 0: *scheme = Scheme::kNone; return NO_ERROR;
    case kCodeRle8:
        if (bits != 8) return IFH_ERR_CORRUPT;
        *scheme = Scheme::kRle8;
        return NO_ERROR;
    case kCodeRle4:
        if (bits != 4) return IFH_ERR_CORRUPT;
        *scheme = Scheme::kRle4;
        return NO_ERROR;
    case kCodeHuffmanOrBitFields:
        if (Family2x(family) && bits == 1) {
            *scheme = Scheme::kHuffman1D;
            return NO_ERROR;
        }
        if (FamilyWindows(family) && direct) {
            *scheme = Scheme::kBitFields;
            *maskCount = 3;
            return NO_ERROR;
        }
        return IFH_ERR_CORRUPT;
    case kCodeRle24OrJpeg:
        if (Family2x(family) && bits == 24) {
            *scheme = Scheme::kRle24;
            return NO_ERROR;
        }
        return FamilyWindows(family) ? IFH_ERR_UNSUPPORTED : IFH_ERR_CORRUPT;
    case kCodePng: return FamilyWindows(family) ? IFH_ERR_UNSUPPORTED : IFH_ERR_CORRUPT;
    case kCodeAlphaBitFields:
        if (!FamilyWindows(family) || !direct) return IFH_ERR_CORRUPT;
        *scheme = Scheme::kBitFields;
        *maskCount = 4;
        return NO_ERROR;
    default:
        if (FamilyWindows(family) && code >= kCodeCmykFirst && code <= kCodeCmykLast)
            return IFH_ERR_UNSUPPORTED;
        return IFH_ERR_CORRUPT;
    }
}

APIRET CheckBitCount(uint32_t bits) {
    switch (bits) {
    case 1: case 2: case 4: case 8: case 16: case 24: case 32: return NO_ERROR;
    case 64: return IFH_ERR_UNSUPPORTED;  // 16-bit samples in fixed point: not served
    default: return IFH_ERR_CORRUPT;
    }
}

// The masks an uncompressed 16- or 32-bit pel has without bit fields.
Masks DefaultMasks(uint32_t bits) {
    if (bits == 16) return {0x7C00, 0x03E0, 0x001F, 0};
    return {0x00FF0000, 0x0000FF00, 0x000000FF, 0};
}

// Masks held inside an info header of this length (they start at offset 40).
uint32_t MasksInHeader(uint32_t cbFix, Family family) {
    if (!FamilyWindows(family)) return 0;
    if (cbFix >= 56) return 4;
    if (cbFix >= 52) return 3;
    return 0;
}

}  // namespace

uint32_t ImageHeader::NaturalBits() const {
    if (Embedded()) return fileBits;
    switch (fileBits) {
    case 1: case 4: case 8: return fileBits;
    case 2: return 4;  // the engine has no 2-bit bitmaps
    case 24: return 24;
    default: return HasAlpha() ? 32 : 24;  // 16 and 32
    }
}

uint32_t ImageHeader::EngineCompression() const {
    switch (scheme) {
    case Scheme::kRle8: return BCA_RLE8;
    case Scheme::kRle4: return BCA_RLE4;
    case Scheme::kRle24: return BCA_RLE24;
    case Scheme::kHuffman1D: return BCA_HUFFMAN1D;
    default: return BCA_UNCOMP;
    }
}

bool MasksValid(const Masks &masks, uint32_t bits) {
    const uint32_t all[] = {masks.red, masks.green, masks.blue, masks.alpha};
    const uint32_t pelMask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    uint32_t seen = 0;
    for (uint32_t m : all) {
        if (m & ~pelMask) return false;
        if (m & seen) return false;
        seen |= m;
        if (m == 0) continue;
        const uint32_t run = m >> std::countr_zero(m);
        if ((run & (run + 1)) != 0) return false;  // not one run of set bits
    }
    return (masks.red | masks.green | masks.blue) != 0;
}

APIRET ReadImageHeader(kit::StreamReader &in, uint64_t start, uint64_t offsetBase, uint64_t end,
                       ImageHeader *out, uint16_t magic) {
    ImageHeader h;
    uint8_t head[kFileHeaderBytes + 4];
    if (APIRET rc = in.Seek(start)) return rc;
    if (APIRET rc = in.Read(head, sizeof head)) return rc;
    if (kit::Le16(head) != magic) return IFH_ERR_CORRUPT;
    // Size (offset 2) and hotspot (6, 8) are not used: real files put the file size, the
    // headers' size or a cursor's hotspot there.
    const uint32_t offBits = kit::Le32(head + 10);
    const uint32_t cbFix = kit::Le32(head + 14);
    Family family;
    if (APIRET rc = FamilyOf(cbFix, &family)) return rc;

    uint8_t hdr[kMaxHeaderBytes] = {};
    std::memcpy(hdr, head + 14, 4);
    if (APIRET rc = in.Read(hdr + 4, cbFix - 4)) return rc;
    h.headerSize = cbFix;

    int64_t width = 0, height = 0;
    uint32_t planes = 0, code = 0, colorsUsed = 0;
    if (family == Family::kCore) {
        width = kit::Le16(hdr + 4);
        height = kit::Le16(hdr + 6);
        planes = kit::Le16(hdr + 8);
        h.fileBits = kit::Le16(hdr + 10);
        h.entryBytes = 3;
    } else {
        // Sizes are signed in the Windows headers; a negative height means top-down rows. A
        // 2.x size beyond 2^31 would be beyond the engine's cap anyway.
        width = static_cast<int32_t>(kit::Le32(hdr + 4));
        height = static_cast<int32_t>(kit::Le32(hdr + 8));
        planes = kit::Le16(hdr + 12);
        h.fileBits = kit::Le16(hdr + 14);
        if (cbFix >= 20) code = kit::Le32(hdr + 16);
        if (cbFix >= 24) h.declaredDataBytes = kit::Le32(hdr + 20);
        if (cbFix >= 36) colorsUsed = kit::Le32(hdr + 32);
        h.entryBytes = 4;
    }
    if (planes != 1) return IFH_ERR_CORRUPT;
    // Embedded JPEG and PNG images declare no bit count of their own (0); other counts with
    // these codes are refused as what they are before the bit count is judged.
    const bool embeddedCode = FamilyWindows(family) && (code == kCodeRle24OrJpeg || code == kCodePng);
    const bool embedded = embeddedCode && h.fileBits == 0;
    if (embeddedCode && !embedded && h.fileBits != 24) return IFH_ERR_UNSUPPORTED;
    if (!embedded) {
        if (APIRET rc = CheckBitCount(h.fileBits)) return rc;
    }
    if (width <= 0 || height == 0) return IFH_ERR_CORRUPT;
    h.topDown = height < 0;
    h.width = static_cast<uint32_t>(width);
    h.height = static_cast<uint32_t>(height < 0 ? -height : height);
    // The engine's cap is not met here: information is given at any size the header can
    // declare, and a load checks the cap before it reads any pel (DecodeImage).

    if (family == Family::kV2) {
        // Recording (offset 44): only bottom-up (0) exists. Colour encoding (56): only RGB (0).
        if (cbFix >= 46 && kit::Le16(hdr + 44) != 0) return IFH_ERR_UNSUPPORTED;
        if (cbFix >= 60 && kit::Le32(hdr + 56) != 0) return IFH_ERR_UNSUPPORTED;
    }

    uint32_t maskCount = 0;
    if (embedded) {
        h.scheme = code == kCodePng ? Scheme::kPng : Scheme::kJpeg;
    } else if (APIRET rc = SchemeOf(family, code, h.fileBits, &h.scheme, &maskCount)) {
        return rc;
    }
    // Compressed rows are bottom-up; a top-down height is not defined for embedded images.
    if (h.topDown && (h.Compressed() || h.Embedded())) return IFH_ERR_CORRUPT;

    uint64_t headerEnd = start + kFileHeaderBytes + cbFix;
    if (h.scheme == Scheme::kBitFields) {
        uint32_t m[4] = {};
        const uint32_t inHeader = MasksInHeader(cbFix, family);
        for (uint32_t i = 0; i < inHeader; ++i) m[i] = kit::Le32(hdr + 40 + 4 * i);
        if (maskCount > inHeader) {
            uint8_t extra[16];
            const uint32_t n = maskCount - inHeader;
            if (APIRET rc = in.Read(extra, 4 * n)) return rc;
            for (uint32_t i = 0; i < n; ++i) m[inHeader + i] = kit::Le32(extra + 4 * i);
            headerEnd += 4 * n;
        }
        h.masks = {m[0], m[1], m[2], m[3]};  // alpha only where the header or the code gives it
        if (!MasksValid(h.masks, h.fileBits)) return IFH_ERR_CORRUPT;
    } else if (h.fileBits == 16 || h.fileBits == 32) {
        h.masks = DefaultMasks(h.fileBits);
    }

    h.palettePos = headerEnd;
    h.dataPos = offsetBase + offBits;
    if (h.dataPos < headerEnd) return IFH_ERR_CORRUPT;  // the pels would overlap the headers
    if (h.dataPos > end) return IFH_ERR_TRUNCATED;

    if (embedded) {
        // The embedded image's own header gives its bit count and colours.
        if (APIRET rc = ProbeEmbedded(in, h, &h.fileBits, &h.embeddedPalette)) return rc;
        h.paletteEntries = static_cast<uint32_t>(h.embeddedPalette.size());
    } else if (h.fileBits <= 8) {
        // The table runs from the headers to the pels. Its length is the header's count, or
        // 2^bits without one; a table cut short by the data offset (seen with 1.x headers)
        // is a short palette. A count beyond 2^bits is accepted only when that many entries
        // really lie before the pels (the extra ones are not used).
        const uint32_t full = 1u << h.fileBits;
        const uint64_t room = (h.dataPos - h.palettePos) / h.entryBytes;
        const uint32_t declared = colorsUsed ? colorsUsed : full;
        if (declared > full) {
            if (declared > room) return IFH_ERR_CORRUPT;
            h.paletteEntries = full;
        } else {
            h.paletteEntries = static_cast<uint32_t>(std::min<uint64_t>(declared, room));
        }
        if (h.paletteEntries == 0) return IFH_ERR_CORRUPT;
    }

    *out = h;
    return NO_ERROR;
}

APIRET ReadPalette(kit::StreamReader &in, const ImageHeader &header, std::vector<RGB2> *palette) {
    if (header.Embedded()) {
        *palette = header.embeddedPalette;
        return NO_ERROR;
    }
    palette->clear();
    if (header.paletteEntries == 0) return NO_ERROR;
    uint8_t raw[256 * 4];
    const size_t bytes = size_t(header.paletteEntries) * header.entryBytes;
    if (APIRET rc = in.Seek(header.palettePos)) return rc;
    if (APIRET rc = in.Read(raw, bytes)) return rc;
    palette->resize(header.paletteEntries);
    for (uint32_t i = 0; i < header.paletteEntries; ++i) {
        const uint8_t *e = raw + size_t(i) * header.entryBytes;
        (*palette)[i] = RGB2{e[0], e[1], e[2], 0};
    }
    return NO_ERROR;
}

}  // namespace pxl::bmp
