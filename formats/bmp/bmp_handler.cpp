// The bitmap handler library (pxlbmp.dll): "Bitmap" (a single image, "BM") and "Bitmap Array"
// (a chain of images, "BA").
//
// The library cannot tell from its arguments which of its two handlers is being called (the
// numbers it receives are the handler list's), so every entry point serves both and lets the
// stream's first two bytes decide. The capability property reports what the library as a whole
// can do.
#include "bmp_decode.h"
#include "bmp_encode.h"
#include "bmp_source.h"
#include "handler_kit.h"

#include <string_view>

namespace pxl::bmp {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kSaveOptions =
    "saveParam1=header: 0 Windows 40 bytes (default), 1 1.x 12 bytes, 2 2.x 64 bytes, "
    "3 Windows 108 bytes, 4 Windows 124 bytes;"
    "saveParam2=4 RLE (RLE8 for 8-bit, RLE4 for 4-bit bitmaps; not with the 12-byte header)"sv;

constexpr ULONG kCaps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP |
                        IFH_CAP_PALETTE | IFH_CAP_MULTI | IFH_CAP_ALPHA;

constexpr kit::HandlerDesc kHandlers[] = {
    {.name = "Bitmap"sv,
     .extensions = "BMP DIB VGA RLE"sv,
     .signature = "BM"sv,
     .flavors = "caps=load,info,save,prop,palette,alpha;mime=image/bmp;"
                "desc=Bitmap: 1.x, 2.x and Windows headers, 1 to 32 bits, RLE4, RLE8, RLE24, "
                "Huffman 1D, bit fields, top-down rows, embedded PNG and JPEG"sv,
     .handlerData = 0,
     .handlerId = 1},
    {.name = "Bitmap Array"sv,
     .extensions = "BMP"sv,
     .signature = "BA"sv,
     .flavors = "caps=load,info,prop,palette,multi;mime=image/bmp;"
                "desc=Bitmap array: a chain of bitmaps, loadParam1 picks one"sv,
     .handlerData = 1,
     .handlerId = 2},
};

APIRET Load(LoadImageBlock *block) {
    if (!block || !block->pBitmap) return IFH_ERR_NULL_POINTER;
    Source source(block->stream);
    if (APIRET rc = source.Open()) return rc;
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(block, &req)) return rc;
    ImageHeader header;
    if (APIRET rc = source.Locate(req.index, &header)) return rc;
    std::vector<RGB2> palette;
    if (APIRET rc = ReadPalette(source.reader(), header, &palette)) return rc;
    HBITMAP hbm = 0;
    const LoadChoice choice{req.wantBits, req.keepCompressed};
    if (APIRET rc = DecodeImage(source.reader(), source.end(), header, palette, choice, &hbm))
        return rc;
    *block->pBitmap = hbm;
    return NO_ERROR;
}

// Runs `fn` over an opened source and puts the stream back where it was found.
template <typename Fn>
APIRET WithSource(HGSI stream, Fn &&fn) {
    Source source(stream);
    if (APIRET rc = source.Open()) return rc;
    APIRET rc = fn(source);
    APIRET back = source.Restore();
    return rc != NO_ERROR ? rc : back;
}

APIRET Info(HGSI stream, USHORT index, PVOID pInfo) {
    if (!pInfo) return IFH_ERR_NULL_POINTER;
    return WithSource(stream, [&](Source &source) {
        ImageHeader h;
        if (APIRET rc = source.Locate(index, &h)) return rc;
        const uint32_t bits = h.NaturalBits();
        return kit::WriteInfoHeader(pInfo, h.width, h.height, bits, bits <= 8 ? h.paletteEntries : 0);
    });
}

APIRET ColorTable(LoadImageBlock *block, PVOID pColorTable) {
    if (!block || !pColorTable) return IFH_ERR_NULL_POINTER;
    // The library passes no index here; a direct caller may pick an array entry.
    const uint32_t index = block->pLoadParam1 ? *block->pLoadParam1 : 0;
    return WithSource(block->stream, [&](Source &source) {
        ImageHeader h;
        if (APIRET rc = source.Locate(index, &h)) return rc;
        std::vector<RGB2> palette;
        if (h.NaturalBits() <= 8) {
            if (APIRET rc = ReadPalette(source.reader(), h, &palette)) return rc;
        }
        return kit::WriteColorTable(pColorTable, palette);
    });
}

APIRET Prop(PXLPARAM p1, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    switch (property) {
    case IFH_PROP_CAPS: return kit::WriteUlong(buffer, size, kCaps);
    case IFH_PROP_SAVE_OPTIONS: return kit::WriteText(buffer, size, kSaveOptions);
    case IFH_PROP_IMAGE_COUNT:
        if (!buffer) return IFH_ERR_NULL_POINTER;
        return WithSource(static_cast<HGSI>(p1), [&](Source &source) {
            uint32_t count = 0;
            if (APIRET rc = source.CountImages(&count)) return rc;
            return kit::WriteUlong(buffer, size, count);
        });
    case IFH_PROP_COMMENT:
        // Bitmaps carry no comment: the text is empty for every bitmap.
        if (!buffer) return IFH_ERR_NULL_POINTER;
        return WithSource(static_cast<HGSI>(p1),
                          [&](Source &) { return kit::WriteText(buffer, size, ""sv); });
    default: return IFH_ERR_BAD_PARAM;
    }
}

APIRET Save(SaveImageBlock *block) {
    if (!block) return IFH_ERR_NULL_POINTER;
    return EncodeImage(block->stream, block->bitmap, block->saveParam1, block->saveParam2);
}

}  // namespace
}  // namespace pxl::bmp

PXL_IFH_ENTRY_POINTS(pxl::bmp)
