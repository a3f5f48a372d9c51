// The QOI handler library, loaded as the library loads it, over real streams and bitmaps.
#include "child_process.h"
#include "handler_harness.h"
#include "image_testing.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pxltest::Bitmap;
using pxltest::Pixels;
using pxltest::Stream;

const pxltest::HandlerLib &Qoi() { return pxltest::BuiltHandler("pxlqoi.dll"); }
const pxltest::HandlerLib &Png() { return pxltest::BuiltHandler("pxlpng.dll"); }
// The reference converter is an optional tool: tests that can't do without it skip, and the
// round-trip test leaves out just that part.
constexpr const char *kQoiconv = "/usr/bin/qoiconv";

APIRET LoadPixels(const pxltest::HandlerLib &lib, const std::string &bytes, Pixels *px, USHORT bits = 32,
                  uint32_t *natural = nullptr) {
    // A depth of 0 asks for the natural one, which `natural` then reports. The result is the
    // handler's own code, or 0xFFFFFFFF when the load worked but the pels could not be read, so 0
    // means that px is filled.
    Bitmap bmp;
    if (APIRET rc = lib.LoadBytes(bytes, &bmp, 0, bits)) return rc;
    if (natural) *natural = bmp.Header().cBitCount;
    return pxltest::ReadPixels(bmp.get(), px) ? 0 : 0xFFFFFFFF;
}

// The largest difference of a sample between two pictures of one size; 256 when sizes differ.
int MaxDifference(const Pixels &a, const Pixels &b) {
    if (a.width != b.width || a.height != b.height) return 256;
    int d = 0;
    for (size_t i = 0; i < a.bgra.size(); ++i) d = std::max(d, std::abs(a.bgra[i] - b.bgra[i]));
    return d;
}

// A folder for the test's files, removed with the object.
struct TempDir {
    // The process id keeps test programs running side by side out of each other's folder. Two
    // objects alive in one process would share it, and the first to go would delete the other's
    // files, so a test makes only one.
    fs::path path = fs::temp_directory_path() / ("pxl-qoi-" + std::to_string(::getpid()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

// qoiconv IN OUT; false when it fails.
bool Qoiconv(const fs::path &in, const fs::path &out) {
    return pxltest::RunProcess({kQoiconv, in.string(), out.string()}).status == 0;
}

std::vector<std::string> PngSuite() {
    std::vector<std::string> out;
    const fs::path dir = pxltest::CorpusDir("pngsuite");
    for (const std::string &n : pxltest::SortedFiles(dir, ".png"))
        if (n[0] != 'x') out.push_back(n);  // x*: corrupt files
    // With an empty list the suite would have no test to run. One empty name gives a test that
    // skips itself and says why.
    if (out.empty()) out.push_back({});
    return out;
}

class QoiFromPngSuite : public testing::TestWithParam<std::string> {};

TEST_P(QoiFromPngSuite, TheReferenceEncodersFileLoadsAsThePngAndOursMatchesIt) {
    const std::string &name = GetParam();
    if (name.empty()) GTEST_SKIP() << "corpora not found beside the project";
    if (!fs::exists(kQoiconv)) GTEST_SKIP() << "qoiconv (Debian's qoi) is not installed";
    TempDir tmp;
    const fs::path png = pxltest::CorpusDir("pngsuite") / name, qoi = tmp.path / "ref.qoi";
    ASSERT_TRUE(Qoiconv(png, qoi));
    const std::string bytes = pxltest::ReadFile(qoi);
    Pixels got, want;
    uint32_t natural = 0;
    ASSERT_EQ(LoadPixels(Qoi(), bytes, &got, 0, &natural), 0u);
    // Byte 12 is the channel count, after four bytes each of magic, width and height. It alone
    // decides the natural depth, 32 bits for 4 channels and 24 for 3, whether or not any pel is
    // transparent.
    EXPECT_EQ(natural, bytes[12] == 4 ? 32u : 24u);
    ASSERT_EQ(LoadPixels(Qoi(), bytes, &got), 0u);
    BITMAPINFOHEADER2 info;
    ASSERT_EQ(Qoi().InfoBytes(bytes, &info), 0u);
    EXPECT_EQ(info.cx, got.width);
    EXPECT_EQ(info.cBitCount, natural);
    ASSERT_EQ(LoadPixels(Png(), pxltest::ReadFile(png), &want), 0u);
    // Three channels: the reference encoder's reader leaves a transparent colour (tRNS) out.
    if (bytes[12] == 3)
        for (size_t i = 3; i < want.bgra.size(); i += 4) want.bgra[i] = 255;
    // 16-bit samples: the reference encoder's reader drops the low byte, the PNG handler rounds.
    const bool sixteen = name.find("16") != std::string::npos;
    // Dropping the low byte and rounding can differ by one level: 0x12FF gives 0x12 when cut and
    // 0x13 when rounded. The depth is taken from the file's name.
    EXPECT_LE(MaxDifference(got, want), sixteen ? 1 : 0);

    // Our encoder writes what the reference encoder writes, byte for byte, for the same pels.
    Bitmap loaded;
    // Loading at the depth that fits the channel count lets the save write the same count again,
    // which the byte comparison needs.
    ASSERT_EQ(Qoi().LoadBytes(bytes, &loaded, 0, bytes[12] == 4 ? 32 : 24), 0u);
    Stream out = Stream::Growable("out.qoi");
    ASSERT_EQ(Qoi().Save(out.get(), loaded.get(), 0, bytes[12] == 4 ? 0x0100 : 0), 0u);
    // A plain truth check, so that a failure prints the two sizes and not two binary files.
    EXPECT_TRUE(out.Contents() == bytes) << out.Contents().size() << " bytes against " << bytes.size();
}

INSTANTIATE_TEST_SUITE_P(PngSuite, QoiFromPngSuite, testing::ValuesIn(PngSuite()), pxltest::FileTestName);

std::string Header(uint32_t w, uint32_t h, uint8_t channels, uint8_t space = 0) {
    // The header is 14 bytes: magic, width and height with the high byte first, channels, colour
    // space. A width of 401 is written as 00 00 01 91.
    std::string s = "qoif";
    for (uint32_t v : {w, h})
        for (int i = 3; i >= 0; --i) s += char((v >> (8 * i)) & 0xFF);
    s += char(channels), s += char(space);
    return s;
}

TEST(QoiHandmade, BadFilesGetTheirCodesAndForeignOnesAreDeclined) {
    // Seven zero bytes and a one close a QOI stream. The length is given because a C string would
    // end at the first zero.
    const std::string end("\0\0\0\0\0\0\0\1", 8);
    const struct {
        const char *what;
        std::string bytes;
        APIRET rc;
    } cases[] = {
        {"two channels", Header(1, 1, 2) + "\xFE\1\2\3" + end, IFH_ERR_CORRUPT},
        {"colour space 2", Header(1, 1, 3, 2) + "\xFE\1\2\3" + end, IFH_ERR_CORRUPT},
        {"zero height", Header(1, 0, 3) + end, IFH_ERR_CORRUPT},
        {"chunks cut", Header(4, 1, 3) + "\xFE\1\2", IFH_ERR_TRUNCATED},
        {"too few bytes for the size", Header(10000, 10000, 4) + "\xFD\xFD" + end, IFH_ERR_TRUNCATED},
        {"beyond the engine's cap", Header(100000, 100000, 4) + std::string(100, '\xFD'), IFH_ERR_TOO_LARGE},
        {"a header cut", Header(1, 1, 3).substr(0, 10), IFH_ERR_TRUNCATED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bitmap bmp;
        // In the 10000 by 10000 case each 0xFD is a run of 62 pels, so two of them cover 124 of
        // 100 million. The 100000 by 100000 file is short of data as well, yet must report its
        // size, so the cap has to be tested before the data's length.
        EXPECT_EQ(Qoi().LoadBytes(c.bytes, &bmp), c.rc);
        EXPECT_FALSE(bmp);
    }
    pxltest::ExpectTooLargeToLoad(Qoi(), Header(100000, 100000, 4) + std::string(100, '\xFD'), 100000, 100000, {0, 24, 32});
    const pxltest::DeclineChecks checks{.imageCount = true, .commentBuffer = 16};
    pxltest::ExpectDeclined(Qoi(), "", "\x89PNG\r\n\x1A\n" + std::string(40, '\0'), checks);
    // The second file differs from the magic only in the case of its last letter, so the match has
    // to be exact.
    pxltest::ExpectDeclined(Qoi(), "ab", "qoiF" + std::string(40, '\0'), checks);
    // The header fills bytes 0 to 13, the RGBA chunk 14 to 18 and a run of two pels byte 19. The
    // offsets thus fall after the magic, inside the header, right after it, inside the chunk and
    // just before the run.
    pxltest::ExpectCutsRefused(Qoi(), Header(3, 1, 4) + "\xFF\1\2\3\4\xC1" + end, {4, 13, 14, 16, 19}, "tiny");
}

TEST(QoiHandmade, EveryChunkDecodes) {
    // RGBA, DIFF (+1,-1,0), LUMA (dg -4, dr-dg +2, db-dg -3), INDEX of the first, RUN of 2.
    const uint8_t data[] = {0xFF, 100, 100, 100, 200, 0x40 | 3 << 4 | 1 << 2 | 2, 0x80 | 28, 0xA5, 0x00, 0xC1};
    // A pel's slot in the table of 64 seen colours: 300 + 500 + 700 + 2200 = 3700, and 3700 % 64 =
    // 52. The two pels that follow hash to 50 and 39, so the slot still holds the first colour
    // when it is asked for.
    const int first = (100 * 3 + 100 * 5 + 100 * 7 + 200 * 11) % 64;
    std::string file = Header(6, 1, 4) + std::string(reinterpret_cast<const char *>(data), sizeof data);
    // Fills in the index chunk left as 0x00 above: it is byte 8 of the data, after the 14 header
    // bytes. Its two top bits are 00, so the chunk is just the slot number.
    file[14 + 8] = char(first);
    file += std::string("\0\0\0\0\0\0\0\1", 8);
    Pixels px;
    ASSERT_EQ(LoadPixels(Qoi(), file, &px), 0u);
    // DIFF stores each difference plus 2, so 3, 1, 2 mean +1, -1, 0. In LUMA green moves by 28 -
    // 32 = -4, red by -4 + 2 = -2 and blue by -4 - 3 = -7, which takes 101, 99, 100 to 99, 95, 93.
    const uint8_t want[6][4] = {{100, 100, 100, 200}, {101, 99, 100, 200}, {99, 95, 93, 200},
                                {100, 100, 100, 200}, {100, 100, 100, 200}, {100, 100, 100, 200}};
    for (int x = 0; x < 6; ++x) {
        SCOPED_TRACE(x);
        EXPECT_EQ(px.At(x, 0)[2], want[x][0]);  // red
        EXPECT_EQ(px.At(x, 0)[1], want[x][1]);
        EXPECT_EQ(px.At(x, 0)[0], want[x][2]);
        EXPECT_EQ(px.At(x, 0)[3], want[x][3]);
    }
}

// Files of hand-made RGB and RGBA chunks larger than the handler's read pieces (256 KiB), so
// that chunks straddle the pieces' ends at every offset: each pel is the one its chunk gives.
// The 3-channel file is loaded at 24 bits (its alpha is 255 whatever the chunks say), the
// 4-channel one at 32.
TEST(QoiHandmade, ChunksAcrossTheReadPiecesDecode) {
    const uint32_t w = 401, h = 397;
    std::mt19937 rng(5);
    for (const uint8_t channels : {uint8_t(3), uint8_t(4)}) {
        SCOPED_TRACE(int(channels));
        std::string file = Header(w, h, channels);
        std::vector<uint8_t> want;  // b, g, r, a of every pel, top row first
        // An RGB chunk carries no alpha and keeps that of the pel before, so the value has to live
        // across the loop; a QOI stream starts from 255.
        uint8_t a = 255;
        for (uint32_t i = 0; i < w * h; ++i) {
            // The fixed seed and the separate initializers, run from left to right, make the same
            // file on every run.
            const uint8_t r = uint8_t(rng()), g = uint8_t(rng()), b = uint8_t(rng());
            const bool withAlpha = rng() % 3 == 0;
            if (withAlpha) a = uint8_t(rng());
            file += char(withAlpha ? 0xFF : 0xFE);
            file += char(r), file += char(g), file += char(b);
            if (withAlpha) file += char(a);
            want.insert(want.end(), {b, g, r, channels == 4 ? a : uint8_t(255)});
        }
        file += std::string("\0\0\0\0\0\0\0\1", 8);
        // Guards the test's own point. At four bytes or more a pel, 401 * 397 pels make at least
        // 636788 bytes, above the 524288 of two read pieces; a smaller picture might never cross a
        // piece's end.
        ASSERT_GT(file.size(), 2u * 256 * 1024);
        Pixels px;
        uint32_t natural = 0;
        ASSERT_EQ(LoadPixels(Qoi(), file, &px, channels == 4 ? 32 : 24, &natural), 0u);
        EXPECT_EQ(natural, channels == 4 ? 32u : 24u);
        // Equal sizes are asserted first because std::mismatch below is given no end for the
        // second range.
        ASSERT_EQ(px.bgra.size(), want.size());
        EXPECT_TRUE(px.bgra == want) << "first difference at byte "
                                     << std::mismatch(want.begin(), want.end(), px.bgra.begin()).first - want.begin();
    }
}

TEST(QoiHandmade, DamagedFilesGetHandlerCodesOrLoad) {
    const fs::path png = pxltest::CorpusDir("pngsuite") / "basn6a08.png";
    if (png.empty() || !fs::exists(kQoiconv)) GTEST_SKIP() << "corpora or qoiconv not found";
    TempDir tmp;
    ASSERT_TRUE(Qoiconv(png, tmp.path / "a.qoi"));
    const std::string seed = pxltest::ReadFile(tmp.path / "a.qoi");
    std::mt19937 rng(11);
    for (int i = 0; i < 300; ++i) {
        const std::string bad = pxltest::Damaged(seed, rng, 6);
        Bitmap bmp;
        const APIRET rc = Qoi().LoadBytes(bad, &bmp);
        // Damage to the chunks may still decode to some picture, so success is allowed; what is
        // ruled out is a code that is neither a handler's nor the one for a foreign file.
        EXPECT_TRUE(rc == 0 || rc == PXL_ERR_UNKNOWN_FORMAT || pxltest::IsHandlerCode(rc)) << rc;
        // Success and a bitmap must go together: no error may leave a bitmap behind, and no
        // success may come without one.
        EXPECT_EQ(rc == 0, bool(bmp));
    }
}

TEST(QoiSave, RoundTripsAndTheReferenceDecoderReadsThem) {
    const uint32_t w = 70, h = 9;
    std::vector<uint8_t> rgba;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            rgba.insert(rgba.end(), {uint8_t(x < 40 ? 5 : x * 3), uint8_t(y * 9 + (x & 1)), uint8_t(x * y), uint8_t(x < 20 ? 255 : x)});
    std::vector<RGB2> palette = {{1, 2, 3, 0}, {200, 100, 50, 0}};
    // The 1-bit rows take 12 bytes: 70 bits need 9, padded to a multiple of 4. The pattern 0x5A,
    // 01011010, uses both palette colours.
    const Bitmap sources[] = {pxltest::MakeBitmap(w, h, 32, rgba),
                              pxltest::MakeBitmap(w, h, 1, std::vector<uint8_t>(h * 12, 0x5A), palette)};
    TempDir tmp;
    for (const Bitmap &source : sources) {
        SCOPED_TRACE(source.Header().cBitCount);
        Pixels want, got;
        ASSERT_TRUE(pxltest::ReadPixels(source.get(), &want));
        Stream out = Stream::Growable("out.qoi");
        ASSERT_EQ(Qoi().Save(out.get(), source.get()), 0u);
        const std::string file = out.Contents();
        // The bitmap's depth picks the channel count: 32 bits are written with alpha, the palette
        // picture as plain RGB.
        EXPECT_EQ(file[12], source.Header().cBitCount == 32 ? 4 : 3);
        ASSERT_EQ(LoadPixels(Qoi(), file, &got), 0u);
        EXPECT_EQ(MaxDifference(got, want), 0);
        if (!fs::exists(kQoiconv)) continue;
        pxltest::WriteFile(tmp.path / "ours.qoi", file);
        // Our file goes through the reference decoder to a PNG and back through the PNG handler. A
        // mistake shared by our encoder and decoder would cancel out in the round trip above but
        // shows up here.
        ASSERT_TRUE(Qoiconv(tmp.path / "ours.qoi", tmp.path / "ours.png"));
        Pixels back;
        ASSERT_EQ(LoadPixels(Png(), pxltest::ReadFile(tmp.path / "ours.png"), &back), 0u);
        EXPECT_EQ(MaxDifference(back, want), 0) << "the reference decoder reads another picture";
    }
    Stream out = Stream::Growable("x.qoi");
    EXPECT_EQ(Qoi().Save(out.get(), sources[0].get(), 3), IFH_ERR_BAD_PARAM);
}

TEST(QoiRecords, OneHandler) {
    std::vector<HandlerInfo> records;
    ASSERT_EQ(Qoi().Describe(&records), 0u);
    // Asserted, not just expected, since records[0] is read next.
    ASSERT_EQ(records.size(), 1u);
    pxltest::ExpectRecord(records[0], "QOI", "QOI", "qoif", "load,info,save,prop,alpha", "image/qoi");
}

}  // namespace
