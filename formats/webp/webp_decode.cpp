// pxlwebp.dll's reader: lossy, lossless and alpha images through libwebp; animations through
// its demuxer and animation decoder.
#include "webp_decode.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/mux_types.h>

#include <algorithm>
#include <cstring>
#include <span>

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

// A demuxer that deletes itself.
struct Demuxer {
    WebPDemuxer *demux = nullptr;
    WebPDemuxState state = WEBP_DEMUX_PARSING_HEADER;
    explicit Demuxer(const WebpFile &file, bool partial) {
        WebPData data{file.bytes.data(), file.bytes.size()};
        demux = partial ? WebPDemuxPartial(&data, &state) : WebPDemux(&data);
    }
    ~Demuxer() { WebPDemuxDelete(demux); }
    Demuxer(const Demuxer &) = delete;
    Demuxer &operator=(const Demuxer &) = delete;
};

// An animation's canvas, its frame count, the natural bit count of frame `layout->index`
// composed (32 when the file states alpha or a frame up to it leaves part of the canvas
// undrawn) and that frame's timing.
APIRET AnimationLayout(const WebpFile &file, Layout *layout) {
    Demuxer d(file, true);
    if (!d.demux) return d.state == WEBP_DEMUX_PARSE_ERROR ? IFH_ERR_CORRUPT : IFH_ERR_TRUNCATED;
    const bool done = d.state == WEBP_DEMUX_DONE;
    layout->width = WebPDemuxGetI(d.demux, WEBP_FF_CANVAS_WIDTH);
    layout->height = WebPDemuxGetI(d.demux, WEBP_FF_CANVAS_HEIGHT);
    layout->frames = WebPDemuxGetI(d.demux, WEBP_FF_FRAME_COUNT);
    if (layout->frames > kTable.limits.maxFrames) return IFH_ERR_TOO_LARGE;
    if (layout->index >= layout->frames) {
        if (!done) return IFH_ERR_TRUNCATED;
        return layout->frames == 0 ? IFH_ERR_CORRUPT : IFH_ERR_BAD_PARAM;
    }
    bool alpha = (WebPDemuxGetI(d.demux, WEBP_FF_FORMAT_FLAGS) & ALPHA_FLAG) != 0;
    const uint32_t loops = WebPDemuxGetI(d.demux, WEBP_FF_LOOP_COUNT);
    WebPIterator it;
    if (!WebPDemuxGetFrame(d.demux, 1, &it)) return done ? IFH_ERR_CORRUPT : IFH_ERR_TRUNCATED;
    APIRET rc = NO_ERROR;
    for (uint32_t i = 0;; ++i) {
        const bool covers = it.x_offset == 0 && it.y_offset == 0 && uint32_t(it.width) == layout->width &&
                            uint32_t(it.height) == layout->height;
        alpha = alpha || it.has_alpha || !covers;
        if (it.x_offset + uint64_t(it.width) > layout->width || it.y_offset + uint64_t(it.height) > layout->height ||
            it.fragment.size == 0) {
            rc = done ? IFH_ERR_CORRUPT : IFH_ERR_TRUNCATED;
            break;
        }
        if (i == layout->index) {
            layout->timing.cbFix = sizeof(GPIFRAMEINFO);
            layout->timing.ulDelayMs = static_cast<ULONG>(std::max(it.duration, 0));
            layout->timing.usDisposal =
                it.dispose_method == WEBP_MUX_DISPOSE_BACKGROUND ? GPI_DISPOSE_BACKGROUND : GPI_DISPOSE_NONE;
            layout->timing.ulLoopCount = loops;
            if (!it.complete) rc = IFH_ERR_TRUNCATED;
            break;
        }
        if (!WebPDemuxNextFrame(&it)) {
            rc = done ? IFH_ERR_CORRUPT : IFH_ERR_TRUNCATED;
            break;
        }
    }
    WebPDemuxReleaseIterator(&it);
    layout->bits = alpha ? 32 : 24;
    return rc;
}

// Composes frames 0..index of an animation with libwebp's decoder and copies the canvas into
// `bmp` (32 bits, or 24 composited over white).
APIRET DecodeAnimation(const WebpFile &file, const Layout &layout, kit::BitmapBuilder &bmp) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return IFH_ERR_INTERNAL;
    options.color_mode = MODE_BGRA;
    options.use_threads = 0;
    WebPData data{file.bytes.data(), file.bytes.size()};
    struct Owner {
        WebPAnimDecoder *dec;
        ~Owner() { WebPAnimDecoderDelete(dec); }
    } owner{WebPAnimDecoderNew(&data, &options)};
    if (!owner.dec) return IFH_ERR_CORRUPT;  // the layout found every frame: the data is bad
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(owner.dec, &info) || info.canvas_width != layout.width ||
        info.canvas_height != layout.height)
        return IFH_ERR_CORRUPT;
    uint8_t *canvas = nullptr;
    for (uint32_t i = 0; i <= layout.index; ++i) {
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(owner.dec, &canvas, &timestamp)) return IFH_ERR_CORRUPT;
    }
    const size_t rowBytes = size_t{layout.width} * 4;
    for (uint32_t y = 0; y < layout.height; ++y) {
        const uint8_t *s = canvas + y * rowBytes;
        uint8_t *d = bmp.RowFromTop(y);
        if (bmp.bits() == 32) {
            std::memcpy(d, s, rowBytes);
            continue;
        }
        kit::FlattenOverWhite(s, d, layout.width);
    }
    return NO_ERROR;
}

// Decodes a still picture into `bmp` (24 or 32 bits, already created at its size).
APIRET DecodeInto(const Layout &layout, kit::BitmapBuilder &bmp) {
    const int bpp = bmp.bits() == 32 ? 4 : 3;
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return IFH_ERR_INTERNAL;
    // libwebp's own worker thread (in-loop filtering beside the decoding; the pels are the
    // same) pays from about a megapixel on: with a core free, a 4000x3000 lossy picture decodes
    // in 0.6-0.9 of the time (bench/), while a small picture would only pay the thread's start.
    config.options.use_threads = uint64_t{layout.width} * layout.height >= kThreadedPels ? 1 : 0;
    WebPDecBuffer &out = config.output;
    out.colorspace = bpp == 4 ? MODE_BGRA : MODE_BGR;
    out.is_external_memory = 1;
    // Top row of the picture, rows going down: a negative stride over bottom-up rows.
    out.u.RGBA.rgba = bmp.RowFromTop(0);
    out.u.RGBA.stride = -static_cast<int>(bmp.stride());
    out.u.RGBA.size = bmp.stride() * (layout.height - 1) + size_t{layout.width} * bpp;
    // The bitstream's header must agree with the layout the buffer was sized for.
    WebPBitstreamFeatures features;
    if (APIRET rc = StatusCode(WebPGetFeatures(layout.frame, layout.frameSize, &features))) return rc;
    if (static_cast<uint32_t>(features.width) != layout.width ||
        static_cast<uint32_t>(features.height) != layout.height)
        return IFH_ERR_CORRUPT;
    APIRET rc = StatusCode(WebPDecode(layout.frame, layout.frameSize, &config));
    WebPFreeDecBuffer(&out);
    return rc;
}

// Alpha composited over white, row by row from a 32-bit bitmap into a 24-bit one.
void FlattenOverWhite(kit::BitmapBuilder &src, kit::BitmapBuilder &dst) {
    for (uint32_t y = 0; y < src.height(); ++y) kit::FlattenOverWhite(src.RowFromBottom(y), dst.RowFromBottom(y), src.width());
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

APIRET Inspect(HGSI stream, bool all, uint32_t index, WebpFile *file, Layout *layout) {
    if (APIRET rc = ReadFile(stream, all, file)) return rc;
    layout->index = index;
    WebPBitstreamFeatures features;
    VP8StatusCode status = WebPGetFeatures(file->bytes.data(), file->bytes.size(), &features);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA && !all) {
        kit::StreamReader(stream).Seek(file->start);
        return Inspect(stream, true, index, file, layout);
    }
    if (APIRET rc = StatusCode(status)) return rc;
    // A VP8X file cut short still gives its size, but alpha that only an ALPH chunk or a
    // lossless header past the cut shows would be missed: such a file is read whole, so that
    // the information call reports the bit count the load gives.
    if (!all && !features.has_alpha && file->bytes.size() >= 4096 &&
        std::memcmp(file->bytes.data() + 12, "VP8X", 4) == 0) {
        kit::StreamReader(stream).Seek(file->start);
        return Inspect(stream, true, index, file, layout);
    }
    if (features.has_animation) {
        if (!all) {
            kit::StreamReader(stream).Seek(file->start);
            return Inspect(stream, true, index, file, layout);
        }
        layout->animated = true;
        if (APIRET rc = AnimationLayout(*file, layout)) return rc;
    } else {
        layout->width = static_cast<uint32_t>(features.width);
        layout->height = static_cast<uint32_t>(features.height);
        layout->bits = features.has_alpha ? 32 : 24;
        if (index != 0) return IFH_ERR_BAD_PARAM;
        layout->frame = file->bytes.data();
        layout->frameSize = file->bytes.size();
    }
    return NO_ERROR;
}

APIRET Decode(const WebpFile &file, const Layout &layout, uint32_t bits, kit::BitmapBuilder *out) {
    if (!bits) bits = layout.bits;
    if (layout.animated) {
        if (APIRET rc = out->Create(layout.width, layout.height, bits)) return rc;
        return DecodeAnimation(file, layout, *out);
    }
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

Metadata ReadMetadata(const WebpFile &file) {
    Metadata meta;
    if (file.bytes.size() < 16 || std::memcmp(file.bytes.data() + 12, "VP8X", 4) != 0) return meta;
    Demuxer d(file, false);
    if (!d.demux) return meta;
    WebPChunkIterator chunk;
    const struct {
        const char *fourcc;
        std::vector<uint8_t> *blob;
        size_t limit;
    } kinds[] = {{"ICCP", &meta.icc, GPI_META_MAX_ICC},
                 {"EXIF", &meta.exif, GPI_META_MAX_EXIF},
                 {"XMP ", &meta.xmp, GPI_META_MAX_XMP}};
    for (const auto &k : kinds) {
        if (!WebPDemuxGetChunk(d.demux, k.fourcc, 1, &chunk)) continue;
        std::span<const uint8_t> bytes(chunk.chunk.bytes, chunk.chunk.size);
        WebPDemuxReleaseChunkIterator(&chunk);
        // Some writers keep JPEG's prefix before the TIFF header.
        if (k.blob == &meta.exif && bytes.size() >= 6 && std::memcmp(bytes.data(), "Exif\0\0", 6) == 0)
            bytes = bytes.subspan(6);
        if (!bytes.empty() && bytes.size() <= k.limit) k.blob->assign(bytes.begin(), bytes.end());
    }
    return meta;
}

}  // namespace pxl::webp
