// The WebP handler library, loaded as the library loads it, over real streams and bitmaps:
// libwebp's test vectors against the reference decoder's output (md5 sums of its PPM and PAM
// files, PAM references, or the reference decoder itself), animations written with
// libwebpmux, damaged and oversized files, and round trips through the handler's encoder.
#include "handler_harness.h"
#include "image_testing.h"
#include "md5.h"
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

const pxltest::HandlerLib &Webp() { return pxltest::BuiltHandler("pxlwebp.dll"); }

std::filesystem::path VectorDir() { return pxltest::CorpusDir("webp-test-data"); }

APIRET LoadBytes(std::string_view bytes, Bitmap *bmp, USHORT loadParam2 = 0, USHORT index = 0) {
    return Webp().LoadBytes(bytes, bmp, index, loadParam2);
}

APIRET InfoBytes(std::string_view bytes, BITMAPINFOHEADER2 *info) { return Webp().InfoBytes(bytes, info); }

// The reference decoder's file formats, from top-down BGRA pels.
std::string Ppm(const Pixels &px) {
    std::string out = "P6\n" + std::to_string(px.width) + " " + std::to_string(px.height) + "\n255\n";
    for (size_t i = 0; i < px.bgra.size(); i += 4) out += char(px.bgra[i + 2]), out += char(px.bgra[i + 1]), out += char(px.bgra[i]);
    return out;
}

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
    std::istringstream in(pxltest::ReadFile(VectorDir() / "libwebp_tests.md5"));
    std::string sum, name;
    while (in >> sum >> name) sums[name] = sum;
    return sums;
}

struct Vector {
    std::string file;
    std::string oracle;  // "md5", "pam:NAME" or "dwebp"
};

std::vector<Vector> Vectors() {
    std::vector<Vector> out;
    const auto dir = VectorDir();
    if (!dir.empty() && std::filesystem::is_directory(dir)) {
        const auto sums = Md5Sums();
        for (const std::string &n : pxltest::SortedFiles(dir, ".webp")) {
            const std::string stem = std::filesystem::path(n).stem().string();
            std::string oracle = "dwebp";
            if (sums.count(n + ".ppm") && sums.count(n + ".pam")) oracle = "md5";
            else if (n.rfind("lossless_vec_1_", 0) == 0) oracle = "pam:grid.pam";
            else if (n.rfind("lossless_vec_2_", 0) == 0) oracle = "pam:peak.pam";
            else if (std::filesystem::exists(dir / (stem + ".pam")))
                oracle = "pam:" + stem + ".pam";
            out.push_back({n, oracle});
        }
    }
    if (out.empty()) out.push_back({});
    return out;
}

void PrintTo(const Vector &v, std::ostream *os) { *os << v.file << " (" << v.oracle << ")"; }

std::string VectorName(const testing::TestParamInfo<Vector> &info) {
    return pxltest::TestNameOf(info.param.file);
}

class WebpVectors : public testing::TestWithParam<Vector> {};

TEST_P(WebpVectors, DecodeEqualsTheReferenceDecoder) {
    const Vector &v = GetParam();
    if (v.file.empty()) GTEST_SKIP() << "libwebp's test vectors not found beside the project (../shared/corpora)";
    ASSERT_EQ(Webp().loadError(), 0u);
    const std::string bytes = pxltest::ReadFile(VectorDir() / v.file);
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
        EXPECT_TRUE(Ppm(px32) == Ppm(px)) << "24 and 32 bits show the same colours";
    }
    const std::string pam = Pam(px32, true);

    if (v.oracle == "md5") {
        const auto sums = Md5Sums();
        EXPECT_EQ(pxltest::Md5Hex(Ppm(px)), sums.at(v.file + ".ppm"));
        EXPECT_EQ(pxltest::Md5Hex(pam), sums.at(v.file + ".pam"));
    } else if (v.oracle.rfind("pam:", 0) == 0) {
        EXPECT_TRUE(pam == pxltest::ReadFile(VectorDir() / v.oracle.substr(4))) << "pels differ from " << v.oracle;
    } else {
        if (!std::filesystem::exists("/usr/bin/dwebp")) GTEST_SKIP() << "the reference decoder (dwebp) is not installed";
        pxltest::TempDir dir;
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
                const unsigned a = px.bgra[i + 3];
                ASSERT_EQ(f.bgra[i + c], (px.bgra[i + c] * a + 255 * (255 - a) + 127) / 255) << "pel " << i / 4;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, WebpVectors, testing::ValuesIn(Vectors()), VectorName);

class WebpEnv : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Webp().loadError(), 0u) << pxltest::HandlerPath("pxlwebp.dll"); }
};

// ---- Description and properties ---------------------------------------------------------

TEST_F(WebpEnv, DescribesOneHandlerAndItsProperties) {
    std::vector<HandlerInfo> records;
    ASSERT_EQ(Webp().Describe(&records), 0u);
    ASSERT_EQ(records.size(), 1u);
    ASSERT_NO_FATAL_FAILURE(
        pxltest::ExpectRecord(records[0], "WebP", "WEBP", "RIFF", "load,info,save,prop,multi,alpha,multisave", "image/webp"));

    ULONG caps = 0;
    ASSERT_EQ(Webp().Prop(0, 1, IFH_PROP_CAPS, &caps, sizeof caps), 0u);
    EXPECT_EQ(caps, ULONG(IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_MULTI | IFH_CAP_ALPHA |
                          IFH_CAP_MULTISAVE));
    char text[1024] = {};
    ASSERT_EQ(Webp().Prop(0, 1, IFH_PROP_SAVE_OPTIONS, text, sizeof text), 0u);
    EXPECT_NE(std::string(text).find("lossless"), std::string::npos) << text;
    EXPECT_EQ(Webp().Prop(0, 1, 42, text, sizeof text), APIRET(IFH_ERR_BAD_PARAM));
}

TEST_F(WebpEnv, ExportsTheSixEntryPointsAndNothingElse) {
    if (!std::filesystem::exists("/usr/bin/nm")) GTEST_SKIP() << "nm (binutils) is not installed";
    std::set<std::string> names;
    ASSERT_EQ(pxltest::ExportedNames(pxltest::HandlerPath("pxlwebp.dll"), &names), 0);
    EXPECT_EQ(names, pxltest::HandlerEntryPoints());
}

// A small picture: a gradient with a band of varying alpha when `alpha`.
Bitmap Picture(uint32_t w, uint32_t h, uint32_t bits) {
    const size_t stride = GpiRowBytes(w, bits);
    std::vector<uint8_t> rows(stride * h, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t *p = &rows[y * stride + x * (bits / 8)];
            p[0] = uint8_t(x * 255 / w), p[1] = uint8_t(y * 255 / h), p[2] = uint8_t((x + y) * 2);
            if (bits == 32) p[3] = y < h / 2 ? 255 : uint8_t(x * 9);
        }
    return pxltest::MakeBitmap(w, h, bits, rows);
}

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
    std::vector<RGB2> table{RGB2{1, 2, 3, 0}};
    ASSERT_EQ(Webp().ColorTable(s.get(), &table), 0u);
    EXPECT_TRUE(table.empty());
    ULONG pos = 1;
    GsiQueryPos(s.get(), &pos);
    EXPECT_EQ(pos, 0u);
}

// ---- Animations: frames composed on their canvas -------------------------------------------

std::string Animation(int canvasW, int canvasH, const std::vector<std::vector<uint32_t>> &frames, bool lossless) {
    WebPAnimEncoderOptions opts;
    if (!WebPAnimEncoderOptionsInit(&opts)) return {};
    WebPAnimEncoder *enc = WebPAnimEncoderNew(canvasW, canvasH, &opts);
    if (!enc) return {};
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = lossless;
    config.quality = 100;
    int timestamp = 0;
    bool ok = true;
    for (const auto &argb : frames) {
        WebPPicture pic;
        WebPPictureInit(&pic);
        pic.use_argb = 1;
        pic.width = canvasW, pic.height = canvasH;
        ok = ok && WebPPictureAlloc(&pic);
        if (ok)
            for (int y = 0; y < canvasH; ++y)
                std::memcpy(pic.argb + size_t(y) * pic.argb_stride, &argb[size_t(y) * canvasW], 4 * size_t(canvasW));
        ok = ok && WebPAnimEncoderAdd(enc, &pic, timestamp, &config);
        WebPPictureFree(&pic);
        timestamp += 100;
    }
    ok = ok && WebPAnimEncoderAdd(enc, nullptr, timestamp, nullptr);
    WebPData data;
    WebPDataInit(&data);
    ok = ok && WebPAnimEncoderAssemble(enc, &data);
    std::string out = ok ? std::string(reinterpret_cast<const char *>(data.bytes), data.size) : std::string();
    WebPDataClear(&data);
    WebPAnimEncoderDelete(enc);
    return out;
}

TEST_F(WebpEnv, AnAnimationsFirstFrameLoadsOnItsCanvas) {
    const int w = 9, h = 7;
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
                if (c.bits == 32 && (e >> 24) == 0) {
                    EXPECT_EQ(p[3], 0) << x << "," << y;
                    continue;
                }
                // Lossy coding of a flat colour comes within a few steps of it.
                const int tolerance = c.lossless ? 0 : 8;
                EXPECT_NEAR(p[2], uint8_t(e >> 16), tolerance) << x << "," << y;
                EXPECT_NEAR(p[0], uint8_t(e), tolerance) << x << "," << y;
                if (c.bits == 32) {
                    EXPECT_EQ(p[3], uint8_t(e >> 24)) << x << "," << y;
                }
            }
        Stream s = Stream::Memory(bytes);
        ULONG count = 0;
        ASSERT_EQ(Webp().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), 0u);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(LoadBytes(bytes, &bmp, 0, 2), APIRET(IFH_ERR_BAD_PARAM)) << "beyond the last frame";
    }
}

// ---- Other formats, damage, oversized headers, parameters --------------------------------

TEST_F(WebpEnv, DeclinesWhatIsNotWebpAndLeavesTheStreamWhereItWas) {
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
        ASSERT_NO_FATAL_FAILURE(pxltest::ExpectDeclined(Webp(), std::string(10, 'w'), c.bytes, {}));
    }
}

TEST_F(WebpEnv, TruncatedFilesGiveAHandlerCodeAndNoBitmap) {
    if (VectorDir().empty()) GTEST_SKIP() << "libwebp's test vectors not found beside the project";
    for (const char *name : {"test.webp", "lossless1.webp", "lossy_alpha1.webp", "vp80-05-sharpness-1438.webp"}) {
        const std::string whole = pxltest::ReadFile(VectorDir() / name);
        pxltest::ExpectCutsRefused(Webp(), whole,
                                   {size_t(12), size_t(20), size_t(30), whole.size() / 4, whole.size() / 2,
                                    whole.size() - 8, whole.size() - 1},
                                   name);
    }
}

// An animation of two opaque 1x1 frames at the top left of a canvas of the given size (the
// canvas of a one-pel animation written by libwebp, widened in its VP8X header).
std::string OnePelOnCanvas(uint32_t w, uint32_t h) {
    std::string out = Animation(1, 1, {{0xFF00FF00u}, {0xFF0000FFu}}, true);
    if (out.size() < 30 || out.compare(12, 4, "VP8X") != 0) return {};
    for (int i = 0; i < 3; ++i) {
        out[24 + i] = char(((w - 1) >> (8 * i)) & 0xFF);
        out[27 + i] = char(((h - 1) >> (8 * i)) & 0xFF);
    }
    return out;
}

TEST_F(WebpEnv, CanvasesBeyondTheCapGiveInformationButNoLoad) {
    for (const auto &size : {std::pair<uint32_t, uint32_t>{20000, 20000}, {16777216, 200}}) {
        SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
        const std::string bytes = OnePelOnCanvas(size.first, size.second);
        ASSERT_FALSE(bytes.empty());
        pxltest::ExpectTooLargeToLoad(Webp(), bytes, size.first, size.second, {0});
    }
}

TEST_F(WebpEnv, ParametersOutsideTheirRangeAreRefused) {
    Bitmap src = Picture(4, 4, 24);
    Stream out = Stream::Growable();
    EXPECT_EQ(Webp().Save(out.get(), src.get(), 101), APIRET(IFH_ERR_BAD_PARAM));
    EXPECT_EQ(Webp().Save(out.get(), src.get(), 0, IFH_SAVE_INTERLACED), APIRET(IFH_ERR_BAD_PARAM));
    EXPECT_EQ(Webp().Save(out.get(), 777), APIRET(IFH_ERR_BITMAP));
    ASSERT_EQ(Webp().Save(out.get(), src.get()), 0u);
    const std::string bytes = out.Contents();
    Bitmap bmp;
    EXPECT_EQ(LoadBytes(bytes, &bmp, 16), APIRET(IFH_ERR_BAD_PARAM));
    EXPECT_EQ(LoadBytes(bytes, &bmp, 0, 1), APIRET(IFH_ERR_BAD_PARAM));
    Stream s = Stream::Memory(bytes);
    EXPECT_EQ(Webp().Info(s.get(), nullptr), APIRET(IFH_ERR_NULL_POINTER));
    auto load = Webp().Entry<PFN_IfhLoadImage>("IfhLoadImage");
    auto save = Webp().Entry<PFN_IfhSaveImage>("IfhSaveImage");
    ASSERT_TRUE(load && save);
    EXPECT_EQ(load(nullptr), APIRET(IFH_ERR_NULL_POINTER));
    EXPECT_EQ(save(nullptr), APIRET(IFH_ERR_NULL_POINTER));
}

// Damaged copies of valid files (bytes changed at random, some cut short; a fixed seed, so a
// failure repeats): every call ends with success or a handler code, never a crash.
TEST_F(WebpEnv, RandomlyDamagedFilesEndInSuccessOrAHandlerCode) {
    std::mt19937 rng(99);
    std::vector<std::string> seeds;
    if (!VectorDir().empty())
        for (const char *name : {"test.webp", "lossless1.webp", "lossy_alpha1.webp", "alpha_filter_2.webp"})
            seeds.push_back(pxltest::ReadFile(VectorDir() / name));
    std::vector<uint32_t> frame(6 * 5, 0x80FF8000u);
    seeds.push_back(Animation(6, 5, {frame, frame}, false));
    for (const std::string &seed : seeds) {
        ASSERT_FALSE(seed.empty());
        for (int round = 0; round < 80; ++round) {
            const std::string bytes = pxltest::Damaged(seed, rng, 8);
            SCOPED_TRACE("seed of " + std::to_string(seed.size()) + " bytes, round " + std::to_string(round));
            for (USHORT want : {USHORT(0), USHORT(24)}) {
                Bitmap bmp;
                const APIRET rc = LoadBytes(bytes, &bmp, want);
                ASSERT_TRUE(rc == 0 || pxltest::IsHandlerCode(rc) || rc == PXL_ERR_UNKNOWN_FORMAT) << std::hex << rc;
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
    const std::string bytes = std::string(100, 'W') + webp + std::string(77, '\0');
    Stream s = Stream::Memory(bytes);
    ASSERT_EQ(GsiSetPos(s.get(), 100, GSI_SEEK_BEGIN, nullptr), 0u);
    BITMAPINFOHEADER2 info;
    ASSERT_NO_FATAL_FAILURE(pxltest::ExpectInfoInPlace(Webp(), s, 100, &info));
    EXPECT_EQ(info.cBitCount, 32u);
    Pixels a, b;
    ASSERT_NO_FATAL_FAILURE(pxltest::LoadInsideAndAlone(Webp(), s, webp, 0, &a, &b));
    EXPECT_TRUE(a.bgra == b.bgra);
}

TEST_F(WebpEnv, SavedBitmapsLoadBackExactlyWhenLosslessAndCloseWhenLossy) {
    std::vector<RGB2> pal;
    for (int i = 0; i < 256; ++i) pal.push_back(RGB2{BYTE(i), BYTE(i * 5), BYTE(255 - i), 0});
    std::vector<uint8_t> indices(40 * 30);
    std::mt19937 rng(3);
    for (uint8_t &v : indices) v = uint8_t(rng());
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
        EXPECT_EQ(saved.find("VP8L") != std::string::npos, (c.flags & IFH_SAVE_LOSSLESS) != 0);
        Bitmap back;
        ASSERT_EQ(LoadBytes(saved, &back), 0u);
        EXPECT_EQ(back.Header().cBitCount, c.loadedBits);
        Pixels a, b;
        ASSERT_TRUE(pxltest::ReadPixels(c.bmp.get(), &a));
        ASSERT_TRUE(pxltest::ReadPixels(back.get(), &b));
        ASSERT_EQ(a.bgra.size(), b.bgra.size());
        if (c.minPsnr > 0) {
            // Lossy coding may drop the colour under transparent pels: only the opaque ones count.
            EXPECT_GT(pxltest::Psnr(a, b, c.loadedBits == 32), c.minPsnr);
        } else {
            EXPECT_EQ(Pam(a, c.loadedBits == 32), Pam(b, c.loadedBits == 32));
        }
        if (c.loadedBits == 32) {
            // Alpha is coded losslessly in both modes.
            for (size_t i = 3; i < a.bgra.size(); i += 4) ASSERT_EQ(a.bgra[i], b.bgra[i]) << "pel " << i / 4;
        }
    }
}

}  // namespace
