/*
 * Reads and writes PNG entries in memory through libpng. DecodePng takes the size from the raw
 * header bytes, checks it, and only then lets Header and Rows run libpng over the data; EncodePng
 * prepares row pointers and lets Write do the rest. A libpng error goes through Fail and jumps
 * back to the setjmp of the helper then running, which returns an error code. The libpng
 * structures and the vectors belong to the outer functions, whose normal return frees them.
 */
#include "ico_png.h"

#include "ico_table.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

namespace pxl::ico {
namespace {

// libpng longjmps out of its callbacks on failure: no function below that calls setjmp holds
// an object with a destructor created after it, and the callbacks hold none.

struct MemoryIn {
    std::span<const uint8_t> bytes;
    size_t pos = 0;
};

void ReadMemory(png_structp png, png_bytep out, png_size_t n) {
    auto *in = static_cast<MemoryIn *>(png_get_io_ptr(png));
    // `pos` stays within the size, so the subtraction cannot wrap, and a read beyond the entry's
    // bytes becomes a libpng error instead of an overrun.
    if (n > in->bytes.size() - in->pos) png_error(png, "truncated");
    std::memcpy(out, in->bytes.data() + in->pos, n);
    in->pos += n;
}

void WriteMemory(png_structp png, png_bytep data, png_size_t n) {
    auto *out = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

void Flush(png_structp) {}
void Silent(png_structp, png_const_charp) {}
// libpng requires that its error function does not return, hence the jump.
[[noreturn]] void Fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// The read state; the pel rows are the caller's, so a longjmp leaks nothing.
struct ReadState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadState() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

APIRET Header(ReadState &st, MemoryIn &in, uint32_t *width, uint32_t *height) {
    // Header and Rows each set the jump anew: a jump into a function that has already returned is
    // undefined.
    if (setjmp(png_jmpbuf(st.png))) return IFH_ERR_CORRUPT;
    png_set_read_fn(st.png, &in, ReadMemory);
    // Lifts libpng's own limit on the sides; DecodePng has already checked the size against the
    // engine's cap.
    png_set_user_limits(st.png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_set_chunk_malloc_max(st.png, kTable.limits.maxChunkBytes);
    png_read_info(st.png, st.info);
    *width = png_get_image_width(st.png, st.info);
    *height = png_get_image_height(st.png, st.info);
    return NO_ERROR;
}

// Asks libpng to turn any colour type and depth into 8-bit blue, green, red, alpha. `rows` must
// point to rows of width * 4 bytes, one for each row of the image.
APIRET Rows(ReadState &st, uint32_t width, std::vector<png_bytep> &rows) {
    if (setjmp(png_jmpbuf(st.png))) return IFH_ERR_CORRUPT;
    // Palette pels become colours, grey of fewer than 8 bits becomes 8, and a tRNS chunk becomes
    // alpha.
    png_set_expand(st.png);
    png_set_scale_16(st.png);  // rounded, as the engine rounds deep samples
    png_set_gray_to_rgb(st.png);
    png_set_bgr(st.png);
    // Applies only to pels still without alpha; they become opaque.
    png_set_add_alpha(st.png, 0xFF, PNG_FILLER_AFTER);
    // Lets png_read_image run all the passes of an interlaced image.
    png_set_interlace_handling(st.png);
    png_read_update_info(st.png, st.info);
    // The caller's rows are exactly this long; a longer row from libpng would run into the next
    // one and, at the last, past the buffer.
    if (png_get_rowbytes(st.png, st.info) != size_t{width} * 4) return IFH_ERR_INTERNAL;
    png_read_image(st.png, rows.data());
    return NO_ERROR;
}

}  // namespace

bool IsPng(std::span<const uint8_t> bytes) {
    return bytes.size() >= sizeof kPngSignature &&
           std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) == 0;
}

APIRET PngSize(std::span<const uint8_t> bytes, uint32_t *width, uint32_t *height) {
    // 8 bytes of signature, 4 of chunk length and 4 of chunk type put the width at 16 and the
    // height at 20, so the two end at byte 24.
    if (bytes.size() < 24) return IFH_ERR_TRUNCATED;
    if (std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return IFH_ERR_CORRUPT;
    auto be32 = [&](size_t at) {
        return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 |
               bytes[at + 3];
    };
    *width = be32(16);
    *height = be32(20);
    // PNG sizes are 1 to 2^31 - 1.
    if (*width == 0 || *height == 0 || *width > 0x7FFFFFFF || *height > 0x7FFFFFFF) return IFH_ERR_CORRUPT;
    return NO_ERROR;
}

APIRET DecodePng(std::span<const uint8_t> bytes, uint32_t *width, uint32_t *height,
                 std::vector<uint8_t> *bgra) {
    if (APIRET rc = PngSize(bytes, width, height)) return rc;
    if (APIRET rc = kit::CheckDimensions(*width, *height, 32)) return rc;
    ReadState st;
    st.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Silent);
    if (!st.png) return IFH_ERR_NO_MEMORY;
    st.info = png_create_info_struct(st.png);
    if (!st.info) return IFH_ERR_NO_MEMORY;
    MemoryIn in{bytes, 0};
    uint32_t w = 0, h = 0;
    if (APIRET rc = Header(st, in, &w, &h)) return rc;
    // The buffer is sized from libpng's figures but the cap was checked on PngSize's, so the two
    // must agree.
    if (w != *width || h != *height) return IFH_ERR_CORRUPT;
    bgra->resize(size_t{w} * h * 4);
    std::vector<png_bytep> rows(h);
    for (uint32_t y = 0; y < h; ++y) rows[y] = bgra->data() + size_t{y} * w * 4;
    return Rows(st, w, rows);
}

namespace {

struct WriteState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~WriteState() {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    }
};

APIRET Write(WriteState &st, std::vector<uint8_t> *out, uint32_t width, uint32_t height,
             std::vector<png_bytep> &rows) {
    if (setjmp(png_jmpbuf(st.png))) return IFH_ERR_INTERNAL;
    png_set_write_fn(st.png, out, WriteMemory, Flush);
    png_set_IHDR(st.png, st.info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(st.png, st.info);
    // The file holds red first, as the header written above says; this swaps the caller's
    // blue-first pels on the way out.
    png_set_bgr(st.png);
    png_write_image(st.png, rows.data());
    png_write_end(st.png, nullptr);
    return NO_ERROR;
}

}  // namespace

APIRET EncodePng(std::span<const uint8_t> bgra, uint32_t width, uint32_t height,
                 std::vector<uint8_t> *out) {
    WriteState st;
    st.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Silent);
    if (!st.png) return IFH_ERR_NO_MEMORY;
    st.info = png_create_info_struct(st.png);
    if (!st.info) return IFH_ERR_NO_MEMORY;
    std::vector<png_bytep> rows(height);
    // libpng's row type is not const, hence the cast in the loop; without the BGR swap done on a
    // copy the source could not be passed this way.
    for (uint32_t y = 0; y < height; ++y)
        rows[y] = const_cast<png_bytep>(bgra.data() + size_t{y} * width * 4);
    out->clear();
    return Write(st, out, width, height, rows);
}

}  // namespace pxl::ico
