// PxlCopyBitmap: uncompressed copies of compressed bitmaps, format conversion, failures.
#include <pxl/pxlutil.h>

#include "codec/rle.h"
#include "gpi_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace gpitest;

namespace {

// Copies bitmaps with PxlCopyBitmap and compares pels, palette, header and the counts of open
// objects with the source. A Source entry becomes a compressed stream and then a bitmap, which the
// parameterized tests copy once without compression and once in its own scheme. A further test
// converts between uncompressed formats, and the last one collects calls that must return 0 and
// leave nothing behind. The counters are shared by the whole process, so each test takes its first
// snapshot after its own setup.
std::vector<RGB2> Gradient(uint32_t bits) {
    std::vector<RGB2> p;
    // The first and third values wrap at 256, for example 37 * 7 = 259 becomes 3, but 255 - i
    // differs for each index up to 255, so no two palette entries are equal.
    for (uint32_t i = 0; i < (1u << bits); ++i)
        p.push_back({uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 3), 0});
    return p;
}

// One compressed bitmap and the pels it must decode to. Up to 8 bits the pels are palette indexes,
// at 24 bits they are colour values.
struct Source {
    std::string name;
    uint32_t bits, compression, cx, cy;
    std::vector<uint8_t> stream;  // empty: made with the encoder from `pels`
    std::vector<uint32_t> pels;   // bottom row first
};

// Makes runs of three equal pels and shifts them by y * y from row to row: with mod 16, x 7 in row
// 2 gives 2 + 4 = 6.
std::vector<uint32_t> Pattern(uint32_t cx, uint32_t cy, uint32_t mod) {
    std::vector<uint32_t> v;
    for (uint32_t y = 0; y < cy; ++y)
        for (uint32_t x = 0; x < cx; ++x) v.push_back((x / 3 + y * y) % mod);
    return v;
}

// The RLE8 and RLE4 entries leave the stream empty and go through the encoder; the other two bring
// a ready stream. The RLE8 entry must stay first, because ReturnsZeroOnFailure takes kSources[0].
const std::vector<Source> kSources = {
    {"rle8", 8, BCA_RLE8, 37, 9, {}, Pattern(37, 9, 256)},
    {"rle4", 4, BCA_RLE4, 21, 6, {}, Pattern(21, 6, 16)},
    {"rle24", 24, BCA_RLE24, 3, 2,
     {2, 0x10, 0x20, 0x30, 1, 0x40, 0x50, 0x60, 0, 0, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 1},
     {0x302010, 0x302010, 0x605040, 0x030201, 0x060504, 0x090807}},
    {"huffman1d", 1, BCA_HUFFMAN1D, 8, 2, {0x7A, 0x0D, 0x45},
     {0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}},
};

// A ready stream is returned as it is. Otherwise the pels are packed into rows and encoded, as
// RLE8 for 8 bits and as RLE4 for anything else, so a new entry of another depth needs its own
// stream.
std::vector<uint8_t> StreamOf(const Source &s) {
    if (!s.stream.empty()) return s.stream;
    const std::vector<uint8_t> rows = Pack(s.cx, s.cy, s.bits, s.pels);
    std::vector<uint8_t> out(pxl::codec::Rle8EncodedBound(s.cx, s.cy));
    const pxl::codec::ConstPelRows in{s.cx, s.cy, Stride(s.cx, s.bits), rows};
    const auto r = s.bits == 8 ? pxl::codec::EncodeRle8(in, out) : pxl::codec::EncodeRle4(in, out);
    // The buffer was sized for the worst case, and its unused tail must not become part of the
    // bitmap data.
    out.resize(r.written);
    return out;
}

HBITMAP MakeCompressed(const Source &s, const std::vector<uint8_t> &stream) {
    Info info(s.cx, s.cy, s.bits, s.compression,
              s.bits <= 8 ? Gradient(s.bits) : std::vector<RGB2>{});
    // The length of compressed data does not follow from width and height, so the header has to
    // state it.
    info.header()->cbImage = ULONG(stream.size());
    return GpiCreateBitmap(0, info.header(), CBM_INIT, stream.data(), info.get());
}

// cbFix is set before the query, as it tells the call how much of the header to fill.
BITMAPINFOHEADER2 HeaderOf(HBITMAP hbm) {
    BITMAPINFOHEADER2 h{};
    h.cbFix = sizeof h;
    EXPECT_TRUE(GpiQueryBitmapInfoHeader(hbm, &h));
    return h;
}

// Offers room for 256 entries and keeps as many as were returned. A zero or negative answer gives
// an empty palette.
std::vector<RGB2> ColorsOf(HBITMAP hbm) {
    std::vector<RGB2> c(256);
    const LONG n = GpiQueryBitmapColors(hbm, c.data(), 256);
    c.resize(n > 0 ? size_t(n) : 0);
    return c;
}

// Palettes of different length are unequal, and all four bytes of an entry are compared.
bool SameColors(const std::vector<RGB2> &a, const std::vector<RGB2> &b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const RGB2 &x, const RGB2 &y) {
        return std::memcmp(&x, &y, sizeof x) == 0;
    });
}

// Lets a failure message show the name of the case instead of its raw bytes.
void PrintTo(const Source &s, std::ostream *os) { *os << s.name; }

class PxlCopyBitmapOfCompressed : public ::testing::TestWithParam<Source> {};

// As a save does it: the bitmap's own header with ulCompression 0 and mode 2.
TEST_P(PxlCopyBitmapOfCompressed, GivesAnUncompressedBitmapWithTheSamePels) {
    const Source &s = GetParam();
    const std::vector<uint8_t> stream = StreamOf(s);
    Owned src(MakeCompressed(s, stream));
    ASSERT_TRUE(src);
    // Taken once the source exists, so the one extra bitmap expected below is the copy.
    const GPITESTCOUNTERS before = Counters();

    BITMAPINFOHEADER2 h = HeaderOf(src.get());
    ASSERT_EQ(h.ulCompression, s.compression);
    h.ulCompression = BCA_UNCOMP;
    Owned copy(PxlCopyBitmap(src.get(), &h, PXL_COPY_CONVERT));
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), src.get());
    // Taken right after the copy, before the checks below open a presentation space of their own.
    const GPITESTCOUNTERS after = Counters();
    EXPECT_EQ(after.cDcsOpened, before.cDcsOpened + 1);  // one memory DC, closed again
    EXPECT_EQ(after.cDcsOpen, before.cDcsOpen);
    EXPECT_EQ(after.cSpacesOpen, before.cSpacesOpen);
    EXPECT_EQ(after.cBitmaps, before.cBitmaps + 1);

    const BITMAPINFOHEADER2 ch = HeaderOf(copy.get());
    EXPECT_EQ(ch.ulCompression, ULONG(BCA_UNCOMP));
    EXPECT_EQ(ch.cx, s.cx);
    EXPECT_EQ(ch.cy, s.cy);
    EXPECT_EQ(ch.cBitCount, s.bits);
    // The size must be that of the full rows, not of the compressed data: 37 pels of 8 bits take
    // 40 bytes a row, so 9 rows make 360.
    EXPECT_EQ(ch.cbImage, Stride(s.cx, s.bits) * s.cy);
    EXPECT_EQ(ReadBits(copy.get(), s.bits), Pack(s.cx, s.cy, s.bits, s.pels));
    // The line above compares stored values such as palette indexes; reading both at 32 bits
    // compares the colours they stand for.
    EXPECT_EQ(ReadBits(copy.get(), 32), ReadBits(src.get(), 32));
    EXPECT_TRUE(SameColors(ColorsOf(copy.get()), ColorsOf(src.get())));

    // The source is unchanged and free: still compressed, same data, in no PS.
    const BITMAPINFOHEADER2 sh = HeaderOf(src.get());
    EXPECT_EQ(sh.ulCompression, s.compression);
    PBYTE p = nullptr;
    ULONG cb = 0;
    ASSERT_TRUE(GpiQueryBitmapPointer(src.get(), &p, &cb));
    EXPECT_EQ(std::vector<uint8_t>(p, p + cb), stream);
    // A bitmap can be set into one presentation space at a time, so this succeeds only if the copy
    // released the source. The 0 means that no bitmap was set before.
    MemoryPs ps;
    EXPECT_EQ(GpiSetBitmap(ps.hps, src.get()), 0u);
    // Takes the bitmap out again, since one that is still set cannot be deleted.
    GpiSetBitmap(ps.hps, 0);
}

// With the header passed on unchanged, the copy must hold the same compressed stream byte for
// byte.
TEST_P(PxlCopyBitmapOfCompressed, KeepsTheSameSchemeWhenAsked) {
    const Source &s = GetParam();
    const std::vector<uint8_t> stream = StreamOf(s);
    Owned src(MakeCompressed(s, stream));
    ASSERT_TRUE(src);
    const BITMAPINFOHEADER2 h = HeaderOf(src.get());
    Owned copy(PxlCopyBitmap(src.get(), &h, PXL_COPY_CONVERT));
    ASSERT_TRUE(copy);
    EXPECT_EQ(HeaderOf(copy.get()).ulCompression, s.compression);
    PBYTE p = nullptr;
    ULONG cb = 0;
    ASSERT_TRUE(GpiQueryBitmapPointer(copy.get(), &p, &cb));
    EXPECT_EQ(std::vector<uint8_t>(p, p + cb), stream);
}

// The name becomes part of the test name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Schemes, PxlCopyBitmapOfCompressed, ::testing::ValuesIn(kSources),
                         [](const auto &p) { return p.param.name; });

// The expected pels come from reading the source in the target format. The cbFix values also show
// that a header of 16 bytes, which ends after cBitCount, is enough.
TEST(PxlCopyBitmap, ConvertsToTheHeadersFormat) {
    struct Case {
        uint32_t from, to;
        ULONG cbFix;
    } cases[] = {{8, 24, 64}, {4, 32, 64}, {1, 24, 16}, {24, 32, 40}, {32, 24, 64}, {8, 8, 16}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        constexpr uint32_t cx = 11, cy = 4;
        std::vector<uint32_t> pels;
        // Paletted sources cycle through their indexes, so at 4 bits pel 17 has index 1. The
        // others get a set top byte and a different colour for each pel: pel 1 is 0x80010203.
        for (uint32_t i = 0; i < cx * cy; ++i)
            pels.push_back(c.from <= 8 ? i % (1u << c.from) : 0x80000000u | i * 0x010203u);
        Info info(cx, cy, c.from, BCA_UNCOMP,
                  c.from <= 8 ? Gradient(c.from) : std::vector<RGB2>{});
        const std::vector<uint8_t> rows = Pack(cx, cy, c.from, pels);
        Owned src(GpiCreateBitmap(0, info.header(), CBM_INIT, rows.data(), info.get()));
        ASSERT_TRUE(src);

        BITMAPINFOHEADER2 target{};
        target.cbFix = c.cbFix;
        target.cx = cx;
        target.cy = cy;
        target.cPlanes = 1;
        target.cBitCount = USHORT(c.to);
        Owned copy(PxlCopyBitmap(src.get(), &target, PXL_COPY_CONVERT));
        ASSERT_TRUE(copy);
        EXPECT_EQ(HeaderOf(copy.get()).cBitCount, c.to);
        EXPECT_EQ(ReadBits(copy.get(), c.to), ReadBits(src.get(), c.to));
    }
}

TEST(PxlCopyBitmap, ReturnsZeroOnFailure) {
    const Source &rle8 = kSources[0];
    Owned src(MakeCompressed(rle8, StreamOf(rle8)));
    Info rgbInfo(4, 4, 24);
    Owned rgb(GpiCreateBitmap(0, rgbInfo.header(), 0, nullptr, nullptr));
    Owned broken(MakeCompressed(rle8, {3, 5, 1, 7}));  // ends without end-of-bitmap
    ASSERT_TRUE(src && rgb && broken);
    MemoryPs holder;
    Owned held(MakeCompressed(rle8, StreamOf(rle8)));
    // Sets the bitmap into a presentation space that stays open, which is what makes the
    // set_into_another_ps case fail.
    ASSERT_EQ(GpiSetBitmap(holder.hps, held.get()), 0u);

    // A header that suits the RLE8 source, so a row built on it fails for what that row changes.
    const BITMAPINFOHEADER2 good = [&] {
        BITMAPINFOHEADER2 h = HeaderOf(src.get());
        h.ulCompression = BCA_UNCOMP;
        return h;
    }();
    // Works on a copy of good, so a change made for one row does not reach the next.
    auto with = [&](auto fn) {
        BITMAPINFOHEADER2 h = good;
        fn(h);
        return h;
    };
    struct Case {
        std::string name;
        HBITMAP hbm;
        BITMAPINFOHEADER2 header;
        ULONG mode = PXL_COPY_CONVERT;
    };
    // The sizes 15 and 65 lie just outside the 16 and 64 that the conversion test uses. The 24-bit
    // row takes over the 4 by 4 size of its source, which leaves the 8-bit target as the reason to
    // fail.
    const std::vector<Case> cases = {
        {"mode_0", src.get(), good, 0},
        {"mode_1", src.get(), good, 1},
        {"mode_3", src.get(), good, 3},
        {"no_such_bitmap", 0x1234, good},
        {"zero_handle", 0, good},
        {"cbFix_15", src.get(), with([](auto &h) { h.cbFix = 15; })},
        {"cbFix_65", src.get(), with([](auto &h) { h.cbFix = 65; })},
        {"other_width", src.get(), with([](auto &h) { h.cx += 1; })},
        {"other_height", src.get(), with([](auto &h) { h.cy -= 1; })},
        {"bits_16", src.get(), with([](auto &h) { h.cBitCount = 16; })},
        {"4_bits_from_8", src.get(), with([](auto &h) { h.cBitCount = 4; })},
        {"other_scheme", src.get(), with([](auto &h) {
             h.ulCompression = BCA_RLE4;
             h.cBitCount = 4;
         })},
        {"palette_from_24_bits", rgb.get(), with([](auto &h) {
             h.cx = 4;
             h.cy = 4;
         })},
        {"set_into_another_ps", held.get(), good},
        {"malformed_source", broken.get(), good},
    };
    // The bitmaps and the presentation space of the setup are already in this snapshot, so equal
    // counts mean that the failed calls released what they made.
    const GPITESTCOUNTERS before = Counters();
    for (const Case &c : cases) EXPECT_EQ(PxlCopyBitmap(c.hbm, &c.header, c.mode), 0u) << c.name;
    EXPECT_EQ(PxlCopyBitmap(src.get(), nullptr, PXL_COPY_CONVERT), 0u);
    const GPITESTCOUNTERS after = Counters();
    EXPECT_EQ(after.cBitmaps, before.cBitmaps);  // nothing left behind
    EXPECT_EQ(after.cDcsOpen, before.cDcsOpen);
    EXPECT_EQ(after.cSpacesOpen, before.cSpacesOpen);
    // The call returns the bitmap that was set before, which shows that the failed copy did not
    // take it out, and clears the space in the same step.
    EXPECT_EQ(GpiSetBitmap(holder.hps, 0), held.get());  // still set where it was
}

}  // namespace
