// The TIFF handler library, loaded as the library loads it, over real streams and bitmaps:
// libtiff's test images against their PNM and TIFF references, TIFFs written here with libtiff,
// damaged and oversized files, and round trips through the handler's writer.
#include "handler_harness.h"
#include "image_testing.h"
#include "testsupport.h"
#include "tiff_pieces.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using pxltest::Bitmap;
using pxltest::Pixels;
using pxltest::Stream;

const pxltest::HandlerLib &Tiff() { return pxltest::BuiltHandler("pxltiff.dll"); }

// Empty when the test images are absent. Tests either skip then or run only the cases they build
// themselves.
std::filesystem::path CorpusDir() { return pxltest::CorpusDir("tiff-libtiff"); }

// page counts from 0. loadParam2 is the wanted depth: 0 for the file's natural one, 24 or 32 to
// have the picture converted.
APIRET LoadBytes(std::string_view bytes, Bitmap *bmp, USHORT page = 0, USHORT loadParam2 = 0) {
    return Tiff().LoadBytes(bytes, bmp, page, loadParam2);
}

APIRET InfoBytes(std::string_view bytes, BITMAPINFOHEADER2 *info, USHORT page = 0) {
    return Tiff().InfoBytes(bytes, info, page);
}

// ---- PNM references (P4, P5, P6; 8 or 16 bits) -------------------------------------------

struct Pnm {
    // channels tells what the file stored, 1 or 3; rgb holds three bytes a pel in either case, so
    // a comparison needs no special path for grey.
    uint32_t width = 0, height = 0, maxval = 1, channels = 1;
    std::vector<uint8_t> rgb;  // 8-bit r, g, b per pel, top-down
};

// Reads the text header, then widens the samples to 8-bit RGB. The result is empty when the file
// does not start with P or holds fewer samples than its header promises. Kind 6 has three samples
// a pel; the other kinds are read as one.
std::optional<Pnm> ReadPnm(const std::filesystem::path &path) {
    const std::string bytes = pxltest::ReadFile(path);
    if (bytes.size() < 3 || bytes[0] != 'P') return std::nullopt;
    const char kind = bytes[1];
    size_t at = 2;
    auto number = [&]() -> uint32_t {
        // Loops because whitespace and comments can alternate: after a comment line there may be
        // more blanks or another comment before the number.
        for (;;) {
            while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
            if (at < bytes.size() && bytes[at] == '#')
                while (at < bytes.size() && bytes[at] != '\n') ++at;
            else
                break;
        }
        // At the end of the data no digit is found and the number is 0.
        uint32_t v = 0;
        while (at < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at]))) v = v * 10 + (bytes[at++] - '0');
        return v;
    };
    Pnm p;
    p.width = number();
    p.height = number();
    // A P4 header has no maximum value; asking for one would eat into the packed pels.
    p.maxval = kind == '4' ? 1 : number();
    // Exactly one byte is passed over. Skipping whitespace as number() does would swallow samples
    // whose value happens to be that of a blank, such as 0x20.
    ++at;  // the one whitespace before the samples
    const size_t pels = size_t(p.width) * p.height;
    p.rgb.resize(pels * 3);
    const auto *s = reinterpret_cast<const uint8_t *>(bytes.data()) + at;
    const size_t left = bytes.size() - at;
    auto sample = [&](size_t i) -> uint8_t {
        // One-byte samples are returned as stored, without scaling, so 8-bit references are
        // expected to use the full range up to 255.
        if (p.maxval < 256) return s[i];
        const uint32_t v = (uint32_t(s[2 * i]) << 8) | s[2 * i + 1];  // big-endian
        // Scales with rounding: at a maximum of 65535 the sample 0x8000 gives (32768 * 255 +
        // 32767) / 65535 = 128. The largest product, 65535 * 255, fits 32 bits.
        return uint8_t((v * 255 + p.maxval / 2) / p.maxval);
    };
    if (kind == '4') {
        // Rows of packed pels start on a byte, so the width is rounded up: 29 pels take 4 bytes.
        const size_t rowBytes = (p.width + 7) / 8;
        if (left < rowBytes * p.height) return std::nullopt;
        for (uint32_t y = 0; y < p.height; ++y)
            for (uint32_t x = 0; x < p.width; ++x) {
                // The highest bit is the leftmost pel and a set bit is black. Pel 10 of a row is
                // bit 7 - 2 = 5 of byte 1.
                const bool black = (s[y * rowBytes + x / 8] >> (7 - x % 8)) & 1;
                std::memset(&p.rgb[(size_t(y) * p.width + x) * 3], black ? 0 : 255, 3);
            }
        return p;
    }
    p.channels = kind == '6' ? 3 : 1;
    // Has to come before the loop, since sample() reads without checking bounds. Samples count
    // double when the maximum needs two bytes.
    if (left < pels * p.channels * (p.maxval < 256 ? 1 : 2)) return std::nullopt;
    // A grey sample is repeated into red, green and blue; three-channel files are copied sample by
    // sample.
    for (size_t i = 0; i < pels; ++i)
        for (int c = 0; c < 3; ++c) p.rgb[i * 3 + c] = sample(p.channels == 3 ? i * 3 + c : i);
    return p;
}

std::string Where(uint32_t x, uint32_t y) { return "(" + std::to_string(x) + "," + std::to_string(y) + ")"; }

// Returns an empty string for equal pictures, else a text naming the first pel that differs, so a
// test can compare with "" and print the reason. Alpha is not looked at.
std::string DiffersFromPnm(const Pixels &px, const Pnm &ref) {
    if (px.width != ref.width || px.height != ref.height) return "size differs";
    for (uint32_t y = 0; y < px.height; ++y)
        for (uint32_t x = 0; x < px.width; ++x) {
            const uint8_t *p = px.At(x, y);
            const uint8_t *e = &ref.rgb[(size_t(y) * ref.width + x) * 3];
            // The indexes cross over because the bitmap's pels are blue, green, red and the
            // reference's are red, green, blue.
            if (p[2] != e[0] || p[1] != e[1] || p[0] != e[2])
                return "pel " + Where(x, y) + " is " + std::to_string(p[2]) + "/" + std::to_string(p[1]) + "/" +
                       std::to_string(p[0]) + ", expected " + std::to_string(e[0]) + "/" + std::to_string(e[1]) +
                       "/" + std::to_string(e[2]);
        }
    return "";
}

// ---- Conformance: every image of libtiff's test set --------------------------------------

struct CorpusCase {
    // An empty name marks the placeholder that CorpusCases returns when the images are missing.
    const char *file;     // in images/
    APIRET expect;        // 0, or the code of the refusal
    uint32_t bits;        // natural bit count when it loads
    ULONG pages;          // image count
    // The prefix picks the comparison. Without a reference a file is still checked for size,
    // depth, colour table and agreement between its natural, 24-bit and 32-bit loads.
    const char *reference = "";  // "pnm:NAME" in images/, or "tiff:NAME" in refs/
};

// Refusals: the two damaged fax files make libtiff (4.5) fail on their first strip (1-D coding
// without EOL codes, a run past the end of the row), so they are corrupt here; their
// references come from a later libtiff that decodes them. Everything else loads.
const CorpusCase kCorpus[] = {
    {"32bpp-None-jpeg.tiff", 0, 24, 1},
    {"32bpp-None.tiff", 0, 32, 1},
    {"custom_dir_EXIF_GPS.tiff", 0, 24, 1},
    {"deflate-last-strip-extra-data.tiff", 0, 8, 1, "tiff:o-deflate-last-strip-extra-data.tiff"},
    {"logluv-3c-16b.tiff", 0, 24, 1},
    {"lzw-single-strip.tiff", 0, 1, 1},
    {"minisblack-1c-16b.tiff", 0, 8, 1},  // not the 8-bit file widened: no reference
    {"minisblack-1c-8b.tiff", 0, 8, 1, "pnm:minisblack-1c-8b.pgm"},
    {"minisblack-2c-8b-alpha.tiff", 0, 32, 1},
    {"miniswhite-1c-1b.tiff", 0, 1, 1, "pnm:miniswhite-1c-1b.pbm"},
    {"ojpeg_chewey_subsamp21_multi_strip.tiff", 0, 24, 1},
    {"ojpeg_single_strip_no_rowsperstrip.tiff", 0, 24, 1},
    {"ojpeg_zackthecat_subsamp22_single_strip.tiff", 0, 24, 1},
    {"palette-1c-1b.tiff", 0, 1, 1},
    {"palette-1c-4b.tiff", 0, 4, 1},
    {"palette-1c-8b.tiff", 0, 8, 1},
    {"quad-lzw-compat.tiff", 0, 24, 1},
    {"quad-tile.jpg.tiff", 0, 24, 1},
    {"rgb-3c-16b.tiff", 0, 24, 1, "pnm:rgb-3c-16b.ppm"},
    {"rgb-3c-8b.tiff", 0, 24, 1, "pnm:rgb-3c-8b.ppm"},
    {"test_float64_predictor2_be_lzw.tif", 0, 8, 1},  // values 74..255: white once clamped
    {"test_float64_predictor2_le_lzw.tif", 0, 8, 1},
    {"test_ifd_loop_subifd.tif", 0, 24, 5},  // the loop back is where the chain ends
    {"test_ifd_loop_to_first.tif", 0, 8, 2},
    {"test_ifd_loop_to_self.tif", 0, 8, 1},
    {"test_two_ifds.tif", 0, 8, 2},
    {"testfax3_bug54_1dnoEOL.tif", IFH_ERR_CORRUPT, 0, 1},
    {"testfax3_bug_513.tiff", IFH_ERR_CORRUPT, 0, 1},
    {"testfax4.tiff", 0, 1, 1, "tiff:o-testfax4.tiff"},
    {"tiff_with_subifd_chain.tif", 0, 8, 2},
    {"webp_lossless_rgba_alpha_fully_opaque.tif", 0, 32, 1},
};

// Parameters are collected before a test can skip. The placeholder gives the suite one case that
// reports itself as skipped, where an empty list would leave nothing to report.
std::vector<CorpusCase> CorpusCases() {
    if (CorpusDir().empty()) return {CorpusCase{"", 0, 0, 0}};
    return {std::begin(kCorpus), std::end(kCorpus)};
}

void PrintTo(const CorpusCase &c, std::ostream *os) { *os << c.file; }

// GoogleTest accepts only letters, digits and underscores in such names, so the file name goes
// through TestNameOf before it is used.
std::string CaseName(const testing::TestParamInfo<CorpusCase> &info) {
    return pxltest::TestNameOf(info.param.file);
}

class TiffCorpus : public testing::TestWithParam<CorpusCase> {};

// Follows one file through the page count, the information call, the natural load, the colour
// table, the reference and the two converted loads. Later steps rely on earlier ones: sizes are
// asserted before pels are indexed.
TEST_P(TiffCorpus, LoadsAsItsReferenceOrIsRefusedWithItsCode) {
    const CorpusCase &c = GetParam();
    if (!*c.file) GTEST_SKIP() << "libtiff's test images not found beside the project (../shared/corpora)";
    ASSERT_EQ(Tiff().loadError(), 0u);
    const std::string bytes = pxltest::ReadFile(CorpusDir() / "images" / c.file);

    Stream s = Stream::Memory(bytes);
    ULONG pages = 0;
    // The page count is asked for before the load and must be right also for files whose pels are
    // refused, since the two damaged fax files are listed with one page.
    ASSERT_EQ(Tiff().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &pages, sizeof pages), 0u);
    EXPECT_EQ(pages, c.pages);

    Bitmap bmp;
    BITMAPINFOHEADER2 info;
    // Kept and judged later, because which answers are allowed depends on whether the table
    // expects the load to succeed.
    const APIRET infoRc = InfoBytes(bytes, &info);
    ASSERT_EQ(LoadBytes(bytes, &bmp), c.expect) << std::hex << c.expect;
    if (c.expect) {
        // A variant is known from the header; damaged pel data only when the pels are read.
        if (c.expect == IFH_ERR_UNSUPPORTED) {
            EXPECT_EQ(infoRc, c.expect);
        } else {
            EXPECT_TRUE(infoRc == 0 || infoRc == c.expect) << std::hex << infoRc;
        }
        EXPECT_EQ(bmp.get(), 0u);
        return;
    }
    ASSERT_EQ(infoRc, 0u);
    const BITMAPINFOHEADER2 hdr = bmp.Header();
    EXPECT_EQ(hdr.cBitCount, c.bits);
    EXPECT_EQ(info.cBitCount, hdr.cBitCount);
    EXPECT_EQ(info.cx, hdr.cx);
    EXPECT_EQ(info.cy, hdr.cy);

    const std::vector<RGB2> colors = pxltest::BitmapColors(bmp);
    // Up to 8 bits, the information has to give the number of colours the loaded bitmap really
    // has; above that it must say 0.
    EXPECT_EQ(info.cclrUsed, hdr.cBitCount <= 8 ? colors.size() : 0u);
    std::vector<RGB2> table;
    // A new stream over the same bytes, so the result does not depend on where the page count left
    // the first one.
    Stream s2 = Stream::Memory(bytes);
    ASSERT_EQ(Tiff().ColorTable(s2.get(), &table), 0u);
    // For true-colour files both lists have to be empty; for the others the loop below needs equal
    // lengths.
    ASSERT_EQ(table.size(), colors.size());
    for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(std::memcmp(&table[i], &colors[i], 3), 0) << i;

    Pixels px;
    ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &px));
    const std::string ref = c.reference;
    // rfind with position 0 tests for a prefix, and substr(4) then drops "pnm:"; the branch below
    // drops the five characters of "tiff:" in the same way.
    if (ref.rfind("pnm:", 0) == 0) {
        const auto pnm = ReadPnm(CorpusDir() / "images" / ref.substr(4));
        ASSERT_TRUE(pnm) << ref;
        EXPECT_EQ(DiffersFromPnm(px, *pnm), "");
    } else if (ref.rfind("tiff:", 0) == 0) {
        Bitmap other;
        // The reference is itself a TIFF and goes through the same handler, so this compares two
        // encodings of one picture, not two decoders.
        ASSERT_EQ(LoadBytes(pxltest::ReadFile(CorpusDir() / "refs" / ref.substr(5)), &other), 0u);
        Pixels expected;
        ASSERT_TRUE(pxltest::ReadPixels(other.get(), &expected));
        EXPECT_EQ(px.width, expected.width);
        EXPECT_EQ(px.height, expected.height);
        EXPECT_TRUE(px.bgra == expected.bgra) << "pels differ from " << ref;
    }

    // Loads in 24 and 32 bits show the same picture (alpha composited over white in 24).
    for (USHORT want : {USHORT(24), USHORT(32)}) {
        SCOPED_TRACE("loadParam2 " + std::to_string(want));
        Bitmap wide;
        ASSERT_EQ(LoadBytes(bytes, &wide, 0, want), 0u);
        EXPECT_EQ(wide.Header().cBitCount, want);
        Pixels wpx;
        ASSERT_TRUE(pxltest::ReadPixels(wide.get(), &wpx));
        // The loop walks both buffers with one index, so their sizes must be equal first.
        ASSERT_EQ(wpx.bgra.size(), px.bgra.size());
        for (size_t i = 0; i < px.bgra.size(); i += 4) {
            // Only a natural 32-bit bitmap has an alpha of its own; for the other depths the pels
            // count as opaque.
            const uint8_t a = hdr.cBitCount == 32 ? px.bgra[i + 3] : 255;
            for (int ch = 0; ch < 3; ++ch) {
                // Composites over white with rounding: colour 100 at alpha 128 gives (12800 +
                // 32385 + 127) / 255 = 177. Alpha 255 returns the colour itself and alpha 0 gives
                // 255.
                const int expect = want == 24 ? (px.bgra[i + ch] * a + 255 * (255 - a) + 127) / 255 : px.bgra[i + ch];
                ASSERT_EQ(wpx.bgra[i + ch], expect) << "pel " << i / 4;
            }
            if (want == 32) {
                ASSERT_EQ(wpx.bgra[i + 3], a) << "pel " << i / 4;
            }
        }
    }
}

// The prefix "Files" is part of the filter that the silence test at the end hands to its child
// process; renaming it here would take these cases out of that run.
INSTANTIATE_TEST_SUITE_P(Files, TiffCorpus, testing::ValuesIn(CorpusCases()), CaseName);

// Fixture for the tests without parameters. A library that fails to load stops each of them in
// SetUp with the load error and path, before a less telling failure further on. Its name too
// appears in the child's filter.
class TiffEnv : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Tiff().loadError(), 0u) << pxltest::HandlerPath("pxltiff.dll"); }
};

TEST_F(TiffEnv, TheCorpusTableNamesEveryTiffOfTheTestSet) {
    if (CorpusDir().empty()) GTEST_SKIP() << "libtiff's test images not found beside the project";
    std::set<std::string> listed;
    for (const CorpusCase &c : kCorpus) listed.insert(c.file);
    // Looks at the folder itself, not below it, and picks files by extension, so the PNM
    // references beside the images are passed over.
    for (const auto &e : std::filesystem::directory_iterator(CorpusDir() / "images")) {
        const auto ext = e.path().extension();
        if (ext == ".tif" || ext == ".tiff") {
            EXPECT_TRUE(listed.count(e.path().filename().string())) << e.path();
        }
    }
}

// ---- Description, pages, properties ----------------------------------------------------

TEST_F(TiffEnv, DescribesTheIntelAndMotorolaHandlers) {
    std::vector<HandlerInfo> records;
    ASSERT_EQ(Tiff().Describe(&records), 0u);
    ASSERT_EQ(records.size(), 2u);
    const struct {
        const char *name;
        // The explicit length of 4 matters: both signatures contain a zero byte, and a plain
        // string would end after "II*" or "MM".
        std::string_view signature;
    } expected[] = {{"TIFF Intel", std::string_view("II*\0", 4)}, {"TIFF Motorola", std::string_view("MM\0*", 4)}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].name);
        // A fatal assertion inside a helper only returns from that helper; the wrapper makes this
        // test stop as well.
        ASSERT_NO_FATAL_FAILURE(pxltest::ExpectRecord(records[i], expected[i].name, "TIF TIFF", expected[i].signature,
                                                      "load,info,save,prop,palette,multi,alpha,multisave", "image/tiff"));
    }
    ULONG caps = 0;
    // Capabilities and save options belong to the handler and not to an image, so they have to be
    // answered without a stream, given here as 0.
    ASSERT_EQ(Tiff().Prop(0, 2, IFH_PROP_CAPS, &caps, sizeof caps), 0u);
    EXPECT_EQ(caps, ULONG(IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP | IFH_CAP_PALETTE |
                          IFH_CAP_MULTI | IFH_CAP_ALPHA | IFH_CAP_MULTISAVE));
    char text[1024] = {};
    ASSERT_EQ(Tiff().Prop(0, 1, IFH_PROP_SAVE_OPTIONS, text, sizeof text), 0u);
    // The listed values run from 1 to 4, with LZW first. The save test relies on the same range
    // when it expects scheme 5 to be refused.
    EXPECT_NE(std::string(text).find("scheme:p1:enum=lzw/2,none/1,deflate/3,packbits/4:"), std::string::npos) << text;
    // A property number the handler does not know gets a parameter error, even with a usable
    // buffer.
    EXPECT_EQ(Tiff().Prop(0, 1, 77, text, sizeof text), APIRET(IFH_ERR_BAD_PARAM));
}

TEST_F(TiffEnv, ExportsTheSixEntryPointsAndNothingElse) {
    if (!std::filesystem::exists("/usr/bin/nm")) GTEST_SKIP() << "nm (binutils) is not installed";
    std::set<std::string> names;
    ASSERT_EQ(pxltest::ExportedNames(pxltest::HandlerPath("pxltiff.dll"), &names), 0);
    // Comparing whole sets catches both directions: an entry point that is missing and a symbol
    // exported by accident.
    EXPECT_EQ(names, pxltest::HandlerEntryPoints());
}

TEST_F(TiffEnv, PagesAreAddressedByTheirIndexAndNoneBeyondTheCount) {
    if (CorpusDir().empty()) GTEST_SKIP() << "libtiff's test images not found beside the project";
    const std::string bytes = pxltest::ReadFile(CorpusDir() / "images" / "test_two_ifds.tif");
    for (USHORT page : {USHORT(0), USHORT(1)}) {
        Bitmap bmp;
        ASSERT_EQ(LoadBytes(bytes, &bmp, page), 0u) << page;
        BITMAPINFOHEADER2 info;
        ASSERT_EQ(InfoBytes(bytes, &info, page), 0u);
        EXPECT_EQ(info.cBitCount, bmp.Header().cBitCount);
    }
    Bitmap bmp;
    // The file has two pages, so index 2 is the first one past the end; load and information must
    // refuse it alike.
    EXPECT_EQ(LoadBytes(bytes, &bmp, 2), APIRET(IFH_ERR_BAD_PARAM));
    BITMAPINFOHEADER2 info;
    EXPECT_EQ(InfoBytes(bytes, &info, 2), APIRET(IFH_ERR_BAD_PARAM));
    // A depth of 8 is refused as a request although it is this file's natural depth.
    EXPECT_EQ(LoadBytes(bytes, &bmp, 0, 8), APIRET(IFH_ERR_BAD_PARAM));
}

// A TIFF written with libtiff into a temporary file: 4 x 3 grey pels, pages as asked.
std::string WriteWithLibtiff(const std::vector<std::string> &descriptions, bool bigEndian = false) {
    // Writes one directory for each description, with the same grey layout. An empty result means
    // libtiff could not create the file, which the caller asserts against.
    pxltest::TempDir dir;
    const auto path = dir / "made.tif";
    // In libtiff's mode string the second letter sets the byte order of the file: b is big-endian,
    // l little-endian, whatever the machine's own order.
    TIFF *tif = TIFFOpen(path.c_str(), bigEndian ? "wb" : "wl");
    if (!tif) return {};
    for (size_t page = 0; page < descriptions.size(); ++page) {
        // TIFFSetField takes variable arguments, so the compiler converts nothing to the tag's
        // type; the u suffix makes the 32-bit fields arrive as unsigned values.
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4u);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 3u);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 3u);
        // An empty description leaves the tag out altogether, which gives a page without a
        // comment.
        if (!descriptions[page].empty()) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, descriptions[page].c_str());
        for (uint32_t y = 0; y < 3; ++y) {
            // The first pel tells the page and the second the row: page 1, row 2 is written as 40,
            // 40, 200, 255. The test below reads these two to see that it got the right page the
            // right way up.
            uint8_t row[4] = {uint8_t(page * 40), uint8_t(y * 20), 200, 255};
            TIFFWriteScanline(tif, row, y, 0);
        }
        // Closes the current page; the fields set in the next round belong to a new directory.
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    // Read after TIFFClose has written everything out, and while the temporary directory object is
    // still in scope.
    return pxltest::ReadFile(path);
}

TEST_F(TiffEnv, CommentIsTheFirstPagesDescriptionInEitherByteOrder) {
    // The last case has a description on its second page only and expects an empty comment: the
    // handler must not go looking on later pages.
    const struct {
        std::vector<std::string> pages;
        bool bigEndian;
        std::string expected;
    } cases[] = {
        {{""}, false, ""},
        {{"scanned here"}, false, "scanned here"},
        {{"first page", "second page"}, true, "first page"},
        {{"", "only the second"}, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string bytes = WriteWithLibtiff(c.pages, c.bigEndian);
        ASSERT_FALSE(bytes.empty());
        // Makes sure the file has the byte order the case is about; otherwise both orders could be
        // tested with the same kind of file.
        ASSERT_EQ(bytes.substr(0, 2), c.bigEndian ? "MM" : "II");
        Stream s = Stream::Memory(bytes);
        char text[256] = {};
        ASSERT_EQ(Tiff().Prop(s.get(), 1, IFH_PROP_COMMENT, text, sizeof text), 0u);
        EXPECT_EQ(std::string(text), c.expected);
        ULONG pages = 0;
        ASSERT_EQ(Tiff().Prop(s.get(), 2, IFH_PROP_IMAGE_COUNT, &pages, sizeof pages), 0u);
        EXPECT_EQ(pages, c.pages.size());
        // Starts at 1 so that a query which never wrote its result could not pass for position 0.
        ULONG pos = 1;
        GsiQueryPos(s.get(), &pos);
        // Asking for the comment and the page count must leave the stream where it stood, at its
        // beginning.
        EXPECT_EQ(pos, 0u);
        // Last page, grey: pel (1, 2) holds 40 (2 * 20).
        Bitmap bmp;
        ASSERT_EQ(LoadBytes(bytes, &bmp, USHORT(c.pages.size() - 1)), 0u);
        Pixels px;
        ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &px));
        EXPECT_EQ(px.At(1, 2)[0], 40);
        // With two pages the last one's first pel is 40, with a single page it is 0, so loading
        // page 0 by mistake is noticed.
        EXPECT_EQ(px.At(0, 0)[1], uint8_t((c.pages.size() - 1) * 40));
    }
}

// ---- Sample layouts the test set lacks, written here with libtiff --------------------------

struct Variant {
    // One row describes a file completely: WriteVariant makes the TIFF from it and VariantPel
    // works out the expected picture from the same fields, without going through libtiff or the
    // handler.
    const char *what;
    uint16_t bps, spp, photometric, planar = PLANARCONFIG_CONTIG;
    // The value 0 stands for no extra sample and also equals EXTRASAMPLE_UNSPECIFIED; spp is what
    // tells the two apart when the file is written.
    uint16_t extra = 0;  // EXTRASAMPLE_* of the sample after the colour ones (when spp has one)
    uint16_t orientation = ORIENTATION_TOPLEFT;
    uint32_t tile = 0;   // tile side, 0 for strips of 3 rows
    uint16_t compression = COMPRESSION_NONE;
    uint32_t bits = 24;  // natural bit count
};

// Neither side is a multiple of the tile side 16, so tiled variants need 2 x 2 tiles with parts
// outside the picture. At 2 or 4 bits a row of 21 pels also ends in the middle of a byte.
constexpr uint32_t kVw = 21, kVh = 18;

// Sample s of the pel in stored row y, column x, within the sample's range.
uint32_t VariantSample(const Variant &v, uint32_t x, uint32_t y, uint16_t s) {
    // The largest value the sample can hold: 3 for 2 bits, 255 for 8, 65535 for 16.
    const uint32_t max = (1u << v.bps) - 1;
    // A fixed pattern that changes with column, row and sample, so swapped channels, mirrored rows
    // or shifted tiles show. At 8 bits, column 1, row 2, sample 0 gives 37 + 202 + 14 = 253.
    const uint32_t raw = (x * 37 + y * 101 + s * 53 + x * y * 7) % (max + 1);
    if (v.extra == EXTRASAMPLE_ASSOCALPHA) {
        // Premultiplied colour never exceeds its alpha.
        const uint32_t alpha = (x * 29 + y * 13) % (max + 1);
        // The last sample is the alpha; the colours are scaled down by it. At 8 bits a raw 200
        // with alpha 128 is stored as 200 * 128 / 255 = 100. At 16 bits the product just fits 32
        // bits.
        return s + 1 == v.spp ? alpha : raw * alpha / max;
    }
    return raw;
}

std::string WriteVariant(const Variant &v) {
    pxltest::TempDir dir;
    const auto path = dir / "variant.tif";
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kVw);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kVh);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, v.bps);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, v.spp);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, v.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, v.planar);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, v.orientation);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, v.compression);
    if (v.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
    // The sample beyond the colour ones is described, also when its meaning is unspecified (0).
    const uint16_t colourSamples = v.photometric == PHOTOMETRIC_RGB         ? 3
                                   : v.photometric == PHOTOMETRIC_SEPARATED ? 4
                                                                            : 1;
    // The tag is written only when the pel has more samples than its colour model uses, 3 for RGB,
    // 4 for CMYK and 1 for grey or palette.
    if (v.spp > colourSamples) {
        const uint16_t extra[1] = {v.extra};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    std::vector<uint16_t> cmap;
    if (v.photometric == PHOTOMETRIC_PALETTE) {
        const size_t n = size_t{1} << v.bps;
        // Three tables of n entries lie one after the other, red, green, blue, with 16-bit values
        // that wrap: entry 16 is 65584 & 0xFFFF = 48. VariantPel repeats this formula, so the two
        // must change together.
        for (size_t i = 0; i < 3 * n; ++i) cmap.push_back(uint16_t((i * 4099) & 0xFFFF));
        TIFFSetField(tif, TIFFTAG_COLORMAP, cmap.data(), cmap.data() + n, cmap.data() + 2 * n);
    }
    // With separate planes each plane holds one sample of a pel; interleaved files have a single
    // plane with all the samples side by side. The next two values let one packing routine serve
    // both.
    const uint16_t planes = v.planar == PLANARCONFIG_SEPARATE ? v.spp : 1;
    const uint16_t perPel = v.planar == PLANARCONFIG_SEPARATE ? 1 : v.spp;
    // Packs samples of stored rows [y0, y0 + rows) and columns [x0, x0 + cols) of one plane.
    auto pack = [&](uint32_t x0, uint32_t y0, uint32_t cols, uint32_t rows, uint16_t plane, size_t rowBytes) {
        // Starts zeroed because samples under 8 bits are merged in with an OR, and so that padding
        // at the end of a row is 0.
        std::vector<uint8_t> out(rowBytes * rows, 0);
        for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t c = 0; c < cols; ++c)
                for (uint16_t k = 0; k < perPel; ++k) {
                    const uint16_t s = v.planar == PLANARCONFIG_SEPARATE ? plane : k;
                    const uint32_t x = x0 + c, y = y0 + r;
                    // Tiles at the right and lower edge reach beyond the picture; their outside
                    // pels are written as 0 and must not turn up in the loaded bitmap.
                    const uint32_t value = x < kVw && y < kVh ? VariantSample(v, x, y, s) : 0;
                    // Position in bits from the start of the row. For 2-bit grey, column 5 begins
                    // at bit 10: byte 1, shifted left by 8 - 2 - 2 = 4.
                    const size_t bit = (size_t(c) * perPel + k) * v.bps;
                    uint8_t *p = &out[r * rowBytes + bit / 8];
                    if (v.bps == 16) std::memcpy(p, &value, 2);  // machine order, as libtiff takes it
                    else if (v.bps == 8) *p = uint8_t(value);
                    else *p |= uint8_t(value << (8 - v.bps - bit % 8));
                }
        return out;
    };
    // A tile side of 0 makes strips. The piece writer decides which rectangles are needed and
    // calls pack for their bytes, so the sample layout stays in one place.
    const bool ok = tifftest::WritePieces(tif, kVw, kVh, v.tile, planes, pack);
    TIFFClose(tif);
    // The file is closed first so that its directory is on disk. A failed write gives an empty
    // string, which the test reports as a failure to build the input.
    return ok ? pxltest::ReadFile(path) : std::string();
}

// The pel the picture shows at (x, y), as r, g, b, a, worked out from the samples.
std::array<int, 4> VariantPel(const Variant &v, uint32_t x, uint32_t y) {
    // Stored row and column of the shown pel.
    const bool bottom = v.orientation == ORIENTATION_BOTLEFT || v.orientation == ORIENTATION_BOTRIGHT;
    const bool right = v.orientation == ORIENTATION_TOPRIGHT || v.orientation == ORIENTATION_BOTRIGHT;
    // Maps a shown pel back to where it was stored. In a file stored from the bottom right, the
    // pel shown at (0, 0) lies in row 17, column 20.
    const uint32_t sy = bottom ? kVh - 1 - y : y, sx = right ? kVw - 1 - x : x;
    const uint32_t max = (1u << v.bps) - 1;
    // Scales to 8 bits with rounding: at 2 bits the values 0 to 3 become 0, 85, 170 and 255; 8-bit
    // samples stay as they are.
    auto to8 = [&](uint32_t s) { return int((VariantSample(v, sx, sy, uint16_t(s)) * 255 + max / 2) / max); };
    // The alpha, where there is one, is the last sample of the pel, as in VariantSample.
    const int a = v.extra ? to8(v.spp - 1u) : 255;
    // Divides associated alpha out again: colour 50 at alpha 100 is (12750 + 50) / 100 = 128.
    // Alpha 0 yields 0 to avoid a division by zero, and the minimum keeps the result within a
    // byte.
    auto straight = [&](int c) { return v.extra == EXTRASAMPLE_ASSOCALPHA ? (a ? std::min(255, (c * 255 + a / 2) / a) : 0) : c; };
    switch (v.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE: {
        int g = straight(to8(0));
        // Turned round after the alpha has been divided out, so the inversion works on the
        // straight grey value.
        if (v.photometric == PHOTOMETRIC_MINISWHITE) g = 255 - g;
        return {g, g, g, a};
    }
    case PHOTOMETRIC_PALETTE: {
        const size_t n = size_t{1} << v.bps, i = VariantSample(v, sx, sy, 0);
        // Brings the 16-bit colour map entry down to 8 bits with rounding, as 65535 / 257 is 255:
        // an entry of 48 becomes 0 and 65535 becomes 255.
        auto c = [&](size_t k) { return int((((k * 4099) & 0xFFFF) + 128) / 257); };
        return {c(i), c(n + i), c(2 * n + i), 255};
    }
    case PHOTOMETRIC_SEPARATED: {
        // Ink is the absence of light: the black sample sets how much is left and each colour ink
        // takes its share from that. With cyan and black both 55, red is 200 * 200 / 255 = 156,
        // rounded down.
        const int k = 255 - to8(3);
        return {k * (255 - to8(0)) / 255, k * (255 - to8(1)) / 255, k * (255 - to8(2)) / 255, 255};
    }
    default: return {straight(to8(0)), straight(to8(1)), straight(to8(2)), a};
    }
}

TEST_F(TiffEnv, SampleLayoutsLoadAsTheirSamplesSay) {
    // The last column is the depth of the bitmap expected: 2-bit samples come up as 4 bits, 16-bit
    // samples are reduced to 8 a channel, and a real alpha sample turns grey as well as RGB into
    // 32 bits.
    const Variant variants[] = {
        {"grey 2-bit", 2, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, 0, ORIENTATION_TOPLEFT, 0, COMPRESSION_NONE, 4},
        {"grey 4-bit, min-is-white", 4, 1, PHOTOMETRIC_MINISWHITE, PLANARCONFIG_CONTIG, 0, ORIENTATION_TOPLEFT, 0,
         COMPRESSION_LZW, 4},
        {"grey 16-bit tiles", 16, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, 0, ORIENTATION_TOPLEFT, 16,
         COMPRESSION_ADOBE_DEFLATE, 8},
        {"grey 8-bit + unassociated alpha", 8, 2, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, EXTRASAMPLE_UNASSALPHA,
         ORIENTATION_TOPLEFT, 0, COMPRESSION_NONE, 32},
        {"palette 2-bit", 2, 1, PHOTOMETRIC_PALETTE, PLANARCONFIG_CONTIG, 0, ORIENTATION_TOPLEFT, 0, COMPRESSION_PACKBITS, 4},
        {"palette 8-bit tiles", 8, 1, PHOTOMETRIC_PALETTE, PLANARCONFIG_CONTIG, 0, ORIENTATION_TOPLEFT, 16,
         COMPRESSION_LZW, 8},
        {"RGB 8-bit, bottom-up", 8, 3, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, 0, ORIENTATION_BOTLEFT, 0, COMPRESSION_LZW, 24},
        {"RGB 8-bit, mirrored", 8, 3, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, 0, ORIENTATION_TOPRIGHT, 0, COMPRESSION_NONE, 24},
        {"RGB 8-bit, bottom-up and mirrored", 8, 3, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, 0, ORIENTATION_BOTRIGHT, 0,
         COMPRESSION_NONE, 24},
        {"RGB 16-bit, separate planes", 16, 3, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, 0, ORIENTATION_TOPLEFT, 0,
         COMPRESSION_ADOBE_DEFLATE, 24},
        {"RGBA 8-bit, associated alpha, tiles", 8, 4, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, EXTRASAMPLE_ASSOCALPHA,
         ORIENTATION_TOPLEFT, 16, COMPRESSION_NONE, 32},
        {"RGBA 16-bit, unassociated alpha, separate tiles", 16, 4, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE,
         EXTRASAMPLE_UNASSALPHA, ORIENTATION_TOPLEFT, 16, COMPRESSION_LZW, 32},
        {"RGB 8-bit + an unspecified extra sample", 8, 4, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, EXTRASAMPLE_UNSPECIFIED,
         ORIENTATION_TOPLEFT, 0, COMPRESSION_NONE, 24},
        {"RGB 8-bit + unassociated alpha", 8, 4, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, EXTRASAMPLE_UNASSALPHA,
         ORIENTATION_TOPLEFT, 0, COMPRESSION_LZW, 32},
        {"RGB 16-bit + an unspecified extra sample, tiles", 16, 4, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG,
         EXTRASAMPLE_UNSPECIFIED, ORIENTATION_TOPLEFT, 16, COMPRESSION_NONE, 24},
        // Grey with an extra sample: the grey samples alone make the pels (or grey and alpha).
        {"grey 8-bit + an unspecified extra sample", 8, 2, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG,
         EXTRASAMPLE_UNSPECIFIED, ORIENTATION_TOPLEFT, 0, COMPRESSION_NONE, 8},
        {"grey 8-bit + an unspecified extra sample, tiles", 8, 2, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG,
         EXTRASAMPLE_UNSPECIFIED, ORIENTATION_TOPLEFT, 16, COMPRESSION_LZW, 8},
        {"grey 8-bit + an unspecified extra sample, separate planes", 8, 2, PHOTOMETRIC_MINISBLACK,
         PLANARCONFIG_SEPARATE, EXTRASAMPLE_UNSPECIFIED, ORIENTATION_TOPLEFT, 0, COMPRESSION_NONE, 8},
        {"grey 16-bit + an unspecified extra sample", 16, 2, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG,
         EXTRASAMPLE_UNSPECIFIED, ORIENTATION_TOPLEFT, 0, COMPRESSION_NONE, 8},
        {"grey 8-bit + associated alpha", 8, 2, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, EXTRASAMPLE_ASSOCALPHA,
         ORIENTATION_TOPLEFT, 0, COMPRESSION_NONE, 32},
        {"grey 8-bit + unassociated alpha, min-is-white, tiles", 8, 2, PHOTOMETRIC_MINISWHITE, PLANARCONFIG_CONTIG,
         EXTRASAMPLE_UNASSALPHA, ORIENTATION_TOPLEFT, 16, COMPRESSION_NONE, 32},
        {"CMYK 8-bit", 8, 4, PHOTOMETRIC_SEPARATED, PLANARCONFIG_CONTIG, 0, ORIENTATION_TOPLEFT, 0, COMPRESSION_NONE, 24},
    };
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.what);
        const std::string bytes = WriteVariant(v);
        // Separates a file that could not be written from one that the handler refuses.
        ASSERT_FALSE(bytes.empty());
        Bitmap bmp;
        ASSERT_EQ(LoadBytes(bytes, &bmp), 0u);
        ASSERT_EQ(bmp.Header().cBitCount, v.bits);
        BITMAPINFOHEADER2 info;
        ASSERT_EQ(InfoBytes(bytes, &info), 0u);
        EXPECT_EQ(info.cBitCount, v.bits);
        Pixels px;
        ASSERT_TRUE(pxltest::ReadPixels(bmp.get(), &px));
        const bool unspecified = v.extra == EXTRASAMPLE_UNSPECIFIED;
        // The checks inside are fatal, so a wrong variant reports its first bad pel and not
        // several hundred.
        for (uint32_t y = 0; y < kVh; ++y)
            for (uint32_t x = 0; x < kVw; ++x) {
                Variant shown = v;
                if (unspecified) shown.extra = 0;  // an extra sample of no stated meaning is not alpha
                const auto e = VariantPel(shown, x, y);
                const uint8_t *p = px.At(x, y);
                ASSERT_EQ(p[2], e[0]) << Where(x, y);
                ASSERT_EQ(p[1], e[1]) << Where(x, y);
                ASSERT_EQ(p[0], e[2]) << Where(x, y);
                // Only 32-bit bitmaps store an alpha, so for the other depths the expected fourth
                // value has nothing to be compared with.
                if (v.bits == 32) {
                    ASSERT_EQ(p[3], e[3]) << Where(x, y);
                }
            }
    }
}

// ---- Other formats, damage, oversized headers ---------------------------------------------

TEST_F(TiffEnv, DeclinesWhatIsNotTiffAndLeavesTheStreamWhereItWas) {
    struct Case {
        std::string what;
        std::string bytes;
    };
    // The last two look like a TIFF at first glance: one has the bytes 2B 01 where the version 2A
    // 00 belongs, the other begins with IM, which is neither byte order.
    std::vector<Case> cases = {
        {"GIF", "GIF89a\x01\0\x01\0\0\0\0"},
        {"PNG", std::string("\x89PNG\r\n\x1a\n", 8)},
        {"empty", ""},
        {"wrong version", std::string("II\x2b\x01\x08\0\0\0", 8)},
        {"mixed byte order", std::string("IM*\0\x08\0\0\0", 8)},
    };
    // Fax data without a TIFF around it. It comes from the test set, so the other cases still run
    // when that is missing.
    if (!CorpusDir().empty()) cases.push_back({"raw G3 fax", pxltest::ReadFile(CorpusDir() / "images" / "miniswhite-1c-1b.g3")});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(pxltest::ExpectDeclined(Tiff(), std::string(10, 't'), c.bytes, {.commentBuffer = 16}));
    }
}

TEST_F(TiffEnv, TruncatedFilesGiveAHandlerCodeAndNoBitmap) {
    if (CorpusDir().empty()) GTEST_SKIP() << "libtiff's test images not found beside the project";
    // Directories at the end (rgb, tiles) and at the start (deflate strips, fax).
    for (const char *name : {"rgb-3c-8b.tiff", "quad-tile.jpg.tiff", "deflate-last-strip-extra-data.tiff",
                             "testfax4.tiff", "lzw-single-strip.tiff"}) {
        const std::string whole = pxltest::ReadFile(CorpusDir() / "images" / name);
        // The fixed cuts fall in the header: 4 bytes leave the signature alone, 8 the header
        // without a directory. The fractions of the size cut into pel data or the directory,
        // depending on where the file keeps it.
        pxltest::ExpectCutsRefused(Tiff(), whole,
                                   {size_t(4), size_t(8), size_t(16), whole.size() / 3, whole.size() / 2,
                                    whole.size() * 3 / 4},
                                   name);
    }
}

// A one-strip CCITT G4 fax page of 240 x 80 (black bars of varying widths on white), written
// by libtiff; *strip receives where its strip lies in the file.
std::string WriteFax(std::pair<size_t, size_t> *strip) {
    constexpr uint32_t w = 240, h = 80;
    pxltest::TempDir dir;
    const auto path = dir / "fax.tif";
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    // A strip as tall as the page puts all the fax codes into one piece, so a single offset and
    // length describe what the damage test may overwrite.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
    bool ok = true;
    for (uint32_t y = 0; y < h; ++y) {
        // The row starts as zeros, which is white under min-is-white; the loop sets bits for black
        // only.
        uint8_t row[w / 8] = {};
        // The width of the bars depends on the row: 3 pels in row 0, 9 in row 6, then 3 again in
        // row 7. One bar in three is black, so neighbouring rows differ and the coder has real
        // changes to store.
        for (uint32_t x = 0; x < w; ++x)
            if ((x / (3 + y % 7)) % 3 == 0) row[x / 8] |= uint8_t(0x80 >> (x % 8));
        // After one failed row the short circuit stops further writes, and the function returns an
        // empty string.
        ok = ok && TIFFWriteScanline(tif, row, y, 0) >= 0;
    }
    TIFFClose(tif);
    if (!ok) return {};
    // The file is opened again for reading because the size of the compressed strip is known only
    // once it has been written.
    tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return {};
    uint64_t *offsets = nullptr, *counts = nullptr;
    ok = TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) && TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts);
    // Both arrays belong to the open TIFF, so the two numbers are copied out before TIFFClose.
    if (ok) *strip = {size_t(offsets[0]), size_t(counts[0])};
    TIFFClose(tif);
    return ok ? pxltest::ReadFile(path) : std::string();
}

// Errors libtiff reports while it decodes the page being loaded fail the load, even where its
// scanline reads still return success (damaged fax codes); warnings do not.
TEST_F(TiffEnv, ErrorsWhileThePageIsDecodedFailTheLoad) {
    std::pair<size_t, size_t> strip;
    const std::string fax = WriteFax(&strip);
    ASSERT_FALSE(fax.empty());
    // The damage below needs room: the middle case writes 12 bytes from a third of the strip on,
    // and the noise leaves 8 bytes at either end untouched.
    ASSERT_GT(strip.second, 40u);
    // Overwrites n bytes counted from the start of the strip in a copy of the file. Length and
    // tags stay as they were, so only decoding can notice.
    auto damaged = [&](size_t from, size_t n, uint8_t value) {
        std::string out = fax;
        for (size_t i = 0; i < n; ++i) out[strip.first + from + i] = char(value);
        return out;
    };
    struct Case {
        std::string what;
        std::string bytes;
        APIRET rc;
    };
    std::vector<Case> cases = {
        {"intact fax", fax, NO_ERROR},
        {"fax with ones in the middle of its strip", damaged(strip.second / 3, 12, 0xFF), IFH_ERR_CORRUPT},
        {"fax with noise in its strip", damaged(8, strip.second - 16, 0xA5), IFH_ERR_CORRUPT},
        {"fax with its first codes damaged", damaged(0, 4, 0x00), IFH_ERR_CORRUPT},
    };
    if (!CorpusDir().empty()) {
        // Old-style LZW codes: libtiff warns and decodes the page.
        cases.push_back({"old-style LZW", pxltest::ReadFile(CorpusDir() / "images" / "quad-lzw-compat.tiff"), NO_ERROR});
        cases.push_back({"libtiff's G4 test page", pxltest::ReadFile(CorpusDir() / "images" / "testfax4.tiff"), NO_ERROR});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The natural and the converted load are both tried, so neither can hand out a page that
        // was only partly decoded.
        for (USHORT want : {USHORT(0), USHORT(24)}) {
            Bitmap bmp;
            EXPECT_EQ(LoadBytes(c.bytes, &bmp, 0, want), c.rc) << "loadParam2 " << want;
            EXPECT_EQ(bmp.get() != 0u, c.rc == NO_ERROR);
        }
        // The page's tags are intact: information does not decode and still answers.
        BITMAPINFOHEADER2 info;
        EXPECT_EQ(InfoBytes(c.bytes, &info), 0u);
    }
}

// A little-endian TIFF header and one directory of SHORT/LONG entries, no pels.
std::string HandmadeTiff(uint32_t width, uint32_t height, uint16_t spp, uint16_t photometric) {
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    // The entries stand in ascending order of their tags, as TIFF requires. One strip holds the
    // whole image: offset 200, 1000 bytes, as many rows as the image has.
    const std::vector<Entry> entries = {
        {256, 4, 1, width}, {257, 4, 1, height}, {258, 3, 1, 8},  {259, 3, 1, 1},      {262, 3, 1, photometric},
        {273, 4, 1, 200},   {277, 3, 1, spp},    {278, 4, 1, height}, {279, 4, 1, 1000},
    };
    // The header's last four bytes give 8 as the directory's offset, so the directory follows at
    // once.
    std::string out("II*\0\x08\0\0\0", 8);
    auto put16 = [&](uint16_t v) { out += char(v & 0xFF), out += char(v >> 8); };
    auto put32 = [&](uint32_t v) { put16(uint16_t(v & 0xFFFF)), put16(uint16_t(v >> 16)); };
    put16(uint16_t(entries.size()));
    for (const Entry &e : entries) {
        put16(e.tag), put16(e.type), put32(e.count);
        // A SHORT fills only the first two bytes of the four-byte value field; the zero after it
        // keeps the next entry in its place.
        if (e.type == 3) put16(uint16_t(e.value)), put16(0);
        else put32(e.value);
    }
    // An offset of 0 for the next directory ends the chain after this one.
    put32(0);
    // Header and directory take 8 + 2 + 9 * 12 + 4 = 122 bytes, short of the strip at 200; 1300
    // bytes are enough for the strip's promised end at 1200.
    out.resize(1300, '\0');
    return out;
}

TEST_F(TiffEnv, HeadersBeyondTheCapGiveInformationButNoLoad) {
    // The first two sizes have pel data beyond what 32 bits can count. The third has a width 16
    // short of 2^32, where rounding a row up in 32-bit arithmetic could wrap to a tiny number.
    const struct {
        uint32_t w, h;
        uint16_t spp, photometric;
    } cases[] = {
        {100000, 100000, 1, PHOTOMETRIC_MINISBLACK},
        {70000, 70000, 3, PHOTOMETRIC_RGB},
        {0xFFFFFFF0u, 2, 1, PHOTOMETRIC_MINISBLACK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const std::string bytes = HandmadeTiff(c.w, c.h, c.spp, c.photometric);
        pxltest::ExpectTooLargeToLoad(Tiff(), bytes, c.w, c.h, {0, 32});
    }
    // The same header at a size the engine holds loads (pels beyond the data read as a short strip).
    Bitmap small;
    // The counter-check: built by the same function, a 10 x 10 image loads, so the refusals above
    // are due to the size and not to the handmade tags.
    const APIRET rc = LoadBytes(HandmadeTiff(10, 10, 1, PHOTOMETRIC_MINISBLACK), &small);
    EXPECT_EQ(rc, 0u) << std::hex << rc;
}

// Damaged copies of valid files (bytes changed at random, some cut short; a fixed seed, so a
// failure repeats): every call ends with success or a handler code, never a crash.
TEST_F(TiffEnv, RandomlyDamagedFilesEndInSuccessOrAHandlerCode) {
    if (CorpusDir().empty()) GTEST_SKIP() << "libtiff's test images not found beside the project";
    // One generator runs through the whole list, so the damage to a file depends on those before
    // it; reordering or adding names changes the inputs of all later ones.
    std::mt19937 rng(4711);
    for (const char *name : {"palette-1c-4b.tiff", "quad-tile.jpg.tiff", "minisblack-2c-8b-alpha.tiff",
                             "testfax3_bug_513.tiff", "test_two_ifds.tif", "ojpeg_chewey_subsamp21_multi_strip.tiff",
                             "32bpp-None.tiff", "tiff_with_subifd_chain.tif"}) {
        const std::string seed = pxltest::ReadFile(CorpusDir() / "images" / name);
        for (int round = 0; round < 60; ++round) {
            const std::string bytes = pxltest::Damaged(seed, rng, 8);
            // Name and round identify the damaged copy, since the fixed seed produces the same
            // sequence again.
            SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
            for (USHORT want : {USHORT(0), USHORT(32)}) {
                Bitmap bmp;
                const APIRET rc = LoadBytes(bytes, &bmp, 0, want);
                ASSERT_TRUE(rc == 0 || pxltest::IsHandlerCode(rc) || rc == PXL_ERR_UNKNOWN_FORMAT) << std::hex << rc;
                ASSERT_EQ(rc == 0, bmp.get() != 0);
            }
            // The page count follows the chain of directories on its own path, so damaged links
            // there must also end in a proper code.
            Stream s = Stream::Memory(bytes);
            ULONG pages = 0;
            const APIRET countRc = Tiff().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &pages, sizeof pages);
            ASSERT_TRUE(countRc == 0 || pxltest::IsHandlerCode(countRc) || countRc == PXL_ERR_UNKNOWN_FORMAT) << std::hex << countRc;
        }
    }
}

// The handler keeps no state between calls: loads on several threads at once give what one
// thread gives, failures included.
TEST_F(TiffEnv, LoadsOnSeveralThreadsAtOnceGiveWhatOneThreadGives) {
    if (CorpusDir().empty()) GTEST_SKIP() << "libtiff's test images not found beside the project";
    std::vector<std::string> files;
    for (const char *name : {"quad-tile.jpg.tiff", "palette-1c-8b.tiff", "ojpeg_chewey_subsamp21_multi_strip.tiff",
                             "minisblack-2c-8b-alpha.tiff", "testfax3_bug_513.tiff", "test_float64_predictor2_le_lzw.tif"})
        files.push_back(pxltest::ReadFile(CorpusDir() / "images" / name));
    // Half of the first file adds a load that must fail; the damaged fax page in the list is
    // another, so threads meet failures while others succeed.
    files.push_back(files[0].substr(0, files[0].size() / 2));  // fails
    // The lambda gives the helper a function of two arguments; the default page and depth of
    // LoadBytes would not carry over through a function pointer.
    const int mismatches = pxltest::ThreadedLoadMismatches(
        files, [](const std::string &bytes, Bitmap *bmp) { return LoadBytes(bytes, bmp); });
    EXPECT_EQ(mismatches, 0);
}

// ---- An image inside a larger stream; saving --------------------------------------------

TEST_F(TiffEnv, ImageAtOffset100LoadsAsOnItsOwn) {
    if (CorpusDir().empty()) GTEST_SKIP() << "libtiff's test images not found beside the project";
    for (const char *name : {"rgb-3c-8b.tiff", "quad-tile.jpg.tiff", "testfax4.tiff"}) {
        SCOPED_TRACE(name);
        const std::string tiff = pxltest::ReadFile(CorpusDir() / "images" / name);
        // Offsets inside a TIFF count from its own first byte. With 100 bytes in front, a handler
        // that took them as stream positions would read the wrong data; the 64 bytes behind show
        // that the end of the stream is not the end of the image.
        const std::string bytes = std::string(100, 'T') + tiff + std::string(64, '\0');
        Stream s = Stream::Memory(bytes);
        ASSERT_EQ(GsiSetPos(s.get(), 100, GSI_SEEK_BEGIN, nullptr), 0u);
        BITMAPINFOHEADER2 info;
        ASSERT_NO_FATAL_FAILURE(pxltest::ExpectInfoInPlace(Tiff(), s, 100, &info));
        Pixels a, b;
        // Loads the picture once from inside the larger stream and once from the TIFF alone; the
        // pels of the two are compared below.
        ASSERT_NO_FATAL_FAILURE(pxltest::LoadInsideAndAlone(Tiff(), s, tiff, 0, &a, &b));
        EXPECT_TRUE(a.bgra == b.bgra);
    }
}

// Asks libtiff itself which scheme a saved file uses, by way of a temporary file. 0xFFFF for a
// file that won't open matches none of the expected schemes.
uint16_t CompressionOf(const std::string &bytes) {
    pxltest::TempDir dir;
    pxltest::WriteFile(dir / "saved.tif", bytes);
    TIFF *tif = TIFFOpen((dir / "saved.tif").c_str(), "r");
    if (!tif) return 0xFFFF;
    uint16_t c = 0;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &c);
    TIFFClose(tif);
    return c;
}

TEST_F(TiffEnv, SavedBitmapsLoadBackWithTheSamePelsInEveryScheme) {
    const uint32_t w = 29, h = 17;
    std::mt19937 rng(5);
    std::vector<RGB2> pal;
    // The red and blue bytes can repeat or wrap, but green is 255 - i, so no two entries are alike
    // and a shifted palette is noticed.
    for (int i = 0; i < 256; ++i) pal.push_back(RGB2{BYTE(i * 3), BYTE(255 - i), BYTE(i), 0});
    const struct {
        uint32_t bits;
        size_t colors;
    } formats[] = {{1, 2}, {4, 16}, {8, 256}, {24, 0}, {32, 0}};
    // Pairs the scheme asked for with the compression the file must carry; the default has to come
    // out as LZW.
    const struct {
        USHORT scheme;
        uint16_t compression;
    } schemes[] = {{IFH_TIFF_DEFAULT, COMPRESSION_LZW}, {IFH_TIFF_NONE, COMPRESSION_NONE},
                   {IFH_TIFF_LZW, COMPRESSION_LZW}, {IFH_TIFF_DEFLATE, COMPRESSION_ADOBE_DEFLATE},
                   {IFH_TIFF_PACKBITS, COMPRESSION_PACKBITS}};
    for (const auto &f : formats) {
        // Rows are laid out with the bitmap's stride, which may be longer than the pels need; the
        // fill below stops after the pel bytes and the rest stays 0.
        const size_t stride = GpiRowBytes(w, f.bits);
        std::vector<uint8_t> rows(stride * h, 0);
        for (uint32_t y = 0; y < h; ++y)
            for (size_t i = 0; i < (size_t(w) * f.bits + 7) / 8; ++i)
                rows[y * stride + i] = (y % 3 == 0) ? uint8_t(i * 9) : uint8_t(rng());  // runs and noise
        // The fill works in whole bytes and so also sets bits beyond pel 29. At 1 bit, 29 % 8 = 5
        // bits are used in the last byte and the mask is 0xF8; at 4 bits, 116 % 8 = 4 gives 0xF0.
        if (f.bits == 1 || f.bits == 4)  // clear the padding bits past the last pel
            for (uint32_t y = 0; y < h; ++y) {
                const size_t used = size_t(w) * f.bits;
                if (used % 8) rows[y * stride + used / 8] &= uint8_t(0xFF << (8 - used % 8));
            }
        // The palette is cut to the number of colours of the format, which leaves it empty for 24
        // and 32 bits.
        Bitmap src = pxltest::MakeBitmap(w, h, f.bits, rows,
                                         std::vector<RGB2>(pal.begin(), pal.begin() + long(f.colors)));
        ASSERT_TRUE(src);
        Pixels a;
        ASSERT_TRUE(pxltest::ReadPixels(src.get(), &a));
        for (const auto &sc : schemes) {
            SCOPED_TRACE(std::to_string(f.bits) + " bits, scheme " + std::to_string(sc.scheme));
            Stream out = Stream::Growable();
            ASSERT_EQ(Tiff().Save(out.get(), src.get(), sc.scheme), 0u);
            const std::string saved = out.Contents();
            EXPECT_EQ(CompressionOf(saved), sc.compression);
            Bitmap back;
            ASSERT_EQ(LoadBytes(saved, &back), 0u);
            // The depth must survive the round trip, also for 1 and 4 bits.
            EXPECT_EQ(back.Header().cBitCount, f.bits);
            Pixels b;
            ASSERT_TRUE(pxltest::ReadPixels(back.get(), &b));
            EXPECT_TRUE(a.bgra == b.bgra);
            if (f.bits <= 8) {
                const std::vector<RGB2> colors = pxltest::BitmapColors(back);
                // The loaded table may be longer than the one saved, so only the entries that were
                // given are compared.
                ASSERT_GE(colors.size(), f.colors);
                for (size_t i = 0; i < f.colors; ++i) EXPECT_EQ(std::memcmp(&colors[i], &pal[i], 3), 0) << i;
            }
        }
    }
    // Two pels of 24 bits take 6 bytes, padded to 8 in a row, hence 16 bytes for two rows.
    Bitmap src = pxltest::MakeBitmap(2, 2, 24, std::vector<uint8_t>(16, 1));
    Stream out = Stream::Growable();
    EXPECT_EQ(Tiff().Save(out.get(), src.get(), 5), APIRET(IFH_ERR_BAD_PARAM));
    EXPECT_EQ(Tiff().Save(out.get(), src.get(), 0, IFH_SAVE_INTERLACED), APIRET(IFH_ERR_BAD_PARAM));
    // The number is not a handle of any bitmap made here; the save has to answer with the bitmap
    // error.
    EXPECT_EQ(Tiff().Save(out.get(), 4242), APIRET(IFH_ERR_BITMAP));
}

TEST_F(TiffEnv, SavesIntoFilesAndAtAnOffsetOfALargerStream) {
    // Four pels of 3 bytes make rows of 12, already a multiple of 4, so there is no padding to
    // care for.
    std::vector<uint8_t> rows(12 * 5);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i * 5);
    Bitmap src = pxltest::MakeBitmap(4, 5, 24, rows);
    Pixels a;
    ASSERT_TRUE(pxltest::ReadPixels(src.get(), &a));

    pxltest::TempDir dir;
    {
        // The inner block ends the stream's lifetime before the file is read back further down.
        Stream file = Stream::File(dir / "out.tif", GSI_OPEN_WRITE);
        ASSERT_TRUE(file);
        ASSERT_EQ(Tiff().Save(file.get(), src.get(), IFH_TIFF_DEFLATE), 0u);
    }
    Stream growable = Stream::Growable();
    ULONG written = 0;
    // Moves the stream to position 100, where the save is then expected to begin its image.
    ASSERT_EQ(GsiWrite(growable.get(), std::string(100, 'x').data(), 100, &written), 0u);
    ASSERT_EQ(Tiff().Save(growable.get(), src.get(), IFH_TIFF_PACKBITS), 0u);
    const std::string inside = growable.Contents();
    ASSERT_GT(inside.size(), 108u);
    EXPECT_EQ(inside.substr(100, 2), "II");

    // The second entry drops the leading 100 bytes and loads the rest on its own. That works only
    // if the writer counted its offsets from the start of the image and not of the stream.
    for (const std::string &bytes : {pxltest::ReadFile(dir / "out.tif"), inside.substr(100)}) {
        Bitmap back;
        ASSERT_EQ(LoadBytes(bytes, &back), 0u);
        Pixels b;
        ASSERT_TRUE(pxltest::ReadPixels(back.get(), &b));
        EXPECT_TRUE(a.bgra == b.bgra);
    }
}

// ---- Silence ----------------------------------------------------------------------------

TEST_F(TiffEnv, NothingReachesTheTerminatorWhileLibtiffComplains) {
    if (CorpusDir().empty()) GTEST_SKIP() << "libtiff's test images not found beside the project";
    // The corpus and the damaged files make libtiff warn and fail; run them in a child and keep
    // what it writes to stderr (gtest itself writes to stdout).
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string err;
    // The path travels as "$0", so the shell needs no quoting for it. The redirections work from
    // left to right: stderr goes to the captured output first, then stdout is thrown away. The
    // filter picks tests by the start of their names, so a renamed test drops out unnoticed; this
    // test is not among them and does not call itself.
    const int rc = pxltest::RunChild(
        {"/bin/sh", "-c", "exec \"$0\" --gtest_filter='Files/*:TiffEnv.Truncated*:TiffEnv.Headers*:TiffEnv.Randomly*:TiffEnv.Errors*' 2>&1 >/dev/null",
         self},
        {}, &err);
    // The selected tests must also pass in the child; otherwise an empty output could come from a
    // run that broke off early.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, "");
}

}  // namespace
