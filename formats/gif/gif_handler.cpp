// pxlgif.dll: the "GIF" handler. A load gives one frame composited on the logical screen as an
// animation shows it (disposal to background clears to transparent, as does screen area no
// frame has drawn); the natural format is chosen from the frame records alone, so that an info
// query needs no decompression and answers at any screen size (only a load meets the cap).
// A file without any image block is corrupt data (IFH_ERR_CORRUPT). An image block of zero
// width or height is a frame that draws nothing: it shows the screen as the frames before it
// left it.
#include "gif_internal.h"

#include <string_view>

namespace pxl::gif {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kFlavors =
    "caps=load,info,save,prop,palette,multi,alpha;mime=image/gif;"
    "desc=Graphics Interchange Format: frames composited on the logical screen"sv;

constexpr kit::HandlerDesc kHandlers[] = {
    {"GIF"sv, "GIF"sv, "GIF8"sv, kFlavors, 0, 0, 1},
};

constexpr std::string_view kSaveOptions =
    "saveParam1: 0 Floyd-Steinberg dithering, 1 nearest colour (24/32-bit bitmaps with more "
    "than 256 colours, reduced to a median-cut palette); saveParam2: 0x0001 interlaced. "
    "1/4/8-bit bitmaps keep their palette and indices; 24/32-bit bitmaps of at most 256 colours "
    "(255 with transparency) are saved exactly; alpha below 128 becomes the transparent colour."sv;

APIRET Load(LoadImageBlock *block) {
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(block, &req)) return rc;
    if (!block->pBitmap) return IFH_ERR_NULL_POINTER;
    uint64_t start = 0;
    if (APIRET rc = CheckSignature(block->stream, &start)) return rc;
    Plan plan;
    if (APIRET rc = PlanFrame(block->stream, req.index, &plan)) return rc;
    // The canvas is 32 bits a pel while frames are composited; the cap is met before any pel
    // is read.
    if (APIRET rc = kit::CheckDimensions(plan.width, plan.height, 32)) return rc;
    kit::StreamReader in(block->stream);
    if (APIRET rc = in.Seek(start)) return rc;
    kit::BitmapBuilder bmp;
    if (APIRET rc = DecodeFrame(block->stream, plan, req.wantBits, &bmp)) return rc;
    *block->pBitmap = bmp.Release();
    return NO_ERROR;
}

APIRET Info(HGSI stream, USHORT index, PVOID pInfo) {
    if (!pInfo) return IFH_ERR_NULL_POINTER;
    uint64_t start = 0;
    if (APIRET rc = CheckSignature(stream, &start)) return rc;
    Plan plan;
    APIRET rc = PlanFrame(stream, index, &plan);
    kit::StreamReader(stream).Seek(start);
    if (rc) return rc;
    return kit::WriteInfoHeader(pInfo, plan.width, plan.height, plan.bits,
                                plan.bits == 8 ? static_cast<uint32_t>(plan.palette.size()) : 0);
}

APIRET Prop(PXLPARAM p1, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    switch (property) {
    case IFH_PROP_CAPS:
        return kit::WriteUlong(buffer, size,
                               IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_PALETTE |
                                   IFH_CAP_MULTI | IFH_CAP_ALPHA);
    case IFH_PROP_SAVE_OPTIONS: return kit::WriteText(buffer, size, kSaveOptions);
    case IFH_PROP_IMAGE_COUNT:
    case IFH_PROP_COMMENT: {
        const HGSI stream = static_cast<HGSI>(p1);
        if (!buffer) return IFH_ERR_NULL_POINTER;
        uint64_t start = 0;
        if (APIRET rc = CheckSignature(stream, &start)) return rc;
        uint32_t frames = 0;
        std::string comment;
        APIRET rc = Survey(stream, &frames, property == IFH_PROP_COMMENT ? &comment : nullptr);
        kit::StreamReader(stream).Seek(start);
        if (rc) return rc;
        return property == IFH_PROP_COMMENT ? kit::WriteText(buffer, size, comment)
                                            : kit::WriteUlong(buffer, size, frames);
    }
    default: return IFH_ERR_BAD_PARAM;
    }
}

APIRET ColorTable(LoadImageBlock *block, PVOID pColorTable) {
    if (!block || !pColorTable) return IFH_ERR_NULL_POINTER;
    uint64_t start = 0;
    if (APIRET rc = CheckSignature(block->stream, &start)) return rc;
    std::vector<RGB2> palette;
    APIRET rc = FirstColorMap(block->stream, &palette);
    kit::StreamReader(block->stream).Seek(start);
    if (rc) return rc;
    return kit::WriteColorTable(pColorTable, palette);
}


// The save entry point's block, taken apart for the encoder.
APIRET Save(const SaveImageBlock *block) {
    if (!block) return IFH_ERR_NULL_POINTER;
    return Encode(block->stream, block->bitmap, block->saveParam1, block->saveParam2);
}

}  // namespace
}  // namespace pxl::gif

PXL_IFH_ENTRY_POINTS(pxl::gif)
