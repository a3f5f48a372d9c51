// pxljxl.dll: the "JPEG XL" and "JPEG XL Container" handlers over libjxl. Alpha, samples up
// to 16 bits (48/64 bits on request), every frame of an animation an image index with its
// timing (GPI_META_FRAME), the header's orientation applied; ICC, EXIF and XMP as the bitmap's
// metadata. The handlers, save options and limits are the table of jxl_table.h.
#include "handler_kit.h"
#include "jxl_read.h"
#include "jxl_table.h"
#include "jxl_write.h"

namespace pxl::jxl {
namespace {

APIRET Load(LoadImageBlock &block) {
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(&block, &req)) return rc;
    JxlFile file;
    if (APIRET rc = ReadFile(block.stream, &file)) return rc;
    kit::BitmapBuilder bmp;
    GPIFRAMEINFO timing{};
    bool animated = false;
    if (APIRET rc = Decode(file, req.index, req.wantBits, &bmp, &timing, &animated)) return rc;
    const HBITMAP hbm = bmp.Release();
    const Metadata meta = ReadMetadata(file);
    if (!meta.icc.empty()) kit::AttachMeta(hbm, GPI_META_ICC, meta.icc);
    if (!meta.exif.empty()) kit::AttachMeta(hbm, GPI_META_EXIF, meta.exif);
    if (!meta.xmp.empty()) kit::AttachMeta(hbm, GPI_META_XMP, meta.xmp);
    if (animated) kit::AttachFrame(hbm, timing);
    *block.pBitmap = hbm;
    return NO_ERROR;
}

// Info reads the header only for the first image; a later index counts the frames (libjxl
// skips their pels). It answers at any size the header gives; only a load meets the cap.
APIRET Info(HGSI stream, USHORT index, PVOID pInfo) {
    return kit::WithFile(stream, ReadFile, [&](const JxlFile &file) -> APIRET {
        Facts f;
        if (APIRET rc = Inspect(file, index > 0, &f)) return rc;
        if (index >= f.frames) return IFH_ERR_BAD_PARAM;
        return kit::WriteInfoHeader(pInfo, f.width, f.height, f.NaturalBits(), 0);
    });
}

// Image count, metadata and file information. JPEG XL has no comment (IFH_ERR_UNSUPPORTED)
// and no hotspot (IFH_ERR_BAD_PARAM); the orientation is 1, loads apply the header's.
APIRET StreamProp(HGSI stream, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    return kit::WithFile(stream, ReadFile, [&](const JxlFile &file) -> APIRET {
        switch (property) {
        case IFH_PROP_IMAGE_COUNT:
        case IFH_PROP_FILE_INFO: {
            Facts f;
            if (APIRET rc = Inspect(file, true, &f)) return rc;
            if (property == IFH_PROP_IMAGE_COUNT) return kit::WriteUlong(buffer, size, f.frames);
            IFHFILEINFO info{};
            info.cbFix = sizeof info;
            info.ulBitsPerSample = f.bits;
            info.ulSamples = (f.grey ? 1 : 3) + (f.alpha ? 1 : 0);
            info.ulColorSpace = f.grey ? IFH_CS_GREY : IFH_CS_RGB;
            info.ulSampleFormat = f.floatSamples ? IFH_SAMPLE_FLOAT : IFH_SAMPLE_UINT;
            info.fAlpha = f.alpha ? 1 : 0;
            info.ulImages = f.frames;
            const std::string_view word = "jxl";
            word.copy(info.szCompression, sizeof info.szCompression - 1);
            return kit::WriteFileInfo(buffer, size, info);
        }
        case IFH_PROP_COMMENT: return IFH_ERR_UNSUPPORTED;
        case IFH_PROP_ORIENTATION: {
            Facts f;
            if (APIRET rc = Inspect(file, false, &f)) return rc;
            return kit::WriteUlong(buffer, size, 1);
        }
        case IFH_PROP_ICC:
        case IFH_PROP_EXIF:
        case IFH_PROP_XMP: {
            Facts f;
            if (APIRET rc = Inspect(file, false, &f)) return rc;
            const Metadata meta = ReadMetadata(file);
            return kit::WriteBlobProp(buffer, size,
                                      property == IFH_PROP_ICC ? meta.icc : property == IFH_PROP_EXIF ? meta.exif : meta.xmp);
        }
        default: return IFH_ERR_BAD_PARAM;
        }
    });
}

// JPEG XL has no palette: the table is empty once the stream is known to hold a JPEG XL file.
APIRET ColorTable(const LoadImageBlock &block, PVOID pColorTable) {
    return kit::WithFile(block.stream, ReadFile, [&](const JxlFile &) { return kit::WriteColorTable(pColorTable, {}); });
}

}  // namespace
}  // namespace pxl::jxl

PXL_IFH_ENTRY_POINTS(pxl::jxl)
