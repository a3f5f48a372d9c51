/*
 * Decodes one picture file with the library for its format and leaves it in a Pels buffer as blue,
 * green, red rows, bottom row first. DecodeWithCodec picks the decoder by Kind; the decoder learns
 * the size, calls Pels::Allocate and then fills the rows. Libraries that can deliver BGR are asked
 * for it, and the others get red and blue swapped during the copy. Library handles sit in small
 * owners that release them on each return path, and Fail turns a failure into text plus false. PNG
 * and JPEG are split in two functions because their libraries leave by longjmp: the outer one owns
 * the objects, the inner one may be jumped out of.
 */
#include "codec_direct.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>
#include <libheif/heif.h>
#include <qoi.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace pxl::bench {
namespace {

// unique_ptr calls its deleter for a non-null pointer only, so a failed fopen does not reach
// fclose.
struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Returns false in every case, so a caller can write `return Decode(...) || Fail(...)` and have
// the text set just when decoding failed. It writes through `error` unchecked, so the pointer must
// not be null.
bool Fail(std::string *error, const std::string &path, const char *what) {
    *error = path + ": " + what;
    return false;
}

// ---- PNG ---------------------------------------------------------------------------------

struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    // Also runs when creation stopped halfway: libpng returns at once for a null png and accepts a
    // null info.
    ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// Bytes in memory that libpng reads from.
struct PngMemory {
    // Both fields move together: `at` is the next unread byte and `left` counts the bytes from
    // there to the end of the entry.
    const uint8_t *at;
    size_t left;
};

// libpng's read callback must deliver exactly n bytes or not return. A request beyond the end
// therefore goes to png_error, which jumps back to the setjmp in PngDecode, and nothing is copied
// from past the buffer.
void PngReadMemory(png_structp png, png_bytep out, png_size_t n) {
    auto *m = static_cast<PngMemory *>(png_get_io_ptr(png));
    if (n > m->left) png_error(png, "truncated");
    std::memcpy(out, m->at, n);
    m->at += n;
    m->left -= n;
}

// libpng reports errors by longjmp to here; the frame holds no object with a destructor.
// Reads from `f`, or from `memory` when f is null.
bool PngDecode(PngReader &r, FILE *f, PngMemory *memory, Pels *out, std::vector<png_bytep> &rows) {
    // Must come before the first libpng call that can fail, since an error jumps to this frame.
    // The vector `rows` belongs to the caller for the same reason: a longjmp over its destructor
    // would be undefined.
    if (setjmp(png_jmpbuf(r.png))) return false;
    if (f) png_init_io(r.png, f);
    else png_set_read_fn(r.png, memory, PngReadMemory);
    png_read_info(r.png, r.info);
    // These transformations bring the input down to three 8-bit samples per pel, which is what a
    // Pels row has room for. Expanding turns palette and low-depth grey into 8-bit samples and
    // transparency into alpha; the alpha is then dropped, not blended.
    png_set_expand(r.png);
    png_set_strip_16(r.png);
    png_set_strip_alpha(r.png);
    png_set_gray_to_rgb(r.png);
    png_set_bgr(r.png);
    png_set_interlace_handling(r.png);
    // Applies the transformations to `info`. They have to be set before this call, and the rows
    // are read in the format it fixes.
    png_read_update_info(r.png, r.info);
    if (!out->Allocate(png_get_image_width(r.png, r.info), png_get_image_height(r.png, r.info)))
        return false;
    rows.resize(out->height);
    // libpng writes row y to rows[y], top row first. Pointing rows[0] at the last row in memory
    // gives the bottom-up layout without a second copy.
    for (uint32_t y = 0; y < out->height; ++y) rows[y] = out->RowFromTop(y);
    png_read_image(r.png, rows.data());
    // Reads on to the end of the PNG stream, so damage after the last row still fails the decode.
    // The null info discards what the trailing chunks say.
    png_read_end(r.png, nullptr);
    return true;
}

bool DecodePng(const std::string &path, Pels *out, std::string *error) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return Fail(error, path, "cannot open");
    PngReader r;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (r.png) r.info = png_create_info_struct(r.png);
    if (!r.info) return Fail(error, path, "libpng: out of memory");
    // Filled inside PngDecode but owned here, so it is destroyed normally after a jump as well.
    std::vector<png_bytep> rows;
    return PngDecode(r, f.get(), nullptr, out, rows) || Fail(error, path, "libpng failed");
}

// ---- JPEG --------------------------------------------------------------------------------

struct JpegError {
    // Must stay the first member: libjpeg only knows the address of `mgr`, and JpegErrorExit casts
    // that address back to the whole JpegError to find `jump`.
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg requires that error_exit does not return; its default ends the process. The jump makes
// JpegDecode return false instead.
void JpegErrorExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1); }
void JpegQuiet(j_common_ptr, int) {}

struct JpegReader {
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    // Set once jpeg_create_decompress has returned, so the destructor does not destroy a struct
    // whose creation failed.
    bool created = false;
    ~JpegReader() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

bool JpegDecode(JpegReader &r, FILE *f, Pels *out) {
    // The error manager is installed before jpeg_create_decompress, which can already report
    // errors through it. jpeg_std_error fills in all the callbacks, so the two replacements have
    // to follow it.
    r.cinfo.err = jpeg_std_error(&r.err.mgr);
    r.err.mgr.error_exit = JpegErrorExit;
    r.err.mgr.emit_message = JpegQuiet;
    if (setjmp(r.err.jump)) return false;
    jpeg_create_decompress(&r.cinfo);
    r.created = true;
    jpeg_stdio_src(&r.cinfo, f);
    jpeg_read_header(&r.cinfo, TRUE);
    // Has to stand between the two calls: reading the header sets a default output colour space,
    // and starting the decompression fixes the choice. JCS_EXT_BGR is an extension of
    // libjpeg-turbo and saves a swap of red and blue.
    r.cinfo.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&r.cinfo);
    if (!out->Allocate(r.cinfo.output_width, r.cinfo.output_height)) return false;
    // libjpeg advances output_scanline itself and may return fewer rows than requested, so each
    // round computes its row pointers afresh from it. With 3000 rows and output_scanline at 2992,
    // n is 8, not 16.
    while (r.cinfo.output_scanline < r.cinfo.output_height) {
        JSAMPROW rows[16];
        const uint32_t n = std::min<uint32_t>(16, r.cinfo.output_height - r.cinfo.output_scanline);
        for (uint32_t i = 0; i < n; ++i) rows[i] = out->RowFromTop(r.cinfo.output_scanline + i);
        if (jpeg_read_scanlines(&r.cinfo, rows, n) == 0) return false;
    }
    jpeg_finish_decompress(&r.cinfo);
    return true;
}

bool DecodeJpeg(const std::string &path, Pels *out, std::string *error) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return Fail(error, path, "cannot open");
    JpegReader r;
    return JpegDecode(r, f.get(), out) || Fail(error, path, "libjpeg failed");
}

// ---- GIF ---------------------------------------------------------------------------------

struct GifCloser {
    void operator()(GifFileType *gif) const { DGifCloseFile(gif, nullptr); }
};

// Walks the file's records until the first image, decodes that one and returns; later frames are
// not read. A file that reaches its terminator without an image fails.
bool DecodeGif(const std::string &path, Pels *out, std::string *error) {
    int code = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpenFileName(path.c_str(), &code));
    if (!gif) return Fail(error, path, GifErrorString(code));
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    do {
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return Fail(error, path, "giflib failed");
        if (type == EXTENSION_RECORD_TYPE) {
            int extCode = 0;
            GifByteType *ext = nullptr;
            if (DGifGetExtension(gif.get(), &extCode, &ext) == GIF_ERROR) return Fail(error, path, "giflib failed");
            // An extension is a chain of sub-blocks ended by a null pointer. The chain must be
            // read to its end, or the next record type would be taken from the middle of it.
            while (ext != nullptr)
                if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return Fail(error, path, "giflib failed");
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return Fail(error, path, "giflib failed");
            const GifImageDesc &d = gif->Image;
            // A frame's own colour table takes precedence over the table of the whole screen.
            const ColorMapObject *map = d.ColorMap ? d.ColorMap : gif->SColorMap;
            // A smaller or shifted frame would leave pels of the uncleared buffer unwritten, so
            // the frame has to cover the screen exactly.
            if (!map || d.Left != 0 || d.Top != 0 || d.Width != gif->SWidth || d.Height != gif->SHeight)
                return Fail(error, path, "only a full-screen frame with a colour table is served");
            if (!out->Allocate(uint32_t(d.Width), uint32_t(d.Height))) return Fail(error, path, "no memory");
            // Always 256 entries, zeroed, because a pel index is a byte and can exceed the file's
            // table. Such an index gives black instead of a read past the table.
            uint8_t bgr[256][3] = {};
            for (int i = 0; i < std::min(map->ColorCount, 256); ++i) {
                bgr[i][0] = map->Colors[i].Blue;
                bgr[i][1] = map->Colors[i].Green;
                bgr[i][2] = map->Colors[i].Red;
            }
            std::vector<GifPixelType> line(size_t(d.Width));
            // Rows in file order; interlaced files store rows 0, 8, 16... then 4, 12... and so on.
            static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
            const int passes = d.Interlace ? 4 : 1;
            // For 256 interlaced rows the passes deliver 32 rows (0, 8, ... 248), 32 (4, 12, ...
            // 252), 64 (2, 6, ... 254) and 128 (1, 3, ... 255), which add up to 256. A file that
            // is not interlaced takes one pass with step 1.
            for (int p = 0; p < passes; ++p) {
                const int start = d.Interlace ? kStart[p] : 0, step = d.Interlace ? kStep[p] : 1;
                for (int y = start; y < d.Height; y += step) {
                    if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR)
                        return Fail(error, path, "giflib failed");
                    uint8_t *dst = out->RowFromTop(uint32_t(y));
                    for (int x = 0; x < d.Width; ++x, dst += 3) std::memcpy(dst, bgr[line[size_t(x)]], 3);
                }
            }
            return true;
        }
    } while (type != TERMINATE_RECORD_TYPE);
    return Fail(error, path, "no image");
}

// ---- TIFF --------------------------------------------------------------------------------

struct TiffCloser {
    void operator()(TIFF *t) const { TIFFClose(t); }
};

bool DecodeTiff(const std::string &path, Pels *out, std::string *error) {
    // libtiff's handlers are global to the process. The static initialiser replaces them once, at
    // the first TIFF decode, and they stay silent for later users of libtiff in this process too.
    static const bool quiet = [] {
        TIFFSetWarningHandler(nullptr);
        TIFFSetErrorHandler(nullptr);
        return true;
    }();
    (void)quiet;
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(path.c_str(), "r"));
    if (!tif) return Fail(error, path, "libtiff cannot open it");
    uint32_t width = 0, height = 0, rowsPerStrip = 0;
    uint16_t spp = 0, bps = 0, planar = 0, photometric = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    // The Defaulted calls supply the standard's value for an absent tag. A file without
    // SamplesPerPixel reads as 1 and is refused below, and an absent RowsPerStrip becomes the
    // largest 32-bit number, meaning one strip for the whole picture.
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    // The copy loop relies on each of these: three interleaved bytes per pel in red, green, blue
    // order, stored in strips. A rowsPerStrip of 0 would also keep y0 from advancing.
    if (spp != 3 || bps != 8 || planar != PLANARCONFIG_CONTIG || photometric != PHOTOMETRIC_RGB ||
        TIFFIsTiled(tif.get()) || rowsPerStrip == 0)
        return Fail(error, path, "only 8-bit RGB strips are served");
    if (!out->Allocate(width, height)) return Fail(error, path, "no memory");
    std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(tif.get())));
    const size_t rowBytes = size_t{width} * 3;
    for (uint32_t y0 = 0; y0 < height; y0 += rowsPerStrip) {
        // The last strip may be short: with 3000 rows and 128 per strip, the strip at y0 = 2944
        // holds 56. The same limit handles the single-strip default.
        const uint32_t rows = std::min(rowsPerStrip, height - y0);
        // The result is signed and -1 on error, so one comparison catches both a failed read and a
        // strip with too few bytes.
        if (TIFFReadEncodedStrip(tif.get(), TIFFComputeStrip(tif.get(), y0, 0), strip.data(),
                                 tmsize_t(rows * rowBytes)) < tmsize_t(rows * rowBytes))
            return Fail(error, path, "libtiff failed");
        for (uint32_t r = 0; r < rows; ++r) {
            const uint8_t *src = strip.data() + r * rowBytes;
            uint8_t *dst = out->RowFromTop(y0 + r);
            for (uint32_t x = 0; x < width; ++x, src += 3, dst += 3) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
            }
        }
    }
    return true;
}

// ---- WebP --------------------------------------------------------------------------------

bool DecodeWebp(const std::string &path, Pels *out, std::string *error) {
    Bytes file;
    if (!ReadWholeFile(path, &file, error)) return false;
    // WebPInitDecoderConfig has to run first, since it resets the struct. WebPGetFeatures then
    // fills config.input, which gives the size to allocate before any pel is decoded.
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config) ||
        WebPGetFeatures(file.data.get(), file.size, &config.input) != VP8_STATUS_OK)
        return Fail(error, path, "libwebp cannot read it");
    if (!out->Allocate(uint32_t(config.input.width), uint32_t(config.input.height)))
        return Fail(error, path, "no memory");
    config.options.flip = 1;  // bottom-up rows
    config.output.colorspace = MODE_BGR;
    // libwebp writes straight into the Pels buffer, within the stride and size given here. The
    // flag also tells WebPFreeDecBuffer not to free that memory, which `out` owns.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = out->data.get();
    config.output.u.RGBA.stride = int(out->stride);
    config.output.u.RGBA.size = out->bytes();
    const VP8StatusCode status = WebPDecode(file.data.get(), file.size, &config);
    WebPFreeDecBuffer(&config.output);
    return status == VP8_STATUS_OK || Fail(error, path, "libwebp failed");
}

// ---- BMP ---------------------------------------------------------------------------------

bool DecodeBmp(const std::string &path, Pels *out, std::string *error) {
    Bytes file;
    if (!ReadWholeFile(path, &file, error)) return false;
    const uint8_t *p = file.data.get();
    // Assembles a little-endian value from bytes, so neither the alignment of the field nor the
    // host's byte order matters. It does not check bounds; the caller must have checked the size.
    auto le32 = [p](size_t at) { return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24; };
    // The size test has to stay first: 54 is the 14-byte file header plus the 40-byte info header,
    // and the reads after it stay below that.
    if (file.size < 54 || p[0] != 'B' || p[1] != 'M' || le32(14) != 40 || (p[28] | p[29] << 8) != 24 ||
        le32(30) != 0)
        return Fail(error, path, "only a 24-bit uncompressed BMP with a 40-byte header is served");
    const int32_t height = static_cast<int32_t>(le32(22));
    // A negative height marks a BMP stored top row first. It is refused because the rows are
    // copied in file order.
    if (height <= 0 || !out->Allocate(le32(18), uint32_t(height))) return Fail(error, path, "bad size");
    const uint32_t offset = le32(10);
    // Comparing with the remainder, after offset is known to be within the file, avoids a sum that
    // could wrap.
    if (offset > file.size || file.size - offset < out->bytes()) return Fail(error, path, "truncated");
    // One copy is enough because a 24-bit BMP has the layout of Pels already: BGR, bottom row
    // first, rows padded to 4 bytes.
    std::memcpy(out->data.get(), p + offset, out->bytes());
    return true;
}

// ---- HEIC, AVIF --------------------------------------------------------------------------

bool DecodeHeif(const std::string &path, Pels *out, std::string *error) {
    // A reference on libheif's plugins for the process's life, as libheif asks of its users
    // (gdk-pixbuf's loader in this process calls heif_init and heif_deinit around each load).
    static const bool initialised = heif_init(nullptr).code == heif_error_Ok;
    if (!initialised) return Fail(error, path, "heif_init failed");
    // The context, the handle and the image each get an owner as soon as they exist. They are
    // released in reverse order, so the context goes last.
    std::unique_ptr<heif_context, void (*)(heif_context *)> ctx(heif_context_alloc(), heif_context_free);
    if (!ctx) return Fail(error, path, "libheif: out of memory");
    if (heif_context_read_from_file(ctx.get(), path.c_str(), nullptr).code != heif_error_Ok)
        return Fail(error, path, "libheif cannot read it");
    heif_image_handle *rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(ctx.get(), &rawHandle).code != heif_error_Ok)
        return Fail(error, path, "libheif: no primary image");
    std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle *)> handle(rawHandle, heif_image_handle_release);
    heif_image *rawImage = nullptr;
    // Asking for interleaved RGB makes libheif convert from the coded colour format, whether the
    // file is HEIC or AVIF.
    const heif_error decoded =
        heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
    if (decoded.code != heif_error_Ok) return Fail(error, path, decoded.message ? decoded.message : "libheif failed");
    std::unique_ptr<heif_image, void (*)(const heif_image *)> image(rawImage, heif_image_release);
    const int w = heif_image_get_width(rawImage, heif_channel_interleaved);
    const int h = heif_image_get_height(rawImage, heif_channel_interleaved);
    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(rawImage, heif_channel_interleaved, &stride);
    // The stride may be larger than w * 3 because of padding, so source rows are stepped by
    // stride. A smaller one would make the loop read beyond its row.
    if (!plane || w <= 0 || h <= 0 || stride < w * 3 || !out->Allocate(uint32_t(w), uint32_t(h)))
        return Fail(error, path, "bad picture");
    for (uint32_t y = 0; y < out->height; ++y) {
        const uint8_t *src = plane + size_t(y) * size_t(stride);
        uint8_t *dst = out->RowFromTop(y);
        for (uint32_t x = 0; x < out->width; ++x, src += 3, dst += 3) dst[0] = src[2], dst[1] = src[1], dst[2] = src[0];
    }
    return true;
}

// ---- JPEG XL -----------------------------------------------------------------------------

// libjxl's decoder with its thread pool (as its documentation's example decodes), RGB 8-bit
// into a buffer of the whole picture, then into BGR rows.
bool DecodeJxl(const std::string &path, Pels *out, std::string *error) {
    Bytes file;
    if (!ReadWholeFile(path, &file, error)) return false;
    std::unique_ptr<JxlDecoder, void (*)(JxlDecoder *)> dec(JxlDecoderCreate(nullptr), JxlDecoderDestroy);
    std::unique_ptr<void, void (*)(void *)> runner(
        JxlThreadParallelRunnerCreate(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads()),
        JxlThreadParallelRunnerDestroy);
    if (!dec || !runner || JxlDecoderSetParallelRunner(dec.get(), JxlThreadParallelRunner, runner.get()) != JXL_DEC_SUCCESS ||
        JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(dec.get(), file.data.get(), file.size) != JXL_DEC_SUCCESS)
        return Fail(error, path, "libjxl cannot start");
    // Says that the whole file has been handed over. A truncated file then cannot leave the loop
    // waiting for more; it ends in the loop's last branch as a failure.
    JxlDecoderCloseInput(dec.get());
    // Three channels of 8 bits, with an alignment of 0 so that rows follow each other without
    // padding. The size check and the copy below both count on width * 3 bytes per row.
    const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    JxlBasicInfo info{};
    std::vector<uint8_t> rgb;
    // JxlDecoderProcessInput returns at each subscribed event or need. The basic info comes first
    // and supplies the size that the buffer request is checked against; the full image ends the
    // loop. Every other status counts as failure.
    for (;;) {
        const JxlDecoderStatus st = JxlDecoderProcessInput(dec.get());
        if (st == JXL_DEC_BASIC_INFO) {
            if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) return Fail(error, path, "libjxl failed");
        } else if (st == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            size_t size = 0;
            if (JxlDecoderImageOutBufferSize(dec.get(), &format, &size) != JXL_DEC_SUCCESS ||
                size != size_t{info.xsize} * info.ysize * 3)
                return Fail(error, path, "libjxl: unexpected buffer size");
            // The decoder keeps the pointer passed next and writes to it during later calls, so
            // `rgb` must not be resized again before the full image arrives.
            rgb.resize(size);
            if (JxlDecoderSetImageOutBuffer(dec.get(), &format, rgb.data(), rgb.size()) != JXL_DEC_SUCCESS)
                return Fail(error, path, "libjxl failed");
        } else if (st == JXL_DEC_FULL_IMAGE) {
            // Stops at the first complete frame; the later frames of an animation are not decoded.
            break;
        } else {
            return Fail(error, path, "libjxl failed");
        }
    }
    if (rgb.empty() || !out->Allocate(info.xsize, info.ysize)) return Fail(error, path, "bad picture");
    for (uint32_t y = 0; y < out->height; ++y) {
        const uint8_t *src = rgb.data() + size_t(y) * info.xsize * 3;
        uint8_t *dst = out->RowFromTop(y);
        for (uint32_t x = 0; x < out->width; ++x, src += 3, dst += 3) dst[0] = src[2], dst[1] = src[1], dst[2] = src[0];
    }
    return true;
}

// ---- QOI ---------------------------------------------------------------------------------

bool DecodeQoi(const std::string &path, Pels *out, std::string *error) {
    Bytes file;
    if (!ReadWholeFile(path, &file, error)) return false;
    // qoi_decode takes the length as an int, so a larger size would not survive the cast below.
    if (file.size > size_t(INT32_MAX)) return Fail(error, path, "too large");
    qoi_desc desc{};
    // The last argument asks for 3 channels whatever the file stores, so the rows are width * 3
    // bytes without padding. The buffer comes from malloc, hence std::free as deleter.
    std::unique_ptr<uint8_t, void (*)(void *)> rgb(
        static_cast<uint8_t *>(qoi_decode(file.data.get(), int(file.size), &desc, 3)), std::free);
    if (!rgb || !out->Allocate(desc.width, desc.height)) return Fail(error, path, "qoi_decode failed");
    for (uint32_t y = 0; y < out->height; ++y) {
        const uint8_t *src = rgb.get() + size_t(y) * desc.width * 3;
        uint8_t *dst = out->RowFromTop(y);
        for (uint32_t x = 0; x < out->width; ++x, src += 3, dst += 3) dst[0] = src[2], dst[1] = src[1], dst[2] = src[0];
    }
    return true;
}

// ---- ICO ---------------------------------------------------------------------------------

// The first entry of an icon file: a PNG decoded by libpng from memory, or a 32-bit BI_RGB
// bitmap whose rows are copied without their alpha.
bool DecodeIco(const std::string &path, Pels *out, std::string *error) {
    Bytes file;
    if (!ReadWholeFile(path, &file, error)) return false;
    const uint8_t *p = file.data.get();
    auto le32 = [p](size_t at) { return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24; };
    // 22 bytes are the 6-byte icon header and one 16-byte directory entry. The bytes tested next
    // are the reserved word, type 1 for an icon, and a count that must not be 0.
    if (file.size < 22 || p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] != 0 || (p[4] | p[5]) == 0)
        return Fail(error, path, "not an icon");
    const uint32_t size = le32(14), offset = le32(18);
    // Demanding at least 40 bytes covers the signature test and all the e32 reads of the bitmap
    // header below.
    if (offset > file.size || file.size - offset < size || size < 40) return Fail(error, path, "truncated");
    const uint8_t *entry = p + offset;
    // What the entry holds is decided by its first bytes, so both icon kinds come through this
    // function. Four bytes suffice for the choice, as libpng checks the full signature itself.
    if (std::memcmp(entry, "\x89PNG", 4) == 0) {
        PngReader r;
        r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        if (r.png) r.info = png_create_info_struct(r.png);
        if (!r.info) return Fail(error, path, "libpng: out of memory");
        PngMemory memory{entry, size};
        std::vector<png_bytep> rows;
        return PngDecode(r, nullptr, &memory, out, rows) || Fail(error, path, "libpng failed");
    }
    auto e32 = [entry](size_t at) { return uint32_t(entry[at]) | uint32_t(entry[at + 1]) << 8 | uint32_t(entry[at + 2]) << 16 | uint32_t(entry[at + 3]) << 24; };
    // The height in an icon's bitmap header counts the colour rows and the mask rows together, so
    // a 48x48 entry says 96 and h becomes 48. The limits of 256 and 512 also keep the size
    // products small.
    const uint32_t w = e32(4), h2 = e32(8);
    if (e32(0) != 40 || (entry[14] | entry[15] << 8) != 32 || e32(16) != 0 || w == 0 || w > 256 || h2 == 0 ||
        h2 > 512 || h2 % 2)
        return Fail(error, path, "only a 32-bit BI_RGB entry is served");
    const uint32_t h = h2 / 2;
    // For 48x48 this requires 48 * 48 * 4 = 9216 bytes after the header. The mask that follows the
    // colour rows is neither required nor read.
    if (size - 40 < size_t{w} * h * 4 || !out->Allocate(w, h)) return Fail(error, path, "truncated");
    for (uint32_t y = 0; y < h; ++y) {  // bottom-up, as the bitmap's rows
        const uint8_t *src = entry + 40 + size_t{y} * w * 4;
        uint8_t *dst = out->data.get() + size_t{y} * out->stride;
        // The source pel is blue, green, red, alpha; copying 3 bytes and stepping by 4 drops the
        // alpha without blending.
        for (uint32_t x = 0; x < w; ++x, src += 4, dst += 3) std::memcpy(dst, src, 3);
    }
    return true;
}

}  // namespace

// Every kind except the two TGA ones counts as served, so a new Kind gives true here and also
// needs a case in DecodeWithCodec.
bool CodecServes(Kind kind) { return kind != Kind::Tga && kind != Kind::TgaRle; }

// After a false return `out` may already be allocated and partly written, since some decoders fail
// only after Allocate; use the pels only after true. Kinds that differ just in compression or
// entry type share a decoder, because the file itself tells them apart.
bool DecodeWithCodec(Kind kind, const std::string &path, Pels *out, std::string *error) {
    switch (kind) {
    case Kind::Png: return DecodePng(path, out, error);
    case Kind::Jpeg:
    case Kind::JpegProgressive: return DecodeJpeg(path, out, error);
    case Kind::Gif: return DecodeGif(path, out, error);
    case Kind::TiffNone:
    case Kind::TiffLzw: return DecodeTiff(path, out, error);
    case Kind::Webp: return DecodeWebp(path, out, error);
    case Kind::Bmp: return DecodeBmp(path, out, error);
    case Kind::Heic:
    case Kind::Avif: return DecodeHeif(path, out, error);
    case Kind::Jxl: return DecodeJxl(path, out, error);
    case Kind::Qoi: return DecodeQoi(path, out, error);
    case Kind::IcoPng:
    case Kind::IcoBmp: return DecodeIco(path, out, error);
    case Kind::Tga:
    case Kind::TgaRle: break;  // no codec library: TGA has none worth calling
    }
    return Fail(error, path, "unknown kind");
}

}  // namespace pxl::bench
