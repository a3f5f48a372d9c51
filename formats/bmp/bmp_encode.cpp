#include "bmp_encode.h"

#include "bmp_header.h"
#include "bmp_table.h"
#include "codec/rle.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace pxl::bmp {
namespace {

constexpr uint32_t kHeaderBytes[] = {40, 12, 64, 108, 124};  // by IFH_BMP_* value
constexpr uint32_t kSrgbSpace = 0x73524742;                  // "sRGB", colour space of 4/5
constexpr uint32_t kIntentImages = 4;                        // rendering intent of 5

struct Plan {
    uint32_t cbFix = 0;
    uint32_t outBits = 0;
    uint32_t compression = 0;  // as the file numbers it
    uint32_t colors = 0;       // colour entries written
    bool core = false;
};

void PutInfoHeader(std::vector<uint8_t> &out, const Plan &p, const kit::BitmapView &view,
                   uint32_t dataBytes) {
    using kit::PutLe16;
    using kit::PutLe32;
    if (p.core) {
        PutLe32(out, 12);
        PutLe16(out, static_cast<uint16_t>(view.width));
        PutLe16(out, static_cast<uint16_t>(view.height));
        PutLe16(out, 1);
        PutLe16(out, static_cast<uint16_t>(p.outBits));
        return;
    }
    PutLe32(out, p.cbFix);
    PutLe32(out, view.width);
    PutLe32(out, view.height);  // positive: bottom-up rows, as the bitmap holds them
    PutLe16(out, 1);
    PutLe16(out, static_cast<uint16_t>(p.outBits));
    PutLe32(out, p.compression);
    PutLe32(out, dataBytes);
    PutLe32(out, 0);  // resolution: not known
    PutLe32(out, 0);
    PutLe32(out, p.colors);
    PutLe32(out, 0);  // every colour important
    if (p.cbFix == 64) {
        // Units, reserved, recording (bottom-up), rendering, two halftoning sizes, colour
        // encoding (RGB), identifier: all 0.
        out.insert(out.end(), 24, 0);
        return;
    }
    if (p.cbFix >= 108) {
        const bool fields = p.compression == 3;
        PutLe32(out, fields ? 0x00FF0000 : 0);
        PutLe32(out, fields ? 0x0000FF00 : 0);
        PutLe32(out, fields ? 0x000000FF : 0);
        PutLe32(out, fields ? 0xFF000000 : 0);
        PutLe32(out, kSrgbSpace);
        out.insert(out.end(), 36 + 12, 0);  // end points and gamma, unused with sRGB
    }
    if (p.cbFix == 124) {
        PutLe32(out, kIntentImages);
        out.insert(out.end(), 12, 0);  // no profile, reserved
    }
}

void PutPalette(std::vector<uint8_t> &out, const Plan &p, const kit::BitmapView &view) {
    for (uint32_t i = 0; i < p.colors; ++i) {
        const RGB2 c = i < view.palette.size() ? view.palette[i] : RGB2{0, 0, 0, 0};
        out.push_back(c.bBlue);
        out.push_back(c.bGreen);
        out.push_back(c.bRed);
        if (!p.core) out.push_back(0);
    }
}

// The pels as the file stores them, a row buffer at a time to `put(bytes, n)`: the bitmap's own
// rows, or 32 bits narrowed to 24.
template <typename Put>
APIRET PutRows(const kit::BitmapView &view, uint32_t outBits, Put &&put) {
    if (outBits == view.bits) return put(view.data, view.stride * view.height);  // the bitmap's rows are the file's
    const size_t outStride = static_cast<size_t>(kit::RowBytes(view.width, outBits));
    const uint32_t chunk = static_cast<uint32_t>(std::clamp<size_t>(kTable.limits.rowBufferBytes / outStride, 1, view.height));
    std::vector<uint8_t> buffer(size_t(chunk) * outStride, 0);
    for (uint32_t y0 = 0; y0 < view.height; y0 += chunk) {
        const uint32_t n = std::min(chunk, view.height - y0);
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t *in = view.data + size_t(y0 + i) * view.stride;
            uint8_t *out = buffer.data() + size_t(i) * outStride;
            for (uint32_t x = 0; x < view.width; ++x, in += 4, out += 3)
                out[0] = in[0], out[1] = in[1], out[2] = in[2];
        }
        if (APIRET rc = put(buffer.data(), size_t(n) * outStride)) return rc;
    }
    return NO_ERROR;
}

// What a save of one bitmap writes, all but the uncompressed pels (which stay the bitmap's).
struct Prepared {
    kit::BitmapView view;
    Plan p;
    bool rle = false;
    std::vector<uint8_t> coded;  // RLE data
    uint64_t dataBytes = 0;
    uint64_t headBytes = 0;  // the file header, the info header and the colour table
};

APIRET Prepare(HBITMAP bitmap, uint32_t variant, uint32_t flags, Prepared *out) {
    if (variant > IFH_BMP_WIN5) return IFH_ERR_BAD_PARAM;
    kit::BitmapView &view = out->view;
    if (APIRET rc = kit::ViewBitmap(bitmap, &view)) return rc;

    Plan &p = out->p;
    p.cbFix = kHeaderBytes[variant];
    p.core = variant == IFH_BMP_OS2V1;
    const bool family2x = variant == IFH_BMP_OS2V1 || variant == IFH_BMP_OS2V2;
    p.outBits = family2x && view.bits == 32 ? 24 : view.bits;
    const bool rle = out->rle = (flags & IFH_SAVE_RLE) != 0;
    if (rle && (p.core || (view.bits != 4 && view.bits != 8))) return IFH_ERR_BAD_PARAM;
    const uint32_t sizeLimit = p.core ? 0xFFFF : uint32_t(std::numeric_limits<int32_t>::max());
    if (view.width > sizeLimit || view.height > sizeLimit) return IFH_ERR_TOO_LARGE;
    if (rle) p.compression = view.bits == 8 ? 1 : 2;
    else if (p.outBits == 32 && p.cbFix >= 108) p.compression = 3;
    if (p.outBits <= 8) {
        // The 1.x header has no count: its table always has 2^bits entries.
        const uint32_t full = 1u << p.outBits;
        const uint32_t have = static_cast<uint32_t>(std::min<size_t>(view.palette.size(), full));
        p.colors = p.core || have == 0 ? full : have;
    }

    if (rle) {
        const uint64_t bound = view.bits == 8 ? codec::Rle8EncodedBound(view.width, view.height)
                                              : codec::Rle4EncodedBound(view.width, view.height);
        if (bound == 0 || bound > std::numeric_limits<size_t>::max()) return IFH_ERR_TOO_LARGE;
        out->coded.resize(static_cast<size_t>(bound));
        const codec::ConstPelRows rows{view.width, view.height, view.stride,
                                       {view.data, view.stride * view.height}};
        const codec::EncodeResult r = view.bits == 8 ? codec::EncodeRle8(rows, out->coded)
                                                     : codec::EncodeRle4(rows, out->coded);
        if (r.status != codec::Status::kOk) return IFH_ERR_INTERNAL;
        out->coded.resize(r.written);
        out->dataBytes = r.written;
    } else {
        out->dataBytes = kit::ImageBytes(view.width, view.height, p.outBits);
    }
    out->headBytes = kFileHeaderBytes + p.cbFix + uint64_t(p.colors) * (p.core ? 3 : 4);
    if (out->headBytes + out->dataBytes > 0xFFFFFFFFu) return IFH_ERR_TOO_LARGE;
    return NO_ERROR;
}

// The file header (its size field and data offset as given), the info header and the colour
// table.
std::vector<uint8_t> Head(const Prepared &prep, uint32_t sizeField, uint32_t offBits) {
    std::vector<uint8_t> head;
    head.reserve(static_cast<size_t>(prep.headBytes));
    kit::PutLe16(head, kMagicBitmap);
    kit::PutLe32(head, sizeField);
    kit::PutLe32(head, 0);  // hotspot
    kit::PutLe32(head, offBits);
    PutInfoHeader(head, prep.p, prep.view, static_cast<uint32_t>(prep.dataBytes));
    PutPalette(head, prep.p, prep.view);
    return head;
}

}  // namespace

void PlacePels(Piece &piece, uint64_t at) {
    for (const size_t field : piece.offsets) {
        const uint32_t v = kit::Le32(piece.head.data() + field) + static_cast<uint32_t>(at);
        for (int k = 0; k < 4; ++k) piece.head[field + k] = static_cast<uint8_t>(v >> (8 * k));
    }
}

APIRET EncodeImage(HGSI stream, HBITMAP bitmap, uint32_t variant, uint32_t flags) {
    Prepared prep;
    if (APIRET rc = Prepare(bitmap, variant, flags, &prep)) return rc;
    const uint64_t fileBytes = prep.headBytes + prep.dataBytes;  // Prepare: within 32 bits
    kit::StreamWriter w(stream);
    if (APIRET rc = w.Write(Head(prep, static_cast<uint32_t>(fileBytes), static_cast<uint32_t>(prep.headBytes))))
        return rc;
    if (prep.rle) return w.Write(prep.coded);
    return PutRows(prep.view, prep.p.outBits, [&](const uint8_t *bytes, size_t n) { return w.Write(bytes, n); });
}

APIRET EncodeImagePiece(HBITMAP bitmap, uint32_t variant, uint32_t flags, Piece *piece) {
    Prepared prep;
    if (APIRET rc = Prepare(bitmap, variant, flags, &prep)) return rc;
    // In an array the size field holds the headers' size, as OS/2 writes it.
    piece->head = Head(prep, kFileHeaderBytes + prep.p.cbFix, 0);
    piece->offsets = {10};
    if (prep.rle) {
        piece->pels = std::move(prep.coded);
        return NO_ERROR;
    }
    piece->pels.reserve(static_cast<size_t>(prep.dataBytes));
    return PutRows(prep.view, prep.p.outBits, [&](const uint8_t *bytes, size_t n) {
        piece->pels.insert(piece->pels.end(), bytes, bytes + n);
        return APIRET(NO_ERROR);
    });
}

}  // namespace pxl::bmp
