/*
 * Writes a bitmap as a TGA file in one forward pass: header, colour map, rows, extension area and
 * footer. Save gathers everything in one byte vector, which it flushes whenever it reaches 1 MiB,
 * so the whole image is never held twice. Each row goes through FileRow, which yields whole-byte
 * pels, and then through PackRow if run-length coding is asked for. The extension area's offset is
 * computed from the stream position plus the bytes still pending.
 */
#include "tga_encode.h"

#include "tga_header.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace pxl::tga {
namespace {

constexpr uint32_t kExtensionBytes = 495;

// The row's pels in the file's format (indices widened to bytes for 1 and 4 bits).
void FileRow(const kit::BitmapView &v, uint32_t y, std::vector<uint8_t> &row) {
    // Rows are taken in the order they are stored, which Save declares as a bottom-left origin.
    const uint8_t *src = v.data + v.stride * y;
    row.clear();
    if (v.bits <= 8) {
        // The leftmost pel sits in the highest bits: at 4 bits, pel 0 is shifted right by 4 and
        // pel 1 by 0; at 8 bits the shift is 0 for each pel.
        const unsigned perByte = 8 / v.bits;
        for (uint32_t x = 0; x < v.width; ++x)
            row.push_back(static_cast<uint8_t>((src[x / perByte] >> (8 - v.bits * (x % perByte + 1))) & ((1u << v.bits) - 1)));
    } else {
        row.assign(src, src + size_t{v.width} * (v.bits / 8));
    }
}

// Run-length packets of one row of `pb`-byte pels: runs of 2 or more equal pels, raw packets
// of the rest, at most 128 pels each.
void PackRow(const std::vector<uint8_t> &row, uint32_t pb, std::vector<uint8_t> &out) {
    const size_t n = row.size() / pb;
    auto same = [&](size_t a, size_t b) { return std::memcmp(&row[a * pb], &row[b * pb], pb) == 0; };
    size_t i = 0;
    // Pels A A A B C C become 0x82 A, 0x00 B, 0x81 C. Each packet advances i by at least one pel,
    // and none reaches into the next row because only this row is passed in.
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 128 && same(i, i + run)) ++run;
        if (run >= 2) {
            out.push_back(static_cast<uint8_t>(0x80 | (run - 1)));
            out.insert(out.end(), &row[i * pb], &row[i * pb] + pb);
            i += run;
            continue;
        }
        // Pel i differs from its successor here, or is the last one. The raw packet grows until
        // the next pel would start a run, which is left for the following turn.
        size_t raw = 1;
        while (i + raw < n && raw < 128 && !(i + raw + 1 < n && same(i + raw, i + raw + 1))) ++raw;
        out.push_back(static_cast<uint8_t>(raw - 1));
        out.insert(out.end(), &row[i * pb], &row[(i + raw) * pb]);
        i += raw;
    }
}

}  // namespace

APIRET Save(const SaveImageBlock &block) {
    if (block.saveParam1 != 0) return IFH_ERR_BAD_PARAM;
    kit::BitmapView v;
    if (APIRET rc = kit::ViewBitmap(block.bitmap, &v)) return rc;
    // The header stores both sizes in 16 bits; a larger value would be cut silently by the casts
    // below.
    if (v.width > 0xFFFF || v.height > 0xFFFF) return IFH_ERR_TOO_LARGE;  // 16-bit sizes
    const bool mapped = v.bits <= 8, alpha = v.bits == 32;
    if (!mapped && v.bits != 24 && v.bits != 32) return IFH_ERR_UNSUPPORTED;
    const bool rle = block.saveParam2 & IFH_SAVE_RLE;
    const uint32_t pb = mapped ? 1 : v.bits / 8;
    // ReadHeader refuses a colour-mapped image with an empty map, so a bitmap without a palette
    // gets one black entry.
    const size_t mapLength = mapped ? std::max<size_t>(v.palette.size(), 1) : 0;

    ULONG start = 0;  // offsets in the footer count from the file's start
    if (GsiQueryPos(block.stream, &start) != NO_ERROR) return IFH_ERR_IO;
    std::vector<uint8_t> out;
    out.push_back(0);  // no ID
    out.push_back(mapped ? 1 : 0);
    // Gives 1 or 2 for raw data and 9 or 10 for run-length data.
    out.push_back(static_cast<uint8_t>((mapped ? 1 : 2) + (rle ? 8 : 0)));
    kit::PutLe16(out, 0);
    kit::PutLe16(out, static_cast<uint16_t>(mapLength));
    out.push_back(mapped ? 24 : 0);
    kit::PutLe16(out, 0);
    kit::PutLe16(out, 0);
    kit::PutLe16(out, static_cast<uint16_t>(v.width));
    kit::PutLe16(out, static_cast<uint16_t>(v.height));
    out.push_back(static_cast<uint8_t>(pb * 8));
    out.push_back(alpha ? 8 : 0);  // bottom-left origin
    for (size_t i = 0; i < mapLength; ++i) {
        const RGB2 c = i < v.palette.size() ? v.palette[i] : RGB2{0, 0, 0, 0};
        out.insert(out.end(), {c.bBlue, c.bGreen, c.bRed});
    }
    kit::StreamWriter w(block.stream);
    std::vector<uint8_t> row;
    for (uint32_t y = 0; y < v.height; ++y) {
        FileRow(v, y, row);
        if (rle) PackRow(row, pb, out);
        else out.insert(out.end(), row.begin(), row.end());
        // Written bytes are cleared at once; the offset computed after the loop relies on out
        // holding only what the stream lacks.
        if (out.size() >= (1u << 20)) {
            if (APIRET rc = w.Write(out)) return rc;
            out.clear();
        }
    }
    // The extension area (its size, zeros, then the attributes type) and the footer.
    ULONG pos = 0;
    if (GsiQueryPos(block.stream, &pos) != NO_ERROR) return IFH_ERR_IO;
    // Relative to start, because ReadHeader adds the header's position to the footer's offset.
    // With start 100, pos 1100 and 50 bytes pending, it is 1050.
    const uint64_t written = uint64_t{pos} - start + out.size();  // where the extension area begins
    if (written + kExtensionBytes > 0xFFFFFFFFu) return IFH_ERR_TOO_LARGE;
    const size_t ext = out.size();
    kit::PutLe16(out, static_cast<uint16_t>(kExtensionBytes));
    out.resize(ext + kExtensionBytes, 0);
    // The extension area overrides the descriptor in ReadHeader: 3 makes the fourth byte straight
    // alpha, 0 means none.
    out[ext + 494] = alpha ? 3 : 0;
    kit::PutLe32(out, static_cast<uint32_t>(written));  // from the file's start
    kit::PutLe32(out, 0);
    const char signature[] = "TRUEVISION-XFILE.";
    // sizeof counts the closing NUL, which belongs to the signature: 4 + 4 + 18 gives the 26-byte
    // footer.
    out.insert(out.end(), signature, signature + sizeof signature);
    return w.Write(out);
}

}  // namespace pxl::tga
