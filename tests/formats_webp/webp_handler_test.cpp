// The WebP handler library, loaded as the library loads it, over real streams and bitmaps:
// libwebp's test vectors against the reference decoder's output (md5 sums of its PPM and PAM
// files, PAM references, or the reference decoder itself), animations written with
// libwebpmux, damaged and oversized files, and round trips through the handler's encoder.
#include "handler_harness.h"
#include "image_testing.h"
#include "md5.h"
#include "metadata_testing.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <set>
#include <string>
#include <vector>

namespace {

using pxltest::Bitmap;
using pxltest::Pixels;
using pxltest::Stream;

// The library is looked up by name through the harness on each call. A library that did not load
// shows in loadError(), which the fixture's SetUp and the vector test check before they use it.
const pxltest::HandlerLib &Webp() { return pxltest::BuiltHandler("pxlwebp.dll"); }

// An empty path means the corpus was not found. Tests that need it skip, and the damage test falls
// back on a generated animation.
std::filesystem::path VectorDir() { return pxltest::CorpusDir("webp-test-data"); }

// `loadParam2` is the depth wanted: 0 leaves the choice to the handler (24 bits, or 32 with
// alpha), 24 and 32 force it, and 16 is refused. `index` counts frames from 0. Mind the order:
// depth comes before index here, and after it in the harness call below.
APIRET LoadBytes(std::string_view bytes, Bitmap *bmp, USHORT loadParam2 = 0, USHORT index = 0) {
    return Webp().LoadBytes(bytes, bmp, index, loadParam2);
}

APIRET InfoBytes(std::string_view bytes, BITMAPINFOHEADER2 *info) { return Webp().InfoBytes(bytes, info); }

// The reference decoder's file formats, from top-down BGRA pels.
std::string Ppm(const Pixels &px) {
    // The md5 sums cover the whole file, so this header must match the reference decoder's byte
    // for byte. A picture of 2 by 1 pels gives "P6\n2 1\n255\n" followed by six bytes.
    std::string out = "P6\n" + std::to_string(px.width) + " " + std::to_string(px.height) + "\n255\n";
    // Swaps BGR to RGB and drops the alpha, so pictures that differ only in alpha give the same
    // PPM.
    for (size_t i = 0; i < px.bgra.size(); i += 4) out += char(px.bgra[i + 2]), out += char(px.bgra[i + 1]), out += char(px.bgra[i]);
    return out;
}

// With `alpha` false the fourth sample is written as 255, which lets two pictures be compared by
// colour alone without changing the file's layout.
std::string Pam(const Pixels &px, bool alpha) {
    std::string out = "P7\nWIDTH " + std::to_string(px.width) + "\nHEIGHT " + std::to_string(px.height) +
                      "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    for (size_t i = 0; i < px.bgra.size(); i += 4) {
        out += char(px.bgra[i + 2]), out += char(px.bgra[i + 1]), out += char(px.bgra[i]);
        out += char(alpha ? px.bgra[i + 3] : 255);
    }
    return out;
}

// "NAME.webp.ppm" -> md5 from libwebp_tests.md5.
std::map<std::string, std::string> Md5Sums() {
    std::map<std::string, std::string> sums;
    // Each line holds a sum and then a file name, split at white space. The map is keyed by the
    // name because callers look sums up by file.
    std::istringstream in(pxltest::ReadFile(VectorDir() / "libwebp_tests.md5"));
    std::string sum, name;
    while (in >> sum >> name) sums[name] = sum;
    return sums;
}

// An entry with an empty `file` is the placeholder for a corpus that was not found. The prefix of
// `oracle` selects the comparison at the end of the vector test.
struct Vector {
    std::string file;
    std::string oracle;  // "md5", "pam:NAME" or "dwebp"
};

// Pairs each .webp file with the strongest reference there is for it: listed sums first, then a
// PAM file beside it, and the installed reference decoder when neither exists.
std::vector<Vector> Vectors() {
    std::vector<Vector> out;
    const auto dir = VectorDir();
    if (!dir.empty() && std::filesystem::is_directory(dir)) {
        const auto sums = Md5Sums();
        for (const std::string &n : pxltest::SortedFiles(dir, ".webp")) {
            const std::string stem = std::filesystem::path(n).stem().string();
            std::string oracle = "dwebp";
            // Both sums are required, because the test reads both with at(), which throws for a
            // missing key. The numbered lossless series come next: the files of each series share
            // one picture, so "lossless_vec_1_4.webp" would be compared with grid.pam and not with
            // a file of its own name.
            if (sums.count(n + ".ppm") && sums.count(n + ".pam")) oracle = "md5";
            else if (n.rfind("lossless_vec_1_", 0) == 0) oracle = "pam:grid.pam";
            else if (n.rfind("lossless_vec_2_", 0) == 0) oracle = "pam:peak.pam";
            else if (std::filesystem::exists(dir / (stem + ".pam")))
                oracle = "pam:" + stem + ".pam";
            out.push_back({n, oracle});
        }
    }
    // Without vectors one empty entry remains, so the suite still has an instance that reports
    // itself as skipped instead of disappearing from the results.
    if (out.empty()) out.push_back({});
    return out;
}

// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Vector. Failure messages then name the file and its reference instead of dumping bytes.
void PrintTo(const Vector &v, std::ostream *os) { *os << v.file << " (" << v.oracle << ")"; }

// gtest accepts only letters, digits and underscores in a parameter's name, and the names must
// differ within the suite, so the file name goes through TestNameOf first.
std::string VectorName(const testing::TestParamInfo<Vector> &info) {
    return pxltest::TestNameOf(info.param.file);
}

// This fixture has no SetUp of its own, so the test body checks that the library loaded.
class WebpVectors : public testing::TestWithParam<Vector> {};

// Loads each file at the handler's own choice of depth, checks that the information call agrees,
// compares the 32-bit pels with the file's reference, and then checks the flattened 24-bit load
// against those same pels. The last step relies on the earlier ones having shown `px` to be right.
TEST_P(WebpVectors, DecodeEqualsTheReferenceDecoder) {
    const Vector &v = GetParam();
    if (v.file.empty()) GTEST_SKIP() << "libwebp's test vectors not found beside the project (../shared/corpora)";
    ASSERT_EQ(Webp().loadError(), 0u);
    const std::string bytes = pxltest::ReadFile(VectorDir() / v.file);
    // libwebp's own reading of the header supplies the expected depth, so the check on cBitCount
    // does not lean on the handler's answer.
    WebPBitstreamFeatures features;
    ASSERT_EQ(WebPGetFeatures(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &features),
              VP8_STATUS_OK);

    Bitmap bmp;
    ASSERT_EQ(LoadBytes(bytes, &bmp), 0u);
    const BITMAPINFOHEADER2 hdr = bmp.Header();
    EXPECT_EQ(hdr.cBitCount, features.has_alpha ? 32u : 24u);
    BITMAPINFOHEADER2 info;
    ASSERT_EQ(InfoBytes(bytes, &info), 0u);
    EXPECT_EQ(info.cx, hdr.cx);
    EXPECT_EQ(info.cy, hdr.cy);
    EXPECT_EQ(info.cBitCount, hdr.cBitCount);
    Pixels px;
    ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &px));
    // The reference decoder's PAM holds the decoded alpha, which a stream whose header announces
    // none may still carry (a lossless image with bad palette indices): a 32-bit load gives it.
    Pixels px32 = px;
    if (hdr.cBitCount != 32) {
        Bitmap wide;
        ASSERT_EQ(LoadBytes(bytes, &wide, 32), 0u);
        EXPECT_EQ(wide.Header().cBitCount, 32u);
        ASSERT_TRUE(pxltest::ReadPixels(wide.get(), &px32));
        // Compared as a plain bool, because EXPECT_EQ would print both whole files on a mismatch.
        EXPECT_TRUE(Ppm(px32) == Ppm(px)) << "24 and 32 bits show the same colours";
    }
    const std::string pam = Pam(px32, true);

    if (v.oracle == "md5") {
        const auto sums = Md5Sums();
        EXPECT_EQ(pxltest::Md5Hex(Ppm(px)), sums.at(v.file + ".ppm"));
        EXPECT_EQ(pxltest::Md5Hex(pam), sums.at(v.file + ".pam"));
    } else if (v.oracle.rfind("pam:", 0) == 0) {
        // substr(4) removes "pam:" and leaves the file name. The comparison covers the header as
        // well as the pels.
        EXPECT_TRUE(pam == pxltest::ReadFile(VectorDir() / v.oracle.substr(4))) << "pels differ from " << v.oracle;
    } else {
        // A skip returns from the test, so for these files the white-background check below runs
        // only where dwebp is installed.
        if (!std::filesystem::exists("/usr/bin/dwebp")) GTEST_SKIP() << "the reference decoder (dwebp) is not installed";
        pxltest::TempDir dir;
        // The reference decoder writes into a temporary directory that belongs to this one test
        // instance, so parallel instances do not overwrite each other's ref.pam.
        const int rc = pxltest::RunChild(
            {"/usr/bin/dwebp", "-quiet", (VectorDir() / v.file).string(), "-pam", "-o", (dir / "ref.pam").string()});
        ASSERT_EQ(rc, 0);
        EXPECT_TRUE(pam == pxltest::ReadFile(dir / "ref.pam")) << "pels differ from dwebp's";
    }

    // 24 bits composite alpha over white.
    if (hdr.cBitCount == 32) {
        Bitmap flat;
        ASSERT_EQ(LoadBytes(bytes, &flat, 24), 0u);
        EXPECT_EQ(flat.Header().cBitCount, 24u);
        Pixels f;
        ASSERT_TRUE(pxltest::ReadPixels(flat.get(), &f));
        for (size_t i = 0; i < px.bgra.size(); i += 4)
            for (int c = 0; c < 3; ++c) {
                // Alpha comes from the 32-bit load, since the flattened picture no longer carries
                // any.
                const unsigned a = px.bgra[i + 3];
                // Adding 127 before the division rounds to the nearest value. For colour 100 and
                // alpha 128: (12800 + 32385 + 127) / 255 = 177. Alpha 0 gives 255 and alpha 255
                // gives the colour unchanged. The handler must round in just this way, as no
                // tolerance is allowed; ASSERT stops at the first wrong pel instead of reporting
                // each one.
                ASSERT_EQ(f.bgra[i + c], (px.bgra[i + c] * a + 255 * (255 - a) + 127) / 255) << "pel " << i / 4;
            }
    }
}

// The corpus is listed when gtest registers the tests, before any of them runs, so Vectors() must
// cope with a directory that does not exist.
INSTANTIATE_TEST_SUITE_P(Files, WebpVectors, testing::ValuesIn(Vectors()), VectorName);

class WebpEnv : public testing::Test {
protected:
    // A fatal failure here keeps gtest from running the test body, so tests on this fixture can
    // call the handler without checking the load again.
    void SetUp() override { ASSERT_EQ(Webp().loadError(), 0u) << pxltest::HandlerPath("pxlwebp.dll"); }
};

// ---- Description and properties ---------------------------------------------------------

TEST_F(WebpEnv, DescribesOneHandlerAndItsProperties) {
    std::vector<HandlerInfo> records;
    ASSERT_EQ(Webp().Describe(&records), 0u);
    ASSERT_EQ(records.size(), 1u);
    // The helper's fatal assertions return only from the helper itself. This wrapper makes them
    // end the test too.
    ASSERT_NO_FATAL_FAILURE(
        pxltest::ExpectRecord(records[0], "WebP", "WEBP", "RIFF", "load,info,save,prop,multi,alpha,multisave", "image/webp"));

    ULONG caps = 0;
    ASSERT_EQ(Webp().Prop(0, 1, IFH_PROP_CAPS, &caps, sizeof caps), 0u);
    // The mask is compared for equality, so a capability that is added or dropped must change here
    // and in the record's list above together.
    EXPECT_EQ(caps, ULONG(IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_MULTI | IFH_CAP_ALPHA |
                          IFH_CAP_MULTISAVE));
    char text[1024] = {};
    ASSERT_EQ(Webp().Prop(0, 1, IFH_PROP_SAVE_OPTIONS, text, sizeof text), 0u);
    EXPECT_NE(std::string(text).find("lossless"), std::string::npos) << text;
    // 42 is no property the handler knows, and that is a bad parameter. A known property that WebP
    // cannot supply gives IFH_ERR_UNSUPPORTED instead, as the stream test below expects.
    EXPECT_EQ(Webp().Prop(0, 1, 42, text, sizeof text), APIRET(IFH_ERR_BAD_PARAM));
}

// The exported names are compared as a whole set, so an extra symbol that leaks out of the library
// fails the test just as a missing entry point does.
TEST_F(WebpEnv, ExportsTheSixEntryPointsAndNothingElse) {
    if (!std::filesystem::exists("/usr/bin/nm")) GTEST_SKIP() << "nm (binutils) is not installed";
    std::set<std::string> names;
    ASSERT_EQ(pxltest::ExportedNames(pxltest::HandlerPath("pxlwebp.dll"), &names), 0);
    EXPECT_EQ(names, pxltest::HandlerEntryPoints());
}

// A small picture: a gradient with a band of varying alpha when `alpha`.
Bitmap Picture(uint32_t w, uint32_t h, uint32_t bits) {
    // The stride may include padding after the last pel. The rows start out as zeros, so padding
    // bytes have a fixed value.
    const size_t stride = GpiRowBytes(w, bits);
    std::vector<uint8_t> rows(stride * h, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t *p = &rows[y * stride + x * (bits / 8)];
            // Blue follows x and green follows y; for w = 40 the last column gives 39 * 255 / 40 =
            // 248. Red is (x + y) * 2, which stays within a byte while x + y is at most 127; the
            // largest picture used here, 64 by 48, reaches 220.
            p[0] = uint8_t(x * 255 / w), p[1] = uint8_t(y * 255 / h), p[2] = uint8_t((x + y) * 2);
            // The first half of the rows is opaque, which leaves pels for the comparisons that
            // count only opaque ones. In the rest alpha starts at 0 in column 0 and wraps around:
            // x = 29 gives 261, stored as 5.
            if (bits == 32) p[3] = y < h / 2 ? 255 : uint8_t(x * 9);
        }
    return pxltest::MakeBitmap(w, h, bits, rows);
}

// Asks for everything on one stream in a row, so each query must also put the position back for
// the next.
TEST_F(WebpEnv, ImagePropertiesOfAStream) {
    Bitmap src = Picture(8, 8, 24);
    Stream out = Stream::Growable();
    ASSERT_EQ(Webp().Save(out.get(), src.get()), 0u);
    const std::string bytes = out.Contents();
    Stream s = Stream::Memory(bytes);
    ULONG count = 0;
    ASSERT_EQ(Webp().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), 0u);
    EXPECT_EQ(count, 1u);
    char text[16];
    EXPECT_EQ(Webp().Prop(s.get(), 1, IFH_PROP_COMMENT, text, sizeof text), APIRET(IFH_ERR_UNSUPPORTED));
    // The table starts with one entry, so an empty result shows that the call cleared it and did
    // not merely leave it alone.
    std::vector<RGB2> table{RGB2{1, 2, 3, 0}};
    ASSERT_EQ(Webp().ColorTable(s.get(), &table), 0u);
    EXPECT_TRUE(table.empty());
    // Starting from 1 keeps a query that writes nothing from passing as position 0.
    ULONG pos = 1;
    GsiQueryPos(s.get(), &pos);
    EXPECT_EQ(pos, 0u);
}

// ---- Animations: frames composed on their canvas -------------------------------------------

// An animation written with libwebp's encoder: ARGB frames of the canvas's size, each shown
// for its duration (100 ms when `durations` has none for it), played `loops` times (0 for ever).
std::string Animation(int canvasW, int canvasH, const std::vector<std::vector<uint32_t>> &frames, bool lossless,
                      const std::vector<int> &durations = {}, int loops = 0) {
    // Any failure gives an empty string, which callers check before using the bytes. After the
    // encoder exists there is a single way out, so it is always deleted.
    WebPAnimEncoderOptions opts;
    // The initialiser fails when the headers and the linked library disagree about the interface
    // version.
    if (!WebPAnimEncoderOptionsInit(&opts)) return {};
    opts.anim_params.loop_count = loops;
    WebPAnimEncoder *enc = WebPAnimEncoderNew(canvasW, canvasH, &opts);
    if (!enc) return {};
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = lossless;
    // In lossless mode libwebp reads quality as the effort spent on compression; in lossy mode 100
    // keeps the colours as near as it can.
    config.quality = 100;
    int timestamp = 0;
    // Once `ok` is false, the && chains skip the remaining encoder calls, while each picture is
    // still freed and the loop runs to its end.
    bool ok = true;
    for (const auto &argb : frames) {
        WebPPicture pic;
        WebPPictureInit(&pic);
        // This has to be set before the allocation, which decides from it whether to provide an
        // ARGB plane or YUV planes.
        pic.use_argb = 1;
        pic.width = canvasW, pic.height = canvasH;
        ok = ok && WebPPictureAlloc(&pic);
        if (ok)
            for (int y = 0; y < canvasH; ++y)
                std::memcpy(pic.argb + size_t(y) * pic.argb_stride, &argb[size_t(y) * canvasW], 4 * size_t(canvasW));
        ok = ok && WebPAnimEncoderAdd(enc, &pic, timestamp, &config);
        WebPPictureFree(&pic);
        // `argb` refers to an element of `frames`, so the pointer difference is its index.
        const size_t i = size_t(&argb - frames.data());
        timestamp += i < durations.size() ? durations[i] : 100;
    }
    // The encoder takes start times, not durations, so a closing call without a picture is what
    // gives the last frame its length. Durations 100, 250 and 40 put the frames at 0, 100 and 350,
    // with the end at 390.
    ok = ok && WebPAnimEncoderAdd(enc, nullptr, timestamp, nullptr);
    WebPData data;
    WebPDataInit(&data);
    ok = ok && WebPAnimEncoderAssemble(enc, &data);
    // The bytes are copied out before WebPDataClear releases the encoder's buffer.
    std::string out = ok ? std::string(reinterpret_cast<const char *>(data.bytes), data.size) : std::string();
    WebPDataClear(&data);
    WebPAnimEncoderDelete(enc);
    return out;
}

// Checks the first frame of three small animations: depth and size from both calls, then pel by
// pel against the source frame. Only an animation with alpha is expected in 32 bits.
TEST_F(WebpEnv, AnAnimationsFirstFrameLoadsOnItsCanvas) {
    const int w = 9, h = 7;
    // Pels are 0xAARRGGBB, so these are opaque red and opaque blue.
    std::vector<uint32_t> red(size_t(w) * h, 0xFFFF0000u), blue(size_t(w) * h, 0xFF0000FFu);
    std::vector<uint32_t> holed(red);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) holed[size_t(y) * w + x] = 0x00000000u;  // transparent corner
    // Lossy colour bleeds across edges; a flat half-transparent frame has none (and an ALPH chunk).
    std::vector<uint32_t> halfRed(size_t(w) * h, 0x80FF0000u);
    const struct {
        const char *what;
        std::vector<std::vector<uint32_t>> frames;
        bool lossless;
        uint32_t bits;
    } cases[] = {
        {"opaque first frame", {red, blue}, true, 24},
        {"first frame with a transparent corner", {holed, blue}, true, 32},
        {"lossy frames with alpha", {halfRed, blue}, false, 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = Animation(w, h, c.frames, c.lossless);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes.find("ANMF") != std::string::npos, true);
        // Lossless frames keep their alpha inside the VP8L data, so the ALPH chunk must appear in
        // the lossy case and in no other.
        EXPECT_EQ(bytes.find("ALPH") != std::string::npos, !c.lossless) << "lossy alpha travels in its own chunk";
        BITMAPINFOHEADER2 info;
        ASSERT_EQ(InfoBytes(bytes, &info), 0u);
        EXPECT_EQ(info.cx, uint32_t(w));
        EXPECT_EQ(info.cy, uint32_t(h));
        EXPECT_EQ(info.cBitCount, c.bits);
        Bitmap bmp;
        ASSERT_EQ(LoadBytes(bytes, &bmp), 0u);
        EXPECT_EQ(bmp.Header().cBitCount, c.bits);
        Pixels px;
        ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &px));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint32_t e = c.frames[0][size_t(y) * w + x];
                const uint8_t *p = px.At(uint32_t(x), uint32_t(y));
                // The colour under a fully transparent pel cannot be seen and may have been
                // changed by the encoder, so only its alpha is checked.
                if (c.bits == 32 && (e >> 24) == 0) {
                    EXPECT_EQ(p[3], 0) << x << "," << y;
                    continue;
                }
                // Lossy coding of a flat colour comes within a few steps of it.
                const int tolerance = c.lossless ? 0 : 8;
                EXPECT_NEAR(p[2], uint8_t(e >> 16), tolerance) << x << "," << y;
                EXPECT_NEAR(p[0], uint8_t(e), tolerance) << x << "," << y;
                if (c.bits == 32) {
                    // Alpha is expected exactly even for lossy frames: 0x80 must come back as 0x80
                    // while the colours may drift by up to 8.
                    EXPECT_EQ(p[3], uint8_t(e >> 24)) << x << "," << y;
                }
            }
        Stream s = Stream::Memory(bytes);
        ULONG count = 0;
        ASSERT_EQ(Webp().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), 0u);
        EXPECT_EQ(count, 2u);
        // The indices 0 and 1 exist, so 2 is the first one refused.
        EXPECT_EQ(LoadBytes(bytes, &bmp, 0, 2), APIRET(IFH_ERR_BAD_PARAM)) << "beyond the last frame";
    }
}

// ---- Other formats, damage, oversized headers, parameters --------------------------------

TEST_F(WebpEnv, DeclinesWhatIsNotWebpAndLeavesTheStreamWhereItWas) {
    // Strings with zero bytes inside carry an explicit length; without it they would end at the
    // first zero, right after the low byte of the RIFF size. The two RIFF cases show that the form
    // type at offset 8 must be checked as well as the signature.
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"RIFF WAVE", std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0", 20)},
        {"RIFF AVI", std::string("RIFF\x24\0\0\0AVI LIST", 16)},
        {"PNG", std::string("\x89PNG\r\n\x1a\n", 8)},
        {"RIFF alone", "RIFF"},
        {"empty", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The ten bytes in front put the start at a position other than 0, so a handler that
        // rewinds to the beginning instead of to where it started is caught.
        ASSERT_NO_FATAL_FAILURE(pxltest::ExpectDeclined(Webp(), std::string(10, 'w'), c.bytes, {}));
    }
}

TEST_F(WebpEnv, TruncatedFilesGiveAHandlerCodeAndNoBitmap) {
    if (VectorDir().empty()) GTEST_SKIP() << "libwebp's test vectors not found beside the project";
    for (const char *name : {"test.webp", "lossless1.webp", "lossy_alpha1.webp", "vp80-05-sharpness-1438.webp"}) {
        const std::string whole = pxltest::ReadFile(VectorDir() / name);
        // The cuts fall on structural edges and within data: 12 bytes end after the RIFF header
        // and form type, 20 after the first chunk's header, and 30 where an extended header would
        // end. The last byte alone missing must already be enough for a refusal.
        pxltest::ExpectCutsRefused(Webp(), whole,
                                   {size_t(12), size_t(20), size_t(30), whole.size() / 4, whole.size() / 2,
                                    whole.size() - 8, whole.size() - 1},
                                   name);
    }
}

// An animation of two opaque 1x1 frames at the top left of a canvas of the given size (the
// canvas of a one-pel animation written by libwebp, widened in its VP8X header).
std::string OnePelOnCanvas(uint32_t w, uint32_t h) {
    // The two colours differ, so the encoder has no repeated frame to merge and the result stays
    // an animation with an extended header.
    std::string out = Animation(1, 1, {{0xFF00FF00u}, {0xFF0000FFu}}, true);
    // The patch needs a complete VP8X chunk at offset 12: 12 bytes of RIFF header, 8 of chunk
    // header and 10 of payload make 30. Anything else returns an empty string and fails the
    // caller's check.
    if (out.size() < 30 || out.compare(12, 4, "VP8X") != 0) return {};
    for (int i = 0; i < 3; ++i) {
        // The format stores width - 1 and height - 1 as three bytes each, low byte first. For
        // 20000 that is 19999 = 0x4E1F, written as 1F 4E 00.
        out[24 + i] = char(((w - 1) >> (8 * i)) & 0xFF);
        out[27 + i] = char(((h - 1) >> (8 * i)) & 0xFF);
    }
    return out;
}

TEST_F(WebpEnv, CanvasesBeyondTheCapGiveInformationButNoLoad) {
    // The first canvas has 400,000,000 pels. The second takes the greatest width three bytes can
    // hold and 3,355,443,200 pels, still below the format's bound of 2^32, but at four bytes a pel
    // its size no longer fits 32 bits. The frames themselves are one pel, so only the canvas can
    // cause the refusal.
    for (const auto &size : {std::pair<uint32_t, uint32_t>{20000, 20000}, {16777216, 200}}) {
        SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
        const std::string bytes = OnePelOnCanvas(size.first, size.second);
        ASSERT_FALSE(bytes.empty());
        pxltest::ExpectTooLargeToLoad(Webp(), bytes, size.first, size.second, {0});
    }
}

// Each refused call is followed by others on the same objects, so the test also shows that a
// refusal does not spoil the output stream for the valid save that comes next.
TEST_F(WebpEnv, ParametersOutsideTheirRangeAreRefused) {
    Bitmap src = Picture(4, 4, 24);
    Stream out = Stream::Growable();
    // The highest quality accepted is 100, and 0 stands for the default.
    EXPECT_EQ(Webp().Save(out.get(), src.get(), 101), APIRET(IFH_ERR_BAD_PARAM));
    EXPECT_EQ(Webp().Save(out.get(), src.get(), 0, IFH_SAVE_INTERLACED), APIRET(IFH_ERR_BAD_PARAM));
    // 777 stands for a handle that belongs to no bitmap.
    EXPECT_EQ(Webp().Save(out.get(), 777), APIRET(IFH_ERR_BITMAP));
    ASSERT_EQ(Webp().Save(out.get(), src.get()), 0u);
    const std::string bytes = out.Contents();
    Bitmap bmp;
    EXPECT_EQ(LoadBytes(bytes, &bmp, 16), APIRET(IFH_ERR_BAD_PARAM));
    // A still picture has only index 0.
    EXPECT_EQ(LoadBytes(bytes, &bmp, 0, 1), APIRET(IFH_ERR_BAD_PARAM));
    Stream s = Stream::Memory(bytes);
    EXPECT_EQ(Webp().Info(s.get(), nullptr), APIRET(IFH_ERR_NULL_POINTER));
    // The entry points are fetched directly, because a null parameter block has to reach them
    // without the harness filling one in.
    auto load = Webp().Entry<PFN_IfhLoadImage>("IfhLoadImage");
    auto save = Webp().Entry<PFN_IfhSaveImage>("IfhSaveImage");
    ASSERT_TRUE(load && save);
    EXPECT_EQ(load(nullptr), APIRET(IFH_ERR_NULL_POINTER));
    EXPECT_EQ(save(nullptr), APIRET(IFH_ERR_NULL_POINTER));
}

// Damaged copies of valid files (bytes changed at random, some cut short; a fixed seed, so a
// failure repeats): every call ends with success or a handler code, never a crash.
TEST_F(WebpEnv, RandomlyDamagedFilesEndInSuccessOrAHandlerCode) {
    // One generator runs through all seeds and rounds, so the damage in a round depends on
    // everything drawn before it. Adding or removing a seed, or running without the corpus,
    // changes the later copies.
    std::mt19937 rng(99);
    std::vector<std::string> seeds;
    if (!VectorDir().empty())
        for (const char *name : {"test.webp", "lossless1.webp", "lossy_alpha1.webp", "alpha_filter_2.webp"})
            seeds.push_back(pxltest::ReadFile(VectorDir() / name));
    std::vector<uint32_t> frame(6 * 5, 0x80FF8000u);
    // This seed needs no corpus, so the test has something to damage on any machine. It also adds
    // the paths for animations and for lossy alpha.
    seeds.push_back(Animation(6, 5, {frame, frame}, false));
    for (const std::string &seed : seeds) {
        ASSERT_FALSE(seed.empty());
        for (int round = 0; round < 80; ++round) {
            const std::string bytes = pxltest::Damaged(seed, rng, 8);
            SCOPED_TRACE("seed of " + std::to_string(seed.size()) + " bytes, round " + std::to_string(round));
            // Both depths are tried because 24 bits adds the step that puts alpha over white.
            for (USHORT want : {USHORT(0), USHORT(24)}) {
                Bitmap bmp;
                const APIRET rc = LoadBytes(bytes, &bmp, want);
                // PXL_ERR_UNKNOWN_FORMAT is allowed as well, since the damage may hit the
                // signature, and the file is then rightly declined.
                ASSERT_TRUE(rc == 0 || pxltest::IsHandlerCode(rc) || rc == PXL_ERR_UNKNOWN_FORMAT) << std::hex << rc;
                // Holds in both directions: success must deliver a bitmap, and a failure must not
                // leave a handle behind.
                ASSERT_EQ(rc == 0, bmp.get() != 0);
            }
            BITMAPINFOHEADER2 info;
            const APIRET infoRc = InfoBytes(bytes, &info);
            ASSERT_TRUE(infoRc == 0 || pxltest::IsHandlerCode(infoRc) || infoRc == PXL_ERR_UNKNOWN_FORMAT) << std::hex << infoRc;
        }
    }
}

// The handler keeps no state between calls: loads on several threads at once give what one
// thread gives, failures included.
TEST_F(WebpEnv, LoadsOnSeveralThreadsAtOnceGiveWhatOneThreadGives) {
    if (VectorDir().empty()) GTEST_SKIP() << "libwebp's test vectors not found beside the project";
    std::vector<std::string> files;
    for (const char *name : {"test.webp", "lossless1.webp", "lossy_alpha1.webp", "vp80-03-segmentation-1437.webp"})
        files.push_back(pxltest::ReadFile(VectorDir() / name));
    // Half of the first file joins the list, so threads that fail run beside threads that succeed,
    // and an error on one must not show up in another's result.
    files.push_back(files[0].substr(0, files[0].size() / 2));  // fails
    const int mismatches = pxltest::ThreadedLoadMismatches(
        files, [](const std::string &bytes, Bitmap *bmp) { return LoadBytes(bytes, bmp); });
    EXPECT_EQ(mismatches, 0);
}

// ---- An image inside a larger stream; round trips --------------------------------------

TEST_F(WebpEnv, ImageAtOffset100LoadsAsOnItsOwn) {
    Bitmap src = Picture(21, 13, 32);
    Stream out = Stream::Growable();
    ASSERT_EQ(Webp().Save(out.get(), src.get(), 0, IFH_SAVE_LOSSLESS), 0u);
    const std::string webp = out.Contents();
    // There are 100 bytes in front of the image and 77 zero bytes behind it. The handler must
    // therefore count offsets from the starting position and take the image's end from its own
    // RIFF size, not from the end of the stream.
    const std::string bytes = std::string(100, 'W') + webp + std::string(77, '\0');
    Stream s = Stream::Memory(bytes);
    ASSERT_EQ(GsiSetPos(s.get(), 100, GSI_SEEK_BEGIN, nullptr), 0u);
    BITMAPINFOHEADER2 info;
    // Asking for information must leave the position at 100, because the load that follows starts
    // from the same place.
    ASSERT_NO_FATAL_FAILURE(pxltest::ExpectInfoInPlace(Webp(), s, 100, &info));
    EXPECT_EQ(info.cBitCount, 32u);
    Pixels a, b;
    // `a` receives the picture loaded from inside the larger stream and `b` the one loaded from
    // the WebP bytes alone. The source was saved losslessly with alpha, so all four bytes of each
    // pel count.
    ASSERT_NO_FATAL_FAILURE(pxltest::LoadInsideAndAlone(Webp(), s, webp, 0, &a, &b));
    EXPECT_TRUE(a.bgra == b.bgra);
}

TEST_F(WebpEnv, SavedBitmapsLoadBackExactlyWhenLosslessAndCloseWhenLossy) {
    std::vector<RGB2> pal;
    // The second value wraps around in a byte: entry 52 gives 260, stored as 4. Neighbouring
    // entries therefore differ clearly, and an index that is off by one shows.
    for (int i = 0; i < 256; ++i) pal.push_back(RGB2{BYTE(i), BYTE(i * 5), BYTE(255 - i), 0});
    // Rows of 40 one-byte pels fill whole 32-bit words, so the indices can be passed as rows
    // without padding.
    std::vector<uint8_t> indices(40 * 30);
    std::mt19937 rng(3);
    for (uint8_t &v : indices) v = uint8_t(rng());
    // WebP has no palette format to load back into, so the 8-bit source returns as 24 bits.
    // Quality 0 selects the default. The lossy limits sit below what the encoder should reach on a
    // smooth gradient, and they rise with the quality.
    const struct {
        const char *what;
        Bitmap bmp;
        USHORT quality;
        ULONG flags;
        double minPsnr;  // 0: exact pels (and alpha)
        uint32_t loadedBits;
    } cases[] = {
        {"lossless 24-bit", Picture(40, 30, 24), 0, IFH_SAVE_LOSSLESS, 0, 24},
        {"lossless 32-bit with alpha", Picture(40, 30, 32), 0, IFH_SAVE_LOSSLESS, 0, 32},
        {"lossless 8-bit palette", pxltest::MakeBitmap(40, 30, 8, indices, pal), 90, IFH_SAVE_LOSSLESS, 0, 24},
        {"lossy default quality", Picture(64, 48, 24), 0, 0, 30.0, 24},
        {"lossy quality 95", Picture(64, 48, 24), 95, 0, 35.0, 24},
        {"lossy with alpha", Picture(64, 48, 32), 90, 0, 30.0, 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.bmp);
        Stream out = Stream::Growable();
        ASSERT_EQ(Webp().Save(out.get(), c.bmp.get(), c.quality, c.flags), 0u);
        const std::string saved = out.Contents();
        ASSERT_GT(saved.size(), 16u);
        EXPECT_EQ(saved.substr(0, 4), "RIFF");
        // A lossless save must hold a VP8L chunk and a lossy one must not, so a handler that
        // ignored the flag would fail here even if its pels came out close enough.
        EXPECT_EQ(saved.find("VP8L") != std::string::npos, (c.flags & IFH_SAVE_LOSSLESS) != 0);
        Bitmap back;
        ASSERT_EQ(LoadBytes(saved, &back), 0u);
        EXPECT_EQ(back.Header().cBitCount, c.loadedBits);
        Pixels a, b;
        ASSERT_TRUE(pxltest::ReadPixels(c.bmp.get(), &a));
        ASSERT_TRUE(pxltest::ReadPixels(back.get(), &b));
        // Fatal, because the loops and comparisons below index both pictures with one counter.
        ASSERT_EQ(a.bgra.size(), b.bgra.size());
        if (c.minPsnr > 0) {
            // Lossy coding may drop the colour under transparent pels: only the opaque ones count.
            EXPECT_GT(pxltest::Psnr(a, b, c.loadedBits == 32), c.minPsnr);
        } else {
            // The same flag goes to both sides: for a 24-bit result the alpha is written as 255 in
            // each, so only colours are compared.
            EXPECT_EQ(Pam(a, c.loadedBits == 32), Pam(b, c.loadedBits == 32));
        }
        if (c.loadedBits == 32) {
            // Alpha is coded losslessly in both modes.
            for (size_t i = 3; i < a.bgra.size(); i += 4) ASSERT_EQ(a.bgra[i], b.bgra[i]) << "pel " << i / 4;
        }
    }
}

// ---- Metadata chunks ------------------------------------------------------------------------

// A WebP file of `bytes` with its chunk `fourcc` set to `payload`, through libwebpmux.
std::string WithChunk(const std::string &bytes, const char *fourcc, const std::string &payload) {
    // WebPData is only a pointer and a length, so `bytes` and `payload` must outlive the calls
    // that read them.
    const WebPData in{reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()};
    // The 1 asks for a copy of the input, here and in the set call below, so the mux does not
    // depend on the caller's strings afterwards.
    WebPMux *mux = WebPMuxCreate(&in, 1);
    if (!mux) return {};
    const WebPData chunk{reinterpret_cast<const uint8_t *>(payload.data()), payload.size()};
    WebPData out;
    WebPDataInit(&out);
    std::string result;
    // Setting a chunk replaces one that is already there. `result` stays empty if either step
    // fails, and both paths go on to the two releases below.
    if (WebPMuxSetChunk(mux, fourcc, &chunk, 1) == WEBP_MUX_OK && WebPMuxAssemble(mux, &out) == WEBP_MUX_OK)
        result.assign(reinterpret_cast<const char *>(out.bytes), out.size);
    WebPDataClear(&out);
    WebPMuxDelete(mux);
    return result;
}

// Follows the three blobs from bitmap to file and back, once in each coding mode, and reads them
// in two ways: attached to the loaded bitmap, and as properties of the stream without a load. A
// stripped save of the same bitmap then shows that nothing is written when that is asked for.
TEST_F(WebpEnv, MetadataChunksTravelByteForByteThroughASaveAndALoad) {
    const std::string icc = pxltest::IccProfile("test3.icc", 3000), exif = pxltest::ExifBlock(8),
                      xmp = pxltest::XmpPacket("lighthouse");
    pxltest::TempDir dir;
    for (const ULONG flags : {ULONG{0}, ULONG{IFH_SAVE_LOSSLESS}}) {
        SCOPED_TRACE(flags ? "lossless" : "lossy");
        Bitmap src = Picture(12, 10, 32);
        ASSERT_TRUE(pxltest::SetBitmapMeta(src.get(), GPI_META_ICC, icc));
        ASSERT_TRUE(pxltest::SetBitmapMeta(src.get(), GPI_META_EXIF, exif));
        ASSERT_TRUE(pxltest::SetBitmapMeta(src.get(), GPI_META_XMP, xmp));
        Stream out = Stream::Growable();
        ASSERT_EQ(Webp().Save(out.get(), src.get(), 0, flags), 0u);
        const std::string bytes = out.Contents();
        // Offset 12 holds the first chunk's identifier. A file without extras would start with its
        // image chunk there.
        EXPECT_EQ(bytes.compare(12, 4, "VP8X"), 0) << "metadata needs the extended header";
        Bitmap back;
        ASSERT_EQ(LoadBytes(bytes, &back), 0u);
        EXPECT_EQ(back.Header().cBitCount, 32u);
        EXPECT_EQ(pxltest::BitmapMeta(back.get(), GPI_META_ICC), icc);
        EXPECT_EQ(pxltest::BitmapMeta(back.get(), GPI_META_EXIF), exif);
        EXPECT_EQ(pxltest::BitmapMeta(back.get(), GPI_META_XMP), xmp);
        // Orientation 8, from the EXIF block, is kept with the bitmap as a single byte.
        EXPECT_EQ(pxltest::BitmapMeta(back.get(), GPI_META_ORIENTATION), "\x08");
        EXPECT_FALSE(pxltest::BitmapFrame(back.get())) << "a still picture has no timing";
        Stream s = Stream::Memory(bytes);
        EXPECT_EQ(pxltest::BlobProp(Webp(), s.get(), IFH_PROP_ICC), icc);
        EXPECT_EQ(pxltest::BlobProp(Webp(), s.get(), IFH_PROP_EXIF), exif);
        EXPECT_EQ(pxltest::BlobProp(Webp(), s.get(), IFH_PROP_XMP), xmp);
        EXPECT_EQ(pxltest::OrientationProp(Webp(), s.get()), 8u);
        const auto info = pxltest::FileInfoProp(Webp(), s.get());
        ASSERT_TRUE(info);
        EXPECT_STREQ(info->szCompression, flags ? "lossless" : "lossy");
        EXPECT_EQ(info->fAlpha, 1u);
        EXPECT_EQ(info->ulSamples, 4u);
        EXPECT_EQ(info->ulImages, 1u);
        // Lossy WebP codes luma and chroma and lossless WebP codes RGB, so the colour space
        // reported follows the save mode.
        EXPECT_EQ(info->ulColorSpace, flags ? ULONG(IFH_CS_RGB) : ULONG(IFH_CS_YCBCR));
        ULONG pos = 1;
        GsiQueryPos(s.get(), &pos);
        EXPECT_EQ(pos, 0u);

        Stream plain = Stream::Growable();
        ASSERT_EQ(Webp().Save(plain.get(), src.get(), 0, flags | IFH_SAVE_STRIP), 0u);
        const std::string stripped = plain.Contents();
        // Chunk identifiers are four characters long, so the one for XMP ends in a space.
        for (const char *id : {"ICCP", "EXIF", "XMP "}) EXPECT_EQ(stripped.find(id), std::string::npos) << id;
        ASSERT_EQ(LoadBytes(stripped, &back), 0u);
        char name[GPI_META_MAX_NAME];
        // Index 0 is the first entry, so a false result means that the bitmap carries no metadata
        // under any name.
        EXPECT_FALSE(GpiEnumBitmapMeta(back.get(), 0, name, sizeof name)) << name;

        // Without exiftool only the outside check is left out, and the loop still runs for the
        // other coding mode.
        if (!pxltest::HaveTool("/usr/bin/exiftool")) continue;
        const auto file = dir / "meta.webp";
        pxltest::WriteFile(file, bytes);
        EXPECT_EQ(pxltest::Exiftool({"-b", "-ICC_Profile"}, file), icc);
        EXPECT_EQ(pxltest::Exiftool({"-b", "-XMP"}, file), xmp);
        // -s3 prints bare values and -n prints numbers instead of descriptions, so the result is
        // the orientation 8 and the maker's name on separate lines.
        EXPECT_EQ(pxltest::Exiftool({"-s3", "-n", "-Orientation", "-Make"}, file), "8\npxltest\n");
    }
}

TEST_F(WebpEnv, DamagedOrOversizedChunksAreLeftOffAndThePictureLoads) {
    Bitmap src = Picture(8, 8, 24);
    Stream out = Stream::Growable();
    // Saved without loss, so every case can demand exactly the source's pels whatever happens to
    // the chunk.
    ASSERT_EQ(Webp().Save(out.get(), src.get(), 0, IFH_SAVE_LOSSLESS), 0u);
    const std::string plain = out.Contents();
    Pixels want;
    ASSERT_TRUE(pxltest::ReadPixels(src.get(), &want));
    const std::string exif = pxltest::ExifBlock(5);
    // A case gives the chunk that goes in and what should come out of it. JPEG's six-byte prefix
    // is removed, so the block alone loads and its orientation 5 is found. Garbage within the
    // limit is passed on unchanged, but the orientation falls back to 1. A block one byte over its
    // limit is dropped whole and not cut short.
    const struct {
        const char *what;
        const char *fourcc;
        std::string payload;
        std::string exif;  // what loads as EXIF
        uint32_t orientation;
    } cases[] = {
        {"EXIF with JPEG's prefix", "EXIF", std::string("Exif\0\0", 6) + exif, exif, 5},
        {"EXIF of garbage", "EXIF", "not a TIFF structure", "not a TIFF structure", 1},
        {"EXIF beyond its limit", "EXIF", std::string(GPI_META_MAX_EXIF + 1, 'e'), "", 1},
        {"ICC beyond its limit", "ICCP", std::string(GPI_META_MAX_ICC + 1, 'i'), "", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = WithChunk(plain, c.fourcc, c.payload);
        ASSERT_FALSE(bytes.empty());
        Bitmap bmp;
        ASSERT_EQ(LoadBytes(bytes, &bmp), 0u);
        Pixels got;
        ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &got));
        EXPECT_EQ(got.bgra, want.bgra);
        EXPECT_EQ(pxltest::BitmapMeta(bmp.get(), GPI_META_EXIF), c.exif);
        // No case may deliver a profile: three set none, and the last sets one that is too large.
        EXPECT_EQ(pxltest::BitmapMeta(bmp.get(), GPI_META_ICC), "");
        Stream s = Stream::Memory(bytes);
        EXPECT_EQ(pxltest::BlobProp(Webp(), s.get(), IFH_PROP_EXIF), c.exif);
        EXPECT_EQ(pxltest::OrientationProp(Webp(), s.get()), c.orientation);
    }
}

// ---- Animations: every frame, its timing, and saves of several images ----------------------

// Three lossless frames on a 9x7 canvas: red, blue with a transparent corner, a gradient.
std::vector<std::vector<uint32_t>> ThreeFrames() {
    const int w = 9, h = 7;
    std::vector<uint32_t> red(size_t(w) * h, 0xFFFF0000u), holed(size_t(w) * h, 0xFF0000FFu), ramp(size_t(w) * h);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) holed[size_t(y) * w + x] = 0;
    // With 63 pels, i runs to 62: green reaches 248 and blue falls to 69, so neither leaves its
    // byte. No two pels of the ramp are equal, which exposes rows or columns that were swapped.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0xFF000000u | uint32_t(i * 4) << 8 | uint32_t(255 - i * 3);
    return {red, holed, ramp};
}

// The frame's pels as ARGB, top-down.
std::vector<uint32_t> Argb(const Pixels &px) {
    std::vector<uint32_t> out;
    // Packs four bytes into the 0xAARRGGBB form that the animation helper takes, so a loaded frame
    // can be compared directly with its source.
    for (size_t i = 0; i < px.bgra.size(); i += 4)
        out.push_back(uint32_t(px.bgra[i + 3]) << 24 | uint32_t(px.bgra[i + 2]) << 16 | uint32_t(px.bgra[i + 1]) << 8 |
                      px.bgra[i]);
    return out;
}

// Loads every frame of `bytes` (32 bits) and checks its pels against `frames` and its timing.
void ExpectFrames(const std::string &bytes, const std::vector<std::vector<uint32_t>> &frames,
                  const std::vector<ULONG> &delays, ULONG loops) {
    // One stream serves the count and all the information calls, so each of them has to put the
    // position back to the start.
    Stream s = Stream::Memory(bytes);
    ULONG count = 0;
    ASSERT_EQ(Webp().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), 0u);
    // Fatal, since the loop indexes the expected frames and delays and must not run against a file
    // with another count.
    ASSERT_EQ(count, frames.size());
    for (USHORT i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        Bitmap bmp;
        ASSERT_EQ(LoadBytes(bytes, &bmp, 0, i), 0u);
        // The depth belongs to the whole animation: opaque frames load in 32 bits too when another
        // frame has transparent pels.
        EXPECT_EQ(bmp.Header().cBitCount, 32u);
        Pixels px;
        ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &px));
        // Exact to the last byte, colour under transparent pels included, so this helper fits
        // lossless files only.
        EXPECT_EQ(Argb(px), frames[i]);
        const auto timing = pxltest::BitmapFrame(bmp.get());
        ASSERT_TRUE(timing);
        EXPECT_EQ(timing->ulDelayMs, delays[i]);
        EXPECT_EQ(timing->ulLoopCount, loops);
        BITMAPINFOHEADER2 info{};
        // The structure carries its own size, and the caller must set it before the call.
        info.cbFix = sizeof info;
        ASSERT_EQ(Webp().Info(s.get(), &info, i), 0u);
        EXPECT_EQ(info.cx, 9u);
        EXPECT_EQ(info.cBitCount, 32u);
    }
    Bitmap none;
    // The count itself is the first index out of range, and loading and asking for information
    // must refuse it alike.
    EXPECT_EQ(LoadBytes(bytes, &none, 0, USHORT(frames.size())), APIRET(IFH_ERR_BAD_PARAM));
    BITMAPINFOHEADER2 info{};
    info.cbFix = sizeof info;
    EXPECT_EQ(Webp().Info(s.get(), &info, USHORT(frames.size())), APIRET(IFH_ERR_BAD_PARAM));
}

TEST_F(WebpEnv, EveryFrameOfAnAnimationLoadsComposedWithItsTiming) {
    const auto frames = ThreeFrames();
    const std::string bytes = Animation(9, 7, frames, true, {100, 250, 40}, 3);
    ASSERT_FALSE(bytes.empty());
    ASSERT_NO_FATAL_FAILURE(ExpectFrames(bytes, frames, {100, 250, 40}, 3));
    Stream s = Stream::Memory(bytes);
    const auto info = pxltest::FileInfoProp(Webp(), s.get());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ulImages, 3u);
    EXPECT_STREQ(info->szCompression, "lossless");
    EXPECT_EQ(info->fAlpha, 1u);
    // A frame asked for in 24 bits is composed, then put over white.
    Bitmap flat;
    // Frame 1 is the blue one with the transparent corner, so one picture shows both cases: the
    // pel at (0, 0) turns white and the one at (8, 6) keeps its blue.
    ASSERT_EQ(LoadBytes(bytes, &flat, 24, 1), 0u);
    Pixels px;
    ASSERT_TRUE(pxltest::ReadPixels(flat.get(), &px));
    EXPECT_EQ(px.At(0, 0)[0], 255);
    EXPECT_EQ(px.At(0, 0)[2], 255) << "the transparent corner over white";
    EXPECT_EQ(px.At(8, 6)[0], 255);
    EXPECT_EQ(px.At(8, 6)[2], 0) << "blue";
    // Cut anywhere, a later frame gives a handler code and no bitmap.
    pxltest::ExpectCutsRefused(Webp(), bytes, {bytes.size() / 3, bytes.size() / 2, bytes.size() - 5}, "animation",
                               [](const std::string &cut) {
                                   Bitmap bmp;
                                   const APIRET rc = LoadBytes(cut, &bmp, 0, 2);
                                   EXPECT_TRUE(pxltest::IsHandlerCode(rc)) << std::hex << rc;
                                   EXPECT_FALSE(bmp);
                               });
}

// Saves the frames of `bytes` (loaded through `from`) into one WebP stream.
std::string SaveSequence(const pxltest::HandlerLib &from, const std::string &bytes, ULONG count, ULONG flags) {
    // Every image but the last is saved with IFH_SAVE_MORE; the call without it completes the
    // file, so the contents may be read only after the loop. Timing is not passed here: it travels
    // with each loaded bitmap.
    Stream out = Stream::Growable();
    for (USHORT i = 0; i < count; ++i) {
        Bitmap frame;
        // Loaded in 32 bits, so transparent pels reach the save as they are and not already over
        // white.
        EXPECT_EQ(from.LoadBytes(bytes, &frame, i, 32), 0u);
        const ULONG more = i + 1 < count ? ULONG{IFH_SAVE_MORE} : 0;
        EXPECT_EQ(Webp().Save(out.get(), frame.get(), 0, flags | more), 0u) << "frame " << i;
    }
    return out.Contents();
}

TEST_F(WebpEnv, AnAnimationSavedFrameByFrameLoadsBackWithItsFramesAndTiming) {
    const auto frames = ThreeFrames();
    const std::string source = Animation(9, 7, frames, true, {100, 250, 40}, 3);
    const std::string saved = SaveSequence(Webp(), source, 3, IFH_SAVE_LOSSLESS);
    ASSERT_NO_FATAL_FAILURE(ExpectFrames(saved, frames, {100, 250, 40}, 3));
    // libwebp's own tools and ImageMagick read the file the same way.
    pxltest::TempDir dir;
    const auto file = dir / "anim.webp";
    pxltest::WriteFile(file, saved);
    if (pxltest::HaveTool("/usr/bin/webpmux")) {
        std::string info;
        ASSERT_EQ(pxltest::RunChild({"/usr/bin/webpmux", "-info", file.string()}, {}, &info), 0);
        EXPECT_NE(info.find("Number of frames: 3"), std::string::npos) << info;
        EXPECT_NE(info.find("Loop Count : 3"), std::string::npos) << info;
    }
    // ImageMagick reports delays in hundredths of a second, so 100, 250 and 40 ms read as 10, 25
    // and 4. The 9 after each is the frame's width.
    if (pxltest::HaveTool("/usr/bin/identify")) EXPECT_EQ(pxltest::Identify("%T %w,", file), "10 9,25 9,4 9,");

    // Lossy frames come close, with the same timing.
    const std::string lossy = SaveSequence(Webp(), source, 3, 0);
    for (USHORT i = 0; i < 3; ++i) {
        Bitmap a, b;
        ASSERT_EQ(LoadBytes(source, &a, 0, i), 0u);
        ASSERT_EQ(LoadBytes(lossy, &b, 0, i), 0u);
        Pixels pa, pb;
        ASSERT_TRUE(pxltest::ReadPixels(a.get(), &pa) && pxltest::ReadPixels(b.get(), &pb));
        EXPECT_GT(pxltest::Psnr(pa, pb, true), 30.0) << i;
        EXPECT_EQ(pxltest::BitmapFrame(b.get())->ulDelayMs, pxltest::BitmapFrame(a.get())->ulDelayMs);
    }
}

// libwebp's encoder merges a frame that repeats the one before it; every image saved is still a
// frame of the file, with its own duration, lossless or lossy.
TEST_F(WebpEnv, RepeatedFramesStayFramesOfTheirOwn) {
    const auto three = ThreeFrames();
    // Each picture stands twice in a row with different durations. A merged pair would show as a
    // lower count, or as one frame lasting 100 + 50 = 150 ms.
    const std::vector<std::vector<uint32_t>> frames = {three[0], three[0], three[1], three[1], three[2], three[2]};
    const std::vector<int> delays = {100, 50, 70, 30, 40, 20};
    const std::string source = Animation(9, 7, frames, true, delays, 0);
    std::vector<ULONG> want(delays.begin(), delays.end());
    pxltest::TempDir dir;
    for (const ULONG flags : {ULONG{IFH_SAVE_LOSSLESS}, ULONG{0}}) {
        SCOPED_TRACE(flags ? "lossless" : "lossy");
        Stream out = Stream::Growable();
        for (USHORT i = 0; i < frames.size(); ++i) {
            // Splits each ARGB value into the bytes blue, green, red, alpha. Nine pels of four
            // bytes make 36 bytes a row, so no padding is needed.
            Bitmap frame = pxltest::MakeBitmap(9, 7, 32, [&] {
                std::vector<uint8_t> rows;
                for (uint32_t v : frames[i]) rows.insert(rows.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
                return rows;
            }());
            // The duration is attached to the bitmap before the save, which takes it from there.
            ASSERT_TRUE(pxltest::SetBitmapFrame(frame.get(), want[i], GPI_DISPOSE_NONE, 0));
            const ULONG more = i + 1 < frames.size() ? ULONG{IFH_SAVE_MORE} : 0;
            ASSERT_EQ(Webp().Save(out.get(), frame.get(), 0, flags | more), 0u);
        }
        const std::string saved = out.Contents();
        if (flags) {
            ASSERT_NO_FATAL_FAILURE(ExpectFrames(saved, frames, want, 0));
        } else {
            // Lossy pels differ a little from the source, so only the number of frames is checked
            // here; their durations are checked below where ImageMagick is installed.
            Stream s = Stream::Memory(saved);
            ULONG count = 0;
            ASSERT_EQ(Webp().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), 0u);
            EXPECT_EQ(count, frames.size());
        }
        const auto file = dir / "repeats.webp";
        pxltest::WriteFile(file, saved);
        // Six delays in hundredths of a second, one for each image saved, in the order of
        // `delays`.
        if (pxltest::HaveTool("/usr/bin/identify")) EXPECT_EQ(pxltest::Identify("%T,", file), "10,5,7,3,4,2,");
    }
    // All alike: one picture shown six times is still six frames.
    Bitmap same = Picture(6, 4, 24);
    Pixels want0;
    ASSERT_TRUE(pxltest::ReadPixels(same.get(), &want0));
    Stream out = Stream::Growable();
    // The images 0 to 4 announce another one and image 5 ends the sequence. None has a duration
    // attached, so each should get the default that is checked below.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(Webp().Save(out.get(), same.get(), 0, IFH_SAVE_LOSSLESS | (i < 5 ? IFH_SAVE_MORE : 0)), 0u);
    const std::string saved = out.Contents();
    Stream s = Stream::Memory(saved);
    ULONG count = 0;
    ASSERT_EQ(Webp().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), 0u);
    EXPECT_EQ(count, 6u);
    for (USHORT i = 0; i < 6; ++i) {
        Bitmap bmp;
        // Forced to 24 bits, so that the depth matches the source picture whatever the file says
        // about alpha.
        ASSERT_EQ(LoadBytes(saved, &bmp, 24, i), 0u);
        Pixels px;
        ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &px));
        EXPECT_EQ(px.bgra, want0.bgra) << i;
        EXPECT_EQ(pxltest::BitmapFrame(bmp.get())->ulDelayMs, 100u) << "the default duration";
    }
}

// Walks through the ways a sequence can end and checks after each that the stream can be used
// again. The state of an unfinished sequence belongs to its stream, as the last part shows by
// interleaving two.
TEST_F(WebpEnv, SequencesEndWithTheirLastImageAnAbandonOrAFailure) {
    // `a` and `b` have the same size but different depths, and may share a sequence. `other` is
    // one pel narrower and may not.
    Bitmap a = Picture(6, 4, 24), b = Picture(6, 4, 32), other = Picture(5, 4, 24);
    // Abandoned: nothing is written, and the stream's next save starts afresh.
    Stream s = Stream::Growable();
    ASSERT_EQ(Webp().Save(s.get(), a.get(), 0, IFH_SAVE_MORE), 0u);
    ASSERT_EQ(Webp().Save(s.get(), b.get(), 0, IFH_SAVE_MORE), 0u);
    // Abandoning needs no bitmap, so the handle is 0. The empty contents afterwards show that
    // earlier images were held back and not written as they came.
    ASSERT_EQ(Webp().Save(s.get(), 0, 0, IFH_SAVE_ABANDON), 0u);
    EXPECT_EQ(s.Contents(), "");
    ASSERT_EQ(Webp().Save(s.get(), a.get(), 0, IFH_SAVE_LOSSLESS), 0u);
    Stream still = Stream::Memory(s.Contents());
    ULONG count = 0;
    ASSERT_EQ(Webp().Prop(still.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), 0u);
    EXPECT_EQ(count, 1u);
    // A frame of another size ends the sequence with a failure; the next call starts afresh.
    Stream t = Stream::Growable();
    ASSERT_EQ(Webp().Save(t.get(), a.get(), 0, IFH_SAVE_MORE), 0u);
    EXPECT_EQ(Webp().Save(t.get(), other.get(), 0, IFH_SAVE_MORE), APIRET(IFH_ERR_BAD_PARAM));
    // Had the failed sequence survived, this save would have joined it or failed again. The width
    // of 5 shows that the file holds the new picture and not the 6-pel one from before.
    ASSERT_EQ(Webp().Save(t.get(), other.get()), 0u);
    BITMAPINFOHEADER2 info;
    ASSERT_EQ(InfoBytes(t.Contents(), &info), 0u);
    EXPECT_EQ(info.cx, 5u);
    // Sequences on two streams at once stay apart.
    Stream u = Stream::Growable(), v = Stream::Growable();
    // The calls for the two streams alternate, and their pictures differ in size. If the handler
    // kept one sequence for both, the sizes would clash and a save would be refused.
    ASSERT_EQ(Webp().Save(u.get(), a.get(), 0, IFH_SAVE_MORE | IFH_SAVE_LOSSLESS), 0u);
    ASSERT_EQ(Webp().Save(v.get(), other.get(), 0, IFH_SAVE_MORE), 0u);
    ASSERT_EQ(Webp().Save(u.get(), b.get()), 0u);
    ASSERT_EQ(Webp().Save(v.get(), other.get()), 0u);
    for (const Stream *x : {&u, &v}) {
        Stream in = Stream::Memory(x->Contents());
        ASSERT_EQ(Webp().Prop(in.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), 0u);
        // Two images went into each stream, the second without IFH_SAVE_MORE, so each file must
        // hold just its own pair.
        EXPECT_EQ(count, 2u);
    }
}

}  // namespace
