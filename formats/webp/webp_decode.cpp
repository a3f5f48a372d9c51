// pxlwebp.dll's reader: lossy, lossless and alpha images through libwebp; of an animation only
// the first frame (placed on its canvas).
#include "webp_decode.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>

namespace pxl::webp {
namespace {

// Frames of at least this many pels decode with libwebp's worker thread.
constexpr uint64_t kThreadedPels = uint64_t{1} << 20;

APIRET StatusCode(VP8StatusCode status) {
    switch (status) {
    case VP8_STATUS_OK: return NO_ERROR;
    case VP8_STATUS_OUT_OF_MEMORY: return IFH_ERR_NO_MEMORY;
    case VP8_STATUS_NOT_ENOUGH_DATA: return IFH_ERR_TRUNCATED;
    case VP8_STATUS_UNSUPPORTED_FEATURE: return IFH_ERR_UNSUPPORTED;
    case VP8_STATUS_INVALID_PARAM: return IFH_ERR_INTERNAL;
    default: return IFH_ERR_CORRUPT;
    }
}

// The first frame of an animation, from the demuxer over the whole file.
APIRET AnimationLayout(const WebpFile &file, Layout *layout) {
    WebPData data{file.bytes.data(), file.bytes.size()};
    WebPDemuxState state = WEBP_DEMUX_PARSING_HEADER;
    WebPDemuxer *demux = WebPDemuxPartial(&data, &state);
    if (!demux) return state == WEBP_DEMUX_PARSE_ERROR ? IFH_ERR_CORRUPT : IFH_ERR_TRUNCATED;
    APIRET rc = NO_ERROR;
    WebPIterator it;
    if (WebPDemuxGetFrame(demux, 1, &it)) {
        layout->width = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
        layout->height = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
        layout->frameX = static_cast<uint32_t>(it.x_offset);
        layout->frameY = static_cast<uint32_t>(it.y_offset);
        layout->frameWidth = static_cast<uint32_t>(it.width);
        layout->frameHeight = static_cast<uint32_t>(it.height);
        layout->frame = it.fragment.bytes;
        layout->frameSize = it.fragment.size;
        const bool covers = it.x_offset == 0 && it.y_offset == 0 &&
                            layout->frameWidth == layout->width && layout->frameHeight == layout->height;
        layout->bits = it.has_alpha || !covers ? 32 : 24;
        if (layout->frameX + uint64_t{layout->frameWidth} > layout->width ||
            layout->frameY + uint64_t{layout->frameHeight} > layout->height || layout->frameSize == 0)
            rc = state == WEBP_DEMUX_DONE ? IFH_ERR_CORRUPT : IFH_ERR_TRUNCATED;
        WebPDemuxReleaseIterator(&it);
    } else {
        rc = state == WEBP_DEMUX_DONE ? IFH_ERR_CORRUPT : IFH_ERR_TRUNCATED;
    }
    WebPDemuxDelete(demux);
    return rc;
}

// Decodes the frame into `bmp` (24 or 32 bits, already created at the canvas size).
APIRET DecodeInto(const Layout &layout, kit::BitmapBuilder &bmp) {
    const int bpp = bmp.bits() == 32 ? 4 : 3;
    if (layout.animated) {
        // Pels outside the first frame are transparent.
        for (uint32_t y = 0; y < bmp.height(); ++y) std::memset(bmp.RowFromBottom(y), 0, bmp.stride());
    }
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return IFH_ERR_INTERNAL;
    // libwebp's own worker thread (in-loop filtering beside the decoding; the pels are the
    // same) pays from about a megapixel on: with a core free, a 4000x3000 lossy picture decodes
    // in 0.6-0.9 of the time (bench/), while a small picture would only pay the thread's start.
    config.options.use_threads = uint64_t{layout.frameWidth} * layout.frameHeight >= kThreadedPels ? 1 : 0;
    WebPDecBuffer &out = config.output;
    out.colorspace = bpp == 4 ? MODE_BGRA : MODE_BGR;
    out.is_external_memory = 1;
    // Top row of the frame, rows going down the picture: a negative stride over bottom-up rows.
    out.u.RGBA.rgba = bmp.RowFromTop(layout.frameY) + size_t{layout.frameX} * bpp;
    out.u.RGBA.stride = -static_cast<int>(bmp.stride());
    out.u.RGBA.size = bmp.stride() * (layout.frameHeight - 1) + size_t{layout.frameWidth} * bpp;
    // The frame header must agree with the layout the buffer was sized for.
    WebPBitstreamFeatures features;
    if (APIRET rc = StatusCode(WebPGetFeatures(layout.frame, layout.frameSize, &features))) return rc;
    if (static_cast<uint32_t>(features.width) != layout.frameWidth ||
        static_cast<uint32_t>(features.height) != layout.frameHeight)
        return IFH_ERR_CORRUPT;
    APIRET rc = StatusCode(WebPDecode(layout.frame, layout.frameSize, &config));
    WebPFreeDecBuffer(&out);
    return rc;
}

// Alpha composited over white, row by row from a 32-bit bitmap into a 24-bit one.
void FlattenOverWhite(kit::BitmapBuilder &src, kit::BitmapBuilder &dst) {
    for (uint32_t y = 0; y < src.height(); ++y) {
        const uint8_t *s = src.RowFromBottom(y);
        uint8_t *d = dst.RowFromBottom(y);
        for (uint32_t x = 0; x < src.width(); ++x, s += 4, d += 3) {
            const unsigned a = s[3];
            for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>((s[c] * a + 255 * (255 - a) + 127) / 255);
        }
    }
}

}  // namespace

APIRET ReadFile(HGSI stream, bool all, WebpFile *file) {
    uint8_t head[12];
    kit::Peek peek;
    const APIRET peeked = kit::PeekBytes(stream, head, &peek);
    file->start = peek.start;
    if (peeked) return peeked;
    if (peek.got < sizeof head || std::memcmp(head, kTable.handlers[0].signature.data(), 4) != 0 ||
        std::memcmp(head + 8, "WEBP", 4) != 0)
        return PXL_ERR_UNKNOWN_FORMAT;
    kit::StreamReader in(stream);
    uint64_t size = 0;
    if (APIRET rc = in.Size(&size)) return rc;
    const uint64_t remaining = size > file->start ? size - file->start : 0;
    // RIFF size counts from offset 8; what the stream lacks of it shows as truncation later.
    uint64_t total = std::min<uint64_t>(uint64_t{kit::Le32(head + 4)} + 8, remaining);
    if (all && total > kTable.limits.maxFileBytes) return IFH_ERR_TOO_LARGE;
    if (!all) total = std::min<uint64_t>(total, 4096);
    total = std::max<uint64_t>(total, sizeof head);
    file->bytes.resize(static_cast<size_t>(total));
    size_t got = 0;
    if (APIRET rc = in.ReadSome(file->bytes.data(), file->bytes.size(), &got)) return rc;
    return got == file->bytes.size() ? NO_ERROR : IFH_ERR_IO;  // the stream shrank
}

APIRET Inspect(HGSI stream, bool all, WebpFile *file, Layout *layout) {
    if (APIRET rc = ReadFile(stream, all, file)) return rc;
    WebPBitstreamFeatures features;
    VP8StatusCode status = WebPGetFeatures(file->bytes.data(), file->bytes.size(), &features);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA && !all) {
        kit::StreamReader(stream).Seek(file->start);
        return Inspect(stream, true, file, layout);
    }
    if (APIRET rc = StatusCode(status)) return rc;
    // A VP8X file cut short still gives its size, but alpha that only an ALPH chunk or a
    // lossless header past the cut shows would be missed: such a file is read whole, so that
    // the information call reports the bit count the load gives.
    if (!all && !features.has_alpha && file->bytes.size() >= 4096 &&
        std::memcmp(file->bytes.data() + 12, "VP8X", 4) == 0) {
        kit::StreamReader(stream).Seek(file->start);
        return Inspect(stream, true, file, layout);
    }
    if (features.has_animation) {
        if (!all) {
            kit::StreamReader(stream).Seek(file->start);
            return Inspect(stream, true, file, layout);
        }
        layout->animated = true;
        if (APIRET rc = AnimationLayout(*file, layout)) return rc;
    } else {
        layout->width = static_cast<uint32_t>(features.width);
        layout->height = static_cast<uint32_t>(features.height);
        layout->bits = features.has_alpha ? 32 : 24;
        layout->frameWidth = layout->width;
        layout->frameHeight = layout->height;
        layout->frame = file->bytes.data();
        layout->frameSize = file->bytes.size();
    }
    return NO_ERROR;
}

APIRET Decode(const Layout &layout, uint32_t bits, kit::BitmapBuilder *out) {
    if (!bits) bits = layout.bits;
    if (bits == 24 && layout.bits == 32) {
        kit::BitmapBuilder full;
        if (APIRET rc = full.Create(layout.width, layout.height, 32)) return rc;
        if (APIRET rc = DecodeInto(layout, full)) return rc;
        if (APIRET rc = out->Create(layout.width, layout.height, 24)) return rc;
        FlattenOverWhite(full, *out);
        return NO_ERROR;
    }
    if (APIRET rc = out->Create(layout.width, layout.height, bits)) return rc;
    return DecodeInto(layout, *out);
}

}  // namespace pxl::webp
