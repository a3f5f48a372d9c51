// Bitmap files built field by field: every header length of both families, the compression
// codes the header length leaves open, bit fields, top-down rows, short palettes, arrays,
// malformed headers and data, foreign streams, images inside larger streams, the load
// parameters, the queries and the handler records.
#include "bmp_fixtures.h"
#include "image_testing.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string_view>

namespace bmptest {
namespace {

using pxltest::Bitmap;
using pxltest::Pixels;
using pxltest::Stream;
using Picture = std::function<uint32_t(uint32_t, uint32_t)>;

// At 13 by 7 a bottom-up row is padded to 16 bytes at 8 bits, 8 at 4 bits, 4 at 1 bit and 40 at 24
// bits. The hand-written run data in kBadCases depends on these sizes: its delta of 6 rows lands
// on the last row and its delta of 9 rows leaves the picture, so changing kH means rewriting those
// strings.
constexpr uint32_t kW = 13, kH = 7;  // odd sizes: rows need padding, nibbles and bits are partial

// Steps by 3 along a row and 5 down a column, so neighbours differ and a shifted or swapped row
// shows. The largest sum in a 13 by 7 picture is 12 * 3 + 6 * 5 = 66, so nothing wraps with 256
// colours, while 16 colours wrap several times. With 2 colours the result is a chequerboard.
// colours must not be 0, as it is the divisor.
uint32_t Index(uint32_t x, uint32_t y, uint32_t colours) { return (x * 3 + y * 5) % colours; }
uint32_t Index256(uint32_t x, uint32_t y) { return Index(x, y, 256); }
uint32_t Index16(uint32_t x, uint32_t y) { return Index(x, y, 16); }
// 0xAARRGGBB, opaque.
uint32_t Rgb(uint32_t x, uint32_t y) {
    // Red depends on x alone, green on y alone and blue on both, so exchanged channels, columns or
    // rows change the picture. Pel (1, 0) is 0xFF13000B. No channel wraps at this size: the
    // largest values are 228, 222 and 198.
    return 0xFF000000u | ((x * 19) & 255) << 16 | ((y * 37) & 255) << 8 | (((x + y) * 11) & 255);
}
// Runs of equal colour, for run-length data.
uint32_t RgbRuns(uint32_t x, uint32_t y) { return Rgb(x / 4, y); }
// Gives index 1, black in kWhiteBlack, in runs of three pels that swap colour from row to row. Row
// 0 is three white, three black and so on, ending in a single white pel; odd rows start with
// black, which one-dimensional Huffman coding must express as a white run of length 0 first.
uint32_t Black(uint32_t x, uint32_t y) { return (x / 3 + y) % 2; }

// The order matters: Black returns 1 for a black pel, so entry 0 has to be white and entry 1
// black.
const std::vector<RGB2> kWhiteBlack = {RGB2{255, 255, 255, 0}, RGB2{0, 0, 0, 0}};

// The picture a palette file shows, as BGRA.
Pixels Expand(uint32_t w, uint32_t h, const std::vector<RGB2> &palette, const Picture &index) {
    Pixels p;
    p.width = w;
    p.height = h;
    // Widening to size_t before the multiplication keeps the byte count from wrapping in 32 bits
    // for large sizes.
    p.bgra.resize(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t i = index(x, y);
            // An index past the end of the table becomes black, which is what the tests with short
            // palettes expect from a load. With 10 colours, index 12 gives black rather than a
            // read beyond the vector.
            const RGB2 c = i < palette.size() ? palette[i] : RGB2{0, 0, 0, 0};
            // Rows are stored top first without padding, four bytes a pel: in a 13-wide picture
            // pel (2, 1) starts at byte (13 + 2) * 4 = 60.
            uint8_t *q = &p.bgra[(size_t(y) * w + x) * 4];
            // The fourth byte is a fixed 255 and not the fourth field of RGB2, because a palette
            // picture is expected to read back opaque.
            q[0] = c.bBlue, q[1] = c.bGreen, q[2] = c.bRed, q[3] = 255;
        }
    return p;
}

// A picture of 0xAARRGGBB values as BGRA.
Pixels FromArgb(uint32_t w, uint32_t h, const Picture &argb) {
    Pixels p;
    p.width = w;
    p.height = h;
    p.bgra.resize(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t v = argb(x, y);
            uint8_t *q = &p.bgra[(size_t(y) * w + x) * 4];
            // The value is taken apart by shifts, lowest byte first, so the result does not depend
            // on the byte order of the machine: 0xFF13000B becomes 0B 00 13 FF.
            q[0] = uint8_t(v), q[1] = uint8_t(v >> 8), q[2] = uint8_t(v >> 16), q[3] = uint8_t(v >> 24);
        }
    return p;
}

// The usual starting point for a case: a valid uncompressed file of which a test then alters one
// or two fields. Only the size of the header is a parameter; fields not set here keep the defaults
// of BmpLayout.
BmpLayout Pal8(uint32_t headerSize = 40) {
    BmpLayout s;
    s.headerSize = headerSize;
    s.width = kW;
    s.height = kH;
    s.bits = 8;
    s.palette = Palette(256);
    s.data = PackRows(kW, kH, 8, Index256);
    return s;
}

// Code 2 is RLE4. The size of the data is stored only after the runs are encoded, so a test that
// replaces the data has to set cbImage again itself.
BmpLayout Pal4Rle(uint32_t headerSize = 40) {
    BmpLayout s;
    s.headerSize = headerSize;
    s.width = kW;
    s.height = kH;
    s.bits = 4;
    s.compression = 2;
    s.palette = Palette(16);
    s.colorsUsed = 16;
    s.data = EncodeRuns(kW, kH, 4, Index16);
    s.cbImage = uint32_t(s.data.size());
    return s;
}

// Starts from Pal8 and replaces its raw rows by runs. The value changes every three pels, so the
// encoder has equal neighbours to join; it reaches at most 12 / 3 + 6 = 10 and the modulo never
// takes effect.
BmpLayout Pal8Rle() {
    BmpLayout s = Pal8();
    s.compression = 1;
    s.data = EncodeRuns(kW, kH, 8, [](uint32_t x, uint32_t y) { return (x / 3 + y) % 256; });
    s.cbImage = uint32_t(s.data.size());
    return s;
}

// Several mask cases in kBadCases reuse this layout with bits set to 16 and keep the 24-bit rows.
// That is harmless there, since they are expected to be refused from the headers, before any pel
// is read.
BmpLayout Rgb24(uint32_t headerSize = 40) {
    BmpLayout s;
    s.headerSize = headerSize;
    s.width = kW;
    s.height = kH;
    s.bits = 24;
    s.data = PackRows(kW, kH, 24, Rgb);
    return s;
}

// Code 4 means RLE24 in the 64-byte header, so the family is not in doubt here. RgbRuns holds each
// colour for four pels, which splits a row of 13 into runs of 4, 4, 4 and 1.
BmpLayout Rle24() {
    BmpLayout s = Rgb24(64);
    s.compression = 4;
    s.data = EncodeRuns(kW, kH, 24, RgbRuns);
    s.cbImage = uint32_t(s.data.size());
    return s;
}

// In the 64-byte header code 3 is one-dimensional Huffman data with 1-bit pels; in the Windows
// headers the same number announces bit fields. BmpOpenCodes tries the code in both.
BmpLayout Huffman() {
    BmpLayout s;
    s.headerSize = 64;
    s.width = kW;
    s.height = kH;
    s.bits = 1;
    s.compression = 3;
    s.palette = kWhiteBlack;
    s.data = EncodeHuffman(kW, kH, Black);
    s.cbImage = uint32_t(s.data.size());
    return s;
}

// Produces bytes because extraHeader holds bytes, whereas masksAfter takes the 32-bit words as
// they are.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words) Put32(out, w);
    return out;
}

// ---- Header lengths ------------------------------------------------------------------------

// The 2.x header may end after any field: every length from 16 to 64 bytes reads the same
// picture, uncompressed and (where the compression field exists) in RLE8; lengths 40, 52 and
// 56 are the ones both families share.
class BmpHeaderLength : public ::testing::TestWithParam<uint32_t> {};

// One layout serves both halves: it is loaded with raw rows first, then the same layout gets code
// 1 and encoded runs. Both must give the picture computed once at the top, so a length that shifts
// the colour table or the data is caught in either form.
TEST_P(BmpHeaderLength, EveryLengthOfTheSecondHeaderReadsTheSamePicture) {
    const uint32_t len = GetParam();
    const Pixels want = Expand(kW, kH, Palette(256), Index256);
    BmpLayout s = Pal8(len);
    Loaded plain = LoadBytes(BuildBmp(s));
    ASSERT_EQ(plain.rc, NO_ERROR);
    EXPECT_EQ(plain.bitmap.Header().cBitCount, 8);
    EXPECT_TRUE(SamePixels(plain.pixels, want));
    // Length, width, height, planes and bit count take 4 + 4 + 4 + 2 + 2 = 16 bytes, so the
    // compression field occupies bytes 16 to 19. It is complete only from length 20 on; a shorter
    // header cannot announce RLE8. Lengths 20 to 23 still end before a complete data size, so the
    // decoder must manage without one.
    if (len >= 20) {
        s.compression = 1;
        s.data = EncodeRuns(kW, kH, 8, Index256);
        Loaded rle = LoadBytes(BuildBmp(s));
        ASSERT_EQ(rle.rc, NO_ERROR);
        EXPECT_TRUE(SamePixels(rle.pixels, want));
    }
}

// The upper bound of Range is exclusive, so 65 makes 64 the last length tried.
INSTANTIATE_TEST_SUITE_P(From16To64, BmpHeaderLength, ::testing::Range(16u, 65u));

// The Windows headers of 40, 52, 56, 108 and 124 bytes with the same palette picture.
TEST(BmpWindowsHeaders, EveryLengthReadsTheSamePicture) {
    const Pixels want = Expand(kW, kH, Palette(256), Index256);
    // 40, 52 and 56 also run in BmpHeaderLength; 108 and 124 lie outside its range and are covered
    // for a plain palette picture here.
    for (uint32_t len : {40u, 52u, 56u, 108u, 124u}) {
        SCOPED_TRACE(len);
        Loaded got = LoadBytes(BuildBmp(Pal8(len)));
        ASSERT_EQ(got.rc, NO_ERROR);
        EXPECT_TRUE(SamePixels(got.pixels, want));
    }
}

// The first header (12 bytes, RGB triples, 16-bit sizes) in each bit count it has, and with a
// colour table cut short by the data offset.
TEST(BmpFirstHeader, BitCountsAndShortPalettes) {
    for (uint16_t bits : {1, 4, 8, 24}) {
        SCOPED_TRACE(bits);
        BmpLayout s;
        s.headerSize = 12;
        s.width = kW;
        s.height = kH;
        s.bits = bits;
        // For 24 bits there is no palette and index is not called; the value 1 merely keeps its
        // divisor from being 0.
        const uint32_t colours = bits <= 8 ? 1u << bits : 1;
        if (bits <= 8) s.palette = Palette(colours);
        // The lambda refers to colours by reference, so it is valid only inside this pass of the
        // loop, where both the packed rows and the expected picture use it.
        auto index = [&](uint32_t x, uint32_t y) { return Index(x, y, colours); };
        s.data = bits <= 8 ? PackRows(kW, kH, bits, index) : PackRows(kW, kH, 24, Rgb);
        Loaded got = LoadBytes(BuildBmp(s));
        ASSERT_EQ(got.rc, NO_ERROR);
        EXPECT_EQ(got.bitmap.Header().cBitCount, bits);
        EXPECT_TRUE(SamePixels(got.pixels, bits <= 8 ? Expand(kW, kH, s.palette, index)
                                                     : FromArgb(kW, kH, Rgb)));
    }
    // 8 bits with 10 triples before the data: entries 10 and beyond are black.
    BmpLayout s;
    s.headerSize = 12;
    s.width = kW;
    s.height = kH;
    s.bits = 8;
    // The 12-byte header has no colour count, so the reader must derive it from the room before
    // the data: 14 + 12 + 10 * 3 puts the data at 56, and (56 - 26) / 3 gives 10.
    s.palette = Palette(10);
    // Index16 goes up to 15, so some pels point past the ten entries on purpose. Pel (4, 0) has
    // index 12 and must come out black, as Expand also makes it.
    s.data = PackRows(kW, kH, 8, Index16);
    const std::string file = BuildBmp(s);
    Loaded got = LoadBytes(file);
    ASSERT_EQ(got.rc, NO_ERROR);
    EXPECT_EQ(got.bitmap.Header().cclrUsed, 10u);
    EXPECT_TRUE(SamePixels(got.pixels, Expand(kW, kH, s.palette, Index16)));
    std::vector<RGB2> table;
    const Stream st = Stream::Memory(file);
    ASSERT_EQ(Lib().ColorTable(st.get(), &table), NO_ERROR);
    // The size has to be established before entry 9 is read below. Checking the last entry shows
    // that the table was walked in steps of three bytes; steps of four would have drifted by then.
    ASSERT_EQ(table.size(), 10u);
    EXPECT_EQ(table[9].bBlue, s.palette[9].bBlue);
    EXPECT_EQ(table[9].bRed, s.palette[9].bRed);
}

// Two bits per pel become a 4-bit bitmap with the file's four colours.
TEST(BmpPaletteBits, TwoBitsWidenToFour) {
    BmpLayout s;
    s.width = kW;
    s.height = kH;
    s.bits = 2;
    s.palette = Palette(4);
    auto index = [](uint32_t x, uint32_t y) { return Index(x, y, 4); };
    s.data = PackRows(kW, kH, 2, index);
    Loaded got = LoadBytes(BuildBmp(s));
    ASSERT_EQ(got.rc, NO_ERROR);
    // The pels widen to four bits but the table does not grow: the next check expects the file's
    // four colours, not sixteen.
    EXPECT_EQ(got.bitmap.Header().cBitCount, 4);
    EXPECT_EQ(got.bitmap.Header().cclrUsed, 4u);
    EXPECT_TRUE(SamePixels(got.pixels, Expand(kW, kH, s.palette, index)));
}

// ---- Compression codes the header length leaves open ----------------------------------------

struct OpenCode {
    // Also becomes the name of the test instance, so it must be unique and use only letters,
    // digits and underscores, as GoogleTest requires.
    const char *name;
    uint32_t headerSize;
    uint16_t bits;
    // The number as stored in the file. What it means depends on the header length and the bit
    // count, which is the subject of these cases.
    uint32_t compression;
    APIRET rc;        // expected load result
    uint32_t scheme;  // the compression kept with IFH_LOAD_KEEP_COMPRESSED, for rc 0
};

// GoogleTest finds this overload by argument type and prints the case by its name; without it a
// failure would show the raw bytes of the structure.
void PrintTo(const OpenCode &c, std::ostream *os) { *os << c.name; }

// The data is picked by bit count alone, not by compression code, so a row can pair a code with
// data that does not belong to it. The tests for 1 and 24 bits come first because the branch for
// up to 8 bits would otherwise take the 1-bit rows.
std::string FileFor(const OpenCode &c) {
    BmpLayout s;
    s.headerSize = c.headerSize;
    s.width = kW;
    s.height = kH;
    s.bits = c.bits;
    s.compression = c.compression;
    if (c.bits == 1) {
        s.palette = kWhiteBlack;
        s.data = EncodeHuffman(kW, kH, Black);
    } else if (c.bits == 24) {
        s.data = EncodeRuns(kW, kH, 24, RgbRuns);
    } else if (c.bits <= 8) {
        s.palette = Palette(1u << c.bits);
        // Filler is enough: each row with 4 or 8 bits in kOpenCodes expects a refusal, so these
        // bytes never have to decode. A new row that should load at these depths needs real data
        // here.
        s.data = std::string(64, '\x11');
    } else {
        // Sized for 32-bit pels, 13 * 7 * 4 = 364 bytes, which also exceeds what the 16-bit rows
        // need (7 rows of 28 bytes). A refusal in this branch is therefore not due to missing
        // data.
        s.data = std::string(size_t(kW) * kH * 4, '\x22');
        if (c.headerSize == 40) s.masksAfter = {0xF800, 0x07E0, 0x001F};
    }
    s.cbImage = uint32_t(s.data.size());
    return BuildBmp(s);
}

class BmpOpenCodes : public ::testing::TestWithParam<OpenCode> {};

TEST_P(BmpOpenCodes, TheDataDecidesTheFamily) {
    const OpenCode &c = GetParam();
    const std::string file = FileFor(c);
    Loaded got = LoadBytes(file);
    ASSERT_EQ(got.rc, c.rc) << std::hex << got.rc;
    // The rows that get past this point have 1 or 24 bits, which is why the expected picture below
    // has just two forms.
    if (c.rc != NO_ERROR) return;
    EXPECT_TRUE(SamePixels(got.pixels, c.bits == 1 ? Expand(kW, kH, kWhiteBlack, Black)
                                                   : FromArgb(kW, kH, RgbRuns)));
    // Kept compressed, the engine holds the data and decodes the same pels.
    Loaded kept = LoadBytes(file, 0, IFH_LOAD_KEEP_COMPRESSED);
    ASSERT_EQ(kept.rc, NO_ERROR);
    // The scheme shows how the code was understood: code 3 in a 40-byte header must be kept as
    // BCA_HUFFMAN1D and code 4 as BCA_RLE24.
    EXPECT_EQ(kept.bitmap.Header().ulCompression, c.scheme);
    EXPECT_TRUE(SamePixels(kept.pixels, got.pixels));
}

// Rows come in groups that change one thing at a time. Code 3 loads with 1 bit in a 40-byte header
// but is corrupt with 8 bits there or with 1 bit in 124 bytes. Code 4 is RLE24 with 24 bits in 40
// bytes, but is taken for a JPEG with 8 bits there, or in 124 bytes. The jpeg and png rows carry
// run data or filler rather than an embedded image and expect IFH_ERR_UNSUPPORTED; the suite's
// files with real embedded images do load.
const OpenCode kOpenCodes[] = {
    {"huffman_in_40", 40, 1, 3, NO_ERROR, BCA_HUFFMAN1D},
    {"huffman_in_52", 52, 1, 3, NO_ERROR, BCA_HUFFMAN1D},
    {"huffman_in_64", 64, 1, 3, NO_ERROR, BCA_HUFFMAN1D},
    {"huffman_in_24", 24, 1, 3, NO_ERROR, BCA_HUFFMAN1D},
    {"rle24_in_40", 40, 24, 4, NO_ERROR, BCA_RLE24},
    {"rle24_in_56", 56, 24, 4, NO_ERROR, BCA_RLE24},
    {"rle24_in_64", 64, 24, 4, NO_ERROR, BCA_RLE24},
    {"jpeg_in_40", 40, 8, 4, IFH_ERR_UNSUPPORTED, 0},
    {"jpeg_in_124", 124, 24, 4, IFH_ERR_UNSUPPORTED, 0},  // no RLE24 in the Windows headers
    {"png_in_108", 108, 24, 5, IFH_ERR_UNSUPPORTED, 0},
    {"cmyk_in_40", 40, 32, 11, IFH_ERR_UNSUPPORTED, 0},
    {"rle24_with_8_bits_in_64", 64, 8, 4, IFH_ERR_CORRUPT, 0},
    {"huffman_with_8_bits", 40, 8, 3, IFH_ERR_CORRUPT, 0},
    {"huffman_in_124", 124, 1, 3, IFH_ERR_CORRUPT, 0},
    {"bitfields_in_64", 64, 16, 3, IFH_ERR_CORRUPT, 0},
    {"alpha_bitfields_in_64", 64, 32, 6, IFH_ERR_CORRUPT, 0},
    {"rle8_with_4_bits", 40, 4, 1, IFH_ERR_CORRUPT, 0},
    {"rle4_with_8_bits", 40, 8, 2, IFH_ERR_CORRUPT, 0},
    {"unknown_code", 40, 8, 7, IFH_ERR_CORRUPT, 0},
};

INSTANTIATE_TEST_SUITE_P(Codes, BmpOpenCodes, ::testing::ValuesIn(kOpenCodes),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- Bit fields, alpha, top-down rows ------------------------------------------------------

struct FieldCase {
    const char *name;
    uint32_t headerSize;
    uint16_t bits;
    // 0 writes no masks and relies on the default layout, 3 announces masks for red, green and
    // blue, and 6 adds a fourth word for alpha.
    uint32_t compression;
    uint32_t r, g, b, a;  // masks as written (for compression 0: none written, these the defaults)
    // 32 for the rows with an alpha mask and 24 for those without, even when the file itself has
    // 32-bit pels.
    uint32_t naturalBits;
    // Kept last, with a default, so the rows for bottom-up files can leave it out.
    bool topDown = false;
};

void PrintTo(const FieldCase &c, std::ostream *os) { *os << c.name; }

// An n-bit channel value for an 8-bit one, and what reading it gives back: round(v*255/max).
uint32_t Quantise(uint32_t c8, uint32_t mask) {
    // An absent channel has to leave early: countr_zero of 0 is 32, and shifting a 32-bit value by
    // 32 is undefined.
    if (mask == 0) return 0;
    // Shifting the mask down to bit 0 gives the channel's largest value, for example 0xF800 gives
    // 31. This holds only for a mask that is one unbroken run of bits. The 64-bit type keeps the
    // product with 255 from overflowing for channels of more than 24 bits.
    const uint64_t max = mask >> std::countr_zero(mask);
    // Adding 127 before dividing by 255 rounds to the nearest step: 200 in a 5-bit channel is
    // (6200 + 127) / 255 = 24.
    return uint32_t((c8 * max + 127) / 255);
}
uint8_t Widen(uint32_t v, uint32_t mask) {
    if (mask == 0) return 0;
    const uint64_t max = mask >> std::countr_zero(mask);
    return uint8_t((v * 255 + max / 2) / max);
}

// The channel values of pel (x, y), 8 bits each.
void Channels(uint32_t x, uint32_t y, uint32_t c[4]) {
    // Each channel has its own factors, so a mask applied to the wrong channel changes the
    // picture.
    c[0] = (x * 41 + y * 3) & 255;        // red
    c[1] = (y * 29 + 200) & 255;          // green
    c[2] = (x * 7 + y * 53) & 255;        // blue
    // The conditional covers the whole expression: column 0 has alpha 0 whatever the row, while
    // its colour channels keep their values. In the other columns alpha runs from 20 to 246, so
    // partial transparency is covered as well.
    c[3] = x == 0 ? 0 : (x * 20 + y) & 255;  // alpha (0 in the first column)
}

class BmpBitFields : public ::testing::TestWithParam<FieldCase> {};

std::string FieldFile(const FieldCase &c) {
    BmpLayout s;
    s.headerSize = c.headerSize;
    s.width = kW;
    // A negative height marks the rows as stored top first. PackRows below receives the same flag,
    // and the two must agree or the picture comes out upside down.
    s.height = c.topDown ? -int32_t(kH) : int32_t(kH);
    s.bits = c.bits;
    s.compression = c.compression;
    // With code 0 no masks go into the file, yet the rows are still packed with the masks of the
    // case, which then have to equal the defaults of the format.
    if (c.compression != 0) {
        const bool alphaWord = c.compression == 6;
        // Masks follow a 40-byte header as separate words, are the last three words of a 52-byte
        // header (40 + 12), and with alpha fill bytes 40 to 55 of the longer ones. With 56 bytes
        // or more the alpha word is written even if it is 0.
        if (c.headerSize == 40)
            s.masksAfter = alphaWord ? std::vector<uint32_t>{c.r, c.g, c.b, c.a}
                                     : std::vector<uint32_t>{c.r, c.g, c.b};
        else if (c.headerSize == 52)
            s.extraHeader = Words({c.r, c.g, c.b});
        else
            s.extraHeader = Words({c.r, c.g, c.b, c.a});
    }
    const uint32_t masks[4] = {c.r, c.g, c.b, c.a};
    // Builds the pel word by moving each quantised channel to the lowest bit of its mask. For
    // 5-6-5 masks pel (1, 0) has the channels 41, 200 and 7, which become 5, 49 and 1 and give the
    // word 0x2E21. Absent channels are skipped, as their shift count would be 32.
    s.data = PackRows(kW, kH, c.bits, [&](uint32_t x, uint32_t y) {
        uint32_t ch[4];
        Channels(x, y, ch);
        uint32_t word = 0;
        for (int i = 0; i < 4; ++i)
            if (masks[i]) word |= Quantise(ch[i], masks[i]) << std::countr_zero(masks[i]);
        return word;
    }, c.topDown);
    return BuildBmp(s);
}

// The picture the file holds, as read: 0xAARRGGBB.
uint32_t FieldPel(const FieldCase &c, uint32_t x, uint32_t y) {
    uint32_t ch[4];
    Channels(x, y, ch);
    const uint32_t masks[4] = {c.r, c.g, c.b, c.a};
    uint8_t v[4];
    // The channel goes through both conversions, so the expected value carries the precision lost
    // in the file. Comparing with the original eight bits would fail for narrow channels.
    for (int i = 0; i < 4; ++i) v[i] = Widen(Quantise(ch[i], masks[i]), masks[i]);
    // A missing alpha mask means opaque, not 0. A missing colour mask is different: it stays 0
    // from Widen, which the row without a blue channel relies on.
    if (c.a == 0) v[3] = 255;
    return uint32_t(v[3]) << 24 | uint32_t(v[0]) << 16 | uint32_t(v[1]) << 8 | v[2];
}

TEST_P(BmpBitFields, ChannelsScaleToEightBitsAndAlphaIsKept) {
    const FieldCase &c = GetParam();
    const std::string file = FieldFile(c);
    Loaded got = LoadBytes(file);
    ASSERT_EQ(got.rc, NO_ERROR) << std::hex << got.rc;
    EXPECT_EQ(got.bitmap.Header().cBitCount, c.naturalBits);
    EXPECT_TRUE(SamePixels(got.pixels, FromArgb(kW, kH, [&](uint32_t x, uint32_t y) { return FieldPel(c, x, y); })));

    // Forced 24 bits: alpha composited over white. Forced 32 bits: opaque without alpha.
    Loaded flat = LoadBytes(file, 0, 24);
    ASSERT_EQ(flat.rc, NO_ERROR);
    EXPECT_EQ(flat.bitmap.Header().cBitCount, 24);
    EXPECT_TRUE(SamePixels(flat.pixels, FromArgb(kW, kH, [&](uint32_t x, uint32_t y) {
        const uint32_t v = FieldPel(c, x, y);
        const uint32_t a = v >> 24;
        // Rounded blend over white: a channel of 41 with alpha 20 gives (820 + 59925 + 127) / 255
        // = 238. Alpha 255 returns the channel unchanged and alpha 0 gives 255, so the first
        // column of a picture with 8-bit alpha must be pure white.
        auto over = [&](uint32_t ch) { return (ch * a + 255 * (255 - a) + 127) / 255; };
        return 0xFF000000u | over((v >> 16) & 255) << 16 | over((v >> 8) & 255) << 8 | over(v & 255);
    })));
    Loaded full = LoadBytes(file, 0, 32);
    ASSERT_EQ(full.rc, NO_ERROR);
    EXPECT_EQ(full.bitmap.Header().cBitCount, 32);
    // The expected pels are those of the natural load. For files without alpha that load has 24
    // bits and reads back opaque, so this also proves that forcing 32 bits fills alpha with 255
    // and not 0.
    EXPECT_TRUE(SamePixels(full.pixels, got.pixels));
}

// The first two rows have no masks in the file and check the default layouts. The others vary
// where the masks are stored, how wide the channels are (from 1 to 18 bits) and their order,
// including an alpha channel that is not in the top bits.
const FieldCase kFieldCases[] = {
    {"default_555", 40, 16, 0, 0x7C00, 0x03E0, 0x001F, 0, 24},
    {"default_x888", 40, 32, 0, 0xFF0000, 0xFF00, 0xFF, 0, 24},
    {"rgb565_after_40", 40, 16, 3, 0xF800, 0x07E0, 0x001F, 0, 24},
    {"rgb_unusual_order_after_40", 40, 32, 3, 0xFF00, 0xFF0000, 0xFF000000, 0, 24},
    {"rgb_10_10_10_in_52", 52, 32, 3, 0x3FF00000, 0xFFC00, 0x3FF, 0, 24},
    {"rgb_7_18_7_in_40", 40, 32, 3, 0xFE000000, 0x1FFFF80, 0x7F, 0, 24},
    {"missing_blue_channel", 40, 16, 3, 0xFF00, 0x00FF, 0, 0, 24},
    {"alpha_bitfields_code_6", 40, 32, 6, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, 32},
    {"rgba_in_56", 56, 32, 3, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, 32},
    {"rgba_odd_order_in_108", 108, 32, 3, 0xFF000000, 0xFF00, 0xFF, 0xFF0000, 32},
    {"rgba4444_in_124", 124, 16, 3, 0x0F00, 0x00F0, 0x000F, 0xF000, 32},
    {"rgba5551_in_124", 124, 16, 3, 0x7C00, 0x03E0, 0x001F, 0x8000, 32},
    {"rgba_top_down_in_124", 124, 32, 3, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, 32, true},
    {"rgb565_top_down", 40, 16, 3, 0xF800, 0x07E0, 0x001F, 0, 24, true},
};

INSTANTIATE_TEST_SUITE_P(Masks, BmpBitFields, ::testing::ValuesIn(kFieldCases),
                         [](const auto &p) { return std::string(p.param.name); });

// Top-down rows of the uncompressed formats read the same picture as bottom-up ones.
TEST(BmpTopDown, UncompressedRowsOfEveryBitCount) {
    for (uint16_t bits : {1, 4, 8, 24}) {
        SCOPED_TRACE(bits);
        const uint32_t colours = bits <= 8 ? 1u << bits : 1;
        auto index = [&](uint32_t x, uint32_t y) { return Index(x, y, colours); };
        BmpLayout s;
        s.width = kW;
        s.bits = bits;
        if (bits <= 8) s.palette = Palette(colours);
        // Both directions must give the same expected picture. The sign of the height and the
        // order of the packed rows change together; a reader that ignored the sign would return
        // one of the two flipped.
        for (bool topDown : {false, true}) {
            s.height = topDown ? -int32_t(kH) : int32_t(kH);
            s.data = bits <= 8 ? PackRows(kW, kH, bits, index, topDown) : PackRows(kW, kH, 24, Rgb, topDown);
            Loaded got = LoadBytes(BuildBmp(s));
            ASSERT_EQ(got.rc, NO_ERROR);
            // The bitmap reports the height as a positive count even when the file stores -7.
            EXPECT_EQ(got.bitmap.Header().cy, kH);
            EXPECT_TRUE(SamePixels(got.pixels, bits <= 8 ? Expand(kW, kH, s.palette, index) : FromArgb(kW, kH, Rgb)));
        }
    }
}

// ---- Malformed files ------------------------------------------------------------------------

struct BadCase {
    const char *name;
    // A function rather than the finished bytes, so a file is built when its test runs and not
    // during static initialisation.
    std::function<std::string()> file;
    // The one code expected from the plain load and from the load that keeps the data compressed;
    // the info query must return it too when inHeaders is set.
    APIRET code;
    bool inHeaders;  // the info query sees the fault too (else it answers and only a load refuses)
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

// The layout is taken by value, so a change touches a private copy. Nothing derived is recomputed
// afterwards: a change that replaces the data also has to set cbImage if the two should agree.
std::string With(BmpLayout s, const std::function<void(BmpLayout &)> &change) {
    change(s);
    return BuildBmp(s);
}

// Puts raw run bytes behind the headers of Pal8Rle, so the codes act on a picture of 13 by 7.
std::string Rle8Data(const std::string &data) {
    return With(Pal8Rle(), [&](BmpLayout &s) { s.data = data, s.cbImage = uint32_t(data.size()); });
}

// Four codes are told apart: impossible or contradictory fields are corrupt, recognised but
// unhandled ones unsupported, data that stops early is truncated, and sizes over the engine's cap
// are too large. In the run data, 00 02 is a delta followed by its steps in x and y, 00 00 ends a
// row and 00 01 ends the picture. So 00 02 00 06 moves to row 6, the last of seven, the next 00 00
// leaves it, and 02 01 then tries to put two pels where no row exists.
const BadCase kBadCases[] = {
    {"header_length_13", [] { return With(Pal8(13), [](BmpLayout &) {}); }, IFH_ERR_CORRUPT, true},
    {"header_length_66", [] { return With(Pal8(66), [](BmpLayout &) {}); }, IFH_ERR_CORRUPT, true},
    {"header_length_100", [] { return With(Pal8(100), [](BmpLayout &) {}); }, IFH_ERR_CORRUPT, true},
    {"header_length_huge", [] { std::string f = BuildBmp(Pal8()); Patch32(f, 14, 0x7FFFFFF0); return f; }, IFH_ERR_CORRUPT, true},
    {"planes_0", [] { return With(Pal8(), [](BmpLayout &s) { s.planes = 0; }); }, IFH_ERR_CORRUPT, true},
    {"planes_2", [] { return With(Pal8(), [](BmpLayout &s) { s.planes = 2; }); }, IFH_ERR_CORRUPT, true},
    {"bits_0", [] { return With(Pal8(), [](BmpLayout &s) { s.bits = 0; }); }, IFH_ERR_CORRUPT, true},
    {"bits_3", [] { return With(Pal8(), [](BmpLayout &s) { s.bits = 3; }); }, IFH_ERR_CORRUPT, true},
    {"bits_48", [] { return With(Pal8(), [](BmpLayout &s) { s.bits = 48; }); }, IFH_ERR_CORRUPT, true},
    {"bits_64", [] { return With(Pal8(), [](BmpLayout &s) { s.bits = 64; }); }, IFH_ERR_UNSUPPORTED, true},
    {"width_0", [] { return With(Pal8(), [](BmpLayout &s) { s.width = 0; }); }, IFH_ERR_CORRUPT, true},
    {"width_negative", [] { return With(Pal8(), [](BmpLayout &s) { s.width = -13; }); }, IFH_ERR_CORRUPT, true},
    {"height_0", [] { return With(Pal8(), [](BmpLayout &s) { s.height = 0; }); }, IFH_ERR_CORRUPT, true},
    {"first_header_width_0", [] { return With(Pal8(12), [](BmpLayout &s) { s.width = 0; }); }, IFH_ERR_CORRUPT, true},
    {"top_down_rle8", [] { return With(Pal8Rle(), [](BmpLayout &s) { s.height = -int32_t(kH); }); }, IFH_ERR_CORRUPT, true},
    {"top_down_huffman", [] { return With(Huffman(), [](BmpLayout &s) { s.height = -int32_t(kH); }); }, IFH_ERR_CORRUPT, true},
    {"data_offset_inside_headers", [] { return With(Pal8(), [](BmpLayout &s) { s.offBitsOverride = 30; }); }, IFH_ERR_CORRUPT, true},
    {"data_offset_past_the_end", [] { return With(Pal8(), [](BmpLayout &s) { s.offBitsOverride = 0x10000000; }); }, IFH_ERR_TRUNCATED, true},
    {"colour_count_beyond_room", [] { return With(Pal8(), [](BmpLayout &s) { s.colorsUsed = 1000; }); }, IFH_ERR_CORRUPT, true},
    {"colour_count_absurd", [] { return With(Pal8(), [](BmpLayout &s) { s.colorsUsed = 0x12345678; }); }, IFH_ERR_CORRUPT, true},
    {"no_room_for_a_colour_table", [] { return With(Pal8(), [](BmpLayout &s) { s.palette.clear(); }); }, IFH_ERR_CORRUPT, true},
    {"masks_overlap", [] { return With(Rgb24(), [](BmpLayout &s) { s.bits = 16, s.compression = 3, s.masksAfter = {0xF800, 0x0FE0, 0x1F}; }); }, IFH_ERR_CORRUPT, true},
    {"mask_not_one_run", [] { return With(Rgb24(), [](BmpLayout &s) { s.bits = 16, s.compression = 3, s.masksAfter = {0xF0F0, 0x0F00, 0x0F}; }); }, IFH_ERR_CORRUPT, true},
    {"mask_beyond_the_pel", [] { return With(Rgb24(), [](BmpLayout &s) { s.bits = 16, s.compression = 3, s.masksAfter = {0x1F0000, 0x07E0, 0x1F}; }); }, IFH_ERR_CORRUPT, true},
    {"no_colour_mask", [] { return With(Rgb24(56), [](BmpLayout &s) { s.bits = 32, s.compression = 3, s.extraHeader = Words({0, 0, 0, 0xFF000000}); }); }, IFH_ERR_CORRUPT, true},
    {"masks_cut_off", [] { return With(Rgb24(), [](BmpLayout &s) { s.bits = 16, s.compression = 3, s.data.clear(); }).substr(0, 60); }, IFH_ERR_TRUNCATED, true},
    {"second_header_bottom_up_only", [] { return With(Pal8(64), [](BmpLayout &s) { s.extraHeader = {0, 0, 0, 0, 1, 0}; }); }, IFH_ERR_UNSUPPORTED, true},
    {"second_header_rgb_encoding_only", [] { return With(Pal8(64), [](BmpLayout &s) { s.extraHeader = Words({0, 0, 0, 0, 1}); }); }, IFH_ERR_UNSUPPORTED, true},
    {"gigantic", [] { return With(Rgb24(), [](BmpLayout &s) { s.width = 100000, s.height = 100000; }); }, IFH_ERR_TOO_LARGE, false},
    {"gigantic_first_header", [] { return With(Rgb24(12), [](BmpLayout &s) { s.width = 65535, s.height = 65535; }); }, IFH_ERR_TOO_LARGE, false},
    {"gigantic_rle8", [] { return With(Pal8Rle(), [](BmpLayout &s) { s.width = 40000, s.height = 30000; }); }, IFH_ERR_TOO_LARGE, false},
    // 16-bit rows within the cap whose 24-bit bitmap is not.
    {"gigantic_once_widened", [] { return With(Rgb24(), [](BmpLayout &s) { s.bits = 16, s.width = 20000, s.height = 20000; }); }, IFH_ERR_TOO_LARGE, false},
    {"pels_one_byte_short", [] { std::string f = BuildBmp(Pal8()); return f.substr(0, f.size() - 1); }, IFH_ERR_TRUNCATED, false},
    {"large_image_without_pels", [] { return With(Pal8(), [](BmpLayout &s) { s.width = 10000, s.height = 10000; }); }, IFH_ERR_TRUNCATED, false},
    {"rle_delta_out_of_the_picture", [] { return Rle8Data(std::string("\x00\x02\x05\x09\x00\x01", 6)); }, IFH_ERR_CORRUPT, false},
    {"rle_pels_after_the_last_row", [] { return Rle8Data(std::string("\x00\x02\x00\x06\x00\x00\x02\x01\x00\x01", 10)); }, IFH_ERR_CORRUPT, false},
    {"rle_absolute_run_after_the_last_row", [] { return Rle8Data(std::string("\x00\x02\x00\x06\x00\x00\x00\x03\x01\x02\x03\x00\x00\x01", 14)); }, IFH_ERR_CORRUPT, false},
    {"rle4_pels_after_the_last_row", [] { return With(Pal4Rle(), [](BmpLayout &s) { s.data = std::string("\x00\x02\x00\x06\x00\x00\x02\x12\x00\x01", 10); s.cbImage = 10; }); }, IFH_ERR_CORRUPT, false},
    {"rle_without_end", [] { std::string d = EncodeRuns(kW, kH, 8, Index256); return Rle8Data(d.substr(0, d.size() - 2)); }, IFH_ERR_TRUNCATED, false},
    {"rle_absolute_run_cut", [] { return Rle8Data(std::string("\x00\x08\x01\x02", 4)); }, IFH_ERR_TRUNCATED, false},
    {"huffman_unknown_code", [] { return With(Huffman(), [](BmpLayout &s) { s.data = std::string("\x00\x80\x00\x00", 4); s.cbImage = 4; }); }, IFH_ERR_CORRUPT, false},
    {"huffman_rows_missing", [] { return With(Huffman(), [](BmpLayout &s) { s.data = s.data.substr(0, 3); s.cbImage = 3; }); }, IFH_ERR_TRUNCATED, false},
    {"compressed_data_empty", [] { return With(Pal8Rle(), [](BmpLayout &s) { s.data.clear(), s.cbImage = 0; }); }, IFH_ERR_TRUNCATED, false},
};

class BmpMalformed : public ::testing::TestWithParam<BadCase> {};

TEST_P(BmpMalformed, RefusedWithItsCode) {
    const BadCase &c = GetParam();
    const std::string file = c.file();
    Loaded got = LoadBytes(file);
    EXPECT_EQ(got.rc, c.code) << std::hex << got.rc;
    EXPECT_FALSE(got.bitmap);
    // Kept compressed, the data is checked all the same.
    Loaded kept = LoadBytes(file, 0, IFH_LOAD_KEEP_COMPRESSED);
    // Raw data cannot pass just because it need not be expanded: both ways of loading must report
    // the same code.
    EXPECT_EQ(kept.rc, c.code) << std::hex << kept.rc;

    // The query gets a stream of its own, so its result does not depend on what the two loads did
    // before.
    const Stream s = Stream::Memory(file);
    BITMAPINFOHEADER2 info{};
    // The caller states the size of its structure in cbFix before the call; the query writes no
    // more than that.
    info.cbFix = sizeof info;
    const APIRET rc = Lib().Info(s.get(), &info);
    // Both directions are checked. A fault that lies only in the pels, or only in the size against
    // the cap, must leave the query successful; reporting it there would fail the test too.
    if (c.inHeaders) EXPECT_EQ(rc, c.code) << std::hex << rc;
    else EXPECT_EQ(rc, NO_ERROR) << "the info query reads the headers alone";
}

INSTANTIATE_TEST_SUITE_P(Files, BmpMalformed, ::testing::ValuesIn(kBadCases),
                         [](const auto &p) { return std::string(p.param.name); });

// Information is given at any size a header declares; only a load meets the engine's cap.
TEST(BmpBeyondTheCap, InformationAnswersAndTheLoadRefuses) {
    struct Big {
        const char *what;
        std::string file;
        // The size the query should report, as positive numbers. The largest Windows case stores
        // its height as -0x7FFFFFFF, a top-down file, and still expects 0x7FFFFFFF.
        uint32_t width, height;
    } cases[] = {
        {"24-bit", With(Rgb24(), [](BmpLayout &s) { s.width = 100000, s.height = 100000; }), 100000, 100000},
        {"1.x header", With(Rgb24(12), [](BmpLayout &s) { s.width = 65535, s.height = 65535; }), 65535, 65535},
        {"largest Windows size", With(Rgb24(), [](BmpLayout &s) { s.width = 0x7FFFFFFF, s.height = -0x7FFFFFFF; }), 0x7FFFFFFF, 0x7FFFFFFF},
        {"RLE8", With(Pal8Rle(), [](BmpLayout &s) { s.width = 40000, s.height = 30000; }), 40000, 30000},
    };
    for (const Big &c : cases) {
        SCOPED_TRACE(c.what);
        // The list holds the load parameters to try: the natural format, both forced bit counts
        // and the compressed form. None of them may be a way round the cap.
        pxltest::ExpectTooLargeToLoad(Lib(), c.file, c.width, c.height, {0, 24, 32, IFH_LOAD_KEEP_COMPRESSED});
    }
}

// ---- Runs beyond the row ------------------------------------------------------------------

struct CutCase {
    const char *name;
    uint32_t bits;  // 8, 4 (palette 256 or 16) or 24
    uint32_t width, height;
    // Run data with the bottom row first, while rows below lists the top row first. In rle8_run
    // the pair 6, 3 asks for six pels in a row of four: four are kept, 0, 0 ends the row, and 1, 5
    // sets one pel of the top row. Pels that no run reaches stay 0, hence 5, 0, 0, 0 above 3, 3,
    // 3, 3.
    std::string data;
    std::vector<std::vector<uint32_t>> rows;  // from the top: indices, or 0xRRGGBB for 24 bits
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

std::string CutFile(const CutCase &c) {
    BmpLayout s;
    s.width = int32_t(c.width);
    s.height = int32_t(c.height);
    s.bits = uint16_t(c.bits);
    // 24-bit runs need code 4, and the 64-byte header gives that code its RLE24 meaning. The
    // palette cases keep the default header and choose RLE8 or RLE4 by bit count.
    if (c.bits == 24) {
        s.headerSize = 64;
        s.compression = 4;
    } else {
        s.compression = c.bits == 8 ? 1 : 2;
        s.palette = Palette(1u << c.bits);
    }
    s.data = c.data;
    s.cbImage = uint32_t(c.data.size());
    return BuildBmp(s);
}

Pixels CutPicture(const CutCase &c) {
    // Rows are addressed without a bounds check, so each case must list height rows of width
    // values.
    const auto at = [&](uint32_t x, uint32_t y) { return c.rows[y][x]; };
    // The rows hold 0xRRGGBB, so full alpha is added here. In the file the bytes of a pel come
    // blue first, which is why 1, 2, 3 is expected as 0x030201.
    if (c.bits == 24) return FromArgb(c.width, c.height, [&](uint32_t x, uint32_t y) { return 0xFF000000u | at(x, y); });
    return Expand(c.width, c.height, Palette(1u << c.bits), at);
}

// Takes numbers so that zero bytes, which are frequent in run data, are kept; a plain string
// literal converted to std::string would end at the first one.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out.push_back(char(b));
    return out;
}

// Encoded and absolute runs that reach beyond their row show the pels that fit; the rest of
// the run, and later runs of that row, are dropped, and the next row decodes as usual.
const CutCase kCutCases[] = {
    {"rle8_run", 8, 4, 2, Bytes({6, 3, 0, 0, 1, 5, 0, 1}), {{5, 0, 0, 0}, {3, 3, 3, 3}}},
    {"rle8_run_of_255", 8, kW, 1, Bytes({0xFF, 1, 0, 1}), {std::vector<uint32_t>(kW, 1)}},
    {"rle8_absolute_run", 8, 3, 2, Bytes({0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 1, 9, 0, 1}),
     {{9, 0, 0}, {1, 2, 3}}},
    {"rle8_later_runs_of_the_row", 8, 3, 2, Bytes({5, 1, 2, 7, 0, 3, 4, 4, 4, 0, 0, 0, 1, 6, 0, 1}),
     {{6, 0, 0}, {1, 1, 1}}},
    {"rle8_on_the_last_row", 8, 2, 2, Bytes({2, 1, 0, 0, 9, 4, 0, 1}), {{4, 4}, {1, 1}}},
    {"rle4_run_from_an_odd_pel", 4, 3, 2, Bytes({1, 0x70, 4, 0x12, 0, 0, 3, 0x45, 0, 1}),
     {{4, 5, 4}, {7, 1, 2}}},
    {"rle4_absolute_run", 4, 3, 2, Bytes({0, 5, 0x12, 0x34, 0x50, 0, 0, 0, 1, 0x90, 0, 1}),
     {{9, 0, 0}, {1, 2, 3}}},
    {"rle24_run", 24, 1, 1, Bytes({2, 1, 2, 3, 0, 1}), {{0x030201}}},
};

class BmpRleCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(BmpRleCut, RunsAreCutAtTheRowEnd) {
    const CutCase &c = GetParam();
    const std::string file = CutFile(c);
    Loaded got = LoadBytes(file);
    ASSERT_EQ(got.rc, NO_ERROR) << std::hex << got.rc;
    EXPECT_EQ(got.bitmap.Header().cBitCount, c.bits);
    // The nibble cases check that cutting leaves the decoder in step. In rle4_run_from_an_odd_pel
    // the run 4, 0x12 starts at x = 1 and still begins with its high nibble, giving 7, 1, 2. In
    // rle4_absolute_run five pels take three bytes plus one for padding, and all four must be
    // consumed although only three pels fit.
    EXPECT_TRUE(SamePixels(got.pixels, CutPicture(c)));
    // The engine refuses such runs in the data it keeps: the decoded rows serve instead.
    Loaded kept = LoadBytes(file, 0, IFH_LOAD_KEEP_COMPRESSED);
    ASSERT_EQ(kept.rc, NO_ERROR) << std::hex << kept.rc;
    // Asking to keep the data is a wish and not a guarantee: the load succeeds but reports an
    // uncompressed bitmap, so callers have to look at ulCompression.
    EXPECT_EQ(kept.bitmap.Header().ulCompression, ULONG(BCA_UNCOMP));
    EXPECT_TRUE(SamePixels(kept.pixels, got.pixels));
    Loaded wide = LoadBytes(file, 0, 32);
    ASSERT_EQ(wide.rc, NO_ERROR);
    EXPECT_TRUE(SamePixels(wide.pixels, got.pixels));
}

INSTANTIATE_TEST_SUITE_P(Files, BmpRleCut, ::testing::ValuesIn(kCutCases),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- Foreign streams ----------------------------------------------------------------------

struct Foreign {
    const char *name;
    // Rows that give an explicit length do so to keep the zero bytes inside their data.
    std::string bytes;
};

void PrintTo(const Foreign &c, std::ostream *os) { *os << c.name; }

class BmpDeclines : public ::testing::TestWithParam<Foreign> {};

// Anything that is not a bitmap or an array is declined with exactly 0xFF07 by every entry
// point that reads a stream, and the stream stays where it was (here: 3 bytes in).
TEST_P(BmpDeclines, EveryEntryPointWithTheStreamWhereItWas) {
    // The three bytes in front make the start position differ from 0, so an entry point that
    // rewinds to the beginning of the stream, instead of to where it started, is caught.
    const std::string bytes = "xyz" + GetParam().bytes;
    const Stream s = Stream::Memory(bytes);
    // An ASSERT inside a lambda leaves only the lambda; the test itself would go on after a
    // failure here.
    auto at3 = [&] {
        ASSERT_EQ(GsiSetPos(s.get(), 3, GSI_SEEK_BEGIN, nullptr), NO_ERROR);
    };
    auto still3 = [&](const char *what) {
        ULONG pos = 0;
        ASSERT_EQ(GsiQueryPos(s.get(), &pos), NO_ERROR);
        EXPECT_EQ(pos, 3u) << what;
    };
    // The position is set just once. Each later call starts where the one before left the stream,
    // so an entry point that moves it is reported by its own check and can upset the following
    // ones.
    at3();
    Bitmap bm;
    EXPECT_EQ(Lib().Load(s.get(), bm.out()), ULONG(PXL_ERR_UNKNOWN_FORMAT));
    EXPECT_FALSE(bm);
    still3("load");
    BITMAPINFOHEADER2 info{};
    info.cbFix = sizeof info;
    EXPECT_EQ(Lib().Info(s.get(), &info), ULONG(PXL_ERR_UNKNOWN_FORMAT));
    still3("info");
    std::vector<RGB2> table;
    EXPECT_EQ(Lib().ColorTable(s.get(), &table), ULONG(PXL_ERR_UNKNOWN_FORMAT));
    still3("colour table");
    ULONG count = 0;
    // The second argument selects the handler record; 1 is the plain bitmap and 2 the array, as
    // HandlerRecords lists them.
    EXPECT_EQ(Lib().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), ULONG(PXL_ERR_UNKNOWN_FORMAT));
    still3("image count");
    char text[16];
    EXPECT_EQ(Lib().Prop(s.get(), 1, IFH_PROP_COMMENT, text, sizeof text), ULONG(PXL_ERR_UNKNOWN_FORMAT));
    still3("comment");
}

const Foreign kForeign[] = {
    {"empty", ""},
    {"one_byte", "B"},
    {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
    {"jpeg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11)},
    {"gif", "GIF89a\x01\x00\x01\x00"},
    {"tiff", std::string("II*\0\x08\0\0\0", 8)},
    {"text", "Bitmap? no, just words"},
    {"swapped_magic", "MB\x36\0\0\0"},
    {"array_of_icons_reversed", "AB\x1a\0\0\0"},
};

INSTANTIATE_TEST_SUITE_P(Streams, BmpDeclines, ::testing::ValuesIn(kForeign),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- Arrays -------------------------------------------------------------------------------

std::vector<std::string> ArrayParts() {
    // The three entries differ in header, bit depth and compression: 8 bits under a 12-byte
    // header, RLE4 under 64 bytes and 24 bits under 40. An entry read with a neighbour's offsets
    // would therefore not pass.
    BmpLayout first = Pal8(12);
    return {BuildBmp(first), BuildBmp(Pal4Rle(64)), BuildBmp(Rgb24())};
}

TEST(BmpArrays, EachEntryLoadsAndAnswersLikeTheSameFileAlone) {
    const auto parts = ArrayParts();
    const std::string array = BuildArray(parts);
    const Stream s = Stream::Memory(array);
    ULONG count = 0;
    ASSERT_EQ(Lib().Prop(s.get(), 2, IFH_PROP_IMAGE_COUNT, &count, sizeof count), NO_ERROR);
    EXPECT_EQ(count, 3u);
    for (USHORT i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Loaded entry = LoadBytes(array, i);
        Loaded alone = LoadBytes(parts[i]);
        ASSERT_EQ(entry.rc, NO_ERROR);
        ASSERT_EQ(alone.rc, NO_ERROR);
        EXPECT_TRUE(SamePixels(entry.pixels, alone.pixels));
        EXPECT_EQ(entry.bitmap.Header().cBitCount, alone.bitmap.Header().cBitCount);
        BITMAPINFOHEADER2 a{}, b{};
        // Both structures start zeroed and ask for the same size, so the memcmp below can compare
        // them whole, including fields that a query leaves untouched.
        a.cbFix = b.cbFix = sizeof a;
        // All the queries of this test share one stream and never reposition it, so they rely on
        // each query returning it to where the array begins.
        ASSERT_EQ(Lib().Info(s.get(), &a, i), NO_ERROR);
        const Stream one = Stream::Memory(parts[i]);
        ASSERT_EQ(Lib().Info(one.get(), &b), NO_ERROR);
        EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
    }
    // Indices count from 0, so 3 is the first one past the three entries.
    Loaded beyond = LoadBytes(array, 3);
    EXPECT_EQ(beyond.rc, ULONG(IFH_ERR_BAD_PARAM));
    BITMAPINFOHEADER2 info{};
    info.cbFix = sizeof info;
    EXPECT_EQ(Lib().Info(s.get(), &info, 3), ULONG(IFH_ERR_BAD_PARAM));
    // The colour table of IfhGetColorTable (no index) is the first entry's.
    std::vector<RGB2> table;
    ASSERT_EQ(Lib().ColorTable(s.get(), &table), NO_ERROR);
    // 256 identifies the first entry: the second has a table of 16 colours and the third has none.
    EXPECT_EQ(table.size(), 256u);
}

TEST(BmpArrays, BrokenChainsAreRefused) {
    const auto parts = ArrayParts();
    const std::string good = BuildArray(parts);
    // Each entry is a 14-byte array header followed by the bitmap file, so the second header
    // starts after the first header and the first file, and the third is found in the same way.
    const size_t second = 14 + parts[0].size();
    const size_t third = second + 14 + parts[1].size();
    struct Case {
        const char *name;
        // The offset of the next entry lies 6 bytes into an array header, after the 2-byte type
        // and a 4-byte size. In the last entry it is 0, which ends the chain; that is why the case
        // that points backwards writes 1.
        size_t at;       // offset field to patch
        uint32_t value;  // new "next" offset
        APIRET code;
    } cases[] = {
        {"loop_to_itself", second + 6, uint32_t(second), IFH_ERR_CORRUPT},
        {"back_to_the_first", third + 6, uint32_t(1), IFH_ERR_CORRUPT},
        {"past_the_end", second + 6, uint32_t(good.size() + 100), IFH_ERR_TRUNCATED},
        {"not_an_array_header", second + 6, uint32_t(second + 14), IFH_ERR_CORRUPT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = good;
        Patch32(bad, c.at, c.value);
        const Stream s = Stream::Memory(bad);
        ULONG count = 0;
        EXPECT_EQ(Lib().Prop(s.get(), 2, IFH_PROP_IMAGE_COUNT, &count, sizeof count), c.code);
        // Index 2 is the last entry, so the load has to follow the whole chain to reach it. When
        // the broken link is the one after that entry the load must fail as well, which means the
        // chain is checked beyond the entry asked for.
        EXPECT_EQ(LoadBytes(bad, 2).rc, c.code);
    }
    // An entry of another type is counted and refused as what its headers break (a bitmap's
    // headers under an icon's type: the mask is no 1-bit bitmap); the others still load.
    std::string icon = good;
    // second + 14 is past the array header, at the type of the entry's own file, so BM becomes IC
    // while the chain stays intact.
    icon[second + 14] = 'I', icon[second + 15] = 'C';
    const Stream s = Stream::Memory(icon);
    ULONG count = 0;
    ASSERT_EQ(Lib().Prop(s.get(), 2, IFH_PROP_IMAGE_COUNT, &count, sizeof count), NO_ERROR);
    // Counting follows the links only, so an entry that cannot be loaded still counts and the
    // indices of its neighbours do not move.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(LoadBytes(icon, 1).rc, ULONG(IFH_ERR_CORRUPT));
    EXPECT_EQ(LoadBytes(icon, 2).rc, NO_ERROR);
    // The type now reads XC, which none of the handler records has. It too is refused as corrupt.
    icon[second + 14] = 'X';
    EXPECT_EQ(LoadBytes(icon, 1).rc, ULONG(IFH_ERR_CORRUPT));
}

// ---- Images inside larger streams -----------------------------------------------------------

// An image that starts 100 bytes into a stream, with more bytes after it, reads as the same
// file alone: offsets count from where the image begins.
TEST(BmpInsideAStream, ImagesAtOffset100) {
    const std::pair<const char *, std::string> files[] = {
        {"24-bit", BuildBmp(Rgb24())},
        {"rle4 in a 2.x header", BuildBmp(Pal4Rle(64))},
        {"huffman", BuildBmp(Huffman())},
        {"1.x header", BuildBmp(Pal8(12))},
        {"array", BuildArray(ArrayParts())},
    };
    for (const auto &[name, file] : files) {
        SCOPED_TRACE(name);
        // A reader that counted offsets from the start of the stream would land 100 bytes early,
        // in the J bytes. The 50 bytes at the end ensure that data does not have to stop where the
        // stream does.
        const std::string wrapped = std::string(100, 'J') + file + std::string(50, '\xEE');
        const Stream s = Stream::Memory(wrapped);
        ASSERT_EQ(GsiSetPos(s.get(), 100, GSI_SEEK_BEGIN, nullptr), NO_ERROR);
        BITMAPINFOHEADER2 inside{}, alone{};
        inside.cbFix = alone.cbFix = sizeof inside;
        ASSERT_EQ(Lib().Info(s.get(), &inside), NO_ERROR);
        ULONG pos = 0;
        ASSERT_EQ(GsiQueryPos(s.get(), &pos), NO_ERROR);
        // This is more than a check of the query: the colour table and the load below start from
        // the current position without setting it again.
        EXPECT_EQ(pos, 100u);
        std::vector<RGB2> tableInside, tableAlone;
        ASSERT_EQ(Lib().ColorTable(s.get(), &tableInside), NO_ERROR);
        ASSERT_EQ(GsiQueryPos(s.get(), &pos), NO_ERROR);
        EXPECT_EQ(pos, 100u);
        Bitmap bm;
        ASSERT_EQ(Lib().Load(s.get(), bm.out()), NO_ERROR);
        Pixels got;
        ASSERT_TRUE(pxltest::ReadPixels(bm.get(), &got));

        const Stream one = Stream::Memory(file);
        ASSERT_EQ(Lib().Info(one.get(), &alone), NO_ERROR);
        ASSERT_EQ(Lib().ColorTable(one.get(), &tableAlone), NO_ERROR);
        Loaded plain = LoadBytes(file);
        ASSERT_EQ(plain.rc, NO_ERROR);
        EXPECT_TRUE(SamePixels(got, plain.pixels));
        EXPECT_EQ(0, std::memcmp(&inside, &alone, sizeof inside));
        // Equal sizes are asserted first because the loop indexes both tables by the size of one.
        ASSERT_EQ(tableInside.size(), tableAlone.size());
        for (size_t i = 0; i < tableAlone.size(); ++i)
            EXPECT_EQ(0, std::memcmp(&tableInside[i], &tableAlone[i], sizeof(RGB2))) << i;
    }
}

// ---- Load parameters ----------------------------------------------------------------------

TEST(BmpLoadParameters, ForcedBitCountsExpandPalettes) {
    const std::string file = BuildBmp(Pal8());
    Loaded natural = LoadBytes(file);
    ASSERT_EQ(natural.rc, NO_ERROR);
    for (USHORT bits : {24, 32}) {
        SCOPED_TRACE(bits);
        Loaded forced = LoadBytes(file, 0, bits);
        ASSERT_EQ(forced.rc, NO_ERROR);
        EXPECT_EQ(forced.bitmap.Header().cBitCount, bits);
        // A direct-colour bitmap has no colour table, so the count of the palette file must not be
        // carried over.
        EXPECT_EQ(forced.bitmap.Header().cclrUsed, 0u);
        EXPECT_TRUE(SamePixels(forced.pixels, natural.pixels));
        Loaded rle = LoadBytes(BuildBmp(Pal4Rle()), 0, bits);
        ASSERT_EQ(rle.rc, NO_ERROR);
        EXPECT_EQ(rle.bitmap.Header().cBitCount, bits);
        EXPECT_TRUE(SamePixels(rle.pixels, Expand(kW, kH, Palette(16), Index16)));
    }
    // Only 24 and 32 can be forced. Even 8 is refused here, although the file has 8 bits; the
    // natural depth is requested with 0.
    for (USHORT bad : {1, 8, 16, 33, 0xFF}) EXPECT_EQ(LoadBytes(file, 0, bad).rc, ULONG(IFH_ERR_BAD_PARAM)) << bad;
}

// Compressed files stay compressed on request, in their own format only, and decode the same.
TEST(BmpLoadParameters, KeepCompressed) {
    // One file for each scheme that can be kept, paired with the value its bitmap must report. The
    // layout stays at hand because the size check below compares against its data.
    const std::pair<BmpLayout, uint32_t> files[] = {
        {Pal8Rle(), BCA_RLE8}, {Pal4Rle(), BCA_RLE4}, {Rle24(), BCA_RLE24}, {Huffman(), BCA_HUFFMAN1D}};
    for (const auto &[layout, scheme] : files) {
        SCOPED_TRACE(scheme);
        const std::string file = BuildBmp(layout);
        Loaded plain = LoadBytes(file);
        Loaded kept = LoadBytes(file, 0, IFH_LOAD_KEEP_COMPRESSED);
        ASSERT_EQ(plain.rc, NO_ERROR);
        ASSERT_EQ(kept.rc, NO_ERROR);
        const BITMAPINFOHEADER2 h = kept.bitmap.Header();
        EXPECT_EQ(h.ulCompression, scheme);
        EXPECT_EQ(h.cBitCount, plain.bitmap.Header().cBitCount);
        EXPECT_GT(h.cbImage, 0u);
        // The bitmap may hold fewer bytes than the file provides, but never more, and the check
        // above rules out an empty buffer.
        EXPECT_LE(h.cbImage, layout.data.size());
        EXPECT_TRUE(SamePixels(kept.pixels, plain.pixels));
        // With a bit count of another format the data is decoded.
        Loaded wide = LoadBytes(file, 0, IFH_LOAD_KEEP_COMPRESSED | 32);
        ASSERT_EQ(wide.rc, NO_ERROR);
        // The flag shares its parameter with the bit count. Data of 1, 4, 8 or 24 bits cannot be
        // kept as a 32-bit bitmap, so the bit count wins over the request to keep it.
        EXPECT_EQ(wide.bitmap.Header().ulCompression, ULONG(BCA_UNCOMP));
        EXPECT_TRUE(SamePixels(wide.pixels, plain.pixels));
    }
    Loaded raw = LoadBytes(BuildBmp(Pal8()), 0, IFH_LOAD_KEEP_COMPRESSED);
    ASSERT_EQ(raw.rc, NO_ERROR);
    // On a file without compression the flag is accepted and has no effect; it is not an error.
    EXPECT_EQ(raw.bitmap.Header().ulCompression, ULONG(BCA_UNCOMP));
}

// A data size field smaller than the data: the rest of the stream serves.
TEST(BmpLoadParameters, UnderstatedDataSizeOfCompressedData) {
    BmpLayout s = Pal8Rle();
    // Four bytes hold two run codes at the most, far too little for seven rows, so a reader that
    // stopped at this size would report truncated data.
    s.cbImage = 4;
    Loaded got = LoadBytes(BuildBmp(s));
    Loaded good = LoadBytes(BuildBmp(Pal8Rle()));
    ASSERT_EQ(got.rc, NO_ERROR);
    ASSERT_EQ(good.rc, NO_ERROR);
    EXPECT_TRUE(SamePixels(got.pixels, good.pixels));
}

// ---- Queries and records ----------------------------------------------------------------------

TEST(BmpQueries, HandlerRecords) {
    std::vector<HandlerInfo> records;
    ASSERT_EQ(Lib().Describe(&records), NO_ERROR);
    // The order counts as much as the contents: the position in this list plus one must equal the
    // handler number, and Prop is called with those numbers throughout these tests.
    const struct {
        const char *name, *signature, *extensions;
        bool save;
        const char *mime;
    } want[] = {{"Bitmap", "BM", "BMP DIB VGA RLE", true, "image/bmp"},
                {"Bitmap Array", "BA", "BMP", false, "image/bmp"},  // but several images (multisave)
                {"OS/2 Icon", "IC", "ICO", false, "image/x-os2-icon"},
                {"OS/2 Colour Icon", "CI", "ICO", false, "image/x-os2-icon"},
                {"OS/2 Pointer", "PT", "PTR", false, "image/x-os2-pointer"},
                {"OS/2 Colour Pointer", "CP", "PTR", false, "image/x-os2-pointer"}};
    ASSERT_EQ(records.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        const HandlerInfo &r = records[i];
        SCOPED_TRACE(want[i].name);
        EXPECT_STREQ(r.name, want[i].name);
        EXPECT_STREQ(r.extensions, want[i].extensions);
        // An ASSERT, so that the two-byte comparison below never reads more signature than the
        // record says it has.
        ASSERT_EQ(r.signatureLength, 2u);
        EXPECT_EQ(0, std::memcmp(r.signature, want[i].signature, 2));
        const std::string_view flavors = r.flavors;
        EXPECT_EQ(flavors.rfind("caps=", 0), 0u) << flavors;
        // Takes what lies between the five characters of caps= and the first semicolon and puts a
        // comma at each end. Every word then has commas on both sides, so a search for ,save,
        // cannot match inside multisave, which the array record has without having save.
        const std::string caps = "," + std::string(flavors.substr(5, flavors.find(';') - 5)) + ",";
        auto has = [&](const char *word) { return caps.find("," + std::string(word) + ",") != std::string::npos; };
        for (const char *word : {"load", "info", "prop"}) EXPECT_TRUE(has(word)) << word;
        // Every image may have alpha; icons and pointers load without a palette.
        EXPECT_EQ(has("palette"), i < 2);
        EXPECT_TRUE(has("alpha"));
        EXPECT_EQ(has("save"), want[i].save);
        EXPECT_EQ(has("multisave"), i == 1) << caps;
        // The semicolons on both sides make this an exact match: image/x-os2-icon does not pass
        // for a longer type that starts the same way.
        EXPECT_NE(flavors.find(";mime=" + std::string(want[i].mime) + ";"), std::string_view::npos);
        EXPECT_EQ(r.handlerId, i + 1);
        EXPECT_NE(flavors.find(";desc="), std::string_view::npos);
    }
    EXPECT_NE(std::string_view(records[1].flavors).find("multi"), std::string_view::npos);
}

TEST(BmpQueries, Properties) {
    // Capabilities and save options belong to the handler and not to an image, so they are asked
    // for with no stream.
    ULONG caps = 0;
    ASSERT_EQ(Lib().Prop(0, 1, IFH_PROP_CAPS, &caps, sizeof caps), NO_ERROR);
    // An exact comparison of the whole set: a capability added to the bitmap handler has to be
    // added here as well.
    EXPECT_EQ(caps, ULONG(IFH_CAP_LOAD | IFH_CAP_INFO | IFH_CAP_SAVE | IFH_CAP_PROP |
                          IFH_CAP_PALETTE | IFH_CAP_MULTI | IFH_CAP_ALPHA | IFH_CAP_MULTISAVE));
    char text[1024] = {};
    ASSERT_EQ(Lib().Prop(0, 1, IFH_PROP_SAVE_OPTIONS, text, sizeof text), NO_ERROR);
    EXPECT_NE(std::string_view(text).find("header:p1:enum="), std::string_view::npos);
    EXPECT_NE(std::string_view(text).find("os2ptr2/8"), std::string_view::npos);
    EXPECT_NE(std::string_view(text).find("os2monoptr2/12"), std::string_view::npos);
    EXPECT_NE(std::string_view(text).find("rle:p2:flag=0x0004:"), std::string_view::npos);
    // Eight bytes cannot hold the options, and the call fails instead of returning a shortened
    // text.
    EXPECT_EQ(Lib().Prop(0, 1, IFH_PROP_SAVE_OPTIONS, text, 8), ULONG(IFH_ERR_BAD_PARAM));
    EXPECT_EQ(Lib().Prop(0, 1, 99, text, sizeof text), ULONG(IFH_ERR_BAD_PARAM));

    const Stream s = Stream::Memory(BuildBmp(Pal8()));
    ULONG count = 0;
    ASSERT_EQ(Lib().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), NO_ERROR);
    EXPECT_EQ(count, 1u);
    // The size given is right for a ULONG, so the missing buffer is the only thing to refuse.
    EXPECT_EQ(Lib().Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, nullptr, 4), ULONG(IFH_ERR_NULL_POINTER));
    // Filled with x and no terminator, so the comparison with an empty string succeeds only if the
    // handler writes the terminating zero itself.
    std::memset(text, 'x', sizeof text);
    ASSERT_EQ(Lib().Prop(s.get(), 1, IFH_PROP_COMMENT, text, sizeof text), NO_ERROR);
    EXPECT_STREQ(text, "");
    Loaded second = LoadBytes(BuildBmp(Pal8()), 1);
    EXPECT_EQ(second.rc, ULONG(IFH_ERR_BAD_PARAM)) << "a plain bitmap holds one image";
}

// An entry point of the library as its own type (through the generic function type).
template <typename Fn>
Fn EntryPoint(const char *name) {
    // Nothing checks that Fn fits the function of that name, so the caller must pair them
    // correctly. A null pointer remains null through both casts, and the caller tests for it
    // before use.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(Lib().Proc(name)));
}

TEST(BmpQueries, NullPointersAndHeaderSizes) {
    auto load = EntryPoint<PFN_IfhLoadImage>("IfhLoadImage");
    auto info = EntryPoint<PFN_IfhQueryImageInfo>("IfhQueryImageInfo");
    auto save = EntryPoint<PFN_IfhSaveImage>("IfhSaveImage");
    auto table = EntryPoint<PFN_IfhGetColorTable>("IfhGetColorTable");
    // A missing entry point ends the test here; calling it below would crash.
    ASSERT_TRUE(load && info && save && table);
    const Stream s = Stream::Memory(BuildBmp(Pal8()));
    EXPECT_EQ(load(nullptr), ULONG(IFH_ERR_NULL_POINTER));
    LoadImageBlock block{};
    block.stream = s.get();
    // The block is zeroed apart from its stream, so the load finds a valid image but nowhere to
    // store the result.
    EXPECT_EQ(load(&block), ULONG(IFH_ERR_NULL_POINTER)) << "no variable for the bitmap";
    EXPECT_EQ(info(s.get(), 0, nullptr), ULONG(IFH_ERR_NULL_POINTER));
    EXPECT_EQ(save(nullptr), ULONG(IFH_ERR_NULL_POINTER));
    EXPECT_EQ(table(nullptr, 1, 0, nullptr), ULONG(IFH_ERR_NULL_POINTER));
    // The previous call passes no pointer at all; this one supplies the first, to show that the
    // last is checked by itself.
    EXPECT_EQ(table(&block, 1, 0, nullptr), ULONG(IFH_ERR_NULL_POINTER));

    // Only cbFix bytes of the caller's header are written.
    uint8_t buf[64];
    // The pattern marks bytes the call must leave alone, so a write past the stated size is
    // visible afterwards.
    std::memset(buf, 0xCD, sizeof buf);
    // 16 bytes cover the length, width, height, planes and bit count, the shortest form of the
    // second header. Copying the number in as bytes avoids treating the byte array as a structure.
    const ULONG sixteen = 16;
    std::memcpy(buf, &sixteen, 4);
    ASSERT_EQ(info(s.get(), 0, buf), NO_ERROR);
    ULONG cx = 0;
    std::memcpy(&cx, buf + 4, 4);
    EXPECT_EQ(cx, kW);
    // Bytes 16 to 63 must still hold the pattern, which proves that the call respected cbFix and
    // did not write its full structure.
    for (size_t i = 16; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xCD) << i;
    // Eight bytes would end after the width, so the query must refuse the header instead of
    // filling part of it.
    const ULONG eight = 8;
    std::memcpy(buf, &eight, 4);
    EXPECT_EQ(info(s.get(), 0, buf), ULONG(IFH_ERR_BAD_PARAM));
}

}  // namespace
}  // namespace bmptest
