// The JPEG handler library (pxljpeg.dll): one handler, "JPEG"; its table is jpeg_table.h.
#include "handler_kit.h"
#include "jpeg_decode.h"
#include "jpeg_encode.h"
#include "jpeg_table.h"

#include <string_view>

namespace pxl::jpeg {
namespace {

APIRET Load(LoadImageBlock &block) {
    Decoder dec(block.stream);
    if (APIRET rc = dec.Open()) return rc;
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(&block, &req)) return rc;
    if (req.index != 0) return IFH_ERR_BAD_PARAM;  // a JPEG file holds one image
    const Header &h = dec.header();
    const Layout layout = LayoutFor(h, req.wantBits);
    if (APIRET rc = kit::CheckDimensions(h.width, h.height, layout.bits)) return rc;
    RGB2 ramp[256];
    GreyRamp(ramp);
    kit::BitmapBuilder bitmap;
    if (APIRET rc = bitmap.Create(h.width, h.height, layout.bits,
                                  layout.bits == 8 ? std::span<const RGB2>(ramp) : std::span<const RGB2>()))
        return rc;
    if (APIRET rc = dec.Decode(layout, bitmap)) return rc;
    *block.pBitmap = bitmap.Release();
    return NO_ERROR;
}

// Info and the colour table leave the stream where the image begins, whatever the outcome.
// They read the markers up to the first scan and decode no pels, so they answer at any size a
// frame header can give; only a load meets the engine's cap.
APIRET Info(HGSI stream, USHORT infoParam, PVOID pInfo) {
    Decoder dec(stream);
    const APIRET open = dec.Open();
    if (open == PXL_ERR_UNKNOWN_FORMAT) return open;
    const APIRET rc = [&]() -> APIRET {
        if (open) return open;
        if (infoParam != 0) return IFH_ERR_BAD_PARAM;
        const Header &h = dec.header();
        const Layout layout = LayoutFor(h, 0);
        return kit::WriteInfoHeader(pInfo, h.width, h.height, layout.bits, layout.bits == 8 ? 256 : 0);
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
    Decoder dec(stream);
    if (property == IFH_PROP_IMAGE_COUNT) {
        // The signature is enough: a JPEG file holds one image.
        if (APIRET rc = dec.Open()) return rc;
        APIRET rc = kit::WriteUlong(buffer, size, 1);
        if (APIRET back = dec.Restore(); rc == NO_ERROR) rc = back;
        return rc;
    }
    if (APIRET rc = dec.Open(true)) return rc;
    APIRET rc = kit::WriteText(buffer, size, dec.comment());
    if (APIRET back = dec.Restore(); rc == NO_ERROR) rc = back;
    return rc;
}

APIRET ColorTable(const LoadImageBlock &block, PVOID pColorTable) {
    Decoder dec(block.stream);
    const APIRET open = dec.Open();
    if (open == PXL_ERR_UNKNOWN_FORMAT) return open;
    RGB2 ramp[256];
    GreyRamp(ramp);
    const bool grey = !open && LayoutFor(dec.header(), 0).bits == 8;
    const APIRET rc = open ? open
                           : kit::WriteColorTable(pColorTable, grey ? std::span<const RGB2>(ramp)
                                                                    : std::span<const RGB2>());
    const APIRET back = dec.Restore();
    return rc ? rc : back;
}

}  // namespace
}  // namespace pxl::jpeg

PXL_IFH_ENTRY_POINTS(pxl::jpeg)
