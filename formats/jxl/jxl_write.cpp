// JPEG XL writing over libjxl (jxl_write.h).
#include "jxl_write.h"

#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

#include <cmath>
#include <memory>

namespace pxl::jxl {
namespace {

// Used when saveParam1 is 0, which stands for no quality given.
constexpr uint32_t kDefaultQuality = 90;

struct EncoderFree {
    void operator()(JxlEncoder *e) const { JxlEncoderDestroy(e); }
};
struct RunnerFree {
    void operator()(void *r) const { JxlThreadParallelRunnerDestroy(r); }
};

// The bitmap's pels top-down as libjxl takes them: RGB(A), 8-bit, or 16-bit little-endian.
std::vector<uint8_t> Interleaved(const kit::BitmapView &view, uint32_t channels, bool wide) {
    // The size is worked out in size_t from the first factor on, and the rows follow each other
    // without padding, as the pixel format in Save states.
    std::vector<uint8_t> out(size_t(view.width) * view.height * channels * (wide ? 2 : 1));
    uint8_t *d = out.data();
    for (uint32_t y = 0; y < view.height; ++y) {
        const uint8_t *s = view.RowFromTop(y);
        for (uint32_t x = 0; x < view.width; ++x) {
            if (wide) {
                const uint8_t *p = s + size_t(x) * (view.bits / 8);
                // Bitmap words lie blue, green, red, alpha. Output channel 0 (red) takes word 2,
                // which is bytes 4 and 5 of the pel; the byte order within a word is kept.
                const uint32_t order[4] = {2, 1, 0, 3};
                for (uint32_t c = 0; c < channels; ++c) d[2 * c] = p[2 * order[c]], d[2 * c + 1] = p[2 * order[c] + 1];
                d += 2 * channels;
                continue;
            }
            kit::PelToRgba(view, s, x, d, channels == 4);
            d += channels;
        }
    }
    return out;
}

APIRET Check(JxlEncoderStatus status) { return status == JXL_ENC_SUCCESS ? NO_ERROR : IFH_ERR_INTERNAL; }

}  // namespace

// Maps quality to libjxl's distance, where smaller is better. 90 gives 0.1 + 10 * 0.09 = 1.0 and
// 30 gives 6.4. Below that the curve steepens: 20 gives 6.4 + 2.5^2 / 6.25 = 7.4. Even 100 stays
// at 0.1, so lossless output comes only from its own flag.
float DistanceFromQuality(uint32_t quality) {
    if (quality >= 100) return 0.1f;
    if (quality >= 30) return 0.1f + float(100 - quality) * 0.09f;
    return 6.4f + std::pow(2.5f, (30.0f - float(quality)) / 5.0f) / 6.25f;
}

APIRET Save(const SaveImageBlock &block) {
    // Unknown flag bits are refused rather than ignored.
    if (block.saveParam2 & ~ULONG(IFH_SAVE_LOSSLESS | IFH_SAVE_STRIP)) return IFH_ERR_BAD_PARAM;
    if (block.saveParam1 > 100) return IFH_ERR_BAD_PARAM;
    const bool lossless = block.saveParam2 & IFH_SAVE_LOSSLESS;
    kit::BitmapView view;
    if (APIRET rc = kit::ViewBitmap(block.bitmap, &view)) return rc;
    const bool wide = view.bits >= 48;
    const bool alpha = view.bits == 32 || view.bits == 64;
    const uint32_t channels = alpha ? 4 : 3;

    // Stripping leaves all three empty, and the steps below then pass over the profile and the
    // boxes.
    std::vector<uint8_t> icc, exif, xmp;
    if (!(block.saveParam2 & IFH_SAVE_STRIP)) {
        icc = kit::QueryMeta(block.bitmap, GPI_META_ICC);
        // The header carries the orientation; the EXIF block says the rows are upright once
        // it is applied.
        exif = kit::QueryMeta(block.bitmap, GPI_META_EXIF);
        if (!exif.empty()) kit::SetExifOrientation(exif, 1);
        xmp = kit::QueryMeta(block.bitmap, GPI_META_XMP);
    }

    std::unique_ptr<JxlEncoder, EncoderFree> enc(JxlEncoderCreate(nullptr));
    if (!enc) return IFH_ERR_NO_MEMORY;
    std::unique_ptr<void, RunnerFree> runner(
        JxlThreadParallelRunnerCreate(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads()));
    if (runner) JxlEncoderSetParallelRunner(enc.get(), JxlThreadParallelRunner, runner.get());

    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = view.width, info.ysize = view.height;
    info.bits_per_sample = wide ? 16 : 8;
    // Colour is written as three channels for every bitmap, to match the RGB(A) that Interleaved
    // produces. Alpha is declared as an extra channel although it travels in the same buffer.
    info.num_color_channels = 3;
    info.num_extra_channels = alpha ? 1 : 0;
    info.alpha_bits = alpha ? info.bits_per_sample : 0;
    // Lossless coding has to stay in the original colour space; the conversion to libjxl's
    // internal one would not give the exact pels back.
    info.uses_original_profile = lossless ? JXL_TRUE : JXL_FALSE;
    // The file states the bitmap's orientation; the pels are written as stored.
    const uint32_t orientation = (block.saveParam2 & IFH_SAVE_STRIP) ? 1 : kit::QueryOrientation(block.bitmap);
    // Values outside 1 to 8, such as 0, count as upright.
    info.orientation = static_cast<JxlOrientation>(orientation >= 1 && orientation <= 8 ? orientation : 1);
    if (APIRET rc = Check(JxlEncoderSetBasicInfo(enc.get(), &info))) return rc;
    bool iccSet = false;
    // A profile libjxl rejects does not fail the save: the colours are then declared as sRGB.
    if (!icc.empty()) iccSet = JxlEncoderSetICCProfile(enc.get(), icc.data(), icc.size()) == JXL_ENC_SUCCESS;
    if (!iccSet) {
        JxlColorEncoding srgb;
        JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
        if (APIRET rc = Check(JxlEncoderSetColorEncoding(enc.get(), &srgb))) return rc;
    }
    // Only EXIF and XMP need the box container. An ICC profile travels inside the codestream, so a
    // file with nothing else stays bare.
    if (!exif.empty() || !xmp.empty()) {
        // Boxes must be switched on before the first one is added and before any output is drawn.
        if (APIRET rc = Check(JxlEncoderUseBoxes(enc.get()))) return rc;
        if (!exif.empty()) {
            // The Exif box begins with the offset of the TIFF header after it: 0.
            std::vector<uint8_t> boxed(4, 0);
            boxed.insert(boxed.end(), exif.begin(), exif.end());
            if (APIRET rc = Check(JxlEncoderAddBox(enc.get(), "Exif", boxed.data(), boxed.size(), JXL_FALSE))) return rc;
        }
        if (!xmp.empty())
            if (APIRET rc = Check(JxlEncoderAddBox(enc.get(), "xml ", xmp.data(), xmp.size(), JXL_FALSE))) return rc;
        JxlEncoderCloseBoxes(enc.get());
    }

    JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
    if (!settings) return IFH_ERR_NO_MEMORY;
    if (lossless) {
        if (APIRET rc = Check(JxlEncoderSetFrameLossless(settings, JXL_TRUE))) return rc;
    } else {
        const uint32_t quality = block.saveParam1 ? block.saveParam1 : kDefaultQuality;
        if (APIRET rc = Check(JxlEncoderSetFrameDistance(settings, DistanceFromQuality(quality)))) return rc;
    }
    const std::vector<uint8_t> pels = Interleaved(view, channels, wide);
    const JxlPixelFormat format{channels, wide ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_LITTLE_ENDIAN, 0};
    if (APIRET rc = Check(JxlEncoderAddImageFrame(settings, &format, pels.data(), pels.size()))) return rc;
    // Tells libjxl that no more frames follow; without it the loop below could not reach
    // JXL_ENC_SUCCESS.
    JxlEncoderCloseInput(enc.get());

    kit::StreamWriter out(block.stream);
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        uint8_t *next = buffer.data();
        size_t avail = buffer.size();
        // libjxl advances `next` and lowers `avail` by what it wrote: 1536 left of 65536 means
        // 64000 bytes to pass on.
        const JxlEncoderStatus st = JxlEncoderProcessOutput(enc.get(), &next, &avail);
        // Written before the status is looked at, because the final call can return both
        // JXL_ENC_SUCCESS and the last bytes. If a later call fails, the earlier output has
        // already gone to `out`.
        if (APIRET rc = out.Write(buffer.data(), buffer.size() - avail)) return rc;
        if (st == JXL_ENC_SUCCESS) return NO_ERROR;
        if (st != JXL_ENC_NEED_MORE_OUTPUT) return JxlEncoderGetError(enc.get()) == JXL_ENC_ERR_OOM ? IFH_ERR_NO_MEMORY : IFH_ERR_INTERNAL;
    }
}

}  // namespace pxl::jxl
