// myformat.dll: a handler library for a small format of its own, as a starting point.
//
// The format: the four bytes "MYFM", the width and height (u32, little-endian), then the rows
// from the top, three bytes a pel (red, green, blue). Replace it with yours: the table (what the
// handlers are), Load, Info, Save and the properties are the places to change.
#include <handler_kit.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace myformat {

using namespace std::string_view_literals;
namespace kit = pxl::kit;

// ---- The table: what the library offers -------------------------------------------------

inline constexpr kit::HandlerRow kHandlers[] = {
    {.name = "My format"sv,                 // at most 39 characters, no ";"
     .extensions = "MYF"sv,                 // upper case, separated by spaces
     .signature = "MYFM"sv,                 // the leading bytes detection compares
     .caps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP,
     .mime = "image/x-myformat"sv,
     .description = "My format, 24-bit RGB"sv,  // no ";" here either
     .handlerId = 1},
};

inline constexpr kit::LibraryTable kTable{
    .handlers = kHandlers,
    .saveOptions = ""sv,  // no save options: saveParam1 0 and saveParam2 0
};

constexpr size_t kHeaderBytes = 12;

struct Header {
    uint32_t width = 0, height = 0;
};

// The header at the stream's position. PXL_ERR_UNKNOWN_FORMAT, with the stream put back, when
// the stream holds no picture of this format there.
APIRET ReadHeader(HGSI stream, Header *h) {
    uint8_t head[kHeaderBytes];
    kit::Peek peek;
    if (APIRET rc = kit::PeekBytes(stream, head, &peek)) return rc;
    if (peek.got < 4 || std::memcmp(head, "MYFM", 4) != 0) return PXL_ERR_UNKNOWN_FORMAT;
    if (peek.got < kHeaderBytes) return IFH_ERR_TRUNCATED;
    h->width = kit::Le32(head + 4);
    h->height = kit::Le32(head + 8);
    // Limits before any allocation: a zero or too large size is refused with a code.
    return kit::CheckDimensions(h->width, h->height, 24);
}

// ---- The entry points' bodies (PXL_IFH_ENTRY_POINTS below exports them) ------------------

APIRET Load(LoadImageBlock &block) {
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(&block, &req)) return rc;
    Header h;
    if (APIRET rc = ReadHeader(block.stream, &h)) return rc;
    if (req.index != 0) return IFH_ERR_BAD_PARAM;  // one picture a file
    kit::StreamReader in(block.stream);
    if (APIRET rc = in.Skip(kHeaderBytes)) return rc;
    // The natural format is 24 bits; the kit widens to 48/64 bits when asked. 32 bits: opaque.
    const uint32_t bits = req.wantBits == 32 ? 32 : 24;
    kit::BitmapBuilder bitmap;
    if (APIRET rc = bitmap.Create(h.width, h.height, bits)) return rc;
    std::vector<uint8_t> row(static_cast<size_t>(h.width) * 3);
    for (uint32_t y = 0; y < h.height; ++y) {
        if (APIRET rc = in.Read(row.data(), row.size())) return rc;  // the builder cleans up
        uint8_t *out = bitmap.RowFromTop(y);
        for (uint32_t x = 0; x < h.width; ++x) {
            uint8_t *p = out + static_cast<size_t>(x) * (bits / 8);
            p[0] = row[x * 3 + 2];  // bitmaps hold blue, green, red (and alpha)
            p[1] = row[x * 3 + 1];
            p[2] = row[x * 3];
            if (bits == 32) p[3] = 255;
        }
    }
    *block.pBitmap = bitmap.Release();
    return NO_ERROR;
}

APIRET Info(HGSI stream, USHORT index, PVOID pInfo) {
    Header h;
    if (APIRET rc = ReadHeader(stream, &h)) return rc;  // PeekBytes left the stream in place
    if (index != 0) return IFH_ERR_BAD_PARAM;
    return kit::WriteInfoHeader(pInfo, h.width, h.height, 24, 0);
}

APIRET Save(const SaveImageBlock &block) {
    kit::BitmapView view;
    if (APIRET rc = kit::ViewBitmap(block.bitmap, &view)) return rc;
    if (view.bits < 24) return IFH_ERR_UNSUPPORTED;  // palettes: left to you
    std::vector<uint8_t> out(kHeaderBytes);
    std::memcpy(out.data(), "MYFM", 4);
    out.resize(4);
    kit::PutLe32(out, view.width);
    kit::PutLe32(out, view.height);
    kit::StreamWriter writer(block.stream);
    if (APIRET rc = writer.Write(out)) return rc;
    std::vector<uint8_t> row(static_cast<size_t>(view.width) * 3);
    for (uint32_t y = 0; y < view.height; ++y) {
        const uint8_t *in = view.RowFromTop(y);
        for (uint32_t x = 0; x < view.width; ++x) {
            const uint8_t *p = in + static_cast<size_t>(x) * (view.bits / 8);
            row[x * 3] = p[2];
            row[x * 3 + 1] = p[1];
            row[x * 3 + 2] = p[0];
        }
        if (APIRET rc = writer.Write(row)) return rc;
    }
    return NO_ERROR;
}

// The stream properties: the image count; the rest this format does not have.
APIRET StreamProp(HGSI stream, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    Header h;
    if (APIRET rc = ReadHeader(stream, &h)) return rc;
    if (property == IFH_PROP_IMAGE_COUNT) return kit::WriteUlong(buffer, size, 1);
    return IFH_ERR_BAD_PARAM;
}

APIRET ColorTable(const LoadImageBlock &block, PVOID pColorTable) {
    Header h;
    if (APIRET rc = ReadHeader(block.stream, &h)) return rc;
    return kit::WriteColorTable(pColorTable, {});  // no palette
}

}  // namespace myformat

PXL_IFH_ENTRY_POINTS(myformat)
