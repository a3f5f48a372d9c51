// The ICO/CUR handler library, loaded as the library loads it, over real streams and bitmaps.
#include "child_process.h"
#include "handler_harness.h"
#include "image_testing.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pxltest::Bitmap;
using pxltest::Pixels;
using pxltest::Stream;

// Both accessors hand out a shared library object by const reference, so tests call `Ico()` afresh
// at each use and need no fixture to hold it.
const pxltest::HandlerLib &Ico() { return pxltest::BuiltHandler("pxlico.dll"); }
// The PNG handler decodes the reference pictures, so a corpus comparison here depends on both
// libraries: a wrong pel may come from either side.
const pxltest::HandlerLib &Png() { return pxltest::BuiltHandler("pxlpng.dll"); }

// An empty path means the corpora are absent. Tests that read corpus files check for that first
// and skip; the hand-made, save and record tests run without them.
fs::path IcoDir() { return pxltest::CorpusDir("ico"); }

// A picture loaded by `lib` (32 bits), read back as top-down BGRA.
APIRET LoadPixels(const pxltest::HandlerLib &lib, const std::string &bytes, Pixels *px, USHORT index = 0,
                  USHORT bits = 32) {
    // A failing load returns the handler's own code and leaves `px` as it was. 0xFFFFFFFF marks a
    // load that succeeded but whose pels could not be read, so a caller comparing with 0 catches
    // both.
    Bitmap bmp;
    if (APIRET rc = lib.LoadBytes(bytes, &bmp, index, bits)) return rc;
    return pxltest::ReadPixels(bmp.get(), px) ? 0 : 0xFFFFFFFF;
}

// The check on the property call is not fatal: on failure the test carries on with the 0 set here,
// or whatever the call stored. Callers that index entries therefore assert the count first.
ULONG ImageCount(const std::string &bytes) {
    Stream s = Stream::Memory(bytes);
    ULONG count = 0;
    EXPECT_EQ(Ico().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), 0u);
    return count;
}

// Pels that differ: colour where both are not fully transparent, and alpha everywhere.
int Differences(const Pixels &a, const Pixels &b, int tolerance = 0) {
    // Sizes that differ give -1, which is not 0, so a comparison with 0 fails. The size check also
    // has to come before the loop, which reads both pictures at the coordinates of `a`.
    if (a.width != b.width || a.height != b.height) return -1;
    int n = 0;
    for (uint32_t y = 0; y < a.height; ++y)
        for (uint32_t x = 0; x < a.width; ++x) {
            const uint8_t *p = a.At(x, y), *q = b.At(x, y);
            // Alpha is compared for each pel, colour only where both alphas are non-zero. BGRA
            // (0,0,0,0) and (255,255,255,0) thus count as equal, while (0,0,0,255) and (2,0,0,255)
            // differ at tolerance 1.
            bool differ = std::abs(p[3] - q[3]) > tolerance;
            if (p[3] && q[3])
                for (int c = 0; c < 3; ++c) differ |= std::abs(p[c] - q[c]) > tolerance;
            // A bool adds 0 or 1, so a pel counts once however many of its samples differ.
            n += differ;
        }
    return n;
}

// ---- The corpus: every file, each entry against its expected picture where there is one ----

struct CorpusFile {
    std::string file;                   // under ico/
    // Besides plain paths there are two marked forms, each standing for a whole file rather than
    // one entry: "largest:" plus a path, and "bysize:" plus a path stem. The corpus test tells
    // them apart by prefix.
    std::vector<std::string> expected;  // per entry: a PNG under ../ (corpora) or "" (none)
    int tolerance = 0;                  // per sample, for entries made from 16-bit sources
};

// The table is built when the parameterised suite is registered, before a test body can skip, so
// this must also run with no corpora present. The folder test calls it again to learn which files
// are covered.
std::vector<CorpusFile> CorpusFiles() {
    const std::string gen = "generated/", suite = "pngsuite/";
    auto one = [&](const std::string &name, const std::string &png) {
        return CorpusFile{gen + name, {suite + png + ".png"}};
    };
    std::vector<CorpusFile> files = {
        one("ico-1bpp-basn0g01.ico", "basn0g01"),
        one("ico-4bpp-basn3p04.ico", "basn3p04"),
        one("ico-8bpp-basn3p08.ico", "basn3p08"),
        one("ico-24bpp-basn2c08.ico", "basn2c08"),
        one("ico-24bpp-andmask-tbrn2c08.ico", "tbrn2c08"),
        one("ico-32bpp-alpha-basn6a08.ico", "basn6a08"),
        one("ico-png-entry-basn6a08.ico", "basn6a08"),
        one("cur-1bpp-hot-5-7-basn0g01.cur", "basn0g01"),
        one("cur-8bpp-hot-16-16-basn3p08.cur", "basn3p08"),
        one("cur-32bpp-hot-31-0-basn6a08.cur", "basn6a08"),
        {gen + "ico-multi-1-4-8-24-32bpp.ico",
         {suite + "basn0g01.png", suite + "basn3p04.png", suite + "basn3p08.png", suite + "basn2c08.png",
          suite + "basn6a08.png"}},
        {gen + "ico-multi-bmp-and-png.ico", {suite + "s01n3p01.png", suite + "basn6a08.png", suite + "basn6a16.png"}, 1},
    };
    // image-rs: the reference is the largest entry; rust-ico: one PNG per entry size.
    const std::string rs = "image-rs/images/ico/images/", rsRef = "ico/image-rs/reference/ico/images/";
    // New .ico files in this folder join the table by themselves. One without a reference picture
    // gets "", so its entries are still loaded and checked against their info, but not compared
    // with a picture.
    for (const std::string &n : pxltest::SortedFiles(IcoDir() / rs, ".ico")) {
        const bool hasRef = fs::exists(IcoDir() / "image-rs/reference/ico/images" / (n + ".png"));
        files.push_back({rs + n, {hasRef ? "largest:" + rsRef + n + ".png" : ""}});
    }
    // The string holds only the stem, and the test appends the entry's size: for `a.ico` with a
    // 32x32 entry it looks for `a32x32.png` in the same folder.
    for (const std::string &n : pxltest::SortedFiles(IcoDir() / "rust-ico/images", ".ico"))
        files.push_back({"rust-ico/images/" + n, {"bysize:ico/rust-ico/images/" + fs::path(n).stem().string()}});
    return files;
}

// Test names must be unique within a suite. The folder is dropped from the name, so two files
// called alike would clash without the index at the end.
std::string CorpusName(const testing::TestParamInfo<CorpusFile> &info) {
    return pxltest::TestNameOf(fs::path(info.param.file).filename().string()) + "_" +
           std::to_string(info.index);
}

// The fixture has no state; it exists because TEST_P needs a class that carries the parameter
// type.
class IcoCorpus : public testing::TestWithParam<CorpusFile> {};

TEST_P(IcoCorpus, EveryEntryLoadsAsItsExpectedPicture) {
    if (IcoDir().empty()) GTEST_SKIP() << "corpora not found beside the project";
    const CorpusFile &c = GetParam();
    const fs::path corpora = IcoDir().parent_path();
    const std::string bytes = pxltest::ReadFile(IcoDir() / c.file);
    const ULONG count = ImageCount(bytes);
    ASSERT_GE(count, 1u);
    // Only a list of several pictures states the number of entries. A single string may be a
    // marker for a file with many entries, or "", so no count follows from it.
    if (c.expected.size() > 1) {
        EXPECT_EQ(count, c.expected.size());
    }

    // Each entry is decoded once and kept, because the "largest:" and "bysize:" comparisons below
    // search across the entries of the file.
    std::vector<Pixels> entries(count);
    for (ULONG i = 0; i < count; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        ASSERT_EQ(LoadPixels(Ico(), bytes, &entries[i], static_cast<USHORT>(i)), 0u);
        // Info and load must agree on the size of the same entry. The bit count is expected to be
        // 32 whatever depth the entry stores, even for the 1-bit files.
        BITMAPINFOHEADER2 info;
        ASSERT_EQ(Ico().InfoBytes(bytes, &info, static_cast<USHORT>(i)), 0u);
        EXPECT_EQ(info.cx, entries[i].width);
        EXPECT_EQ(info.cy, entries[i].height);
        EXPECT_EQ(info.cBitCount, 32u);
        // Bit count 0 leaves the depth to the handler, which must then choose the same 32 bits
        // that info announced.
        Bitmap natural;
        ASSERT_EQ(Ico().LoadBytes(bytes, &natural, static_cast<USHORT>(i), 0), 0u);
        EXPECT_EQ(natural.Header().cBitCount, 32u);
    }
    // Indexes run from 0 to count - 1, so `count` is the first invalid one. The refusal must also
    // leave the bitmap object empty.
    Bitmap beyond;
    EXPECT_EQ(Ico().LoadBytes(bytes, &beyond, static_cast<USHORT>(count), 0), IFH_ERR_BAD_PARAM);
    EXPECT_FALSE(beyond);

    for (size_t i = 0; i < c.expected.size(); ++i) {
        const std::string &want = c.expected[i];
        if (want.empty()) continue;
        SCOPED_TRACE(want);
        if (want.rfind("bysize:", 0) == 0) {
            int compared = 0;  // not every entry size has its PNG
            for (const Pixels &e : entries) {
                // `substr(7)` drops the seven characters of "bysize:". The rest is relative to the
                // folder above ico/, like the plain paths.
                const fs::path ref = corpora / (want.substr(7) + std::to_string(e.width) + "x" +
                                                std::to_string(e.height) + ".png");
                if (!fs::exists(ref)) continue;
                Pixels r;
                ASSERT_EQ(LoadPixels(Png(), pxltest::ReadFile(ref), &r), 0u);
                EXPECT_EQ(Differences(e, r), 0) << e.width;
                ++compared;
            }
            // Sizes without a PNG are passed over, so without this check a misspelt stem would
            // compare nothing and still pass.
            EXPECT_GE(compared, 1);
            continue;
        }
        // The prefix "largest:" is eight characters long, hence `substr(8)` below; a plain path is
        // used as it stands.
        const bool largest = want.rfind("largest:", 0) == 0;
        Pixels r;
        ASSERT_EQ(LoadPixels(Png(), pxltest::ReadFile(corpora / (largest ? want.substr(8) : want)), &r), 0u);
        if (largest) {
            // The reference shows the entry with the most pels; of those the deepest, which
            // here is the one that matches best.
            int best = -1;
            for (const Pixels &e : entries)
                if (e.width == r.width && e.height == r.height) {
                    const int d = Differences(e, r);
                    if (d >= 0 && (best < 0 || d < best)) best = d;
                }
            // If no entry has the reference's size, `best` is still -1 and the check fails, just
            // as it does when the nearest entry differs in some pels.
            EXPECT_EQ(best, 0);
        } else {
            // The earlier count check does not stop the test, so a file with too few entries can
            // get here; this keeps the index inside `entries`.
            ASSERT_LT(i, entries.size());
            EXPECT_EQ(Differences(entries[i], r, c.tolerance), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, IcoCorpus, testing::ValuesIn(CorpusFiles()), CorpusName);

// This guards the table itself. A file that the fixed list and the two folder listings both miss,
// such as one in a new subfolder, would otherwise go untested without notice.
TEST(IcoCorpusFolder, EveryIconAndCursorOfTheFolderIsInTheTable) {
    if (IcoDir().empty()) GTEST_SKIP() << "corpora not found beside the project";
    std::set<std::string> listed;
    // The table stores paths relative to ico/, so the walk below makes each path relative to the
    // same folder before looking it up.
    for (const CorpusFile &c : CorpusFiles()) listed.insert(c.file);
    for (const auto &e : fs::recursive_directory_iterator(IcoDir())) {
        const std::string ext = e.path().extension().string();
        if (ext != ".ico" && ext != ".cur") continue;
        EXPECT_TRUE(listed.count(fs::relative(e.path(), IcoDir()).string())) << e.path();
    }
}

// ---- Hand-made files ----------------------------------------------------------------------

void Le16(std::string &s, uint16_t v) { s += char(v & 0xFF), s += char(v >> 8); }
// Appends the low byte first: 40 becomes 28 00 00 00. Writing byte by byte keeps the hand-made
// files the same whatever the byte order of the host.
void Le32(std::string &s, uint32_t v) { for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF); }

// An icon file of one bitmap entry: a 40-byte header stating `width` x `height` at `bits`, with
// `body` (colour table, pels, mask) after it.
std::string IconOfDib(int32_t width, int32_t height, uint16_t bits, const std::string &body,
                      uint16_t type = 1, uint32_t colorsUsed = 0) {
    // The bitmap is built before the directory because the directory entry states its size in
    // bytes.
    std::string dib;
    // An icon's bitmap header counts the colour rows and the mask rows together, so the height is
    // doubled: a 2x2 icon states 4.
    Le32(dib, 40), Le32(dib, uint32_t(width)), Le32(dib, uint32_t(height) * 2), Le16(dib, 1), Le16(dib, bits);
    // These are the compression (0, none), image size, two resolutions, colours used and important
    // colours. With the fields above they make up the 40 bytes stated first.
    Le32(dib, 0), Le32(dib, 0), Le32(dib, 0), Le32(dib, 0), Le32(dib, colorsUsed), Le32(dib, 0);
    dib += body;
    std::string f;
    Le16(f, 0), Le16(f, type), Le16(f, 1);
    // A directory entry has one byte per dimension, so 256 and 0x10000 both become 0 here. The
    // full size is then found only in the bitmap header.
    f += char(width & 0xFF), f += char(height & 0xFF), f += '\0', f += '\0';
    // The offset is 22 because the data follows a 6-byte header and a single 16-byte entry. Tests
    // that patch bytes or cut the file rely on this layout.
    Le16(f, 1), Le16(f, bits), Le32(f, uint32_t(dib.size())), Le32(f, 22);
    return f + dib;
}

// A 2x2 1-bit icon: palette black/white, top row white-black, bottom row black-white, the mask
// making the top-right pel transparent.
std::string TinyMonoIcon() {
    // Rows are padded to 4 bytes, so the body is 8 bytes of palette, 8 of pels and 8 of mask, and
    // the whole file is 22 + 40 + 24 = 86 bytes.
    std::string body;
    Le32(body, 0x000000), Le32(body, 0xFFFFFF);
    // The leftmost pel is the highest bit: 0x40 is 01 in its top two bits, so index 0 then index
    // 1. The explicit lengths keep the zero bytes, which would otherwise end the string.
    body += std::string("\x40\0\0\0", 4);  // bottom row (stored first): black, white
    body += std::string("\x80\0\0\0", 4);  // top row: white, black
    body += std::string("\0\0\0\0", 4);    // mask, bottom row: opaque
    body += std::string("\x40\0\0\0", 4);  // mask, top row: the right pel transparent
    return IconOfDib(2, 2, 1, body);
}

// The four pels are all distinguishable by position, so swapped rows, reversed bits or a mask read
// in the wrong row order would each break an expectation.
TEST(IcoHandmade, MonoIconPelsAndMask) {
    Pixels px;
    ASSERT_EQ(LoadPixels(Ico(), TinyMonoIcon(), &px), 0u);
    ASSERT_EQ(px.width, 2u);
    ASSERT_EQ(px.height, 2u);
    EXPECT_EQ(px.At(0, 0)[0], 255);
    EXPECT_EQ(px.At(0, 0)[3], 255);
    EXPECT_EQ(px.At(1, 0)[3], 0);
    EXPECT_EQ(px.At(0, 1)[0], 0);
    EXPECT_EQ(px.At(1, 1)[0], 255);
    EXPECT_EQ(px.At(1, 1)[3], 255);
    // 24 bits: the transparent pel over white.
    Bitmap bmp;
    ASSERT_EQ(Ico().LoadBytes(TinyMonoIcon(), &bmp, 0, 24), 0u);
    // The masked pel at (1, 0) has palette colour black, so the 255 read from it below can come
    // only from the white background, not from the stored colour.
    EXPECT_EQ(bmp.Header().cBitCount, 24u);
    Pixels flat;
    ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &flat));
    EXPECT_EQ(flat.At(1, 0)[0], 255);
    EXPECT_EQ(flat.At(0, 1)[0], 0);
}

// The same mask is used in both rounds; only the alpha byte changes. Any non-zero alpha makes the
// mask irrelevant, while alpha that is zero throughout leaves transparency to the mask.
TEST(IcoHandmade, ThirtyTwoBitAlphaWinsOverTheMaskAndZeroAlphaUsesIt) {
    for (const bool withAlpha : {true, false}) {
        std::string body;
        const uint8_t a = withAlpha ? 0x80 : 0;
        // Pels are stored as blue, green, red, alpha with the bottom row first. Pel i = 1 is thus
        // the bottom right one, which is why (1, 1) is expected to have blue 10.
        for (int i = 0; i < 4; ++i) body += char(10 * i), body += char(20), body += char(30), body += char(a);
        body += std::string("\x80\0\0\0", 4) + std::string("\x80\0\0\0", 4);  // left pels masked
        Pixels px;
        ASSERT_EQ(LoadPixels(Ico(), IconOfDib(2, 2, 32, body), &px), 0u);
        // (0, 1) is a masked pel: it keeps alpha 0x80 in the first round and becomes 0 in the
        // second. Its unmasked neighbour goes from 0x80 to 255.
        EXPECT_EQ(px.At(0, 1)[3], withAlpha ? 0x80 : 0);
        EXPECT_EQ(px.At(1, 1)[3], withAlpha ? 0x80 : 255);
        EXPECT_EQ(px.At(1, 1)[0], 10);
    }
}

// Each case breaks one rule of the format so that its code can be told apart. For "pels cut", 16
// rows of 48 bytes need 768 but 100 are there; for "mask cut", the 16 bytes of pels are complete
// and the mask has 4 of its 8.
TEST(IcoHandmade, BadFilesGetTheirCodes) {
    std::string mono = TinyMonoIcon();
    const struct {
        const char *what;
        std::string bytes;
        APIRET rc;
    } cases[] = {
        {"bit count 3", IconOfDib(2, 2, 3, std::string(32, '\0')), IFH_ERR_CORRUPT},
        {"zero width", IconOfDib(0, 2, 8, std::string(32, '\0')), IFH_ERR_CORRUPT},
        {"colour table over 2^bits", IconOfDib(2, 2, 1, std::string(32, '\0'), 1, 3), IFH_ERR_CORRUPT},
        {"pels cut", IconOfDib(16, 16, 24, std::string(100, '\0')), IFH_ERR_TRUNCATED},
        {"mask cut", IconOfDib(2, 2, 24, std::string(16 + 4, '\0')), IFH_ERR_TRUNCATED},
        {"wider than the engine's cap", IconOfDib(0x7FFFFFF0, 0x4000, 32, ""), IFH_ERR_TOO_LARGE},
        {"a compressed entry", [&] {
             // 1100 bytes are more than the 1024 of palette, 8 of pels and 8 of mask that this
             // size needs, so the compression field is the only thing to object to.
             std::string b = IconOfDib(2, 2, 8, std::string(1100, '\0'));
             // 22 is where the bitmap header starts and 16 is the offset of its compression field.
             b[22 + 16] = 1;  // BI_RLE8
             return b;
         }(), IFH_ERR_UNSUPPORTED},
        {"a second entry inside the directory", [&] {
             // This repeats the 16-byte entry, which makes the directory 6 + 2 * 16 = 38 bytes
             // long and moves the bitmap back by 16.
             std::string b = mono.substr(0, 6) + mono.substr(6, 16) + mono.substr(6, 16) + mono.substr(22);
             b[4] = 2;
             // An entry's data offset is its last field, 12 bytes in. Both offsets are below 256,
             // so patching the low byte is enough.
             b[6 + 12] = 38;      // the first entry moves behind the longer directory
             b[6 + 16 + 12] = 8;  // the second points into it
             return b;
         }(), IFH_ERR_CORRUPT},
        {"the directory cut", mono.substr(0, 12), IFH_ERR_TRUNCATED},
        {"the entry beyond the end", mono.substr(0, 22), IFH_ERR_TRUNCATED},
        {"a PNG entry with a broken IHDR", [&] {
             // The signature and the chunk length of 13 are right and only the chunk's name is
             // wrong, so the entry is recognised as PNG and then fails as corrupt.
             std::string png = "\x89PNG\r\n\x1A\n" + std::string("\0\0\0\x0dIHDX", 8) + std::string(13, '\1');
             std::string f;
             Le16(f, 0), Le16(f, 1), Le16(f, 1);
             f += std::string(8, '\0'), Le32(f, uint32_t(png.size())), Le32(f, 22);
             return f + png;
         }(), IFH_ERR_CORRUPT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bitmap bmp;
        EXPECT_EQ(Ico().LoadBytes(c.bytes, &bmp), c.rc);
        // A refused load must not leave a bitmap behind, whichever stage refused it.
        EXPECT_FALSE(bmp);
    }
    // The cuts fall on and between the boundaries of the file: after the header (6), inside and
    // after the directory entry (10, 22), inside and after the bitmap header (30, 62), and after
    // the palette (70).
    pxltest::ExpectCutsRefused(Ico(), mono, {6, 10, 22, 30, 62, 70}, "mono icon");
}

TEST(IcoHandmade, InfoGivesTheSizeOfAnEntryTooLargeToLoad) {
    // The directory's size bytes are 0x10000 & 0xFF = 0, so the stated size must be taken from the
    // bitmap header. At 32 bits such a picture would need 16 GiB, and the file has no pels at all.
    pxltest::ExpectTooLargeToLoad(Ico(), IconOfDib(0x10000, 0x10000, 32, ""), 0x10000, 0x10000, {0, 24, 32});
}

TEST(IcoDecline, ForeignDataIsDeclined) {
    const pxltest::DeclineChecks checks{.imageCount = true, .commentBuffer = 16};
    // A TGA file of true colour begins with the cursor's four bytes; its colour-map length
    // (the entry count) is 0.
    std::string tga("\0\0\2\0\0\0\0\0\0\0\0\0\2\0\2\0\x18\0", 18);
    // The header describes 2x2 pels of 24 bits, so 12 bytes complete it: it is declined as a valid
    // picture of another format, not as a damaged one.
    tga += std::string(12, '\x7F');
    pxltest::ExpectDeclined(Ico(), "", tga, checks);
    // A bare PNG file is not an icon, although an icon entry may hold one.
    pxltest::ExpectDeclined(Ico(), "xyz", "\x89PNG\r\n\x1A\n" + std::string(40, '\0'), checks);
    pxltest::ExpectDeclined(Ico(), "", std::string("\0\0\1\0\0\0", 6), checks);  // no entry
    // The type field is 3, neither icon (1) nor cursor (2), while the entry count of 1 is
    // plausible; the type alone must be enough to decline.
    pxltest::ExpectDeclined(Ico(), "", std::string("\0\0\3\0\1\0", 6) + std::string(30, '\0'), checks);
    pxltest::ExpectDeclined(Ico(), "", "", checks);
}

TEST(IcoDecline, DamagedIconsGetHandlerCodesOrLoad) {
    if (IcoDir().empty()) GTEST_SKIP() << "corpora not found beside the project";
    const std::string seed = pxltest::ReadFile(IcoDir() / "generated/ico-multi-bmp-and-png.ico");
    // The fixed seed gives the same damage on each run, so a failure can be repeated.
    std::mt19937 rng(19);
    for (int i = 0; i < 400; ++i) {
        const std::string bad = pxltest::Damaged(seed, rng, 8);
        // The seed file has three entries, bitmap and PNG, so each damaged copy goes through both
        // decoders.
        for (USHORT index = 0; index < 3; ++index) {
            Bitmap bmp;
            const APIRET rc = Ico().LoadBytes(bad, &bmp, index, 0);
            // Damage may miss anything that matters, so success is allowed. What is checked is
            // that a failure has one of the documented kinds of code and that a bitmap exists
            // exactly when the code is 0.
            EXPECT_TRUE(rc == 0 || rc == PXL_ERR_UNKNOWN_FORMAT || pxltest::IsHandlerCode(rc)) << rc;
            EXPECT_EQ(rc == 0, bool(bmp));
        }
    }
}

TEST(IcoCursor, HotspotsAreTheDirectorysAndIconsHaveNone) {
    if (IcoDir().empty()) GTEST_SKIP() << "corpora not found beside the project";
    const struct {
        const char *file;
        ULONG x, y;
    } cases[] = {{"cur-1bpp-hot-5-7-basn0g01.cur", 5, 7},
                 {"cur-8bpp-hot-16-16-basn3p08.cur", 16, 16},
                 {"cur-32bpp-hot-31-0-basn6a08.cur", 31, 0},
                 {"ico-8bpp-basn3p08.ico", 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = pxltest::ReadFile(IcoDir() / "generated" / c.file);
        Stream s = Stream::Memory(bytes);
        // 99 is none of the expected values, so a call that returns 0 without writing is noticed,
        // also for the icon whose answer is (0, 0).
        ULONG xy[2] = {99, 99};
        ASSERT_EQ(Ico().Prop(s.get(), 1, IFH_PROP_HOTSPOT, xy, sizeof xy), 0u);
        EXPECT_EQ(xy[0], c.x);
        EXPECT_EQ(xy[1], c.y);
        // The answer is two ULONGs; a buffer of 4 bytes has room for one and must be refused
        // rather than half filled.
        EXPECT_EQ(Ico().Prop(s.get(), 1, IFH_PROP_HOTSPOT, xy, 4), IFH_ERR_BAD_PARAM);
    }
}

// The blob a loaded bitmap carries, empty when none.
std::string Blob(const Bitmap &bmp, const char *name) {
    // The first call, without a buffer, returns the size; the second fills a string of just that
    // size. Zero and negative results both count as no blob.
    const LONG n = GpiQueryBitmapMeta(bmp.get(), name, nullptr, 0);
    if (n <= 0) return {};
    std::string out(size_t(n), '\0');
    GpiQueryBitmapMeta(bmp.get(), name, reinterpret_cast<PBYTE>(out.data()), ULONG(n));
    return out;
}

TEST(IcoCursor, EachLoadedEntryOfACursorCarriesItsHotspot) {
    if (IcoDir().empty()) GTEST_SKIP() << "corpora not found beside the project";
    Bitmap cursor, icon;
    ASSERT_EQ(Ico().LoadBytes(pxltest::ReadFile(IcoDir() / "generated/cur-1bpp-hot-5-7-basn0g01.cur"), &cursor), 0u);
    // The blob is x then y as 32-bit little-endian numbers, here 5 and 7.
    EXPECT_EQ(Blob(cursor, IFH_META_HOTSPOT), std::string("\5\0\0\0\7\0\0\0", 8));
    ASSERT_EQ(Ico().LoadBytes(pxltest::ReadFile(IcoDir() / "generated/ico-1bpp-basn0g01.ico"), &icon), 0u);
    // For an icon the hotspot property answers (0, 0), but a loaded bitmap carries no blob, so the
    // two can be told apart.
    EXPECT_EQ(Blob(icon, IFH_META_HOTSPOT), "");
}

TEST(IcoMetadata, TheProfileOfABitmapEntryIsAttachedAndAnswered) {
    if (IcoDir().empty()) GTEST_SKIP() << "corpora not found beside the project";
    const std::string bytes = pxltest::ReadFile(IcoDir() / "image-rs/images/ico/images/bmp_v5_with_icc.ico");
    Bitmap bmp;
    ASSERT_EQ(Ico().LoadBytes(bytes, &bmp), 0u);
    const std::string icc = Blob(bmp, GPI_META_ICC);
    // 128 bytes is the length of an ICC header. The assertion must come first, since the lines
    // below index into the profile.
    ASSERT_GE(icc.size(), 128u);
    // An ICC profile begins with its own size (big-endian) and has "acsp" at 36.
    EXPECT_EQ((uint32_t(uint8_t(icc[0])) << 24 | uint32_t(uint8_t(icc[1])) << 16 | uint32_t(uint8_t(icc[2])) << 8 |
               uint8_t(icc[3])), icc.size());
    EXPECT_EQ(icc.substr(36, 4), "acsp");
    Stream s = Stream::Memory(bytes);
    // The property's answer is a 4-byte length followed by the profile, so the buffer is 4 bytes
    // larger than the blob. Both routes must give the same bytes.
    std::string answer(4 + icc.size(), '\0');
    ASSERT_EQ(Ico().Prop(s.get(), 1, IFH_PROP_ICC, answer.data(), answer.size()), 0u);
    ULONG whole = 0;
    std::memcpy(&whole, answer.data(), 4);
    EXPECT_EQ(whole, icc.size());
    EXPECT_EQ(answer.substr(4), icc);
    // A PNG-entry icon has none.
    Stream png = Stream::Memory(pxltest::ReadFile(IcoDir() / "image-rs/images/ico/images/png_rgb8.ico"));
    // Reset to a value other than 0, so that the 0 expected below must have been written by the
    // call. Four bytes suffice, as only the length is returned.
    whole = 99;
    ASSERT_EQ(Ico().Prop(png.get(), 1, IFH_PROP_ICC, &whole, sizeof whole), 0u);
    EXPECT_EQ(whole, 0u);
}

// Bits are counted per sample, not per pel: a 32-bit entry is 8 bits by 4 samples, a palette entry
// one sample of its index depth. The file with five entries answers 1 bit because its first entry
// is the 1-bit one.
TEST(IcoMetadata, FileInfoSaysWhatTheFirstEntryStores) {
    if (IcoDir().empty()) GTEST_SKIP() << "corpora not found beside the project";
    const struct {
        const char *file;
        ULONG bits, samples, space, images;
        const char *compression;
    } cases[] = {
        {"generated/ico-4bpp-basn3p04.ico", 4, 1, IFH_CS_PALETTE, 1, "none"},
        {"generated/ico-multi-1-4-8-24-32bpp.ico", 1, 1, IFH_CS_PALETTE, 5, "none"},
        {"generated/ico-32bpp-alpha-basn6a08.ico", 8, 4, IFH_CS_RGB, 1, "none"},
        {"generated/ico-png-entry-basn6a08.ico", 8, 4, IFH_CS_RGB, 1, "deflate"},
        {"image-rs/images/ico/images/png_l8.ico", 8, 1, IFH_CS_GREY, 1, "deflate"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        Stream s = Stream::Memory(pxltest::ReadFile(IcoDir() / c.file));
        IFHFILEINFO info{};
        // The structure states its own size before the call.
        info.cbFix = sizeof info;
        ASSERT_EQ(Ico().Prop(s.get(), 1, IFH_PROP_FILE_INFO, &info, sizeof info), 0u);
        EXPECT_EQ(info.ulBitsPerSample, c.bits);
        EXPECT_EQ(info.ulSamples, c.samples);
        EXPECT_EQ(info.ulColorSpace, c.space);
        EXPECT_EQ(info.ulImages, c.images);
        // Alpha is reported even for palette and grey entries, in line with loads that give 32
        // bits.
        EXPECT_EQ(info.fAlpha, 1u);
        EXPECT_STREQ(info.szCompression, c.compression);
    }
}

TEST(IcoDepth, SixtyFourBitLoadsWidenEverySample) {
    Bitmap shallow, deep;
    ASSERT_EQ(Ico().LoadBytes(TinyMonoIcon(), &shallow, 0, 32), 0u);
    ASSERT_EQ(Ico().LoadBytes(TinyMonoIcon(), &deep, 0, 64), 0u);
    ASSERT_EQ(deep.Header().cBitCount, 64u);
    PBYTE bits8 = nullptr, bits16 = nullptr;
    ULONG size8 = 0, size16 = 0;
    ASSERT_TRUE(GpiQueryBitmapPointer(shallow.get(), &bits8, &size8));
    ASSERT_TRUE(GpiQueryBitmapPointer(deep.get(), &bits16, &size16));
    // Two pels of four samples make eight. Multiplying by 257 repeats the byte in both halves, so
    // 0 stays 0 and 255 becomes 65535, the full 16-bit range.
    for (int i = 0; i < 8; ++i) {  // the bottom row, 2 pels
        uint16_t v = 0;
        std::memcpy(&v, bits16 + 2 * i, 2);
        EXPECT_EQ(v, bits8[i] * 257) << i;
    }
}

// ---- Saving ---------------------------------------------------------------------------------

// A w x h 32-bit picture with a gradient and an alpha ramp (some pels fully transparent).
Bitmap AlphaPicture(uint32_t w, uint32_t h) {
    // Alpha is 0 for x below 3, then x * 40 modulo 256: 120 at x = 3, 240 at x = 6, 24 at x = 7,
    // and 0 again at x = 32.
    std::vector<uint8_t> rows;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            rows.insert(rows.end(), {uint8_t(x * 7), uint8_t(y * 5), uint8_t(x ^ y), uint8_t(x < 3 ? 0 : (x * 40) & 0xFF)});
    return pxltest::MakeBitmap(w, h, 32, rows);
}

// The contents are returned even when the save fails, so callers must look at `rc` before using
// them.
std::string SaveIco(HBITMAP bmp, USHORT coding, APIRET *rc) {
    Stream out = Stream::Growable("out.ico");
    *rc = Ico().Save(out.get(), bmp, coding);
    return out.Contents();
}

TEST(IcoSave, RoundTripsOfBothCodings) {
    // 37 and 7 are widths whose rows need padding in a bitmap entry, which shows up errors in the
    // row length of pels and mask.
    const Bitmap alpha = AlphaPicture(37, 21);
    const std::vector<RGB2> palette = {{0, 0, 255, 0}, {0, 255, 0, 0}, {255, 0, 0, 0}, {9, 9, 9, 0}};
    std::vector<uint8_t> idx;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) idx.push_back(uint8_t((x + y) % 4));
    const Bitmap indexed = pxltest::MakeBitmap(7, 5, 8, idx, palette);
    for (const HBITMAP source : {alpha.get(), indexed.get()})
        for (const USHORT coding : {USHORT(0), USHORT(1)}) {
            SCOPED_TRACE(coding);
            APIRET rc = 0;
            const std::string file = SaveIco(source, coding, &rc);
            ASSERT_EQ(rc, 0u);
            Pixels want, got;
            ASSERT_TRUE(pxltest::ReadPixels(source, &want));
            // Entries made from a palette bitmap load as opaque, so the wanted alpha is set to 255
            // before comparing.
            if (source == indexed.get())
                for (size_t i = 3; i < want.bgra.size(); i += 4) want.bgra[i] = 255;
            ASSERT_EQ(LoadPixels(Ico(), file, &got), 0u);
            EXPECT_EQ(ImageCount(file), 1u);
            EXPECT_EQ(Differences(got, want), 0);
        }
}

TEST(IcoSave, ImageMagickReadsWhatIsWritten) {
    if (!fs::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick's convert is not installed";
    const Bitmap alpha = AlphaPicture(32, 16);
    Pixels want;
    ASSERT_TRUE(pxltest::ReadPixels(alpha.get(), &want));
    // The process number keeps test runs going on at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("pxl-ico-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const USHORT coding : {USHORT(0), USHORT(1)}) {
        SCOPED_TRACE(coding);
        APIRET rc = 0;
        const fs::path file = dir / ("c" + std::to_string(coding) + ".ico");
        pxltest::WriteFile(file, SaveIco(alpha.get(), coding, &rc));
        ASSERT_EQ(rc, 0u);
        const auto r = pxltest::RunProcess({"/usr/bin/convert", file.string(), "-depth", "8", "bgra:-"});
        ASSERT_EQ(r.status, 0) << r.err;
        // `im` borrows the size of `want`, so the byte count has to match before the pels are
        // compared, or `At` could read past the end.
        ASSERT_EQ(r.out.size(), want.bgra.size());
        Pixels im = want;
        im.bgra.assign(r.out.begin(), r.out.end());
        EXPECT_EQ(Differences(im, want), 0);
    }
    fs::remove_all(dir);
}

TEST(IcoSave, RefusesWhatAnIconCannotHold) {
    const Bitmap wide = AlphaPicture(257, 4);
    APIRET rc = 0;
    SaveIco(wide.get(), 1, &rc);
    EXPECT_EQ(rc, IFH_ERR_TOO_LARGE);  // a bitmap entry ends at 256
    // A PNG entry may be larger: the directory says 0 and the PNG its size.
    const std::string big = SaveIco(wide.get(), 0, &rc);
    ASSERT_EQ(rc, 0u);
    // From 256 on the size byte is 0. Cutting 257 down to its low byte would give 1, which a
    // reader would take for a width of one pel.
    EXPECT_EQ(big[6], '\0');
    EXPECT_EQ(big[7], '\4');
    Pixels want, got;
    ASSERT_TRUE(pxltest::ReadPixels(wide.get(), &want));
    ASSERT_EQ(LoadPixels(Ico(), big, &got), 0u);
    EXPECT_EQ(Differences(got, want), 0);
    // PNG entries have a limit too: 257 pels pass above, but 16385 are refused.
    const Bitmap huge = AlphaPicture(16385, 1);
    SaveIco(huge.get(), 0, &rc);
    EXPECT_EQ(rc, IFH_ERR_TOO_LARGE);
    // 256 is the last size a bitmap entry may have, so this must succeed where 257 failed.
    const Bitmap ok = AlphaPicture(256, 2);
    SaveIco(ok.get(), 1, &rc);
    EXPECT_EQ(rc, 0u);
    // Codings 0 (PNG), 1 (bitmap) and 2 (automatic) are used in these tests; 3 is the first value
    // beyond them.
    SaveIco(ok.get(), 3, &rc);
    EXPECT_EQ(rc, IFH_ERR_BAD_PARAM);
    Stream out = Stream::Growable("x.ico");
    EXPECT_EQ(Ico().Save(out.get(), 0, 0), IFH_ERR_BITMAP);
}

// ---- Several entries, cursors ---------------------------------------------------------------

uint32_t Le16At(const std::string &b, size_t at) { return uint8_t(b[at]) | uint32_t(uint8_t(b[at + 1])) << 8; }
// Reads four bytes without a bounds check, so `at` + 3 must lie inside the string. The cast to
// `uint8_t` in `Le16At` keeps bytes from 0x80 up from being sign-extended.
uint32_t Le32At(const std::string &b, size_t at) { return Le16At(b, at) | Le16At(b, at + 2) << 16; }

// A w x h picture of `bits`: 1, 4 or 8 with a full palette of colours picked by `seed`, else
// 32 with alpha (every fourth pel transparent).
Bitmap Small(uint32_t bits, uint32_t w, uint32_t h, int seed) {
    std::vector<uint8_t> rows;
    if (bits == 32) {
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                rows.insert(rows.end(), {uint8_t(x * 9 + seed), uint8_t(y * 13), uint8_t(seed * 40),
                                         uint8_t((x + y + seed) % 4 ? 200 + x % 56 : 0)});
        return pxltest::MakeBitmap(w, h, 32, rows);
    }
    std::vector<RGB2> palette;
    for (uint32_t i = 0; i < (1u << bits); ++i)
        palette.push_back({uint8_t(i * 37 + seed), uint8_t(i * 11), uint8_t(255 - i), 0});
    // The loop fills whole bytes up to the padded row length, so the padding bits hold pattern
    // values rather than zeros; a saver that took them for pels would be noticed.
    const uint32_t perByte = 8 / bits, stride = GpiRowBytes(w, bits);  // rows padded as the bitmap's
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t b = 0; b < stride; ++b) {
            uint32_t v = 0;
            // Earlier pels move up, so the leftmost ends in the highest bits. With 4 bits, seed 3
            // and y = 0, the first byte packs indexes 3 and 4 into 0x34.
            for (uint32_t k = 0; k < perByte; ++k) v = v << bits | ((b * perByte + k + y + seed) % (1u << bits));
            rows.push_back(uint8_t(v));
        }
    return pxltest::MakeBitmap(w, h, bits, rows, palette);
}

// Saves the bitmaps into one stream, every one but the last with IFH_SAVE_MORE.
APIRET SaveAll(HGSI stream, const std::vector<HBITMAP> &images, USHORT coding, ULONG flags = 0) {
    // Stops at the first refusal and returns its code, so the remaining bitmaps are not offered.
    // The last image goes without IFH_SAVE_MORE, which is what completes the file.
    for (size_t i = 0; i < images.size(); ++i) {
        const ULONG more = i + 1 < images.size() ? ULONG{IFH_SAVE_MORE} : 0;
        if (APIRET rc = Ico().Save(stream, images[i], coding, flags | more)) return rc;
    }
    return NO_ERROR;
}

// The pels an entry of `bmp` gives back: a palette bitmap's opaque.
Pixels Expected(HBITMAP bmp) {
    // Must match what the handler gives back: 32-bit bitmaps keep their alpha, while those of 8
    // bits or fewer have theirs set to 255.
    Pixels px;
    EXPECT_TRUE(pxltest::ReadPixels(bmp, &px));
    BITMAPINFOHEADER2 h{};
    h.cbFix = sizeof h;
    if (GpiQueryBitmapInfoHeader(bmp, &h) && h.cBitCount <= 8)
        for (size_t j = 3; j < px.bgra.size(); j += 4) px.bgra[j] = 255;
    return px;
}

// Entry `index` read by ImageMagick as BGRA; nullopt when ImageMagick is not installed.
std::optional<Pixels> ReadByImageMagick(const fs::path &file, size_t index, const Pixels &like) {
    if (!fs::exists("/usr/bin/convert")) return std::nullopt;
    const auto r = pxltest::RunProcess({"/usr/bin/convert", file.string() + "[" + std::to_string(index) + "]",
                                        "-depth", "8", "bgra:-"});
    EXPECT_EQ(r.status, 0) << r.err;
    Pixels im = like;
    im.bgra.assign(r.out.begin(), r.out.end());
    // Width 0 makes `Differences` return -1 before it touches a pel, so output of the wrong length
    // fails the comparison instead of being read out of bounds.
    if (im.bgra.size() != like.bgra.size()) im.width = 0;
    return im;
}

class TempDir {
public:
    explicit TempDir(const std::string &name)
        : path_(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        fs::create_directories(path_);
    }
    // Runs also when a fatal assertion leaves the test early, so the folder goes away either way.
    ~TempDir() { fs::remove_all(path_); }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

TEST(IcoSaveMany, EveryEntryInItsOrderWithItsCodingAndDepth) {
    // The widths 7 and 33 do not fill their rows, so padding is tested at 4 and 1 bits; the width
    // of 256 tests the size byte 0 and the switch to PNG in automatic coding.
    const Bitmap a = Small(32, 16, 16, 1), b = Small(8, 24, 20, 2), c = Small(4, 7, 5, 3), d = Small(1, 33, 9, 4),
                 e = AlphaPicture(256, 3);
    const std::vector<HBITMAP> images = {a.get(), b.get(), c.get(), d.get(), e.get()};
    const uint32_t depths[] = {32, 8, 4, 1, 32};
    const struct {
        USHORT coding;
        bool png[5];  // which entries are PNG files
    } cases[] = {
        {0, {true, true, true, true, true}},
        {1, {false, false, false, false, false}},
        {2, {false, false, false, false, true}},  // auto: PNG from 256 pels on
    };
    const TempDir dir("pxl-ico-many");
    for (const auto &k : cases) {
        SCOPED_TRACE(k.coding);
        Stream out = Stream::Growable("many.ico");
        ASSERT_EQ(SaveAll(out.get(), images, k.coding), 0u);
        const std::string file = out.Contents();
        ASSERT_EQ(ImageCount(file), images.size());
        EXPECT_EQ(Le16At(file, 2), 1u);  // an icon
        const fs::path path = dir.path() / ("many" + std::to_string(k.coding) + ".ico");
        pxltest::WriteFile(path, file);
        for (size_t i = 0; i < images.size(); ++i) {
            SCOPED_TRACE(i);
            // A 6-byte header precedes 16-byte entries, so entry 2 starts at byte 38. In an entry
            // the size in bytes is at 8 and the offset at 12.
            const size_t at = 6 + 16 * i;
            const Pixels want = Expected(images[i]);
            EXPECT_EQ(uint8_t(file[at]), want.width % 256);
            EXPECT_EQ(uint8_t(file[at + 1]), want.height % 256);
            const uint32_t bytes = Le32At(file, at + 8), offset = Le32At(file, at + 12);
            // The sum is taken in 64 bits so that a large wrong offset cannot wrap round and pass.
            ASSERT_LE(uint64_t{offset} + bytes, file.size());
            const bool png = file.compare(offset, 4, "\x89PNG") == 0;
            EXPECT_EQ(png, k.png[i]);
            if (!png) {
                // A bitmap entry keeps a palette bitmap's depth, and the directory says it.
                EXPECT_EQ(Le16At(file, offset + 14), depths[i]);
                // The directory states the depth a second time, at byte 6 of the entry. The colour
                // count below is 2 for 1 bit and 16 for 4 bits, but 0 for 8 bits, as 256 does not
                // fit in a byte.
                EXPECT_EQ(Le16At(file, at + 6), depths[i]);
                EXPECT_EQ(uint8_t(file[at + 2]), depths[i] < 8 ? 1u << depths[i] : 0u);
            }
            Pixels got;
            ASSERT_EQ(LoadPixels(Ico(), file, &got, USHORT(i)), 0u);
            EXPECT_EQ(Differences(got, want), 0);
            if (const auto im = ReadByImageMagick(path, i, want)) {
                EXPECT_EQ(Differences(*im, want), 0);
            }
        }
    }
}

// Cursors: by the flag or by the stream's name; each entry's hotspot from its bitmap's blob
// (0, 0 without one, or for one outside the picture).
TEST(IcoSaveMany, CursorsTakeEachBitmapsHotspot) {
    const Bitmap a = Small(32, 32, 32, 5), b = Small(8, 16, 16, 6), c = Small(32, 48, 40, 7);
    // Valid columns of a picture 48 wide are 0 to 47, so x = 48 is the first one outside. The
    // whole hotspot then becomes (0, 0); the y of 3 is not kept.
    const ULONG hotA[2] = {31, 2}, hotC[2] = {48, 3};  // c's lies outside the picture
    ASSERT_TRUE(GpiSetBitmapMeta(a.get(), IFH_META_HOTSPOT, reinterpret_cast<const BYTE *>(hotA), 8));
    ASSERT_TRUE(GpiSetBitmapMeta(c.get(), IFH_META_HOTSPOT, reinterpret_cast<const BYTE *>(hotC), 8));
    const std::vector<HBITMAP> images = {a.get(), b.get(), c.get()};
    const ULONG want[3][2] = {{31, 2}, {0, 0}, {0, 0}};
    const struct {
        const char *name;
        // The flag alone must make a cursor, with a foreign extension or with no name at all, and
        // so must the name alone, whatever its letter case.
        ULONG flags;
    } cases[] = {{"by-flag.bin", 0x0100}, {"BY-NAME.CUR", 0}, {nullptr, 0x0100}};
    const TempDir dir("pxl-cur-many");
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name ? k.name : "(no name)");
        Stream out = Stream::Growable(k.name);
        ASSERT_EQ(SaveAll(out.get(), images, 2, k.flags), 0u);
        const std::string file = out.Contents();
        EXPECT_EQ(Le16At(file, 2), 2u);  // a cursor
        ASSERT_EQ(ImageCount(file), 3u);
        Stream in = Stream::Memory(file);
        ULONG first[2] = {99, 99};
        ASSERT_EQ(Ico().Prop(in.get(), 2, IFH_PROP_HOTSPOT, first, sizeof first), 0u);
        EXPECT_EQ(first[0], 31u);
        EXPECT_EQ(first[1], 2u);
        const fs::path path = dir.path() / "many.cur";
        pxltest::WriteFile(path, file);
        for (size_t i = 0; i < images.size(); ++i) {
            SCOPED_TRACE(i);
            Bitmap bmp;
            ASSERT_EQ(Ico().LoadBytes(file, &bmp, USHORT(i), 32), 0u);
            ULONG blob[2] = {99, 99};
            // The result 8 shows that a cursor entry carries a blob even where its hotspot is (0,
            // 0), unlike an icon's.
            ASSERT_EQ(GpiQueryBitmapMeta(bmp.get(), IFH_META_HOTSPOT, reinterpret_cast<PBYTE>(blob), sizeof blob), 8);
            EXPECT_EQ(blob[0], want[i][0]);
            EXPECT_EQ(blob[1], want[i][1]);
            Pixels got;
            const Pixels expect = Expected(images[i]);
            ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &got));
            EXPECT_EQ(Differences(got, expect), 0);
            if (const auto im = ReadByImageMagick(path, i, expect)) {
                EXPECT_EQ(Differences(*im, expect), 0);
            }
        }
        if (fs::exists("/usr/bin/identify")) {
            const auto r = pxltest::RunProcess({"/usr/bin/identify", "-format", "%m %wx%h ", path.string()});
            EXPECT_EQ(r.out, "CUR 32x32 CUR 16x16 CUR 48x40 ") << r.err;
        }
    }
    // A single image to a .cur name is a cursor of one entry.
    Stream one = Stream::Growable("one.cur");
    ASSERT_EQ(Ico().Save(one.get(), a.get(), 0), 0u);
    EXPECT_EQ(Le16At(one.Contents(), 2), 2u);
    // In a cursor's directory entry, bytes 4 and 5 hold the hotspot's x where an icon has its
    // planes.
    EXPECT_EQ(Le16At(one.Contents(), 6 + 4), 31u);
}

// A sequence refused part way, or abandoned, writes nothing, and the stream's next save starts
// afresh with its own options.
TEST(IcoSaveMany, RefusedAndAbandonedSequencesWriteNothing) {
    // `wide` comes last in its case, so two images have been accepted by the time the sequence is
    // refused.
    const Bitmap ok = Small(32, 8, 8, 1), wide = AlphaPicture(257, 2);
    const struct {
        const char *what;
        std::vector<HBITMAP> images;
        USHORT coding;
        APIRET rc;
    } cases[] = {
        {"a bitmap entry above 256 pels", {ok.get(), ok.get(), wide.get()}, 1, IFH_ERR_TOO_LARGE},
        {"no bitmap", {ok.get(), 0}, 0, IFH_ERR_BITMAP},
        {"an unknown coding", {ok.get(), ok.get()}, 3, IFH_ERR_BAD_PARAM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Stream out = Stream::Growable("x.ico");
        EXPECT_EQ(SaveAll(out.get(), c.images, c.coding), c.rc);
        // Images accepted earlier must not have reached the stream: output is written only when a
        // sequence is completed.
        EXPECT_TRUE(out.Contents().empty());
        // The failed sequence is gone: one image now makes a file of one entry.
        ASSERT_EQ(Ico().Save(out.get(), ok.get(), 1), 0u);
        EXPECT_EQ(ImageCount(out.Contents()), 1u);
    }
    Stream out = Stream::Growable("x.ico");
    ASSERT_EQ(Ico().Save(out.get(), ok.get(), 0, IFH_SAVE_MORE), 0u);
    ASSERT_EQ(Ico().Save(out.get(), ok.get(), 0, IFH_SAVE_MORE), 0u);
    // Abandoning takes no bitmap, so 0 is accepted here although an ordinary save refuses it with
    // IFH_ERR_BITMAP.
    ASSERT_EQ(Ico().Save(out.get(), 0, 0, IFH_SAVE_ABANDON), 0u);
    EXPECT_TRUE(out.Contents().empty());
    // If the abandoned images were still held, this file would have three entries rather than one.
    ASSERT_EQ(Ico().Save(out.get(), ok.get(), 1), 0u);
    EXPECT_EQ(ImageCount(out.Contents()), 1u);
    EXPECT_EQ(Ico().Save(out.get(), 0, 0, IFH_SAVE_ABANDON), 0u);  // no sequence: nothing to drop
}

// The directory holds at most as many entries as a load reads.
TEST(IcoSaveMany, EntriesUpToTheLimitALoadReads) {
    const Bitmap dot = Small(1, 1, 1, 0);
    Stream out = Stream::Growable("dots.ico");
    // 1023 images with more to follow and one final image make 1024, the most a file may have. The
    // last one is then loaded by its index, 1023.
    for (int i = 0; i < 1023; ++i) ASSERT_EQ(Ico().Save(out.get(), dot.get(), 1, IFH_SAVE_MORE), 0u) << i;
    ASSERT_EQ(Ico().Save(out.get(), dot.get(), 1, 0), 0u);
    const std::string full = out.Contents();
    EXPECT_EQ(ImageCount(full), 1024u);
    Pixels last;
    EXPECT_EQ(LoadPixels(Ico(), full, &last, 1023), 0u);
    Stream over = Stream::Growable("dots.ico");
    APIRET rc = 0;
    // The loop ends at the first refusal, which must come by the 1025th image. None of these saves
    // is a final one, so the stream stays empty.
    for (int i = 0; i < 1025 && rc == 0; ++i) rc = Ico().Save(over.get(), dot.get(), 1, IFH_SAVE_MORE);
    EXPECT_EQ(rc, IFH_ERR_TOO_LARGE);
    EXPECT_TRUE(over.Contents().empty());
}

TEST(IcoRecords, TwoHandlersWithTheirSignatures) {
    std::vector<HandlerInfo> records;
    ASSERT_EQ(Ico().Describe(&records), 0u);
    ASSERT_EQ(records.size(), 2u);
    // The signatures contain zero bytes, so their length of 4 is given explicitly. Icon and cursor
    // differ only in the third byte, which is the type.
    pxltest::ExpectRecord(records[0], "ICO", "ICO", std::string("\0\0\1\0", 4), "load,info,save,prop,multi,alpha,multisave",
                          "image/vnd.microsoft.icon");
    pxltest::ExpectRecord(records[1], "CUR", "CUR", std::string("\0\0\2\0", 4), "load,info,save,prop,multi,alpha,multisave",
                          "image/x-win-bitmap");
    std::set<std::string> names;
    ASSERT_EQ(pxltest::ExportedNames(pxltest::HandlerPath("pxlico.dll"), &names), 0);
    // The sets must be equal, so an extra export fails as surely as a missing one.
    EXPECT_EQ(names, pxltest::HandlerEntryPoints());
}

}  // namespace
