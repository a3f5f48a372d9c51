// pxlwebp.dll's writer: lossy or lossless WebP through libwebp, alpha kept.
#include "webp_encode.h"

#include <webp/encode.h>

#include <cstddef>
#include <cstdint>

namespace pxl::webp {
namespace {

constexpr int kDefaultQuality = 80;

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

}  // namespace

APIRET Encode(HGSI stream, HBITMAP bitmap, USHORT saveParam1, ULONG saveParam2) {
    const unsigned quality = saveParam1;
    if (quality > 100) return IFH_ERR_BAD_PARAM;
    if (saveParam2 & ~ULONG{IFH_SAVE_LOSSLESS}) return IFH_ERR_BAD_PARAM;
    const bool lossless = (saveParam2 & IFH_SAVE_LOSSLESS) != 0;
    kit::BitmapView view;
    if (APIRET rc = kit::ViewBitmap(bitmap, &view)) return rc;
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

    WriteContext ctx{kit::StreamWriter(stream)};
    pic.writer = WriteToStream;
    pic.custom_ptr = &ctx;
    if (!WebPEncode(&config, &pic)) return ctx.failed ? IFH_ERR_IO : EncodeCode(pic.error_code);
    return NO_ERROR;
}

}  // namespace pxl::webp
