// Saving: every header variant, bit count and compression written and read back with the same
// pels; the fields of what is written; the refusals; the suite's files through a save and a
// load; compressed bitmaps saved the way the library saves them (converted first).
#include "bmp_fixtures.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

namespace bmptest {
namespace {

using pxltest::Bitmap;
using pxltest::Pixels;
using pxltest::Stream;

constexpr uint32_t kW = 37, kH = 11;

uint32_t Colours(uint32_t bits) { return bits == 1 ? 2 : bits == 4 ? 12 : 200; }

// Long runs on the left (encoded runs), a changing stretch on the right (absolute runs).
uint32_t IndexPel(uint32_t x, uint32_t y, uint32_t colours) {
    return x < 15 ? (y % colours) : (x * 7 + y * 3) % colours;
}

uint32_t ArgbPel(uint32_t x, uint32_t y) {
    const uint32_t a = (x * 13 + y * 17) & 255;
    return a << 24 | ((x * 19) & 255) << 16 | ((y * 37) & 255) << 8 | (((x + y) * 11) & 255);
}

Bitmap Source(uint32_t bits) {
    if (bits <= 8) {
        const uint32_t n = Colours(bits);
        return pxltest::MakeBitmap(kW, kH, bits,
                                   [&] {
                                       const std::string rows = PackRows(kW, kH, bits, [&](uint32_t x, uint32_t y) { return IndexPel(x, y, n); }, true);
                                       return std::vector<uint8_t>(rows.begin(), rows.end());
                                   }(),
                                   Palette(n));
    }
    const std::string rows = PackRows(kW, kH, bits, ArgbPel, true);
    return pxltest::MakeBitmap(kW, kH, bits, std::vector<uint8_t>(rows.begin(), rows.end()));
}

struct SaveCase {
    USHORT variant;
    uint32_t bits;
    bool rle;
};

std::string Name(const SaveCase &c) {
    static const char *variants[] = {"win40", "v1_12", "v2_64", "win108", "win124"};
    return std::string(variants[c.variant]) + "_" + std::to_string(c.bits) + (c.rle ? "_rle" : "");
}

void PrintTo(const SaveCase &c, std::ostream *os) { *os << Name(c); }

std::vector<SaveCase> AllCases() {
    std::vector<SaveCase> out;
    for (USHORT v = IFH_BMP_WIN3; v <= IFH_BMP_WIN5; ++v)
        for (uint32_t bits : {1u, 4u, 8u, 24u, 32u})
            for (bool rle : {false, true}) out.push_back({v, bits, rle});
    return out;
}

uint32_t Le32At(const std::string &b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint16_t Le16At(const std::string &b, size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

class BmpRoundTrip : public ::testing::TestWithParam<SaveCase> {};

TEST_P(BmpRoundTrip, SavedAndLoadedBackWithTheSamePels) {
    const SaveCase &c = GetParam();
    const bool core = c.variant == IFH_BMP_OS2V1;
    Bitmap source = Source(c.bits);
    ASSERT_TRUE(source);
    Stream out = Stream::Growable();
    const APIRET rc = Lib().Save(out.get(), source.get(), c.variant, c.rle ? IFH_SAVE_RLE : 0);
    if (c.rle && (core || (c.bits != 4 && c.bits != 8))) {
        // RLE8 and RLE4 need 8- or 4-bit pels and a header with a compression field.
        EXPECT_EQ(rc, ULONG(IFH_ERR_BAD_PARAM));
        return;
    }
    ASSERT_EQ(rc, NO_ERROR) << std::hex << rc;
    const std::string file = out.Contents();

    // What was written: the file and info header of the variant asked for.
    static const uint32_t kHeaderBytes[] = {40, 12, 64, 108, 124};
    const bool alpha = c.bits == 32 && c.variant >= IFH_BMP_WIN4;
    const bool family2x = c.variant == IFH_BMP_OS2V1 || c.variant == IFH_BMP_OS2V2;
    const uint32_t fileBits = c.bits == 32 && family2x ? 24 : c.bits;  // no 32-bit pels there
    ASSERT_GE(file.size(), 26u);
    EXPECT_EQ(file.substr(0, 2), "BM");
    EXPECT_EQ(Le32At(file, 2), file.size());
    EXPECT_EQ(Le32At(file, 14), kHeaderBytes[c.variant]);
    EXPECT_EQ(core ? Le16At(file, 24) : Le16At(file, 28), fileBits);
    const uint32_t offBits = Le32At(file, 10);
    const uint32_t colours = fileBits <= 8 ? (core ? 1u << fileBits : Colours(fileBits)) : 0;
    EXPECT_EQ(offBits, 14 + kHeaderBytes[c.variant] + colours * (core ? 3 : 4));
    if (!core) {
        const uint32_t code = c.rle ? (c.bits == 8 ? 1 : 2) : alpha ? 3 : 0;
        EXPECT_EQ(Le32At(file, 30), code);
        EXPECT_EQ(Le32At(file, 34), file.size() - offBits);
        EXPECT_EQ(Le32At(file, 46), fileBits <= 8 ? colours : 0);
    }

    // Read back: the same pels; alpha where the header can carry it.
    Loaded back = LoadBytes(file);
    ASSERT_EQ(back.rc, NO_ERROR) << std::hex << back.rc;
    Pixels want;
    ASSERT_TRUE(pxltest::ReadPixels(source.get(), &want));
    EXPECT_EQ(back.bitmap.Header().cBitCount, c.bits == 32 && !alpha ? 24u : c.bits);
    EXPECT_TRUE(SamePixels(back.pixels, want, alpha || c.bits != 32));
}

INSTANTIATE_TEST_SUITE_P(Variants, BmpRoundTrip, ::testing::ValuesIn(AllCases()),
                         [](const auto &p) { return Name(p.param); });

TEST(BmpSave, Refusals) {
    Bitmap source = Source(8);
    Stream out = Stream::Growable();
    EXPECT_EQ(Lib().Save(out.get(), source.get(), 13), ULONG(IFH_ERR_BAD_PARAM));
    EXPECT_EQ(Lib().Save(out.get(), 0), ULONG(IFH_ERR_BITMAP));
    EXPECT_EQ(Lib().Save(out.get(), 0x7FFFFF00), ULONG(IFH_ERR_BITMAP));
    // The 12-byte header has 16-bit sizes.
    Bitmap wide = pxltest::MakeBitmap(70000, 1, 24, std::vector<uint8_t>(70000 * 3 + 4, 0x40));
    ASSERT_TRUE(wide);
    EXPECT_EQ(Lib().Save(out.get(), wide.get(), IFH_BMP_OS2V1), ULONG(IFH_ERR_TOO_LARGE));
    EXPECT_EQ(Lib().Save(out.get(), wide.get(), IFH_BMP_WIN3), NO_ERROR);
    // A stream that cannot be written.
    const std::string bytes(16, '\0');
    const Stream readOnly = Stream::Memory(bytes);
    EXPECT_EQ(Lib().Save(readOnly.get(), source.get()), ULONG(IFH_ERR_IO));
}

// Flags other than RLE mean nothing to this format and change nothing.
TEST(BmpSave, OtherFlagsAreIgnored) {
    Bitmap source = Source(8);
    Stream plain = Stream::Growable(), flagged = Stream::Growable();
    ASSERT_EQ(Lib().Save(plain.get(), source.get(), 0, 0), NO_ERROR);
    ASSERT_EQ(Lib().Save(flagged.get(), source.get(), 0, IFH_SAVE_INTERLACED | IFH_SAVE_LOSSLESS), NO_ERROR);
    EXPECT_EQ(plain.Contents(), flagged.Contents());
}

// A compressed bitmap reaches a handler as the library hands it over: converted to an
// uncompressed copy first. That copy saves, in RLE again, to the same pels.
TEST(BmpSave, CompressedBitmapThroughItsUncompressedCopy) {
    BmpLayout s;
    s.width = kW;
    s.height = kH;
    s.bits = 8;
    s.compression = 1;
    s.palette = Palette(200);
    s.data = EncodeRuns(kW, kH, 8, [](uint32_t x, uint32_t y) { return IndexPel(x, y, 200); });
    s.cbImage = uint32_t(s.data.size());
    Loaded kept = LoadBytes(BuildBmp(s), 0, IFH_LOAD_KEEP_COMPRESSED);
    ASSERT_EQ(kept.rc, NO_ERROR);
    ASSERT_EQ(kept.bitmap.Header().ulCompression, ULONG(BCA_RLE8));
    Stream direct = Stream::Growable();
    EXPECT_EQ(Lib().Save(direct.get(), kept.bitmap.get()), ULONG(IFH_ERR_UNSUPPORTED));

    BITMAPINFOHEADER2 h = kept.bitmap.Header();
    h.ulCompression = BCA_UNCOMP;
    h.cbImage = 0;
    Bitmap copy(PxlCopyBitmap(kept.bitmap.get(), &h, PXL_COPY_CONVERT));
    ASSERT_TRUE(copy);
    Stream out = Stream::Growable();
    ASSERT_EQ(Lib().Save(out.get(), copy.get(), IFH_BMP_OS2V2, IFH_SAVE_RLE), NO_ERROR);
    Loaded back = LoadBytes(out.Contents());
    ASSERT_EQ(back.rc, NO_ERROR);
    EXPECT_TRUE(SamePixels(back.pixels, kept.pixels));
}

// The suite's good files, and its alpha files, through a save in every header and a load.
TEST(BmpSave, SuiteFilesInEveryHeader) {
    const auto corpora = pxltest::CorporaDir();
    if (!corpora || !std::filesystem::is_directory(*corpora / "bmpsuite"))
        GTEST_SKIP() << "corpora/bmpsuite is absent beside the project";
    const char *files[] = {"g/pal1.bmp", "g/pal4.bmp", "g/pal4rle.bmp", "g/pal8.bmp",
                           "g/pal8os2.bmp", "g/pal8topdown.bmp", "g/rgb16-565.bmp", "g/rgb24.bmp",
                           "g/rgb32bf.bmp", "q/rgba32-1.bmp", "q/pal8os2v2-16.bmp", "q/rgb24rle24.bmp"};
    for (const char *name : files) {
        Loaded original = LoadFile(*corpora / "bmpsuite" / name);
        ASSERT_EQ(original.rc, NO_ERROR) << name;
        const uint32_t bits = original.bitmap.Header().cBitCount;
        for (USHORT v = IFH_BMP_WIN3; v <= IFH_BMP_WIN5; ++v)
            for (bool rle : {false, true}) {
                if (rle && (v == IFH_BMP_OS2V1 || (bits != 4 && bits != 8))) continue;
                SCOPED_TRACE(std::string(name) + " variant " + std::to_string(v) + (rle ? " rle" : ""));
                Stream out = Stream::Growable();
                ASSERT_EQ(Lib().Save(out.get(), original.bitmap.get(), v, rle ? IFH_SAVE_RLE : 0), NO_ERROR);
                Loaded back = LoadBytes(out.Contents());
                ASSERT_EQ(back.rc, NO_ERROR);
                const bool alphaKept = bits != 32 || v >= IFH_BMP_WIN4;
                EXPECT_TRUE(SamePixels(back.pixels, original.pixels, alphaKept));
            }
    }
}

}  // namespace
}  // namespace bmptest
