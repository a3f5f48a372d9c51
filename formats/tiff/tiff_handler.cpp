// pxltiff.dll: the "TIFF Intel" and "TIFF Motorola" handlers. Both serve either byte order (and
// BigTIFF): the image calls are not told which handler is asked, so the data decides.
#include "tiff_internal.h"

#include <string_view>

namespace pxl::tiff {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kFlavorsIntel =
    "caps=load,info,save,prop,palette,multi,alpha;mime=image/tiff;"
    "desc=Tag Image File Format, little-endian: pages, strips and tiles, the usual compressions"sv;
constexpr std::string_view kFlavorsMotorola =
    "caps=load,info,save,prop,palette,multi,alpha;mime=image/tiff;"
    "desc=Tag Image File Format, big-endian: pages, strips and tiles, the usual compressions"sv;

constexpr kit::HandlerDesc kHandlers[] = {
    {"TIFF Intel"sv, "TIF TIFF"sv, "II*\0"sv, kFlavorsIntel, 0, 0, 1},
    {"TIFF Motorola"sv, "TIF TIFF"sv, "MM\0*"sv, kFlavorsMotorola, 0, 1, 2},
};

constexpr std::string_view kSaveOptions =
    "saveParam1: compression 0 LZW (default), 1 none, 2 LZW, 3 deflate, 4 PackBits; "
    "saveParam2: 0. 1/4/8-bit bitmaps are saved as palette images, 24-bit as RGB, 32-bit as "
    "RGB with unassociated alpha; the byte order is the machine's (little-endian here)."sv;

constexpr ULONG kCaps = IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_PALETTE |
                        IFH_CAP_MULTI | IFH_CAP_ALPHA;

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

APIRET Load(LoadImageBlock *block) {
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(block, &req)) return rc;
    if (!block->pBitmap) return IFH_ERR_NULL_POINTER;
    Reader reader(block->stream, false);
    if (APIRET rc = reader.Open()) return rc;
    Page page;
    if (APIRET rc = AnalysePage(reader.file, req.index, &page)) return rc;
    kit::BitmapBuilder bmp;
    if (APIRET rc = DecodePage(reader.file, page, req.wantBits, &bmp)) return rc;
    *block->pBitmap = bmp.Release();
    return NO_ERROR;
}

APIRET Info(HGSI stream, USHORT index, PVOID pInfo) {
    if (!pInfo) return IFH_ERR_NULL_POINTER;
    Reader reader(stream, true);
    if (APIRET rc = reader.Open()) return rc;
    Page page;
    if (APIRET rc = AnalysePage(reader.file, index, &page)) return rc;
    return kit::WriteInfoHeader(pInfo, page.width, page.height, page.bits,
                                page.bits <= 8 ? static_cast<uint32_t>(page.palette.size()) : 0);
}

APIRET Prop(PXLPARAM p1, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    switch (property) {
    case IFH_PROP_CAPS: return kit::WriteUlong(buffer, size, kCaps);
    case IFH_PROP_SAVE_OPTIONS: return kit::WriteText(buffer, size, kSaveOptions);
    case IFH_PROP_IMAGE_COUNT: {
        if (!buffer) return IFH_ERR_NULL_POINTER;
        Reader reader(static_cast<HGSI>(p1), true);
        if (APIRET rc = reader.Open()) return rc;
        return kit::WriteUlong(buffer, size, TIFFNumberOfDirectories(reader.file.get()));
    }
    case IFH_PROP_COMMENT: {
        // The first page's ImageDescription.
        if (!buffer) return IFH_ERR_NULL_POINTER;
        Reader reader(static_cast<HGSI>(p1), true);
        if (APIRET rc = reader.Open()) return rc;
        const char *text = nullptr;
        if (!TIFFGetField(reader.file.get(), TIFFTAG_IMAGEDESCRIPTION, &text) || !text) text = "";
        return kit::WriteText(buffer, size, text);
    }
    default: return IFH_ERR_BAD_PARAM;
    }
}

APIRET ColorTable(LoadImageBlock *block, PVOID pColorTable) {
    if (!block || !pColorTable) return IFH_ERR_NULL_POINTER;
    Reader reader(block->stream, true);
    if (APIRET rc = reader.Open()) return rc;
    Page page;
    if (APIRET rc = AnalysePage(reader.file, 0, &page)) return rc;
    return kit::WriteColorTable(pColorTable, page.bits <= 8 ? std::span<const RGB2>(page.palette)
                                                            : std::span<const RGB2>());
}


// The save entry point's block, taken apart for the encoder.
APIRET Save(const SaveImageBlock *block) {
    if (!block) return IFH_ERR_NULL_POINTER;
    return Encode(block->stream, block->bitmap, block->saveParam1, block->saveParam2);
}

}  // namespace
}  // namespace pxl::tiff

PXL_IFH_ENTRY_POINTS(pxl::tiff)
