/*
 * Decodes PNG bytes held in memory into raw stored samples, encodes rows back into PNG bytes, and
 * splits or builds chunks by hand. Decode and Encode own the libpng structs, the in-memory reader
 * or writer and the vectors, while ReadInto and WriteInto make the libpng calls that may fail and
 * jump back to their setjmp. Pel and Pel16 then turn the stored samples of a decoded Image into B,
 * G, R, A at 8 or 16 bits. The chunk functions use no libpng calls, only zlib's crc32.
 */
#include "png_reference.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace pngref {

namespace {

struct Reader {
    std::string_view bytes;
    size_t pos = 0;
};

// libpng expects exactly n bytes from a read callback, so a shortfall has to end in png_error,
// which does not return.
void ReadFn(png_structp png, png_bytep out, size_t n) {
    auto *r = static_cast<Reader *>(png_get_io_ptr(png));
    // pos never passes the size, so the subtraction cannot wrap; comparing pos + n with the size
    // could overflow for a huge n.
    if (r->bytes.size() - r->pos < n) png_error(png, "end of data");
    std::memcpy(out, r->bytes.data() + r->pos, n);
    r->pos += n;
}

void Silent(png_structp, png_const_charp) {}
// Errors end the decode (longjmp to its setjmp) without a word.
void SilentError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Reads into `img`; false when libpng gives up. Only trivial locals live across setjmp.
bool ReadInto(png_structp png, png_infop info, Image *img, std::vector<uint8_t> *rowBuf) {
    // A libpng error in any call below lands here a second time with a non-zero value. `img` may
    // then be half filled, and Decode drops it.
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, ct = 0, il = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &ct, &il, nullptr, nullptr);
    img->width = w;
    img->height = h;
    img->depth = depth;
    img->colorType = ct;
    img->interlaced = il != PNG_INTERLACE_NONE;
    img->channels = png_get_channels(png, info);
    if (ct == PNG_COLOR_TYPE_PALETTE) {
        png_colorp plte = nullptr;
        int n = 0;
        if (png_get_PLTE(png, info, &plte, &n))
            for (int i = 0; i < n; ++i) img->plte.insert(img->plte.end(), {plte[i].red, plte[i].green, plte[i].blue});
    }
    // A palette's tRNS is a list of alphas by index, while for grey and RGB it is one colour, kept
    // at the file's own depth so that Pel can compare it with unscaled samples.
    if (png_get_valid(png, info, PNG_INFO_tRNS)) {
        png_bytep alpha = nullptr;
        int n = 0;
        png_color_16p colour = nullptr;
        png_get_tRNS(png, info, &alpha, &n, &colour);
        img->hasTrns = true;
        if (ct == PNG_COLOR_TYPE_PALETTE && alpha) img->trnsAlpha.assign(alpha, alpha + n);
        if (colour) {
            img->trnsGrey = colour->gray;
            img->trnsRed = colour->red;
            img->trnsGreen = colour->green;
            img->trnsBlue = colour->blue;
        }
    }
    if (depth < 8) png_set_packing(png);  // one byte a sample, value unchanged
    // Packing and interlace handling must both be requested before png_read_update_info, as the
    // row size read after it reflects them. The pass count is 7 for Adam7 and 1 otherwise.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    // The whole image is buffered because each Adam7 pass fills in only some pels of a row, and
    // the later passes must find the earlier ones still there.
    rowBuf->assign(rowBytes * h, 0);
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, rowBuf->data() + y * rowBytes, nullptr);
    png_read_end(png, nullptr);
    const size_t perRow = size_t(w) * img->channels;
    img->samples.resize(perRow * h);
    for (png_uint_32 y = 0; y < h; ++y) {
        const uint8_t *row = rowBuf->data() + y * rowBytes;
        // PNG stores 16-bit samples high byte first, so bytes 0x12, 0x34 become 0x1234. At lower
        // depths each byte is already one sample.
        for (size_t i = 0; i < perRow; ++i)
            img->samples[y * perRow + i] = depth == 16 ? uint16_t((row[2 * i] << 8) | row[2 * i + 1]) : row[i];
    }
    return true;
}

// Only 16-bit samples need rounding: 32768 gives (8355840 + 32767) / 65535 = 128. For depths 1, 2
// and 4 the divisor is 1, 3 or 15, which divides 255 exactly, so 2-bit level 2 gives 170.
uint8_t To8(uint16_t v, int depth) {
    if (depth == 16) return uint8_t((uint32_t(v) * 255 + 32767) / 65535);
    if (depth < 8) return uint8_t(v * 255 / ((1 << depth) - 1));
    return uint8_t(v);
}

struct Writer {
    std::string out;
};

void WriteFn(png_structp png, png_bytep data, size_t n) {
    static_cast<Writer *>(png_get_io_ptr(png))->out.append(reinterpret_cast<char *>(data), n);
}
void FlushFn(png_structp) {}

// Picks the texts for one side of the image data. The entries point into the strings of `texts`,
// so that vector must stay alive and unchanged until libpng has taken them.
std::vector<png_text> TextsOf(const std::vector<TextChunk> &texts, bool after) {
    std::vector<png_text> out;
    for (const TextChunk &t : texts) {
        if (t.afterImage != after) continue;
        png_text p{};
        p.compression = t.compression;
        p.key = const_cast<char *>(t.keyword.c_str());
        p.text = const_cast<char *>(t.text.c_str());
        p.text_length = t.text.size();
        out.push_back(p);
    }
    return out;
}

bool WriteInto(png_structp png, png_infop info, png_infop end, uint32_t w, uint32_t h, int depth,
               int ct, const std::vector<uint8_t> &rows, const Extras &x,
               const std::vector<png_text> &before, const std::vector<png_text> &after) {
    // The text vectors arrive as parameters because a longjmp back to here would skip the
    // destructors of vectors made below.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, w, h, depth, ct, x.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (ct == PNG_COLOR_TYPE_PALETTE) {
        png_color plte[256];
        // Without a palette of the caller's, entry i is the grey (i, i, i), not stretched to
        // white: depth 2 writes four entries, 0 to 3.
        int n = 1 << depth;
        if (x.plte.empty()) {
            for (int i = 0; i < 256; ++i) plte[i] = png_color{png_byte(i), png_byte(i), png_byte(i)};
        } else {
            // An incomplete last entry is dropped, so 7 bytes make 2 entries, and anything past
            // 256 entries is ignored.
            n = int(std::min<size_t>(x.plte.size() / 3, 256));
            for (int i = 0; i < n; ++i) plte[i] = png_color{x.plte[3 * i], x.plte[3 * i + 1], x.plte[3 * i + 2]};
        }
        png_set_PLTE(png, info, plte, n);
    }
    if (!x.trnsAlpha.empty()) png_set_tRNS(png, info, x.trnsAlpha.data(), int(x.trnsAlpha.size()), nullptr);
    png_color_16 colour{};
    if (x.trnsGrey) {
        colour.gray = *x.trnsGrey;
        png_set_tRNS(png, info, nullptr, 0, &colour);
    }
    if (x.trnsRgb && x.trnsRgb->size() == 3) {
        colour.red = (*x.trnsRgb)[0];
        colour.green = (*x.trnsRgb)[1];
        colour.blue = (*x.trnsRgb)[2];
        png_set_tRNS(png, info, nullptr, 0, &colour);
    }
    if (!before.empty()) png_set_text(png, info, before.data(), int(before.size()));
    // Text attached to `end` is written by png_write_end, after the IDAT chunks; text in `info`
    // goes out with png_write_info.
    if (!after.empty()) png_set_text(png, end, after.data(), int(after.size()));
    png_write_info(png, info);
    // The rows must be of equal length with no padding beyond PNG's own. A zero height does not
    // reach this division, as png_set_IHDR raises an error for it.
    const size_t rowBytes = rows.size() / h;
    const int passes = png_set_interlace_handling(png);
    // Every pass is given all full rows; libpng itself picks the pels that belong to the pass.
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < h; ++y) png_write_row(png, const_cast<png_bytep>(rows.data() + y * rowBytes));
    png_write_end(png, end);
    return true;
}

// Goes through 8 bits first, then times 257 repeats the byte: 2-bit level 1 becomes 85 (0x55),
// then 21845 (0x5555).
uint16_t To16(uint16_t v, int depth) {
    if (depth == 16) return v;
    if (depth < 8) return uint16_t(v * 255 / ((1 << depth) - 1) * 257);
    return uint16_t(v * 257);
}

}  // namespace

std::optional<Image> Decode(std::string_view bytes) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, SilentError, Silent);
    png_infop info = png_create_info_struct(png);
    Reader reader{bytes, 0};
    png_set_read_fn(png, &reader, ReadFn);
    // The image and row buffer live in this frame, outside ReadInto, so an error jump there skips
    // no destructor and both are freed normally.
    Image img;
    std::vector<uint8_t> rowBuf;
    const bool ok = ReadInto(png, info, &img, &rowBuf);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) return std::nullopt;
    return img;
}

Bgra Pel(const Image &img, uint32_t x, uint32_t y) {
    // x and y are not checked and must lie inside the image. With width 10 and 3 channels, pel (2,
    // 1) starts at sample (10 + 2) * 3 = 36.
    const uint16_t *s = &img.samples[(size_t(y) * img.width + x) * img.channels];
    const int d = img.depth;
    switch (img.colorType) {
    case PNG_COLOR_TYPE_PALETTE: {
        const size_t i = s[0];
        Bgra p{0, 0, 0, 255};
        // All three bytes of the entry must exist: index 2 needs bytes 6 to 8. Otherwise the
        // opaque black above stays, though tRNS may still set its alpha.
        if (i * 3 + 2 < img.plte.size()) p = Bgra{img.plte[i * 3 + 2], img.plte[i * 3 + 1], img.plte[i * 3], 255};
        if (i < img.trnsAlpha.size()) p.a = img.trnsAlpha[i];
        return p;
    }
    case PNG_COLOR_TYPE_GRAY: {
        const uint8_t g = To8(s[0], d);
        // The match uses the stored sample, since scaling merges levels: 16-bit 32768 and 32769
        // both become 128, but only the one equal to tRNS is transparent.
        return Bgra{g, g, g, uint8_t(img.hasTrns && s[0] == img.trnsGrey ? 0 : 255)};
    }
    case PNG_COLOR_TYPE_GRAY_ALPHA: {
        const uint8_t g = To8(s[0], d);
        return Bgra{g, g, g, To8(s[1], d)};
    }
    case PNG_COLOR_TYPE_RGB: {
        const bool clear = img.hasTrns && s[0] == img.trnsRed && s[1] == img.trnsGreen && s[2] == img.trnsBlue;
        return Bgra{To8(s[2], d), To8(s[1], d), To8(s[0], d), uint8_t(clear ? 0 : 255)};
    }
    default:
        return Bgra{To8(s[2], d), To8(s[1], d), To8(s[0], d), To8(s[3], d)};
    }
}

Bgra OverWhite(Bgra p) {
    // Adding 127 rounds to nearest: black at alpha 128 gives (0 + 32385 + 127) / 255 = 127.
    auto mix = [&](uint8_t c) { return uint8_t((c * p.a + 255 * (255 - p.a) + 127) / 255); };
    return Bgra{mix(p.b), mix(p.g), mix(p.r), 255};
}

Bgra16 Pel16(const Image &img, uint32_t x, uint32_t y) {
    const uint16_t *s = &img.samples[(size_t(y) * img.width + x) * img.channels];
    const int d = img.depth;
    switch (img.colorType) {
    case PNG_COLOR_TYPE_PALETTE: {
        // Palette entries and their alphas have 8 bits at any index depth, so Pel does the lookup
        // and times 257 maps 255 to 65535.
        const Bgra p = Pel(img, x, y);
        return Bgra16{uint16_t(p.b * 257), uint16_t(p.g * 257), uint16_t(p.r * 257), uint16_t(p.a * 257)};
    }
    case PNG_COLOR_TYPE_GRAY: {
        const uint16_t g = To16(s[0], d);
        return Bgra16{g, g, g, uint16_t(img.hasTrns && s[0] == img.trnsGrey ? 0 : 65535)};
    }
    case PNG_COLOR_TYPE_GRAY_ALPHA: {
        const uint16_t g = To16(s[0], d);
        return Bgra16{g, g, g, To16(s[1], d)};
    }
    case PNG_COLOR_TYPE_RGB: {
        const bool clear = img.hasTrns && s[0] == img.trnsRed && s[1] == img.trnsGreen && s[2] == img.trnsBlue;
        return Bgra16{To16(s[2], d), To16(s[1], d), To16(s[0], d), uint16_t(clear ? 0 : 65535)};
    }
    default:
        return Bgra16{To16(s[2], d), To16(s[1], d), To16(s[0], d), To16(s[3], d)};
    }
}

Bgra16 OverWhite16(Bgra16 p) {
    auto mix = [&](uint16_t c) {
        // The 64-bit cast matters: two uint16_t values would multiply as int, and 65535 * 65535
        // does not fit.
        return uint16_t((uint64_t(c) * p.a + 65535ull * (65535 - p.a) + 32767) / 65535);
    };
    return Bgra16{mix(p.b), mix(p.g), mix(p.r), 65535};
}

std::string Encode(uint32_t width, uint32_t height, int depth, int colorType,
                   const std::vector<uint8_t> &rows, const std::vector<TextChunk> &texts) {
    Extras extras;
    extras.texts = texts;
    return Encode(width, height, depth, colorType, rows, extras);
}

std::string Encode(uint32_t width, uint32_t height, int depth, int colorType,
                   const std::vector<uint8_t> &rows, const Extras &extras) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, SilentError, Silent);
    png_infop info = png_create_info_struct(png);
    png_infop end = png_create_info_struct(png);
    Writer writer;
    png_set_write_fn(png, &writer, WriteFn, FlushFn);
    // These point into extras.texts, which outlives the write below.
    const auto before = TextsOf(extras.texts, false), after = TextsOf(extras.texts, true);
    const bool ok = WriteInto(png, info, end, width, height, depth, colorType, rows, extras, before, after);
    // png_destroy_write_struct takes a single info struct, so `end` is freed on its own first,
    // while `png` still exists.
    png_destroy_info_struct(png, &end);
    png_destroy_write_struct(&png, &info);
    // Bytes written before an error are thrown away, so failure shows as an empty string.
    return ok ? writer.out : std::string();
}

// A chunk's CRC covers the type and data but not the length, so callers pass the two joined.
uint32_t Crc(const std::string &typeAndData) {
    return uint32_t(crc32(0, reinterpret_cast<const Bytef *>(typeAndData.data()), uInt(typeAndData.size())));
}

void PutBe32(std::string &out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(char(v >> (8 * i)));
}

// The caller must make sure four bytes exist from `at`. The uint8_t casts keep a signed char such
// as 0xFF from spreading ones into the higher bytes.
uint32_t Be32(std::string_view s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint8_t(s[at + 3]);
}

std::string Chunk(const std::string &type, const std::string &data) {
    std::string out;
    PutBe32(out, uint32_t(data.size()));
    out += type + data;
    PutBe32(out, Crc(type + data));
    return out;
}

// Each view's data points into `png`, which must outlive the result; the type is copied. Neither
// the signature nor the CRCs are checked.
std::vector<ChunkView> Chunks(std::string_view png) {
    std::vector<ChunkView> out;
    // Starts after the 8-byte signature. Each chunk has 12 bytes besides its data (length, type,
    // CRC), so an empty one moves `at` by 12.
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t len = Be32(png, at);
        // The loop condition keeps this subtraction from wrapping. A length running past the end
        // stops the walk, and the chunks found so far are returned.
        if (len > png.size() - at - 12) break;
        out.push_back({std::string(png.substr(at + 4, 4)), png.substr(at + 8, len)});
        at += 12 + size_t(len);
    }
    return out;
}

}  // namespace pngref
