// pxltiff.dll: the "TIFF Intel" and "TIFF Motorola" handlers. Both serve either byte order (and
// BigTIFF): the image calls are not told which handler is asked, so the data decides. The
// handlers, save options and limits are the table of tiff_table.h.
#include "tiff_internal.h"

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

APIRET Load(LoadImageBlock &block) {
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(&block, &req)) return rc;
    Reader reader(block.stream, false);
    if (APIRET rc = reader.Open()) return rc;
    Page page;
    if (APIRET rc = AnalysePage(reader.file, req.index, &page)) return rc;
    kit::BitmapBuilder bmp;
    if (APIRET rc = DecodePage(reader.file, page, req.wantBits, &bmp)) return rc;
    *block.pBitmap = bmp.Release();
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

APIRET StreamProp(HGSI stream, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    Reader reader(stream, true);
    if (APIRET rc = reader.Open()) return rc;
    if (property == IFH_PROP_IMAGE_COUNT)
        return kit::WriteUlong(buffer, size, PageCount(reader.file));
    // The comment: the first page's ImageDescription.
    const char *text = nullptr;
    if (!TIFFGetField(reader.file.get(), TIFFTAG_IMAGEDESCRIPTION, &text) || !text) text = "";
    return kit::WriteText(buffer, size, text);
}

APIRET ColorTable(const LoadImageBlock &block, PVOID pColorTable) {
    Reader reader(block.stream, true);
    if (APIRET rc = reader.Open()) return rc;
    Page page;
    if (APIRET rc = AnalysePage(reader.file, 0, &page)) return rc;
    return kit::WriteColorTable(pColorTable, page.bits <= 8 ? std::span<const RGB2>(page.palette)
                                                            : std::span<const RGB2>());
}

// The save entry point's block, taken apart for the encoder.
APIRET Save(const SaveImageBlock &block) {
    return Encode(block.stream, block.bitmap, block.saveParam1, block.saveParam2);
}

}  // namespace
}  // namespace pxl::tiff

PXL_IFH_ENTRY_POINTS(pxl::tiff)
