// Pages large enough to be decoded and saved on several threads (many strips or tiles, each
// thread its own libtiff handle): the pels as written in every layout the threads serve, from
// files and memory streams alike; damaged pages failing with the same code on every load;
// saves in strips of 8 to 64 KiB that load back and that libtiff reads alike.
#include "handler_harness.h"
#include "image_testing.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using pxltest::Bitmap;
using pxltest::Pixels;
using pxltest::Stream;

// All three tests reach the handler through this reference, and each asserts loadError() is 0
// before its first load or save.
const pxltest::HandlerLib &Tiff() { return pxltest::BuiltHandler("pxltiff.dll"); }

// Neither side is a multiple of 16, 32 or 64, so edge pieces are partial: 577 = 36 * 16 + 1 leaves
// a last strip of one row, and the last row of tiles also holds one real row.
constexpr uint32_t kW = 611, kH = 577;

// The sum wraps to its low byte. Each step of s shifts the value by 85, so swapped channels show
// up: Sample(1, 2, 0) is 3 + 10 + 0 + 3 = 16 and Sample(1, 2, 1) is 101.
uint8_t Sample(uint32_t x, uint32_t y, uint32_t s) { return uint8_t((x * 3 + y * 5 + s * 85 + (x ^ y)) & 0xFF); }

struct Layout {
    const char *what;
    uint16_t spp, bps, photometric, compression;
    uint32_t tile;  // 0: strips of 16 rows
    int tolerance;  // largest difference from the samples (JPEG is lossy)
};

// Leaves the page at path and also returns its bytes; an empty string means the open or one of the
// writes failed.
std::string Write(const Layout &l, const std::filesystem::path &path) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kW);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kH);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bps);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.spp);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression);
    // libtiff knows this tag only once the JPEG codec is chosen, so it must follow
    // TIFFTAG_COMPRESSION.
    if (l.compression == COMPRESSION_JPEG) TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
    // RGB accounts for three samples; the fourth has to be declared, here as alpha that has not
    // been multiplied into the colours.
    if (l.spp == 4) {
        const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    const size_t bytesPer = l.bps / 8;
    // Stores one pel at its column within the piece: x = 130 in 64-wide tiles is column 2, byte 8
    // of an 8-bit RGBA row. Tile pels beyond the page edge become zero.
    auto put = [&](uint8_t *row, uint32_t x, uint32_t y) {
        for (uint16_t s = 0; s < l.spp; ++s) {
            const uint8_t v = x < kW && y < kH ? Sample(x, y, s) : 0;
            if (bytesPer == 2) {
                // Repeats the byte in both halves (0xAB becomes 0xABAB), so scaling back to 8 bits
                // gives v exactly and the 16-bit layouts can keep a tolerance of 0.
                const uint16_t w = uint16_t(v * 257);
                std::memcpy(row + (size_t(x % (l.tile ? l.tile : kW)) * l.spp + s) * 2, &w, 2);
            } else {
                row[size_t(x % (l.tile ? l.tile : kW)) * l.spp + s] = v;
            }
        }
    };
    bool ok = true;
    if (l.tile) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, l.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, l.tile);
        // The tile size depends on the tags set so far, so this must come after the tile width and
        // length.
        std::vector<uint8_t> tile(size_t(TIFFTileSize(tif)));
        for (uint32_t y0 = 0; y0 < kH; y0 += l.tile)
            for (uint32_t x0 = 0; x0 < kW; x0 += l.tile) {
                for (uint32_t r = 0; r < l.tile; ++r)
                    for (uint32_t c = 0; c < l.tile; ++c) put(&tile[size_t(r) * TIFFTileRowSize(tif)], x0 + c, y0 + r);
                // After a failed write, ok stays false and no further tile is written, but the
                // handle still gets closed below.
                ok = ok && TIFFWriteTile(tif, tile.data(), x0, y0, 0, 0) >= 0;
            }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16u);
        std::vector<uint8_t> row(size_t(TIFFScanlineSize(tif)));
        for (uint32_t y = 0; y < kH; ++y) {
            for (uint32_t x = 0; x < kW; ++x) put(row.data(), x, y);
            ok = ok && TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
        }
    }
    // Closing writes out the directory, so the file can be read back only after this.
    TIFFClose(tif);
    return ok ? pxltest::ReadFile(path) : std::string();
}

// Tile 0 gives 37 strips, 64 gives 10 x 10 tiles and 32 gives 20 x 19. The damage test uses entry
// 0 and needs it to stay an LZW page in strips.
const Layout kLayouts[] = {
    {"RGB LZW strips", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, 0, 0},
    {"RGBA deflate tiles", 4, 8, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 64, 0},
    {"grey PackBits strips", 1, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, 0, 0},
    {"RGB 16-bit uncompressed strips", 3, 16, PHOTOMETRIC_RGB, COMPRESSION_NONE, 0, 0},
    {"RGBA 16-bit LZW tiles", 4, 16, PHOTOMETRIC_RGB, COMPRESSION_LZW, 32, 0},
    {"RGB JPEG strips", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_JPEG, 0, 12},
};

TEST(TiffLarge, PagesOfManyPiecesLoadAsWrittenFromFilesAndMemory) {
    ASSERT_EQ(Tiff().loadError(), 0u);
    for (const Layout &l : kLayouts) {
        SCOPED_TRACE(l.what);
        pxltest::TempDir dir;
        const auto path = dir / "large.tif";
        const std::string bytes = Write(l, path);
        ASSERT_FALSE(bytes.empty());
        Bitmap fromMemory, fromFile;
        ASSERT_EQ(Tiff().LoadBytes(bytes, &fromMemory), 0u);
        Stream file = Stream::File(path);
        ASSERT_TRUE(file);
        ASSERT_EQ(Tiff().Load(file.get(), fromFile.out()), 0u);
        Pixels a, b;
        ASSERT_TRUE(pxltest::ReadPixels(fromMemory.get(), &a));
        ASSERT_TRUE(pxltest::ReadPixels(fromFile.get(), &b));
        // Exact equality holds for JPEG too, since both loads decode the same bytes.
        EXPECT_TRUE(a.bgra == b.bgra);
        int worst = 0;
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                const uint8_t *p = a.At(x, y);
                // Pixels are stored blue first; this puts them in the file's sample order. For
                // grey, only the red value is compared.
                const int shown[4] = {p[2], p[1], p[0], p[3]};
                for (uint16_t s = 0; s < l.spp; ++s) {
                    const int want = l.spp == 1 ? Sample(x, y, 0) : Sample(x, y, s);
                    worst = std::max(worst, std::abs(shown[s] - want));
                }
            }
        EXPECT_LE(worst, l.tolerance);
    }
}

TEST(TiffLarge, DamagedPagesOfManyPiecesFailAlikeEveryTime) {
    ASSERT_EQ(Tiff().loadError(), 0u);
    pxltest::TempDir dir;
    const std::string whole = Write(kLayouts[0], dir / "large.tif");
    ASSERT_FALSE(whole.empty());
    // The directory is at the end: cut it off and libtiff has no page; keep it and cut the pels.
    pxltest::WriteFile(dir / "large.tif", whole);
    TIFF *tif = TIFFOpen((dir / "large.tif").c_str(), "r");
    ASSERT_TRUE(tif);
    uint64_t *offsets = nullptr;
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets));
    // The offsets array belongs to libtiff and goes away with the handle, so the two values are
    // copied before TIFFClose.
    const uint64_t strip20 = offsets[20], strip21 = offsets[21];
    TIFFClose(tif);
    std::string noise = whole;
    // Strips were written in order, so strip 20 (rows 320 to 335) ends where strip 21 starts. Its
    // first 9-bit code becomes 511, while a fresh LZW table ends at 257. The directory and the
    // other strips stay intact.
    for (uint64_t i = strip20; i < strip21; ++i) noise[size_t(i)] = char(0xFF);  // codes past the table
    // Collects the distinct codes over the rounds; a result that depended on thread timing would
    // leave more than one.
    std::set<APIRET> codes;
    for (int round = 0; round < 6; ++round) {
        Bitmap bmp;
        const APIRET rc = Tiff().LoadBytes(noise, &bmp);
        EXPECT_EQ(bmp.get(), 0u);
        EXPECT_TRUE(pxltest::IsHandlerCode(rc)) << std::hex << rc;
        codes.insert(rc);
    }
    EXPECT_EQ(codes.size(), 1u);
}

// A bitmap of bits 8, 24, 32, 48 or 64 with varied pels, top-down rows as made.
Bitmap LargeBitmap(uint32_t w, uint32_t h, uint32_t bits) {
    std::vector<uint8_t> info(sizeof(BITMAPINFO2) + 256 * sizeof(RGB2), 0);
    auto *bmi = reinterpret_cast<BITMAPINFO2 *>(info.data());
    bmi->cbFix = sizeof(BITMAPINFOHEADER2);
    bmi->cx = w, bmi->cy = h, bmi->cPlanes = 1, bmi->cBitCount = USHORT(bits);
    if (bits == 8) {
        bmi->cclrUsed = 256;
        auto *pal = reinterpret_cast<RGB2 *>(info.data() + sizeof(BITMAPINFOHEADER2));
        for (int i = 0; i < 256; ++i) pal[i] = RGB2{BYTE(i), BYTE(255 - i), BYTE(i * 7), 0};
    }
    PBYTE data = nullptr;
    Bitmap bmp(GpiCreateBitmapInPlace(reinterpret_cast<const BITMAPINFOHEADER2 *>(bmi), bits == 8 ? bmi : nullptr, &data));
    if (!bmp || !data) return Bitmap();
    const size_t stride = GpiRowBytes(w, bits);
    // Here i counts bytes, not pels, so the two halves of a 16-bit sample differ and a lost low
    // byte would be noticed. Byte 7 of row 2 is Sample(7, 2, 1) = 21 + 10 + 85 + 5 = 121.
    for (uint32_t y = 0; y < h; ++y)
        for (size_t i = 0; i < size_t(w) * bits / 8; ++i) data[y * stride + i] = Sample(uint32_t(i), y, uint32_t(i % 3));
    return bmp;
}

// Pages large enough to be compressed on several threads: strips of 8 to 64 KiB, the pels back
// as saved, and libtiff's own reading of the file agreeing.
TEST(TiffLarge, SavesOfManyStripsLoadBackAndLibtiffReadsThem) {
    ASSERT_EQ(Tiff().loadError(), 0u);
    for (uint32_t bits : {8u, 24u, 32u, 48u, 64u})
        for (USHORT scheme : {USHORT(IFH_TIFF_LZW), USHORT(IFH_TIFF_DEFLATE), USHORT(IFH_TIFF_PACKBITS), USHORT(IFH_TIFF_NONE)}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, scheme " + std::to_string(scheme));
            const Bitmap src = LargeBitmap(820, 640, bits);
            ASSERT_TRUE(src);
            Stream out = Stream::Growable();
            ASSERT_EQ(Tiff().Save(out.get(), src.get(), scheme), 0u);
            const std::string saved = out.Contents();
            Bitmap back;
            ASSERT_EQ(Tiff().LoadBytes(saved, &back, 0, USHORT(bits == 8 ? 0 : bits)), 0u);
            // The raw comparison below needs the same depth on both sides.
            ASSERT_EQ(back.Header().cBitCount, bits);
            PBYTE a = nullptr, b = nullptr;
            ULONG na = 0, nb = 0;
            ASSERT_TRUE(GpiQueryBitmapPointer(src.get(), &a, &na));
            ASSERT_TRUE(GpiQueryBitmapPointer(back.get(), &b, &nb));
            // Must come before memcmp, which reads na bytes from both buffers.
            ASSERT_EQ(na, nb);
            // For 8 bits this compares palette indices, so the order of the palette has to survive
            // as well; its colours are checked through libtiff below.
            EXPECT_EQ(std::memcmp(a, b, na), 0);

            pxltest::TempDir dir;
            pxltest::WriteFile(dir / "saved.tif", saved);
            TIFF *tif = TIFFOpen((dir / "saved.tif").c_str(), "r");
            ASSERT_TRUE(tif);
            const uint32_t strips = TIFFNumberOfStrips(tif);
            EXPECT_GE(strips, 4u);
            // This is the decoded size, so the bounds do not depend on how well a scheme
            // compresses. The smallest page is 820 * 640 = 524800 bytes, which takes at least 9
            // strips of 64 KiB.
            const tmsize_t stripSize = TIFFStripSize(tif);
            EXPECT_LE(stripSize, 64 * 1024);
            EXPECT_GE(stripSize, 8 * 1024);
            // The RGBA reading yields 8 bits a channel, so deeper pages rely on the memcmp above.
            if (bits <= 32) {
                std::vector<uint32_t> raster(size_t(820) * 640);
                ASSERT_TRUE(TIFFReadRGBAImageOriented(tif, 820, 640, raster.data(), ORIENTATION_TOPLEFT, 0));
                Pixels px;
                ASSERT_TRUE(pxltest::ReadPixels(src.get(), &px));
                // libtiff's RGBA reading premultiplies unassociated alpha.
                size_t differ = 0;
                for (size_t i = 0; i < raster.size(); ++i) {
                    const uint8_t *p = &px.bgra[i * 4];
                    const int a = bits == 32 ? p[3] : 255;
                    // Multiplies by alpha with rounding: c = 200, a = 128 gives 25727 / 255 = 100,
                    // and a = 255 returns c unchanged. Colours may be off by 1 for a different
                    // rounding, but alpha must match exactly.
                    auto shown = [&](int c) { return (c * a + 127) / 255; };
                    differ += std::abs(int(TIFFGetR(raster[i])) - shown(p[2])) > 1 ||
                              std::abs(int(TIFFGetG(raster[i])) - shown(p[1])) > 1 ||
                              std::abs(int(TIFFGetB(raster[i])) - shown(p[0])) > 1 || int(TIFFGetA(raster[i])) != a;
                }
                EXPECT_EQ(differ, 0u);
            }
            TIFFClose(tif);
        }
}

}  // namespace
