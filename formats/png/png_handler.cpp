// The PNG handler library (pxlpng.dll): one handler, "PNG"; its table is png_table.h.
#include "handler_kit.h"
#include "png_decode.h"
#include "png_encode.h"
#include "png_table.h"
#include "png_text.h"

#include <string>
#include <string_view>

namespace pxl::png {
namespace {

APIRET Load(LoadImageBlock &block) {
    Decoder dec(block.stream);
    if (APIRET rc = dec.Open(true)) return rc;
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(&block, &req)) return rc;
    if (req.index != 0) return IFH_ERR_BAD_PARAM;  // a PNG holds one image
    const Layout layout = LayoutFor(dec.header(), req.wantBits);
    if (APIRET rc = dec.CheckLimits(layout)) return rc;
    kit::BitmapBuilder bitmap;
    if (APIRET rc = bitmap.Create(dec.header().width, dec.header().height, layout.bits, layout.palette))
        return rc;
    if (APIRET rc = dec.Decode(layout, bitmap)) return rc;
    *block.pBitmap = bitmap.Release();
    return NO_ERROR;
}

// Info and the colour table leave the stream where the image begins, whatever the outcome.
// They read the chunks before the image data and decode no pels, so they answer at any size
// IHDR can give; only a load meets the engine's cap.
APIRET Info(HGSI stream, USHORT infoParam, PVOID pInfo) {
    Decoder dec(stream);
    const APIRET open = dec.Open(false);
    if (open == PXL_ERR_UNKNOWN_FORMAT) return open;
    const APIRET rc = [&]() -> APIRET {
        if (open) return open;
        if (infoParam != 0) return IFH_ERR_BAD_PARAM;
        const Layout layout = LayoutFor(dec.header(), 0);
        return kit::WriteInfoHeader(pInfo, dec.header().width, dec.header().height, layout.bits,
                                    static_cast<uint32_t>(layout.palette.size()));
    }();
    const APIRET back = dec.Restore();
    return rc ? rc : back;
}

APIRET Save(const SaveImageBlock &block) {
    SaveOptions options;
    if (APIRET rc = ParseSaveOptions(block.saveParam1, block.saveParam2, &options)) return rc;
    kit::BitmapView view;
    if (APIRET rc = kit::ViewBitmap(block.bitmap, &view)) return rc;
    return Encode(block.stream, view, options);
}

// Image count and comment: the stream is left where it was.
APIRET StreamProp(HGSI stream, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    uint8_t head[16];
    kit::Peek peek;
    if (APIRET rc = kit::PeekBytes(stream, head, &peek)) return rc;
    if (APIRET rc = Recognise(head, peek.got)) return rc;
    if (property == IFH_PROP_IMAGE_COUNT) return kit::WriteUlong(buffer, size, 1);
    BufferedSource source(stream);
    if (APIRET rc = source.Begin()) return rc;
    APIRET rc = source.Skip(8);
    std::string comment;
    if (rc == NO_ERROR) rc = FindComment(source, &comment);
    if (rc == NO_ERROR) rc = kit::WriteText(buffer, size, comment);
    if (APIRET back = source.Restore(); rc == NO_ERROR) rc = back;
    return rc;
}

APIRET ColorTable(const LoadImageBlock &block, PVOID pColorTable) {
    Decoder dec(block.stream);
    const APIRET open = dec.Open(false);
    if (open == PXL_ERR_UNKNOWN_FORMAT) return open;
    const APIRET rc = open ? open : kit::WriteColorTable(pColorTable, LayoutFor(dec.header(), 0).palette);
    const APIRET back = dec.Restore();
    return rc ? rc : back;
}

}  // namespace
}  // namespace pxl::png

PXL_IFH_ENTRY_POINTS(pxl::png)
