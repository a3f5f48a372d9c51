// The TGA handler library (pxltga.dll): one handler, "TGA"; its table is tga_table.h.
#include "handler_kit.h"
#include "tga_decode.h"
#include "tga_encode.h"
#include "tga_header.h"
#include "tga_table.h"

#include <cstring>

namespace pxl::tga {
namespace {

// Runs `fn` over the stream's header and puts the stream back where it was found.
template <typename Fn>
APIRET WithHeader(HGSI stream, Fn &&fn) {
    // ReadHeader and fn may move the stream freely, since the seek back happens whether they
    // succeed or fail. Only a failing Tell returns without it, as there is then no position to
    // return to.
    kit::StreamReader in(stream);
    uint64_t start = 0;
    if (APIRET rc = in.Tell(&start)) return rc;
    Header h;
    APIRET rc = ReadHeader(in, start, &h);
    if (rc == NO_ERROR) rc = fn(in, h);
    const APIRET back = in.Seek(start);
    // The first error wins; a failed seek back is reported only when the work itself succeeded.
    return rc ? rc : back;
}

APIRET Load(LoadImageBlock &block) {
    kit::StreamReader in(block.stream);
    uint64_t start = 0;
    if (APIRET rc = in.Tell(&start)) return rc;
    Header h;
    // Run before the request is parsed, so foreign data is declined first. Only then is the
    // position restored, leaving the stream as it was found; after other errors it is unspecified.
    if (APIRET rc = ReadHeader(in, start, &h)) {
        if (rc == PXL_ERR_UNKNOWN_FORMAT) in.Seek(start);
        return rc;
    }
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(&block, &req)) return rc;
    if (req.index != 0) return IFH_ERR_BAD_PARAM;  // a TGA file holds one image
    // No seek is needed before this call: DecodeImage goes by the absolute positions in h.
    return DecodeImage(in, h, req.wantBits, block.pBitmap);
}

APIRET Info(HGSI stream, USHORT index, PVOID pInfo) {
    return WithHeader(stream, [&](kit::StreamReader &, const Header &h) -> APIRET {
        if (index != 0) return IFH_ERR_BAD_PARAM;
        const uint32_t bits = h.NaturalBits();
        // Must match the size of NaturalPalette's result. Map slots below mapFirst count too,
        // because pel values are used as palette indices unchanged: mapFirst 16 with 16 entries
        // gives 32 colours.
        const uint32_t colours = bits == 8 ? (h.kind == Kind::kGrey ? 256 : h.mapFirst + h.mapLength) : 0;
        return kit::WriteInfoHeader(pInfo, h.width, h.height, bits, colours);
    });
}

APIRET ColorTable(const LoadImageBlock &block, PVOID pColorTable) {
    return WithHeader(block.stream, [&](kit::StreamReader &in, const Header &h) -> APIRET {
        // Images that load as 24 or 32 bits by default have no palette, even if the file holds a
        // colour map, so the table is empty.
        if (h.NaturalBits() != 8) return kit::WriteColorTable(pColorTable, {});
        std::vector<uint8_t> map;
        // A grey image leaves map empty; NaturalPalette does not read it for that kind.
        if (h.kind == Kind::kMapped) {
            if (APIRET rc = ReadMap(in, h, &map)) return rc;
        }
        return kit::WriteColorTable(pColorTable, NaturalPalette(h, map));
    });
}

APIRET StreamProp(HGSI stream, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    return WithHeader(stream, [&](kit::StreamReader &, const Header &h) -> APIRET {
        switch (property) {
        case IFH_PROP_IMAGE_COUNT: return kit::WriteUlong(buffer, size, 1);
        case IFH_PROP_COMMENT: return kit::WriteText(buffer, size, "");
        case IFH_PROP_FILE_INFO: {
            IFHFILEINFO info{};
            const bool alpha = h.HasAlpha();
            info.ulSampleFormat = IFH_SAMPLE_UINT;
            info.fAlpha = alpha;
            info.ulImages = 1;
            switch (h.kind) {
            case Kind::kMapped:
                // Describes the stored index, 8 or 16 bits wide, not the colours in the map.
                info.ulColorSpace = IFH_CS_PALETTE, info.ulSamples = 1, info.ulBitsPerSample = h.pelBits;
                break;
            case Kind::kGrey:
                info.ulColorSpace = IFH_CS_GREY, info.ulSamples = h.pelBits / 8, info.ulBitsPerSample = 8;
                break;
            case Kind::kTrue:
                info.ulColorSpace = IFH_CS_RGB;
                // A 32-bit pel counts as 4 samples with or without alpha, since the byte is
                // stored. In a 16-bit pel the top bit counts only when it is alpha.
                info.ulSamples = h.pelBits == 32 || (h.pelBits == 16 && alpha) ? 4 : 3;
                // 15- and 16-bit pels both hold three 5-bit colour samples.
                info.ulBitsPerSample = h.pelBits <= 16 ? 5 : 8;
                break;
            }
            // info starts zeroed and the last byte is never written, so the text stays terminated.
            std::strncpy(info.szCompression, h.rle ? "rle" : "none", sizeof info.szCompression - 1);
            return kit::WriteFileInfo(buffer, size, info);
        }
        default: return IFH_ERR_BAD_PARAM;
        }
    });
}

}  // namespace
}  // namespace pxl::tga

PXL_IFH_ENTRY_POINTS(pxl::tga)
