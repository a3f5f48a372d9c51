/*
 * Turns the pel data of a parsed TGA header into an engine bitmap. DecodeImage first checks the
 * size against the bytes present, then reads the colour map, creates the bitmap and feeds the data
 * through a sliding buffer. Raw data and run-length packets both end in PelWriter::Put, which
 * keeps the running pel count, works out the target position and converts the colour. That count
 * also ends the decoding loop, so neither path needs to know about rows.
 */
#include "tga_decode.h"

#include "tga_table.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace pxl::tga {
namespace {

// Writes pels in file order into the bitmap, wherever the origin puts them.
class PelWriter {
public:
    // Keeps references to the header, map and builder, so all three must outlive the writer. The
    // builder must already have its bitmap, as the output size is taken from bm.bits() here.
    PelWriter(const Header &h, const std::vector<uint8_t> &map, kit::BitmapBuilder &bm)
        : h_(h), map_(map), bm_(bm), outBytes_(bm.bits() / 8) {}

    // One pel of the file's format at `p`.
    void Put(const uint8_t *p) {
        // The position comes from the running count alone, which lets a packet cross a row's end.
        // In a 10 by 5 bottom-up image pel 23 is file row 2, column 3, and lands in row 5 - 1 - 2
        // = 2 from the top.
        const uint32_t row = static_cast<uint32_t>(index_ / h_.width), col = static_cast<uint32_t>(index_ % h_.width);
        ++index_;
        const uint32_t y = h_.topDown ? row : h_.height - 1 - row;
        const uint32_t x = h_.rightToLeft ? h_.width - 1 - col : col;
        uint8_t *dst = bm_.RowFromTop(y) + size_t{x} * outBytes_;
        if (outBytes_ == 1) {  // natural 8 bits: the pel is the index
            *dst = p[0];
            return;
        }
        uint8_t c[4];
        Colour(p, c);
        if (outBytes_ == 4) {
            std::memcpy(dst, c, 4);
        } else {
            // A 24-bit result has no room for alpha, so the colour is blended with white instead
            // of the alpha being dropped.
            kit::FlattenOverWhite(c, dst, 1);
        }
    }
    uint64_t written() const { return index_; }

private:
    // Gives straight-alpha BGRA for each kind. The switch may leave a stored attribute value in
    // c[3]; the step after it makes the pel opaque unless the header settled on alpha.
    void Colour(const uint8_t *p, uint8_t *c) const {
        switch (h_.kind) {
        case Kind::kGrey:
            c[0] = c[1] = c[2] = p[0];
            c[3] = h_.pelBits == 16 ? p[1] : 0xFF;
            break;
        case Kind::kMapped: {
            const uint32_t v = h_.pelBits == 8 ? p[0] : kit::Le16(p);
            // The first comparison keeps v - mapFirst from wrapping. With mapFirst 16 and 8
            // entries, values 16 to 23 are found and read map entries 0 to 7.
            if (v >= h_.mapFirst && v - h_.mapFirst < h_.mapLength) {
                std::memcpy(c, map_.data() + 4 * (v - h_.mapFirst), 4);
            } else {
                c[0] = c[1] = c[2] = 0, c[3] = 0xFF;  // an index beyond the map: black
            }
            break;
        }
        case Kind::kTrue: EntryColour(p, h_.pelBits, c); break;
        }
        if (!h_.HasAlpha()) {
            c[3] = 0xFF;
        } else if (h_.alpha == Header::Alpha::kPremultiplied && c[3] != 0 && c[3] != 0xFF) {
            // Undoes the premultiplication with rounding: sample 64 at alpha 128 gives (64 * 255 +
            // 64) / 128 = 128. The cap holds samples larger than their alpha at 255; alpha 0 is
            // skipped above because it would divide by zero.
            for (int i = 0; i < 3; ++i) c[i] = static_cast<uint8_t>(std::min(255, (c[i] * 255 + c[3] / 2) / c[3]));
        }
    }

    const Header &h_;
    const std::vector<uint8_t> &map_;
    kit::BitmapBuilder &bm_;
    const uint32_t outBytes_;
    uint64_t index_ = 0;
};

}  // namespace

APIRET DecodeImage(kit::StreamReader &in, const Header &h, uint32_t wantBits, HBITMAP *bitmap) {
    const uint32_t natural = h.NaturalBits();
    const uint32_t bits = wantBits ? wantBits : natural;
    if (APIRET rc = kit::CheckDimensions(h.width, h.height, bits)) return rc;
    const uint64_t pels = uint64_t{h.width} * h.height;
    const uint32_t pb = h.PelBytes();
    const uint64_t avail = h.dataEnd - h.dataPos;
    // Raw data holds every pel; a run-length packet codes at most 128 pels in 1 + pb bytes.
    const uint64_t least = h.rle ? (pels + 127) / 128 * (1 + pb) : pels * pb;
    // A small file claiming a huge size fails here, before memory is taken for the bitmap. For
    // 1000 pels of 3 bytes, raw data needs 3000 bytes and run-length data at least 8 packets of 4,
    // so 32.
    if (least > avail) return IFH_ERR_TRUNCATED;

    std::vector<uint8_t> map;
    if (h.kind == Kind::kMapped) {
        if (APIRET rc = ReadMap(in, h, &map)) return rc;
    }
    kit::BitmapBuilder bm;
    // Only an 8-bit result stores indices and needs a palette; for 24 and 32 bits the map is
    // looked up pel by pel.
    const std::vector<RGB2> palette = bits == 8 ? NaturalPalette(h, map) : std::vector<RGB2>{};
    if (APIRET rc = bm.Create(h.width, h.height, bits, palette)) return rc;
    for (uint32_t y = 0; y < h.height; ++y) {  // the padding (rows are written pel by pel)
        const size_t used = size_t{h.width} * bits / 8;
        std::memset(bm.RowFromTop(y) + used, 0, bm.stride() - used);
    }

    // The data is read in pieces; a run-length packet never exceeds 1 + 128 * pb bytes.
    std::vector<uint8_t> buf;
    const size_t piece = kTable.limits.ioBufferBytes;
    uint64_t pos = h.dataPos;
    size_t at = 0;
    // Moves the unread tail to the front and appends the next piece, never reading past dataEnd.
    // It may move or reallocate the buffer, so pointers into buf must be formed after the call.
    auto refill = [&](size_t need) -> APIRET {  // at least `need` bytes at buf[at]
        if (buf.size() - at >= need) return NO_ERROR;
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
        at = 0;
        const size_t have = buf.size();
        const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(piece, need), h.dataEnd - pos));
        if (have + want < need) return IFH_ERR_TRUNCATED;
        buf.resize(have + want);
        // pos is the stream position of the next unread byte; seeking to it makes the reads
        // independent of where ReadMap or the header code left the stream.
        if (APIRET rc = in.Seek(pos)) return rc;
        if (APIRET rc = in.Read(buf.data() + have, want)) return rc;
        pos += want;
        return NO_ERROR;
    };
    PelWriter out(h, map, bm);
    while (out.written() < pels) {
        if (!h.rle) {
            if (APIRET rc = refill(pb)) return rc;
            // Takes the whole pels buffered, at least one after the refill. A pel split by the
            // piece's end stays in buf and is completed by the next refill.
            const size_t n = std::min<uint64_t>((buf.size() - at) / pb, pels - out.written());
            for (size_t i = 0; i < n; ++i, at += pb) out.Put(buf.data() + at);
            continue;
        }
        if (APIRET rc = refill(1)) return rc;
        const uint8_t packet = buf[at++];
        // The low seven bits hold the count less one, so 0x82 repeats one pel 3 times. A last
        // packet running past the image is cut to the pels still missing, which keeps Put inside
        // the bitmap.
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>((packet & 0x7F) + 1u, pels - out.written()));
        if (packet & 0x80) {
            if (APIRET rc = refill(pb)) return rc;
            for (uint32_t i = 0; i < count; ++i) out.Put(buf.data() + at);
            at += pb;
        } else {
            if (APIRET rc = refill(size_t{count} * pb)) return rc;
            for (uint32_t i = 0; i < count; ++i, at += pb) out.Put(buf.data() + at);
        }
    }
    *bitmap = bm.Release();
    return NO_ERROR;
}

}  // namespace pxl::tga
