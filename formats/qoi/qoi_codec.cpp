/*
 * Converts between QOI data and bitmaps. ParseHeader checks and fills the Header that Decode
 * relies on; Decode then expects the reader to stand at the first coded byte and draws its data
 * through Input, piece by piece. Encode goes the other way, gathering header and codes in a vector
 * that it writes out in portions. Both directions walk the pels from the top row down and carry
 * the previous pel, a run count and a 64-entry table addressed by Hash from one row into the next,
 * so no row can be coded on its own.
 */
#include "qoi_codec.h"

#include "qoi_table.h"

#include <pxl/pxlutil.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace pxl::qoi {
namespace {

constexpr uint8_t kOpRgb = 0xFE, kOpRgba = 0xFF;
// These four tags sit in the top two bits. kOpRgb and kOpRgba share theirs with kOpRun, so a
// decoder must test for the two full-byte codes first.
constexpr uint8_t kOpIndex = 0x00, kOpDiff = 0x40, kOpLuma = 0x80, kOpRun = 0xC0, kMask2 = 0xC0;
// A run is stored as its length less one in six bits. 62 gives 0xFD; 63 and 64 would give 0xFE and
// 0xFF, which are kOpRgb and kOpRgba.
constexpr uint32_t kMaxRun = 62;

struct Rgba {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba &) const = default;
};

// Part of the format: the slot number itself is written to the file, so any change here breaks
// existing files. Opaque black gives 255 * 11 = 2805, and 2805 % 64 is slot 53.
unsigned Hash(const Rgba &p) { return (p.r * 3u + p.g * 5u + p.b * 7u + p.a * 11u) % 64u; }

using kit::Be32;
void PutBe32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The coded bytes, read from the stream in pieces. The decoder keeps the piece's bounds in
// locals of its own (Piece), so that its byte stores into the bitmap, which may alias anything,
// do not make it reload them for every byte.
struct Piece {
    // When this is not NO_ERROR both pointers are null. Otherwise they point into Input's buffer
    // and hold only until the next Refill, which reuses it.
    APIRET rc;
    const uint8_t *at;
    const uint8_t *end;
};

class Input {
public:
    Input(kit::StreamReader &in, uint64_t avail) : in_(in), left_(avail) {}
    // The next piece; IFH_ERR_TRUNCATED at the end of the data.
    Piece Refill() {
        if (left_ == 0) return {IFH_ERR_TRUNCATED, nullptr, nullptr};
        // The last piece is cut to what is left, so nothing beyond the given byte count is read
        // from the stream.
        buf_.resize(static_cast<size_t>(std::min<uint64_t>(left_, kTable.limits.ioBufferBytes)));
        if (APIRET rc = in_.Read(buf_.data(), buf_.size())) return {rc, nullptr, nullptr};
        left_ -= buf_.size();
        return {NO_ERROR, buf_.data(), buf_.data() + buf_.size()};
    }

private:
    kit::StreamReader &in_;
    uint64_t left_;
    std::vector<uint8_t> buf_;
};

}  // namespace

APIRET ParseHeader(const uint8_t *b, size_t n, Header *h) {
    // Data without the magic is another format, while data that has it but ends early is a damaged
    // QOI file; the two get different codes. The caller must not use `h` unless the result is
    // NO_ERROR, since it may be filled in part or with refused values.
    if (n < 4 || std::memcmp(b, "qoif", 4) != 0) return PXL_ERR_UNKNOWN_FORMAT;
    if (n < kHeaderBytes) return IFH_ERR_TRUNCATED;
    h->width = Be32(b + 4);
    h->height = Be32(b + 8);
    h->channels = b[12];
    h->colourSpace = b[13];
    if (h->width == 0 || h->height == 0 || (h->channels != 3 && h->channels != 4) || h->colourSpace > 1)
        return IFH_ERR_CORRUPT;
    return NO_ERROR;
}

// A `wantBits` of 0 picks the depth from the file's channels. `*bitmap` is set only on success.
APIRET Decode(kit::StreamReader &in, uint64_t avail, const Header &h, uint32_t wantBits, HBITMAP *bitmap) {
    const uint32_t bits = wantBits ? wantBits : h.channels == 4 ? 32 : 24;
    if (APIRET rc = kit::CheckDimensions(h.width, h.height, bits)) return rc;
    // Every byte codes at most 62 pels (a run): fewer bytes cannot hold the picture.
    if (uint64_t{h.width} * h.height > avail * kMaxRun) return IFH_ERR_TRUNCATED;
    kit::BitmapBuilder bm;
    if (APIRET rc = bm.Create(h.width, h.height, bits)) return rc;
    Input src(in, avail);
    // Equal pointers mean an empty piece, so the first read refills. The reader is a macro because
    // it has to return from Decode itself and work on these locals.
    const uint8_t *at = nullptr, *end = nullptr;
    // The next coded byte into `v`, or the failing code out of Decode.
#define PXL_QOI_NEXT(v)                               \
    do {                                              \
        if (at == end) {                              \
            const Piece piece = src.Refill();         \
            if (piece.rc) return piece.rc;            \
            at = piece.at, end = piece.end;           \
        }                                             \
        (v) = *at++;                                  \
    } while (0)
    Rgba index[64] = {};
    // The format starts the table as transparent black but the previous pel as opaque black, hence
    // the alpha is cleared here and not in `px`.
    for (Rgba &e : index) e.a = 0;
    Rgba px;
    uint32_t run = 0;
    const size_t outBytes = bits / 8, used = size_t{h.width} * outBytes;
    const bool opaque = h.channels != 4;  // a 3-channel file's alpha is 255 whatever its ops say
    for (uint32_t y = 0; y < h.height; ++y) {
        uint8_t *dst = bm.RowFromTop(y);
        for (uint32_t x = 0; x < h.width; ++x, dst += outBytes) {
            // Lives outside both loops because a run may go on into the next row. Repeated pels
            // read no byte and leave the table alone.
            if (run > 0) {
                --run;
            } else {
                uint8_t b1 = 0;
                PXL_QOI_NEXT(b1);
                if (b1 == kOpRgb || b1 == kOpRgba) {
                    const int n = b1 == kOpRgba ? 4 : 3;
                    if (end - at >= n) {  // the piece holds them all (nearly always)
                        px.r = at[0], px.g = at[1], px.b = at[2];
                        if (n == 4) px.a = at[3];
                        at += n;
                    } else {
                        // The code straddles two pieces, so each byte goes through the refill
                        // check.
                        uint8_t v[4];
                        for (int i = 0; i < n; ++i) PXL_QOI_NEXT(v[i]);
                        px.r = v[0], px.g = v[1], px.b = v[2];
                        if (n == 4) px.a = v[3];
                    }
                } else if ((b1 & kMask2) == kOpIndex) {
                    // The tag bits are zero, so the byte is itself a slot number from 0 to 63.
                    px = index[b1];
                } else if ((b1 & kMask2) == kOpDiff) {
                    // Each two-bit field holds a difference of -2 to 1, stored plus 2. The cast
                    // wraps: red 0 with field 1 becomes 255.
                    px.r = static_cast<uint8_t>(px.r + ((b1 >> 4) & 3) - 2);
                    px.g = static_cast<uint8_t>(px.g + ((b1 >> 2) & 3) - 2);
                    px.b = static_cast<uint8_t>(px.b + (b1 & 3) - 2);
                } else if ((b1 & kMask2) == kOpLuma) {
                    uint8_t b2 = 0;
                    PXL_QOI_NEXT(b2);
                    // Green's difference is -32 to 31; red and blue are stored relative to it.
                    // Bytes 0xA5 0x6A give green 37 - 32 = 5, red 5 - 8 + 6 = 3 and blue 5 - 8 +
                    // 10 = 7.
                    const int vg = (b1 & 0x3F) - 32;
                    px.r = static_cast<uint8_t>(px.r + vg - 8 + ((b2 >> 4) & 0x0F));
                    px.g = static_cast<uint8_t>(px.g + vg);
                    px.b = static_cast<uint8_t>(px.b + vg - 8 + (b2 & 0x0F));
                } else {
                    run = b1 & 0x3F;  // this pel and `run` more
                }
                // Needed after every code read, since later index codes refer to slots filled this
                // way.
                index[Hash(px)] = px;
            }
            if (outBytes == 4) {
                dst[0] = px.b, dst[1] = px.g, dst[2] = px.r, dst[3] = px.a;
            } else if (opaque || px.a == 255) {
                // Over white at full alpha is the pel itself: no arithmetic per sample.
                dst[0] = px.b, dst[1] = px.g, dst[2] = px.r;
            } else {
                const uint8_t a = px.a;
                dst[0] = kit::OverWhite(px.b, a), dst[1] = kit::OverWhite(px.g, a), dst[2] = kit::OverWhite(px.r, a);
            }
        }
        // Clears the padding between the last pel and the end of the row.
        std::memset(bm.RowFromTop(y) + used, 0, bm.stride() - used);
    }
#undef PXL_QOI_NEXT
    *bitmap = bm.Release();
    return NO_ERROR;
}

APIRET Encode(HGSI stream, HBITMAP bitmap, bool forceAlpha) {
    kit::BitmapView v;
    if (APIRET rc = kit::ViewBitmap(bitmap, &v)) return rc;
    // QOI holds direct colour only: a palette bitmap is saved through a 24-bit copy.
    const kit::BitmapCopy direct(v.bits <= 8 ? bitmap : 0, 24);
    if (v.bits <= 8) {
        if (!direct.get() || kit::ViewBitmap(direct.get(), &v) != NO_ERROR) return IFH_ERR_BITMAP;
    }
    if (v.bits != 24 && v.bits != 32) return IFH_ERR_UNSUPPORTED;
    // `forceAlpha` changes only the channel count in the header; the pels of a 24-bit bitmap are
    // coded with alpha 255 either way.
    const uint32_t channels = v.bits == 32 || forceAlpha ? 4 : 3;
    std::vector<uint8_t> out;
    out.insert(out.end(), {'q', 'o', 'i', 'f'});
    PutBe32(out, v.width);
    PutBe32(out, v.height);
    out.push_back(static_cast<uint8_t>(channels));
    out.push_back(0);
    kit::StreamWriter w(stream);
    Rgba index[64] = {};
    // Must match Decode's starting table. With alpha left at 255, slot 53 would seem to hold
    // opaque black, and the index code for it would decode as transparent.
    for (Rgba &e : index) e.a = 0;
    Rgba prev;
    uint32_t run = 0;
    const uint64_t pels = uint64_t{v.width} * v.height;
    uint64_t n = 0;
    for (uint32_t y = 0; y < v.height; ++y) {
        const uint8_t *src = v.RowFromTop(y);
        for (uint32_t x = 0; x < v.width; ++x, src += v.bits / 8) {
            const Rgba px{src[2], src[1], src[0], v.bits == 32 ? src[3] : uint8_t(255)};
            ++n;
            if (px == prev) {
                ++run;
                // A run also ends at the last pel, as no differing pel follows to push it out. 100
                // repeats become 0xFD for 62 and 0xE5 for the other 38.
                if (run == kMaxRun || n == pels) {
                    out.push_back(static_cast<uint8_t>(kOpRun | (run - 1)));
                    run = 0;
                }
                continue;
            }
            // The pending run must be written before the code of the pel that ended it.
            if (run > 0) {
                out.push_back(static_cast<uint8_t>(kOpRun | (run - 1)));
                run = 0;
            }
            const unsigned h = Hash(px);
            if (index[h] == px) {
                out.push_back(static_cast<uint8_t>(kOpIndex | h));
            } else {
                // The slot is replaced whichever code follows, as the decoder does the same after
                // reading it.
                index[h] = px;
                // The difference codes and kOpRgb leave alpha as it was, so a changed alpha needs
                // the five-byte form.
                if (px.a == prev.a) {
                    // Narrowing to int8_t takes the short way round: from 255 to 0 is +1, which
                    // the decoder's wrapping addition undoes.
                    const int dr = int8_t(px.r - prev.r), dg = int8_t(px.g - prev.g), db = int8_t(px.b - prev.b);
                    const int dgr = dr - dg, dgb = db - dg;
                    // The one-byte form is tried before the two-byte one. Differences 1, 0, -1
                    // give 0x40 | 3 << 4 | 2 << 2 | 1 = 0x79.
                    if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
                        out.push_back(static_cast<uint8_t>(kOpDiff | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2)));
                    } else if (dgr >= -8 && dgr <= 7 && dg >= -32 && dg <= 31 && dgb >= -8 && dgb <= 7) {
                        out.push_back(static_cast<uint8_t>(kOpLuma | (dg + 32)));
                        out.push_back(static_cast<uint8_t>((dgr + 8) << 4 | (dgb + 8)));
                    } else {
                        out.insert(out.end(), {kOpRgb, px.r, px.g, px.b});
                    }
                } else {
                    out.insert(out.end(), {kOpRgba, px.r, px.g, px.b, px.a});
                }
            }
            prev = px;
        }
        // Checked once a row. A run still open is held in `run`, not in `out`, so emptying the
        // buffer does not split it.
        if (out.size() >= kTable.limits.ioBufferBytes) {
            if (APIRET rc = w.Write(out)) return rc;
            out.clear();
        }
    }
    // The end marker the format requires, seven zero bytes and a one; it goes out with whatever
    // codes are left.
    out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0, 1});
    return w.Write(out);
}

}  // namespace pxl::qoi
