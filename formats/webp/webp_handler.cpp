// pxlwebp.dll: the "WebP" handler. Lossy, lossless and alpha images through libwebp; of an
// animation only the first frame is served (placed on its canvas), and the image count is 1.
// The handler, save options and limits are the table of webp_table.h.
#include "handler_kit.h"
#include "webp_decode.h"
#include "webp_encode.h"
#include "webp_table.h"

namespace pxl::webp {
namespace {

APIRET Load(LoadImageBlock &block) {
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(&block, &req)) return rc;
    WebpFile file;
    Layout layout;
    if (APIRET rc = Inspect(block.stream, true, &file, &layout)) return rc;
    if (req.index != 0) return IFH_ERR_BAD_PARAM;
    // The canvas may be decoded in 32 bits whatever is asked: the cap is met before any pel.
    if (APIRET rc = kit::CheckDimensions(layout.width, layout.height, 32)) return rc;
    kit::BitmapBuilder bmp;
    if (APIRET rc = Decode(layout, req.wantBits, &bmp)) return rc;
    *block.pBitmap = bmp.Release();
    return NO_ERROR;
}

APIRET Info(HGSI stream, USHORT index, PVOID pInfo) {
    WebpFile file;
    Layout layout;
    APIRET rc = Inspect(stream, false, &file, &layout);
    if (rc == PXL_ERR_UNKNOWN_FORMAT) return rc;
    kit::StreamReader(stream).Seek(file.start);
    if (rc) return rc;
    if (index != 0) return IFH_ERR_BAD_PARAM;
    return kit::WriteInfoHeader(pInfo, layout.width, layout.height, layout.bits, 0);
}

APIRET Save(const SaveImageBlock &block) {
    return Encode(block.stream, block.bitmap, block.saveParam1, block.saveParam2);
}

// The image count is 1; the format carries no comment (IFH_ERR_UNSUPPORTED). Either answer
// needs the stream to hold a WebP file, and leaves it where it was.
APIRET StreamProp(HGSI stream, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    WebpFile file;
    APIRET rc = ReadFile(stream, false, &file);
    if (rc) return rc;
    kit::StreamReader(stream).Seek(file.start);
    return property == IFH_PROP_IMAGE_COUNT ? kit::WriteUlong(buffer, size, 1) : IFH_ERR_UNSUPPORTED;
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
