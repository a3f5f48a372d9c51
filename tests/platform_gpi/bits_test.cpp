// Reading and writing pels: GpiQueryBitmapBits and GpiSetBitmapBits in every format they
// accept, scan ranges, the colour table, cbFix, and bitmaps kept compressed.
#include "gpi_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace gpitest;

namespace {

// Checks GpiQueryBitmapBits and GpiSetBitmapBits against a picture computed by formula. PelValue
// gives the raw value of a pel and Colour the colour it shows; Picture, MakeBitmap and Expected
// build the input and the expected rows from these two. The usual path is to create a bitmap,
// select it into a memory presentation space, move rows through an Info that describes the
// caller's format, and compare bytes. Buffers and colour tables are filled with a marker first, so
// writes outside the promised range show up. The last part repeats this with compressed streams
// decoded by hand.
constexpr uint32_t kCx = 7, kCy = 3;  // odd: padding, nibble and bit packing all matter

// Entries differ from each other in blue and red, so a wrong index shows as a wrong colour. Entry
// 3 has blue 3, green 6, red 252. Green wraps from entry 128 on: entry 200 gets 400 - 256 = 144.
RGB2 PaletteEntry(uint32_t i) { return {uint8_t(i), uint8_t(2 * i), uint8_t(255 - i), 0}; }

// Gives the full table for the depth: 2, 16 or 256 entries.
std::vector<RGB2> Palette(uint32_t bits) {
    std::vector<RGB2> p;
    for (uint32_t i = 0; i < (1u << bits); ++i) p.push_back(PaletteEntry(i));
    return p;
}

// The test picture: an index for palette formats, 0xAARRGGBB for 24/32 bits.
uint32_t PelValue(uint32_t bits, uint32_t x, uint32_t y) {
    // At x = 6, y = 2 the sum is 28, which is index 28 with 8 bits and 28 % 16 = 12 with 4. With 1
    // bit the formula reduces to (x + y) % 2, a chessboard.
    if (bits <= 8) return (x * 3 + y * 5) % (1u << bits);
    // In the 7 by 3 picture the parts reach 240, 160 and 160, so none spills into the next byte. x
    // = 1, y = 2 gives 40, 160 and 60, that is 0x3CA028.
    const uint32_t rgb = (x * 40) | (y * 80) << 8 | ((x + y) * 20) << 16;
    // Alpha runs from 10 to 190 across the 7 columns, never 0 or 255, so a read that drops it or
    // forces it to opaque is noticed.
    return bits == 32 ? rgb | (x * 30 + 10) << 24 : rgb;
}

// Row by row from y = 0, the order in which Pack gets its pels throughout these tests.
std::vector<uint32_t> Picture(uint32_t bits, uint32_t cx = kCx, uint32_t cy = kCy) {
    std::vector<uint32_t> pels;
    for (uint32_t y = 0; y < cy; ++y)
        for (uint32_t x = 0; x < cx; ++x) pels.push_back(PelValue(bits, x, y));
    return pels;
}

// The colour a pel of the test picture shows, as 0xAARRGGBB with alpha 255 unless 32-bit.
uint32_t Colour(uint32_t bits, uint32_t x, uint32_t y) {
    const uint32_t v = PelValue(bits, x, y);
    if (bits == 32) return v;
    if (bits == 24) return v | 0xFF000000u;
    // Index 28 of an 8-bit picture has blue 28, green 56 and red 227, so the result is 0xFFE3381C.
    const RGB2 c = PaletteEntry(v);
    return 0xFF000000u | uint32_t(c.bRed) << 16 | uint32_t(c.bGreen) << 8 | c.bBlue;
}

// The colour table goes in for 1, 4 and 8 bits only; deeper formats carry the colour in the pel.
// The new handle belongs to the caller, and the tests wrap it in Owned.
HBITMAP MakeBitmap(uint32_t bits, uint32_t cx = kCx, uint32_t cy = kCy) {
    Info info(cx, cy, bits, BCA_UNCOMP, bits <= 8 ? Palette(bits) : std::vector<RGB2>{});
    const std::vector<uint8_t> rows = Pack(cx, cy, bits, Picture(bits, cx, cy));
    return GpiCreateBitmap(0, info.header(), CBM_INIT, rows.data(), info.get());
}

// The rows GpiQueryBitmapBits should give when a `from` picture is read as `to` bits.
std::vector<uint8_t> Expected(uint32_t from, uint32_t to) {
    // The same depth compares raw values: palette indices stay indices and 32-bit alpha is kept.
    // The path below works with colours, so `to` has to be 24 or 32 there.
    if (from == to) return Pack(kCx, kCy, to, Picture(from));
    std::vector<uint32_t> colours;
    for (uint32_t y = 0; y < kCy; ++y)
        for (uint32_t x = 0; x < kCx; ++x) {
            uint32_t c = Colour(from, x, y);
            if (to == 32 && from != 32) c |= 0xFF000000u;
            colours.push_back(c);
        }
    return Pack(kCx, kCy, to, colours);
}

struct Conversion {
    uint32_t from, to;
};

// GoogleTest finds this by argument-dependent lookup and prints "4 as 24" in a failure, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const Conversion &c, std::ostream *os) { *os << c.from << " as " << c.to; }

class GpiQueryBitmapBitsConversion : public ::testing::TestWithParam<Conversion> {};

TEST_P(GpiQueryBitmapBitsConversion, GivesThePicture) {
    const auto [from, to] = GetParam();
    Owned bm(MakeBitmap(from));
    ASSERT_TRUE(bm);
    Info info(kCx, kCy, to);
    // With cbFix 64 the colour table starts at byte 64. Marking room for 256 entries lets the end
    // of the test tell a written table from an untouched one.
    std::memset(info.bytes() + 64, 0xCC, 256 * sizeof(RGB2));
    // Declared after bm and therefore destroyed before it, so the bitmap outlives the presentation
    // space it is selected into.
    MemoryPs ps;
    // GpiSetBitmap returns the bitmap that was selected before, and 0 means there was none in the
    // fresh space.
    ASSERT_EQ(GpiSetBitmap(ps.hps, bm.get()), 0u);
    // Rows are padded to a multiple of four bytes: 7 pels of 24 bits fill 21 bytes and take 24.
    const size_t bytes = Stride(kCx, to) * kCy;
    std::vector<uint8_t> out(bytes + 16, 0xEE);
    ASSERT_EQ(GpiQueryBitmapBits(ps.hps, 0, kCy, out.data(), info.get()), LONG(kCy));
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + bytes), Expected(from, to));
    for (size_t i = bytes; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE);  // nothing past rows
    // A palette format is read here only from a bitmap of the same depth, so Palette(to) is also
    // the table the bitmap was made with.
    if (to <= 8) {
        for (uint32_t i = 0; i < (1u << to); ++i) {
            const RGB2 c = info.Color(i);
            EXPECT_EQ(0, std::memcmp(&c, &Palette(to)[i], sizeof c)) << i;
        }
    } else {
        for (size_t i = 64; i < 64 + 256 * sizeof(RGB2); ++i)
            ASSERT_EQ(info.bytes()[i], 0xCC);  // no table for 24/32-bit requests
    }
}

// Palette formats appear as targets only for their own depth. Other pairs with a palette target,
// such as 8 from 24 or 4 from 8, are refused, as the next test shows.
INSTANTIATE_TEST_SUITE_P(
    Formats, GpiQueryBitmapBitsConversion,
    ::testing::Values(Conversion{1, 1}, Conversion{1, 24}, Conversion{1, 32}, Conversion{4, 4},
                      Conversion{4, 24}, Conversion{4, 32}, Conversion{8, 8}, Conversion{8, 24},
                      Conversion{8, 32}, Conversion{24, 24}, Conversion{24, 32},
                      Conversion{32, 32}, Conversion{32, 24}),
    [](const auto &p) {
        // Parameter names may contain only letters, digits and underscores, hence "4_as_24" and
        // not the text from PrintTo.
        return std::to_string(p.param.from) + "_as_" + std::to_string(p.param.to);
    });

TEST(GpiQueryBitmapBits, RefusesRequestsItCannotServe) {
    Owned rgb(MakeBitmap(24));
    Owned pal(MakeBitmap(8));
    // a holds the 24-bit bitmap, b the 8-bit one, and idle stays without a bitmap.
    MemoryPs a, b, idle;
    ASSERT_EQ(GpiSetBitmap(a.hps, rgb.get()), 0u);
    ASSERT_EQ(GpiSetBitmap(b.hps, pal.get()), 0u);
    std::vector<uint8_t> out(4096);
    // The defaults describe a proper read of all rows, so a case names just the value that makes
    // it fail. The cbFix cases 15 and 65 lie directly outside 16 and 64, which other tests here
    // use with success.
    struct Case {
        std::string name;
        HPS hps;
        uint32_t bits, compression;
        LONG start = 0, scans = kCy;
        bool nullBuffer = false;
        ULONG cbFix = 64;
    };
    const std::vector<Case> cases = {
        {"palette_from_24_bits", a.hps, 8, BCA_UNCOMP},
        {"4_bits_from_8", b.hps, 4, BCA_UNCOMP},
        {"compressed_from_uncompressed", b.hps, 8, BCA_RLE8},
        {"bits_16", a.hps, 16, BCA_UNCOMP},
        {"bits_0", a.hps, 0, BCA_UNCOMP},
        {"no_bitmap_set", idle.hps, 24, BCA_UNCOMP},
        {"no_such_ps", 0x7A7A, 24, BCA_UNCOMP},
        {"dc_handle_as_ps", a.hdc, 24, BCA_UNCOMP},
        {"negative_start", a.hps, 24, BCA_UNCOMP, -1, 1},
        {"negative_scans", a.hps, 24, BCA_UNCOMP, 0, -1},
        {"scans_without_buffer", a.hps, 24, BCA_UNCOMP, 0, 1, true},
        {"cbFix_15", a.hps, 24, BCA_UNCOMP, 0, 1, false, 15},
        {"cbFix_65", a.hps, 24, BCA_UNCOMP, 0, 1, false, 65},
    };
    for (const Case &c : cases) {
        Info info(kCx, kCy, c.bits, c.compression);
        info.header()->cbFix = c.cbFix;
        // Failure needs a code of its own, because 0 is a legal result: it is the count for a
        // range that holds no rows.
        EXPECT_EQ(GpiQueryBitmapBits(c.hps, c.start, c.scans, c.nullBuffer ? nullptr : out.data(),
                                     info.get()),
                  GPI_ALTERROR)
            << c.name;
    }
    EXPECT_EQ(GpiQueryBitmapBits(a.hps, 0, 1, out.data(), nullptr), GPI_ALTERROR);
}

TEST(GpiQueryBitmapBits, ScanRanges) {
    constexpr uint32_t kRows = 5;
    Owned bm(MakeBitmap(8, kCx, kRows));
    MemoryPs ps;
    ASSERT_EQ(GpiSetBitmap(ps.hps, bm.get()), 0u);
    const size_t stride = Stride(kCx, 8);
    const std::vector<uint8_t> all = Pack(kCx, kRows, 8, Picture(8, kCx, kRows));
    struct Case {
        // The result is the number of rows that exist in the range: {3, 10} on five rows gives 5 -
        // 3 = 2. A start at or beyond the last row's end gives 0 and is not an error.
        LONG start, scans, result;
    } cases[] = {{0, 5, 5}, {1, 2, 2}, {3, 10, 2}, {4, 1, 1}, {5, 1, 0}, {9, 3, 0}, {2, 0, 0}};
    for (const Case &c : cases) {
        Info info(kCx, kRows, 8);
        // Twelve rows of room cover the largest request of ten, so a call that failed to clip
        // would hit the marker bytes and not foreign memory.
        std::vector<uint8_t> out(stride * 12, 0xEE);
        const LONG r = GpiQueryBitmapBits(ps.hps, c.start, c.scans, out.data(), info.get());
        ASSERT_EQ(r, c.result) << c.start << "+" << c.scans;
        const size_t got = size_t(std::max<LONG>(r, 0)) * stride;
        // The factor (r > 0) sets the offset to 0 when nothing was delivered. With start 9 and
        // five rows the pointer would otherwise lie outside `all`, even though no bytes are
        // compared.
        EXPECT_EQ(0, std::memcmp(out.data(), all.data() + size_t(c.start) * stride * (r > 0), got));
        for (size_t i = got; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << c.start;
    }
}

TEST(GpiQueryBitmapBits, NoScanLinesFillOnlyTheColourTable) {
    Owned bm(MakeBitmap(4));
    MemoryPs ps;
    ASSERT_EQ(GpiSetBitmap(ps.hps, bm.get()), 0u);
    Info info(kCx, kCy, 4);
    std::memset(info.bytes() + 64, 0xCC, 256 * sizeof(RGB2));
    // A null buffer is accepted because no rows are asked for; with one scan line the same null is
    // refused.
    EXPECT_EQ(GpiQueryBitmapBits(ps.hps, 0, 0, nullptr, info.get()), 0);
    for (uint32_t i = 0; i < 16; ++i) {
        const RGB2 c = info.Color(i);
        EXPECT_EQ(0, std::memcmp(&c, &Palette(4)[i], sizeof c)) << i;
    }
    // Exactly 16 entries: the bytes after them are not written.
    for (size_t i = 64 + 16 * sizeof(RGB2); i < 64 + 256 * sizeof(RGB2); ++i)
        ASSERT_EQ(info.bytes()[i], 0xCC);
}

// cbFix decides where the colour table sits and which fields are read: with 16 the bytes of
// ulCompression belong to the table and are not read as a compression.
TEST(GpiQueryBitmapBits, HonoursCbFixOfTheRequest) {
    Owned bm(MakeBitmap(8));
    MemoryPs ps;
    ASSERT_EQ(GpiSetBitmap(ps.hps, bm.get()), 0u);
    const size_t bytes = Stride(kCx, 8) * kCy;

    Info wide(kCx, kCy, 8, BCA_RLE8);  // cbFix 64: asks for RLE8, which this bitmap is not
    std::vector<uint8_t> out(bytes);
    EXPECT_EQ(GpiQueryBitmapBits(ps.hps, 0, kCy, out.data(), wide.get()), GPI_ALTERROR);

    // Holds the same fields as `wide` until the next line shortens the header, so cbFix alone
    // turns the refusal into a success.
    Info narrow(kCx, kCy, 8, BCA_RLE8);
    narrow.header()->cbFix = 16;
    // The table now fills bytes 16 to 1039, as 256 entries take 1024 bytes. The 48 bytes behind
    // it, up to 1088, would belong to the table if it still began at byte 64, so they are marked.
    std::memset(narrow.bytes() + 16 + 256 * sizeof(RGB2), 0xCC, 48);
    ASSERT_EQ(GpiQueryBitmapBits(ps.hps, 0, kCy, out.data(), narrow.get()), LONG(kCy));
    EXPECT_EQ(out, Pack(kCx, kCy, 8, Picture(8)));
    for (uint32_t i = 0; i < 256; ++i) {
        RGB2 c;
        // The entries are fetched from byte 16 by hand, since the table has moved with cbFix.
        std::memcpy(&c, narrow.bytes() + 16 + i * sizeof(RGB2), sizeof c);
        ASSERT_EQ(0, std::memcmp(&c, &Palette(8)[i], sizeof c)) << i;
    }
    for (size_t i = 16 + 256 * sizeof(RGB2); i < 64 + 256 * sizeof(RGB2); ++i)
        ASSERT_EQ(narrow.bytes()[i], 0xCC);
}

// ---- GpiSetBitmapBits -------------------------------------------------------------------

TEST(GpiSetBitmapBits, WritesRowsInEveryAcceptedFormat) {
    // A 24- or 32-bit target takes palette rows as well, turning indices into colours through the
    // table in the request. Palette targets appear only with rows of their own depth.
    struct Case {
        uint32_t target, source;
    } cases[] = {{8, 8}, {4, 4}, {1, 1}, {24, 24}, {24, 8}, {24, 32}, {32, 24}, {32, 1}, {32, 32}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.target) + " from " + std::to_string(c.source));
        Info blank(kCx, kCy, c.target);
        // Created without CBM_INIT and without data, so whatever the later read finds was put
        // there by GpiSetBitmapBits.
        Owned bm(GpiCreateBitmap(0, blank.header(), 0, nullptr, nullptr));
        ASSERT_TRUE(bm);
        MemoryPs ps;
        ASSERT_EQ(GpiSetBitmap(ps.hps, bm.get()), 0u);
        Info src(kCx, kCy, c.source, BCA_UNCOMP,
                 c.source <= 8 ? Palette(c.source) : std::vector<RGB2>{});
        const std::vector<uint8_t> rows = Pack(kCx, kCy, c.source, Picture(c.source));
        ASSERT_EQ(GpiSetBitmapBits(ps.hps, 0, kCy, rows.data(), src.get()), LONG(kCy));
        // Takes the bitmap out of the space and gets its handle back as the former selection. A
        // bitmap can be selected into one device context at a time, so it is released before
        // ReadBits gets it.
        ASSERT_EQ(GpiSetBitmap(ps.hps, 0), bm.get());
        EXPECT_EQ(ReadBits(bm.get(), c.target), Expected(c.source, c.target));
        if (c.target <= 8) {  // palette data brings its table
            std::vector<RGB2> table(1u << c.target);
            // The return value is the number of entries: 2, 16 or 256. The blank bitmap was
            // created without colours, so this table came in with the rows.
            EXPECT_EQ(GpiQueryBitmapColors(bm.get(), table.data(), ULONG(table.size())),
                      LONG(table.size()));
            EXPECT_EQ(0, std::memcmp(table.data(), Palette(c.target).data(),
                                     table.size() * sizeof(RGB2)));
        }
    }
}

TEST(GpiSetBitmapBits, NoScanLinesSetOnlyTheColourTable) {
    Owned bm(MakeBitmap(4));
    MemoryPs ps;
    ASSERT_EQ(GpiSetBitmap(ps.hps, bm.get()), 0u);
    const std::vector<RGB2> two = {{9, 8, 7, 0}, {6, 5, 4, 0}};
    Info info(kCx, kCy, 4, BCA_UNCOMP, two);
    EXPECT_EQ(GpiSetBitmapBits(ps.hps, 0, 0, nullptr, info.get()), 0);
    GpiSetBitmap(ps.hps, 0);
    std::vector<RGB2> table(16);
    // Two entries and not sixteen: the given table replaces the old one as a whole and does not
    // just overwrite its first entries.
    EXPECT_EQ(GpiQueryBitmapColors(bm.get(), table.data(), 16), 2);
    EXPECT_EQ(0, std::memcmp(table.data(), two.data(), 2 * sizeof(RGB2)));
    // Reading at the bitmap's own depth gives indices, which do not depend on the colours changed
    // above.
    EXPECT_EQ(ReadBits(bm.get(), 4), Expected(4, 4));  // the pels stay
}

TEST(GpiSetBitmapBits, WritesOnlyTheRowsGiven) {
    Owned bm(MakeBitmap(24));
    MemoryPs ps;
    ASSERT_EQ(GpiSetBitmap(ps.hps, bm.get()), 0u);
    Info src(kCx, kCy, 24);
    const size_t stride = Stride(kCx, 24);
    std::vector<uint8_t> white(stride * 5, 0xFF);
    // Starting at row 1 of 3, only rows 1 and 2 exist, so two of the five rows are taken and row 0
    // keeps its pels.
    EXPECT_EQ(GpiSetBitmapBits(ps.hps, 1, 5, white.data(), src.get()), 2);  // clipped to cy
    GpiSetBitmap(ps.hps, 0);
    std::vector<uint8_t> expected = Expected(24, 24);
    // Rows of the bitmap's own format are copied whole, padding included.
    std::fill(expected.begin() + stride, expected.end(), 0xFF);
    EXPECT_EQ(ReadBits(bm.get(), 24), expected);
}

TEST(GpiSetBitmapBits, RefusesWhatItCannotWrite) {
    Owned pal(MakeBitmap(8));
    Owned four(MakeBitmap(4));
    MemoryPs a, b, idle;
    ASSERT_EQ(GpiSetBitmap(a.hps, pal.get()), 0u);
    ASSERT_EQ(GpiSetBitmap(b.hps, four.get()), 0u);
    std::vector<uint8_t> data(4096, 1);
    struct Case {
        std::string name;
        HPS hps;
        uint32_t bits, compression;
        LONG start = 0, scans = kCy;
        bool nullBuffer = false;
    };
    const std::vector<Case> cases = {
        {"palette_from_24_bits", a.hps, 24, BCA_UNCOMP},
        {"4_bits_from_8", b.hps, 8, BCA_UNCOMP},
        {"bits_16", a.hps, 16, BCA_UNCOMP},
        {"no_bitmap_set", idle.hps, 8, BCA_UNCOMP},
        {"negative_start", a.hps, 8, BCA_UNCOMP, -2, 1},
        {"negative_scans", a.hps, 8, BCA_UNCOMP, 0, -3},
        {"scans_without_buffer", a.hps, 8, BCA_UNCOMP, 0, 1, true},
        {"compressed_without_cbImage", a.hps, 8, BCA_RLE8},
        {"compressed_part_of_the_rows", a.hps, 8, BCA_RLE8, 1, 1},
    };
    for (const Case &c : cases) {
        Info info(kCx, kCy, c.bits, c.compression);
        EXPECT_EQ(GpiSetBitmapBits(c.hps, c.start, c.scans, c.nullBuffer ? nullptr : data.data(),
                                   info.get()),
                  GPI_ALTERROR)
            << c.name;
    }
    EXPECT_EQ(GpiSetBitmapBits(a.hps, 0, 1, data.data(), nullptr), GPI_ALTERROR);
    GpiSetBitmap(a.hps, 0);
    // Checked after the whole series, so a refusal that had already written some pels would show
    // here.
    EXPECT_EQ(ReadBits(pal.get(), 8), Expected(8, 8));  // unchanged by all of the above
}

// ---- Compressed bitmaps -----------------------------------------------------------------

struct Compressed {
    // Also becomes part of the test name, so it has to be unique and made of letters, digits and
    // underscores.
    std::string name;
    uint32_t bits, compression, cx, cy;
    // For rle8, 3,5 is three pels of 5, then 1,7 one pel of 7; 0,0 ends the row, 4,9 fills the
    // second one, and 0,1 ends the bitmap.
    std::vector<uint8_t> stream;
    // Palette indices for depths up to 8 and 0xRRGGBB for 24 bits, worked out by hand from the
    // stream.
    std::vector<uint32_t> pels;  // bottom row first
    // Broken in a different way per scheme: rle8 lacks the closing 0,1, rle4 runs 6 pels into a
    // row of 5, rle24 skips 9 pels to the right in a row of 3, and huffman1d stops inside the
    // first row.
    std::vector<uint8_t> malformed;
};

// In rle4 a run alternates two nibbles, so 5,0x12 gives 1 2 1 2 1. A pair 0,n with n of 3 or more
// copies n pels as they stand, padded to an even number of bytes: five nibbles take three bytes
// and one zero, and three 24-bit pels take nine bytes and one zero. The huffman1d bits split into
// 0111, 10, 1000 for row 0 and 00110101, 000101 for row 1.
const std::vector<Compressed> kCompressed = {
    {"rle8", 8, BCA_RLE8, 4, 2, {3, 5, 1, 7, 0, 0, 4, 9, 0, 1}, {5, 5, 5, 7, 9, 9, 9, 9},
     {3, 5, 1, 7, 0, 0, 4, 9}},
    {"rle4", 4, BCA_RLE4, 5, 2, {5, 0x12, 0, 0, 0, 5, 0x12, 0x34, 0x50, 0, 0, 1},
     {1, 2, 1, 2, 1, 1, 2, 3, 4, 5}, {6, 0x12, 0, 1}},
    {"rle24", 24, BCA_RLE24, 3, 2,
     {2, 0x10, 0x20, 0x30, 1, 0x40, 0x50, 0x60, 0, 0, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 1},
     {0x302010, 0x302010, 0x605040, 0x030201, 0x060504, 0x090807}, {0, 2, 9, 0, 0, 1}},
    // Row 0: white 2, black 3, white 3; row 1: white 0, black 8.
    {"huffman1d", 1, BCA_HUFFMAN1D, 8, 2, {0x7A, 0x0D, 0x45},
     {0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}, {0x7A}},
};

std::vector<RGB2> CompressedPalette(uint32_t bits) {
    return bits <= 8 ? Palette(bits) : std::vector<RGB2>{};
}

// Takes the stream as its own argument so that the same header can go with the sound or the
// malformed data. cbImage has to be set, as the length of compressed data does not follow from
// width, height and depth.
HBITMAP MakeCompressed(const Compressed &c, const std::vector<uint8_t> &stream) {
    Info info(c.cx, c.cy, c.bits, c.compression, CompressedPalette(c.bits));
    info.header()->cbImage = ULONG(stream.size());
    return GpiCreateBitmap(0, info.header(), CBM_INIT, stream.data(), info.get());
}

// The 32-bit rows a read should give, with alpha 255 throughout. Index 5 of the rle8 picture
// becomes 0xFFFA0A05 through PaletteEntry.
std::vector<uint8_t> ExpectedColours(const Compressed &c) {
    std::vector<uint32_t> colours;
    for (uint32_t v : c.pels) {
        if (c.bits > 8) {
            colours.push_back(v | 0xFF000000u);
        } else {
            const RGB2 e = PaletteEntry(v);
            colours.push_back(0xFF000000u | uint32_t(e.bRed) << 16 | uint32_t(e.bGreen) << 8 |
                              e.bBlue);
        }
    }
    return Pack(c.cx, c.cy, 32, colours);
}

void PrintTo(const Compressed &c, std::ostream *os) { *os << c.name; }

class GpiCompressedBitmap : public ::testing::TestWithParam<Compressed> {};

TEST_P(GpiCompressedBitmap, KeepsDataAndDecodesOnRead) {
    const Compressed &c = GetParam();
    Owned bm(MakeCompressed(c, c.stream));
    ASSERT_TRUE(bm);
    BITMAPINFOHEADER2 h{};
    // The size is filled in before the call, as it tells the service how much of the header the
    // caller has room for.
    h.cbFix = 64;
    ASSERT_TRUE(GpiQueryBitmapInfoHeader(bm.get(), &h));
    EXPECT_EQ(h.ulCompression, c.compression);
    EXPECT_EQ(h.cbImage, c.stream.size());
    PBYTE p = nullptr;
    ULONG cb = 0;
    ASSERT_TRUE(GpiQueryBitmapPointer(bm.get(), &p, &cb));
    // The bitmap keeps the stream byte for byte; decoding happens when rows are read.
    EXPECT_EQ(std::vector<uint8_t>(p, p + cb), c.stream);

    EXPECT_EQ(ReadBits(bm.get(), c.bits), Pack(c.cx, c.cy, c.bits, c.pels));
    EXPECT_EQ(ReadBits(bm.get(), 32), ExpectedColours(c));
    // Its own compressed format gives the stored data and sets cbImage.
    Info back(c.cx, c.cy, c.bits);
    // `back` is passed so that the header the service filled in can be looked at afterwards.
    EXPECT_EQ(ReadBits(bm.get(), c.bits, c.compression, &back), c.stream);
    EXPECT_EQ(back.header()->cbImage, c.stream.size());

    // Compressed data moves only whole, and compressed bitmaps are not written.
    MemoryPs ps;
    ASSERT_EQ(GpiSetBitmap(ps.hps, bm.get()), 0u);
    Info own(c.cx, c.cy, c.bits, c.compression);
    std::vector<uint8_t> out(256);
    // The stream has no row boundaries that a caller could address, so a request for one row in
    // the compressed format is refused. Zero rows need no stream and succeed.
    EXPECT_EQ(GpiQueryBitmapBits(ps.hps, 0, 1, out.data(), own.get()), GPI_ALTERROR);
    EXPECT_EQ(GpiQueryBitmapBits(ps.hps, 0, 0, nullptr, own.get()), 0);  // table only
    Info plain(c.cx, c.cy, c.bits);
    // Fails although the rows are plain and match the depth: here the target is what can't take
    // them.
    EXPECT_EQ(GpiSetBitmapBits(ps.hps, 0, 1, out.data(), plain.get()), GPI_ALTERROR);
}

TEST_P(GpiCompressedBitmap, DecodesIntoAnUncompressedBitmapAtCreation) {
    const Compressed &c = GetParam();
    Info info(c.cx, c.cy, c.bits, c.compression, CompressedPalette(c.bits));
    info.header()->cbImage = ULONG(c.stream.size());
    // Two descriptions go into the creation: `target` says what the bitmap shall be, `info` what
    // the data is. As they differ in compression, the stream is decoded at once and not kept.
    Info target(c.cx, c.cy, c.bits);
    Owned bm(GpiCreateBitmap(0, target.header(), CBM_INIT, c.stream.data(), info.get()));
    ASSERT_TRUE(bm);
    EXPECT_EQ(ReadBits(bm.get(), c.bits), Pack(c.cx, c.cy, c.bits, c.pels));
    Info wide(c.cx, c.cy, 32);
    Owned rgba(GpiCreateBitmap(0, wide.header(), CBM_INIT, c.stream.data(), info.get()));
    ASSERT_TRUE(rgba);
    EXPECT_EQ(ReadBits(rgba.get(), 32), ExpectedColours(c));
    // Set as a whole into an uncompressed bitmap.
    Owned blank(GpiCreateBitmap(0, target.header(), 0, nullptr, nullptr));
    MemoryPs ps;
    ASSERT_EQ(GpiSetBitmap(ps.hps, blank.get()), 0u);
    // The reverse of the refused cases above: cbImage is set and the range covers all rows, so the
    // compressed data is accepted.
    EXPECT_EQ(GpiSetBitmapBits(ps.hps, 0, LONG(c.cy), c.stream.data(), info.get()), LONG(c.cy));
    GpiSetBitmap(ps.hps, 0);
    EXPECT_EQ(ReadBits(blank.get(), c.bits), Pack(c.cx, c.cy, c.bits, c.pels));
}

TEST_P(GpiCompressedBitmap, MalformedDataFailsTheRead) {
    const Compressed &c = GetParam();
    Owned bm(MakeCompressed(c, c.malformed));
    // Creation in the same compressed format does not decode, so bad data goes unnoticed until the
    // first read.
    ASSERT_TRUE(bm);  // kept as given
    MemoryPs ps;
    ASSERT_EQ(GpiSetBitmap(ps.hps, bm.get()), 0u);
    // The stream has to be decoded for each of these formats, the bitmap's own depth included, so
    // none of them gets around the error.
    for (uint32_t bits : {c.bits, 24u, 32u}) {
        Info info(c.cx, c.cy, bits);
        std::vector<uint8_t> out(Stride(c.cx, bits) * c.cy + 8, 0xEE);
        EXPECT_EQ(GpiQueryBitmapBits(ps.hps, 0, LONG(c.cy), out.data(), info.get()),
                  GPI_ALTERROR)
            << bits;
    }
    Info target(c.cx, c.cy, c.bits);
    Info info(c.cx, c.cy, c.bits, c.compression, CompressedPalette(c.bits));
    info.header()->cbImage = ULONG(c.malformed.size());
    // Here the target is uncompressed, so the data is decoded during creation and the fault is
    // reported there: no bitmap comes into being.
    EXPECT_EQ(GpiCreateBitmap(0, target.header(), CBM_INIT, c.malformed.data(), info.get()),
              GPI_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Schemes, GpiCompressedBitmap, ::testing::ValuesIn(kCompressed),
                         [](const auto &p) { return p.param.name; });

}  // namespace
