// PxlOrientBitmap over real bitmaps: the eight EXIF orientations against pictures turned by
// hand, in every pel layout, and the metadata of the result; PxlCopyBitmap keeping metadata
// and depth.
#include <pxl/pxlutil.h>

#include "gpi_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace gpitest;

namespace {

constexpr uint32_t kW = 3, kH = 2;

// The stored picture, top row first, as letters a..f:   a b c
//                                                       d e f
// and what a viewer shows for each orientation, also top row first.
struct Case {
    uint32_t orientation;
    uint32_t w, h;
    std::string upright;  // row by row
};
const Case kCases[] = {
    {1, 3, 2, "abcdef"},  // as stored
    {2, 3, 2, "cbafed"},  // mirrored
    {3, 3, 2, "fedcba"},  // half a turn
    {4, 3, 2, "defabc"},  // flipped
    {5, 2, 3, "adbecf"},  // transposed
    {6, 2, 3, "daebfc"},  // a quarter turn clockwise
    {7, 2, 3, "fcebda"},  // transversed
    {8, 2, 3, "cfbead"},  // a quarter turn anticlockwise
};

// The value of letter l in a picture of `bits`: an index, or a colour.
uint32_t ValueOf(char l, uint32_t bits) {
    const uint32_t i = uint32_t(l - 'a');
    if (bits == 1) return i % 2;
    if (bits <= 8) return i + 1;
    return 0x10101010u * (i + 1) + 0x00030201u;
}

// Pels of a picture given top row first, as Pack wants them (bottom row first).
std::vector<uint32_t> BottomUp(const std::string &letters, uint32_t w, uint32_t h, uint32_t bits) {
    std::vector<uint32_t> pels;
    for (uint32_t y = h; y-- > 0;)
        for (uint32_t x = 0; x < w; ++x) pels.push_back(ValueOf(letters[y * w + x], bits));
    return pels;
}

std::vector<RGB2> Palette(uint32_t bits) {
    std::vector<RGB2> p;
    for (uint32_t i = 0; i < (1u << bits); ++i) p.push_back({uint8_t(i), uint8_t(i * 2), 9, 0});
    return p;
}

HBITMAP Make(const std::string &letters, uint32_t w, uint32_t h, uint32_t bits) {
    Info info(w, h, bits, BCA_UNCOMP, bits <= 8 ? Palette(bits) : std::vector<RGB2>{});
    const std::vector<uint8_t> rows = Pack(w, h, bits, BottomUp(letters, w, h, bits));
    return GpiCreateBitmap(0, info.header(), CBM_INIT, rows.data(), info.get());
}

// A big-endian EXIF block whose IFD0 holds the orientation tag only.
std::vector<uint8_t> ExifWithOrientation(uint8_t o) {
    return {'M', 'M', 0, 42, 0, 0, 0, 8,  // header, IFD0 at 8
            0, 1,                          // one entry
            0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, o, 0, 0,  // orientation, SHORT, 1
            0, 0, 0, 0};                   // no next IFD
}

std::vector<uint8_t> Blob(HBITMAP hbm, const char *name) {
    const LONG size = GpiQueryBitmapMeta(hbm, name, nullptr, 0);
    if (size <= 0) return {};
    std::vector<uint8_t> out(static_cast<size_t>(size));
    GpiQueryBitmapMeta(hbm, name, out.data(), ULONG(size));
    return out;
}

}  // namespace

TEST(PxlOrientBitmap, TurnsEachOrientationUprightInEveryLayout) {
    for (uint32_t bits : {1u, 4u, 8u, 24u, 32u, 48u, 64u}) {
        // Deep pictures are made from 32-bit ones by the engine's exact widening.
        const uint32_t made = bits >= 48 ? 32 : bits;
        for (const Case &c : kCases) {
            Owned stored(Make("abcdef", kW, kH, made));
            ASSERT_TRUE(stored);
            HBITMAP src = stored.get();
            BITMAPINFOHEADER2 h{};
            h.cbFix = sizeof h;
            ASSERT_TRUE(GpiQueryBitmapInfoHeader(src, &h));
            h.cBitCount = USHORT(bits);
            Owned deep(bits >= 48 ? PxlCopyBitmap(src, &h, PXL_COPY_CONVERT) : 0);
            if (bits >= 48) {
                ASSERT_TRUE(deep);
                src = deep.get();
            }
            const std::vector<uint8_t> exif = ExifWithOrientation(uint8_t(c.orientation));
            ASSERT_TRUE(GpiSetBitmapMeta(src, GPI_META_EXIF, exif.data(), ULONG(exif.size())));
            const uint8_t o = uint8_t(c.orientation);
            ASSERT_TRUE(GpiSetBitmapMeta(src, GPI_META_ORIENTATION, &o, 1));
            const uint8_t icc[] = {7, 7, 7};
            ASSERT_TRUE(GpiSetBitmapMeta(src, GPI_META_ICC, icc, 3));

            Owned upright(PxlOrientBitmap(src, c.orientation));
            ASSERT_TRUE(upright) << bits << "/" << c.orientation;
            Owned want(Make(c.upright, c.w, c.h, made));
            BITMAPINFOHEADER2 uh{};
            uh.cbFix = sizeof uh;
            ASSERT_TRUE(GpiQueryBitmapInfoHeader(upright.get(), &uh));
            EXPECT_EQ(uh.cx, c.w);
            EXPECT_EQ(uh.cy, c.h);
            EXPECT_EQ(uh.cBitCount, bits);
            // Deep results narrowed back: exact, since the samples were widened from 8 bits (a
            // 48-bit picture has no alpha to compare).
            const uint32_t compared = bits == 48 ? 24 : made;
            EXPECT_EQ(ReadBits(upright.get(), compared), ReadBits(want.get(), compared))
                << bits << " bits, orientation " << c.orientation;
            // Both records of the orientation say upright; other blobs are kept.
            EXPECT_EQ(Blob(upright.get(), GPI_META_ORIENTATION), std::vector<uint8_t>{1});
            EXPECT_EQ(Blob(upright.get(), GPI_META_EXIF), ExifWithOrientation(1));
            EXPECT_EQ(Blob(upright.get(), GPI_META_ICC), std::vector<uint8_t>(icc, icc + 3));
        }
    }
}

TEST(PxlOrientBitmap, RefusesWhatItCannotTurn) {
    Owned bm(Make("abcdef", kW, kH, 24));
    EXPECT_EQ(PxlOrientBitmap(bm.get(), 0), HBITMAP(0));
    EXPECT_EQ(PxlOrientBitmap(bm.get(), 9), HBITMAP(0));
    EXPECT_EQ(PxlOrientBitmap(0x4000FFFF, 1), HBITMAP(0));
    // A damaged EXIF block is kept as it is (nothing to rewrite), the picture still turns.
    const uint8_t damaged[] = {'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0};
    ASSERT_TRUE(GpiSetBitmapMeta(bm.get(), GPI_META_EXIF, damaged, sizeof damaged));
    Owned turned(PxlOrientBitmap(bm.get(), 6));
    ASSERT_TRUE(turned);
    EXPECT_EQ(Blob(turned.get(), GPI_META_EXIF), std::vector<uint8_t>(damaged, damaged + 8));
}

TEST(PxlCopyBitmap, KeepsMetadataAndDepth) {
    Owned src(Make("abcdef", kW, kH, 32));
    ASSERT_TRUE(src);
    std::vector<uint8_t> xmp(5000, 'x');
    ASSERT_TRUE(GpiSetBitmapMeta(src.get(), GPI_META_XMP, xmp.data(), ULONG(xmp.size())));
    GPIFRAMEINFO f{sizeof f, 120, GPI_DISPOSE_BACKGROUND, 0, 3};
    ASSERT_TRUE(GpiSetBitmapMeta(src.get(), GPI_META_FRAME, reinterpret_cast<BYTE *>(&f), sizeof f));
    for (uint32_t bits : {24u, 32u, 48u, 64u}) {
        BITMAPINFOHEADER2 h{};
        h.cbFix = sizeof h;
        ASSERT_TRUE(GpiQueryBitmapInfoHeader(src.get(), &h));
        h.cBitCount = USHORT(bits);
        Owned copy(PxlCopyBitmap(src.get(), &h, PXL_COPY_CONVERT));
        ASSERT_TRUE(copy) << bits;
        EXPECT_EQ(Blob(copy.get(), GPI_META_XMP), xmp);
        const std::vector<uint8_t> frame = Blob(copy.get(), GPI_META_FRAME);
        ASSERT_EQ(frame.size(), sizeof f);
        EXPECT_EQ(std::memcmp(frame.data(), &f, sizeof f), 0);
        BITMAPINFOHEADER2 ch{};
        ch.cbFix = sizeof ch;
        ASSERT_TRUE(GpiQueryBitmapInfoHeader(copy.get(), &ch));
        EXPECT_EQ(ch.cBitCount, bits);
        // Widening and narrowing again gives the same 8-bit picture.
        EXPECT_EQ(ReadBits(copy.get(), 24), ReadBits(src.get(), 24)) << bits;
    }
}
