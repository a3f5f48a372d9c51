// The PNG handler library (pxlpng.dll): one handler, "PNG".
#include "handler_kit.h"
#include "png_decode.h"
#include "png_encode.h"
#include "png_text.h"

#include <string>
#include <string_view>

namespace pxl::png {
namespace {

constexpr std::string_view kSaveOptions =
    "saveParam1=zlib level: 0 default (6), 1-9, 10 no compression;"
    "saveParam2=1 interlaced (Adam7)";

constexpr ULONG kCaps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP |
                        IFH_CAP_PALETTE | IFH_CAP_ALPHA;

const kit::HandlerDesc kHandlers[] = {{
    .name = "PNG",
    .extensions = "PNG",
    .signature = std::string_view(reinterpret_cast<const char *>(kSignature), sizeof kSignature),
    .flavors = "caps=load,info,save,prop,palette,alpha;mime=image/png;"
               "desc=Portable Network Graphics, samples as stored (no gamma correction)",
    .handlerData = 0,
    .handlerId = 1,
}};

APIRET Load(LoadImageBlock *block) {
    if (!block || !block->pBitmap) return IFH_ERR_NULL_POINTER;
    Decoder dec(block->stream);
    if (APIRET rc = dec.Open(true)) return rc;
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(block, &req)) return rc;
    if (req.index != 0) return IFH_ERR_BAD_PARAM;  // a PNG holds one image
    const Layout layout = LayoutFor(dec.header(), req.wantBits);
    if (APIRET rc = dec.CheckLimits(layout)) return rc;
    kit::BitmapBuilder bitmap;
    if (APIRET rc = bitmap.Create(dec.header().width, dec.header().height, layout.bits, layout.palette))
        return rc;
    if (APIRET rc = dec.Decode(layout, bitmap)) return rc;
    *block->pBitmap = bitmap.Release();
    return NO_ERROR;
}

// Info and the colour table leave the stream where the image begins, whatever the outcome.
// They read the chunks before the image data and decode no pels, so they answer at any size
// IHDR can give; only a load meets the engine's cap.
APIRET Info(HGSI stream, USHORT infoParam, PVOID pInfo) {
    if (!pInfo) return IFH_ERR_NULL_POINTER;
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
    BufferedSource source(stream);
    if (APIRET rc = source.Begin()) return rc;
    uint8_t head[16];
    size_t got = 0;
    if (APIRET rc = source.ReadSome(head, sizeof head, &got)) return rc;
    if (APIRET rc = Recognise(head, got)) {
        if (rc == PXL_ERR_UNKNOWN_FORMAT) source.Restore();
        return rc;
    }
    APIRET rc = NO_ERROR;
    if (property == IFH_PROP_IMAGE_COUNT) {
        rc = kit::WriteUlong(buffer, size, 1);
    } else {
        if ((rc = source.Restore()) || (rc = source.Skip(8))) return rc;
        std::string comment;
        rc = FindComment(source, &comment);
        if (rc == NO_ERROR) rc = kit::WriteText(buffer, size, comment);
    }
    if (APIRET back = source.Restore(); rc == NO_ERROR) rc = back;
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
    const APIRET open = dec.Open(false);
    if (open == PXL_ERR_UNKNOWN_FORMAT) return open;
    const APIRET rc = open ? open : kit::WriteColorTable(pColorTable, LayoutFor(dec.header(), 0).palette);
    const APIRET back = dec.Restore();
    return rc ? rc : back;
}

}  // namespace
}  // namespace pxl::png

PXL_IFH_ENTRY_POINTS(pxl::png)
