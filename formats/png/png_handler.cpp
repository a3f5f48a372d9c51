// The PNG handler library (pxlpng.dll): one handler, "PNG"; its table is png_table.h.
#include "handler_kit.h"
#include "png_decode.h"
#include "png_encode.h"
#include "png_meta.h"
#include "png_table.h"

#include <string>
#include <string_view>

namespace pxl::png {
namespace {

// Views the characters without copying them, so the string must outlive the span. AttachMetadata
// holds its comment in a named variable for that reason.
std::span<const uint8_t> Bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// Attaches what the file holds; a blob the engine refuses is left off, the load stands.
void AttachMetadata(HBITMAP hbm, const Metadata &meta) {
    if (!meta.icc.empty()) kit::AttachMeta(hbm, GPI_META_ICC, meta.icc);
    // The orientation is read out of the EXIF block, so it is attached only when AttachMeta
    // reports success for the block itself.
    if (!meta.exif.empty() && kit::AttachMeta(hbm, GPI_META_EXIF, meta.exif))
        kit::AttachOrientation(hbm, kit::ExifOrientation(meta.exif));
    if (!meta.xmp.empty()) kit::AttachMeta(hbm, GPI_META_XMP, meta.xmp);
    if (const std::string comment = meta.Comment(); !comment.empty())
        kit::AttachMeta(hbm, GPI_META_COMMENT, Bytes(comment));
}

APIRET Load(LoadImageBlock &block) {
    MetaCollector meta;
    Decoder dec(block.stream, &meta);
    if (APIRET rc = dec.Open(true)) return rc;
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(&block, &req)) return rc;
    if (req.index != 0) return IFH_ERR_BAD_PARAM;  // a PNG holds one image
    // The layout follows from the header and the bits the caller wants, and CheckLimits judges it
    // before the bitmap is created, so an image that is too large is turned away first.
    const Layout layout = LayoutFor(dec.header(), req.wantBits);
    if (APIRET rc = dec.CheckLimits(layout)) return rc;
    kit::BitmapBuilder bitmap;
    if (APIRET rc = bitmap.Create(dec.header().width, dec.header().height, layout.bits, layout.palette))
        return rc;
    if (APIRET rc = dec.Decode(layout, bitmap)) return rc;
    // The handle leaves the builder only after a full decode, and only then is it stored for the
    // caller.
    const HBITMAP hbm = bitmap.Release();
    AttachMetadata(hbm, meta.result());
    *block.pBitmap = hbm;
    return NO_ERROR;
}

// Info and the colour table leave the stream where the image begins, whatever the outcome.
// They read the chunks before the image data and decode no pels, so they answer at any size
// IHDR can give; only a load meets the engine's cap.
APIRET Info(HGSI stream, USHORT infoParam, PVOID pInfo) {
    Decoder dec(stream);
    const APIRET open = dec.Open(false);
    // Every other outcome, good or bad, goes on to Restore below.
    if (open == PXL_ERR_UNKNOWN_FORMAT) return open;
    // The lambda turns each early exit into a value of rc, so that none of them can bypass
    // Restore.
    const APIRET rc = [&]() -> APIRET {
        if (open) return open;
        if (infoParam != 0) return IFH_ERR_BAD_PARAM;
        // The 0 stands where Load passes the caller's wanted bits, as there is no such wish here.
        // ColorTable does the same, so its palette belongs to the layout reported here.
        const Layout layout = LayoutFor(dec.header(), 0);
        return kit::WriteInfoHeader(pInfo, dec.header().width, dec.header().height, layout.bits,
                                    static_cast<uint32_t>(layout.palette.size()));
    }();
    const APIRET back = dec.Restore();
    // The first error wins: a failed Restore is reported only when the answer itself succeeded.
    return rc ? rc : back;
}

APIRET Save(const SaveImageBlock &block) {
    SaveOptions options;
    if (APIRET rc = ParseSaveOptions(block.saveParam1, block.saveParam2, &options)) return rc;
    kit::BitmapView view;
    if (APIRET rc = kit::ViewBitmap(block.bitmap, &view)) return rc;
    // These blobs and the view must live until Encode returns, as the encoder refers to them
    // without a copy. With IFH_SAVE_STRIP they stay empty, and empty blobs give no chunks.
    SaveBlobs blobs;
    if (!(block.saveParam2 & IFH_SAVE_STRIP)) {
        blobs.icc = kit::QueryMeta(block.bitmap, GPI_META_ICC);
        blobs.exif = kit::ExifForSave(block.bitmap);
        blobs.xmp = kit::QueryMeta(block.bitmap, GPI_META_XMP);
        blobs.comment = kit::QueryMeta(block.bitmap, GPI_META_COMMENT);
    }
    return Encode(block.stream, view, options, blobs);
}

// What IFH_PROP_FILE_INFO tells of the file: its IHDR and tRNS, read without the image data.
IFHFILEINFO FileInfo(const Header &h) {
    // Zeroed as a whole, which also supplies the NUL that ends szCompression.
    IFHFILEINFO info{};
    info.cbFix = sizeof info;
    // Counted per sample, not per pel: an 8-bit RGBA file gives 8 here and 4 in ulSamples.
    info.ulBitsPerSample = static_cast<ULONG>(h.depth);
    switch (h.colorType) {
    case PNG_COLOR_TYPE_GRAY: info.ulSamples = 1, info.ulColorSpace = IFH_CS_GREY; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: info.ulSamples = 2, info.ulColorSpace = IFH_CS_GREY; break;
    case PNG_COLOR_TYPE_PALETTE: info.ulSamples = 1, info.ulColorSpace = IFH_CS_PALETTE; break;
    case PNG_COLOR_TYPE_RGB: info.ulSamples = 3, info.ulColorSpace = IFH_CS_RGB; break;
    // Of the colour types PNG defines, RGBA is the one left over.
    default: info.ulSamples = 4, info.ulColorSpace = IFH_CS_RGB; break;
    }
    info.ulSampleFormat = IFH_SAMPLE_UINT;
    // Grey with alpha (4) and RGBA (6) carry the mask's bit. A palette image with tRNS also
    // reports alpha, although its ulSamples is 1.
    info.fAlpha = (h.hasTrns || (h.colorType & PNG_COLOR_MASK_ALPHA)) ? 1 : 0;
    info.ulImages = 1;
    const std::string_view word = h.interlaced ? kCompressionInterlaced : kCompression;
    // string_view::copy writes no NUL, so the last byte is kept out of its reach and a longer word
    // is cut.
    word.copy(info.szCompression, sizeof info.szCompression - 1);
    return info;
}

APIRET FileInfoProp(HGSI stream, PXLPARAM buffer, PXLPARAM size) {
    Decoder dec(stream);
    const APIRET open = dec.Open(false);
    if (open == PXL_ERR_UNKNOWN_FORMAT) return open;
    // A failed Open is carried through as rc rather than returned, so that the stream is still
    // restored.
    const APIRET rc = open ? open : kit::WriteFileInfo(buffer, size, FileInfo(dec.header()));
    const APIRET back = dec.Restore();
    return rc ? rc : back;
}

// Image count, comment, metadata and file information: the stream is left where it was.
APIRET StreamProp(HGSI stream, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    uint8_t head[16];
    kit::Peek peek;
    if (APIRET rc = kit::PeekBytes(stream, head, &peek)) return rc;
    // Nothing is answered before the data is recognised, not even the image count, which is a
    // constant for PNG.
    if (APIRET rc = Recognise(head, peek.got)) return rc;
    if (property == IFH_PROP_IMAGE_COUNT) return kit::WriteUlong(buffer, size, 1);
    if (property == IFH_PROP_FILE_INFO) return FileInfoProp(stream, buffer, size);
    // A property not named in the switch is treated as the comment. The second switch below has
    // the same default, and the two must stay in step, or the collector would look for one kind
    // and the answer be taken from another.
    unsigned wanted = kMetaComment;
    switch (property) {
    case IFH_PROP_ICC: wanted = kMetaIcc; break;
    case IFH_PROP_EXIF:
    case IFH_PROP_ORIENTATION: wanted = kMetaExif; break;
    case IFH_PROP_XMP: wanted = kMetaXmp; break;
    default: break;
    }
    BufferedSource source(stream);
    if (APIRET rc = source.Begin()) return rc;
    // WalkChunks expects to stand at a chunk header, so the 8-byte PNG signature is passed first.
    APIRET rc = source.Skip(8);
    // Asking for a single kind lets the walk stop as soon as that kind is found.
    MetaCollector collector(wanted);
    if (rc == NO_ERROR) rc = WalkChunks(source, collector);
    if (rc == NO_ERROR) {
        const Metadata &meta = collector.result();
        switch (property) {
        case IFH_PROP_ICC: rc = kit::WriteBlobProp(buffer, size, meta.icc); break;
        case IFH_PROP_EXIF: rc = kit::WriteBlobProp(buffer, size, meta.exif); break;
        case IFH_PROP_XMP: rc = kit::WriteBlobProp(buffer, size, meta.xmp); break;
        case IFH_PROP_ORIENTATION:
            // Without EXIF the answer is 1, the upright orientation, and not an error.
            rc = kit::WriteUlong(buffer, size, meta.exif.empty() ? 1 : kit::ExifOrientation(meta.exif));
            break;
        default: rc = kit::WriteText(buffer, size, meta.Comment()); break;
        }
    }
    // Runs even when the walk or the answer failed; its own error counts only if nothing went
    // wrong before.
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
