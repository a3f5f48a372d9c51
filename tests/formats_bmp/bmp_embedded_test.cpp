// Bitmap files that embed a PNG (compression 5) or a JPEG (compression 4) with bit count 0,
// built here: every PNG colour type and depth in its natural bitmap and the wanted 24 and 32
// bits, JPEGs against libjpeg's own rendering of the same data, the information query from the
// headers alone, sizes that disagree with the bitmap header, damaged and truncated data.
#include "bmp_fixtures.h"
#include "reference_jpeg.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace bmptest {
namespace {

using pxltest::Pixels;
using pxltest::Stream;

constexpr uint32_t kW = 11, kH = 6;  // odd sizes: rows need padding, nibbles are partial
constexpr uint32_t kCodeJpeg = 4, kCodePng = 5;

// ---- PNG files written chunk by chunk -------------------------------------------------------

void PutBe32(std::string &out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(char(uint8_t(v >> s)));
}

std::string Chunk(const char *type, const std::string &data) {
    std::string out;
    PutBe32(out, uint32_t(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    PutBe32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()))));
    return out;
}

struct PngPicture {
    int colorType = 2;  // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
    int depth = 8;
    bool trns = false;  // a tRNS chunk (palette: alpha of every entry; grey/RGB: one key colour)
    bool interlaced = false;
};

int Channels(int colorType) {
    switch (colorType) {
    case 0: case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    default: return 3;
    }
}

// Sample c of pel (x, y), within the depth; for 16 bits a multiple of 257, so that reducing it
// to 8 bits is exact.
uint32_t Sample(const PngPicture &p, uint32_t x, uint32_t y, int c) {
    const uint32_t v = (x * 37 + y * 91 + uint32_t(c) * 53) % 256;
    if (p.colorType == 3) return (x + 3 * y) % (1u << std::min(p.depth, 8));
    if (p.depth == 16) return v * 257;
    return v >> (8 - p.depth);
}

// The 8-bit sample the picture shows (grey levels spread over 0..255).
uint8_t Shown(const PngPicture &p, uint32_t v) {
    if (p.depth == 16) return uint8_t(v / 257);
    return uint8_t(v * 255 / ((1u << p.depth) - 1));
}

std::vector<RGB2> PngPalette(int depth) {
    std::vector<RGB2> palette;
    for (uint32_t i = 0; i < (1u << depth); ++i) palette.push_back(RGB2{uint8_t(200 - i), uint8_t(i * 9), uint8_t(40 + i), 0});
    return palette;
}

uint8_t PaletteAlpha(uint32_t i) { return uint8_t(255 - i * 13); }

std::string PngRow(const PngPicture &p, uint32_t y, const std::vector<uint32_t> &xs) {
    std::string row(1, '\0');  // filter: none
    const int channels = Channels(p.colorType);
    uint32_t acc = 0;
    int bitsIn = 0;
    for (uint32_t x : xs)
        for (int c = 0; c < channels; ++c) {
            const uint32_t v = Sample(p, x, y, c);
            if (p.depth == 16) {
                row.push_back(char(v >> 8));
                row.push_back(char(v));
            } else {
                acc = acc << p.depth | v;
                bitsIn += p.depth;
                if (bitsIn == 8) row.push_back(char(acc)), acc = 0, bitsIn = 0;
            }
        }
    if (bitsIn) row.push_back(char(acc << (8 - bitsIn)));
    return row;
}

std::string PngFile(const PngPicture &p, uint32_t w = kW, uint32_t h = kH) {
    std::string ihdr;
    PutBe32(ihdr, w);
    PutBe32(ihdr, h);
    ihdr += {char(p.depth), char(p.colorType), 0, 0, char(p.interlaced ? 1 : 0)};
    std::string out = "\x89PNG\r\n\x1a\n" + Chunk("IHDR", ihdr);
    if (p.colorType == 3) {
        std::string plte, trns;
        for (const RGB2 &c : PngPalette(p.depth)) {
            plte += {char(c.bRed), char(c.bGreen), char(c.bBlue)};
            trns.push_back(char(PaletteAlpha(uint32_t(trns.size()))));
        }
        out += Chunk("PLTE", plte);
        if (p.trns) out += Chunk("tRNS", trns);
    } else if (p.trns) {
        // The key colour of pel (0, 0).
        std::string key;
        for (int c = 0; c < Channels(p.colorType); ++c) {
            key.push_back(char(Sample(p, 0, 0, c) >> 8));
            key.push_back(char(Sample(p, 0, 0, c)));
        }
        out += Chunk("tRNS", key);
    }
    out += Chunk("tEXt", std::string("Comment\0ignored", 15));
    std::string raw;
    if (!p.interlaced) {
        std::vector<uint32_t> xs;
        for (uint32_t x = 0; x < w; ++x) xs.push_back(x);
        for (uint32_t y = 0; y < h; ++y) raw += PngRow(p, y, xs);
    } else {
        // Adam7: the passes' start and step in x and y.
        const uint32_t pass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        for (const auto &q : pass) {
            std::vector<uint32_t> xs;
            for (uint32_t x = q[0]; x < w; x += q[2]) xs.push_back(x);
            if (xs.empty()) continue;
            for (uint32_t y = q[1]; y < h; y += q[3]) raw += PngRow(p, y, xs);
        }
    }
    uLongf size = compressBound(uLong(raw.size()));
    std::string z(size, '\0');
    compress(reinterpret_cast<Bytef *>(z.data()), &size, reinterpret_cast<const Bytef *>(raw.data()), uLong(raw.size()));
    z.resize(size);
    out += Chunk("IDAT", z) + Chunk("IEND", "");
    return out;
}

// What the PNG shows, as BGRA with unassociated alpha.
Pixels PngPels(const PngPicture &p) {
    Pixels out;
    out.width = kW;
    out.height = kH;
    out.bgra.resize(size_t(kW) * kH * 4);
    const auto palette = PngPalette(p.depth);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            uint8_t *q = &out.bgra[(size_t(y) * kW + x) * 4];
            const auto s = [&](int c) { return Sample(p, x, y, c); };
            uint8_t r, g, b, a = 255;
            if (p.colorType == 3) {
                const RGB2 &c = palette[s(0)];
                r = c.bRed, g = c.bGreen, b = c.bBlue;
                if (p.trns) a = PaletteAlpha(s(0));
            } else if (p.colorType == 0 || p.colorType == 4) {
                r = g = b = Shown(p, s(0));
                if (p.colorType == 4) a = Shown(p, s(1));
                if (p.trns && s(0) == Sample(p, 0, 0, 0)) a = 0;
            } else {
                r = Shown(p, s(0)), g = Shown(p, s(1)), b = Shown(p, s(2));
                if (p.colorType == 6) a = Shown(p, s(3));
                if (p.trns && s(0) == Sample(p, 0, 0, 0) && s(1) == Sample(p, 0, 0, 1) &&
                    s(2) == Sample(p, 0, 0, 2))
                    a = 0;
            }
            q[0] = b, q[1] = g, q[2] = r, q[3] = a;
        }
    return out;
}

Pixels OverWhite(Pixels p) {
    for (size_t i = 0; i < p.bgra.size(); i += 4) {
        const unsigned a = p.bgra[i + 3];
        for (int c = 0; c < 3; ++c) p.bgra[i + c] = uint8_t((p.bgra[i + c] * a + 255 * (255 - a) + 127) / 255);
        p.bgra[i + 3] = 255;
    }
    return p;
}

Pixels Opaque(Pixels p) {
    for (size_t i = 3; i < p.bgra.size(); i += 4) p.bgra[i] = 255;
    return p;
}

// ---- Bitmap files around them ---------------------------------------------------------------

std::string Embed(const std::string &data, uint32_t code, int32_t width = kW, int32_t height = kH,
                  uint32_t headerSize = 40) {
    BmpLayout s;
    s.headerSize = headerSize;
    s.width = width;
    s.height = height;
    s.bits = 0;
    s.compression = code;
    s.cbImage = uint32_t(data.size());
    s.data = data;
    return BuildBmp(s);
}

APIRET InfoOf(const std::string &file, BITMAPINFOHEADER2 *info) {
    *info = BITMAPINFOHEADER2{};
    info->cbFix = sizeof *info;
    const Stream s = Stream::Memory(file);
    return Lib().Info(s.get(), info);
}

// The rendering libjpeg itself gives of the JPEG data, as BGRA.
Pixels JpegPels(const std::string &jpeg) {
    Rgba ref;
    EXPECT_TRUE(DecodeJpeg({reinterpret_cast<const uint8_t *>(jpeg.data()), jpeg.size()}, &ref));
    Pixels out;
    out.width = ref.width;
    out.height = ref.height;
    out.bgra.resize(ref.rgba.size());
    for (size_t i = 0; i < ref.rgba.size(); i += 4) {
        out.bgra[i] = ref.rgba[i + 2], out.bgra[i + 1] = ref.rgba[i + 1];
        out.bgra[i + 2] = ref.rgba[i], out.bgra[i + 3] = 255;
    }
    return out;
}

std::string JpegOf(int components, uint32_t w = kW, uint32_t h = kH) {
    std::vector<uint8_t> samples;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < components; ++c) samples.push_back(uint8_t((x * 23 + y * 41 + c * 80) % 256));
    return EncodeJpeg(w, h, components, samples);
}

// ---- Natural formats and wanted bit counts --------------------------------------------------

struct PngCase {
    const char *name;
    PngPicture picture;
    uint32_t bits;    // of the natural bitmap
    uint32_t colors;  // its colour table's entries
};

void PrintTo(const PngCase &c, std::ostream *os) { *os << c.name; }

const PngCase kPngCases[] = {
    {"rgb8", {2, 8}, 24, 0},
    {"rgb16", {2, 16}, 24, 0},
    {"rgb8_key_colour", {2, 8, true}, 32, 0},
    {"rgba8", {6, 8}, 32, 0},
    {"rgba16", {6, 16}, 32, 0},
    {"palette1", {3, 1}, 1, 2},
    {"palette2", {3, 2}, 4, 4},
    {"palette4", {3, 4}, 4, 16},
    {"palette8", {3, 8}, 8, 256},
    {"palette8_transparency", {3, 8, true}, 32, 0},
    {"grey1", {0, 1}, 1, 2},
    {"grey2", {0, 2}, 4, 4},
    {"grey4", {0, 4}, 4, 16},
    {"grey8", {0, 8}, 8, 256},
    {"grey16", {0, 16}, 8, 256},
    {"grey8_alpha", {4, 8}, 32, 0},
    {"rgb8_interlaced", {2, 8, false, true}, 24, 0},
    {"palette4_interlaced", {3, 4, false, true}, 4, 16},
};

class BmpEmbeddedPng : public ::testing::TestWithParam<PngCase> {};

TEST_P(BmpEmbeddedPng, NaturalAndWantedBitmaps) {
    const PngCase &c = GetParam();
    const std::string file = Embed(PngFile(c.picture), kCodePng);
    const Pixels want = PngPels(c.picture);

    Loaded got = LoadBytes(file);
    ASSERT_EQ(got.rc, NO_ERROR) << std::hex << got.rc;
    const BITMAPINFOHEADER2 h = got.bitmap.Header();
    EXPECT_EQ(h.cBitCount, c.bits);
    EXPECT_EQ(h.cx, kW);
    EXPECT_EQ(h.cy, kH);
    EXPECT_EQ(h.ulCompression, ULONG(BCA_UNCOMP));
    EXPECT_TRUE(SamePixels(got.pixels, c.bits == 32 ? want : Opaque(want)));

    // The information and the colour table come from the headers and agree with the load.
    BITMAPINFOHEADER2 info;
    ASSERT_EQ(InfoOf(file, &info), NO_ERROR);
    EXPECT_EQ(info.cx, kW);
    EXPECT_EQ(info.cy, kH);
    EXPECT_EQ(info.cBitCount, c.bits);
    EXPECT_EQ(info.cclrUsed, c.colors);
    std::vector<RGB2> table;
    const Stream s = Stream::Memory(file);
    ASSERT_EQ(Lib().ColorTable(s.get(), &table), NO_ERROR);
    ASSERT_EQ(table.size(), c.colors);
    const std::vector<RGB2> own = pxltest::BitmapColors(got.bitmap);
    ASSERT_GE(own.size(), table.size());
    EXPECT_TRUE(std::equal(table.begin(), table.end(), own.begin(), [](const RGB2 &a, const RGB2 &b) {
        return std::memcmp(&a, &b, sizeof a) == 0;
    }));

    Loaded wide = LoadBytes(file, 0, 32);
    ASSERT_EQ(wide.rc, NO_ERROR);
    EXPECT_EQ(wide.bitmap.Header().cBitCount, 32u);
    EXPECT_TRUE(SamePixels(wide.pixels, want));
    Loaded flat = LoadBytes(file, 0, 24);
    ASSERT_EQ(flat.rc, NO_ERROR);
    EXPECT_EQ(flat.bitmap.Header().cBitCount, 24u);
    EXPECT_TRUE(SamePixels(flat.pixels, OverWhite(want)));
    // No compressed form of the engine holds the data: it is decoded all the same.
    Loaded kept = LoadBytes(file, 0, IFH_LOAD_KEEP_COMPRESSED);
    ASSERT_EQ(kept.rc, NO_ERROR);
    EXPECT_EQ(kept.bitmap.Header().ulCompression, ULONG(BCA_UNCOMP));
    EXPECT_TRUE(SamePixels(kept.pixels, got.pixels));
}

INSTANTIATE_TEST_SUITE_P(Pictures, BmpEmbeddedPng, ::testing::ValuesIn(kPngCases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(BmpEmbeddedJpeg, ColourAndGreyAsLibjpegRendersThem) {
    const struct {
        int components;
        uint32_t bits, colors;
    } cases[] = {{3, 24, 0}, {1, 8, 256}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.components);
        const std::string jpeg = JpegOf(c.components);
        ASSERT_FALSE(jpeg.empty());
        const Pixels want = JpegPels(jpeg);
        // Every Windows header length that has a compression field.
        for (uint32_t headerSize : {40u, 108u, 124u}) {
            SCOPED_TRACE(headerSize);
            const std::string file = Embed(jpeg, kCodeJpeg, kW, kH, headerSize);
            Loaded got = LoadBytes(file);
            ASSERT_EQ(got.rc, NO_ERROR) << std::hex << got.rc;
            EXPECT_EQ(got.bitmap.Header().cBitCount, c.bits);
            EXPECT_TRUE(SamePixels(got.pixels, want));
            BITMAPINFOHEADER2 info;
            ASSERT_EQ(InfoOf(file, &info), NO_ERROR);
            EXPECT_EQ(info.cBitCount, c.bits);
            EXPECT_EQ(info.cclrUsed, c.colors);
            EXPECT_EQ(info.cx, kW);
            EXPECT_EQ(info.cy, kH);
            for (USHORT bits : {24, 32}) {
                Loaded forced = LoadBytes(file, 0, bits);
                ASSERT_EQ(forced.rc, NO_ERROR);
                EXPECT_EQ(forced.bitmap.Header().cBitCount, bits);
                EXPECT_TRUE(SamePixels(forced.pixels, want));
            }
        }
    }
}

// ---- Sizes, damage, truncation -------------------------------------------------------------

struct BadEmbedded {
    const char *name;
    std::function<std::string()> file;
    APIRET load;  // the load's code
    APIRET info;  // the information query's: NO_ERROR where only the pels are damaged
};

void PrintTo(const BadEmbedded &c, std::ostream *os) { *os << c.name; }

std::string Png() { return PngFile({2, 8}); }

// The PNG with one byte of its image data changed (its chunk's check value then fails).
std::string PngDamagedData() {
    std::string png = Png();
    const size_t idat = png.find("IDAT");
    png[idat + 10] = char(png[idat + 10] ^ 0x5A);
    return png;
}

// A chunk before the image data declaring nearly 2 GiB that the data does not hold.
std::string PngHugeChunk() {
    const std::string png = Png();
    const size_t idat = png.find("IDAT") - 4;
    std::string huge;
    PutBe32(huge, 0x7FFFFFF0);
    return png.substr(0, idat) + huge + "sCAL" + std::string(64, '\1') + png.substr(idat);
}

// The chunks before the image data of an RGB picture of any size, and a token image data chunk.
std::string PngHeaderOnly(uint32_t w, uint32_t h) {
    std::string ihdr;
    PutBe32(ihdr, w);
    PutBe32(ihdr, h);
    ihdr += {8, 2, 0, 0, 0};
    return "\x89PNG\r\n\x1a\n" + Chunk("IHDR", ihdr) + Chunk("IDAT", "xx") + Chunk("IEND", "");
}

const BadEmbedded kBad[] = {
    // The bitmap header's size and the embedded image's must agree.
    {"png_wider_than_the_header", [] { return Embed(PngFile({2, 8}, kW + 1, kH), kCodePng); }, IFH_ERR_CORRUPT, IFH_ERR_CORRUPT},
    {"png_lower_than_the_header", [] { return Embed(PngFile({2, 8}, kW, kH - 1), kCodePng); }, IFH_ERR_CORRUPT, IFH_ERR_CORRUPT},
    {"jpeg_wider_than_the_header", [] { return Embed(JpegOf(3, kW + 1, kH), kCodeJpeg); }, IFH_ERR_CORRUPT, IFH_ERR_CORRUPT},
    // Rows of embedded images are in the image's own order: a top-down height means nothing.
    {"png_top_down", [] { return Embed(Png(), kCodePng, kW, -int32_t(kH)); }, IFH_ERR_CORRUPT, IFH_ERR_CORRUPT},
    // The data is not what the code says.
    {"png_code_with_jpeg_data", [] { return Embed(JpegOf(3), kCodePng); }, IFH_ERR_CORRUPT, IFH_ERR_CORRUPT},
    {"jpeg_code_with_png_data", [] { return Embed(Png(), kCodeJpeg); }, IFH_ERR_CORRUPT, IFH_ERR_CORRUPT},
    {"jpeg_unknown_marker", [] { return Embed(std::string("\xFF\xD8\xFF\x4F\x00\x04", 6) + std::string(40, '\x7F'), kCodeJpeg); }, IFH_ERR_CORRUPT, IFH_ERR_CORRUPT},
    {"png_header_check_value_wrong", [] { std::string p = Png(); p[29] = char(p[29] ^ 1); return Embed(p, kCodePng); }, IFH_ERR_CORRUPT, IFH_ERR_CORRUPT},
    // Damage in the pels shows only when they are decoded.
    {"png_image_data_damaged", [] { return Embed(PngDamagedData(), kCodePng); }, IFH_ERR_CORRUPT, NO_ERROR},
    // Data that ends early.
    {"no_embedded_data", [] { return Embed("", kCodePng); }, IFH_ERR_TRUNCATED, IFH_ERR_TRUNCATED},
    {"png_cut_in_its_header", [] { return Embed(Png().substr(0, 20), kCodePng); }, IFH_ERR_TRUNCATED, IFH_ERR_TRUNCATED},
    {"png_cut_in_its_image_data", [] { const std::string p = Png(); return Embed(p.substr(0, p.find("IDAT") + 20), kCodePng); }, IFH_ERR_TRUNCATED, NO_ERROR},
    {"png_without_its_end", [] { const std::string p = Png(); return Embed(p.substr(0, p.size() - 12), kCodePng); }, IFH_ERR_TRUNCATED, NO_ERROR},
    {"jpeg_cut_in_its_header", [] { return Embed(JpegOf(3).substr(0, 100), kCodeJpeg); }, IFH_ERR_TRUNCATED, IFH_ERR_TRUNCATED},
    {"jpeg_cut_in_its_scan", [] { const std::string j = JpegOf(3); return Embed(j.substr(0, j.size() - 40), kCodeJpeg); }, IFH_ERR_TRUNCATED, NO_ERROR},
    // Nothing is allocated for a chunk the data cannot hold.
    {"png_chunk_longer_than_the_data", [] { return Embed(PngHugeChunk(), kCodePng); }, IFH_ERR_TRUNCATED, IFH_ERR_TRUNCATED},
    // A size the bitmap cap cannot hold is refused by a load before anything is decoded;
    // information is given at any size.
    {"png_beyond_the_cap", [] { return Embed(PngHeaderOnly(40000, 40000), kCodePng, 40000, 40000); }, IFH_ERR_TOO_LARGE, NO_ERROR},
    // Variants not served.
    {"jpeg_cmyk", [] { std::vector<uint8_t> s(size_t(kW) * kH * 4, 0x40); return Embed(EncodeJpeg(kW, kH, 4, s), kCodeJpeg); }, IFH_ERR_UNSUPPORTED, IFH_ERR_UNSUPPORTED},
};

class BmpEmbeddedBad : public ::testing::TestWithParam<BadEmbedded> {};

TEST_P(BmpEmbeddedBad, RefusedWithItsCode) {
    const BadEmbedded &c = GetParam();
    const std::string file = c.file();
    Loaded got = LoadBytes(file);
    EXPECT_EQ(got.rc, c.load) << std::hex << got.rc;
    EXPECT_FALSE(got.bitmap);
    BITMAPINFOHEADER2 info;
    EXPECT_EQ(InfoOf(file, &info), c.info) << std::hex;
}

INSTANTIATE_TEST_SUITE_P(Files, BmpEmbeddedBad, ::testing::ValuesIn(kBad),
                         [](const auto &p) { return std::string(p.param.name); });

// The embedded image is an entry of a bitmap array like any other.
TEST(BmpEmbeddedInArray, EntryLoadsLikeTheFileAlone) {
    const std::string png = Embed(PngFile({3, 4}), kCodePng);
    const std::string array = BuildArray({png, Embed(JpegOf(3), kCodeJpeg)});
    for (USHORT i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Loaded entry = LoadBytes(array, i);
        ASSERT_EQ(entry.rc, NO_ERROR) << std::hex << entry.rc;
    }
    Loaded entry = LoadBytes(array, 0);
    Loaded alone = LoadBytes(png);
    ASSERT_EQ(alone.rc, NO_ERROR);
    EXPECT_EQ(entry.bitmap.Header().cBitCount, 4u);
    EXPECT_TRUE(SamePixels(entry.pixels, alone.pixels));
}

}  // namespace
}  // namespace bmptest
