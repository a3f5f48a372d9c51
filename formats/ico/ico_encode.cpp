#include "ico_encode.h"

#include "ico_dir.h"
#include "ico_png.h"
#include "ico_table.h"

#include <cstring>

namespace pxl::ico {

APIRET ToBgra(const kit::BitmapView &v, std::vector<uint8_t> *bgra) {
    if (v.bits != 1 && v.bits != 4 && v.bits != 8 && v.bits != 24 && v.bits != 32) return IFH_ERR_UNSUPPORTED;
    bgra->resize(size_t{v.width} * v.height * 4);
    for (uint32_t y = 0; y < v.height; ++y) {
        const uint8_t *src = v.RowFromTop(y);
        uint8_t *dst = bgra->data() + size_t{y} * v.width * 4;
        for (uint32_t x = 0; x < v.width; ++x, dst += 4) {
            if (v.bits <= 8) {
                const unsigned perByte = 8 / v.bits, shift = 8 - v.bits * (x % perByte + 1);
                const unsigned index = (src[x / perByte] >> shift) & ((1u << v.bits) - 1);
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

APIRET EncodeEntry(std::span<const uint8_t> bgra, uint32_t width, uint32_t height, USHORT coding,
                   std::vector<uint8_t> *out) {
    if (coding == kEntryPng) return EncodePng(bgra, width, height, out);
    const size_t xorRow = size_t{width} * 4, andRow = (size_t{width} + 31) / 32 * 4;
    out->clear();
    kit::PutLe32(*out, 40);
    kit::PutLe32(*out, width);
    kit::PutLe32(*out, height * 2);
    kit::PutLe16(*out, 1);
    kit::PutLe16(*out, 32);
    kit::PutLe32(*out, 0);
    kit::PutLe32(*out, static_cast<uint32_t>((xorRow + andRow) * height));
    for (int i = 0; i < 4; ++i) kit::PutLe32(*out, 0);
    for (uint32_t y = height; y-- > 0;) {
        const uint8_t *row = bgra.data() + size_t{y} * xorRow;
        out->insert(out->end(), row, row + xorRow);
    }
    for (uint32_t y = height; y-- > 0;) {
        const uint8_t *row = bgra.data() + size_t{y} * xorRow;
        const size_t at = out->size();
        out->resize(at + andRow, 0);
        for (uint32_t x = 0; x < width; ++x)
            if (row[4 * x + 3] == 0) (*out)[at + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    return NO_ERROR;
}

APIRET Save(const SaveImageBlock &block) {
    if (block.saveParam1 != kEntryPng && block.saveParam1 != kEntryBmp) return IFH_ERR_BAD_PARAM;
    if (block.saveParam2 & (IFH_SAVE_MORE | IFH_SAVE_ABANDON)) return IFH_ERR_UNSUPPORTED;
    kit::BitmapView view;
    if (APIRET rc = kit::ViewBitmap(block.bitmap, &view)) return rc;
    // A bitmap entry's sizes end at 256; a PNG entry's own header carries larger ones (the
    // directory then says 0, as for 256).
    const uint32_t side = block.saveParam1 == kEntryBmp ? kTable.limits.maxSide : kMaxPngSide;
    if (view.width > side || view.height > side) return IFH_ERR_TOO_LARGE;
    std::vector<uint8_t> bgra, entry;
    if (APIRET rc = ToBgra(view, &bgra)) return rc;
    if (APIRET rc = EncodeEntry(bgra, view.width, view.height, block.saveParam1, &entry)) return rc;
    std::vector<uint8_t> file;
    kit::PutLe16(file, 0);
    kit::PutLe16(file, kTypeIcon);
    kit::PutLe16(file, 1);
    file.push_back(static_cast<uint8_t>(view.width >= 256 ? 0 : view.width));  // 0: 256 or more
    file.push_back(static_cast<uint8_t>(view.height >= 256 ? 0 : view.height));
    file.push_back(0);  // colours: 0 for entries of more than 8 bits
    file.push_back(0);
    kit::PutLe16(file, 1);   // planes
    kit::PutLe16(file, 32);  // bits a pel
    kit::PutLe32(file, static_cast<uint32_t>(entry.size()));
    kit::PutLe32(file, 6 + 16);
    kit::StreamWriter out(block.stream);
    if (APIRET rc = out.Write(file)) return rc;
    return out.Write(entry);
}

}  // namespace pxl::ico
