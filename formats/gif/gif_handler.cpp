// pxlgif.dll: the "GIF" handler. A load gives one frame composited on the logical screen as an
// animation shows it (disposal to background clears to transparent, as does screen area no
// frame has drawn); the natural format is chosen from the frame records alone, so that an info
// query needs no decompression and answers at any screen size (only a load meets the cap).
// A file without any image block is corrupt data (IFH_ERR_CORRUPT). An image block of zero
// width or height is a frame that draws nothing: it shows the screen as the frames before it
// left it. The handler, save options and limits are the table of gif_table.h.
#include "gif_internal.h"

#include <cstring>

namespace pxl::gif {
namespace {

// Reads the signature at the stream's position and puts the position back; *start receives it.
APIRET CheckSignature(HGSI stream, uint64_t *start) {
    kit::Peek peek;
    const APIRET rc = kit::PeekSignature(stream, kTable, &peek);
    *start = peek.start;
    return rc;
}

APIRET Load(LoadImageBlock &block) {
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(&block, &req)) return rc;
    uint64_t start = 0;
    if (APIRET rc = CheckSignature(block.stream, &start)) return rc;
    Plan plan;
    if (APIRET rc = PlanFrame(block.stream, req.index, &plan)) return rc;
    // The canvas is 32 bits a pel while frames are composited; the cap is met before any pel
    // is read.
    if (APIRET rc = kit::CheckDimensions(plan.width, plan.height, 32)) return rc;
    kit::StreamReader in(block.stream);
    if (APIRET rc = in.Seek(start)) return rc;
    kit::BitmapBuilder bmp;
    if (APIRET rc = DecodeFrame(block.stream, plan, req.wantBits, &bmp)) return rc;
    const HBITMAP hbm = bmp.Release();
    if (!plan.comment.empty())
        kit::AttachMeta(hbm, GPI_META_COMMENT,
                        std::span(reinterpret_cast<const uint8_t *>(plan.comment.data()), plan.comment.size()));
    GPIFRAMEINFO timing;
    if (FrameTiming(plan, &timing)) kit::AttachFrame(hbm, timing);
    *block.pBitmap = hbm;
    return NO_ERROR;
}

APIRET Info(HGSI stream, USHORT index, PVOID pInfo) {
    uint64_t start = 0;
    if (APIRET rc = CheckSignature(stream, &start)) return rc;
    Plan plan;
    APIRET rc = PlanFrame(stream, index, &plan);
    kit::StreamReader(stream).Seek(start);
    if (rc) return rc;
    return kit::WriteInfoHeader(pInfo, plan.width, plan.height, plan.bits,
                                plan.bits == 8 ? static_cast<uint32_t>(plan.palette.size()) : 0);
}

// IFH_PROP_FILE_INFO: indices of the first image's colour map, its transparency, the frames.
APIRET FileInfo(HGSI stream, uint64_t start, PXLPARAM buffer, PXLPARAM size) {
    uint32_t frames = 0;
    if (APIRET rc = Survey(stream, &frames, nullptr)) return rc;
    kit::StreamReader in(stream);
    if (APIRET rc = in.Seek(start)) return rc;
    Plan plan;
    if (APIRET rc = PlanFrame(stream, 0, &plan)) return rc;
    IFHFILEINFO info{};
    info.cbFix = sizeof info;
    info.ulBitsPerSample = 1;
    while ((size_t{1} << info.ulBitsPerSample) < plan.palette.size()) ++info.ulBitsPerSample;
    info.ulSamples = 1;
    info.ulColorSpace = IFH_CS_PALETTE;
    info.ulSampleFormat = IFH_SAMPLE_UINT;
    info.fAlpha = plan.frames[0].transparent >= 0 ? 1 : 0;
    info.ulImages = frames;
    std::memcpy(info.szCompression, "lzw", 3);
    return kit::WriteFileInfo(buffer, size, info);
}

// The image count, the first comment and the file information from the records; GIF holds no
// ICC profile, EXIF or XMP here (size 0) and no orientation (1). The stream is left where it
// was.
APIRET StreamProp(HGSI stream, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    uint64_t start = 0;
    if (APIRET rc = CheckSignature(stream, &start)) return rc;
    switch (property) {
    case IFH_PROP_ICC:
    case IFH_PROP_EXIF:
    case IFH_PROP_XMP: return kit::WriteBlobProp(buffer, size, {});
    case IFH_PROP_ORIENTATION: return kit::WriteUlong(buffer, size, 1);
    case IFH_PROP_FILE_INFO: {
        const APIRET rc = FileInfo(stream, start, buffer, size);
        const APIRET back = kit::StreamReader(stream).Seek(start);
        return rc ? rc : back;
    }
    default: break;
    }
    uint32_t frames = 0;
    std::string comment;
    APIRET rc = Survey(stream, &frames, property == IFH_PROP_COMMENT ? &comment : nullptr);
    kit::StreamReader(stream).Seek(start);
    if (rc) return rc;
    return property == IFH_PROP_COMMENT ? kit::WriteText(buffer, size, comment)
                                        : kit::WriteUlong(buffer, size, frames);
}

APIRET ColorTable(const LoadImageBlock &block, PVOID pColorTable) {
    uint64_t start = 0;
    if (APIRET rc = CheckSignature(block.stream, &start)) return rc;
    std::vector<RGB2> palette;
    APIRET rc = FirstColorMap(block.stream, &palette);
    kit::StreamReader(block.stream).Seek(start);
    if (rc) return rc;
    return kit::WriteColorTable(pColorTable, palette);
}

// The save entry point's block, taken apart for the encoder.
APIRET Save(const SaveImageBlock &block) { return Encode(block); }

}  // namespace
}  // namespace pxl::gif

PXL_IFH_ENTRY_POINTS(pxl::gif)
