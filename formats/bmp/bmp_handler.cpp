// The bitmap handler library (pxlbmp.dll): "Bitmap" (a single image, "BM"), "Bitmap Array"
// (a chain of images, "BA") and the OS/2 icons and pointers ("IC", "CI", "PT", "CP").
//
// The library cannot tell from its arguments which of its two handlers is being called (the
// numbers it receives are the handler list's), so every entry point serves both and lets the
// stream's first two bytes decide. The capability property reports what the library as a whole
// can do. The handlers, save options and limits are the table of bmp_table.h.
#include "bmp_decode.h"
#include "bmp_encode.h"
#include "bmp_icon.h"
#include "bmp_source.h"
#include "bmp_table.h"
#include "handler_kit.h"

#include <cstring>

namespace pxl::bmp {
namespace {

APIRET Load(LoadImageBlock &block) {
    Source source(block.stream);
    if (APIRET rc = source.Open()) return rc;
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(&block, &req)) return rc;
    Source::Place place;
    if (APIRET rc = source.Find(req.index, &place)) return rc;
    if (IsIconType(place.type)) {
        IconImage icon;
        if (APIRET rc = source.ReadIcon(place, &icon)) return rc;
        return DecodeIcon(source.reader(), source.end(), icon, req.wantBits, block.pBitmap);
    }
    ImageHeader header;
    if (APIRET rc = source.ReadBitmap(place, &header)) return rc;
    std::vector<RGB2> palette;
    if (APIRET rc = ReadPalette(source.reader(), header, &palette)) return rc;
    HBITMAP hbm = 0;
    const LoadChoice choice{req.wantBits, req.keepCompressed};
    if (APIRET rc = DecodeImage(source.reader(), source.end(), header, palette, choice, &hbm))
        return rc;
    *block.pBitmap = hbm;
    return NO_ERROR;
}

// Runs `fn` over an opened source and puts the stream back where it was found.
template <typename Fn>
APIRET WithSource(HGSI stream, Fn &&fn) {
    Source source(stream);
    if (APIRET rc = source.Open()) return rc;
    APIRET rc = fn(source);
    APIRET back = source.Restore();
    return rc != NO_ERROR ? rc : back;
}

APIRET Info(HGSI stream, USHORT index, PVOID pInfo) {
    return WithSource(stream, [&](Source &source) {
        Source::Place place;
        if (APIRET rc = source.Find(index, &place)) return rc;
        if (IsIconType(place.type)) {
            IconImage icon;
            if (APIRET rc = source.ReadIcon(place, &icon)) return rc;
            return kit::WriteInfoHeader(pInfo, icon.width, icon.height, 32, 0);
        }
        ImageHeader h;
        if (APIRET rc = source.ReadBitmap(place, &h)) return rc;
        const uint32_t bits = h.NaturalBits();
        return kit::WriteInfoHeader(pInfo, h.width, h.height, bits, bits <= 8 ? h.paletteEntries : 0);
    });
}

APIRET ColorTable(const LoadImageBlock &block, PVOID pColorTable) {
    // The library passes no index here; a direct caller may pick an array entry.
    const uint32_t index = block.pLoadParam1 ? *block.pLoadParam1 : 0;
    return WithSource(block.stream, [&](Source &source) {
        Source::Place place;
        if (APIRET rc = source.Find(index, &place)) return rc;
        if (IsIconType(place.type)) {
            // Icons and pointers load as 32 bits: no colour table.
            IconImage icon;
            if (APIRET rc = source.ReadIcon(place, &icon)) return rc;
            return kit::WriteColorTable(pColorTable, {});
        }
        ImageHeader h;
        if (APIRET rc = source.ReadBitmap(place, &h)) return rc;
        std::vector<RGB2> palette;
        if (h.NaturalBits() <= 8) {
            if (APIRET rc = ReadPalette(source.reader(), h, &palette)) return rc;
        }
        return kit::WriteColorTable(pColorTable, palette);
    });
}

// Image count, comment, hotspot, and the file information of icons and pointers; the metadata
// properties are not served.
APIRET StreamProp(HGSI stream, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    if (property != IFH_PROP_COMMENT && property != IFH_PROP_IMAGE_COUNT && property != IFH_PROP_HOTSPOT &&
        property != IFH_PROP_FILE_INFO)
        return IFH_ERR_BAD_PARAM;
    return WithSource(stream, [&](Source &source) {
        switch (property) {
        case IFH_PROP_COMMENT:
            // Bitmaps carry no comment: the text is empty for every bitmap.
            return kit::WriteText(buffer, size, "");
        case IFH_PROP_IMAGE_COUNT: {
            uint32_t count = 0;
            if (APIRET rc = source.CountImages(&count)) return rc;
            return kit::WriteUlong(buffer, size, count);
        }
        case IFH_PROP_HOTSPOT: {
            // The first image's: a pointer's, or 0, 0 for a bitmap or an icon.
            if (size < 2 * sizeof(ULONG)) return APIRET(IFH_ERR_BAD_PARAM);
            Source::Place place;
            if (APIRET rc = source.Find(0, &place)) return rc;
            uint32_t xy[2] = {0, 0};
            if (IsIconType(place.type)) {
                IconImage icon;
                if (APIRET rc = source.ReadIcon(place, &icon)) return rc;
                HotspotFromTop(icon, &xy[0], &xy[1]);
            }
            std::memcpy(reinterpret_cast<void *>(buffer), xy, sizeof xy);
            return APIRET(NO_ERROR);
        }
        case IFH_PROP_FILE_INFO: {
            // What the first image stores, when it is an icon or pointer: the colour bitmap's
            // pels (its mask makes the alpha), or a monochrome image's 1-bit masks.
            Source::Place place;
            if (APIRET rc = source.Find(0, &place)) return rc;
            if (!IsIconType(place.type)) return APIRET(IFH_ERR_BAD_PARAM);
            IconImage icon;
            if (APIRET rc = source.ReadIcon(place, &icon)) return rc;
            uint32_t images = 0;
            if (APIRET rc = source.CountImages(&images)) return rc;
            IFHFILEINFO info{};
            IconFileInfo(icon, &info);
            info.ulImages = images;
            return kit::WriteFileInfo(buffer, size, info);
        }
        default: return APIRET(IFH_ERR_BAD_PARAM);  // a property bitmaps do not answer
        }
    });
}

}  // namespace
}  // namespace pxl::bmp

PXL_IFH_ENTRY_POINTS(pxl::bmp)
