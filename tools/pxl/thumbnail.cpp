// pxl thumbnail IN OUT --size N: the freedesktop thumbnailer's work (Exec "%i %o %s"). The
// picture is loaded, turned upright from its EXIF orientation, scaled to fit N x N with
// pixman's separable convolution filter (a box reconstruction and a Lanczos-3 sampling kernel
// as wide as the reduction; a reduction of more than four times first averages areas by a whole
// factor), never enlarged, and written as PNG.
#include "tool.h"

#include <pixman.h>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

namespace fs = std::filesystem;

namespace pxl::tool {

namespace {

struct PixmanImageFree {
    void operator()(pixman_image_t *image) const { pixman_image_unref(image); }
};
using PixmanImage = std::unique_ptr<pixman_image_t, PixmanImageFree>;

// pixman's a8r8g8b8 is a native-endian word: blue, green, red, alpha in memory here, with the
// colours premultiplied by alpha.
void Premultiply(std::vector<uint8_t> &bgra) {
    for (size_t i = 0; i + 3 < bgra.size(); i += 4) {
        const unsigned a = bgra[i + 3];
        for (int c = 0; c < 3; ++c) bgra[i + c] = static_cast<uint8_t>((bgra[i + c] * a + 127) / 255);
    }
}

void Unpremultiply(std::vector<uint8_t> &bgra) {
    for (size_t i = 0; i + 3 < bgra.size(); i += 4) {
        const unsigned a = bgra[i + 3];
        if (a == 0 || a == 255) continue;
        for (int c = 0; c < 3; ++c)
            bgra[i + c] = static_cast<uint8_t>(std::min<unsigned>(255, (bgra[i + c] * 255 + a / 2) / a));
    }
}

}  // namespace

ThumbSize FitWithin(uint32_t width, uint32_t height, uint32_t size) {
    if (width <= size && height <= size) return {width, height};
    const double scale = double(size) / std::max(width, height);
    auto side = [&](uint32_t v) {
        return std::clamp<uint32_t>(static_cast<uint32_t>(std::lround(v * scale)), 1, size);
    };
    return {side(width), side(height)};
}

namespace {

// Premultiplied pels `from` (its size in `in`) scaled to `to` by pixman's separable convolution
// with a box reconstruction and the `sample` kernel as wide as the reduction; nullopt when
// pixman cannot make the filter.
std::optional<std::vector<uint8_t>> Convolve(std::vector<uint8_t> &from, ThumbSize in, ThumbSize to,
                                             pixman_kernel_t sample) {
    std::vector<uint8_t> out(size_t(to.width) * to.height * 4, 0);
    PixmanImage source(pixman_image_create_bits(PIXMAN_a8r8g8b8, int(in.width), int(in.height),
                                                reinterpret_cast<uint32_t *>(from.data()), int(in.width * 4)));
    PixmanImage target(pixman_image_create_bits(PIXMAN_a8r8g8b8, int(to.width), int(to.height),
                                                reinterpret_cast<uint32_t *>(out.data()), int(to.width * 4)));
    if (!source || !target) return std::nullopt;
    // Target pels map to source pels through the scale; the filter is as wide as it.
    const double sx = double(in.width) / to.width, sy = double(in.height) / to.height;
    pixman_transform_t transform;
    pixman_transform_init_scale(&transform, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
    if (!pixman_image_set_transform(source.get(), &transform)) return std::nullopt;
    int count = 0;
    std::unique_ptr<pixman_fixed_t, decltype(&std::free)> params(
        pixman_filter_create_separable_convolution(&count, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy),
                                                   PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, sample, sample, 4, 4),
        &std::free);
    if (!params ||
        !pixman_image_set_filter(source.get(), PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params.get(), count))
        return std::nullopt;
    // The edges are padded with their own pels, so that no transparency bleeds in.
    pixman_image_set_repeat(source.get(), PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, source.get(), nullptr, target.get(), 0, 0, 0, 0, 0, 0,
                             int(to.width), int(to.height));
    return out;
}

}  // namespace

std::optional<Pixels> Scaled(const Pixels &in, ThumbSize to) {
    if (to.width == in.width && to.height == in.height) return in;
    std::vector<uint8_t> pels = in.bgra;
    Premultiply(pels);
    ThumbSize at{in.width, in.height};
    // A large reduction is made in two steps, as a Lanczos kernel as wide as it costs its
    // width squared a pel: an area average (box kernel) by a whole factor to within twice the
    // size, then the Lanczos-3 step.
    const uint32_t factor = std::min(in.width / to.width, in.height / to.height) / 2;
    if (factor >= 2) {
        const ThumbSize mid{(in.width + factor - 1) / factor, (in.height + factor - 1) / factor};
        auto reduced = Convolve(pels, at, mid, PIXMAN_KERNEL_BOX);
        if (!reduced) return std::nullopt;
        pels = std::move(*reduced);
        at = mid;
    }
    auto scaled = Convolve(pels, at, to, PIXMAN_KERNEL_LANCZOS3);
    if (!scaled) return std::nullopt;
    Unpremultiply(*scaled);
    Pixels out;
    out.width = to.width;
    out.height = to.height;
    out.bgra = std::move(*scaled);
    return out;
}

int RunThumbnail(const ThumbnailArgs &args) {
    const std::string what = "thumbnail: " + args.input;
    std::optional<Handler> png;
    try {
        png = pxl::saverFor("png", pxl::handlers());
    } catch (const Error &e) {
        PrintError("thumbnail", e.code());
        return kExitFailure;
    }
    if (!png) {
        PrintError("thumbnail", "no registered handler saves .png files (see pxl list)");
        return kExitFailure;
    }
    try {
        Image img = pxl::load(args.input);
        Bitmap upright = img.bitmap.orientation() != 1 ? img.bitmap.oriented() : std::move(img.bitmap);
        const Pixels pels = upright.pixels();
        upright = Bitmap{};
        const auto scaled = Scaled(pels, FitWithin(pels.width, pels.height, args.size));
        if (!scaled) {
            PrintError(what, PXL_ERR_NO_MEMORY, "the scaling filter cannot be made");
            return kExitFailure;
        }
        const Bitmap thumb = Bitmap::fromPixels(*scaled, 32);
        Stream out = Stream::growable(args.output.c_str());
        pxl::save(out, thumb, png->id, {0, IFH_SAVE_STRIP}, args.output);
        // Written whole beside the output and renamed over it: a file manager never sees half.
        const fs::path target(args.output);
        std::string error;
        TempFile tmp(target.has_parent_path() ? target.parent_path() : fs::path("."),
                     TempPrefix(target), 0666, &error);
        if (!tmp.ok()) {
            PrintError("thumbnail: " + args.output, error);
            return kExitFailure;
        }
        if (const int err = tmp.Write(out.contents())) {
            PrintError("thumbnail: " + args.output, ERROR_WRITE_FAULT, std::strerror(err));
            return kExitFailure;
        }
        if (const int err = tmp.Publish(target, /*replace=*/true)) {
            PrintError("thumbnail: " + args.output, std::string("cannot rename into place: ") + std::strerror(err));
            return kExitFailure;
        }
    } catch (const Error &e) {
        PrintError(what, e.code());
        return kExitFailure;
    } catch (const std::bad_alloc &) {
        PrintError(what, PXL_ERR_NO_MEMORY);
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace pxl::tool
