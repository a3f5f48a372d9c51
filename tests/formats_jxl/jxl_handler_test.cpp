// The JPEG XL handler library, loaded as the library loads it, over real streams and bitmaps:
// every conformance file in a table (loaded and compared with djxl's rendering, its frames and
// their durations as its test.json states), deep loads, metadata, damaged files, and round
// trips of every save mode.
#include "child_process.h"
#include "handler_harness.h"
#include "image_testing.h"
#include "metadata_testing.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pxltest::Bitmap;
using pxltest::Pixels;
using pxltest::Stream;

const pxltest::HandlerLib &Jxl() { return pxltest::BuiltHandler("pxljxl.dll"); }

// An empty path means the corpus is not installed; the tests that need it skip then.
fs::path Cases() { return pxltest::CorpusDir("jxl-conformance/testcases"); }

// What each conformance case gives. Every case of the folder is listed: a case missing here
// fails the table check below.
struct Case {
    const char *name;
    // A code other than NO_ERROR ends the case once the load has returned it, with no picture to
    // compare.
    APIRET rc;        // of the load at 32 bits
    // In decibels. The best of the available references has to reach it.
    double minPsnr;   // against djxl's rendering of the first frame; 0: not compared
};
const Case kCases[] = {
    {"alpha_nonpremultiplied", NO_ERROR, 40},
    // Premultiplied 16-bit alpha: djxl 0.7 cannot write it; libjxl decodes (unpremultiplied).
    {"alpha_premultiplied", NO_ERROR, 0},
    {"alpha_triangles", NO_ERROR, 40},
    {"animation_newtons_cradle", NO_ERROR, 40},
    {"animation_spline", NO_ERROR, 40},
    {"bench_oriented_brg", NO_ERROR, 40},
    {"bicycles", NO_ERROR, 40},
    {"blendmodes", NO_ERROR, 40},
    {"cmyk_layers", NO_ERROR, 0},
    {"delta_palette", NO_ERROR, 40},
    {"grayscale", NO_ERROR, 40},
    {"grayscale_jpeg", NO_ERROR, 40},
    // 32-bit float samples (clamped to 0..1 by the load): djxl 0.7 writes them only as PFM.
    {"lossless_pfm", NO_ERROR, 0},
    {"lz77_flower", NO_ERROR, 40},
    {"noise", NO_ERROR, 40},
    {"opsin_inverse", NO_ERROR, 40},
    {"patches", NO_ERROR, 40},
    {"patches_lossless", NO_ERROR, 40},
    {"spot", NO_ERROR, 40},
    {"sunset_logo", NO_ERROR, 40},
    {"upsampling", NO_ERROR, 40},
};

// The check runs one way, from the folder to the table: a new case without a row fails here, while
// a row without a folder is left to the parameterised test.
TEST(JxlCorpus, TheTableListsEveryCase) {
    if (Cases().empty()) GTEST_SKIP() << "corpora absent";
    std::set<std::string> listed;
    for (const Case &c : kCases) listed.insert(c.name);
    for (const auto &entry : fs::directory_iterator(Cases()))
        if (entry.is_directory()) EXPECT_TRUE(listed.count(entry.path().filename().string())) << entry.path();
}

// The durations (seconds) of the frames test.json lists.
std::vector<double> Durations(const fs::path &json) {
    std::vector<double> out;
    const std::string text = pxltest::ReadFile(json);
    // The text is searched, not parsed as JSON: every "duration" key followed by a number counts,
    // in file order, which is taken as the order of the frames.
    const std::regex re("\"duration\"\\s*:\\s*([0-9.eE+-]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back(std::stod((*it)[1]));
    return out;
}

// Reads the first frame of an image file through ImageMagick as 8-bit b, g, r, a. The size is
// asked for separately because raw output carries none.
bool ReadPng(const fs::path &file, Pixels *out) {
    const auto size = pxltest::RunProcess({"/usr/bin/identify", "-format", "%w %h\n", file.string() + "[0]"}, {.timeoutSeconds = 60});
    // When identify fails there are no two numbers to read, so this one test covers the tool's
    // failure as well.
    std::istringstream dims(size.out);
    if (!(dims >> out->width >> out->height)) return false;
    const auto r = pxltest::RunProcess({"/usr/bin/convert", file.string() + "[0]", "-depth", "8", "bgra:-"}, {.timeoutSeconds = 60});
    out->bgra.assign(r.out.begin(), r.out.end());
    // The byte count must match the size from the first call; a short output would otherwise be
    // compared past its end.
    return r.status == 0 && out->bgra.size() == size_t(out->width) * out->height * 4;
}

class JxlCases : public testing::TestWithParam<Case> {};

TEST_P(JxlCases, LoadsAsTheTableSays) {
    const Case &c = GetParam();
    if (Cases().empty()) GTEST_SKIP() << "corpora absent";
    const fs::path dir = Cases() / c.name;
    const std::string bytes = pxltest::ReadFile(dir / "input.jxl");
    Bitmap bmp;
    const APIRET rc = Jxl().LoadBytes(bytes, &bmp, 0, 32);
    ASSERT_EQ(rc, c.rc) << std::hex << rc;
    if (rc) return;
    Pixels ours;
    ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &ours));
    BITMAPINFOHEADER2 info{};
    // The header query runs on its own, with no load, and must give the same size as the picture,
    // including any turn the load applies.
    ASSERT_EQ(Jxl().InfoBytes(bytes, &info), NO_ERROR);
    EXPECT_EQ(info.cx, ours.width);
    EXPECT_EQ(info.cy, ours.height);

    // The frames and their durations.
    const std::vector<double> durations = Durations(dir / "test.json");
    Stream s = Stream::Memory(bytes);
    ULONG count = 0;
    ASSERT_EQ(Jxl().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), NO_ERROR);
    // A still picture lists no durations, so there is no number to hold the count against.
    if (!durations.empty()) EXPECT_EQ(count, durations.size());
    if (count > 1) {
        // The first and the last frame stand for the rest; with two frames these are 0 and 1.
        // Loading the last one makes the decoder pass over those before it.
        for (USHORT i : {USHORT(0), USHORT(count - 1)}) {
            Bitmap frame;
            ASSERT_EQ(Jxl().LoadBytes(bytes, &frame, i), NO_ERROR) << i;
            const auto timing = pxltest::BitmapFrame(frame.get());
            ASSERT_TRUE(timing) << i;
            // The table of durations is in seconds and the bitmap holds whole milliseconds, so 1
            // ms is allowed for rounding: 0.0333 s is 33.3 ms and 33 passes.
            if (i < durations.size()) EXPECT_NEAR(double(timing->ulDelayMs), durations[i] * 1000, 1.0) << i;
        }
    }
    Bitmap beyond;
    // Frames count from 0, so the count itself is the first index that must be refused.
    EXPECT_EQ(Jxl().LoadBytes(bytes, &beyond, USHORT(count)), IFH_ERR_BAD_PARAM);

    if (c.minPsnr == 0 || !fs::exists("/usr/bin/convert")) return;
    // The case's own expected rendering (ref.png, or the first frame of ref.apng / ref.gif)
    // and djxl's: the load agrees with one of them. Some references are in another colour
    // space than the pels libjxl gives (grey, noise, patches: djxl agrees), and Debian's djxl
    // 0.7 writes the 16-bit alpha cases wrongly (the reference agrees).
    pxltest::TempDir tmp;
    std::vector<fs::path> refs;
    for (const char *name : {"ref.png", "ref.apng", "ref.gif"})
        if (fs::exists(dir / name)) refs.push_back(dir / name);
    // djxl is an extra reference: when it is missing or cannot write the file, the case's own
    // pictures are left to compare with.
    if (fs::exists("/usr/bin/djxl") &&
        pxltest::RunProcess({"/usr/bin/djxl", (dir / "input.jxl").string(), (tmp / "djxl.png").string()},
                            {.discardOutput = true, .timeoutSeconds = 120})
                .status == 0)
        refs.push_back(tmp / "djxl.png");
    ASSERT_FALSE(refs.empty());
    // References that cannot be read or differ in size are passed over. If that happens to all of
    // them, this stays 0 and the check against the table's minimum fails, so the case cannot pass
    // without a comparison.
    double best = 0;
    for (const fs::path &file : refs) {
        Pixels ref;
        if (!ReadPng(file, &ref) || ref.width != ours.width || ref.height != ours.height) continue;
        // Pels that alpha hides hold whatever the encoder left there; only the shown ones count.
        best = std::max(best, pxltest::Psnr(ours, ref, true));
    }
    EXPECT_GE(best, c.minPsnr);
}

INSTANTIATE_TEST_SUITE_P(Conformance, JxlCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

std::string CaseBytes(const char *name) {
    return Cases().empty() ? std::string() : pxltest::ReadFile(Cases() / name / "input.jxl");
}
// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave only the helper and the test would run on.
#define NEED(bytes) \
    if ((bytes).empty()) GTEST_SKIP() << "corpora absent"

// A bare codestream and a container start with different bytes, so the handler describes itself
// with two records that share extension, type and capabilities. The container's signature begins
// with zeros and needs its length of 12 given.
TEST(JxlRecords, CodestreamAndContainer) {
    std::vector<HandlerInfo> records;
    ASSERT_EQ(Jxl().Describe(&records), NO_ERROR);
    ASSERT_EQ(records.size(), 2u);
    const std::string caps = "load,info,save,prop,multi,alpha";
    ASSERT_NO_FATAL_FAILURE(pxltest::ExpectRecord(records[0], "JPEG XL", "JXL", "\xFF\x0A", caps, "image/jxl"));
    ASSERT_NO_FATAL_FAILURE(pxltest::ExpectRecord(records[1], "JPEG XL Container", "JXL",
                                                  std::string_view("\0\0\0\x0CJXL \r\n\x87\n", 12), caps, "image/jxl"));
}

TEST(JxlDetection, ForeignDataIsDeclined) {
    // Near misses: a JPEG, which shares the first byte 0xFF; the container signature with its last
    // byte 0x0B in place of 0x0A; an AVIF box; half of the codestream signature; and no bytes at
    // all.
    const std::string cases[] = {
        std::string("\xFF\xD8\xFF\xE0", 4) + std::string(40, 'x'),
        std::string("\0\0\0\x0CJXL \r\n\x87\x0B", 12) + std::string(20, '\0'),
        std::string("\0\0\0\x18" "ftypavif", 12) + std::string(20, '\0'),
        std::string("\xFF", 1),
        std::string(),
    };
    for (const std::string &bytes : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes.substr(0, 12)));
        ASSERT_NO_FATAL_FAILURE(pxltest::ExpectDeclined(Jxl(), "abc", bytes, {.imageCount = true}));
    }
}

TEST(JxlLoad, TwelveBitAlphaAtSixtyFourBits) {
    const std::string bytes = CaseBytes("alpha_premultiplied");
    NEED(bytes);
    Bitmap deep, shallow;
    ASSERT_EQ(Jxl().LoadBytes(bytes, &deep, 0, 64), NO_ERROR);
    ASSERT_EQ(Jxl().LoadBytes(bytes, &shallow, 0, 32), NO_ERROR);
    EXPECT_EQ(deep.Header().cBitCount, 64);
    Pixels a, b;
    ASSERT_TRUE(pxltest::ReadPixels(deep.get(), &a));
    ASSERT_TRUE(pxltest::ReadPixels(shallow.get(), &b));
    EXPECT_EQ(a.bgra, b.bgra);  // the 32-bit load is the deep one rounded as the engine rounds
    PBYTE bits = nullptr;
    ULONG cb = 0;
    ASSERT_TRUE(GpiQueryBitmapPointer(deep.get(), &bits, &cb));
    size_t notWidened = 0;
    // An 8-bit value widened to 16 bits repeats its byte and so divides by 257: 0xABAB is 171 *
    // 257. Samples that do not divide hold detail beyond 8 bits.
    for (ULONG i = 0; i + 1 < cb; i += 2) notWidened += ((bits[i] | bits[i + 1] << 8) % 257) != 0;
    // cb / 2 is the number of samples, so more than a quarter of them must carry such detail.
    EXPECT_GT(notWidened, cb / 8);
    Stream s = Stream::Memory(bytes);
    const auto info = pxltest::FileInfoProp(Jxl(), s.get());
    ASSERT_TRUE(info);
    // The property tells the precision stored in the file, not the 16 bits a sample takes in the
    // loaded bitmap.
    EXPECT_EQ(info->ulBitsPerSample, 12u);
    EXPECT_EQ(info->fAlpha, 1u);
}

TEST(JxlLoad, TheHeaderOrientationIsApplied) {
    const std::string bytes = CaseBytes("bench_oriented_brg");
    NEED(bytes);
    Bitmap bmp;
    ASSERT_EQ(Jxl().LoadBytes(bytes, &bmp), NO_ERROR);
    Stream s = Stream::Memory(bytes);
    // The load has turned the picture already, so the property answers 1; with the header's own
    // value a caller would turn it a second time.
    EXPECT_EQ(pxltest::OrientationProp(Jxl(), s.get()).value_or(0), 1u);
    // The conformance reference is the picture as shown.
    Pixels ours, ref;
    ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &ours));
    ASSERT_TRUE(ReadPng(Cases() / "bench_oriented_brg" / "ref.png", &ref));
    // Only the sizes are compared here. The pels of this case are held against its references by
    // the parameterised test above.
    ASSERT_EQ(ref.width, ours.width);
    ASSERT_EQ(ref.height, ours.height);
}

TEST(JxlBadInput, CutsAndDamageGiveHandlerCodes) {
    const std::string bytes = CaseBytes("alpha_triangles");
    NEED(bytes);
    std::vector<size_t> cuts;
    // About thirty lengths spread over the file: 3000 bytes give steps of 100 and cuts at 2, 102
    // and so on up to 2902. For a file under 30 bytes the division gives 0, and max keeps the loop
    // moving.
    for (size_t c = 2; c < bytes.size(); c += std::max<size_t>(1, bytes.size() / 30)) cuts.push_back(c);
    ASSERT_NO_FATAL_FAILURE(pxltest::ExpectCutsRefused(Jxl(), bytes, cuts, "alpha_triangles"));
    // The fixed seed starts the generator in the same state each run, so a failure can be
    // repeated.
    std::mt19937 rng(23);
    for (int i = 0; i < 150; ++i) {
        const std::string damaged = pxltest::Damaged(bytes, rng, 8);
        Bitmap bmp;
        // Odd rounds ask for 64 bits and even ones leave the depth to the handler, so both ways
        // through the load meet damaged data.
        const APIRET rc = Jxl().LoadBytes(damaged, &bmp, 0, i % 2 ? 64 : 0);
        // Damage may miss everything that matters and still load, or hit the signature and make
        // the file a foreign one, so those two results are allowed beside the handler's own codes.
        EXPECT_TRUE(rc == NO_ERROR || pxltest::IsHandlerCode(rc) || rc == PXL_ERR_UNKNOWN_FORMAT) << std::hex << rc;
        // A bitmap comes back exactly when the load succeeds: no half-decoded picture after an
        // error, and no success without one.
        EXPECT_EQ(rc == NO_ERROR, bool(bmp));
    }
}

TEST(JxlBadInput, AHugeHeaderIsRefusedBeforeAllocation) {
    // A codestream header of 1 << 30 x 1 << 30 pels (SizeHeader: div8 = 0, 32-bit fields):
    // made by the encoder would take too long, so the header is written by hand.
    // Bits (LSB first): FF 0A, then small=0, ysize via u32 selector 3 (30 bits), xsize likewise.
    std::vector<bool> bits;
    // Appends the low n bits of v, lowest first, which is the order in which the format reads its
    // fields.
    auto put = [&](uint32_t v, int n) { for (int i = 0; i < n; ++i) bits.push_back((v >> i) & 1); };
    put(0, 1);                      // not small
    // The field holds the size less one, so a side of 1 << 30 is written as thirty 1 bits.
    put(3, 2), put((1u << 30) - 1, 30);  // ysize - 1
    put(0, 3);                      // ratio 0: xsize given
    put(3, 2), put((1u << 30) - 1, 30);  // xsize - 1
    put(1, 1);                      // all_default image metadata
    put(1, 1);                      // default transform
    std::string bytes("\xFF\x0A", 2);
    // Packs eight bits to a byte, the first into bit 0. The fields above come to 70 bits, so nine
    // bytes are made and the last has its two top bits zero.
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t b = 0;
        for (size_t k = 0; k < 8 && i + k < bits.size(); ++k) b |= uint8_t(bits[i + k]) << k;
        bytes += char(b);
    }
    bytes += std::string(64, '\0');
    BITMAPINFOHEADER2 info{};
    const APIRET infoRc = Jxl().InfoBytes(bytes, &info);
    // The header query may refuse such a size or report it, but if it succeeds the numbers must be
    // the true ones, not cut down to fit.
    if (infoRc == NO_ERROR) {
        EXPECT_EQ(info.cx, 1u << 30);
        EXPECT_EQ(info.cy, 1u << 30);
    }
    Bitmap bmp;
    const APIRET rc = Jxl().LoadBytes(bytes, &bmp);
    // 1 << 60 pels cannot be allocated. The handler may refuse the size itself or pass on the
    // decoder's refusal of the data; both count, as long as no bitmap comes back.
    EXPECT_TRUE(rc == IFH_ERR_TOO_LARGE || rc == IFH_ERR_CORRUPT) << std::hex << rc;
    EXPECT_FALSE(bmp);
}

Bitmap Picture(uint32_t w, uint32_t h, uint32_t bits) {
    std::vector<uint8_t> rows;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Ramps from 0 to 255 across, down and along the diagonal; in a width of 40, x = 20
            // gives 130. Both sides must be at least 2, because the divisors are the side less
            // one.
            rows.push_back(uint8_t(x * 255 / (w - 1)));
            rows.push_back(uint8_t(y * 255 / (h - 1)));
            rows.push_back(uint8_t((x + y) * 255 / (w + h - 2)));
            // With alpha, the first third of the rows is half transparent and the rest opaque:
            // rows 0 to 7 of 24.
            if (bits == 32) rows.push_back(y < h / 3 ? 128 : 255);
        }
    return pxltest::MakeBitmap(w, h, bits, rows);
}

Bitmap DeepPicture(uint32_t w, uint32_t h, uint32_t bits) {
    BITMAPINFOHEADER2 bih{};
    bih.cbFix = sizeof bih, bih.cx = w, bih.cy = h, bih.cPlanes = 1, bih.cBitCount = USHORT(bits);
    PBYTE p = nullptr;
    // The bitmap is made first and its pels are then written through the pointer p, with no second
    // buffer for the rows.
    Bitmap bmp(GpiCreateBitmapInPlace(&bih, nullptr, &p));
    const ULONG stride = GpiRowBytes(w, bits);
    // Samples to a pel: 3 at 48 bits, 4 at 64.
    const uint32_t n = bits / 16;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < n; ++c) {
                // The odd factors give low bytes that vary from pel to pel, so a path through 8
                // bits would show. At 40 x 24 the largest colour value is 51902, which does not
                // wrap, and alpha runs from 30000 to 30273, never fully clear or opaque.
                const uint16_t v = c == 3 ? uint16_t(30000 + x * 7) : uint16_t(x * 997 + y * 131 + c * 5003);
                // Samples are stored low byte first, and rows start at multiples of the stride,
                // which may include padding.
                p[y * stride + (x * n + c) * 2] = uint8_t(v), p[y * stride + (x * n + c) * 2 + 1] = uint8_t(v >> 8);
            }
    return bmp;
}

struct SaveCase {
    const char *name;
    USHORT quality;
    ULONG flags;
    uint32_t bits;
    double minPsnr;  // 99: every byte of the pels
};
class JxlSave : public testing::TestWithParam<SaveCase> {};

TEST_P(JxlSave, RoundTrip) {
    const SaveCase &c = GetParam();
    Bitmap src = c.bits >= 48 ? DeepPicture(40, 24, c.bits) : Picture(40, 24, c.bits);
    ASSERT_TRUE(src);
    Stream out = Stream::Growable();
    ASSERT_EQ(Jxl().Save(out.get(), src.get(), c.quality, c.flags), NO_ERROR);
    const std::string file = out.Contents();
    ASSERT_GE(file.size(), 12u);
    // 16-bit samples need the codestream level that only the container can state.
    if (c.bits >= 48) EXPECT_EQ(file.substr(0, 12), std::string("\0\0\0\x0CJXL \r\n\x87\n", 12));
    else EXPECT_EQ(file.substr(0, 2), "\xFF\x0A");
    Bitmap back;
    // Loading at the source's own depth gives both bitmaps the same layout, which the byte
    // comparison below relies on.
    ASSERT_EQ(Jxl().LoadBytes(file, &back, 0, USHORT(c.bits)), NO_ERROR);
    if (c.minPsnr >= 99) {
        PBYTE a = nullptr, b = nullptr;
        ULONG na = 0, nb = 0;
        ASSERT_TRUE(GpiQueryBitmapPointer(src.get(), &a, &na));
        ASSERT_TRUE(GpiQueryBitmapPointer(back.get(), &b, &nb));
        // The sizes must match before the bytes are compared. At a width of 40 rows padded to four
        // bytes have no padding at these depths (24 bits: 120 bytes, 48 bits: 240), so the buffers
        // hold nothing but pels.
        ASSERT_EQ(na, nb);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(a), na), std::string(reinterpret_cast<char *>(b), nb));
    } else {
        Pixels a, b;
        ASSERT_TRUE(pxltest::ReadPixels(src.get(), &a));
        ASSERT_TRUE(pxltest::ReadPixels(back.get(), &b));
        EXPECT_GE(pxltest::Psnr(a, b), c.minPsnr);
    }
    if (fs::exists("/usr/bin/djxl")) {
        pxltest::TempDir tmp;
        pxltest::WriteFile(tmp / "a.jxl", file);
        // A second decoder has to accept the file too; a mistake shared by this handler's save and
        // load would pass the round trip above.
        EXPECT_EQ(pxltest::RunProcess({"/usr/bin/djxl", (tmp / "a.jxl").string(), (tmp / "a.png").string()},
                                      {.discardOutput = true, .timeoutSeconds = 60})
                      .status,
                  0);
    }
}

// Quality 0 is not the lowest one: its limit of 34 dB lies above the 28 dB asked of quality 50.
// The lossless modes are told by their flag and compared byte for byte at each of the four depths.
INSTANTIATE_TEST_SUITE_P(Modes, JxlSave,
                         testing::Values(SaveCase{"LossyDefault", 0, 0, 24, 34}, SaveCase{"LossyQuality50", 50, 0, 24, 28},
                                         SaveCase{"LossyAlpha", 0, 0, 32, 30},
                                         SaveCase{"Lossless24", 0, IFH_SAVE_LOSSLESS, 24, 99},
                                         SaveCase{"Lossless32", 0, IFH_SAVE_LOSSLESS, 32, 99},
                                         SaveCase{"Lossless48", 0, IFH_SAVE_LOSSLESS, 48, 99},
                                         SaveCase{"Lossless64", 0, IFH_SAVE_LOSSLESS, 64, 99}),
                         [](const testing::TestParamInfo<SaveCase> &i) { return std::string(i.param.name); });

TEST(JxlSaveOptions, RefusedParameters) {
    Bitmap src = Picture(8, 8, 24);
    // Two kinds of refusal: a quality above 100 and IFH_SAVE_RLE are bad parameters, while
    // IFH_SAVE_MORE is answered as unsupported. A new stream for each case keeps one save's output
    // from reaching the next.
    for (const auto &[quality, flags, want] : std::vector<std::tuple<USHORT, ULONG, APIRET>>{
             {101, 0, IFH_ERR_BAD_PARAM}, {0, IFH_SAVE_RLE, IFH_ERR_BAD_PARAM}, {0, IFH_SAVE_MORE, IFH_ERR_UNSUPPORTED}}) {
        Stream out = Stream::Growable();
        EXPECT_EQ(Jxl().Save(out.get(), src.get(), quality, flags), want) << quality << " " << flags;
    }
}

TEST(JxlSave, MetadataAndOrientationTravel) {
    Bitmap src = Picture(32, 16, 24);
    const std::string icc = pxltest::IccProfile("test3.icc", 3144);
    const std::string exif = pxltest::ExifBlock(1);
    const std::string xmp = pxltest::XmpPacket("jxl test");
    ASSERT_TRUE(pxltest::SetBitmapMeta(src.get(), GPI_META_ICC, icc));
    ASSERT_TRUE(pxltest::SetBitmapMeta(src.get(), GPI_META_EXIF, exif));
    ASSERT_TRUE(pxltest::SetBitmapMeta(src.get(), GPI_META_XMP, xmp));
    // Set against the EXIF block on purpose of the check: the block says 1, the bitmap 6. The load
    // below has to follow the 6.
    ASSERT_TRUE(pxltest::SetBitmapMeta(src.get(), GPI_META_ORIENTATION, std::string(1, char(6))));
    Stream out = Stream::Growable();
    ASSERT_EQ(Jxl().Save(out.get(), src.get(), 0, IFH_SAVE_LOSSLESS), NO_ERROR);
    const std::string file = out.Contents();
    EXPECT_EQ(file.substr(0, 12), std::string("\0\0\0\x0CJXL \r\n\x87\n", 12));  // boxes: a container
    Bitmap back;
    ASSERT_EQ(Jxl().LoadBytes(file, &back), NO_ERROR);
    EXPECT_EQ(back.Header().cx, 16u);  // orientation 6 applied by the load
    EXPECT_EQ(back.Header().cy, 32u);
    EXPECT_EQ(pxltest::BitmapMeta(back.get(), GPI_META_ICC), icc);
    // The block comes back with its 1 unchanged. That also fits the loaded picture, which has been
    // turned upright already.
    EXPECT_EQ(pxltest::BitmapMeta(back.get(), GPI_META_EXIF), exif);
    EXPECT_EQ(pxltest::BitmapMeta(back.get(), GPI_META_XMP), xmp);
    Stream s = Stream::Memory(file);
    EXPECT_EQ(pxltest::BlobProp(Jxl(), s.get(), IFH_PROP_XMP).value_or("?"), xmp);
    BITMAPINFOHEADER2 info{};
    ASSERT_EQ(Jxl().InfoBytes(file, &info), NO_ERROR);
    // The header query gives the size after the turn, 16 wide, as the load does.
    EXPECT_EQ(info.cx, 16u);
    Stream stripped = Stream::Growable();
    ASSERT_EQ(Jxl().Save(stripped.get(), src.get(), 0, IFH_SAVE_STRIP), NO_ERROR);
    // With nothing left to put in boxes, and 8-bit samples, the file is a bare codestream again.
    EXPECT_EQ(stripped.Contents().substr(0, 2), "\xFF\x0A");
    Bitmap bare;
    ASSERT_EQ(Jxl().LoadBytes(stripped.Contents(), &bare), NO_ERROR);
    EXPECT_EQ(pxltest::BitmapMeta(bare.get(), GPI_META_XMP), "");
    // Stripping drops the orientation along with the rest: the picture loads 32 wide, as its pels
    // lie in the source, with no turn applied.
    EXPECT_EQ(bare.Header().cx, 32u);
}

}  // namespace
