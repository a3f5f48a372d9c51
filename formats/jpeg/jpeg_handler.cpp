// The JPEG handler library (pxljpeg.dll): one handler, "JPEG".
#include "handler_kit.h"
#include "jpeg_decode.h"
#include "jpeg_encode.h"

#include <string_view>

namespace pxl::jpeg {
namespace {

constexpr std::string_view kSaveOptions =
    "saveParam1=quality: 0 default (90), 1-100;saveParam2=1 progressive";

constexpr ULONG kCaps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_PALETTE;

const kit::HandlerDesc kHandlers[] = {{
    .name = "JPEG",
    .extensions = "JPG JPEG JPE JFIF",
    .signature = std::string_view("\xFF\xD8\xFF", 3),
    .flavors = "caps=load,info,save,prop,palette;mime=image/jpeg;"
               "desc=JPEG/JFIF: baseline, progressive, arithmetic; grey, colour, CMYK",
    .handlerData = 0,
    .handlerId = 1,
}};

APIRET Load(LoadImageBlock *block) {
    if (!block || !block->pBitmap) return IFH_ERR_NULL_POINTER;
    Decoder dec(block->stream);
    if (APIRET rc = dec.Open()) return rc;
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(block, &req)) return rc;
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
    *block->pBitmap = bitmap.Release();
    return NO_ERROR;
}

// Info and the colour table leave the stream where the image begins, whatever the outcome.
// They read the markers up to the first scan and decode no pels, so they answer at any size a
// frame header can give; only a load meets the engine's cap.
APIRET Info(HGSI stream, USHORT infoParam, PVOID pInfo) {
    if (!pInfo) return IFH_ERR_NULL_POINTER;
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

APIRET Save(SaveImageBlock *block) {
    if (!block) return IFH_ERR_NULL_POINTER;
    SaveOptions options;
    if (APIRET rc = ParseSaveOptions(block->saveParam1, block->saveParam2, &options)) return rc;
    kit::BitmapView view;
    if (APIRET rc = kit::ViewBitmap(block->bitmap, &view)) return rc;
    return Encode(block->stream, view, options);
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

APIRET Prop(PXLPARAM p1, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    switch (property) {
    case IFH_PROP_CAPS:
        return kit::WriteUlong(buffer, size, kCaps);
    case IFH_PROP_SAVE_OPTIONS:
        return kit::WriteText(buffer, size, kSaveOptions);
    case IFH_PROP_IMAGE_COUNT:
    case IFH_PROP_COMMENT:
        if (!buffer) return IFH_ERR_NULL_POINTER;
        return StreamProp(static_cast<HGSI>(p1), property, buffer, size);
    default:
        return IFH_ERR_BAD_PARAM;
    }
}

APIRET ColorTable(LoadImageBlock *block, PVOID pColorTable) {
    if (!block || !pColorTable) return IFH_ERR_NULL_POINTER;
    Decoder dec(block->stream);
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
