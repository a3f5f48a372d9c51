// 16-bit samples: loads at 48 and 64 bits against the reference decode and ImageMagick's
// 16-bit output, deep bitmaps saved as 16-bit PNG, round trips exact to the sample.
#include "handler_harness.h"
#include "image_testing.h"
#include "png_reference.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using pngref::Bgra16;
using pxltest::Bitmap;
using pxltest::Pixels;
using pxltest::Stream;

// PngDeepEnv checks loadError() in SetUp; the PngSuiteDeep tests are not built on that fixture and
// check it themselves.
const pxltest::HandlerLib &Png() { return pxltest::BuiltHandler("pxlpng.dll"); }

std::filesystem::path SuiteDir() { return pxltest::CorpusDir("pngsuite"); }

// Names beginning with "x" are the suite's corrupt files and are left out. The single empty name
// stands for an absent suite and makes the parameterized tests skip with a message.
std::vector<std::string> ValidSuiteFiles() {
    std::vector<std::string> names;
    for (const std::string &n : pxltest::SortedFiles(SuiteDir(), ".png"))
        if (n[0] != 'x') names.push_back(n);
    if (names.empty()) names.push_back("");
    return names;
}

// The 0 is loadParam1; the bit count asked for travels in loadParam2.
APIRET LoadBytes(std::string_view bytes, Bitmap *bmp, USHORT loadParam2) {
    return Png().LoadBytes(bytes, bmp, 0, loadParam2);
}

// The pels of a 48- or 64-bit bitmap as stored, top-down (alpha 65535 for 48 bits).
struct Deep {
    uint32_t width = 0, height = 0, bits = 0;
    std::vector<Bgra16> pels;
    // Pels lie row after row without padding: at a width of 19, pel (3,2) is element 2 * 19 + 3 =
    // 41. Coordinates are not checked.
    const Bgra16 &At(uint32_t x, uint32_t y) const { return pels[size_t(y) * width + x]; }
};

// Copies the stored samples without any rounding, so that comparisons are exact to 16 bits. Any
// other bit count, a bitmap without a pel pointer or a buffer that is too short gives nullopt,
// which the callers assert against.
std::optional<Deep> ReadDeep(const Bitmap &bmp) {
    const BITMAPINFOHEADER2 h = bmp.Header();
    if (h.cBitCount != 48 && h.cBitCount != 64) return std::nullopt;
    PBYTE bits = nullptr;
    ULONG size = 0;
    if (!GpiQueryBitmapPointer(bmp.get(), &bits, &size)) return std::nullopt;
    const size_t stride = GpiRowBytes(h.cx, h.cBitCount);
    // The loops below read h.cy whole rows through a raw pointer, so the reported size has to
    // cover them first.
    if (size < stride * h.cy) return std::nullopt;
    Deep d{h.cx, h.cy, h.cBitCount, {}};
    const unsigned step = h.cBitCount / 8;
    for (uint32_t y = 0; y < h.cy; ++y) {
        // The last stored row is the top one; reading from there turns the bottom-up bitmap into a
        // top-down list.
        const uint8_t *row = bits + size_t(h.cy - 1 - y) * stride;
        for (uint32_t x = 0; x < h.cx; ++x) {
            const uint8_t *p = row + size_t(x) * step;
            // Samples are little-endian: the bytes 0x34 0x12 give 0x1234.
            auto s = [&](int i) { return uint16_t(p[2 * i] | (p[2 * i + 1] << 8)); };
            // A step of 8 bytes means 64 bits with a stored alpha. At 48 bits the fourth sample
            // would belong to the next pel, or lie past the end of the row, so it is not read.
            d.pels.push_back(Bgra16{s(0), s(1), s(2), step == 8 ? s(3) : uint16_t(65535)});
        }
    }
    return d;
}

// Prints red first, although the samples are stored blue first.
std::string Text(const Bgra16 &p) {
    return std::to_string(p.r) + "/" + std::to_string(p.g) + "/" + std::to_string(p.b) + "/" + std::to_string(p.a);
}

// The first pel that differs from `expect`, as text; "" when all agree.
std::string FirstDifference(const Deep &d, const std::function<Bgra16(uint32_t, uint32_t)> &expect) {
    // Stops at the first mismatch in reading order. `expect` is called a second time for the
    // message, so it must give the same pel for the same coordinates.
    for (uint32_t y = 0; y < d.height; ++y)
        for (uint32_t x = 0; x < d.width; ++x)
            if (!(d.At(x, y) == expect(x, y)))
                return "pel (" + std::to_string(x) + "," + std::to_string(y) + ") is " + Text(d.At(x, y)) +
                       ", expected " + Text(expect(x, y));
    return "";
}

// ImageMagick's decode of a PNG at 16 bits a sample: RGBA, top-down; nullopt when it fails.
// The colour space is declared sRGB so that a gAMA of 1.0 (linear) is not converted.
std::optional<std::vector<Bgra16>> Magick16(const std::filesystem::path &file, uint32_t w, uint32_t h) {
    // The raw samples come back on standard output with no header, least significant byte first,
    // so that they can be put together the same way as bitmap samples.
    const pxltest::ChildResult r = pxltest::RunProcess(
        {"/usr/bin/convert", file.string(), "-set", "colorspace", "sRGB", "-depth", "16", "-endian", "LSB", "rgba:-"}, {.timeoutSeconds = 60});
    // Four samples of two bytes make 8 bytes a pel: 19 x 7 pels must give exactly 1064 bytes.
    // Without the size check a short answer would be read past its end.
    if (r.status != 0 || r.out.size() != size_t(w) * h * 8) return std::nullopt;
    std::vector<Bgra16> out(size_t(w) * h);
    const auto *p = reinterpret_cast<const uint8_t *>(r.out.data());
    for (size_t i = 0; i < out.size(); ++i, p += 8) {
        auto s = [&](int k) { return uint16_t(p[2 * k] | (p[2 * k + 1] << 8)); };
        // The output is red, green, blue, alpha, while Bgra16 takes blue first, hence the order 2,
        // 1, 0, 3.
        out[i] = Bgra16{s(2), s(1), s(0), s(3)};
    }
    return out;
}

bool HaveMagick() { return std::filesystem::exists("/usr/bin/convert"); }

class PngDeepEnv : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test here calls into a
    // library that did not load.
    void SetUp() override { ASSERT_EQ(Png().loadError(), 0u) << pxltest::HandlerPath("pxlpng.dll"); }
};

// ---- Every valid file of the suite at 48 and 64 bits -------------------------------------

class PngSuiteDeep : public testing::TestWithParam<std::string> {};

TEST_P(PngSuiteDeep, LoadsAt16BitsLikeTheReference) {
    if (GetParam().empty()) GTEST_SKIP() << "PngSuite not found beside the project (../shared/corpora)";
    ASSERT_EQ(Png().loadError(), 0u);
    const std::string bytes = pxltest::ReadFile(SuiteDir() / GetParam());
    const auto ref = pngref::Decode(bytes);
    // These are the valid files, so a refusal by the reference decoder is a failure, not a case to
    // pass over.
    ASSERT_TRUE(ref);
    for (const USHORT bits : {USHORT(48), USHORT(64)}) {
        SCOPED_TRACE("loadParam2 " + std::to_string(bits));
        Bitmap bmp;
        ASSERT_EQ(LoadBytes(bytes, &bmp, bits), 0u);
        const auto deep = ReadDeep(bmp);
        ASSERT_TRUE(deep);
        EXPECT_EQ(deep->bits, bits);
        EXPECT_EQ(deep->width, ref->width);
        EXPECT_EQ(deep->height, ref->height);
        EXPECT_EQ(FirstDifference(*deep, [&](uint32_t x, uint32_t y) {
                      const Bgra16 p = pngref::Pel16(*ref, x, y);
                      // Only a 48-bit load of an image with alpha is laid over white; at 64 bits
                      // the colour of a transparent pel must come through unchanged together with
                      // its alpha.
                      return bits == 48 && ref->hasAlpha() ? pngref::OverWhite16(p) : p;
                  }),
                  "");
    }
}

// A 32-bit load gives what the engine makes of the 64-bit one: the same rounding either way.
TEST_P(PngSuiteDeep, ThirtyTwoBitLoadIsTheEnginesRoundingOfTheDeepOne) {
    if (GetParam().empty()) GTEST_SKIP() << "PngSuite not found beside the project (../shared/corpora)";
    ASSERT_EQ(Png().loadError(), 0u);
    const std::string bytes = pxltest::ReadFile(SuiteDir() / GetParam());
    Bitmap deep, shallow;
    ASSERT_EQ(LoadBytes(bytes, &deep, 64), 0u);
    ASSERT_EQ(LoadBytes(bytes, &shallow, 32), 0u);
    Pixels fromDeep, direct;
    // ReadPixels gives 8-bit samples even for a 64-bit bitmap, and that conversion is the rounding
    // the direct 32-bit load has to match byte for byte, alpha included.
    ASSERT_TRUE(pxltest::ReadPixels(deep.get(), &fromDeep));
    ASSERT_TRUE(pxltest::ReadPixels(shallow.get(), &direct));
    EXPECT_EQ(fromDeep.bgra, direct.bgra);
}

INSTANTIATE_TEST_SUITE_P(Files, PngSuiteDeep, testing::ValuesIn(ValidSuiteFiles()), pxltest::FileTestName);

// The suite's 16-bit files against an independent decoder's 16-bit output.
TEST_F(PngDeepEnv, SixteenBitSuiteFilesMatchImageMagick) {
    if (!pxltest::CorporaDir()) GTEST_SKIP() << "PngSuite not found beside the project";
    if (!HaveMagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    int checked = 0;
    for (const std::string &name : pxltest::SortedFiles(SuiteDir(), ".png")) {
        // The bit depth is taken from the file name: any valid name containing "16" counts.
        if (name[0] == 'x' || name.find("16") == std::string::npos) continue;
        SCOPED_TRACE(name);
        const std::string bytes = pxltest::ReadFile(SuiteDir() / name);
        Bitmap bmp;
        ASSERT_EQ(LoadBytes(bytes, &bmp, 64), 0u);
        const auto deep = ReadDeep(bmp);
        ASSERT_TRUE(deep);
        // The size comes from the loaded bitmap, so a load with the wrong number of pels makes
        // Magick16 return nullopt.
        const auto magick = Magick16(SuiteDir() / name, deep->width, deep->height);
        ASSERT_TRUE(magick) << "ImageMagick could not decode it";
        EXPECT_EQ(FirstDifference(*deep, [&](uint32_t x, uint32_t y) { return (*magick)[size_t(y) * deep->width + x]; }),
                  "");
        ++checked;
    }
    // Guards the name filter: if it matched few files or none, the loop would otherwise pass
    // without having checked much.
    EXPECT_GE(checked, 30);  // the suite holds 33 valid 16-bit files
}

// ---- Files the tests make, every colour type with and without tRNS -------------------------

std::vector<uint8_t> Samples(size_t n, uint32_t seed) {
    // A linear congruential generator with 32-bit wraparound, so a given seed yields the same
    // bytes in every run. The byte is taken from bits 16 to 23, as the low bits of such a
    // generator repeat after short periods. Seed 77 gives 165 as its first byte.
    std::vector<uint8_t> out(n);
    for (auto &b : out) {
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 16);
    }
    return out;
}

TEST_F(PngDeepEnv, MadeFilesLoadAt16BitsAsImageMagickDecodesThem) {
    if (!HaveMagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    // An odd width makes the 4-bit rows end in the middle of a byte, which tests the unused bits
    // at the row end.
    const uint32_t w = 19, h = 7;
    pngref::Extras greyKey, rgbKey, paletteAlpha, interlaced;
    // The keys are fixed here and must agree with the bytes that the `plant` functions write, in
    // PNG's big-endian order: 0x1234 is written as 0x12, 0x34.
    greyKey.trnsGrey = 0x1234;
    rgbKey.trnsRgb = std::vector<uint16_t>{0x0102, 0x0304, 0x0506};
    paletteAlpha.plte = Samples(16 * 3, 5);
    // Five alpha values for sixteen palette entries; by the PNG standard the entries after them
    // are opaque.
    paletteAlpha.trnsAlpha = {0, 128, 255, 7, 60};
    interlaced.interlaced = true;
    struct Case {
        const char *what;
        int depth, colorType, channels;
        pngref::Extras extras;
        std::function<void(std::vector<uint8_t> &)> plant;  // puts tRNS keys into the samples
    };
    // In the 16-bit grey case, bytes 0 and 10 begin samples 0 and 5. In the RGB case a pel takes 6
    // bytes, so offset 6 is the second pel. The cases with an empty `plant` keep their samples as
    // generated.
    const std::vector<Case> cases = {
        {"grey 16", 16, PNG_COLOR_TYPE_GRAY, 1, {}, {}},
        {"grey+alpha 16", 16, PNG_COLOR_TYPE_GRAY_ALPHA, 2, {}, {}},
        {"RGB 16", 16, PNG_COLOR_TYPE_RGB, 3, {}, {}},
        {"RGBA 16", 16, PNG_COLOR_TYPE_RGB_ALPHA, 4, {}, {}},
        {"RGBA 16 interlaced", 16, PNG_COLOR_TYPE_RGB_ALPHA, 4, interlaced, {}},
        {"grey 16 with tRNS", 16, PNG_COLOR_TYPE_GRAY, 1, greyKey,
         [](std::vector<uint8_t> &s) { s[0] = 0x12, s[1] = 0x34, s[10] = 0x12, s[11] = 0x34; }},
        {"RGB 16 with tRNS", 16, PNG_COLOR_TYPE_RGB, 3, rgbKey,
         [](std::vector<uint8_t> &s) { std::memcpy(s.data() + 6, "\x01\x02\x03\x04\x05\x06", 6); }},
        {"RGB 8", 8, PNG_COLOR_TYPE_RGB, 3, {}, {}},
        {"grey 4", 4, PNG_COLOR_TYPE_GRAY, 1, {}, {}},
        {"palette 4 with tRNS", 4, PNG_COLOR_TYPE_PALETTE, 1, paletteAlpha, {}},
    };
    pxltest::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Rounds up to whole bytes: 19 pels of one 4-bit channel are 76 bits, and (76 + 7) / 8
        // gives 10 bytes.
        const size_t rowBytes = (size_t(w) * c.channels * c.depth + 7) / 8;
        std::vector<uint8_t> rows = Samples(rowBytes * h, 77);
        // The keys go in before encoding, since the generated samples need not contain them. An
        // empty std::function tests false and is skipped.
        if (c.plant) c.plant(rows);
        const std::string png = pngref::Encode(w, h, c.depth, c.colorType, rows, c.extras);
        ASSERT_FALSE(png.empty());
        const auto file = dir / "made.png";
        pxltest::WriteFile(file, png);
        const auto magick = Magick16(file, w, h);
        ASSERT_TRUE(magick);
        // Without at least one transparent pel the tRNS cases would compare opaque images and show
        // nothing about the key.
        if (c.extras.trnsGrey || c.extras.trnsRgb) {
            int clear = 0;
            for (const Bgra16 &p : *magick) clear += p.a == 0;
            ASSERT_GT(clear, 0) << "no pel matches the transparent colour";
        }
        for (const USHORT bits : {USHORT(64), USHORT(48)}) {
            SCOPED_TRACE(bits);
            Bitmap bmp;
            ASSERT_EQ(LoadBytes(png, &bmp, bits), 0u);
            const auto deep = ReadDeep(bmp);
            ASSERT_TRUE(deep);
            EXPECT_EQ(FirstDifference(*deep, [&](uint32_t x, uint32_t y) {
                          const Bgra16 p = (*magick)[size_t(y) * w + x];
                          // At 48 bits every pel goes through OverWhite16, opaque ones included,
                          // unlike in PngSuiteDeep, where hasAlpha() is asked first.
                          return bits == 48 ? pngref::OverWhite16(p) : p;
                      }),
                      "");
        }
    }
}

// ---- Saving deep bitmaps --------------------------------------------------------------------

TEST_F(PngDeepEnv, DeepBitmapsSaveAs16BitPngAndLoadBackExactly) {
    // Neither side is a multiple of 8, so the interlaced save has incomplete Adam7 blocks at the
    // right and bottom edges.
    const uint32_t w = 23, h = 9;
    const struct {
        USHORT level;
        ULONG flags;
    } options[] = {{0, 0}, {1, IFH_SAVE_INTERLACED}, {IFH_PNG_STORE, 0}};
    pxltest::TempDir dir;
    for (const uint32_t bits : {48u, 64u}) {
        // The bit count doubles as the seed, so the two depths get different samples.
        const std::vector<uint8_t> rows = Samples(GpiRowBytes(w, bits) * h, bits);
        Bitmap original = pxltest::MakeBitmap(w, h, bits, rows);
        ASSERT_TRUE(original) << bits;
        // The expected pels are read from the bitmap itself, which leaves row order and padding to
        // ReadDeep on both sides of the comparison.
        const auto want = ReadDeep(original);
        ASSERT_TRUE(want);
        for (const auto &o : options) {
            SCOPED_TRACE(std::to_string(bits) + " bits, level " + std::to_string(o.level) + ", flags " +
                         std::to_string(o.flags));
            Stream out = Stream::Growable();
            ASSERT_EQ(Png().Save(out.get(), original.get(), o.level, o.flags), 0u);
            const std::string file = out.Contents();
            // 33 bytes are the 8-byte signature and the 25-byte IHDR chunk; the header bytes are
            // read by offset below. Depth is at 24: signature 8, length 4, type 4, width 4, height
            // 4.
            ASSERT_GT(file.size(), 33u);
            EXPECT_EQ(uint8_t(file[24]), 16u);                                            // IHDR depth
            EXPECT_EQ(uint8_t(file[25]), bits == 64 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
            Bitmap back;
            // The depth has to be asked for: loadParam2 0 would give 8 bits a sample and lose the
            // low bytes.
            ASSERT_EQ(LoadBytes(file, &back, USHORT(bits)), 0u);
            const auto got = ReadDeep(back);
            ASSERT_TRUE(got);
            EXPECT_EQ(FirstDifference(*got, [&](uint32_t x, uint32_t y) { return want->At(x, y); }), "");

            // Natural loads of the file stay 8 bits a sample, rounded as the engine rounds.
            Bitmap natural;
            ASSERT_EQ(LoadBytes(file, &natural, 0), 0u);
            EXPECT_EQ(natural.Header().cBitCount, bits == 64 ? 32u : 24u);
            Pixels rounded, direct;
            ASSERT_TRUE(pxltest::ReadPixels(original.get(), &rounded));
            ASSERT_TRUE(pxltest::ReadPixels(natural.get(), &direct));
            EXPECT_EQ(rounded.bgra, direct.bgra);

            // An independent decoder reads the saved file, because a save and a load that share
            // the same mistake, such as swapped sample bytes, would still agree with each other.
            if (HaveMagick()) {
                const auto path = dir / "saved.png";
                pxltest::WriteFile(path, file);
                const auto magick = Magick16(path, w, h);
                ASSERT_TRUE(magick);
                EXPECT_EQ(FirstDifference(*want, [&](uint32_t x, uint32_t y) { return (*magick)[size_t(y) * w + x]; }),
                          "");
            }
        }
    }
}

}  // namespace
