// pxltiff.dll: the "TIFF Intel" and "TIFF Motorola" handlers. Both serve either byte order (and
// BigTIFF): the image calls are not told which handler is asked, so the data decides. The
// handlers, save options and limits are the table of tiff_table.h.
#include "tiff_internal.h"

#include <memory>

namespace pxl::tiff {
namespace {

// Opens the stream after checking its header; the position is restored when `restore`.
class Reader {
public:
    Reader(HGSI stream, bool restore) : stream_(stream), restore_(restore) {}
    ~Reader() {
        file.Close();
        if (opened_ && restore_) kit::StreamReader(stream_).Seek(start_);
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    APIRET Open() {
        if (APIRET rc = CheckSignature(stream_, &start_)) return rc;
        opened_ = true;
        return file.Open(stream_, "r");
    }
    TiffFile file;

private:
    HGSI stream_;
    bool restore_;
    bool opened_ = false;
    uint64_t start_ = 0;
};

// Attaches the page's metadata to a loaded bitmap; what does not fit the limits is left off.
void AttachPageMeta(TiffFile &file, const Page &page, HBITMAP hbm) {
    const PageMeta meta = ReadPageMeta(file);
    kit::AttachMeta(hbm, GPI_META_ICC, meta.icc);
    kit::AttachMeta(hbm, GPI_META_XMP, meta.xmp);
    kit::AttachMeta(hbm, GPI_META_COMMENT, meta.comment);
    kit::AttachMeta(hbm, GPI_META_EXIF, meta.exif);
    if (page.residualOrientation != 1) kit::AttachOrientation(hbm, page.residualOrientation);
}

APIRET Load(LoadImageBlock &block) {
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(&block, &req)) return rc;
    Reader reader(block.stream, false);
    if (APIRET rc = reader.Open()) return rc;
    Page page;
    if (APIRET rc = AnalysePage(reader.file, req.index, &page)) return rc;
    kit::BitmapBuilder bmp;
    if (APIRET rc = DecodePage(reader.file, page, req.wantBits, &bmp)) return rc;
    const HBITMAP hbm = bmp.Release();
    AttachPageMeta(reader.file, page, hbm);
    *block.pBitmap = hbm;
    return NO_ERROR;
}

APIRET Info(HGSI stream, USHORT index, PVOID pInfo) {
    Reader reader(stream, true);
    if (APIRET rc = reader.Open()) return rc;
    Page page;
    if (APIRET rc = AnalysePage(reader.file, index, &page)) return rc;
    return kit::WriteInfoHeader(pInfo, page.width, page.height, page.bits,
                                page.bits <= 8 ? static_cast<uint32_t>(page.palette.size()) : 0);
}

// The properties of the first page, from its tags alone.
APIRET StreamProp(HGSI stream, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    Reader reader(stream, true);
    if (APIRET rc = reader.Open()) return rc;
    TiffFile &file = reader.file;
    switch (property) {
    case IFH_PROP_IMAGE_COUNT: return kit::WriteUlong(buffer, size, PageCount(file));
    case IFH_PROP_FILE_INFO: {
        IFHFILEINFO info;
        if (APIRET rc = DescribeFile(file, &info)) return rc;
        return kit::WriteFileInfo(buffer, size, info);
    }
    case IFH_PROP_ICC:
    case IFH_PROP_XMP:
    case IFH_PROP_EXIF:
    case IFH_PROP_ORIENTATION: {
        // Of the first page, which libtiff has read on opening; also where its pels are of a
        // variant no load serves.
        TIFF *tif = file.get();
        if (property == IFH_PROP_ORIENTATION) return kit::WriteUlong(buffer, size, ResidualOrientation(tif));
        if (property == IFH_PROP_EXIF) return kit::WriteBlobProp(buffer, size, ReadExifBlock(file, ResidualOrientation(tif)));
        const PageMeta meta = ReadPageMeta(file);
        return kit::WriteBlobProp(buffer, size, property == IFH_PROP_ICC ? meta.icc : meta.xmp);
    }
    default: {
        // The comment: the first page's ImageDescription.
        const char *text = nullptr;
        if (!TIFFGetField(file.get(), TIFFTAG_IMAGEDESCRIPTION, &text) || !text) text = "";
        return kit::WriteText(buffer, size, text);
    }
    }
}

APIRET ColorTable(const LoadImageBlock &block, PVOID pColorTable) {
    Reader reader(block.stream, true);
    if (APIRET rc = reader.Open()) return rc;
    Page page;
    if (APIRET rc = AnalysePage(reader.file, 0, &page)) return rc;
    return kit::WriteColorTable(pColorTable, page.bits <= 8 ? std::span<const RGB2>(page.palette)
                                                            : std::span<const RGB2>());
}

// A save in progress over several calls (IFH_SAVE_MORE): the file libtiff writes, and the
// scheme and flags of the first call, which hold for every page.
struct Sequence {
    TiffFile file;
    USHORT scheme = 0;
    ULONG flags = 0;
};

kit::SaveSequences<Sequence> &Sequences() {
    static kit::SaveSequences<Sequence> sequences;
    return sequences;
}

// Each call writes one page and its directory; the call without IFH_SAVE_MORE finishes the
// file. A failing page ends the sequence: what the stream holds then is no valid file.
APIRET Save(const SaveImageBlock &block) {
    std::unique_ptr<Sequence> seq = Sequences().Take(block.stream);
    if (block.saveParam2 & IFH_SAVE_ABANDON) {
        if (seq) seq->file.discard = true;
        return NO_ERROR;
    }
    if (!seq) {
        if (APIRET rc = CheckSaveParams(block.saveParam1, block.saveParam2)) return rc;
        seq = std::make_unique<Sequence>();
        if (APIRET rc = seq->file.Open(block.stream, "w")) return rc;
        seq->scheme = block.saveParam1;
        seq->flags = block.saveParam2 & ~ULONG{IFH_SAVE_MORE};
    }
    if (APIRET rc = EncodePage(seq->file, block.bitmap, seq->scheme, seq->flags)) {
        seq->file.discard = true;
        return rc;
    }
    if (block.saveParam2 & IFH_SAVE_MORE) {
        Sequences().Put(block.stream, std::move(seq));
        return NO_ERROR;
    }
    return seq->file.Close();
}
}  // namespace
}  // namespace pxl::tiff

PXL_IFH_ENTRY_POINTS(pxl::tiff)
