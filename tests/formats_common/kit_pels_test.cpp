// The kit's small services that several libraries share: the EXIF block found in an ISO-media
// Exif box (bounds held on damaged boxes), compositing over white (8 and 16 bits agreeing, a
// row flattened in place or into another buffer without writing past it), the index and colour
// of a pel of a palette bitmap (as the engine itself expands it) and any pel as R, G, B, A, and
// WithFile, which puts the stream back where it was found whatever the parse and the body answer.
#include "handler_harness.h"
#include "handler_kit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pxltest::Bitmap;
using pxltest::Stream;
using V = std::vector<uint8_t>;

// An Exif box's payload: the 32-bit big-endian offset, `skipped` bytes it passes over, then
// `block`.
V ExifBox(uint32_t offset, const V &skipped, const V &block) {
    V box = {uint8_t(offset >> 24), uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset)};
    box.insert(box.end(), skipped.begin(), skipped.end());
    box.insert(box.end(), block.begin(), block.end());
    return box;
}

// A little-endian TIFF block whose IFD0 holds one orientation tag of value `orientation`.
V TiffWithOrientation(uint8_t orientation) {
    return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, orientation, 0, 0, 0, 0, 0, 0, 0};
}

}  // namespace

TEST(KitExif, TheBlockOfAnExifBoxWithinItsBounds) {
    const V little = TiffWithOrientation(6);
    const V big = {'M', 'M', 0, 42, 0, 0, 0, 8};
    const V prefix = {'E', 'x', 'i', 'f', 0, 0};
    const struct {
        const char *what;
        V box;
        size_t at;  // where the block starts in the box; 0 when none is to be found
    } cases[] = {
        {"offset 0, little-endian", ExifBox(0, {}, little), 4},
        {"offset past a prefix, big-endian", ExifBox(6, prefix, big), 10},
        {"empty box", {}, 0},
        {"shorter than the offset field", {0, 0, 0}, 0},
        {"offset field alone", ExifBox(0, {}, {}), 0},
        {"offset beyond the box", ExifBox(100, {}, little), 0},
        {"offset at the largest value", ExifBox(0xFFFFFFFFu, {}, little), 0},
        {"offset to the box's end", ExifBox(6, prefix, {}), 0},
        {"a header cut short", ExifBox(0, {}, V(big.begin(), big.begin() + 7)), 0},
        {"no TIFF header at the offset", ExifBox(0, {}, prefix), 0},
        {"the offset misses the header", ExifBox(2, prefix, little), 0},
    };
    for (const auto &c : cases) {
        const std::span<const uint8_t> got = pxl::kit::ExifFromBox(c.box);
        if (!c.at) {
            EXPECT_TRUE(got.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(got.data(), c.box.data() + c.at) << c.what;
        EXPECT_EQ(got.size(), c.box.size() - c.at) << c.what;
    }
    // What is found is the TIFF block itself: its orientation reads through.
    const V box = ExifBox(6, prefix, little);
    EXPECT_EQ(pxl::kit::ExifOrientation(pxl::kit::ExifFromBox(box)), 6u);
}

TEST(KitPels, CompositingOverWhite) {
    for (uint32_t c = 0; c < 256; ++c) {
        const auto c8 = static_cast<uint8_t>(c);
        EXPECT_EQ(pxl::kit::OverWhite(c8, 255), c8) << c;   // opaque: the sample itself
        EXPECT_EQ(pxl::kit::OverWhite(c8, 0), 255) << c;    // transparent: white
        EXPECT_EQ(pxl::kit::OverWhite16(pxl::kit::To16(c8), 65535), pxl::kit::To16(c8)) << c;
        EXPECT_EQ(pxl::kit::OverWhite16(pxl::kit::To16(c8), 0), 65535) << c;
        uint8_t last = 255;
        for (uint32_t a = 0; a < 256; ++a) {
            const auto a8 = static_cast<uint8_t>(a);
            const uint8_t v = pxl::kit::OverWhite(c8, a8);
            // More alpha moves the pel from white toward its sample, never past it.
            EXPECT_LE(v, last) << c << "," << a;
            EXPECT_GE(v, c8) << c << "," << a;
            last = v;
            // A 48-bit load rounded to 24 bits gives the 24-bit load's pel.
            ASSERT_EQ(pxl::kit::To8(pxl::kit::OverWhite16(pxl::kit::To16(c8), pxl::kit::To16(a8))), v)
                << c << "," << a;
        }
    }
    EXPECT_EQ(pxl::kit::OverWhite16(0, 32768), 32767);  // half-way, without overflow at 16 bits
}

TEST(KitPels, ARowFlattenedInPlaceOrIntoAnotherBuffer) {
    const uint32_t width = 5;
    const V bgra = {10, 20, 30, 255, 10, 20, 30, 0, 0, 0, 0, 128, 200, 100, 50, 64, 255, 255, 255, 1};
    V want;
    for (uint32_t x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c) want.push_back(pxl::kit::OverWhite(bgra[4 * x + c], bgra[4 * x + 3]));

    V out(3 * width + 4, 0xEE);
    pxl::kit::FlattenOverWhite(bgra.data(), out.data(), width);
    EXPECT_EQ(V(out.begin(), out.begin() + 3 * width), want);
    EXPECT_EQ(V(out.begin() + 3 * width, out.end()), V(4, 0xEE));  // nothing past the row

    V row = bgra;
    pxl::kit::FlattenOverWhite(row.data(), row.data(), width);
    EXPECT_EQ(V(row.begin(), row.begin() + 3 * width), want);
    EXPECT_EQ(V(row.begin() + 3 * width, row.end()), V(bgra.begin() + 3 * width, bgra.end()));

    pxl::kit::FlattenOverWhite(bgra.data(), out.data(), 0);  // an empty row writes nothing
    EXPECT_EQ(V(out.begin(), out.begin() + 3 * width), want);
}

TEST(KitPels, PaletteIndicesAndColoursAsTheEngineExpandsThem) {
    // 11 pels a row, so that 1- and 4-bit rows end inside a byte; a colour table shorter than
    // the largest index, so that some pels lie beyond it.
    const uint32_t width = 11, height = 2;
    for (uint32_t bits : {1u, 4u, 8u}) {
        const uint32_t top = bits == 1 ? 1 : bits == 4 ? 15 : 40;
        std::vector<RGB2> palette;
        for (uint32_t i = 0; i < (bits == 1 ? 1 : top - 1); ++i)
            palette.push_back({uint8_t(3 * i + 1), uint8_t(255 - i), uint8_t(7 * i), 0});
        std::vector<std::vector<uint32_t>> indices(height);
        V rows;
        const size_t stride = GpiRowBytes(width, bits);
        for (uint32_t y = 0; y < height; ++y) {
            V row(stride, 0);
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t index = (x * 5 + y * 3) % (top + 1);
                indices[y].push_back(index);
                const uint32_t bit = x * bits;
                row[bit / 8] |= uint8_t(index << (8 - bits - bit % 8));
            }
            rows.insert(rows.end(), row.begin(), row.end());
        }
        Bitmap bmp = pxltest::MakeBitmap(width, height, bits, rows, palette);
        ASSERT_TRUE(bmp) << bits;
        pxl::kit::BitmapView view;
        ASSERT_EQ(pxl::kit::ViewBitmap(bmp.get(), &view), 0u) << bits;
        pxltest::Pixels pels;
        ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &pels)) << bits;
        bool beyond = false;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t *row = view.RowFromTop(y);
                EXPECT_EQ(pxl::kit::PelIndex(row, x, bits), indices[y][x]) << bits << " " << x << "," << y;
                const RGB2 e = pxl::kit::PaletteColour(view, row, x);
                const uint8_t *p = pels.At(x, y);
                EXPECT_EQ(V({e.bBlue, e.bGreen, e.bRed}), V(p, p + 3)) << bits << " " << x << "," << y;
                uint8_t rgba[5] = {0, 0, 0, 0, 0xEE};
                pxl::kit::PelToRgba(view, row, x, rgba, true);
                EXPECT_EQ(V(rgba, rgba + 5), V({p[2], p[1], p[0], 255, 0xEE})) << bits << " " << x << "," << y;
                if (indices[y][x] >= palette.size()) {
                    beyond = true;
                    EXPECT_EQ(V({e.bBlue, e.bGreen, e.bRed}), V(3, 0)) << bits << " " << x << "," << y;
                }
            }
        EXPECT_TRUE(beyond) << bits;
    }
}

TEST(KitPels, DirectColourPelsAsRgba) {
    for (uint32_t bits : {24u, 32u}) {
        const uint32_t width = 3, bytes = bits / 8;
        V rows(GpiRowBytes(width, bits), 0);
        for (uint32_t i = 0; i < width * bytes; ++i) rows[i] = uint8_t(17 * i + 5);
        Bitmap bmp = pxltest::MakeBitmap(width, 1, bits, rows);
        ASSERT_TRUE(bmp) << bits;
        pxl::kit::BitmapView view;
        ASSERT_EQ(pxl::kit::ViewBitmap(bmp.get(), &view), 0u) << bits;
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t *p = &rows[x * bytes];
            const uint8_t a = bits == 32 ? p[3] : 255;
            uint8_t rgba[4] = {0, 0, 0, 0xEE};
            pxl::kit::PelToRgba(view, view.RowFromTop(0), x, rgba, false);  // no alpha asked: 3 bytes
            EXPECT_EQ(V(rgba, rgba + 4), V({p[2], p[1], p[0], 0xEE})) << bits << " " << x;
            pxl::kit::PelToRgba(view, view.RowFromTop(0), x, rgba, true);
            EXPECT_EQ(V(rgba, rgba + 4), V({p[2], p[1], p[0], a})) << bits << " " << x;
        }
    }
}

namespace {

// What the open functions of the WithFile test read: the stream's next bytes.
struct Parsed {
    V head;
};

APIRET ReadHead(HGSI stream, Parsed *file, size_t n) {
    file->head.resize(n);
    return pxl::kit::StreamReader(stream).Read(file->head.data(), n);
}
APIRET OpenParses(HGSI stream, Parsed *file) { return ReadHead(stream, file, 5); }
APIRET OpenFindsDamage(HGSI stream, Parsed *file) {
    if (APIRET rc = ReadHead(stream, file, 4)) return rc;
    return IFH_ERR_CORRUPT;
}
APIRET OpenDeclines(HGSI stream, Parsed *file) {
    if (APIRET rc = ReadHead(stream, file, 2)) return rc;
    return PXL_ERR_UNKNOWN_FORMAT;
}
APIRET OpenRunsOut(HGSI stream, Parsed *file) { return ReadHead(stream, file, 1000); }
bool opened = false;
APIRET OpenMarks(HGSI, Parsed *) {
    opened = true;
    return NO_ERROR;
}

}  // namespace

TEST(KitStreams, WithFilePutsTheStreamBackWhateverTheOutcome) {
    const std::string bytes = "0123456789abcdef";
    const struct {
        const char *what;
        APIRET (*open)(HGSI, Parsed *);
        APIRET body;  // what the body answers
        bool bodyRuns;
        APIRET want;
    } cases[] = {
        {"parsed, the body succeeds", OpenParses, NO_ERROR, true, NO_ERROR},
        {"parsed, the body fails", OpenParses, IFH_ERR_BAD_PARAM, true, IFH_ERR_BAD_PARAM},
        {"damaged", OpenFindsDamage, NO_ERROR, false, IFH_ERR_CORRUPT},
        {"declined", OpenDeclines, NO_ERROR, false, PXL_ERR_UNKNOWN_FORMAT},
        {"cut short", OpenRunsOut, NO_ERROR, false, IFH_ERR_TRUNCATED},
    };
    for (const auto &c : cases) {
        Stream stream = Stream::Memory(bytes);
        ASSERT_EQ(GsiSetPos(stream.get(), 3, GSI_SEEK_BEGIN, nullptr), 0u) << c.what;
        bool ran = false;
        const APIRET rc = pxl::kit::WithFile(stream.get(), c.open, [&](const Parsed &file) {
            ran = true;
            EXPECT_EQ(file.head, V(bytes.begin() + 3, bytes.begin() + 8)) << c.what;
            // The body may move the stream too.
            pxl::kit::StreamReader(stream.get()).Seek(12);
            return c.body;
        });
        EXPECT_EQ(rc, c.want) << c.what;
        EXPECT_EQ(ran, c.bodyRuns) << c.what;
        ULONG pos = 0;
        ASSERT_EQ(GsiQueryPos(stream.get(), &pos), 0u) << c.what;
        EXPECT_EQ(pos, 3u) << c.what;
    }
    // A stream whose position cannot be asked is not parsed.
    opened = false;
    const APIRET rc = pxl::kit::WithFile(HGSI(0), OpenMarks, [](const Parsed &) { return APIRET(NO_ERROR); });
    EXPECT_EQ(rc, APIRET(IFH_ERR_IO));
    EXPECT_FALSE(opened);
}
