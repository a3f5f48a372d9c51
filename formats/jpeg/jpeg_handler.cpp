// The JPEG handler library (pxljpeg.dll): one handler, "JPEG"; its table is jpeg_table.h.
#include "handler_kit.h"
#include "jpeg_decode.h"
#include "jpeg_encode.h"
#include "jpeg_meta.h"
#include "jpeg_table.h"

#include <algorithm>
#include <string_view>

namespace pxl::jpeg {
namespace {

// The metadata of the file at the stream's position, which is put back. A walk that fails
// keeps what it gathered before the damage: the decoder then judges the file.
Metadata ReadMetadata(HGSI stream) {
    kit::StreamReader in(stream);
    uint64_t start = 0;
    if (in.Tell(&start)) return {};
    MetadataCollector collector;
    FrameFacts facts;
    WalkMarkers(stream, &collector, &facts);
    in.Seek(start);
    return collector.Finish();
}

void AttachMetadata(HBITMAP hbm, const Metadata &meta) {
    if (!meta.exif.empty()) {
        kit::AttachMeta(hbm, GPI_META_EXIF, meta.exif);
        kit::AttachOrientation(hbm, kit::ExifOrientation(meta.exif));
    }
    if (!meta.xmp.empty()) kit::AttachMeta(hbm, GPI_META_XMP, meta.xmp);
    if (!meta.icc.empty()) kit::AttachMeta(hbm, GPI_META_ICC, meta.icc);
    if (meta.comment && !meta.comment->empty()) kit::AttachMeta(hbm, GPI_META_COMMENT, *meta.comment);
}

APIRET Load(LoadImageBlock &block) {
    const Metadata meta = ReadMetadata(block.stream);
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
    const HBITMAP hbm = bitmap.Release();
    AttachMetadata(hbm, meta);
    *block.pBitmap = hbm;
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
    return Encode(block.stream, view, options, MetadataForSave(block.bitmap, options.strip));
}

// What IFH_PROP_FILE_INFO reports of the frame header.
IFHFILEINFO FileInfo(const FrameFacts &facts) {
    IFHFILEINFO info{};
    info.cbFix = sizeof info;
    info.ulBitsPerSample = facts.precision;
    info.ulSamples = facts.components;
    switch (facts.components) {
    case 1: info.ulColorSpace = IFH_CS_GREY; break;
    case 3: info.ulColorSpace = facts.adobeTransform == 0 && !facts.jfif ? IFH_CS_RGB : IFH_CS_YCBCR; break;
    case 4: info.ulColorSpace = IFH_CS_CMYK; break;
    default: info.ulColorSpace = IFH_CS_UNKNOWN; break;
    }
    info.ulSampleFormat = IFH_SAMPLE_UINT;
    info.ulImages = 1;
    const std::string_view word = CompressionWord(facts.marker);
    std::copy(word.begin(), word.end(), info.szCompression);
    return info;
}

// The metadata properties from the markers before the first scan; the stream is put back.
APIRET MetadataProp(HGSI stream, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    kit::Peek peek;
    if (APIRET rc = kit::PeekSignature(stream, kTable, &peek)) return rc;
    MetadataCollector collector;
    FrameFacts facts;
    const APIRET walked = WalkMarkers(stream, &collector, &facts);
    const APIRET back = kit::StreamReader(stream).Seek(peek.start);
    if (walked) return walked;
    if (back) return back;
    const Metadata meta = collector.Finish();
    switch (property) {
    case IFH_PROP_ICC: return kit::WriteBlobProp(buffer, size, meta.icc);
    case IFH_PROP_EXIF: return kit::WriteBlobProp(buffer, size, meta.exif);
    case IFH_PROP_XMP: return kit::WriteBlobProp(buffer, size, meta.xmp);
    case IFH_PROP_ORIENTATION: return kit::WriteUlong(buffer, size, kit::ExifOrientation(meta.exif));
    case IFH_PROP_FILE_INFO:
        if (!facts.seen) return IFH_ERR_CORRUPT;
        return kit::WriteFileInfo(buffer, size, FileInfo(facts));
    default: return IFH_ERR_BAD_PARAM;  // a property JPEG files do not answer
    }
}

// Image count, comment and metadata: the stream is left where it was.
APIRET StreamProp(HGSI stream, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    if (property != IFH_PROP_IMAGE_COUNT && property != IFH_PROP_COMMENT)
        return MetadataProp(stream, property, buffer, size);
    Decoder dec(stream);
    if (property == IFH_PROP_IMAGE_COUNT) {
        // The signature is enough: a JPEG file holds one image.
        // A file the decoder refuses (e.g. 12-bit samples) still goes back where it began.
        APIRET rc = dec.Open();
        if (rc == NO_ERROR) rc = kit::WriteUlong(buffer, size, 1);
        if (APIRET back = dec.Restore(); rc == NO_ERROR) rc = back;
        return rc;
    }
    if (APIRET rc = dec.Open(true)) {
        dec.Restore();
        return rc;
    }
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
