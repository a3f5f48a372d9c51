// The bitmap suite (corpora/bmpsuite) read in place: every file against its reference
// rendering, refusals of the bad files, info and colour tables against the loads, truncation and
// damage anywhere in real files, and the bitmap array.
//
// Comparison rules. References are PNGs decoded with libpng to 8-bit RGBA; the handler's pels
// are read back as 32-bit BGRA through the engine (opaque for bitmaps without alpha). Alpha
// is compared as the references store it: unassociated, so colour and alpha are compared as
// they are, pel by pel, except that the references drop the colour of fully transparent pels
// (alpha 0 in both: only alpha is compared there). Where the file's samples are finer than
// 8 bits (16-bit references, 10- and 11-bit bit fields) the suite rounded the reference from
// the same picture independently of the file, so a sample may differ by 1. Pels that RLE
// deltas or early end codes skip are palette entry 0 (the "-0" references). The reference of
// the embedded JPEG is the suite's JPEG file, decoded here with libjpeg.
#include "bmp_fixtures.h"
#include "reference_jpeg.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

namespace bmptest {
namespace {

namespace fs = std::filesystem;
using pxltest::Bitmap;
using pxltest::Pixels;
using pxltest::Stream;

enum class Expect {
    kMatch,    // loads, and its pels equal the reference
    kLoads,    // loads; no reference applies (see the note)
    kRefused,  // refused with `code`
};

struct SuiteCase {
    const char *file;       // under bmpsuite/
    Expect expect;
    const char *reference;  // under bmpsuite/reference-png/, for kMatch
    APIRET code = 0;        // for kRefused
    uint32_t bits = 0;      // the natural bit count of the load, when it is loaded
    bool fineSamples = false;  // samples of more than 8 bits against an 8-bit reference
    // An embedded JPEG against the suite's own JPEG decoded with libjpeg's defaults: the
    // largest difference of a sample allowed (decoders may round the transform differently).
    int lossy = 0;
};

void PrintTo(const SuiteCase &c, std::ostream *os) { *os << c.file; }

constexpr int kJpegTolerance = 0;

const SuiteCase kSuite[] = {
    // Good files: all must load and match.
    {"g/pal1.bmp", Expect::kMatch, "pal1.png", 0, 1},
    {"g/pal1bg.bmp", Expect::kMatch, "pal1bg.png", 0, 1},
    {"g/pal1wb.bmp", Expect::kMatch, "pal1.png", 0, 1},
    {"g/pal4.bmp", Expect::kMatch, "pal4.png", 0, 4},
    {"g/pal4gs.bmp", Expect::kMatch, "pal4gs.png", 0, 4},
    {"g/pal4rle.bmp", Expect::kMatch, "pal4.png", 0, 4},
    {"g/pal8-0.bmp", Expect::kMatch, "pal8.png", 0, 8},
    {"g/pal8.bmp", Expect::kMatch, "pal8.png", 0, 8},
    {"g/pal8gs.bmp", Expect::kMatch, "pal8gs.png", 0, 8},
    {"g/pal8nonsquare.bmp", Expect::kMatch, "pal8nonsquare-e.png", 0, 8},
    {"g/pal8os2.bmp", Expect::kMatch, "pal8.png", 0, 8},
    {"g/pal8rle.bmp", Expect::kMatch, "pal8.png", 0, 8},
    {"g/pal8topdown.bmp", Expect::kMatch, "pal8.png", 0, 8},
    {"g/pal8v4.bmp", Expect::kMatch, "pal8.png", 0, 8},
    {"g/pal8v5.bmp", Expect::kMatch, "pal8.png", 0, 8},
    {"g/pal8w124.bmp", Expect::kMatch, "pal8w124.png", 0, 8},
    {"g/pal8w125.bmp", Expect::kMatch, "pal8w125.png", 0, 8},
    {"g/pal8w126.bmp", Expect::kMatch, "pal8w126.png", 0, 8},
    {"g/rgb16-565.bmp", Expect::kMatch, "rgb16-565.png", 0, 24},
    {"g/rgb16-565pal.bmp", Expect::kMatch, "rgb16-565.png", 0, 24},
    {"g/rgb16.bmp", Expect::kMatch, "rgb16.png", 0, 24},
    {"g/rgb16bfdef.bmp", Expect::kMatch, "rgb16.png", 0, 24},
    {"g/rgb24.bmp", Expect::kMatch, "rgb24.png", 0, 24},
    {"g/rgb24pal.bmp", Expect::kMatch, "rgb24.png", 0, 24},
    {"g/rgb32.bmp", Expect::kMatch, "rgb24.png", 0, 24},
    {"g/rgb32bf.bmp", Expect::kMatch, "rgb24.png", 0, 24},
    {"g/rgb32bfdef.bmp", Expect::kMatch, "rgb24.png", 0, 24},

    // The OS/2 variants among the questionable files: all must load and match.
    {"q/pal8os2-hs.bmp", Expect::kMatch, "pal8.png", 0, 8},
    {"q/pal8os2-sz.bmp", Expect::kMatch, "pal8.png", 0, 8},
    {"q/pal8os2sp.bmp", Expect::kMatch, "pal8.png", 0, 8},
    {"q/pal8os2v2.bmp", Expect::kMatch, "pal8.png", 0, 8},
    {"q/pal8os2v2-16.bmp", Expect::kMatch, "pal8.png", 0, 8},
    {"q/pal8os2v2-sz.bmp", Expect::kMatch, "pal8.png", 0, 8},
    {"q/pal8os2v2-40sz.bmp", Expect::kMatch, "pal8.png", 0, 8},
    {"q/rgb24rle24.bmp", Expect::kMatch, "pal8.png", 0, 24},
    {"q/pal1huffmsb.bmp", Expect::kMatch, "pal1.png", 0, 1},

    // Other questionable files.
    {"q/pal1p1.bmp", Expect::kMatch, "pal1p1.png", 0, 1},
    {"q/pal2.bmp", Expect::kMatch, "pal2.png", 0, 4},
    {"q/pal2color.bmp", Expect::kMatch, "pal2color.png", 0, 4},
    {"q/pal4rlecut.bmp", Expect::kMatch, "pal4rlecut-0.png", 0, 4},
    {"q/pal4rletrns.bmp", Expect::kMatch, "pal4rletrns-0.png", 0, 4},
    {"q/pal8offs.bmp", Expect::kMatch, "pal8.png", 0, 8},
    {"q/pal8oversizepal.bmp", Expect::kMatch, "pal8.png", 0, 8},
    {"q/pal8rlecut.bmp", Expect::kMatch, "pal8rlecut-0.png", 0, 8},
    {"q/pal8rletrns.bmp", Expect::kMatch, "pal8rletrns-0.png", 0, 8},
    {"q/rgb16-231.bmp", Expect::kMatch, "rgb16-231.png", 0, 24},
    {"q/rgb16-3103.bmp", Expect::kMatch, "rgb16-3103.png", 0, 24},
    {"q/rgb16faketrns.bmp", Expect::kMatch, "rgb16.png", 0, 24},  // no alpha mask: no alpha
    // Embedded images; the JPEG's reference is the suite's JPEG rendering of rgb24.png.
    {"q/rgb24jpeg.bmp", Expect::kMatch, "rgb24.jpg", 0, 24, false, kJpegTolerance},
    {"q/rgb24largepal.bmp", Expect::kMatch, "rgb24.png", 0, 24},
    {"q/rgb24lprof.bmp", Expect::kMatch, "rgb24.png", 0, 24},
    {"q/rgb24png.bmp", Expect::kMatch, "rgb24.png", 0, 24},
    {"q/rgb24prof.bmp", Expect::kMatch, "rgb24.png", 0, 24},
    // Colour profiles are not applied: this one swaps red and green only through its profile.
    {"q/rgb24prof2.bmp", Expect::kLoads, nullptr, 0, 24},
    {"q/rgb32-111110.bmp", Expect::kMatch, "rgb24.png", 0, 24, true},
    {"q/rgb32-7187.bmp", Expect::kMatch, "rgb32-7187.png", 0, 24},
    {"q/rgb32-xbgr.bmp", Expect::kMatch, "rgb24.png", 0, 24},
    {"q/rgb32fakealpha.bmp", Expect::kMatch, "rgb24.png", 0, 24},  // no alpha mask: no alpha
    {"q/rgb32h52.bmp", Expect::kMatch, "rgb24.png", 0, 24},
    {"q/rgba16-1924.bmp", Expect::kMatch, "rgba16-1924.png", 0, 32},
    {"q/rgba16-4444.bmp", Expect::kMatch, "rgba16-4444.png", 0, 32},
    {"q/rgba16-5551.bmp", Expect::kMatch, "rgba16-5551.png", 0, 32},
    {"q/rgba32-1.bmp", Expect::kMatch, "rgba32.png", 0, 32},
    {"q/rgba32-1010102.bmp", Expect::kMatch, "rgba32-1010102.png", 0, 32, true},
    {"q/rgba32-2.bmp", Expect::kMatch, "rgba32.png", 0, 32},
    {"q/rgba32-61754.bmp", Expect::kMatch, "rgba32-61754.png", 0, 32},
    {"q/rgba32-81284.bmp", Expect::kMatch, "rgba32-81284.png", 0, 32},
    {"q/rgba32abf.bmp", Expect::kMatch, "rgba32.png", 0, 32},
    {"q/rgba32h56.bmp", Expect::kMatch, "rgba32.png", 0, 32},
    {"q/rgba64.bmp", Expect::kRefused, nullptr, IFH_ERR_UNSUPPORTED},

    // Bad files: refused, except where the fault is in a field a reader need not believe.
    {"b/badbitcount.bmp", Expect::kRefused, nullptr, IFH_ERR_CORRUPT},
    {"b/badbitssize.bmp", Expect::kLoads, nullptr, 0, 1},  // the data size is only a hint
    {"b/baddens1.bmp", Expect::kLoads, nullptr, 0, 1},     // densities are not used
    {"b/baddens2.bmp", Expect::kLoads, nullptr, 0, 1},
    {"b/badfilesize.bmp", Expect::kLoads, nullptr, 0, 1},  // the file size is not used
    {"b/badheadersize.bmp", Expect::kRefused, nullptr, IFH_ERR_CORRUPT},
    {"b/badpalettesize.bmp", Expect::kRefused, nullptr, IFH_ERR_CORRUPT},
    {"b/badplanes.bmp", Expect::kRefused, nullptr, IFH_ERR_CORRUPT},
    {"b/badrle.bmp", Expect::kRefused, nullptr, IFH_ERR_CORRUPT},
    {"b/badrle4.bmp", Expect::kRefused, nullptr, IFH_ERR_CORRUPT},
    {"b/badrle4bis.bmp", Expect::kRefused, nullptr, IFH_ERR_CORRUPT},
    {"b/badrle4ter.bmp", Expect::kRefused, nullptr, IFH_ERR_CORRUPT},
    {"b/badrlebis.bmp", Expect::kRefused, nullptr, IFH_ERR_CORRUPT},
    {"b/badrleter.bmp", Expect::kRefused, nullptr, IFH_ERR_CORRUPT},
    {"b/badwidth.bmp", Expect::kRefused, nullptr, IFH_ERR_CORRUPT},
    // Indices beyond the colour table show the engine's black entries.
    {"b/pal8badindex.bmp", Expect::kLoads, nullptr, 0, 8},
    {"b/reallybig.bmp", Expect::kRefused, nullptr, IFH_ERR_TOO_LARGE},
    // A channel without bits reads as 0, which is what the reference shows.
    {"b/rgb16-880.bmp", Expect::kMatch, "rgb16-880.png", 0, 24},
    {"b/rletopdown.bmp", Expect::kRefused, nullptr, IFH_ERR_CORRUPT},
    {"b/shortfile.bmp", Expect::kRefused, nullptr, IFH_ERR_TRUNCATED},

    // A bitmap array of one entry.
    {"x/ba-bm.bmp", Expect::kMatch, "pal8.png", 0, 8},
};

std::optional<fs::path> SuiteDir() {
    const auto corpora = pxltest::CorporaDir();
    if (!corpora || !fs::is_directory(*corpora / "bmpsuite")) return std::nullopt;
    return *corpora / "bmpsuite";
}

#define SKIP_WITHOUT_SUITE(dir)                                                       \
    const auto dir = SuiteDir();                                                      \
    if (!dir) GTEST_SKIP() << "corpora/bmpsuite is absent beside the project"

::testing::AssertionResult MatchesReference(const Pixels &got, const Rgba &ref, const SuiteCase &file) {
    if (got.width != ref.width || got.height != ref.height)
        return ::testing::AssertionFailure() << "size " << got.width << "x" << got.height
                                             << ", reference " << ref.width << "x" << ref.height;
    const int tolerance = std::max(ref.sixteenBit || file.fineSamples ? 1 : 0, file.lossy);
    for (uint32_t y = 0; y < got.height; ++y)
        for (uint32_t x = 0; x < got.width; ++x) {
            const uint8_t *p = got.At(x, y);  // BGRA
            const uint8_t *r = ref.At(x, y);  // RGBA
            const int d[4] = {p[2] - r[0], p[1] - r[1], p[0] - r[2], p[3] - r[3]};
            const int first = p[3] == 0 && r[3] == 0 ? 3 : 0;  // invisible: alpha alone
            for (int c = first; c < 4; ++c)
                if (std::abs(d[c]) > tolerance)
                    return ::testing::AssertionFailure()
                           << "pel (" << x << "," << y << ") RGBA " << int(p[2]) << ","
                           << int(p[1]) << "," << int(p[0]) << "," << int(p[3]) << ", reference "
                           << int(r[0]) << "," << int(r[1]) << "," << int(r[2]) << "," << int(r[3]);
        }
    return ::testing::AssertionSuccess();
}

class BmpSuite : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(BmpSuite, LoadsAsExpected) {
    SKIP_WITHOUT_SUITE(dir);
    const SuiteCase &c = GetParam();
    Loaded got = LoadFile(*dir / c.file);
    if (c.expect == Expect::kRefused) {
        EXPECT_EQ(got.rc, c.code);
        EXPECT_FALSE(got.bitmap);
        return;
    }
    ASSERT_EQ(got.rc, NO_ERROR);
    EXPECT_EQ(got.bitmap.Header().cBitCount, c.bits);
    EXPECT_EQ(got.bitmap.Header().ulCompression, ULONG(BCA_UNCOMP));
    if (c.expect == Expect::kMatch) {
        Rgba ref;
        const fs::path reference = *dir / "reference-png" / c.reference;
        ASSERT_TRUE(reference.extension() == ".jpg" ? DecodeJpeg(reference, &ref)
                                                    : DecodePng(reference, &ref))
            << c.reference;
        EXPECT_TRUE(MatchesReference(got.pixels, ref, c));
    }
}

// The header alone gives what the load gives: size, bit count, colours; the colour table
// is the bitmap's. Refused files are refused by the info query too, with the same code,
// unless the fault lies only in the pels.
TEST_P(BmpSuite, InfoAndColourTableAgreeWithTheLoad) {
    SKIP_WITHOUT_SUITE(dir);
    const SuiteCase &c = GetParam();
    const Stream s = Stream::File(*dir / c.file);
    BITMAPINFOHEADER2 info{};
    info.cbFix = sizeof info;
    const APIRET rc = Lib().Info(s.get(), &info);
    std::vector<RGB2> table;
    const APIRET tableRc = Lib().ColorTable(s.get(), &table);
    ULONG pos = 1;
    ASSERT_EQ(GsiQueryPos(s.get(), &pos), NO_ERROR);
    EXPECT_EQ(pos, 0u) << "the queries leave the stream where the image begins";
    if (c.expect == Expect::kRefused) {
        // Faults in the pels (RLE runs, the data's end) show only when they are decoded.
        if (rc != NO_ERROR) {
            EXPECT_EQ(rc, c.code);
        }
        return;
    }
    ASSERT_EQ(rc, NO_ERROR);
    ASSERT_EQ(tableRc, NO_ERROR);
    Loaded got = LoadFile(*dir / c.file);
    ASSERT_EQ(got.rc, NO_ERROR);
    const BITMAPINFOHEADER2 h = got.bitmap.Header();
    EXPECT_EQ(info.cx, h.cx);
    EXPECT_EQ(info.cy, h.cy);
    EXPECT_EQ(info.cBitCount, h.cBitCount);
    EXPECT_EQ(info.ulCompression, h.ulCompression);
    EXPECT_EQ(info.cclrUsed, h.cclrUsed);
    if (h.cBitCount <= 8) {
        std::vector<RGB2> own(256);
        const LONG n = GpiQueryBitmapColors(got.bitmap.get(), own.data(), 256);
        ASSERT_GE(n, 1);
        ASSERT_EQ(table.size(), info.cclrUsed);
        ASSERT_LE(table.size(), size_t(n));
        EXPECT_EQ(0, std::memcmp(table.data(), own.data(), table.size() * sizeof(RGB2)));
    } else {
        EXPECT_TRUE(table.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Files, BmpSuite, ::testing::ValuesIn(kSuite),
                         [](const ::testing::TestParamInfo<SuiteCase> &p) {
                             std::string name = p.param.file;
                             for (char &ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// Every file of the suite has its row in the table above, so none goes untested.
TEST(BmpSuiteTable, CoversEveryFileOfTheSuite) {
    SKIP_WITHOUT_SUITE(dir);
    std::set<std::string> listed;
    for (const SuiteCase &c : kSuite) listed.insert(c.file);
    for (const char *sub : {"g", "q", "b", "x"})
        for (const auto &entry : fs::directory_iterator(*dir / sub))
            if (entry.path().extension() == ".bmp") {
                EXPECT_TRUE(listed.count(std::string(sub) + "/" + entry.path().filename().string()))
                    << entry.path() << " has no row";
            }
}

// The array handler's view of x/ba-bm.bmp: one entry, which is the suite's 1.x pal8 picture.
TEST(BmpSuiteArray, EntryCountAndIndexOfTheArrayFile) {
    SKIP_WITHOUT_SUITE(dir);
    const Stream s = Stream::File(*dir / "x/ba-bm.bmp");
    ULONG count = 0;
    ASSERT_EQ(Lib().Prop(s.get(), 2, IFH_PROP_IMAGE_COUNT, &count, sizeof count), NO_ERROR);
    EXPECT_EQ(count, 1u);
    Loaded second = LoadFile(*dir / "x/ba-bm.bmp", 1);
    EXPECT_EQ(second.rc, ULONG(IFH_ERR_BAD_PARAM));
    Loaded entry = LoadFile(*dir / "x/ba-bm.bmp");
    Loaded plain = LoadFile(*dir / "g/pal8os2.bmp");
    ASSERT_EQ(entry.rc, NO_ERROR);
    ASSERT_EQ(plain.rc, NO_ERROR);
    EXPECT_TRUE(SamePixels(entry.pixels, plain.pixels));
}

// Real files cut anywhere: a clean handler code, never success, never a crash. A stream of
// fewer than two bytes is no bitmap at all and is declined.
TEST(BmpSuiteDamage, TruncationAnywhereIsACleanError) {
    SKIP_WITHOUT_SUITE(dir);
    const char *files[] = {"g/pal1.bmp",      "g/pal4rle.bmp",    "g/pal8rle.bmp",
                           "g/pal8os2.bmp",   "g/rgb16-565.bmp",  "g/rgb24.bmp",
                           "g/pal8v5.bmp",    "g/pal8topdown.bmp", "q/rgb24rle24.bmp",
                           "q/pal1huffmsb.bmp", "q/rgba32-1.bmp",  "x/ba-bm.bmp",
                           "q/rgb24png.bmp",  "q/rgb24jpeg.bmp"};
    for (const char *name : files) {
        const std::string bytes = pxltest::ReadFile(*dir / name);
        Loaded whole = LoadBytes(bytes);
        ASSERT_EQ(whole.rc, NO_ERROR) << name;
        uint32_t dataOffset = 0;
        std::memcpy(&dataOffset, bytes.data() + (bytes[1] == 'A' ? 24 : 10), 4);
        // The header, the colour table and the pels each get cut, at both ends and inside.
        std::set<size_t> cuts = {0, 1, 2, 3, 10, 14, 15, 18, 20, 30, 40, 53, 54, 60, 70};
        for (size_t k = 1; k < 16; ++k) cuts.insert(bytes.size() * k / 16);
        cuts.insert(bytes.size() - 1);
        for (size_t cut : cuts) {
            if (cut >= bytes.size()) continue;
            SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(cut));
            Loaded got = LoadBytes(bytes.substr(0, cut));
            if (cut < 2) {
                EXPECT_EQ(got.rc, ULONG(PXL_ERR_UNKNOWN_FORMAT));
            } else if (got.rc == NO_ERROR) {
                // Only bytes after the picture's end are gone (the end codes of Huffman data):
                // the whole picture is there.
                EXPECT_GT(cut, dataOffset);
                EXPECT_TRUE(SamePixels(got.pixels, whole.pixels));
            } else {
                EXPECT_TRUE(IsHandlerCode(got.rc)) << std::hex << got.rc;
                EXPECT_FALSE(got.bitmap);
            }
        }
    }
}

// Every byte of the headers and colour table set to values that break fields (and the first
// bytes of the pels): each load ends in success or a handler code, within the buffers (the
// sanitizer builds check that) and without a hang. Some succeed with a far larger picture
// (a wider RLE picture is still a valid one), so their pels are not read back here.
TEST(BmpSuiteDamage, DamagedHeaderBytesNeverBreakTheHandler) {
    SKIP_WITHOUT_SUITE(dir);
    const char *files[] = {"g/pal4rle.bmp", "g/pal8rle.bmp", "g/rgb16-565.bmp", "q/rgba32-1.bmp",
                           "q/pal8os2v2.bmp", "q/rgb24rle24.bmp", "q/pal1huffmsb.bmp",
                           "g/pal8os2.bmp", "x/ba-bm.bmp", "q/rgb24png.bmp", "q/rgb24jpeg.bmp"};
    for (const char *name : files) {
        const std::string bytes = pxltest::ReadFile(*dir / name);
        const size_t span = std::min<size_t>(bytes.size(), 200);
        for (size_t at = 2; at < span; ++at)
            for (uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
                std::string damaged = bytes;
                if (uint8_t(damaged[at]) == value) continue;
                damaged[at] = char(value);
                Loaded got = LoadBytes(damaged, 0, 0, false);
                EXPECT_TRUE(got.rc == NO_ERROR || IsHandlerCode(got.rc))
                    << name << " byte " << at << " = " << int(value) << ": " << std::hex << got.rc;
            }
    }
}

}  // namespace
}  // namespace bmptest
