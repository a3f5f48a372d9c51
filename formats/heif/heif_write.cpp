// HEIF/AVIF writing over libheif (heif_write.h).
#include "heif_write.h"
#include "heif_read.h"

#include <libheif/heif.h>

#include <memory>

namespace pxl::heif {
namespace {

constexpr uint32_t kDefaultQuality = 75;
// MakeImage gives libheif this depth and scales by 4095, the largest 12-bit value, so the two have
// to change together.
constexpr uint32_t kDeepBits = 12;

struct EncoderFree {
    void operator()(heif_encoder *e) const { heif_encoder_release(e); }
};
struct OptionsFree {
    void operator()(heif_encoding_options *o) const { heif_encoding_options_free(o); }
};
struct NclxFree {
    void operator()(heif_color_profile_nclx *n) const { heif_nclx_color_profile_free(n); }
};

// Reads the alpha bytes from the top row down and stops at the first pel that is not fully opaque.
// The pel sizes hold only for 32 and 64 bits, which MakeImage checks before calling. In a 64-bit
// pel both bytes of the alpha word must be 0xFF, so 0xFFFE already counts as translucent.
bool AnyTranslucent(const kit::BitmapView &view) {
    const size_t bytes = view.bits == 64 ? 2 : 1;
    const size_t pel = view.bits == 64 ? 8 : 4;
    for (uint32_t y = 0; y < view.height; ++y) {
        const uint8_t *row = view.RowFromTop(y);
        for (uint32_t x = 0; x < view.width; ++x) {
            const uint8_t *a = row + x * pel + 3 * bytes;
            if (a[0] != 0xFF || (bytes == 2 && a[1] != 0xFF)) return true;
        }
    }
    return false;
}

// The bitmap's pels as a libheif image: interleaved RGB(A), 8 bits, or 10 bits a sample in
// little-endian words for deep bitmaps (v12 = v16 * 4095 / 65535, rounded).
APIRET MakeImage(const kit::BitmapView &view, ImagePtr *out) {
    const bool deep = view.bits >= 48;
    // A bitmap whose alpha is opaque throughout is stored without an alpha channel. The chroma,
    // the channel count and the step through the plane all follow this flag and must agree.
    const bool alpha = (view.bits == 32 || view.bits == 64) && AnyTranslucent(view);
    const heif_chroma chroma = deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                    : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    heif_image *raw = nullptr;
    if (APIRET rc = ErrorCode(heif_image_create(int(view.width), int(view.height), heif_colorspace_RGB, chroma, &raw)))
        return rc;
    // The image is owned before the plane is added, so an error return from here on still releases
    // it.
    out->reset(raw);
    if (APIRET rc = ErrorCode(heif_image_add_plane(raw, heif_channel_interleaved, int(view.width), int(view.height),
                                                   deep ? int(kDeepBits) : 8)))
        return rc;
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
    if (!plane) return IFH_ERR_NO_MEMORY;
    const uint32_t channels = alpha ? 4 : 3;
    for (uint32_t y = 0; y < view.height; ++y) {
        const uint8_t *s = view.RowFromTop(y);
        // Each row starts from libheif's own stride, which may be larger than the pels need;
        // running d on from the previous row would skew the picture.
        uint8_t *d = plane + size_t(y) * size_t(stride);
        for (uint32_t x = 0; x < view.width; ++x) {
            if (deep) {
                const uint8_t *p = s + size_t(x) * (view.bits / 8);
                // Deep pels lie in memory as blue, green, red, alpha, while libheif wants red
                // first; entry c names the source word for output channel c.
                const uint32_t order[4] = {2, 1, 0, 3};
                for (uint32_t c = 0; c < channels; ++c) {
                    const uint32_t v = kit::Le16(p + 2 * order[c]);
                    // Adding 32767, half the divisor, rounds to nearest: 65535 gives 4095, 32768
                    // gives 2048, 8 gives 0 and 9 gives 1. The largest product, 65535 * 4095,
                    // still fits in 32 bits.
                    const uint16_t v12 = static_cast<uint16_t>((v * 4095u + 32767u) / 65535u);
                    d[2 * c] = uint8_t(v12), d[2 * c + 1] = uint8_t(v12 >> 8);
                }
                d += 2 * channels;
                continue;
            }
            kit::PelToRgba(view, s, x, d, alpha);
            d += channels;
        }
    }
    return NO_ERROR;
}

// Carries the stream through libheif's C callback and brings the exact handler code back, which a
// heif_error has no field for.
struct WriteState {
    kit::StreamWriter out;
    APIRET rc = NO_ERROR;
};

// Called by heif_context_write with the state Save passed. The messages are string literals
// because libheif receives only a pointer, which has to outlive this call.
heif_error WriteOut(heif_context *, const void *data, size_t size, void *userdata) {
    auto *state = static_cast<WriteState *>(userdata);
    state->rc = state->out.Write(data, size);
    if (state->rc) return {heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, "stream write failed"};
    return {heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

// Works in a fixed order: parameters and encoder support, pels into an image, metadata gathered,
// encoder and options set up, image encoded, EXIF and XMP attached, and last the stream written. A
// failure before that last step therefore puts nothing in the stream.
APIRET Save(const SaveImageBlock &block) {
    // Unknown bits are refused rather than ignored, so a new save flag has to be added to this
    // mask as well.
    if (block.saveParam2 & ~ULONG(IFH_SAVE_LOSSLESS | IFH_SAVE_STRIP | kSaveHevc)) return IFH_ERR_BAD_PARAM;
    // 0 passes because it stands for the default quality; the lossless path does not use the value
    // at all.
    if (block.saveParam1 > 100) return IFH_ERR_BAD_PARAM;
    const bool avif = !(block.saveParam2 & kSaveHevc);
    const bool lossless = block.saveParam2 & IFH_SAVE_LOSSLESS;
    const heif_compression_format format = avif ? heif_compression_AV1 : heif_compression_HEVC;
    if (!heif_have_encoder_for_format(format)) return IFH_ERR_UNSUPPORTED;
    if (lossless && !avif) return IFH_ERR_UNSUPPORTED;
    kit::BitmapView view;
    if (APIRET rc = kit::ViewBitmap(block.bitmap, &view)) return rc;
    // Checked before MakeImage, so a bitmap over the limit is refused without allocating a second
    // copy of its pels.
    if (view.width > kTable.limits.maxSide || view.height > kTable.limits.maxSide) return IFH_ERR_TOO_LARGE;

    ImagePtr image;
    if (APIRET rc = MakeImage(view, &image)) return rc;
    std::vector<uint8_t> exif, xmp;
    uint32_t orientation = kit::QueryOrientation(block.bitmap);
    if (!(block.saveParam2 & IFH_SAVE_STRIP)) {
        const std::vector<uint8_t> icc = kit::QueryMeta(block.bitmap, GPI_META_ICC);
        if (!icc.empty())
            heif_image_set_raw_color_profile(image.get(), "prof", icc.data(), icc.size());
        exif = kit::QueryMeta(block.bitmap, GPI_META_EXIF);
        // The file's irot/imir carry the orientation; the EXIF block says the rows are upright
        // once they are applied.
        if (!exif.empty()) kit::SetExifOrientation(exif, 1);
        xmp = kit::QueryMeta(block.bitmap, GPI_META_XMP);
    } else {
        orientation = 1;
    }

    ContextPtr ctx(heif_context_alloc());
    if (!ctx) return IFH_ERR_NO_MEMORY;
    heif_encoder *rawEncoder = nullptr;
    // There is no input file to be damaged here, so a corrupt code from libheif is reported as a
    // missing encoder would be.
    if (APIRET rc = ErrorCode(heif_context_get_encoder_for_format(ctx.get(), format, &rawEncoder)))
        return rc == IFH_ERR_UNSUPPORTED || rc == IFH_ERR_CORRUPT ? IFH_ERR_UNSUPPORTED : rc;
    std::unique_ptr<heif_encoder, EncoderFree> encoder(rawEncoder);
    std::unique_ptr<heif_encoding_options, OptionsFree> options(heif_encoding_options_alloc());
    if (!options) return IFH_ERR_NO_MEMORY;
    // The options hold only a plain pointer to this profile. It is declared outside the branch so
    // that it lives until the encode call has used it.
    std::unique_ptr<heif_color_profile_nclx, NclxFree> nclx;
    if (lossless) {
        if (APIRET rc = ErrorCode(heif_encoder_set_lossless(encoder.get(), 1))) return rc;
        // The identity matrix below puts colour samples in all three planes, so subsampling two of
        // them would lose pels; 4:4:4 keeps every sample.
        heif_encoder_set_parameter_string(encoder.get(), "chroma", "444");
        nclx.reset(heif_nclx_color_profile_alloc());
        if (!nclx) return IFH_ERR_NO_MEMORY;
        // With the identity matrix the planes carry green, blue and red themselves, which avoids
        // the rounding of a YCbCr conversion. Full range matters as well: limited range would
        // squeeze 256 levels of an 8-bit sample into the 220 from 16 to 235.
        nclx->matrix_coefficients = heif_matrix_coefficients_RGB_GBR;
        nclx->color_primaries = heif_color_primaries_ITU_R_BT_709_5;
        nclx->transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
        nclx->full_range_flag = 1;
        options->output_nclx_profile = nclx.get();
        // libheif converts the pels to YCbCr by the image's own colour description.
        if (APIRET rc = ErrorCode(heif_image_set_nclx_color_profile(image.get(), nclx.get()))) return rc;
        // An ICC profile goes beside the identity matrix, which the decode needs.
        options->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
    } else {
        const int quality = block.saveParam1 ? int(block.saveParam1) : int(kDefaultQuality);
        if (APIRET rc = ErrorCode(heif_encoder_set_lossy_quality(encoder.get(), quality))) return rc;
    }
    // The version test keeps the write within the structure the libheif in use knows, and the
    // range test keeps the cast to a defined orientation. Otherwise the option stays as libheif
    // allocated it.
    if (options->version >= 5 && orientation >= 1 && orientation <= 8)
        options->image_orientation = static_cast<heif_orientation>(orientation);

    heif_image_handle *rawHandle = nullptr;
    if (APIRET rc = ErrorCode(heif_context_encode_image(ctx.get(), image.get(), encoder.get(), options.get(), &rawHandle)))
        return rc == IFH_ERR_CORRUPT ? IFH_ERR_INTERNAL : rc;
    HandlePtr handle(rawHandle);
    // Metadata is attached to an image item, so it needs the handle the encode returned, and it
    // must be added before the context is written.
    if (!exif.empty()) heif_context_add_exif_metadata(ctx.get(), handle.get(), exif.data(), int(exif.size()));
    if (!xmp.empty()) heif_context_add_XMP_metadata(ctx.get(), handle.get(), xmp.data(), int(xmp.size()));

    WriteState state{kit::StreamWriter(block.stream)};
    heif_writer writer{1, WriteOut};
    const heif_error written = heif_context_write(ctx.get(), &writer, &state);
    // The stream's own code comes first, since libheif's error would only say that writing failed;
    // any other failure of the write becomes IFH_ERR_IO.
    if (state.rc) return state.rc;
    return written.code == heif_error_Ok ? NO_ERROR : IFH_ERR_IO;
}

}  // namespace pxl::heif
