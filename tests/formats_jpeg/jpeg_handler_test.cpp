// The JPEG handler library, loaded as the library loads it, over real streams and bitmaps,
// against djpeg's decoding of the same files.
#include "handler_harness.h"
#include "image_testing.h"
#include "jpeg_reference.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using pxltest::Bitmap;
using pxltest::Pixels;
using pxltest::Stream;

// Gives the library under test to every helper below. `JpegEnv::SetUp` and the parameterised test
// assert `loadError()` on it first, so the helpers call through it without checking again.
const pxltest::HandlerLib &Jpeg() { return pxltest::BuiltHandler("pxljpeg.dll"); }

std::filesystem::path ImagesDir() { return pxltest::CorpusDir("jpeg-turbo-testimages"); }

// The precision byte of the first SOF: 8 or 12.
int Precision(const std::string &jpeg) {
    // The markers are tried in this order, not in file order. `FindSegment` gives the offset of
    // the 0xFF byte, so two marker bytes and two length bytes put the precision at `at + 4`.
    for (int m : {0xC0, 0xC1, 0xC2, 0xC9, 0xCA}) {
        const size_t at = jpegref::FindSegment(jpeg, uint16_t(0xFF00 | m));
        if (at != std::string::npos && at + 4 < jpeg.size()) return uint8_t(jpeg[at + 4]);
    }
    // 0 means that none of these frame markers was found. The caller only asks for 12, so such a
    // file takes the ordinary path and must match djpeg.
    return 0;
}

// Runs while the parameterised suite is being instantiated, before any test body. Without images
// it returns a single empty name, so that the suite still has one test, which then skips itself
// instead of there being no test to run.
std::vector<std::string> SuiteFiles() {
    std::vector<std::string> names = pxltest::SortedFiles(ImagesDir(), ".jpg");
    if (names.empty()) names.push_back("");
    return names;
}

// Takes `loadParam2` ahead of `loadParam1`, the reverse of the harness call, because nearly every
// test varies only the wanted bit count. `LoadBytes(bytes, &bmp, 0, 1)` therefore passes 1 as
// `loadParam1`.
APIRET LoadBytes(std::string_view bytes, Bitmap *bmp, USHORT loadParam2 = 0, USHORT loadParam1 = 0) {
    return Jpeg().LoadBytes(bytes, bmp, loadParam1, loadParam2);
}

// The largest difference of any channel between the bitmap and djpeg's pels (grey PGM pels
// stand for equal red, green and blue). -1 when the sizes differ.
int MaxDifference(const Pixels &px, const jpegref::Pnm &ref) {
    // Also keeps the loop from indexing `ref.data` with the dimensions of another picture. A
    // caller that only sets an upper bound has to reject negative results too.
    if (px.width != ref.width || px.height != ref.height) return -1;
    int worst = 0;
    for (uint32_t y = 0; y < px.height; ++y)
        for (uint32_t x = 0; x < px.width; ++x) {
            const uint8_t *p = px.At(x, y);
            // The PNM rows are packed without padding: at width 227 with 3 channels, the pel x =
            // 3, y = 1 starts at (227 + 3) * 3 = 690.
            const uint8_t *q = &ref.data[(size_t(y) * ref.width + x) * ref.channels];
            const uint8_t r = q[0], g = ref.channels == 3 ? q[1] : q[0], b = ref.channels == 3 ? q[2] : q[0];
            // The bitmap pels are in blue, green, red order and the PNM pels in red, green, blue,
            // hence the crossed indices. The bytes are promoted to int, so a difference may be
            // negative before `abs`.
            worst = std::max({worst, std::abs(p[2] - r), std::abs(p[1] - g), std::abs(p[0] - b)});
        }
    return worst;
}

// Asks for the identity palette, where entry i is the grey i. Only then do the 8-bit pel values
// equal the grey samples; a reordered or shorter grey palette fails.
bool IsGreyRamp(const std::vector<RGB2> &colors) {
    if (colors.size() != 256) return false;
    for (size_t i = 0; i < 256; ++i)
        if (colors[i].bRed != i || colors[i].bGreen != i || colors[i].bBlue != i) return false;
    return true;
}

class JpegEnv : public testing::Test {
protected:
    // A fatal failure in `SetUp` makes GoogleTest skip the test body, so no test calls into a
    // library that did not load.
    void SetUp() override { ASSERT_EQ(Jpeg().loadError(), 0u) << pxltest::HandlerPath("pxljpeg.dll"); }
    // Loads `file` (written into the temp folder first when `bytes` is given) and compares
    // with djpeg: the largest channel difference, or -1/-2 for a failed load/reference.
    int CompareWithDjpeg(const std::filesystem::path &file, USHORT loadParam2, uint32_t wantBits) {
        Bitmap bmp;
        const APIRET rc = LoadBytes(pxltest::ReadFile(file), &bmp, loadParam2);
        EXPECT_EQ(rc, 0u) << file;
        if (rc) return -1;
        EXPECT_EQ(bmp.Header().cBitCount, wantBits) << file;
        const auto ref = jpegref::Djpeg(file, tmp_.path());
        EXPECT_TRUE(ref) << "djpeg fails on " << file;
        if (!ref) return -2;
        Pixels px;
        EXPECT_TRUE(pxltest::ReadPixels(bmp.get(), &px));
        if (wantBits == 32) {
            // Starts at the fourth byte and steps by whole pels, so it sees only alpha. JPEG
            // carries no alpha, and every pel of a 32-bit load must be opaque.
            for (size_t i = 3; i < px.bgra.size(); i += 4)
                if (px.bgra[i] != 255) {
                    ADD_FAILURE() << "alpha " << int(px.bgra[i]) << " in a 32-bit load";
                    // One report is enough; without the break, a wrong alpha channel would add a
                    // failure for every pel.
                    break;
                }
        }
        return MaxDifference(px, *ref);
    }
    // Holds the files handed to cjpeg and djpeg and what they write. GoogleTest builds a new
    // fixture object for each test, so tests do not see each other's files.
    pxltest::TempDir tmp_;
};

// ---- Description ------------------------------------------------------------------------

TEST_F(JpegEnv, DescribesOneHandlerWithTheSignatureAndMachineReadableFlavors) {
    std::vector<HandlerInfo> records;
    ASSERT_EQ(Jpeg().Describe(&records), 0u);
    ASSERT_EQ(records.size(), 1u);
    // A fatal failure inside a helper only returns from that helper; the wrapper makes it end this
    // test too. The three signature bytes explain why the tests below treat SOI followed by
    // something other than 0xFF as not JPEG.
    ASSERT_NO_FATAL_FAILURE(pxltest::ExpectRecord(records[0], "JPEG", "JPG JPEG JPE JFIF", "\xFF\xD8\xFF",
                                                  "load,info,save,prop,palette", "image/jpeg"));
}

// ---- Conformance: the test images -------------------------------------------------------

class JpegTestImages : public testing::TestWithParam<std::string> {
protected:
    // This fixture derives from `TestWithParam` and not from `JpegEnv`, so it has its own folder
    // and the test checks `loadError()` itself.
    pxltest::TempDir tmp_;
};

// Splits on the precision in the file. A 12-bit file must be refused by load and info alike; any
// other must equal djpeg pel for pel in each bit count, and its info and colour table must agree
// with the bitmap that a natural load gives.
TEST_P(JpegTestImages, LoadLikeDjpegOrAreRefusedAsTwelveBit) {
    if (GetParam().empty()) GTEST_SKIP() << "jpeg-turbo-testimages not found beside the project";
    ASSERT_EQ(Jpeg().loadError(), 0u);
    const auto file = ImagesDir() / GetParam();
    const std::string bytes = pxltest::ReadFile(file);
    Bitmap bmp;
    BITMAPINFOHEADER2 info{};
    info.cbFix = sizeof info;
    // The same stream serves the info, property and colour table calls in turn without a seek in
    // between, so each call depends on the one before having put the position back.
    Stream s = Stream::Memory(bytes);
    if (Precision(bytes) == 12) {
        EXPECT_EQ(LoadBytes(bytes, &bmp), APIRET(IFH_ERR_UNSUPPORTED));
        EXPECT_EQ(bmp.get(), 0u);
        EXPECT_EQ(Jpeg().Info(s.get(), &info), APIRET(IFH_ERR_UNSUPPORTED));
        // The stream properties answer or refuse, and leave the stream where it began.
        for (USHORT prop : {USHORT(IFH_PROP_IMAGE_COUNT), USHORT(IFH_PROP_COMMENT), USHORT(IFH_PROP_ICC),
                            USHORT(IFH_PROP_FILE_INFO)}) {
            std::vector<uint8_t> out(4096, 0);
            // The buffer serves all four properties. The file information is a structure that
            // starts with its own size, so that size is put in front; `memcpy` is used because the
            // buffer is an array of bytes.
            const ULONG cbFix = sizeof(IFHFILEINFO);
            std::memcpy(out.data(), &cbFix, sizeof cbFix);
            // The return code is dropped on purpose, since either an answer or a refusal is
            // accepted here. Only the stream position afterwards is checked.
            Jpeg().Prop(PXLPARAM(s.get()), 1, prop, out.data(), out.size());
            // Preset to a wrong value, so that a call which leaves it unwritten cannot pass as
            // position 0.
            ULONG pos = 1;
            ASSERT_EQ(GsiSetPos(s.get(), 0, 1, &pos), 0u);
            EXPECT_EQ(pos, 0u) << "property " << prop;
        }
        return;
    }
    const auto ref = jpegref::Djpeg(file, tmp_.path());
    ASSERT_TRUE(ref) << "djpeg fails on " << file;
    for (USHORT want : {USHORT(0), USHORT(24), USHORT(32)}) {
        SCOPED_TRACE("loadParam2 " + std::to_string(want));
        ASSERT_EQ(LoadBytes(bytes, &bmp, want), 0u);
        // With 0 the file decides: a one-channel reference means 8 bits, otherwise 24. A grey file
        // asked for with 24 must come back as 24 bits with three equal channels.
        const uint32_t bits = want ? want : ref->channels == 1 ? 8 : 24;
        EXPECT_EQ(bmp.Header().cBitCount, bits);
        Pixels px;
        ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &px));
        // Exact equality, with no allowance for rounding: 1 would already mean that the decoding
        // differs from djpeg's. A size mismatch gives -1 and fails as well.
        EXPECT_EQ(MaxDifference(px, *ref), 0);
    }
    // The loop ended with a 32-bit load. Info describes the natural form, so the bitmap is loaded
    // again without a wanted bit count before the two headers are compared.
    ASSERT_EQ(LoadBytes(bytes, &bmp), 0u);
    ASSERT_EQ(Jpeg().Info(s.get(), &info), 0u);
    const BITMAPINFOHEADER2 loaded = bmp.Header();
    EXPECT_EQ(info.cx, loaded.cx);
    EXPECT_EQ(info.cy, loaded.cy);
    EXPECT_EQ(info.cBitCount, loaded.cBitCount);
    std::vector<RGB2> table;
    ASSERT_EQ(Jpeg().ColorTable(s.get(), &table), 0u);
    // Compares only the number of entries; the contents of grey palettes are checked in
    // `EncoderVariantsLoadLikeDjpeg`.
    EXPECT_EQ(table.size(), pxltest::BitmapColors(bmp).size());
}

INSTANTIATE_TEST_SUITE_P(Files, JpegTestImages, testing::ValuesIn(SuiteFiles()), pxltest::FileTestName);

// Variants written by cjpeg from the suite's testorig.ppm, each decoded like djpeg does.
TEST_F(JpegEnv, EncoderVariantsLoadLikeDjpeg) {
    if (!pxltest::CorporaDir()) GTEST_SKIP() << "jpeg-turbo-testimages not found beside the project";
    const auto ppm = ImagesDir() / "testorig.ppm";
    // `naturalBits` is the depth expected when no bit count is asked for: 8 for the grey variants,
    // 24 for the colour ones.
    const struct {
        const char *what;
        std::vector<std::string> options;
        uint32_t naturalBits;
    } cases[] = {
        {"baseline 4:2:0", {"-quality", "85"}, 24},
        {"grey", {"-grayscale"}, 8},
        {"progressive", {"-progressive"}, 24},
        {"progressive grey", {"-progressive", "-grayscale"}, 8},
        {"arithmetic", {"-arithmetic"}, 24},
        {"restart markers", {"-restart", "1"}, 24},
        {"4:4:4", {"-sample", "1x1"}, 24},
        {"4:2:2", {"-sample", "2x1"}, 24},
        {"RGB without transform", {"-rgb"}, 24},
        {"optimised Huffman", {"-optimize", "-quality", "30"}, 24},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = jpegref::Cjpeg(c.options, ppm, tmp_.path());
        ASSERT_FALSE(bytes.empty());
        // djpeg reads from disk, so each variant is written out, replacing the one before.
        // `CompareWithDjpeg` reads the same file back for the handler, so both decoders get
        // identical bytes.
        const auto file = tmp_ / "variant.jpg";
        pxltest::WriteFile(file, bytes);
        EXPECT_EQ(CompareWithDjpeg(file, 0, c.naturalBits), 0);
        EXPECT_EQ(CompareWithDjpeg(file, 32, 32), 0);
        // A matching picture does not prove the palette, because `ReadPixels` resolves indices
        // into colours. The table is therefore checked directly, both in the loaded bitmap and as
        // reported from the stream alone.
        if (c.naturalBits == 8) {
            Bitmap bmp;
            ASSERT_EQ(LoadBytes(bytes, &bmp), 0u);
            EXPECT_TRUE(IsGreyRamp(pxltest::BitmapColors(bmp)));
            std::vector<RGB2> table;
            Stream s = Stream::Memory(bytes);
            ASSERT_EQ(Jpeg().ColorTable(s.get(), &table), 0u);
            EXPECT_TRUE(IsGreyRamp(table));
            BITMAPINFOHEADER2 info{};
            info.cbFix = sizeof info;
            ASSERT_EQ(Jpeg().Info(s.get(), &info), 0u);
            EXPECT_EQ(info.cBitCount, 8u);
            // The count has to be stated outright; a bitmap header may also use 0 for a full
            // palette, and that would fail here.
            EXPECT_EQ(info.cclrUsed, 256u);
        }
    }
}

// CMYK: with the Adobe marker the samples count as inverted, as djpeg and Adobe applications
// take them (djpeg converts the same way, r = c * k / 255); exact up to rounding (+-1).
TEST_F(JpegEnv, AdobeCmykLoadsLikeDjpeg) {
    const uint32_t w = 48, h = 32;
    // Four bytes per pel in the order C, M, Y, K. The factors keep each gradient within a byte: at
    // most 47 * 5 = 235 for C, 31 * 7 = 217 for M and 128 + 31 * 3 = 221 for K, while Y falls to
    // 255 - 47 * 3 = 114.
    std::vector<uint8_t> cmyk(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t *p = &cmyk[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(x * 5);
            p[1] = uint8_t(y * 7);
            p[2] = uint8_t(255 - x * 3);
            p[3] = uint8_t(128 + y * 3);
        }
    const auto file = tmp_ / "cmyk.jpg";
    pxltest::WriteFile(file, jpegref::EncodeCmyk(w, h, cmyk, true, 95));
    for (USHORT want : {USHORT(0), USHORT(32)}) {
        const int diff = CompareWithDjpeg(file, want, want ? 32 : 24);
        // Needed beside the upper bound: the failure codes -1 and -2 would satisfy `diff <= 1`.
        EXPECT_GE(diff, 0) << "loadParam2 " << want;
        EXPECT_LE(diff, 1) << "loadParam2 " << want;
    }
}

// Without the Adobe marker the samples are plain ink amounts: r = (255 - c) * (255 - k) / 255.
TEST_F(JpegEnv, PlainCmykWithoutAdobeMarkerIsNotInverted) {
    const uint32_t w = 32, h = 32;
    // Ink amounts and the colour expected for them. For cyan, c = 255 gives r = 0 * 255 / 255 = 0,
    // while m = y = 0 leave green and blue at 255. Taken as inverted, the no-ink row would turn
    // black instead of white.
    const struct {
        uint8_t c, m, y, k;
        uint8_t r, g, b;
    } inks[] = {
        {255, 0, 0, 0, 0, 255, 255},      // cyan
        {0, 0, 0, 0, 255, 255, 255},      // no ink: white
        {0, 0, 0, 255, 0, 0, 0},          // black
        {200, 100, 50, 40, 47, 132, 175}, // a mixture
    };
    for (const auto &ink : inks) {
        SCOPED_TRACE(std::to_string(ink.c) + "/" + std::to_string(ink.m) + "/" + std::to_string(ink.y) +
                     "/" + std::to_string(ink.k));
        std::vector<uint8_t> cmyk(size_t(w) * h * 4);
        for (size_t i = 0; i < cmyk.size(); i += 4) {
            cmyk[i] = ink.c;
            cmyk[i + 1] = ink.m;
            cmyk[i + 2] = ink.y;
            cmyk[i + 3] = ink.k;
        }
        Bitmap bmp;
        ASSERT_EQ(LoadBytes(jpegref::EncodeCmyk(w, h, cmyk, false, 100), &bmp), 0u);
        Pixels px;
        ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &px));
        // The whole picture is one colour, so any pel would do, and quality 100 leaves little
        // coding loss. The tolerance of 2 below takes up what rounding remains.
        const uint8_t *p = px.At(w / 2, h / 2);
        EXPECT_NEAR(p[2], ink.r, 2);
        EXPECT_NEAR(p[1], ink.g, 2);
        EXPECT_NEAR(p[0], ink.b, 2);
    }
}

// ---- Other formats, damaged and oversized files ----------------------------------------

TEST_F(JpegEnv, DeclinesWhatIsNotJpegAndLeavesTheStreamWhereItWas) {
    // The strings with NUL bytes that matter are built with an explicit length, because a plain
    // literal would end at the first NUL. "SOI without a marker" would otherwise shrink to the
    // two-byte case.
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"PNG", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\1\0\0\0\1\x08\0\0\0\0", 29)},
        {"GIF", "GIF89a\1\0\1\0\0\0\0"},
        {"empty", ""},
        {"SOI without a marker", std::string("\xFF\xD8\0\0", 4)},
        {"two bytes", std::string("\xFF\xD8", 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(pxltest::ExpectDeclined(Jpeg(), std::string(7, 'j'), c.bytes,
                                                        {.imageCount = false, .commentBuffer = 32}));
    }
}

TEST_F(JpegEnv, TruncatedFilesGiveAHandlerCodeAndNoBitmap) {
    if (!pxltest::CorporaDir()) GTEST_SKIP() << "jpeg-turbo-testimages not found beside the project";
    for (const char *name : {"testorig.jpg", "testimgint.jpg", "testimgari.jpg"}) {
        const std::string whole = pxltest::ReadFile(ImagesDir() / name);
        // The shortest cut, 3 bytes, still holds the whole signature, so the file counts as a JPEG
        // that is damaged and not as another format; two bytes would be declined, as in the test
        // above. The last two cuts take away all or half of a closing EOI marker, where the pels
        // may already be complete.
        pxltest::ExpectCutsRefused(Jpeg(), whole,
                                   {size_t(3), size_t(20), size_t(200), whole.size() / 3, whole.size() / 2,
                                    whole.size() - 100, whole.size() - 2, whole.size() - 1},
                                   name);
    }
}

// Info reads the markers before the first scan and no further.
TEST_F(JpegEnv, InfoNeedsOnlyTheMarkersBeforeTheFirstScan) {
    if (!pxltest::CorporaDir()) GTEST_SKIP() << "jpeg-turbo-testimages not found beside the project";
    const std::string whole = pxltest::ReadFile(ImagesDir() / "testorig.jpg");
    const size_t sos = whole.find("\xFF\xDA");
    ASSERT_NE(sos, std::string::npos);
    // Keeps the scan header and a few bytes of coded data. For a scan with three components the
    // SOS segment takes 2 + 12 = 14 bytes, which leaves 26 bytes of data: enough to pass the
    // headers, far too little for the picture.
    const std::string head = whole.substr(0, sos + 40);
    BITMAPINFOHEADER2 info;
    ASSERT_EQ(Jpeg().InfoBytes(head, &info), 0u);
    EXPECT_EQ(info.cx, 227u);
    EXPECT_EQ(info.cy, 149u);
    EXPECT_EQ(info.cBitCount, 24u);
    Bitmap bmp;
    // The same bytes that satisfied info must fail the load, which shows that the two calls differ
    // in how far they read.
    EXPECT_EQ(LoadBytes(head, &bmp), APIRET(IFH_ERR_TRUNCATED));
}

// Bytes damaged past the signature: every load ends in success or a handler code, never in a
// crash, a decline or a bitmap left behind on failure (run under ASan to see memory faults).
TEST_F(JpegEnv, DamagedBytesGiveSuccessOrAHandlerCode) {
    if (!pxltest::CorporaDir()) GTEST_SKIP() << "jpeg-turbo-testimages not found beside the project";
    // A fixed seed makes every run damage the same bytes, so the name and round in the trace are
    // enough to repeat a failure.
    uint32_t seed = 77;
    // A linear congruential generator that relies on unsigned wraparound at 32 bits. It advances
    // `seed` and returns the new value.
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (const char *name : {"testorig.jpg", "testimgint.jpg", "testimgari.jpg"}) {
        const std::string whole = pxltest::ReadFile(ImagesDir() / name);
        for (int round = 0; round < 100; ++round) {
            std::string bytes = whole;
            const int flips = 1 + int(next() % 4);
            // Mostly within the markers before the scan, where damage changes the most.
            for (int i = 0; i < flips; ++i) {
                // Odd rounds damage any byte after the signature, even rounds only the 600 that
                // follow it. Subtracting 3 keeps the highest index, 3 + span - 1, inside the file.
                const size_t span = round % 2 ? bytes.size() - 3 : std::min<size_t>(600, bytes.size() - 3);
                // Starting at 3 leaves FF D8 FF intact, without which a decline would be a proper
                // answer. The position and the new value come from two separate draws, the value
                // from the top byte.
                bytes[3 + next() % span] = char(next() >> 24);
            }
            SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
            Bitmap bmp;
            const APIRET rc = LoadBytes(bytes, &bmp, USHORT(round % 3 == 0 ? 32 : 0));
            EXPECT_TRUE(rc == 0 || pxltest::IsHandlerCode(rc)) << std::hex << rc;
            // Ties the two results together in both directions: success without a bitmap fails,
            // and so does an error that leaves one.
            EXPECT_EQ(rc == 0, bmp.get() != 0u);
        }
    }
}

TEST_F(JpegEnv, HeadersBeyondTheCapGiveInformationButNoLoad) {
    if (!pxltest::CorporaDir()) GTEST_SKIP() << "jpeg-turbo-testimages not found beside the project";
    std::string bytes = pxltest::ReadFile(ImagesDir() / "testorig.jpg");
    const size_t sof = jpegref::FindSegment(bytes, 0xFFC0);
    ASSERT_NE(sof, std::string::npos);
    // 65000 x 65000 pels: 12 GB as 24-bit.
    for (size_t at : {sof + 5, sof + 7}) {
        bytes[at] = char(0xFD);
        bytes[at + 1] = char(0xE8);
    }
    pxltest::ExpectTooLargeToLoad(Jpeg(), bytes, 65000, 65000, {0, 32});
}

// A progressive file whose last scan is repeated: libjpeg takes repeated scans with a warning,
// so only the handler's scan limit stops a file made of thousands of them.
TEST_F(JpegEnv, FilesWithTooManyScansAreRefused) {
    if (!pxltest::CorporaDir()) GTEST_SKIP() << "jpeg-turbo-testimages not found beside the project";
    const std::string prog = jpegref::Cjpeg({"-progressive"}, ImagesDir() / "testorig.ppm", tmp_.path());
    ASSERT_EQ(jpegref::SofType(prog), 0xC2);
    const size_t lastScan = prog.rfind("\xFF\xDA");
    ASSERT_NE(lastScan, std::string::npos);
    // Runs from the last SOS marker up to the two-byte EOI. The Huffman tables are not part of the
    // copy; each repeat uses those the file has already defined.
    const std::string scan = prog.substr(lastScan, prog.size() - 2 - lastScan);
    // The two rows bracket the limit: 5 extra scans must still load, so an ordinary progressive
    // file is not refused, and 600 must not.
    const struct {
        int repeats;
        APIRET expected;
    } cases[] = {{5, 0}, {600, IFH_ERR_TOO_LARGE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.repeats) + " extra scans");
        // EOI is taken off before the copies go in and put back after them, since a decoder stops
        // at EOI and would never reach scans placed behind it.
        std::string bytes = prog.substr(0, prog.size() - 2);
        for (int i = 0; i < c.repeats; ++i) bytes += scan;
        bytes += "\xFF\xD9";
        Bitmap bmp;
        EXPECT_EQ(LoadBytes(bytes, &bmp), c.expected);
    }
}

TEST_F(JpegEnv, ParametersOutsideTheirRangeAreRefused) {
    if (!pxltest::CorporaDir()) GTEST_SKIP() << "jpeg-turbo-testimages not found beside the project";
    const std::string bytes = pxltest::ReadFile(ImagesDir() / "testorig.jpg");
    Bitmap bmp;
    // 8 is refused as a request, although it is the natural depth of a grey file; the values that
    // load in these tests are 0, 24 and 32.
    EXPECT_EQ(LoadBytes(bytes, &bmp, 8), APIRET(IFH_ERR_BAD_PARAM));
    EXPECT_EQ(LoadBytes(bytes, &bmp, 0, 1), APIRET(IFH_ERR_BAD_PARAM));
    Stream s = Stream::Memory(bytes);
    BITMAPINFOHEADER2 info{};
    info.cbFix = sizeof info;
    EXPECT_EQ(Jpeg().Info(s.get(), &info, 1), APIRET(IFH_ERR_BAD_PARAM));
    EXPECT_EQ(Jpeg().Info(s.get(), nullptr), APIRET(IFH_ERR_NULL_POINTER));
    // The harness `Load` takes a stream and an output handle, which leaves no way to pass a null
    // parameter block, so the exported function is called directly.
    auto load = Jpeg().Entry<PFN_IfhLoadImage>("IfhLoadImage");
    ASSERT_NE(load, nullptr);
    EXPECT_EQ(load(nullptr), APIRET(IFH_ERR_NULL_POINTER));
}

// ---- An image inside a larger stream ---------------------------------------------------

TEST_F(JpegEnv, ImageAtOffset100LoadsAndLeavesTheStreamJustPastIt) {
    if (!pxltest::CorporaDir()) GTEST_SKIP() << "jpeg-turbo-testimages not found beside the project";
    const auto file = ImagesDir() / "testimgint.jpg";
    const std::string jpeg = pxltest::ReadFile(file);
    // The 0xFF bytes in front make a read from the start of the stream find no SOI where it looks
    // for one. The long tail lets a decoder that reads in blocks run past the image, so it has to
    // move the stream back to end at the right place.
    const std::string bytes = std::string(100, '\xFF') + jpeg + std::string(70000, 'z');
    Stream s = Stream::Memory(bytes);
    ASSERT_EQ(GsiSetPos(s.get(), 100, GSI_SEEK_BEGIN, nullptr), 0u);
    BITMAPINFOHEADER2 info;
    ASSERT_NO_FATAL_FAILURE(pxltest::ExpectInfoInPlace(Jpeg(), s, 100, &info));
    Bitmap bmp;
    // Loads without another seek, so it works only if the info call before it left the stream at
    // 100.
    ASSERT_EQ(Jpeg().Load(s.get(), bmp.out()), 0u);
    ULONG pos = 0;
    GsiQueryPos(s.get(), &pos);
    // The position counts from the start of the stream: the 100 bytes in front plus the whole
    // JPEG, with none of the tail consumed.
    EXPECT_EQ(pos, 100u + jpeg.size());
    const auto ref = jpegref::Djpeg(file, tmp_.path());
    ASSERT_TRUE(ref);
    Pixels px;
    ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &px));
    EXPECT_EQ(MaxDifference(px, *ref), 0);
}

// ---- Properties -------------------------------------------------------------------------

TEST_F(JpegEnv, CapsSaveOptionsAndImageCount) {
    ULONG caps = 0;
    // These properties describe the handler and not an image, so they are asked for with 0 in
    // place of a stream.
    ASSERT_EQ(Jpeg().Prop(0, 1, IFH_PROP_CAPS, &caps, sizeof caps), 0u);
    EXPECT_EQ(caps, ULONG(IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_PALETTE));
    char text[256] = {0};
    ASSERT_EQ(Jpeg().Prop(0, 1, IFH_PROP_SAVE_OPTIONS, text, sizeof text), 0u);
    EXPECT_NE(std::string(text).find("quality"), std::string::npos) << text;
    EXPECT_EQ(Jpeg().Prop(0, 1, 77, text, sizeof text), APIRET(IFH_ERR_BAD_PARAM));
    // Returns instead of skipping, because the checks above need no images and have already run; a
    // skip would hide that they passed.
    if (!pxltest::CorporaDir()) return;
    Stream s = Stream::Memory(pxltest::ReadFile(ImagesDir() / "testorig.jpg"));
    ULONG count = 0;
    ASSERT_EQ(Jpeg().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), 0u);
    EXPECT_EQ(count, 1u);
}

TEST_F(JpegEnv, CommentIsTheFirstComMarker) {
    if (!pxltest::CorporaDir()) GTEST_SKIP() << "jpeg-turbo-testimages not found beside the project";
    const std::string base = pxltest::ReadFile(ImagesDir() / "testorig.jpg");
    // The longest text a COM segment can hold: its 16-bit length goes up to 65535 and counts its
    // own two bytes.
    const std::string longest(65533, 'c');
    // The expected text ends at the first NUL, since the property is read as a C string:
    // "cut\0here" has 8 bytes and gives "cut". A file without a comment must succeed with an empty
    // string. In the nested case the outer call adds "first", and that one has to win.
    const struct {
        const char *what;
        std::string file;
        std::string expected;
    } cases[] = {
        {"no comment", base, ""},
        {"one comment", jpegref::WithComment(base, "taken at noon"), "taken at noon"},
        {"two comments", jpegref::WithComment(jpegref::WithComment(base, "second"), "first"), "first"},
        {"empty comment", jpegref::WithComment(base, ""), ""},
        {"comment with a NUL", jpegref::WithComment(base, std::string("cut\0here", 8)), "cut"},
        {"the longest comment", jpegref::WithComment(base, longest), longest},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Stream s = Stream::Memory(c.file);
        // Larger than the longest comment with its terminator, 65534 bytes. The '?' filling makes
        // an empty result prove that the handler wrote the NUL itself.
        std::vector<char> text(70000, '?');
        ASSERT_EQ(Jpeg().Prop(s.get(), 1, IFH_PROP_COMMENT, text.data(), text.size()), 0u);
        EXPECT_EQ(std::string(text.data()), c.expected);
        ULONG pos = 1;
        GsiQueryPos(s.get(), &pos);
        EXPECT_EQ(pos, 0u);
        // A comment does not disturb the load.
        Bitmap bmp;
        EXPECT_EQ(LoadBytes(c.file, &bmp), 0u);
    }
}

// ---- Saving -------------------------------------------------------------------------------

// A smooth picture: gradients and a soft disc, the kind JPEG is made for.
std::vector<uint8_t> SmoothRows(uint32_t w, uint32_t h, uint32_t bytesPerPel) {
    // Rounds each row up to a multiple of 4 bytes, as bitmap rows require: 5 pels of 3 bytes take
    // 15 bytes and get a stride of 16.
    const size_t stride = ((size_t(w) * bytesPerPel + 3) / 4) * 4;
    std::vector<uint8_t> rows(stride * h, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t *p = &rows[y * stride + size_t(x) * bytesPerPel];
            const double dx = x - w / 2.0, dy = y - h / 2.0;
            // 1 at the centre, fading outwards. For 160 x 120 the divisor is 2400, so the value
            // falls to 1/e about 49 pels from the middle.
            const double disc = std::exp(-(dx * dx + dy * dy) / (w * h / 8.0));
            p[0] = uint8_t(255 * x / w);
            if (bytesPerPel >= 3) {
                p[1] = uint8_t(255 * y / h);
                p[2] = uint8_t(255 * disc);
            }
            // The left half is opaque. In the right half alpha grows from 0 in the top row towards
            // opaque at the bottom, so a 32-bit save meets full, partial and no coverage.
            if (bytesPerPel == 4) p[3] = uint8_t(x < w / 2 ? 255 : 255 * y / h);
        }
    return rows;
}

TEST_F(JpegEnv, SavedBitmapsLoadBackCloseToTheOriginal) {
    const uint32_t w = 160, h = 120;
    std::vector<RGB2> ramp(256), colours(16), greys(16);
    for (int i = 0; i < 256; ++i) ramp[i] = RGB2{BYTE(i), BYTE(i), BYTE(i), 0};
    // Both palettes have 16 entries and are used with the same indices. `greys` spans 0 to 15 * 17
    // = 255 with equal channels, so it should save as one component; `colours` needs three.
    for (int i = 0; i < 16; ++i) {
        colours[i] = RGB2{BYTE(i * 16), BYTE(128), BYTE(255 - i * 16), 0};
        greys[i] = RGB2{BYTE(i * 17), BYTE(i * 17), BYTE(i * 17), 0};
    }
    // 4-bit rows: a horizontal ramp of indices.
    std::vector<uint8_t> nibbles(size_t{GpiRowBytes(w, 4)} * h);
    // Packs two pels in a byte, the left one in the high half. Each index covers 160 / 16 = 10
    // pels: x = 10 gives 1 for itself and 11 * 16 / 160 = 1 for its neighbour, so the byte is
    // 0x11.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; x += 2)
            nibbles[y * (nibbles.size() / h) + x / 2] = uint8_t(((x * 16 / w) << 4) | ((x + 1) * 16 / w));

    // A quality of 0 asks for the handler's default. `minPsnr` is a floor in decibels, lower where
    // the quality is low or where the 16-step ramps put hard edges into the picture.
    const struct {
        const char *what;
        uint32_t bits;
        std::vector<uint8_t> rows;
        std::vector<RGB2> palette;
        USHORT quality;
        ULONG flags;
        int components;      // of the file
        uint32_t loadedBits; // natural load of the file
        double minPsnr;
    } cases[] = {
        {"24-bit, default quality", 24, SmoothRows(w, h, 3), {}, 0, 0, 3, 24, 36},
        {"24-bit, quality 100", 24, SmoothRows(w, h, 3), {}, 100, 0, 3, 24, 44},
        {"24-bit, quality 10", 24, SmoothRows(w, h, 3), {}, 10, 0, 3, 24, 26},
        {"24-bit progressive", 24, SmoothRows(w, h, 3), {}, 90, IFH_SAVE_INTERLACED, 3, 24, 36},
        {"8-bit grey ramp", 8, SmoothRows(w, h, 1), ramp, 90, 0, 1, 8, 40},
        {"4-bit greys", 4, nibbles, greys, 90, 0, 1, 8, 30},
        {"4-bit colours", 4, nibbles, colours, 90, 0, 3, 24, 28},
        {"32-bit over white", 32, SmoothRows(w, h, 4), {}, 95, 0, 3, 24, 36},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bitmap original = pxltest::MakeBitmap(w, h, c.bits, c.rows, c.palette);
        ASSERT_TRUE(original);
        Pixels want;
        ASSERT_TRUE(pxltest::ReadPixels(original.get(), &want));
        // The file has no alpha, so the reference is blended over white first, with 127 added for
        // rounding. For value 100 at alpha 128: (12800 + 255 * 127 + 127) / 255 = 177. The alpha
        // byte itself is left alone, as the three channels all read it.
        if (c.bits == 32)  // what a 24-bit view of the bitmap shows
            for (size_t i = 0; i < want.bgra.size(); i += 4)
                for (int k = 0; k < 3; ++k)
                    want.bgra[i + k] = uint8_t((want.bgra[i + k] * want.bgra[i + 3] +
                                                255 * (255 - want.bgra[i + 3]) + 127) / 255);
        Stream out = Stream::Growable();
        ASSERT_EQ(Jpeg().Save(out.get(), original.get(), c.quality, c.flags), 0u);
        const std::string file = out.Contents();
        EXPECT_EQ(jpegref::SofType(file), (c.flags & IFH_SAVE_INTERLACED) ? 0xC2 : 0xC0);
        const size_t sof = jpegref::FindSegment(file, uint16_t(0xFF00 | jpegref::SofType(file)));
        ASSERT_NE(sof, std::string::npos);
        // The component count lies 9 bytes from the marker: 2 for the marker, 2 length, 1
        // precision, 2 height and 2 width. It shows that greys are stored as one component and not
        // merely look grey.
        EXPECT_EQ(int(uint8_t(file[sof + 9])), c.components);

        Bitmap back;
        ASSERT_EQ(LoadBytes(file, &back), 0u);
        EXPECT_EQ(back.Header().cBitCount, c.loadedBits);
        Pixels got;
        ASSERT_TRUE(pxltest::ReadPixels(back.get(), &got));
        ASSERT_EQ(got.width, w);
        ASSERT_EQ(got.height, h);
        EXPECT_GE(pxltest::Psnr(got, want), c.minPsnr);
    }
}

TEST_F(JpegEnv, HigherQualityGivesLargerFilesAndCloserPels) {
    const uint32_t w = 128, h = 96;
    Bitmap bmp = pxltest::MakeBitmap(w, h, 24, SmoothRows(w, h, 3));
    ASSERT_TRUE(bmp);
    Pixels want;
    ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &want));
    // Both start at 0, so the first quality passes with any non-empty file and a positive PSNR.
    // After that each must beat the one before, which is why the qualities have to be listed in
    // rising order.
    size_t lastSize = 0;
    double lastPsnr = 0;
    for (USHORT q : {USHORT(5), USHORT(50), USHORT(98)}) {
        SCOPED_TRACE("quality " + std::to_string(q));
        Stream out = Stream::Growable();
        ASSERT_EQ(Jpeg().Save(out.get(), bmp.get(), q, 0), 0u);
        const std::string file = out.Contents();
        Bitmap back;
        ASSERT_EQ(LoadBytes(file, &back), 0u);
        Pixels got;
        ASSERT_TRUE(pxltest::ReadPixels(back.get(), &got));
        const double psnr = pxltest::Psnr(got, want);
        EXPECT_GT(file.size(), lastSize);
        EXPECT_GT(psnr, lastPsnr);
        lastSize = file.size();
        lastPsnr = psnr;
    }
}

TEST_F(JpegEnv, SaveRefusesBadQualityAndHandlesThatAreNoBitmap) {
    // 8 rows of 24 bytes: 8 pels of 3 bytes already fill a multiple of 4, so no padding is needed.
    Bitmap bmp = pxltest::MakeBitmap(8, 8, 24, std::vector<uint8_t>(8 * 24, 100));
    ASSERT_TRUE(bmp);
    Stream out = Stream::Growable();
    EXPECT_EQ(Jpeg().Save(out.get(), bmp.get(), 101, 0), APIRET(IFH_ERR_BAD_PARAM));
    EXPECT_EQ(Jpeg().Save(out.get(), 0xBEEF, 0, 0), APIRET(IFH_ERR_BITMAP));
    // Checked after both refusals, so each has to be decided before the first byte is written to
    // the stream.
    EXPECT_TRUE(out.Contents().empty());
    const std::string data(16, 'r');
    Stream readOnly = Stream::Memory(data);
    // The bitmap is valid and the quality is the default, which leaves the read-only stream as the
    // reason for the failure.
    EXPECT_EQ(Jpeg().Save(readOnly.get(), bmp.get(), 0, 0), APIRET(IFH_ERR_IO));
}

}  // namespace
