/*
 * Supplies the benchmarks with a synthetic photograph, writers that encode it in many formats, and
 * two helpers that allocate 24-bit rows and read a file into memory. SynthesizePhoto computes the
 * samples from hashed coordinates, and each writer takes the finished Rgb, top row first, and
 * returns false with a reason in *error. Writers that use stdio go from OpenForWriting through
 * their encoding to Finish, where late write errors surface; the GIF, TIFF, HEIF and QOI libraries
 * open the path themselves. No state is shared between calls, so the writers can be used in any
 * order.
 */
#include "picture_io.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>
#include <libheif/heif.h>
#include <qoi.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace pxl::bench {

// ---- Shared helpers ----------------------------------------------------------------------

bool Pels::Allocate(uint32_t w, uint32_t h) {
    if (w == 0 || h == 0) return false;
    // Rows are padded to 4 bytes: width 5 is 120 bits, (120 + 31) / 32 * 4 = 16 bytes. The 64-bit
    // arithmetic keeps large widths from wrapping.
    const uint64_t rowBytes = (uint64_t{w} * 24 + 31) / 32 * 4;
    uint64_t total = 0;
    // Refuses more than 4 GiB as well as an overflowing product. Both checks come before the
    // reset, so a refused size leaves the existing data alone.
    if (__builtin_mul_overflow(rowBytes, uint64_t{h}, &total) || total > (uint64_t{1} << 32))
        return false;
    data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(total)]);
    if (!data) return false;
    width = w;
    height = h;
    stride = static_cast<size_t>(rowBytes);
    return true;
}

// Sizes the buffer by seeking to the end, so the path must name something seekable; a pipe fails
// at lseek. On success *out holds exactly the size found.
bool ReadWholeFile(const std::string &path, Bytes *out, std::string *error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    bool ok = size >= 0 && ::lseek(fd, 0, SEEK_SET) == 0;
    if (ok) {
        out->size = static_cast<size_t>(size);
        // An empty file still gets one byte of storage and counts as success with size 0.
        out->data.reset(new (std::nothrow) uint8_t[out->size ? out->size : 1]);
        ok = out->data != nullptr;
    }
    size_t done = 0;
    // read may deliver less than asked for, so the loop goes on until the whole size is in. A
    // signal's interruption is retried.
    while (ok && done < out->size) {
        const ssize_t n = ::read(fd, out->data.get() + done, out->size - done);
        if (n < 0 && errno == EINTR) continue;
        // End of file before the expected size means that the file shrank after it was measured,
        // which counts as a failure.
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    // End of file sets no errno, so EIO is reported when it is 0. The text is built before close,
    // which could overwrite errno.
    if (!ok) *error = path + ": cannot read: " + std::strerror(errno ? errno : EIO);
    ::close(fd);
    return ok;
}

namespace {

// Closes without looking at the result, which is enough for the paths that have already failed; a
// successful write goes through Finish instead.
struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File OpenForWriting(const std::string &path, std::string *error) {
    File f(std::fopen(path.c_str(), "wb"));
    if (!f) *error = path + ": " + std::strerror(errno);
    return f;
}

// Takes over the stream and reports whether everything reached the file. ferror remembers failed
// writes from earlier calls, including those made inside a codec library. fclose runs even when
// the flush failed, and release() keeps the deleter from closing again.
bool Finish(File f, const std::string &path, std::string *error) {
    const bool ok = std::fflush(f.get()) == 0 && !std::ferror(f.get());
    if (std::fclose(f.release()) != 0 || !ok) {
        *error = path + ": write failed";
        return false;
    }
    return true;
}

// ---- The picture -------------------------------------------------------------------------

uint64_t Mix(uint64_t x) {
    // The splitmix64 step. The additive constant moves input 0 away from 0, which the shifts and
    // multiplications alone would map to itself.
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Hashes b before combining it with a, so that (a, b) and (b, a) give unrelated values. c selects
// an independent stream for the same pair, as the noise layers and the grain need.
uint64_t Key(int64_t a, int64_t b, uint64_t c) {
    return Mix(Mix(static_cast<uint64_t>(a) * 0x1000193 ^ Mix(static_cast<uint64_t>(b))) ^ c);
}

// A value in [-1, 1] at each lattice point of one noise layer.
double Lattice(int64_t ix, int64_t iy, uint64_t layer) {
    // The shift leaves 53 bits, which a double holds exactly. Scaling by 2 / 2^53 gives 0 up to
    // just under 2: a key of 2^63 becomes 1.0 and so the value 0.
    return static_cast<double>(Key(ix, iy, layer) >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

// Value noise: the lattice values of cells `cell` pels wide, blended smoothly.
double ValueNoise(double x, double y, double cell, uint64_t layer) {
    // The integer part picks the cell, the fraction the place within it. Neighbouring cells share
    // their corner values, so the noise is continuous across cell borders.
    const double gx = x / cell, gy = y / cell;
    const double fx0 = std::floor(gx), fy0 = std::floor(gy);
    const int64_t ix = static_cast<int64_t>(fx0), iy = static_cast<int64_t>(fy0);
    double fx = gx - fx0, fy = gy - fy0;
    // Smoothstep: the slope is 0 at both ends of a cell, which avoids visible creases along the
    // lattice. A fraction of 0.25 becomes 0.0625 * 2.5 = 0.15625.
    fx = fx * fx * (3 - 2 * fx);
    fy = fy * fy * (3 - 2 * fy);
    const double a = Lattice(ix, iy, layer), b = Lattice(ix + 1, iy, layer);
    const double c = Lattice(ix, iy + 1, layer), d = Lattice(ix + 1, iy + 1, layer);
    // Blends along x on the upper and the lower edge, then between the two along y. The weights
    // add up to 1, so the result stays within the range of the corners.
    return (a + (b - a) * fx) + ((c + (d - c) * fx) - (a + (b - a) * fx)) * fy;
}

// Position and half-extents are in pels. The tint is added to the red, green and blue beneath, and
// may be negative.
struct Shape {
    double cx, cy, rx, ry;  // an ellipse, or a rectangle when `box`
    bool box;
    double tint[3];
};

}  // namespace

// The result depends on nothing but width and height: each pseudo-random value is a hash of a
// position or an index, so there is no seed or generator state to carry along.
Rgb SynthesizePhoto(uint32_t width, uint32_t height) {
    Rgb rgb;
    rgb.width = width;
    rgb.height = height;
    rgb.samples.resize(size_t{width} * height * 3);
    const double scale = std::min(width, height);

    // A few large shapes, then many small ones: the edges of a scene.
    std::vector<Shape> shapes;
    // The number of small shapes grows with the area: 4000x3000 gives 12000000 / 30000 = 400, for
    // 428 shapes in all. The first 28 are the large ones.
    const uint64_t small = uint64_t(width) * height / 30000;
    for (uint64_t i = 0; i < 28 + small; ++i) {
        // Draw number k of shape i, at least 0 and below 1. Each property uses its own k, so
        // changing one draw leaves the others as they are.
        auto unit = [i](uint64_t k) { return static_cast<double>(Key(int64_t(i), int64_t(k), 77) >> 11) / 9007199254740992.0; };
        Shape s{};
        // Relative to the shorter side: with 3000 pels, a large shape's half-width runs from 60 to
        // 360 pels and a small one's from 9 to 45.
        const double extent = i < 28 ? 0.02 + 0.10 * unit(2) : 0.003 + 0.012 * unit(2);
        s.cx = unit(0) * width;
        s.cy = unit(1) * height;
        s.rx = extent * scale;
        s.ry = extent * (0.4 + 1.2 * unit(3)) * scale;
        s.box = unit(4) < 0.4;
        // Each channel is shifted on its own by -45 to +45 levels, so a shape can darken, brighten
        // or colour what lies beneath.
        for (int c = 0; c < 3; ++c) s.tint[c] = (unit(5 + c) - 0.5) * 90;
        shapes.push_back(s);
    }

    // Layers of the texture, in pels: the same at every picture size, as real detail is.
    static constexpr double kCells[] = {420, 110, 28, 7, 3};
    // Paired with kCells by index: coarse layers are strongest. The amplitudes add up to 80, which
    // bounds the brightness that the texture adds or takes away.
    static constexpr double kAmplitude[] = {30, 15, 12, 12, 11};
    // Holds pointers into shapes, which must not grow from here on. Selecting the shapes that
    // cross the row once saves testing all of them at each pel.
    std::vector<const Shape *> active;
    for (uint32_t y = 0; y < height; ++y) {
        active.clear();
        for (const Shape &s : shapes)
            if (std::fabs(y - s.cy) <= s.ry) active.push_back(&s);
        const double v = double(y) / height;
        uint8_t *row = rgb.samples.data() + size_t{y} * width * 3;
        for (uint32_t x = 0; x < width; ++x) {
            const double u = double(x) / width;
            double light = 0;
            for (size_t o = 0; o < std::size(kCells); ++o)
                light += kAmplitude[o] * ValueNoise(x, y, kCells[o], 1000 + o);
            // Slow gradients as the base colour: red grows to the right, green downwards, and blue
            // fades towards the bottom right, each with a gentle wave.
            double ch[3] = {
                45 + 160 * u + 25 * std::sin(6.2832 * (1.3 * v + 0.1)),
                60 + 110 * v + 35 * std::sin(6.2832 * (0.7 * u + 0.4 * v)),
                185 - 130 * u * v + 25 * std::cos(6.2832 * 1.1 * u),
            };
            // The texture in light is common to all three channels and changes brightness alone;
            // the layers here differ by channel, so the hue varies too.
            for (int c = 0; c < 3; ++c) {
                ch[c] += light + 10 * ValueNoise(x, y, 260, 2000 + c) + 5 * ValueNoise(x, y, 60, 3000 + c) +
                         6 * ValueNoise(x, y, 2, 4000 + c);
            }
            for (const Shape *s : active) {
                const double dx = (x - s->cx) / s->rx, dy = (y - s->cy) / s->ry;
                // Distances are already divided by the half-extents, so both tests compare with 1.
                // The extents are above 0 for any picture that has pels, so the division holds.
                const bool inside = s->box ? (std::fabs(dx) <= 1 && std::fabs(dy) <= 1) : dx * dx + dy * dy <= 1;
                if (inside)
                    for (int c = 0; c < 3; ++c) ch[c] += s->tint[c];
            }
            // One hash serves all three channels: channel c takes the two bytes from bit c * 16,
            // so blue uses bits 32 to 47.
            const uint64_t grain = Key(x, y, 9);
            for (int c = 0; c < 3; ++c) {
                // Triangular grain of about +-8 levels.
                const int g = int((grain >> (c * 16)) & 0xFF) + int((grain >> (c * 16 + 8)) & 0xFF) - 255;
                // The sum of two bytes less 255 lies between -255 and 255, with values near 0 the
                // most frequent. Bytes 200 and 100 give 45, which is about 1.4 levels.
                const double value = ch[c] + g * (8.0 / 255.0);
                // Gradients, texture and tints can add up to less than 0 or more than 255; without
                // the clamp the cast would wrap a bright pel round to a dark one.
                row[size_t{x} * 3 + c] = static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
            }
        }
    }
    return rgb;
}

// ---- Writers -----------------------------------------------------------------------------

namespace {

// libpng and libjpeg report errors by longjmp: these functions keep only plain locals in the
// frame that setjmp marks.
// `rgba` (may be null): the picture's rows as red, green, blue, alpha, written instead of rgb's.
bool PngRows(FILE *f, const Rgb &rgb, const uint8_t *rgba = nullptr) {
    // rgb still supplies the dimensions when rgba is given, so rgba must hold width * 4 bytes for
    // each of its rows. The stream stays open and unflushed for the caller to finish.
    const bool alpha = rgba != nullptr;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // Any later libpng error comes back here. png and info are set before setjmp and not changed
    // after it, so their values are still valid for the cleanup. A null info is handled by the
    // same branch.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, rgb.width, rgb.height, 8, alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < rgb.height; ++y)
        png_write_row(png, alpha ? rgba + size_t{y} * rgb.width * 4 : rgb.Row(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// mgr has to stay the first member: libjpeg keeps a pointer to it alone, and JpegErrorExit casts
// that pointer back to the whole struct.
struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// Replaces libjpeg's default handler, which would end the process. An error_exit must not return,
// hence the jump.
void JpegErrorExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1); }

bool JpegRows(FILE *f, const Rgb &rgb, int quality, bool progressive) {
    jpeg_compress_struct cinfo;
    JpegError err;
    // The error manager goes in before jpeg_create_compress, which can itself report an error
    // through it.
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = JpegErrorExit;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = rgb.width;
    cinfo.image_height = rgb.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Needs in_color_space to be set already, and overwrites quality, sampling and scan settings,
    // so those have to follow it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    // 4:2:0: luma at full resolution, both chroma components halved in each direction.
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb.Row(cinfo.next_scanline));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

bool WritePng(const std::string &path, const Rgb &rgb, std::string *error) {
    File f = OpenForWriting(path, error);
    if (!f) return false;
    if (!PngRows(f.get(), rgb)) {
        *error = path + ": libpng failed";
        return false;
    }
    return Finish(std::move(f), path, error);
}

bool WriteJpeg(const std::string &path, const Rgb &rgb, int quality, bool progressive,
               std::string *error) {
    File f = OpenForWriting(path, error);
    if (!f) return false;
    if (!JpegRows(f.get(), rgb, quality, progressive)) {
        *error = path + ": libjpeg failed";
        return false;
    }
    return Finish(std::move(f), path, error);
}

bool WriteGif(const std::string &path, const Rgb &rgb, std::string *error) {
    // GIF stores its dimensions in 16 bits.
    if (rgb.width > 65535 || rgb.height > 65535) {
        *error = path + ": too large for GIF";
        return false;
    }
    GifColorType colors[256];
    // A fixed palette whose index is made of 3 bits red, 3 bits green and 2 bits blue. Index 182
    // is 101 101 10, that is levels 5, 5 and 2, or the colour 182, 182, 170.
    for (int i = 0; i < 256; ++i) {
        colors[i].Red = static_cast<GifByteType>(((i >> 5) & 7) * 255 / 7);
        colors[i].Green = static_cast<GifByteType>(((i >> 2) & 7) * 255 / 7);
        colors[i].Blue = static_cast<GifByteType>((i & 3) * 255 / 3);
    }
    std::unique_ptr<ColorMapObject, void (*)(ColorMapObject *)> map(GifMakeMapObject(256, colors),
                                                                    GifFreeMapObject);
    int code = 0;
    GifFileType *gif = EGifOpenFileName(path.c_str(), false, &code);
    if (!gif || !map) {
        *error = path + ": " + GifErrorString(code);
        return false;
    }
    // The image descriptor gets no palette of its own, so the image uses the global one given with
    // the screen.
    bool ok = EGifPutScreenDesc(gif, int(rgb.width), int(rgb.height), 8, 0, map.get()) == GIF_OK &&
              EGifPutImageDesc(gif, 0, 0, int(rgb.width), int(rgb.height), false, nullptr) == GIF_OK;
    std::vector<GifPixelType> line(rgb.width);
    // Rounds to the nearest level of the palette above: 200 with 8 levels gives (1400 + 127) / 255
    // = 5. There is no dithering, so smooth areas turn into bands.
    auto level = [](uint8_t v, int levels) { return (v * (levels - 1) + 127) / 255; };
    for (uint32_t y = 0; ok && y < rgb.height; ++y) {
        const uint8_t *src = rgb.Row(y);
        for (uint32_t x = 0; x < rgb.width; ++x, src += 3)
            line[x] = static_cast<GifPixelType>((level(src[0], 8) << 5) | (level(src[1], 8) << 2) | level(src[2], 4));
        ok = EGifPutLine(gif, line.data(), int(rgb.width)) == GIF_OK;
    }
    // Closes after a failed line too, since this also frees the encoder. The end of the file is
    // written here, so its failure makes the whole write fail.
    if (EGifCloseFile(gif, &code) != GIF_OK) ok = false;
    if (!ok) *error = path + ": giflib failed";
    return ok;
}

bool WriteTiff(const std::string &path, const Rgb &rgb, int compression, std::string *error) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (!tif) {
        *error = path + ": libtiff cannot create it";
        return false;
    }
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, rgb.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rgb.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    // Comes after the size, sample and compression fields because libtiff derives the default
    // strip size from them.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    std::vector<uint8_t> row(size_t{rgb.width} * 3);
    bool ok = true;
    for (uint32_t y = 0; ok && y < rgb.height; ++y) {
        // TIFFWriteScanline takes a writable buffer and a codec may change it in place, so it gets
        // a copy and rgb stays as it was.
        std::memcpy(row.data(), rgb.Row(y), row.size());
        ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
    }
    TIFFClose(tif);
    if (!ok) *error = path + ": libtiff failed";
    return ok;
}

bool WriteWebp(const std::string &path, const Rgb &rgb, float quality, std::string *error) {
    uint8_t *out = nullptr;
    const size_t size = WebPEncodeRGB(rgb.samples.data(), int(rgb.width), int(rgb.height),
                                      int(rgb.width * 3), quality, &out);
    // Memory from WebPEncodeRGB has to go back through WebPFree; taking ownership at once covers
    // each return below.
    std::unique_ptr<uint8_t, void (*)(void *)> owned(out, WebPFree);
    if (size == 0) {
        *error = path + ": libwebp failed";
        return false;
    }
    File f = OpenForWriting(path, error);
    if (!f) return false;
    if (std::fwrite(out, 1, size, f.get()) != size) {
        *error = path + ": write failed";
        return false;
    }
    return Finish(std::move(f), path, error);
}

bool WriteBmp(const std::string &path, const Rgb &rgb, std::string *error) {
    const size_t stride = (size_t{rgb.width} * 3 + 3) / 4 * 4;
    const uint64_t imageBytes = uint64_t{stride} * rgb.height;
    // The headers take 14 + 40 = 54 bytes, and the file size including them has to fit the 32-bit
    // field.
    if (imageBytes > 0xFFFFFFFFu - 54) {
        *error = path + ": too large for BMP";
        return false;
    }
    std::vector<uint8_t> head;
    auto le16 = [&head](uint32_t v) { head.push_back(uint8_t(v)); head.push_back(uint8_t(v >> 8)); };
    auto le32 = [&le16](uint32_t v) { le16(v & 0xFFFF); le16(v >> 16); };
    head.push_back('B');
    head.push_back('M');
    le32(static_cast<uint32_t>(54 + imageBytes));
    le32(0);
    le32(54);
    le32(40);
    le32(rgb.width);
    le32(rgb.height);  // positive: bottom-up rows
    le16(1);
    le16(24);
    le32(0);  // BI_RGB
    le32(static_cast<uint32_t>(imageBytes));
    le32(2835);  // 72 dpi
    le32(2835);
    le32(0);
    le32(0);
    File f = OpenForWriting(path, error);
    if (!f) return false;
    bool ok = std::fwrite(head.data(), 1, head.size(), f.get()) == head.size();
    // Zeroed once; the loop rewrites just the first width * 3 bytes, so the padding at the end
    // stays 0 in each row.
    std::vector<uint8_t> row(stride, 0);
    // Counts from height - 1 down to 0. Comparing before the decrement keeps the unsigned counter
    // from wrapping inside the loop.
    for (uint32_t y = rgb.height; ok && y-- > 0;) {
        const uint8_t *src = rgb.Row(y);
        for (uint32_t x = 0; x < rgb.width; ++x) {
            row[x * 3 + 0] = src[x * 3 + 2];
            row[x * 3 + 1] = src[x * 3 + 1];
            row[x * 3 + 2] = src[x * 3 + 0];
        }
        ok = std::fwrite(row.data(), 1, stride, f.get()) == stride;
    }
    if (!ok) {
        *error = path + ": write failed";
        return false;
    }
    return Finish(std::move(f), path, error);
}

// ---- HEIC, AVIF ----------------------------------------------------------------------------

bool WriteHeif(const std::string &path, const Rgb &rgb, bool avif, int quality, std::string *error) {
    // Always returns false, so that each failing step can report and return in one statement.
    auto fail = [&](const char *what, const heif_error &e) {
        *error = path + ": " + what + ": " + (e.message ? e.message : "libheif failed");
        return false;
    };
    std::unique_ptr<heif_context, void (*)(heif_context *)> ctx(heif_context_alloc(), heif_context_free);
    heif_encoder *raw = nullptr;
    heif_error e = heif_context_get_encoder_for_format(ctx.get(), avif ? heif_compression_AV1 : heif_compression_HEVC, &raw);
    // libheif can be built without an encoder for one of the formats, and this is where that
    // shows. The raw pointer gets its owner only after the check.
    if (e.code != heif_error_Ok) return fail("no encoder", e);
    std::unique_ptr<heif_encoder, void (*)(heif_encoder *)> enc(raw, heif_encoder_release);
    heif_encoder_set_lossy_quality(enc.get(), quality);
    heif_encoder_set_parameter_string(enc.get(), "chroma", "420");
    if (avif) {
        // aom's default speed takes minutes on 12 megapixels; 6 is what avifenc users pick.
        heif_encoder_set_parameter_integer(enc.get(), "speed", 6);
        heif_encoder_set_parameter_integer(enc.get(), "threads", 8);
    }
    heif_image *rawImage = nullptr;
    e = heif_image_create(int(rgb.width), int(rgb.height), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &rawImage);
    if (e.code != heif_error_Ok) return fail("image", e);
    std::unique_ptr<heif_image, void (*)(const heif_image *)> image(rawImage, heif_image_release);
    e = heif_image_add_plane(image.get(), heif_channel_interleaved, int(rgb.width), int(rgb.height), 8);
    if (e.code != heif_error_Ok) return fail("plane", e);
    // libheif chooses the stride, which may be larger than width * 3, so the picture cannot be
    // copied in one block.
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    for (uint32_t y = 0; y < rgb.height; ++y)
        std::memcpy(plane + size_t(y) * size_t(stride), rgb.Row(y), size_t{rgb.width} * 3);
    e = heif_context_encode_image(ctx.get(), image.get(), enc.get(), nullptr, nullptr);
    if (e.code != heif_error_Ok) return fail("encode", e);
    e = heif_context_write_to_file(ctx.get(), path.c_str());
    return e.code == heif_error_Ok || fail("write", e);
}

// ---- JPEG XL -----------------------------------------------------------------------------

bool WriteJxl(const std::string &path, const Rgb &rgb, float distance, std::string *error) {
    *error = path + ": libjxl failed";
    // The general message is already in *error, so the bare returns below need not set it. It is
    // there after a success as well: callers must go by the return value.
    std::unique_ptr<JxlEncoder, void (*)(JxlEncoder *)> enc(JxlEncoderCreate(nullptr), JxlEncoderDestroy);
    std::unique_ptr<void, void (*)(void *)> runner(
        JxlThreadParallelRunnerCreate(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads()),
        JxlThreadParallelRunnerDestroy);
    if (!enc || !runner || JxlEncoderSetParallelRunner(enc.get(), JxlThreadParallelRunner, runner.get()) != JXL_ENC_SUCCESS)
        return false;
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = rgb.width;
    info.ysize = rgb.height;
    info.bits_per_sample = 8;
    info.num_color_channels = 3;
    info.uses_original_profile = JXL_FALSE;
    if (JxlEncoderSetBasicInfo(enc.get(), &info) != JXL_ENC_SUCCESS) return false;
    JxlColorEncoding colour;
    JxlColorEncodingSetToSRGB(&colour, JXL_FALSE);
    if (JxlEncoderSetColorEncoding(enc.get(), &colour) != JXL_ENC_SUCCESS) return false;
    JxlEncoderFrameSettings *frame = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
    if (!frame || JxlEncoderSetFrameDistance(frame, distance) != JXL_ENC_SUCCESS) return false;
    // The final 0 asks for no row alignment, which matches the tightly packed samples.
    const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    if (JxlEncoderAddImageFrame(frame, &format, rgb.samples.data(), rgb.samples.size()) != JXL_ENC_SUCCESS) return false;
    // Declares that no more frames follow; libjxl needs this before the last output call to finish
    // the stream.
    JxlEncoderCloseInput(enc.get());
    std::vector<uint8_t> out(1 << 20);
    size_t used = 0;
    for (;;) {
        // Recomputed on each pass because resize may move the buffer. The buffer starts at 1 MiB
        // and doubles whenever libjxl asks for more, while used marks the bytes already produced.
        uint8_t *next = out.data() + used;
        size_t avail = out.size() - used;
        const JxlEncoderStatus st = JxlEncoderProcessOutput(enc.get(), &next, &avail);
        used = size_t(next - out.data());
        if (st == JXL_ENC_SUCCESS) break;
        if (st != JXL_ENC_NEED_MORE_OUTPUT) return false;
        out.resize(out.size() * 2);
    }
    File f = OpenForWriting(path, error);
    if (!f) return false;
    if (std::fwrite(out.data(), 1, used, f.get()) != used) {
        *error = path + ": write failed";
        return false;
    }
    return Finish(std::move(f), path, error);
}

// ---- QOI ---------------------------------------------------------------------------------

bool WriteQoi(const std::string &path, const Rgb &rgb, std::string *error) {
    // qoi_write returns the number of bytes written, and 0 for a failure. It expects rows without
    // padding, as rgb.samples has them.
    const qoi_desc desc{rgb.width, rgb.height, 3, QOI_SRGB};
    if (qoi_write(path.c_str(), rgb.samples.data(), &desc) > 0) return true;
    *error = path + ": qoi_write failed";
    return false;
}

// ---- TGA ---------------------------------------------------------------------------------

bool WriteTga(const std::string &path, const Rgb &rgb, bool rle, std::string *error) {
    if (rgb.width > 65535 || rgb.height > 65535) {
        *error = path + ": too large for TGA";
        return false;
    }
    // Fields left at 0 mean no ID text and no colour map. Type 2 is plain true colour, type 10 the
    // same with run-length packets.
    uint8_t head[18] = {};
    head[2] = rle ? 10 : 2;
    head[12] = uint8_t(rgb.width), head[13] = uint8_t(rgb.width >> 8);
    head[14] = uint8_t(rgb.height), head[15] = uint8_t(rgb.height >> 8);
    head[16] = 24;
    head[17] = 0;  // bottom-left origin, no alpha bits
    std::vector<uint8_t> data;
    std::vector<uint8_t> bgr(size_t{rgb.width} * 3);
    for (uint32_t y = rgb.height; y-- > 0;) {
        const uint8_t *src = rgb.Row(y);
        for (uint32_t x = 0; x < rgb.width; ++x) {
            bgr[x * 3 + 0] = src[x * 3 + 2];
            bgr[x * 3 + 1] = src[x * 3 + 1];
            bgr[x * 3 + 2] = src[x * 3 + 0];
        }
        if (!rle) {
            data.insert(data.end(), bgr.begin(), bgr.end());
            continue;
        }
        // Runs of 2 or more equal pels become run packets, the rest raw packets; 128 at most.
        auto same = [&bgr](uint32_t a, uint32_t b) { return std::memcmp(&bgr[a * 3], &bgr[b * 3], 3) == 0; };
        // Packets start afresh on each row, so none runs across a row's end.
        uint32_t x = 0;
        while (x < rgb.width) {
            uint32_t run = 1;
            while (x + run < rgb.width && run < 128 && same(x, x + run)) ++run;
            if (run >= 2) {
                // The top bit marks a run and the low 7 bits hold its length less one: 5 equal
                // pels give 0x84, and the longest run of 128 gives 0xFF.
                data.push_back(uint8_t(0x80 | (run - 1)));
                data.insert(data.end(), &bgr[x * 3], &bgr[x * 3] + 3);
                x += run;
                continue;
            }
            // Stops just before a pair of equal pels so that they can start a run. For A B C C the
            // raw packet takes A B, and the next pass writes C as a run of 2.
            uint32_t raw = 1;
            while (x + raw < rgb.width && raw < 128 && !(x + raw + 1 < rgb.width && same(x + raw, x + raw + 1))) ++raw;
            data.push_back(uint8_t(raw - 1));
            data.insert(data.end(), &bgr[x * 3], &bgr[x * 3] + size_t{raw} * 3);
            x += raw;
        }
    }
    File f = OpenForWriting(path, error);
    if (!f) return false;
    if (std::fwrite(head, 1, sizeof head, f.get()) != sizeof head ||
        std::fwrite(data.data(), 1, data.size(), f.get()) != data.size()) {
        *error = path + ": write failed";
        return false;
    }
    return Finish(std::move(f), path, error);
}

// ---- ICO ---------------------------------------------------------------------------------

bool WriteIco(const std::string &path, const Rgb &rgb, bool png, std::string *error) {
    // The directory entry has one byte for each dimension, with 0 standing for 256, so nothing
    // larger can be described.
    if (rgb.width > 256 || rgb.height > 256) {
        *error = path + ": too large for an icon";
        return false;
    }
    std::vector<uint8_t> entry;
    auto le16 = [&entry](uint32_t v) { entry.push_back(uint8_t(v)); entry.push_back(uint8_t(v >> 8)); };
    auto le32 = [&le16](uint32_t v) { le16(v & 0xFFFF); le16(v >> 16); };
    if (png) {
        // libpng writes into a temporary file, which becomes the entry.
        FILE *tmp = std::tmpfile();
        if (!tmp) {
            *error = path + ": no temporary file";
            return false;
        }
        // Filled with 0xFF first, so that alpha stays opaque when the loop copies only the three
        // colour bytes of each pel.
        std::vector<uint8_t> rgba(size_t{rgb.width} * rgb.height * 4, 0xFF);
        for (size_t i = 0; i < size_t{rgb.width} * rgb.height; ++i) std::memcpy(&rgba[i * 4], &rgb.samples[i * 3], 3);
        // The stream is written from its start, so after the flush its position is the size of the
        // PNG. A failure yields -1, leaves entry empty and ends in the common error below.
        const bool ok = PngRows(tmp, rgb, rgba.data()) && std::fflush(tmp) == 0;
        const long size = ok ? std::ftell(tmp) : -1;
        if (size > 0) {
            entry.resize(size_t(size));
            std::rewind(tmp);
            if (std::fread(entry.data(), 1, entry.size(), tmp) != entry.size()) entry.clear();
        }
        std::fclose(tmp);
        if (entry.empty()) {
            *error = path + ": libpng failed";
            return false;
        }
    } else {
        le32(40);
        le32(rgb.width);
        le32(rgb.height * 2);  // the colour bitmap and the AND mask
        le16(1);
        le16(32);
        le32(0);  // BI_RGB
        le32(0);
        le32(0);
        le32(0);
        le32(0);
        le32(0);
        // Bottom-up blue, green, red and opaque alpha. At 4 bytes a pel the rows need no padding.
        for (uint32_t y = rgb.height; y-- > 0;) {
            const uint8_t *src = rgb.Row(y);
            for (uint32_t x = 0; x < rgb.width; ++x) {
                entry.push_back(src[x * 3 + 2]);
                entry.push_back(src[x * 3 + 1]);
                entry.push_back(src[x * 3 + 0]);
                entry.push_back(0xFF);
            }
        }
        // One bit for each pel, padded to 32 bits a row: width 48 gives (48 + 31) / 32 * 4 = 8
        // bytes.
        const size_t maskRow = (size_t{rgb.width} + 31) / 32 * 4;
        entry.insert(entry.end(), maskRow * rgb.height, 0);  // every pel shown
    }
    std::vector<uint8_t> head;
    auto h16 = [&head](uint32_t v) { head.push_back(uint8_t(v)); head.push_back(uint8_t(v >> 8)); };
    h16(0);
    h16(1);  // icon
    h16(1);  // one entry
    head.push_back(uint8_t(rgb.width & 0xFF));  // 256 is written as 0
    head.push_back(uint8_t(rgb.height & 0xFF));
    head.push_back(0);
    head.push_back(0);
    h16(1);
    h16(32);
    // The 32-bit size as two halves, low one first. A 256x256 bitmap entry has 40 + 262144 + 8192
    // = 270376 bytes, written as 0x2028 and then 4.
    h16(uint32_t(entry.size()) & 0xFFFF);
    h16(uint32_t(entry.size()) >> 16);
    // Offset of the entry: 6 bytes of directory header and 16 bytes for its single record. It must
    // change if another record is added.
    h16(22);
    h16(0);
    File f = OpenForWriting(path, error);
    if (!f) return false;
    if (std::fwrite(head.data(), 1, head.size(), f.get()) != head.size() ||
        std::fwrite(entry.data(), 1, entry.size(), f.get()) != entry.size()) {
        *error = path + ": write failed";
        return false;
    }
    return Finish(std::move(f), path, error);
}

}  // namespace pxl::bench
