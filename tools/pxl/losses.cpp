// What a conversion cannot keep, said rather than dropped in silence: transparency into a
// format without alpha, more than 256 colours into a palette format, metadata the written
// file does not hold, 16-bit samples into a format of 8. What a format holds is found through
// the public interface only: its capabilities, and what a probe picture it saved reads back as.
#include "tool.h"

#include <algorithm>
#include <unordered_set>

namespace pxl::tool {

namespace {

const char *BlobWord(USHORT property) {
    switch (property) {
    case IFH_PROP_ICC: return "the ICC profile";
    case IFH_PROP_EXIF: return "the EXIF block";
    default: return "the XMP packet";
    }
}

}  // namespace

void AddWarning(std::vector<std::string> *warnings, std::string warning) {
    if (std::find(warnings->begin(), warnings->end(), warning) == warnings->end())
        warnings->push_back(std::move(warning));
}

namespace {

// What the saver's file information says of a 2x1 picture of two colours it saved at `bits`
// (24, or 48 for 16-bit samples); nullopt when it cannot be saved or the handler does not tell.
std::optional<IFHFILEINFO> Probe(const Handler &saver, USHORT bits) {
    try {
        const uint16_t pels[6] = {0x1234, 0x5678, 0x9ABC, 0xFEDC, 0xBA98, 0x7654};
        std::vector<std::byte> rows(GpiRowBytes(2, bits));
        if (bits == GPI_BITCOUNT_DEEP) std::memcpy(rows.data(), pels, sizeof pels);
        else std::memcpy(rows.data(), "\x10\x20\x30\xF0\xE0\xD0", 6);
        BITMAPINFO2 layout{};
        const BITMAPINFOHEADER2 header = makeHeader(2, 1, bits);
        std::memcpy(&layout, &header, sizeof header);
        const Bitmap probe = Bitmap::create(header, rows, &layout);
        Stream out = Stream::growable();
        pxl::save(out, probe, saver.id, {0, IFH_SAVE_STRIP}, "probe");
        out.seek(0);
        return pxl::fileInfo(out, saver.id);
    } catch (const Error &) {
        return std::nullopt;
    }
}

}  // namespace

SaverTraits ProbeSaver(const Handler &saver) {
    SaverTraits t;
    t.alpha = pxl::hasCapability(saver, IFH_CAP_ALPHA);
    // An 8-bit picture that reads back as a palette: the format stores a palette only. One that
    // reads back as RGB or grey samples may keep 16 bits: a 16-bit picture then reads back with
    // 16. Formats that store YCbCr (lossy JPEG and WebP) keep 8 bits; a saver whose handler
    // does not tell is taken to keep 8 bits and every colour.
    const auto flat = Probe(saver, 24);
    if (!flat) return t;
    t.paletteOnly = flat->ulColorSpace == IFH_CS_PALETTE;
    if (flat->ulColorSpace == IFH_CS_RGB || flat->ulColorSpace == IFH_CS_GREY)
        if (const auto deep = Probe(saver, GPI_BITCOUNT_DEEP))
            t.deep = deep->ulBitsPerSample >= 16 && deep->ulColorSpace != IFH_CS_PALETTE;
    return t;
}

Carried CarriedBy(const Bitmap &bitmap) {
    Carried c;
    c.icc = bitmap.meta(GPI_META_ICC).size();
    c.exif = bitmap.meta(GPI_META_EXIF).size();
    c.xmp = bitmap.meta(GPI_META_XMP).size();
    c.orientation = bitmap.orientation();
    return c;
}

void PelLosses(const Bitmap &bitmap, const SaverTraits &traits, const std::string &format,
               std::vector<std::string> *warnings) {
    const USHORT bits = bitmap.bitCount();
    if (bits < 24) return;  // a palette bitmap fits every format's palette
    const bool alphaBits = bits == 32 || bits == GPI_BITCOUNT_DEEP_ALPHA;
    if ((!alphaBits || traits.alpha) && !traits.paletteOnly) return;
    const Pixels p = bitmap.pixels();
    const size_t n = size_t(p.width) * p.height;
    if (alphaBits && !traits.alpha) {
        for (size_t i = 0; i < n; ++i)
            if (p.bgra[i * 4 + 3] != 255) {
                AddWarning(warnings, "transparency is lost: " + format + " files hold no alpha");
                break;
            }
    }
    if (traits.paletteOnly) {
        std::unordered_set<uint32_t> colours;
        for (size_t i = 0; i < n && colours.size() <= 256; ++i)
            colours.insert(uint32_t(p.bgra[i * 4]) | uint32_t(p.bgra[i * 4 + 1]) << 8 |
                           uint32_t(p.bgra[i * 4 + 2]) << 16);
        if (colours.size() > 256)
            AddWarning(warnings, "more than 256 colours reduced to a palette: " + format +
                                     " files hold at most 256");
    }
}

void MetadataLosses(const Carried &carried, Stream &out, const Handler &saver, const std::string &format,
                    std::vector<std::string> *warnings) {
    auto heldSize = [&](USHORT property) -> ULONG {
        ULONG size = 0;
        try {
            out.seek(0);
            if (!pxl::metaProperty(out, saver.id, property, &size, /*sizeOnly=*/true)) return 0;
        } catch (const Error &) {
            return 0;
        }
        return size;
    };
    const std::pair<USHORT, ULONG> blobs[] = {
        {IFH_PROP_ICC, carried.icc}, {IFH_PROP_EXIF, carried.exif}, {IFH_PROP_XMP, carried.xmp}};
    for (const auto &[property, size] : blobs)
        if (size && heldSize(property) == 0)
            AddWarning(warnings, std::string(BlobWord(property)) + " (" + std::to_string(size) +
                                     " bytes) is not kept: " + format + " files hold none");
    if (carried.orientation != 1) {
        std::optional<ULONG> held;
        try {
            out.seek(0);
            held = pxl::orientationProperty(out, saver.id);
        } catch (const Error &) {
        }
        if (held != carried.orientation)
            AddWarning(warnings, "orientation " + std::to_string(carried.orientation) + " is not kept: " + format +
                                     " files show the rows as stored (--auto-orient turns them)");
    }
}

}  // namespace pxl::tool
