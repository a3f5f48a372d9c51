// pxlpnm.dll: the Netpbm formats — PBM, PGM, PPM (binary and plain), PAM and PFM — loaded in
// full (maxval up to 65535 gives 16-bit samples on request, PAM alpha), PPM, PGM and PAM saved.
//
// One handler a magic number (P1..P7, PF, Pf), so that detection by leading bytes finds the
// right one; the image calls are not told which handler is asked, so each serves every format
// and the magic number decides. A stream may hold several images one after another
// (loadParam1 picks one). A load leaves the stream after the image it read; every other call
// puts it back where it found it.
#include "pnm.h"

#include <cstdio>

namespace pnm {
namespace {

APIRET Load(LoadImageBlock &block) {
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(&block, &req)) return rc;
    Source src(block.stream);
    if (APIRET rc = src.Open()) return rc;
    Image image;
    APIRET rc = Locate(src, req.index, &image);
    if (rc == PXL_ERR_UNKNOWN_FORMAT) {
        // Not ours: the next handler finds the stream as this one did.
        src.Restore();
        return rc;
    }
    if (rc) return rc;
    const uint32_t bits = req.wantBits ? req.wantBits : image.NaturalBits();
    if (APIRET drc = kit::CheckDimensions(image.width, image.height, bits)) return drc;

    std::vector<RGB2> palette;
    if (bits == 1) {
        palette = {RGB2{0, 0, 0, 0}, RGB2{255, 255, 255, 0}};
    } else if (bits == 8) {
        palette.resize(256);
        for (int i = 0; i < 256; ++i) {
            const auto v = static_cast<BYTE>(i);
            palette[i] = RGB2{v, v, v, 0};
        }
    }
    kit::BitmapBuilder builder;
    if (APIRET brc = builder.Create(image.width, image.height, bits, palette)) return brc;
    RowReader rows(src, image);
    std::vector<uint16_t> rgba(static_cast<size_t>(image.width) * 4);
    for (uint32_t y = 0; y < image.height; ++y) {
        if (APIRET rrc = rows.Next(rgba.data())) return rrc;
        // PFM stores its rows bottom first, as bitmaps do; the others top first.
        uint8_t *row = image.kind == Kind::Pfm ? builder.RowFromBottom(y) : builder.RowFromTop(y);
        PutRow(rgba.data(), image.width, bits, row, builder.stride());
    }
    if (APIRET src_rc = src.Settle()) return src_rc;
    const HBITMAP hbm = builder.Release();
    // The header's comment lines travel with the picture (left off when beyond the limit).
    if (!image.comment.empty())
        kit::AttachMeta(hbm, GPI_META_COMMENT,
                        {reinterpret_cast<const uint8_t *>(image.comment.data()), image.comment.size()});
    *block.pBitmap = hbm;
    return NO_ERROR;
}

// Runs `fn` over the stream and puts the stream back where it was found.
template <typename Fn>
APIRET Peeking(HGSI stream, Fn &&fn) {
    Source src(stream);
    if (APIRET rc = src.Open()) return rc;
    const APIRET rc = fn(src);
    const APIRET back = src.Restore();
    return rc != NO_ERROR ? rc : back;
}

APIRET Info(HGSI stream, USHORT index, PVOID pInfo) {
    return Peeking(stream, [&](Source &src) {
        Image image;
        if (APIRET rc = Locate(src, index, &image)) return rc;
        const uint32_t bits = image.NaturalBits();
        return kit::WriteInfoHeader(pInfo, image.width, image.height, bits,
                                    bits == 1 ? 2 : bits == 8 ? 256 : 0);
    });
}

APIRET ColorTable(const LoadImageBlock &block, PVOID pColorTable) {
    return Peeking(block.stream, [&](Source &src) {
        Image image;
        if (APIRET rc = ReadHeader(src, &image)) return rc;
        std::vector<RGB2> palette;
        const uint32_t bits = image.NaturalBits();
        const int entries = bits == 1 ? 2 : bits == 8 ? 256 : 0;
        for (int i = 0; i < entries; ++i) {
            const auto v = static_cast<BYTE>(entries == 2 ? i * 255 : i);
            palette.push_back(RGB2{v, v, v, 0});
        }
        return kit::WriteColorTable(pColorTable, palette);
    });
}

APIRET StreamProp(HGSI stream, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    return Peeking(stream, [&](Source &src) -> APIRET {
        if (property == IFH_PROP_IMAGE_COUNT) {
            uint32_t count = 0;
            if (APIRET rc = CountImages(src, &count)) return rc;
            return kit::WriteUlong(buffer, size, count);
        }
        Image image;
        if (APIRET rc = ReadHeader(src, &image)) return rc;
        if (property == IFH_PROP_COMMENT) return kit::WriteText(buffer, size, image.comment);
        if (property == IFH_PROP_FILE_INFO) {
            IFHFILEINFO info{};
            info.cbFix = sizeof info;
            info.ulBitsPerSample = image.kind == Kind::Pfm ? 32 : 1;
            while (image.kind != Kind::Pfm && (1u << info.ulBitsPerSample) <= image.maxval) ++info.ulBitsPerSample;
            info.ulSamples = image.depth;
            info.ulColorSpace = (image.alpha ? image.depth - 1 : image.depth) == 3 ? IFH_CS_RGB : IFH_CS_GREY;
            info.ulSampleFormat = image.kind == Kind::Pfm ? IFH_SAMPLE_FLOAT : IFH_SAMPLE_UINT;
            info.fAlpha = image.alpha ? 1 : 0;
            src.SeekTo(src.start());
            uint32_t count = 1;
            if (APIRET rc = CountImages(src, &count)) return rc;
            info.ulImages = count;
            std::snprintf(info.szCompression, sizeof info.szCompression, "%s", image.plain ? "plain" : "none");
            return kit::WriteFileInfo(buffer, size, info);
        }
        // The formats hold no ICC profile, EXIF or XMP packet: their blobs are empty.
        if (property == IFH_PROP_ICC || property == IFH_PROP_EXIF || property == IFH_PROP_XMP)
            return kit::WriteBlobProp(buffer, size, {});
        if (property == IFH_PROP_ORIENTATION) return kit::WriteUlong(buffer, size, 1);
        return IFH_ERR_BAD_PARAM;
    });
}

}  // namespace
}  // namespace pnm

PXL_IFH_ENTRY_POINTS(pnm)
