// pxlwebp.dll: the "WebP" handler. Lossy, lossless and alpha images through libwebp; of an
// animation only the first frame is served (placed on its canvas), and the image count is 1.
//
// Decoding writes straight into the bitmap: libwebp's external-memory output (MODE_BGR or
// MODE_BGRA, the engine's pel order) starts at the top picture row with a negative stride, so
// the bottom-up rows fill in place.
#include "handler_kit.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace pxl::webp {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kFlavors =
    "caps=load,info,save,prop,alpha;mime=image/webp;"
    "desc=WebP: lossy, lossless and alpha; of an animation the first frame"sv;

constexpr kit::HandlerDesc kHandlers[] = {
    {"WebP"sv, "WEBP"sv, "RIFF"sv, kFlavors, 0, 0, 1},
};

constexpr std::string_view kSaveOptions =
    "saveParam1: quality 1-100 for lossy output (0: 80), or the effort of lossless output; "
    "saveParam2: 0x0002 lossless (pels kept exactly, also under transparent alpha). "
    "Alpha of a 32-bit bitmap is saved; 1/4/8-bit bitmaps are expanded through their palette."sv;

constexpr int kDefaultQuality = 80;

// Frames of at least this many pels decode with libwebp's worker thread.
constexpr uint64_t kThreadedPels = uint64_t{1} << 20;

// The largest file read into memory: no bitstream for a picture the engine can hold (at most
// 16383 x 16383) needs more than the engine's cap.
constexpr uint64_t kMaxFileBytes = uint64_t{GPI_MAX_BITMAP_BYTES} + 65536;

// The whole RIFF file in memory (libwebp decodes from one buffer) and where it started.
struct WebpFile {
    uint64_t start = 0;
    std::vector<uint8_t> bytes;
};

// Reads the RIFF header at the stream's position. Declines (position restored) unless "RIFF"
// and, at offset 8, "WEBP" are there. `all` reads the whole file, else only enough for the
// features (libwebp finds them in the first chunk headers).
APIRET ReadFile(HGSI stream, bool all, WebpFile *file) {
    kit::StreamReader in(stream);
    if (APIRET rc = in.Tell(&file->start)) return rc;
    uint8_t head[12];
    size_t got = 0;
    if (APIRET rc = in.ReadSome(head, sizeof head, &got)) return rc;
    if (got < sizeof head || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBP", 4) != 0) {
        in.Seek(file->start);
        return PXL_ERR_UNKNOWN_FORMAT;
    }
    uint64_t size = 0;
    if (APIRET rc = in.Size(&size)) return rc;
    const uint64_t remaining = size > file->start ? size - file->start : 0;
    // RIFF size counts from offset 8; what the stream lacks of it shows as truncation later.
    uint64_t total = std::min<uint64_t>(uint64_t{kit::Le32(head + 4)} + 8, remaining);
    if (all && total > kMaxFileBytes) return IFH_ERR_TOO_LARGE;
    if (!all) total = std::min<uint64_t>(total, 4096);
    total = std::max<uint64_t>(total, sizeof head);
    file->bytes.assign(head, head + sizeof head);
    file->bytes.resize(static_cast<size_t>(total));
    if (APIRET rc = in.ReadSome(file->bytes.data() + sizeof head, file->bytes.size() - sizeof head, &got))
        return rc;
    return got == file->bytes.size() - sizeof head ? NO_ERROR : IFH_ERR_IO;  // the stream shrank
}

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

// What a load of the stream gives: the canvas, and the frame placed on it.
struct Layout {
    uint32_t width = 0, height = 0;  // the picture (canvas of an animation)
    uint32_t bits = 24;              // natural: 32 when alpha can show
    bool animated = false;
    uint32_t frameX = 0, frameY = 0, frameWidth = 0, frameHeight = 0;
    const uint8_t *frame = nullptr;  // the bitstream to decode (into the bytes read)
    size_t frameSize = 0;
};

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

// Reads what a load or an info needs, decoding no pels and at any size the headers give (the
// cap is the load's). A load (`all`) keeps the whole file in `file`.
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

APIRET Load(LoadImageBlock *block) {
    kit::LoadRequest req;
    if (APIRET rc = kit::ParseLoadRequest(block, &req)) return rc;
    if (!block->pBitmap) return IFH_ERR_NULL_POINTER;
    WebpFile file;
    Layout layout;
    if (APIRET rc = Inspect(block->stream, true, &file, &layout)) return rc;
    if (req.index != 0) return IFH_ERR_BAD_PARAM;
    // The canvas may be decoded in 32 bits whatever is asked: the cap is met before any pel.
    if (APIRET rc = kit::CheckDimensions(layout.width, layout.height, 32)) return rc;
    const uint32_t bits = req.wantBits ? req.wantBits : layout.bits;

    kit::BitmapBuilder bmp;
    if (bits == 24 && layout.bits == 32) {
        kit::BitmapBuilder full;
        if (APIRET rc = full.Create(layout.width, layout.height, 32)) return rc;
        if (APIRET rc = DecodeInto(layout, full)) return rc;
        if (APIRET rc = bmp.Create(layout.width, layout.height, 24)) return rc;
        FlattenOverWhite(full, bmp);
    } else {
        if (APIRET rc = bmp.Create(layout.width, layout.height, bits)) return rc;
        if (APIRET rc = DecodeInto(layout, bmp)) return rc;
    }
    *block->pBitmap = bmp.Release();
    return NO_ERROR;
}

APIRET Info(HGSI stream, USHORT index, PVOID pInfo) {
    if (!pInfo) return IFH_ERR_NULL_POINTER;
    WebpFile file;
    Layout layout;
    APIRET rc = Inspect(stream, false, &file, &layout);
    if (rc == PXL_ERR_UNKNOWN_FORMAT) return rc;
    kit::StreamReader(stream).Seek(file.start);
    if (rc) return rc;
    if (index != 0) return IFH_ERR_BAD_PARAM;
    return kit::WriteInfoHeader(pInfo, layout.width, layout.height, layout.bits, 0);
}

// ---- Save ------------------------------------------------------------------------------

struct WriteContext {
    kit::StreamWriter out;
    bool failed = false;
};

int WriteToStream(const uint8_t *data, size_t size, const WebPPicture *picture) {
    auto *ctx = static_cast<WriteContext *>(picture->custom_ptr);
    if (ctx->out.Write(data, size) != NO_ERROR) {
        ctx->failed = true;
        return 0;
    }
    return 1;
}

// A picture that frees itself.
struct Picture {
    WebPPicture pic;
    Picture() { WebPPictureInit(&pic); }
    ~Picture() { WebPPictureFree(&pic); }
    Picture(const Picture &) = delete;
    Picture &operator=(const Picture &) = delete;
};

// Fills the picture's ARGB rows (top-down) from any bitmap the engine holds.
void FillArgb(const kit::BitmapView &view, WebPPicture &pic) {
    for (uint32_t y = 0; y < view.height; ++y) {
        const uint8_t *s = view.RowFromTop(y);
        uint32_t *d = pic.argb + size_t(y) * pic.argb_stride;
        for (uint32_t x = 0; x < view.width; ++x) {
            uint32_t b = 0, g = 0, r = 0, a = 255;
            if (view.bits == 32) {
                b = s[4 * x], g = s[4 * x + 1], r = s[4 * x + 2], a = s[4 * x + 3];
            } else if (view.bits == 24) {
                b = s[3 * x], g = s[3 * x + 1], r = s[3 * x + 2];
            } else {
                const uint32_t perByte = 8 / view.bits;
                const uint32_t shift = 8 - view.bits * (x % perByte + 1);
                const uint32_t index = (s[x / perByte] >> shift) & ((1u << view.bits) - 1);
                if (index < view.palette.size()) {
                    const RGB2 &c = view.palette[index];
                    b = c.bBlue, g = c.bGreen, r = c.bRed;
                }
            }
            d[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
}

APIRET EncodeCode(WebPEncodingError error) {
    switch (error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return IFH_ERR_NO_MEMORY;
    case VP8_ENC_ERROR_BAD_DIMENSION:
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_FILE_TOO_BIG: return IFH_ERR_TOO_LARGE;
    case VP8_ENC_ERROR_BAD_WRITE: return IFH_ERR_IO;
    default: return IFH_ERR_INTERNAL;
    }
}

APIRET Save(SaveImageBlock *block) {
    if (!block) return IFH_ERR_NULL_POINTER;
    const unsigned quality = block->saveParam1;
    if (quality > 100) return IFH_ERR_BAD_PARAM;
    if (block->saveParam2 & ~ULONG{IFH_SAVE_LOSSLESS}) return IFH_ERR_BAD_PARAM;
    const bool lossless = (block->saveParam2 & IFH_SAVE_LOSSLESS) != 0;
    kit::BitmapView view;
    if (APIRET rc = kit::ViewBitmap(block->bitmap, &view)) return rc;
    if (view.width > WEBP_MAX_DIMENSION || view.height > WEBP_MAX_DIMENSION) return IFH_ERR_TOO_LARGE;

    WebPConfig config;
    if (!WebPConfigInit(&config)) return IFH_ERR_INTERNAL;
    config.quality = static_cast<float>(quality ? quality : (lossless ? 75 : kDefaultQuality));
    if (lossless) {
        config.lossless = 1;
        config.exact = 1;
    }
    if (!WebPValidateConfig(&config)) return IFH_ERR_BAD_PARAM;

    Picture picture;
    WebPPicture &pic = picture.pic;
    pic.use_argb = 1;
    pic.width = static_cast<int>(view.width);
    pic.height = static_cast<int>(view.height);
    if (!WebPPictureAlloc(&pic)) return IFH_ERR_NO_MEMORY;
    FillArgb(view, pic);

    WriteContext ctx{kit::StreamWriter(block->stream)};
    pic.writer = WriteToStream;
    pic.custom_ptr = &ctx;
    if (!WebPEncode(&config, &pic)) return ctx.failed ? IFH_ERR_IO : EncodeCode(pic.error_code);
    return NO_ERROR;
}

// ---- Properties ------------------------------------------------------------------------

APIRET Prop(PXLPARAM p1, USHORT property, PXLPARAM buffer, PXLPARAM size) {
    switch (property) {
    case IFH_PROP_CAPS:
        return kit::WriteUlong(buffer, size,
                               IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_ALPHA);
    case IFH_PROP_SAVE_OPTIONS: return kit::WriteText(buffer, size, kSaveOptions);
    case IFH_PROP_IMAGE_COUNT: {
        WebpFile file;
        APIRET rc = ReadFile(static_cast<HGSI>(p1), false, &file);
        if (rc) return rc;
        kit::StreamReader(static_cast<HGSI>(p1)).Seek(file.start);
        return kit::WriteUlong(buffer, size, 1);
    }
    case IFH_PROP_COMMENT: {
        // The format carries no comment; the stream is still checked to be ours.
        WebpFile file;
        APIRET rc = ReadFile(static_cast<HGSI>(p1), false, &file);
        if (rc) return rc;
        kit::StreamReader(static_cast<HGSI>(p1)).Seek(file.start);
        return IFH_ERR_UNSUPPORTED;
    }
    default: return IFH_ERR_BAD_PARAM;
    }
}


// WebP has no palette: the table is empty once the stream is known to hold a WebP file.
APIRET ColorTable(LoadImageBlock *block, PVOID pColorTable) {
    if (!block || !pColorTable) return IFH_ERR_NULL_POINTER;
    WebpFile file;
    if (APIRET rc = ReadFile(block->stream, false, &file)) return rc;
    kit::StreamReader(block->stream).Seek(file.start);
    return kit::WriteColorTable(pColorTable, {});
}

}  // namespace
}  // namespace pxl::webp

PXL_IFH_ENTRY_POINTS(pxl::webp)
