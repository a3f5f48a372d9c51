/*
 * Decodes a PNG file to 8-bit RGBA with libpng, whose transforms bring palette, grey and 16-bit
 * pictures to that one layout while the rows are read straight into the output buffer. A libpng
 * error jumps back to a single cleanup point that returns false.
 */
#include "reference_png.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <memory>

namespace bmptest {
namespace {
void Silent(png_structp, png_const_charp) {}
void Fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
}  // namespace

bool DecodePng(const std::filesystem::path &path, Rgba *out) {
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Silent);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // Declared ahead of setjmp so that a jump back does not cross its construction.
    std::vector<png_bytep> rows;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return false;
    }
    png_init_io(png, file.get());
    png_read_info(png, info);
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    // Asked before png_read_update_info, after which libpng would report the transformed depth, 8.
    out->sixteenBit = png_get_bit_depth(png, info) == 16;
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    png_set_scale_16(png);
    // Adds 255 only where there is no alpha yet; alpha that png_set_expand made from a tRNS chunk
    // stays.
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    out->rgba.assign(size_t(out->width) * out->height * 4, 0);
    rows.resize(out->height);
    for (uint32_t y = 0; y < out->height; ++y) rows[y] = &out->rgba[size_t(y) * out->width * 4];
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace bmptest
