// pxlwebp.dll: the "WebP" handler. Lossy, lossless and alpha images through libwebp; every
// frame of an animation, composed on its canvas, with its timing (GPI_META_FRAME); the ICCP,
// EXIF and XMP chunks as the bitmap's metadata, read and written. The handler, save options and
// limits are the table of webp_table.h.
#include "handler_kit.h"
#include "webp_chunks.h"
#include "webp_decode.h"
#include "webp_encode.h"
#include "webp_table.h"

#include <algorithm>

namespace pxl::webp {
namespace {

void AttachMetadata(HBITMAP hbm, const WebpFile &file, const Layout &layout) {
    const Metadata meta = ReadMetadata(file);
    if (!meta.icc.empty()) kit::AttachMeta(hbm, GPI_META_ICC, meta.icc);
    if (!meta.exif.empty()) {
        kit::AttachMeta(hbm, GPI_META_EXIF, meta.exif);
        kit::AttachOrientation(hbm, kit::ExifOrientation(meta.exif));
    }
    if (!meta.xmp.empty()) kit::AttachMeta(hbm, GPI_META_XMP, meta.xmp);
    if (layout.animated) kit::AttachFrame(hbm, layout.timing);
}

APIRET Load(LoadImageBlock &block) {
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(&block, &req)) return rc;
    WebpFile file;
    Layout layout;
    if (APIRET rc = Inspect(block.stream, true, req.index, &file, &layout)) return rc;
    // The canvas may be decoded in 32 bits whatever is asked: the cap is met before any pel.
    if (APIRET rc = kit::CheckDimensions(layout.width, layout.height, 32)) return rc;
    kit::BitmapBuilder bmp;
    if (APIRET rc = Decode(file, layout, req.wantBits, &bmp)) return rc;
    const HBITMAP hbm = bmp.Release();
    AttachMetadata(hbm, file, layout);
    *block.pBitmap = hbm;
    return NO_ERROR;
}

APIRET Info(HGSI stream, USHORT index, PVOID pInfo) {
    WebpFile file;
    Layout layout;
    APIRET rc = Inspect(stream, false, index, &file, &layout);
    if (rc == PXL_ERR_UNKNOWN_FORMAT) return rc;
    kit::StreamReader(stream).Seek(file.start);
    if (rc) return rc;
    return kit::WriteInfoHeader(pInfo, layout.width, layout.height, layout.bits, 0);
}

IFHFILEINFO FileInfo(const ChunkFacts &facts) {
    IFHFILEINFO info{};
    info.cbFix = sizeof info;
    const bool lossless = facts.codec == kLossless;
    info.ulBitsPerSample = 8;
    info.ulSamples = facts.alpha ? 4 : 3;
    info.ulColorSpace = lossless ? IFH_CS_RGB : IFH_CS_YCBCR;
    info.ulSampleFormat = IFH_SAMPLE_UINT;
    info.fAlpha = facts.alpha ? 1 : 0;
    info.ulImages = facts.Images();
    const std::string_view word = lossless ? "lossless" : "lossy";
    std::copy(word.begin(), word.end(), info.szCompression);
    return info;
}

// The image count and the metadata from the chunk headers; the format carries no comment
// (IFH_ERR_UNSUPPORTED). Every answer needs the stream to hold a WebP file, and leaves it
// where it was.
APIRET StreamProp(HGSI stream, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    WebpFile file;
    if (APIRET rc = ReadFile(stream, false, &file)) return rc;
    if (property == IFH_PROP_COMMENT) {
        kit::StreamReader(stream).Seek(file.start);
        return IFH_ERR_UNSUPPORTED;
    }
    const char *want = property == IFH_PROP_ICC                                   ? "ICCP"
                       : property == IFH_PROP_EXIF || property == IFH_PROP_ORIENTATION ? "EXIF"
                       : property == IFH_PROP_XMP                                 ? "XMP "
                                                                                  : nullptr;
    ChunkFacts facts;
    std::vector<uint8_t> blob;
    const APIRET walked = WalkChunks(stream, file.start, want, &blob, &facts);
    const APIRET back = kit::StreamReader(stream).Seek(file.start);
    if (walked) return walked;
    if (back) return back;
    switch (property) {
    case IFH_PROP_IMAGE_COUNT: return kit::WriteUlong(buffer, size, facts.Images());
    case IFH_PROP_ICC:
    case IFH_PROP_EXIF:
    case IFH_PROP_XMP: return kit::WriteBlobProp(buffer, size, blob);
    case IFH_PROP_ORIENTATION: return kit::WriteUlong(buffer, size, kit::ExifOrientation(blob));
    default:
        if (facts.codec == kNoCodec) return IFH_ERR_CORRUPT;
        return kit::WriteFileInfo(buffer, size, FileInfo(facts));
    }
}

// WebP has no palette: the table is empty once the stream is known to hold a WebP file.
APIRET ColorTable(const LoadImageBlock &block, PVOID pColorTable) {
    WebpFile file;
    if (APIRET rc = ReadFile(block.stream, false, &file)) return rc;
    kit::StreamReader(block.stream).Seek(file.start);
    return kit::WriteColorTable(pColorTable, {});
}

}  // namespace
}  // namespace pxl::webp

PXL_IFH_ENTRY_POINTS(pxl::webp)
