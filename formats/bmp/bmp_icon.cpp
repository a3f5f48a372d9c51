/*
 * Reads OS/2 icons and pointers into ordinary bitmaps and writes bitmaps back as such images.
 * Loading has two steps: ReadIconImage checks the one or two header sets and fills an IconImage,
 * then DecodeIcon decodes the mask (and the colour bitmap) and merges them pel by pel. Saving goes
 * through EncodeIconPiece, which builds the headers and the pels in memory; EncodeIcon places and
 * writes them as a bare file. The two directions meet in the blobs attached to a loaded bitmap:
 * the hotspot, and for monochrome images the original masks, which let a save restore bits the
 * pels alone cannot express.
 */
#include "bmp_icon.h"

#include "bmp_decode.h"

#include <pxl/pxlutil.h>

#include <cstring>
#include <span>
#include <vector>

namespace pxl::bmp {
namespace {

// A bitmap deleted with the object (the decoded mask and colour bitmaps).
class OwnedBitmap {
public:
    OwnedBitmap() = default;
    ~OwnedBitmap() {
        if (hbm_) GpiDeleteBitmap(hbm_);
    }
    // A copy would hold the same handle, and both destructors would delete it.
    OwnedBitmap(const OwnedBitmap &) = delete;
    OwnedBitmap &operator=(const OwnedBitmap &) = delete;
    HBITMAP *out() { return &hbm_; }
    // Row y from the bottom of a bitmap of `stride` bytes a row; null when the bits are gone.
    const uint8_t *Rows() const {
        // The size is not used: DecodeIcon steps through the rows by the stride it works out from
        // the width. The pointer is into the bitmap, so it must not outlive this object.
        PBYTE bits = nullptr;
        ULONG size = 0;
        return GpiQueryBitmapPointer(hbm_, &bits, &size) ? bits : nullptr;
    }

private:
    HBITMAP hbm_ = 0;
};

// Decodes one of the two bitmaps of an image. With wantBits 0 the mask keeps its natural single
// bit, which DecodeIcon reads as raw AND and XOR bits; the colour bitmap is asked for in 24 bits,
// so that its rows are blue, green, red triples whatever the file's depth.
APIRET DecodePart(kit::StreamReader &in, uint64_t end, const ImageHeader &h, uint32_t wantBits,
                  OwnedBitmap *out) {
    std::vector<RGB2> palette;
    if (APIRET rc = ReadPalette(in, h, &palette)) return rc;
    return DecodeImage(in, end, h, palette, LoadChoice{wantBits, false}, out->out());
}

// The leftmost pel is the highest bit of its byte: x = 10 is byte 1, shifted right by 5.
bool Bit(const uint8_t *row, uint32_t x) { return (row[x / 8] >> (7 - x % 8)) & 1; }

}  // namespace

bool IsIconType(uint16_t type) {
    return type == kMagicIcon || type == kMagicColourIcon || type == kMagicPointer ||
           type == kMagicColourPointer;
}

APIRET ReadIconImage(kit::StreamReader &in, uint64_t start, uint64_t offsetBase, uint64_t end,
                     IconImage *out) {
    IconImage icon;
    uint8_t head[kFileHeaderBytes];
    // The type and the hotspot are taken from the raw file header here, as ImageHeader has no
    // place for them. The type found is then the magic that ReadImageHeader must meet.
    if (APIRET rc = in.Seek(start)) return rc;
    if (APIRET rc = in.Read(head, sizeof head)) return rc;
    icon.type = kit::Le16(head);
    if (!IsIconType(icon.type)) return IFH_ERR_CORRUPT;
    // The hotspot is signed: a stored 0xFFFF becomes -1, which HotspotFromTop has to cope with.
    icon.hotX = static_cast<int16_t>(kit::Le16(head + 6));
    icon.hotY = static_cast<int16_t>(kit::Le16(head + 8));
    if (APIRET rc = ReadImageHeader(in, start, offsetBase, end, &icon.mask, icon.type)) return rc;
    const ImageHeader &m = icon.mask;
    // The mask holds two halves of equal height, so its height must be even and at least 2. It
    // must also be bottom-up, since DecodeIcon takes the first h stored rows for the XOR half.
    if (m.fileBits != 1 || m.height < 2 || m.height % 2 || m.topDown || m.Embedded())
        return IFH_ERR_CORRUPT;
    icon.width = m.width;
    icon.height = m.height / 2;
    if (icon.type == kMagicColourIcon || icon.type == kMagicColourPointer) {
        // The colour bitmap's headers follow the mask's two colour entries.
        const uint64_t next = m.palettePos + 2 * uint64_t{m.entryBytes};
        ImageHeader c;
        if (APIRET rc = ReadImageHeader(in, next, offsetBase, end, &c, icon.type)) return rc;
        // DecodeIcon walks both bitmaps with one x and y, so a colour bitmap of another size would
        // be read outside its rows.
        if (c.width != icon.width || c.height != icon.height || c.topDown) return IFH_ERR_CORRUPT;
        if (c.Embedded()) return IFH_ERR_UNSUPPORTED;
        icon.colour = c;
    }
    *out = icon;
    // The result is stored only here, so on an error the caller's IconImage is unchanged.
    return NO_ERROR;
}

APIRET DecodeIcon(kit::StreamReader &in, uint64_t end, const IconImage &icon, uint32_t wantBits,
                  HBITMAP *bitmap) {
    const uint32_t w = icon.width, h = icon.height;
    // The mask's doubled height is checked, not the picture's, which covers all the bitmaps made
    // below.
    if (APIRET rc = kit::CheckDimensions(w, icon.mask.height, 32)) return rc;
    // Any request other than 24 gives 32 bits with alpha.
    const uint32_t bits = wantBits == 24 ? 24 : 32;
    OwnedBitmap mask, colour;
    if (APIRET rc = DecodePart(in, end, icon.mask, 0, &mask)) return rc;
    if (icon.colour) {
        if (APIRET rc = DecodePart(in, end, *icon.colour, 24, &colour)) return rc;
    }
    const uint8_t *maskRows = mask.Rows();
    const uint8_t *colourRows = icon.colour ? colour.Rows() : nullptr;
    // Both pointers are checked before the output is created; the decoded bitmaps are deleted by
    // their owners on each return.
    if (!maskRows || (icon.colour && !colourRows)) return IFH_ERR_BITMAP;
    const size_t maskStride = static_cast<size_t>(kit::RowBytes(w, 1));
    const size_t colourStride = static_cast<size_t>(kit::RowBytes(w, 24));

    kit::BitmapBuilder out;
    if (APIRET rc = out.Create(w, h, bits)) return rc;
    for (uint32_t y = 0; y < h; ++y) {  // from the bottom, as every bitmap here is stored
        const uint8_t *xorRow = maskRows + maskStride * y;
        // The AND half starts h rows into the mask: for a 32-row picture, picture row 0 pairs mask
        // row 0 (XOR) with mask row 32 (AND).
        const uint8_t *andRow = maskRows + maskStride * (h + y);
        const uint8_t *colourRow = colourRows ? colourRows + colourStride * y : nullptr;
        uint8_t *dst = out.RowFromBottom(y);
        for (uint32_t x = 0; x < w; ++x, dst += bits / 8) {
            const bool a = Bit(andRow, x), xr = Bit(xorRow, x);
            uint8_t bgra[4];
            // The AND bit is tested first, so it wins over the colour bitmap; the XOR bit matters
            // in a colour image only where AND is set.
            if (a) {
                // The screen (transparent) or the inverted screen (opaque black).
                bgra[0] = bgra[1] = bgra[2] = 0;
                bgra[3] = xr ? 0xFF : 0;
            } else if (colourRow) {
                std::memcpy(bgra, colourRow + 3 * x, 3);
                bgra[3] = 0xFF;
            } else {
                bgra[0] = bgra[1] = bgra[2] = xr ? 0xFF : 0;
                bgra[3] = 0xFF;
            }
            if (bits == 32) {
                std::memcpy(dst, bgra, 4);
            } else {
                // Alpha is either 0 or 0xFF here, so compositing is a plain choice between the pel
                // and white.
                for (int c = 0; c < 3; ++c) dst[c] = bgra[3] ? bgra[c] : 0xFF;  // over white
            }
        }
        // Clears the padding after the last pel, so that no stale bytes stay in the row. A 24-bit
        // row of 5 pels uses 15 bytes of a 16-byte stride and has 1 byte cleared.
        const size_t used = size_t{w} * (bits / 8);
        std::memset(out.RowFromBottom(y) + used, 0, out.stride() - used);
    }
    HBITMAP hbm = out.Release();
    // The blob points into the mask bitmap's rows, so it must be attached while `mask` is alive.
    // Its size, XOR and AND rows together, is what MonoMasks later compares with the picture's.
    if (!icon.colour) kit::AttachMeta(hbm, kMetaMasks, {maskRows, maskStride * 2 * h});
    if (icon.type == kMagicPointer || icon.type == kMagicColourPointer) {
        uint32_t x = 0, yTop = 0;
        HotspotFromTop(icon, &x, &yTop);
        // Eight bytes: x, then y from the top, both little-endian. EncodeIconPiece reads the same
        // layout and ignores a blob of any other length.
        std::vector<uint8_t> blob;
        kit::PutLe32(blob, x);
        kit::PutLe32(blob, yTop);
        kit::AttachMeta(hbm, IFH_META_HOTSPOT, blob);
    }
    *bitmap = hbm;
    return NO_ERROR;
}

void IconFileInfo(const IconImage &icon, IFHFILEINFO *info) {
    info->ulSampleFormat = IFH_SAMPLE_UINT;
    info->fAlpha = 1;
    const char *scheme = "none";
    if (!icon.colour) {
        info->ulBitsPerSample = 1;
        info->ulSamples = 1;
        info->ulColorSpace = IFH_CS_GREY;
    } else {
        const ImageHeader &c = *icon.colour;
        const uint32_t bits = c.fileBits;  // a compression's own count when compressed
        const bool indexed = bits <= 8;
        // A 4-bit palette image reports 4 bits and 1 sample, a 16-bit one 5 bits and 3 samples,
        // and a 32-bit one with an alpha mask 8 bits and 4 samples.
        info->ulBitsPerSample = indexed ? bits : bits == 16 ? 5 : 8;
        info->ulSamples = indexed ? 1 : bits == 32 && c.HasAlpha() ? 4 : 3;
        info->ulColorSpace = indexed ? IFH_CS_PALETTE : IFH_CS_RGB;
        switch (c.scheme) {
        case Scheme::kRle8: scheme = "rle8"; break;
        case Scheme::kRle4: scheme = "rle4"; break;
        case Scheme::kRle24: scheme = "rle24"; break;
        case Scheme::kHuffman1D: scheme = "huffman"; break;
        case Scheme::kBitFields: scheme = "bitfields"; break;
        default: break;
        }
    }
    std::strncpy(info->szCompression, scheme, sizeof info->szCompression - 1);
}

void HotspotFromTop(const IconImage &icon, uint32_t *x, uint32_t *y) {
    *x = *y = 0;
    if (icon.type != kMagicPointer && icon.type != kMagicColourPointer) return;
    // The bottom row is 0 in the file, so with height 32 a stored 31 becomes 0 and a stored 0
    // becomes 31. A hotspot above the top edge, such as 40, gives -9 and is clamped to 0; the
    // signed arithmetic makes that test possible.
    const int32_t fromTop = static_cast<int32_t>(icon.height) - 1 - icon.hotY;
    *x = icon.hotX > 0 ? static_cast<uint32_t>(icon.hotX) : 0;
    *y = fromTop > 0 ? static_cast<uint32_t>(fromTop) : 0;
}

}  // namespace pxl::bmp

namespace pxl::bmp {
namespace {

// Appends a file header and an info header, 26 bytes for 1.x or 78 for 2.x, without a colour
// table. The data offset lands 10 bytes after the start of what is appended, which is the position
// EncodeIconPiece records. The 1.x branch narrows the sizes to 16 bits, so the caller must have
// checked them.
void PutHeaders(std::vector<uint8_t> &out, uint16_t type, bool core, uint32_t width, uint32_t height,
                uint32_t bits, int32_t hotX, int32_t hotY, uint32_t offBits) {
    const uint32_t cbFix = core ? 12 : 64;
    kit::PutLe16(out, type);
    kit::PutLe32(out, kFileHeaderBytes + cbFix);  // the headers' size, as OS/2 writes it
    kit::PutLe16(out, static_cast<uint16_t>(hotX));
    kit::PutLe16(out, static_cast<uint16_t>(hotY));
    kit::PutLe32(out, offBits);
    kit::PutLe32(out, cbFix);
    if (core) {
        kit::PutLe16(out, static_cast<uint16_t>(width));
        kit::PutLe16(out, static_cast<uint16_t>(height));
        kit::PutLe16(out, 1);
        kit::PutLe16(out, static_cast<uint16_t>(bits));
        return;
    }
    kit::PutLe32(out, width);
    kit::PutLe32(out, height);
    kit::PutLe16(out, 1);
    kit::PutLe16(out, static_cast<uint16_t>(bits));
    // The five fields from cbFix to the bit count take 16 bytes; zeros fill the header up to its
    // declared 64.
    out.insert(out.end(), 64 - 16, 0);  // no compression, the rest unknown or 0
}

}  // namespace

bool IconChoiceOf(USHORT variant, IconChoice *c) {
    // Each triple is pointer, core, mono, in the order of IconChoice's fields. For an unknown
    // value *c is left alone.
    switch (variant) {
    case IFH_BMP_OS2_ICON1: *c = {false, true, false}; return true;
    case IFH_BMP_OS2_ICON2: *c = {false, false, false}; return true;
    case IFH_BMP_OS2_POINTER1: *c = {true, true, false}; return true;
    case IFH_BMP_OS2_POINTER2: *c = {true, false, false}; return true;
    case kHeaderMonoIcon1: *c = {false, true, true}; return true;
    case kHeaderMonoIcon2: *c = {false, false, true}; return true;
    case kHeaderMonoPointer1: *c = {true, true, true}; return true;
    case kHeaderMonoPointer2: *c = {true, false, true}; return true;
    default: return false;
    }
}

namespace {

// The pel a monochrome image's AND and XOR bits load as (DecodeIcon): does `p` show it?
bool ShowsPair(const uint8_t *p, bool andBit, bool xorBit) {
    // Opaque black answers to two pairs, AND 0 XOR 0 and AND 1 XOR 1, so the pel alone cannot tell
    // them apart; the kept masks do.
    if (andBit && !xorBit) return p[3] == 0;
    const uint8_t v = !andBit && xorBit ? 0xFF : 0;
    return p[3] == 0xFF && p[0] == v && p[1] == v && p[2] == v;
}

// The monochrome masks of a 32-bit picture: XOR rows then AND rows, bottom row first. `kept`
// is the bitmap's kMetaMasks blob (ignored unless it has the picture's size).
void MonoMasks(const kit::BitmapView &v, std::span<const uint8_t> kept, uint8_t *out) {
    // Only sets bits, so `out` must be zeroed beforehand.
    const uint32_t w = v.width, h = v.height;
    const size_t stride = static_cast<size_t>(kit::RowBytes(w, 1));
    const bool useKept = kept.size() == stride * 2 * h;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t *src = v.data + v.stride * y;
        uint8_t *xorRow = out + stride * y, *andRow = out + stride * (h + y);
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t *p = src + 4 * x;
            bool a = false, xr = false;
            const bool keptAnd = useKept && Bit(kept.data() + stride * (h + y), x);
            const bool keptXor = useKept && Bit(kept.data() + stride * y, x);
            // The test is made for each pel, so after an edit the untouched pels keep their stored
            // bits and the changed ones fall through to the alpha and luma rules. Without it an
            // inverted-screen pel would be saved as plain black.
            if (useKept && ShowsPair(p, keptAnd, keptXor)) {
                a = keptAnd, xr = keptXor;
            } else if (p[3] < 128) {
                a = true;
            } else {
                // Rec. 601 luma of the blue, green, red pel, against half of 255.
                xr = 114u * p[0] + 587u * p[1] + 299u * p[2] >= 128u * 1000u;
            }
            const uint8_t bit = static_cast<uint8_t>(0x80 >> (x % 8));
            if (a) andRow[x / 8] |= bit;
            if (xr) xorRow[x / 8] |= bit;
        }
    }
}

}  // namespace

APIRET EncodeIconPiece(HBITMAP bitmap, const IconChoice &choice, Piece *piece) {
    const bool core = choice.core;
    // The size is checked on the original bitmap, before a 32-bit copy of it is made.
    kit::BitmapView probe;
    if (APIRET rc = kit::ViewBitmap(bitmap, &probe)) return rc;
    const uint32_t w = probe.width, h = probe.height;
    // The 1.x header holds 16-bit sizes, and the mask is twice as high as the picture.
    if (uint64_t{h} * 2 > (core ? 0xFFFFu : 0x7FFFFFFFu) || w > (core ? 0xFFFFu : 0x7FFFFFFFu))
        return IFH_ERR_TOO_LARGE;
    if (APIRET rc = kit::CheckDimensions(w, 2 * h, 32)) return rc;
    const kit::BitmapCopy copy(bitmap, 32);
    kit::BitmapView v;
    if (!copy.get() || kit::ViewBitmap(copy.get(), &v) != NO_ERROR) return IFH_ERR_BITMAP;

    int32_t hotX = 0, hotY = 0;  // from the bottom-left corner; an icon's is 0, 0
    if (choice.pointer) {
        hotY = static_cast<int32_t>(h) - 1;  // the top-left corner unless the bitmap says
        const std::vector<uint8_t> blob = kit::QueryMeta(bitmap, IFH_META_HOTSPOT);
        if (blob.size() == 8) {
            const uint32_t x = kit::Le32(blob.data()), yTop = kit::Le32(blob.data() + 4);
            // A hotspot outside the picture is ignored as a whole, leaving the top-left corner.
            // With height 32, yTop 0 is stored as 31.
            if (x < w && yTop < h) hotX = static_cast<int32_t>(x), hotY = static_cast<int32_t>(h - 1 - yTop);
        }
    }
    const uint16_t type = choice.mono ? (choice.pointer ? kMagicPointer : kMagicIcon)
                                      : (choice.pointer ? kMagicColourPointer : kMagicColourIcon);
    const uint32_t cbFix = core ? 12 : 64, entry = core ? 3 : 4;
    const uint32_t oneHead = kFileHeaderBytes + cbFix + 2 * entry;
    const uint64_t maskBytes = kit::ImageBytes(w, 2 * h, 1);
    const uint64_t colourBytes = choice.mono ? 0 : kit::ImageBytes(w, h, 24);
    // Data offsets are 32-bit fields. Counting two full heads, colour tables included, gives an
    // upper bound on the real size.
    if (2 * oneHead + maskBytes + colourBytes > 0xFFFFFFFFu) return IFH_ERR_TOO_LARGE;

    std::vector<uint8_t> &out = piece->head;
    out.clear();
    piece->offsets = {10};
    // The data offsets are first written relative to the pels: 0 for the mask, maskBytes for the
    // colour bitmap. `offsets` notes where in the head they stand, so that they can be adjusted
    // once the place of the pels is known.
    PutHeaders(out, type, core, w, 2 * h, 1, hotX, hotY, 0);
    for (const uint8_t v8 : {0, 0xFF})  // the mask's colours: black, white
        for (uint32_t i = 0; i < entry; ++i) out.push_back(i < 3 ? v8 : 0);
    if (!choice.mono) {
        // The colour bitmap's headers follow the mask's colour table; its pels the mask's.
        piece->offsets.push_back(out.size() + 10);
        PutHeaders(out, type, core, w, h, 24, hotX, hotY, static_cast<uint32_t>(maskBytes));
    }

    const size_t maskStride = static_cast<size_t>(kit::RowBytes(w, 1));
    const size_t colourStride = static_cast<size_t>(kit::RowBytes(w, 24));
    // Zero filling is needed: the code below only sets mask bits and copies opaque pels, so row
    // padding, XOR rows and the colours of transparent pels rely on it.
    piece->pels.assign(static_cast<size_t>(maskBytes + colourBytes), 0);
    uint8_t *mask = piece->pels.data();
    if (choice.mono) {
        MonoMasks(v, kit::QueryMeta(bitmap, kMetaMasks), mask);
        return NO_ERROR;
    }
    for (uint32_t y = 0; y < h; ++y) {  // from the bottom
        const uint8_t *src = v.data + v.stride * y;
        // XOR rows (0 everywhere: the colour bitmap or the screen show) stay clear.
        uint8_t *andRow = mask + maskStride * (h + y);
        uint8_t *colour = mask + static_cast<size_t>(maskBytes) + colourStride * y;
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t *p = src + 4 * x;
            if (p[3] < 128) {
                andRow[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            } else {
                std::memcpy(colour + 3 * x, p, 3);
            }
        }
    }
    return NO_ERROR;
}

APIRET EncodeIcon(HGSI stream, HBITMAP bitmap, const IconChoice &choice) {
    Piece piece;
    if (APIRET rc = EncodeIconPiece(bitmap, choice, &piece)) return rc;
    // The pels follow the head directly, so the offsets must be settled with the head's size
    // before the head is written.
    PlacePels(piece, piece.head.size());
    kit::StreamWriter out(stream);
    if (APIRET rc = out.Write(piece.head)) return rc;
    return out.Write(piece.pels);
}

}  // namespace pxl::bmp
