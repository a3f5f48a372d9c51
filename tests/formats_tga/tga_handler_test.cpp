// The TGA handler library, loaded as the library loads it, over real streams and bitmaps.
#include "child_process.h"
#include "handler_harness.h"
#include "image_testing.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pxltest::Bitmap;
using pxltest::Pixels;
using pxltest::Stream;

// The accessors hand back references, so tests chain calls such as Tga().LoadBytes without keeping
// a handle of their own.
const pxltest::HandlerLib &Tga() { return pxltest::BuiltHandler("pxltga.dll"); }
// The PNG handler serves only to decode the corpus's reference pictures; corpus rows with the
// "png" oracle therefore need pxlpng.dll to work as well.
const pxltest::HandlerLib &Png() { return pxltest::BuiltHandler("pxlpng.dll"); }
// An empty path means the corpora are absent. The tests that read files from here check empty()
// first and skip.
fs::path TgaDir() { return pxltest::CorpusDir("tga-image-rs"); }

// Loads page 0 and unpacks it to BGRA. The default of 32 bits makes pictures of different natural
// depths comparable; the save test passes 0 instead to get the depth the file itself asks for.
APIRET LoadPixels(const pxltest::HandlerLib &lib, const std::string &bytes, Pixels *px, USHORT bits = 32,
                  BITMAPINFOHEADER2 *header = nullptr) {
    Bitmap bmp;
    if (APIRET rc = lib.LoadBytes(bytes, &bmp, 0, bits)) return rc;
    // Filled as soon as the load succeeds, so the caller has the bitmap's real depth even though
    // px holds it widened to four bytes a pel.
    if (header) *header = bmp.Header();
    // The all-ones value keeps "loaded, but the pels could not be read back" apart from the
    // handler's own return codes, which are passed through above.
    return pxltest::ReadPixels(bmp.get(), px) ? 0 : 0xFFFFFFFF;
}

// Pels that differ: alpha everywhere, colour where both show something.
int Differences(const Pixels &a, const Pixels &b) {
    // Unequal sizes give -1, which fails a comparison with 0 and keeps the loop from indexing b
    // with a's length.
    if (a.width != b.width || a.height != b.height) return -1;
    int n = 0;
    for (size_t i = 0; i < a.bgra.size(); i += 4) {
        bool d = a.bgra[i + 3] != b.bgra[i + 3];
        // Colour counts only where both alphas are non-zero. Two pels of alpha 0 with different
        // colour bytes are equal; with alpha 128 on both sides, blue 10 against 11 is a
        // difference.
        if (a.bgra[i + 3] && b.bgra[i + 3]) d |= std::memcmp(&a.bgra[i], &b.bgra[i], 3) != 0;
        // The bool adds 0 or 1, so a pel that differs in alpha and in colour is counted once.
        n += d;
    }
    return n;
}

// The picture ImageMagick decodes (8-bit BGRA), or false when it is not installed or fails.
bool ImageMagick(const fs::path &file, uint32_t w, uint32_t h, Pixels *px) {
    if (!fs::exists("/usr/bin/convert")) return false;
    // The raw bgra output has the byte order of Pixels::bgra and no header. -auto-orient applies
    // the file's stored origin, so the first bytes are the pel shown at the top left.
    const auto r = pxltest::RunProcess({"/usr/bin/convert", file.string(), "-auto-orient", "-depth", "8", "bgra:-"});
    // With no header in the output, its length is what shows that a whole picture came: 131 x 7
    // pels must give exactly 3668 bytes.
    if (r.status != 0 || r.out.size() != size_t{w} * h * 4) return false;
    px->width = w, px->height = h;
    px->bgra.assign(r.out.begin(), r.out.end());
    return true;
}

struct CorpusFile {
    std::string file;    // under tga-image-rs/images/tga/
    // The depth expected when the load asks for none. The value 8 also tells the test to expect a
    // colour table; other values tell it to expect an empty one.
    uint32_t naturalBits;
    const char *oracle;  // "png": reference/tga/<file>.png; "magick": ImageMagick
    bool coloursOnly = false;
};

// Feeds both the parameterised test and the folder check, so a new corpus file needs a row here
// before the folder check passes.
std::vector<CorpusFile> CorpusFiles() {
    return {
        // A 16-bit pel's attribute bit is its alpha (the descriptor says 1 bit); the reference
        // shows every pel opaque, so only colours are compared.
        {"testsuite/b5-attrib.tga", 32, "png", true}, {"testsuite/b5-cmap.tga", 8, "png"},
        {"testsuite/b5-noattrib.tga", 24, "png"},   {"testsuite/b5-unused-cmap.tga", 24, "png"},
        {"testsuite/bottom_left.tga", 32, "png"},   {"testsuite/bottom_right.tga", 32, "png"},
        {"testsuite/cbw8.tga", 8, "png"},           {"testsuite/ccm8.tga", 8, "magick"},
        {"testsuite/cmap_offset.tga", 8, "png"},    {"testsuite/ctc24.tga", 24, "png"},
        {"testsuite/top_left.tga", 32, "png"},      {"testsuite/top_right.tga", 32, "png"},
        {"testsuite/ubw8.tga", 8, "png"},           {"testsuite/ucm8.tga", 8, "magick"},
        // The extension area calls the attribute bits undefined (type 2): they are no alpha
        // here; the reference and ImageMagick read them as alpha, so only colours are compared.
        {"testsuite/utc16.tga", 24, "magick", true}, {"testsuite/utc24.tga", 24, "png"},
        {"testsuite/utc32.tga", 24, "png", true},    {"encoding/black_white.tga", 24, "magick"},
    };
}

// GoogleTest finds this by argument-dependent lookup and prints the file name for a failing
// parameter, where it would otherwise dump the struct's bytes.
void PrintTo(const CorpusFile &c, std::ostream *os) { *os << c.file; }

class TgaCorpus : public testing::TestWithParam<CorpusFile> {};

TEST_P(TgaCorpus, LoadsAsItsReference) {
    if (TgaDir().empty()) GTEST_SKIP() << "corpora not found beside the project";
    const CorpusFile &c = GetParam();
    const fs::path path = TgaDir() / "images/tga" / c.file;
    const std::string bytes = pxltest::ReadFile(path);
    Bitmap natural;
    ASSERT_EQ(Tga().LoadBytes(bytes, &natural), 0u);
    const BITMAPINFOHEADER2 nh = natural.Header();
    EXPECT_EQ(nh.cBitCount, c.naturalBits);
    BITMAPINFOHEADER2 info;
    // The information call has to promise the size and depth that the load really delivers, so its
    // answer is held against the loaded bitmap's header.
    ASSERT_EQ(Tga().InfoBytes(bytes, &info), 0u);
    EXPECT_EQ(info.cx, nh.cx);
    EXPECT_EQ(info.cy, nh.cy);
    EXPECT_EQ(info.cBitCount, nh.cBitCount);
    Stream s = Stream::Memory(bytes);
    std::vector<RGB2> table;
    ASSERT_EQ(Tga().ColorTable(s.get(), &table), 0u);
    EXPECT_EQ(table.size() > 0, c.naturalBits == 8);
    if (c.naturalBits == 8) {
        const std::vector<RGB2> colours = pxltest::BitmapColors(natural);
        // Fatal on purpose: the loop below indexes both tables with one counter.
        ASSERT_EQ(table.size(), colours.size());
        // Three bytes are compared, the colour ones; the fourth byte of an RGB2 is not part of the
        // colour.
        for (size_t i = 0; i < table.size(); ++i)
            EXPECT_EQ(std::memcmp(&table[i], &colours[i], 3), 0) << i;
    }

    Pixels px, natPx;
    ASSERT_EQ(LoadPixels(Tga(), bytes, &px), 0u);
    ASSERT_TRUE(pxltest::ReadPixels(natural.get(), &natPx));
    // Compares the load in natural depth with the one in 32 bits, alpha included, so widening may
    // not change the picture.
    EXPECT_EQ(Differences(px, natPx), 0) << "the natural load shows another picture";
    Pixels ref;
    if (std::string(c.oracle) == "png") {
        // The reference name keeps the .tga and adds .png: testsuite/cbw8.tga is checked against
        // reference/tga/testsuite/cbw8.tga.png.
        ASSERT_EQ(LoadPixels(Png(), pxltest::ReadFile(TgaDir() / "reference/tga" / (c.file + ".png")), &ref), 0u);
    } else if (!ImageMagick(path, px.width, px.height, &ref)) {
        // The header, colour table and natural-load checks have already run by now; the skip gives
        // up only the comparison with the outside decoder.
        GTEST_SKIP() << "ImageMagick's convert is not installed";
    }
    // Writing 255 into both pictures makes the alphas agree and also forces Differences to compare
    // colours on pels that were transparent before.
    if (c.coloursOnly) {
        for (Pixels *p : {&px, &ref})
            for (size_t i = 3; i < p->bgra.size(); i += 4) p->bgra[i] = 255;
    }
    EXPECT_EQ(Differences(px, ref), 0);
}

// The test name is made from the file name without its directory. GoogleTest wants unique names,
// so two corpus files of the same name in different folders would collide here.
INSTANTIATE_TEST_SUITE_P(Corpus, TgaCorpus, testing::ValuesIn(CorpusFiles()),
                         [](const auto &p) { return pxltest::TestNameOf(fs::path(p.param.file).filename().string()); });

// Guards the direction the parameterised test can't see: a file on disk without a row. A row
// without a file shows up as a failed load there.
TEST(TgaCorpusFolder, EveryFileIsInTheTable) {
    if (TgaDir().empty()) GTEST_SKIP() << "corpora not found beside the project";
    std::set<std::string> listed;
    for (const CorpusFile &c : CorpusFiles()) listed.insert(c.file);
    for (const auto &e : fs::recursive_directory_iterator(TgaDir() / "images/tga")) {
        if (e.path().extension() != ".tga") continue;
        // The path is made relative to images/tga so that it has the form of the table's entries,
        // such as "testsuite/cbw8.tga".
        EXPECT_TRUE(listed.count(fs::relative(e.path(), TgaDir() / "images/tga").string())) << e.path();
    }
}

// ---- Hand-made files ------------------------------------------------------------------------

void Le16(std::string &s, uint16_t v) { s += char(v & 0xFF), s += char(v >> 8); }

// Writes the 18 bytes of a TGA header. The identification length is 0, so whatever a test appends,
// map or pels, starts right at byte 18; the descriptor is the last byte, at index 17.
std::string Header(uint8_t mapType, uint8_t type, uint16_t mapFirst, uint16_t mapLength, uint8_t mapBits,
                   uint16_t w, uint16_t h, uint8_t bits, uint8_t descriptor) {
    std::string s;
    s += char(0), s += char(mapType), s += char(type);
    Le16(s, mapFirst), Le16(s, mapLength), s += char(mapBits);
    Le16(s, 0), Le16(s, 0), Le16(s, w), Le16(s, h), s += char(bits), s += char(descriptor);
    return s;
}

TEST(TgaHandmade, RunLengthPacketsRunAcrossRowsAndOriginsFlip) {
    // 3x2, 24 bits, RLE: one run of 4 red pels then a raw packet of 2 (green, blue), rows from
    // the top (descriptor bit 5).
    const std::string file = Header(0, 10, 0, 0, 0, 3, 2, 24, 0x20) + std::string("\x83\0\0\xFF\x01\0\xFF\0\xFF\0\0", 11);
    // 0x83 is a run of (0x83 & 0x7F) + 1 = 4 pels of the bytes 0, 0, FF, which is red in
    // blue-green-red order; 0x01 starts 2 raw pels. Three reds fill the first row and the fourth
    // opens the second. The explicit length of 11 keeps the zero bytes in the string.
    Pixels px;
    ASSERT_EQ(LoadPixels(Tga(), file, &px), 0u);
    const uint8_t red[] = {0, 0, 255, 255}, green[] = {0, 255, 0, 255}, blue[] = {255, 0, 0, 255};
    EXPECT_EQ(std::memcmp(px.At(0, 0), red, 4), 0);
    EXPECT_EQ(std::memcmp(px.At(0, 1), red, 4), 0);
    EXPECT_EQ(std::memcmp(px.At(1, 1), green, 4), 0);
    EXPECT_EQ(std::memcmp(px.At(2, 1), blue, 4), 0);
    // The same from the bottom and right to left.
    std::string flipped = file;
    // Byte 17 is the descriptor. 0x10 sets the right-to-left bit and clears the top-down one, so
    // the first stored pel lands at (2, 1) and the last at (0, 0).
    flipped[17] = 0x10;
    ASSERT_EQ(LoadPixels(Tga(), flipped, &px), 0u);
    EXPECT_EQ(std::memcmp(px.At(2, 1), red, 4), 0);
    EXPECT_EQ(std::memcmp(px.At(1, 0), green, 4), 0);
    EXPECT_EQ(std::memcmp(px.At(0, 0), blue, 4), 0);
}

TEST(TgaHandmade, TheExtensionAreaDecidesWhatTheAttributeBitsAre) {
    // 1x1, 32 bits with 8 attribute bits, the pel half transparent.
    const std::string pels = Header(0, 2, 0, 0, 0, 1, 1, 32, 8) + std::string("\x40\x80\xC0\x80", 4);
    // Appends a 495-byte extension area and a 26-byte footer. The pel file is 22 bytes, so the
    // footer's first field points to offset 22; its second offset, for the developer area, is 0.
    auto withType = [&](int type) {
        std::string f = pels;
        const size_t ext = f.size();
        f += char(495 & 0xFF), f += char(495 >> 8);
        f += std::string(495 - 2, '\0');
        // The attribute type is the last byte of the extension area, index 494 of 495.
        f[ext + 494] = char(type);
        f += char(ext & 0xFF), f += char(ext >> 8), f += std::string(2, '\0');
        f += std::string(4, '\0') + "TRUEVISION-XFILE." + std::string(1, '\0');
        return f;
    };
    const struct {
        std::string file;
        uint8_t alpha, blue;
        uint32_t bits;
    } cases[] = {
        {pels, 0x80, 0x40, 32},           // no footer: the descriptor says alpha
        {withType(3), 0x80, 0x40, 32},    // alpha
        {withType(4), 0x80, 0x80, 32},    // premultiplied: 0x40 of 0x80 is 0x80 straight
        {withType(0), 0xFF, 0x40, 24},    // no alpha
        {withType(2), 0xFF, 0x40, 24},    // undefined, kept: not alpha
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file.size());
        Pixels px;
        ASSERT_EQ(LoadPixels(Tga(), c.file, &px), 0u);
        EXPECT_EQ(px.At(0, 0)[3], c.alpha);
        EXPECT_EQ(px.At(0, 0)[0], c.blue);
        Bitmap natural;
        // The second load asks for no depth: 32 bits are expected only where the attribute byte
        // counts as alpha, 24 where it is dropped.
        ASSERT_EQ(Tga().LoadBytes(c.file, &natural), 0u);
        EXPECT_EQ(natural.Header().cBitCount, c.bits);
    }
}

TEST(TgaHandmade, BadFilesGetTheirCodesAndForeignOnesAreDeclined) {
    // A valid 2 x 2 file: 18 header bytes and 2 * 2 * 3 = 12 pel bytes. The cases below cut one
    // byte off its pels, or leave 17 bytes so that the header itself is incomplete.
    const std::string ok = Header(0, 2, 0, 0, 0, 2, 2, 24, 0) + std::string(12, '\x10');
    // Two kinds of refusal. A plausible header with too little behind it gets a handler code, as
    // with the map that needs 200 * 3 = 600 bytes and has 30; a header whose fields contradict
    // each other is reported as an unknown format.
    const struct {
        const char *what;
        std::string bytes;
        APIRET rc;
    } cases[] = {
        {"pels cut", ok.substr(0, ok.size() - 1), IFH_ERR_TRUNCATED},
        {"runs cut", Header(0, 10, 0, 0, 0, 16, 16, 24, 0) + "\x81\1\2\3", IFH_ERR_TRUNCATED},
        {"a map cut", Header(1, 1, 0, 200, 24, 2, 2, 8, 0) + std::string(30, '\0'), IFH_ERR_TRUNCATED},
        {"beyond the engine's cap", Header(0, 10, 0, 0, 0, 65535, 65535, 32, 8) + std::string(100, '\x7F'), IFH_ERR_TOO_LARGE},
        {"image type 5", Header(0, 5, 0, 0, 0, 2, 2, 24, 0) + std::string(12, '\0'), PXL_ERR_UNKNOWN_FORMAT},
        {"true colour of 8 bits", Header(0, 2, 0, 0, 0, 2, 2, 8, 0) + std::string(12, '\0'), PXL_ERR_UNKNOWN_FORMAT},
        {"mapped without a map", Header(0, 1, 0, 0, 0, 2, 2, 8, 0) + std::string(12, '\0'), PXL_ERR_UNKNOWN_FORMAT},
        {"zero width", Header(0, 2, 0, 0, 0, 0, 2, 24, 0) + std::string(12, '\0'), PXL_ERR_UNKNOWN_FORMAT},
        {"map type 2", Header(2, 2, 0, 0, 0, 2, 2, 24, 0) + std::string(12, '\0'), PXL_ERR_UNKNOWN_FORMAT},
        {"a header cut", ok.substr(0, 17), PXL_ERR_UNKNOWN_FORMAT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bitmap bmp;
        EXPECT_EQ(Tga().LoadBytes(c.bytes, &bmp), c.rc);
        // A refused load must not leave a bitmap behind for the caller.
        EXPECT_FALSE(bmp);
    }
    pxltest::ExpectTooLargeToLoad(Tga(), Header(0, 2, 0, 0, 0, 65535, 65535, 32, 8), 65535, 65535, {0, 24, 32});
    const pxltest::DeclineChecks checks{.imageCount = true, .commentBuffer = 16};
    // TGA has no signature, so foreign files must be told by their header fields. Read as TGA, the
    // second byte of a PNG or GIF would be the map type, and the icon's first bytes would announce
    // image type 1 with no map.
    pxltest::ExpectDeclined(Tga(), "", "\x89PNG\r\n\x1A\n" + std::string(40, '\0'), checks);
    pxltest::ExpectDeclined(Tga(), "abc", "GIF89a" + std::string(40, '\0'), checks);
    pxltest::ExpectDeclined(Tga(), "", std::string("\0\0\1\0\1\0", 6) + std::string(40, '\0'), checks);  // an icon
}

TEST(TgaHandmade, DamagedFilesGetHandlerCodesOrLoad) {
    if (TgaDir().empty()) GTEST_SKIP() << "corpora not found beside the project";
    for (const char *file : {"testsuite/ctc24.tga", "testsuite/ccm8.tga", "testsuite/utc16.tga"}) {
        const std::string seed = pxltest::ReadFile(TgaDir() / "images/tga" / file);
        // The generator starts anew for each file, so the damage done to one file does not depend
        // on the others in the list.
        std::mt19937 rng(3);
        for (int i = 0; i < 200; ++i) {
            const std::string bad = pxltest::Damaged(seed, rng, 6);
            Bitmap bmp;
            const APIRET rc = Tga().LoadBytes(bad, &bmp);
            EXPECT_TRUE(rc == 0 || rc == PXL_ERR_UNKNOWN_FORMAT || pxltest::IsHandlerCode(rc)) << rc;
            // Success and a bitmap have to come together: neither a code with a bitmap nor success
            // without one is accepted.
            EXPECT_EQ(rc == 0, bool(bmp));
        }
    }
}

// ---- Saving ---------------------------------------------------------------------------------

TEST(TgaSave, RoundTripsOfEveryLayoutRawAndRunLength) {
    const uint32_t w = 131, h = 7;  // runs longer than a packet, raw stretches between them
    std::vector<uint8_t> rgba, idx;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Columns 0 to 69 are one colour in each row and the remaining 61 vary, so the
            // run-length writer meets both kinds of packet.
            const bool flat = x < 70;
            // The alpha x * 2 wraps in a byte: 254 at column 127, 0 at 128, 2 at 129. Column 128
            // is thus fully transparent and Differences compares only its alpha.
            rgba.insert(rgba.end(), {uint8_t(flat ? 9 : x), uint8_t(flat ? 9 : y * 30), uint8_t(flat ? 9 : x ^ y), uint8_t(flat ? 255 : x * 2)});
            // The remainder by 16 keeps the indexes within the 16-entry palette, so the same data
            // serves the 8-bit and the 4-bit source.
            idx.push_back(uint8_t(flat ? 1 : (x * 7 + y) % 16));
        }
    std::vector<uint8_t> rgb;
    for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
    std::vector<RGB2> palette;
    for (int i = 0; i < 16; ++i) palette.push_back(RGB2{uint8_t(i * 16), uint8_t(255 - i), uint8_t(i * 3), 0});
    const Bitmap sources[] = {pxltest::MakeBitmap(w, h, 32, rgba), pxltest::MakeBitmap(w, h, 24, rgb),
                              pxltest::MakeBitmap(w, h, 8, idx, palette), pxltest::MakeBitmap(w, h, 4, [&] {
                                  std::vector<uint8_t> packed;
                                  // Two indexes share a byte, the left pel in the high half. The
                                  // width of 131 is odd, so the 66th byte of a row has 0 in its
                                  // low half.
                                  for (uint32_t y = 0; y < h; ++y)
                                      for (uint32_t x = 0; x < w; x += 2)
                                          packed.push_back(uint8_t(idx[y * w + x] << 4 | (x + 1 < w ? idx[y * w + x + 1] : 0)));
                                  return packed;
                              }(), palette)};
    for (const Bitmap &source : sources) {
        Pixels want;
        ASSERT_TRUE(pxltest::ReadPixels(source.get(), &want));
        const uint32_t bits = source.Header().cBitCount;
        for (const ULONG flags : {ULONG(0), ULONG(IFH_SAVE_RLE)}) {
            SCOPED_TRACE(std::to_string(bits) + (flags ? " rle" : " raw"));
            Stream out = Stream::Growable("out.tga");
            ASSERT_EQ(Tga().Save(out.get(), source.get(), 0, flags), 0u);
            const std::string file = out.Contents();
            Pixels got;
            BITMAPINFOHEADER2 hdr;
            ASSERT_EQ(LoadPixels(Tga(), file, &got, 0, &hdr), 0u);
            // TGA has no 4-bit layout here: a 4-bit source comes back with 8 bits, the other
            // depths unchanged.
            EXPECT_EQ(hdr.cBitCount, bits <= 8 ? 8u : bits);
            EXPECT_EQ(Differences(got, want), 0);
            if (flags) {
                Stream raw = Stream::Growable("raw.tga");
                ASSERT_EQ(Tga().Save(raw.get(), source.get(), 0, 0), 0u);
                // Without this a writer that ignored the flag would pass, since the pels would
                // still match; the 70 equal pels of each row must make the file smaller.
                EXPECT_LT(file.size(), raw.Contents().size());
            }
            Pixels im;
            if (fs::exists("/usr/bin/convert")) {  // an independent reader
                // The process id in the name keeps test runs going on at the same time from
                // overwriting each other's file.
                const fs::path tmp = fs::temp_directory_path() / ("pxl-tga-" + std::to_string(::getpid()) + ".tga");
                pxltest::WriteFile(tmp, file);
                // The tool is known to exist at this point, so a failed decode is a test failure
                // here and not a reason to skip.
                ASSERT_TRUE(ImageMagick(tmp, w, h, &im));
                fs::remove(tmp);
                EXPECT_EQ(Differences(im, want), 0) << "ImageMagick reads another picture";
            }
        }
    }
    Stream out = Stream::Growable("x.tga");
    EXPECT_EQ(Tga().Save(out.get(), sources[0].get(), 1, 0), IFH_ERR_BAD_PARAM);
    // The width field has 16 bits and ends at 65535; 65536 would be stored as 0, so the save has
    // to refuse.
    const Bitmap wide = pxltest::MakeBitmap(65536, 1, 24, std::vector<uint8_t>(65536 * 3, 0));
    EXPECT_EQ(Tga().Save(out.get(), wide.get(), 0, 0), IFH_ERR_TOO_LARGE);
}

TEST(TgaRecords, OneHandlerWithoutSignature) {
    std::vector<HandlerInfo> records;
    ASSERT_EQ(Tga().Describe(&records), 0u);
    // Fatal, because the next line reads records[0].
    ASSERT_EQ(records.size(), 1u);
    pxltest::ExpectRecord(records[0], "TGA", "TGA ICB VDA VST", "", "load,info,save,prop,palette,alpha", "image/x-tga");
}

}  // namespace
