// pxlheif.dll: the "HEIF" and "AVIF" handlers over libheif. Still images (the primary image
// first, every other top-level image an image index), alpha, 8-12 bit samples (16-bit ones at
// 48/64 bits), grids, the file's transformations applied; ICC, nclx, EXIF and XMP as the
// bitmap's metadata. The handlers, save options and limits are the table of heif_table.h.
#include "handler_kit.h"
#include "heif_read.h"
#include "heif_table.h"
#include "heif_write.h"

namespace pxl::heif {
namespace {

// libheif counts its users: the last heif_deinit of a process unregisters every decoder and
// encoder plugin, and a caller that never called heif_init then finds none ("Unsupported
// codec"). Another user in the process (gdk-pixbuf's HEIF loader calls both around each load)
// would take them from under us; this reference, held while the module is loaded, keeps them.
struct LibheifReference {
    LibheifReference() { heif_init(nullptr); }
    ~LibheifReference() { heif_deinit(); }
};
const LibheifReference g_libheif;

void AttachMetadata(HBITMAP hbm, const Metadata &meta) {
    if (!meta.icc.empty()) kit::AttachMeta(hbm, GPI_META_ICC, meta.icc);
    if (!meta.nclx.empty()) kit::AttachMeta(hbm, kMetaNclx, meta.nclx);
    if (!meta.exif.empty()) kit::AttachMeta(hbm, GPI_META_EXIF, meta.exif);
    if (!meta.xmp.empty()) kit::AttachMeta(hbm, GPI_META_XMP, meta.xmp);
}

APIRET Load(LoadImageBlock &block) {
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(&block, &req)) return rc;
    HeifFile file;
    if (APIRET rc = Open(block.stream, &file)) return rc;
    HandlePtr handle;
    if (APIRET rc = Handle(file, req.index, &handle)) return rc;
    kit::BitmapBuilder bmp;
    if (APIRET rc = Decode(file, req.index, handle.get(), req.wantBits, &bmp)) return rc;
    const HBITMAP hbm = bmp.Release();
    AttachMetadata(hbm, ReadMetadata(handle.get()));
    *block.pBitmap = hbm;
    return NO_ERROR;
}

// Info parses the boxes (libheif reads no coded data for it) and answers at any size libheif's
// limit lets through; only a load meets the engine's cap.
APIRET Info(HGSI stream, USHORT index, PVOID pInfo) {
    return kit::WithFile(stream, Open, [&](const HeifFile &file) -> APIRET {
        HandlePtr handle;
        if (APIRET rc = Handle(file, index, &handle)) return rc;
        const Facts f = FactsOf(file, index, handle.get());
        if (f.width == 0 || f.height == 0) return IFH_ERR_CORRUPT;
        return kit::WriteInfoHeader(pInfo, f.width, f.height, f.NaturalBits(), 0);
    });
}

IFHFILEINFO FileInfo(const HeifFile &file, const Facts &f) {
    IFHFILEINFO info{};
    info.cbFix = sizeof info;
    info.ulBitsPerSample = f.lumaBits;
    info.ulSamples = f.alpha ? 4 : 3;
    info.ulColorSpace = IFH_CS_YCBCR;
    info.ulSampleFormat = IFH_SAMPLE_UINT;
    info.fAlpha = f.alpha ? 1 : 0;
    info.ulImages = static_cast<ULONG>(file.images.size());
    const std::string_view word = file.kind == Kind::kAvif ? "av1" : "hevc";
    word.copy(info.szCompression, sizeof info.szCompression - 1);
    return info;
}

// Image count, metadata and file information of the primary image. The file carries no
// comment (IFH_ERR_UNSUPPORTED) and no hotspot (IFH_ERR_BAD_PARAM). The orientation is 1:
// loads apply the file's transformations.
APIRET StreamProp(HGSI stream, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    return kit::WithFile(stream, Open, [&](const HeifFile &file) -> APIRET {
        switch (property) {
        case IFH_PROP_IMAGE_COUNT: return kit::WriteUlong(buffer, size, static_cast<ULONG>(file.images.size()));
        case IFH_PROP_COMMENT: return IFH_ERR_UNSUPPORTED;
        case IFH_PROP_ORIENTATION: return kit::WriteUlong(buffer, size, 1);
        case IFH_PROP_ICC:
        case IFH_PROP_EXIF:
        case IFH_PROP_XMP:
        case IFH_PROP_FILE_INFO: break;
        default: return IFH_ERR_BAD_PARAM;
        }
        HandlePtr handle;
        if (APIRET rc = Handle(file, 0, &handle)) return rc;
        if (property == IFH_PROP_FILE_INFO) return kit::WriteFileInfo(buffer, size, FileInfo(file, FactsOf(file, 0, handle.get())));
        const Metadata meta = ReadMetadata(handle.get());
        return kit::WriteBlobProp(buffer, size,
                                  property == IFH_PROP_ICC ? meta.icc : property == IFH_PROP_EXIF ? meta.exif : meta.xmp);
    });
}

// HEIF images have no palette: the table is empty once the stream is known to hold one.
APIRET ColorTable(const LoadImageBlock &block, PVOID pColorTable) {
    return kit::WithFile(block.stream, Open, [&](const HeifFile &) { return kit::WriteColorTable(pColorTable, {}); });
}

}  // namespace
}  // namespace pxl::heif

PXL_IFH_ENTRY_POINTS(pxl::heif)
