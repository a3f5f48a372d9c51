/*
 * Turns bitmaps into icon and cursor files, keeping encoded entries in memory until the file's
 * last image has come. Save takes up the sequence held for the stream or starts one, and Build
 * turns the bitmap into one entry: its coded bytes plus its directory fields. A call with
 * IFH_SAVE_MORE puts the sequence back for the next call; a call without it has WriteFile lay out
 * the directory and the entries, so a single plain call gives a file of one entry. The choices
 * made by the first call hold for the whole sequence.
 */
#include "ico_encode.h"

#include "ico_dir.h"
#include "ico_png.h"
#include "ico_table.h"

#include <pxl/pxlutil.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

namespace pxl::ico {

APIRET ToBgra(const kit::BitmapView &v, std::vector<uint8_t> *bgra) {
    // The index arithmetic below needs a depth that divides 8, and the copies need whole bytes of
    // 3 or 4 a pel.
    if (v.bits != 1 && v.bits != 4 && v.bits != 8 && v.bits != 24 && v.bits != 32) return IFH_ERR_UNSUPPORTED;
    bgra->resize(size_t{v.width} * v.height * 4);
    for (uint32_t y = 0; y < v.height; ++y) {
        const uint8_t *src = v.RowFromTop(y);
        uint8_t *dst = bgra->data() + size_t{y} * v.width * 4;
        for (uint32_t x = 0; x < v.width; ++x, dst += 4) {
            if (v.bits <= 8) {
                // The leftmost pel sits in the highest bits. At 4 bits, x = 5 lies in byte 2 with
                // shift 8 - 4 * (1 + 1) = 0, the low half; x = 4 has shift 4, the high half.
                const unsigned perByte = 8 / v.bits, shift = 8 - v.bits * (x % perByte + 1);
                const unsigned index = (src[x / perByte] >> shift) & ((1u << v.bits) - 1);
                // An index beyond a short palette gives opaque black instead of a read past its
                // end.
                const RGB2 c = index < v.palette.size() ? v.palette[index] : RGB2{0, 0, 0, 0};
                dst[0] = c.bBlue, dst[1] = c.bGreen, dst[2] = c.bRed, dst[3] = 0xFF;
            } else if (v.bits == 24) {
                std::memcpy(dst, src + 3 * x, 3), dst[3] = 0xFF;
            } else {
                std::memcpy(dst, src + 4 * x, 4);
            }
        }
    }
    return NO_ERROR;
}

// For a bitmap entry, bgra must hold width * height * 4 bytes, top row first; the rows are turned
// bottom-up here.
APIRET EncodeEntry(std::span<const uint8_t> bgra, uint32_t width, uint32_t height, USHORT coding,
                   std::vector<uint8_t> *out) {
    if (coding == kEntryPng) return EncodePng(bgra, width, height, out);
    // A row of the AND mask is one bit a pel, padded to 32 bits: 48 pels take (48 + 31) / 32 * 4 =
    // 8 bytes. The 32-bit pel rows need no padding.
    const size_t xorRow = size_t{width} * 4, andRow = (size_t{width} + 31) / 32 * 4;
    out->clear();
    kit::PutLe32(*out, 40);
    kit::PutLe32(*out, width);
    // The header's height counts the pels and the AND mask together, so a 32-pel entry states 64.
    kit::PutLe32(*out, height * 2);
    kit::PutLe16(*out, 1);
    kit::PutLe16(*out, 32);
    kit::PutLe32(*out, 0);
    kit::PutLe32(*out, static_cast<uint32_t>((xorRow + andRow) * height));
    for (int i = 0; i < 4; ++i) kit::PutLe32(*out, 0);
    // With an unsigned y the test comes before the decrement, so the loop runs from height - 1
    // down to 0 and also ends for a height of 0.
    for (uint32_t y = height; y-- > 0;) {
        const uint8_t *row = bgra.data() + size_t{y} * xorRow;
        out->insert(out->end(), row, row + xorRow);
    }
    for (uint32_t y = height; y-- > 0;) {
        const uint8_t *row = bgra.data() + size_t{y} * xorRow;
        const size_t at = out->size();
        // The new mask row starts all clear, padding included; only pels of alpha 0 get their bit.
        // For x = 10 that is 0x80 >> 2 = 0x20 in byte 1. Partly transparent pels stay clear, as
        // their alpha is in the pel itself.
        out->resize(at + andRow, 0);
        for (uint32_t x = 0; x < width; ++x)
            if (row[4 * x + 3] == 0) (*out)[at + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    return NO_ERROR;
}

APIRET EncodeIndexedEntry(const kit::BitmapView &v, std::vector<uint8_t> *out) {
    if (v.bits != 1 && v.bits != 4 && v.bits != 8) return IFH_ERR_UNSUPPORTED;
    const uint32_t colours = 1u << v.bits;
    const size_t xorRow = static_cast<size_t>(kit::RowBytes(v.width, v.bits));
    const size_t andRow = (size_t{v.width} + 31) / 32 * 4;
    out->clear();
    kit::PutLe32(*out, 40);
    kit::PutLe32(*out, v.width);
    kit::PutLe32(*out, v.height * 2);
    kit::PutLe16(*out, 1);
    kit::PutLe16(*out, static_cast<uint16_t>(v.bits));
    kit::PutLe32(*out, 0);
    kit::PutLe32(*out, static_cast<uint32_t>((xorRow + andRow) * v.height));
    for (int i = 0; i < 4; ++i) kit::PutLe32(*out, 0);  // resolution; every colour of the table
    // The zero colour count in the header means a full table, and the pels are found right behind
    // it, so a short palette is filled up with black to 2, 16 or 256 entries.
    for (uint32_t i = 0; i < colours; ++i) {
        const RGB2 c = i < v.palette.size() ? v.palette[i] : RGB2{0, 0, 0, 0};
        out->insert(out->end(), {c.bBlue, c.bGreen, c.bRed, 0});
    }
    // The bitmap's rows are stored bottom-up in 32-bit words, as the entry's are.
    for (uint32_t y = 0; y < v.height; ++y) {
        const uint8_t *row = v.data + v.stride * y;
        out->insert(out->end(), row, row + xorRow);
    }
    // A clear AND mask bit shows the pel, so the zeros make the whole entry opaque.
    out->resize(out->size() + andRow * v.height, 0);
    return NO_ERROR;
}

namespace {

// One entry of the file being written: its directory fields and its bytes.
struct Built {
    uint8_t width = 0, height = 0, colours = 0;  // 0 for 256 and more, and for over 8 bits
    uint16_t planesOrHotX = 0, bitsOrHotY = 0;
    std::vector<uint8_t> bytes;
};

// Only `text` is folded, and only its ASCII letters, so `tail` must be given in lower case:
// "A.CUR" matches ".cur".
bool EndsWithNoCase(std::string_view text, std::string_view tail) {
    if (text.size() < tail.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i) {
        char c = text[text.size() - tail.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != tail[i]) return false;
    }
    return true;
}

bool NamedCursor(HGSI stream) {
    char name[CCHMAXPATH] = "";
    // A stream whose name cannot be queried counts as not named a cursor.
    return GsiQueryDeviceName(stream, name) == NO_ERROR && EndsWithNoCase(name, ".cur");
}

// The bitmap's "hotspot" blob (x, y from the top-left corner), 0, 0 without one or for one
// outside the picture.
void Hotspot(HBITMAP hbm, uint32_t width, uint32_t height, uint16_t *x, uint16_t *y) {
    *x = *y = 0;
    const std::vector<uint8_t> blob = kit::QueryMeta(hbm, IFH_META_HOTSPOT);
    if (blob.size() != 8) return;
    const uint32_t hx = kit::Le32(blob.data()), hy = kit::Le32(blob.data() + 4);
    if (hx >= width || hy >= height) return;
    *x = static_cast<uint16_t>(hx), *y = static_cast<uint16_t>(hy);  // sides end at 16384
}

// Codes one bitmap and fills in what the directory says of it. The coding is settled first, since
// the size limit and the choice between palette and 32-bit pels depend on it.
APIRET Build(HBITMAP hbm, USHORT coding, bool cursor, Built *out) {
    kit::BitmapView view;
    if (APIRET rc = kit::ViewBitmap(hbm, &view)) return rc;
    if (view.width == 0 || view.height == 0) return IFH_ERR_BITMAP;
    // Both sides must be below the limit for a bitmap entry: 255 x 255 becomes one, 256 x 16 a
    // PNG.
    if (coding == kEntryAuto)
        coding = view.width < kAutoPngSide && view.height < kAutoPngSide ? kEntryBmp : kEntryPng;
    // A bitmap entry's sizes end at 256; a PNG entry's own header carries larger ones (the
    // directory then says 0, as for 256).
    const uint32_t side = coding == kEntryBmp ? kTable.limits.maxSide : kMaxPngSide;
    if (view.width > side || view.height > side) return IFH_ERR_TOO_LARGE;
    uint32_t bits = 32;
    // Only bitmap entries keep a palette; for PNG, bitmaps of 8 bits and fewer are widened to 32
    // bits too.
    if (coding == kEntryBmp && view.bits <= 8) {
        if (APIRET rc = EncodeIndexedEntry(view, &out->bytes)) return rc;
        bits = view.bits;
    } else {
        std::vector<uint8_t> bgra;
        if (APIRET rc = ToBgra(view, &bgra)) return rc;
        if (APIRET rc = EncodeEntry(bgra, view.width, view.height, coding, &out->bytes)) return rc;
    }
    if (out->bytes.size() > std::numeric_limits<uint32_t>::max()) return IFH_ERR_TOO_LARGE;
    out->width = static_cast<uint8_t>(view.width >= 256 ? 0 : view.width);
    out->height = static_cast<uint8_t>(view.height >= 256 ? 0 : view.height);
    // A 4-bit entry states 16 colours. 8 bits would need 256, which a byte cannot hold, so it
    // states 0 like the deeper ones.
    out->colours = static_cast<uint8_t>(bits < 8 ? 1u << bits : 0);
    // The same two directory words hold the hotspot in a cursor, and planes and bit count in an
    // icon.
    if (cursor) {
        Hotspot(hbm, view.width, view.height, &out->planesOrHotX, &out->bitsOrHotY);
    } else {
        out->planesOrHotX = 1;
        out->bitsOrHotY = static_cast<uint16_t>(bits);
    }
    return NO_ERROR;
}

// The whole file: the directory, then the entries in their order. Offsets are 32 bits.
APIRET WriteFile(HGSI stream, bool cursor, const std::vector<Built> &entries) {
    // The first entry follows the directory: with two entries it starts at 6 + 32 = 38, and if it
    // has 1000 bytes the second starts at 1038.
    const uint64_t dirBytes = 6 + uint64_t{16} * entries.size();
    uint64_t at = dirBytes;
    std::vector<uint8_t> dir;
    kit::PutLe16(dir, 0);
    kit::PutLe16(dir, cursor ? kTypeCursor : kTypeIcon);
    // The count fits 16 bits because Save refuses entries from maxFrames (1024) on.
    kit::PutLe16(dir, static_cast<uint16_t>(entries.size()));
    for (const Built &e : entries) {
        // Checked while the directory is still in memory, so a file too large for 32-bit offsets
        // fails before a byte is written.
        if (at + e.bytes.size() > std::numeric_limits<uint32_t>::max()) return IFH_ERR_TOO_LARGE;
        dir.insert(dir.end(), {e.width, e.height, e.colours, 0});
        kit::PutLe16(dir, e.planesOrHotX);
        kit::PutLe16(dir, e.bitsOrHotY);
        kit::PutLe32(dir, static_cast<uint32_t>(e.bytes.size()));
        kit::PutLe32(dir, static_cast<uint32_t>(at));
        at += e.bytes.size();
    }
    kit::StreamWriter out(stream);
    if (APIRET rc = out.Write(dir)) return rc;
    for (const Built &e : entries)
        if (APIRET rc = out.Write(e.bytes)) return rc;
    return NO_ERROR;
}

// A sequence of IFH_SAVE_MORE calls on one stream: the first call's choices and the entries
// made so far. Nothing is written before its last image.
struct Sequence {
    USHORT coding = kEntryPng;
    bool cursor = false;
    uint64_t bytes = 0;  // of the entries held
    std::vector<Built> entries;
};

// One table serves all streams; it is made at the first call.
kit::SaveSequences<Sequence> &Sequences() {
    static kit::SaveSequences<Sequence> sequences;
    return sequences;
}

}  // namespace

APIRET Save(const SaveImageBlock &block) {
    const ULONG flags = block.saveParam2;
    if (flags & IFH_SAVE_ABANDON) {
        Sequences().Take(block.stream);  // dropped with the entries it held
        return NO_ERROR;
    }
    const bool more = (flags & IFH_SAVE_MORE) != 0;
    std::unique_ptr<Sequence> seq = Sequences().Take(block.stream);
    if (!seq) {
        // Checked only when a sequence starts. Later calls of the sequence keep the stored coding
        // and cursor choice, whatever their own parameters say.
        if (block.saveParam1 > kEntryAuto) return IFH_ERR_BAD_PARAM;
        seq = std::make_unique<Sequence>();
        seq->coding = block.saveParam1;
        seq->cursor = (flags & kSaveCursor) != 0 || NamedCursor(block.stream);
    }
    // A failing call ends the sequence: its state goes with `seq`.
    if (seq->entries.size() >= kTable.limits.maxFrames) return IFH_ERR_TOO_LARGE;
    Built entry;
    if (APIRET rc = Build(block.bitmap, seq->coding, seq->cursor, &entry)) return rc;
    seq->bytes += entry.bytes.size();
    // Stops at the image that passes the limit rather than after the last one; WriteFile checks
    // again with the directory's bytes added.
    if (seq->bytes > std::numeric_limits<uint32_t>::max()) return IFH_ERR_TOO_LARGE;
    seq->entries.push_back(std::move(entry));
    if (more) {
        Sequences().Put(block.stream, std::move(seq));
        return NO_ERROR;
    }
    return WriteFile(block.stream, seq->cursor, seq->entries);
}

}  // namespace pxl::ico
