#include "codec_direct.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace pxl::bench {
namespace {

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool Fail(std::string *error, const std::string &path, const char *what) {
    *error = path + ": " + what;
    return false;
}

// ---- PNG ---------------------------------------------------------------------------------

struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// libpng reports errors by longjmp to here; the frame holds no object with a destructor.
bool PngDecode(PngReader &r, FILE *f, Pels *out, std::vector<png_bytep> &rows) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_init_io(r.png, f);
    png_read_info(r.png, r.info);
    png_set_expand(r.png);
    png_set_strip_16(r.png);
    png_set_strip_alpha(r.png);
    png_set_gray_to_rgb(r.png);
    png_set_bgr(r.png);
    png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    if (!out->Allocate(png_get_image_width(r.png, r.info), png_get_image_height(r.png, r.info)))
        return false;
    rows.resize(out->height);
    for (uint32_t y = 0; y < out->height; ++y) rows[y] = out->RowFromTop(y);
    png_read_image(r.png, rows.data());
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
    std::vector<png_bytep> rows;
    return PngDecode(r, f.get(), out, rows) || Fail(error, path, "libpng failed");
}

// ---- JPEG --------------------------------------------------------------------------------

struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

void JpegErrorExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1); }
void JpegQuiet(j_common_ptr, int) {}

struct JpegReader {
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    bool created = false;
    ~JpegReader() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

bool JpegDecode(JpegReader &r, FILE *f, Pels *out) {
    r.cinfo.err = jpeg_std_error(&r.err.mgr);
    r.err.mgr.error_exit = JpegErrorExit;
    r.err.mgr.emit_message = JpegQuiet;
    if (setjmp(r.err.jump)) return false;
    jpeg_create_decompress(&r.cinfo);
    r.created = true;
    jpeg_stdio_src(&r.cinfo, f);
    jpeg_read_header(&r.cinfo, TRUE);
    r.cinfo.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&r.cinfo);
    if (!out->Allocate(r.cinfo.output_width, r.cinfo.output_height)) return false;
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
            while (ext != nullptr)
                if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return Fail(error, path, "giflib failed");
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return Fail(error, path, "giflib failed");
            const GifImageDesc &d = gif->Image;
            const ColorMapObject *map = d.ColorMap ? d.ColorMap : gif->SColorMap;
            if (!map || d.Left != 0 || d.Top != 0 || d.Width != gif->SWidth || d.Height != gif->SHeight)
                return Fail(error, path, "only a full-screen frame with a colour table is served");
            if (!out->Allocate(uint32_t(d.Width), uint32_t(d.Height))) return Fail(error, path, "no memory");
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
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    if (spp != 3 || bps != 8 || planar != PLANARCONFIG_CONTIG || photometric != PHOTOMETRIC_RGB ||
        TIFFIsTiled(tif.get()) || rowsPerStrip == 0)
        return Fail(error, path, "only 8-bit RGB strips are served");
    if (!out->Allocate(width, height)) return Fail(error, path, "no memory");
    std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(tif.get())));
    const size_t rowBytes = size_t{width} * 3;
    for (uint32_t y0 = 0; y0 < height; y0 += rowsPerStrip) {
        const uint32_t rows = std::min(rowsPerStrip, height - y0);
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
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config) ||
        WebPGetFeatures(file.data.get(), file.size, &config.input) != VP8_STATUS_OK)
        return Fail(error, path, "libwebp cannot read it");
    if (!out->Allocate(uint32_t(config.input.width), uint32_t(config.input.height)))
        return Fail(error, path, "no memory");
    config.options.flip = 1;  // bottom-up rows
    config.output.colorspace = MODE_BGR;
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
    auto le32 = [p](size_t at) { return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24; };
    if (file.size < 54 || p[0] != 'B' || p[1] != 'M' || le32(14) != 40 || (p[28] | p[29] << 8) != 24 ||
        le32(30) != 0)
        return Fail(error, path, "only a 24-bit uncompressed BMP with a 40-byte header is served");
    const int32_t height = static_cast<int32_t>(le32(22));
    if (height <= 0 || !out->Allocate(le32(18), uint32_t(height))) return Fail(error, path, "bad size");
    const uint32_t offset = le32(10);
    if (offset > file.size || file.size - offset < out->bytes()) return Fail(error, path, "truncated");
    std::memcpy(out->data.get(), p + offset, out->bytes());
    return true;
}

}  // namespace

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
    }
    return Fail(error, path, "unknown kind");
}

}  // namespace pxl::bench
