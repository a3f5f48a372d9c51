// Deep bitmaps (48/64 bits) and the metadata blobs bitmaps carry.
#include "gpi_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace gpitest;

namespace {

// One row of 16-bit samples, little-endian, padded to 4 bytes.
std::vector<uint8_t> DeepRow(const std::vector<uint16_t> &samples, uint32_t cx, uint32_t bits) {
    // The caller must pass no more samples than the row holds, since the loop below does not
    // check. One 48-bit pel fills 6 bytes, so its row is 8 bytes long and the last two stay zero.
    std::vector<uint8_t> row(Stride(cx, bits), 0);
    for (size_t i = 0; i < samples.size(); ++i) {
        row[2 * i] = uint8_t(samples[i]);
        row[2 * i + 1] = uint8_t(samples[i] >> 8);
    }
    return row;
}

// The index counts samples, not pels: sample s of pel x is x * 4 + s in a 64-bit row and x * 3 + s
// in a 48-bit one. The caller must make sure the row is long enough.
uint16_t Sample(const std::vector<uint8_t> &row, size_t i) {
    return uint16_t(row[2 * i] | row[2 * i + 1] << 8);
}

// Makes a bitmap one row high. The caller owns the handle and wraps it in Owned. The samples run
// pel by pel, three to a pel at 48 bits and four at 64.
HBITMAP MakeDeep(uint32_t cx, uint32_t bits, const std::vector<uint16_t> &samples) {
    Info info(cx, 1, bits);
    const std::vector<uint8_t> row = DeepRow(samples, cx, bits);
    return GpiCreateBitmap(0, info.header(), CBM_INIT, row.data(), info.get());
}

}  // namespace

// 16-bit samples narrow to the nearest 8-bit value, (v * 255 + 32767) / 65535: the table holds
// the values where truncation (v >> 8) would differ, the ends and the midpoints.
TEST(DeepBitmap, NarrowsToEightBitsRounded) {
    // At the first step, 128 * 255 + 32767 = 65407 is still below 65535 and gives 0, while 129 *
    // 255 + 32767 = 65662 gives 1. At the top, 65406 gives 16711297, just short of 255 * 65535 =
    // 16711425, so it stays at 254, and 65407 passes it.
    const struct {
        uint16_t v;
        uint8_t want;
    } cases[] = {{0, 0},       {128, 0},      {129, 1},     {255, 1},     {32767, 127},
                 {32768, 128}, {65406, 254},  {65407, 255}, {65535, 255}, {257 * 77, 77}};
    for (const auto &c : cases) {
        // Pels B, G, R, A all the same sample.
        Owned bm(MakeDeep(1, 64, {c.v, c.v, c.v, c.v}));
        ASSERT_TRUE(bm);
        const std::vector<uint8_t> rgba = ReadBits(bm.get(), 32);
        // An assertion, because the loop below indexes four bytes. Alpha is checked by the same
        // rounding rule as the colours.
        ASSERT_EQ(rgba.size(), 4u);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(rgba[i], c.want) << "sample " << c.v;
    }
}

// Every 8-bit format widens exactly (v * 257) and comes back unchanged; 48 <-> 64 adds opaque
// alpha or drops it.
TEST(DeepBitmap, WidensEveryFormatExactly) {
    const uint32_t cx = 5;
    for (uint32_t bits : {1u, 4u, 8u, 24u, 32u}) {
        std::vector<RGB2> palette;
        // From 24 bits up the palette stays empty. The casts wrap modulo 256, so entry 255 is blue
        // 247, green 201, red 252.
        if (bits <= 8)
            for (uint32_t i = 0; i < (1u << bits); ++i)
                palette.push_back({uint8_t(i * 9), uint8_t(200 - i), uint8_t(i * 5 + 1), 0});
        // For the palette formats the pels are indexes that wrap at the table size: at 1 bit the
        // five pels are 0, 1, 0, 1, 0.
        std::vector<uint32_t> pels;
        for (uint32_t x = 0; x < cx; ++x)
            pels.push_back(bits <= 8 ? x % (1u << bits) : 0x11223344u * (x + 1));
        Info info(cx, 1, bits, BCA_UNCOMP, palette);
        const std::vector<uint8_t> rows = Pack(cx, 1, bits, pels);
        Owned bm(GpiCreateBitmap(0, info.header(), CBM_INIT, rows.data(), info.get()));
        ASSERT_TRUE(bm) << bits;
        // The 32-bit reading is the reference for the deep one, so palette lookup and channel
        // order need no second set of expected values here.
        const std::vector<uint8_t> want32 = ReadBits(bm.get(), 32);
        const std::vector<uint8_t> deep = ReadBits(bm.get(), 64);
        ASSERT_EQ(deep.size(), Stride(cx, 64));
        // Multiplying by 257 repeats the byte in both halves: 0x12 becomes 0x1212 and 255 becomes
        // 65535, so opaque alpha stays opaque.
        for (uint32_t x = 0; x < cx; ++x)
            for (int s = 0; s < 4; ++s)
                EXPECT_EQ(Sample(deep, x * 4 + s), want32[x * 4 + s] * 257u) << bits << " x" << x;

        // Through a deep copy and back: the same 8-bit pels.
        BITMAPINFOHEADER2 h{};
        // This header describes the bitmap to create, while deepInfo describes the data passed in.
        // Creation refuses the two if their sizes differ.
        h.cbFix = sizeof h;
        h.cx = cx;
        h.cy = 1;
        h.cPlanes = 1;
        h.cBitCount = 64;
        Info deepInfo(cx, 1, 64);
        Owned copy(GpiCreateBitmap(0, &h, CBM_INIT, deep.data(), deepInfo.get()));
        ASSERT_TRUE(copy);
        // The round trip is exact because v * 257 * 255 is v * 65535: the added 32767 is less than
        // one step, and the division gives v again.
        EXPECT_EQ(ReadBits(copy.get(), 32), want32) << bits;
    }
    Owned rgb(MakeDeep(2, 48, {1, 2, 3, 65535, 40000, 7}));
    ASSERT_TRUE(rgb);
    const std::vector<uint8_t> rgba = ReadBits(rgb.get(), 64);
    // The 48-bit source holds two pels of three samples. Widening puts 65535 after each group of
    // three, at indexes 3 and 7; the 65535 at index 4 is the second pel's own first sample.
    const std::vector<uint16_t> want = {1, 2, 3, 65535, 65535, 40000, 7, 65535};
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Sample(rgba, i), want[i]);
    Owned back(MakeDeep(2, 64, want));
    const std::vector<uint8_t> rgb48 = ReadBits(back.get(), 48);
    // Two 48-bit pels fill 12 bytes, already a multiple of 4, so there is no padding.
    ASSERT_EQ(rgb48.size(), 12u);
    const std::vector<uint16_t> want48 = {1, 2, 3, 65535, 40000, 7};
    for (size_t i = 0; i < want48.size(); ++i) EXPECT_EQ(Sample(rgb48, i), want48[i]);
}

TEST(DeepBitmap, MadeInPlaceWithoutColourTableAndNeverCompressed) {
    for (uint32_t bits : {48u, 64u}) {
        Info info(3, 2, bits);
        PBYTE pels = nullptr;
        // The colour information may be null here because deep pels hold their colours directly.
        Owned bm(GpiCreateBitmapInPlace(info.header(), nullptr, &pels));
        ASSERT_TRUE(bm);
        ASSERT_NE(pels, nullptr);
        // Three 48-bit pels take 18 bytes and are padded to 20; three 64-bit pels take exactly 24.
        EXPECT_EQ(GpiRowBytes(3, bits), bits == 48 ? 20u : 24u);
        BITMAPINFOHEADER2 h{};
        h.cbFix = sizeof h;
        ASSERT_TRUE(GpiQueryBitmapInfoHeader(bm.get(), &h));
        EXPECT_EQ(h.cBitCount, bits);
        EXPECT_EQ(h.cclrUsed, 0u);
        EXPECT_EQ(GpiQueryBitmapColors(bm.get(), nullptr, 0), 0);
        Info rle(3, 2, bits, BCA_RLE24);
        EXPECT_EQ(GpiCreateBitmap(0, rle.header(), 0, nullptr, nullptr), HBITMAP(GPI_ERROR));
    }
    // A palette format cannot take deep pels as its own.
    Owned deep(MakeDeep(1, 48, {1, 2, 3}));
    // The temporary Info lives until the end of the full expression, so its header stays valid
    // throughout the call.
    Owned pal(GpiCreateBitmap(0, Info(1, 1, 8).header(), 0, nullptr, nullptr));
    ASSERT_TRUE(pal);
    MemoryPs ps;
    ASSERT_NE(GpiSetBitmap(ps.hps, pal.get()), HBM_ERROR);
    Info from(1, 1, 48);
    const std::vector<uint8_t> row = DeepRow({1, 2, 3}, 1, 48);
    // The size matches the target, so the refusal comes from the format: deep pels are not reduced
    // to palette indexes.
    EXPECT_EQ(GpiSetBitmapBits(ps.hps, 0, 1, row.data(), from.get()), GPI_ALTERROR);
    // Takes the bitmap out of the space, since a bitmap that is still set into one cannot be
    // deleted.
    GpiSetBitmap(ps.hps, 0);
}

// ---- Metadata ---------------------------------------------------------------------------

namespace {

// An empty string stands for a failed call, such as an index past the last blob. It cannot be
// mistaken for a real name, because an empty name is refused when a blob is attached.
std::string Name(HBITMAP hbm, ULONG i) {
    char name[GPI_META_MAX_NAME];
    return GpiEnumBitmapMeta(hbm, i, name, sizeof name) ? name : "";
}

// Asks for the size with no buffer first, then reads the blob into a buffer of that size. An
// absent blob has size 0 and comes back as an empty vector.
std::vector<uint8_t> Blob(HBITMAP hbm, const char *name) {
    const LONG size = GpiQueryBitmapMeta(hbm, name, nullptr, 0);
    if (size <= 0) return {};
    std::vector<uint8_t> out(static_cast<size_t>(size));
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(GpiQueryBitmapMeta(hbm, name, out.data(), ULONG(size)), size);
    return out;
}

HBITMAP SmallBitmap() { return GpiCreateBitmap(0, Info(2, 2, 24).header(), 0, nullptr, nullptr); }

}  // namespace

TEST(BitmapMeta, AttachReplaceEnumerateRemove) {
    Owned bm(SmallBitmap());
    ASSERT_TRUE(bm);
    const std::vector<uint8_t> icc(3000, 0x5A), exif = {'M', 'M', 0, 42, 0, 0, 0, 8};
    EXPECT_EQ(GpiQueryBitmapMeta(bm.get(), GPI_META_ICC, nullptr, 0), 0);  // none yet
    ASSERT_TRUE(GpiSetBitmapMeta(bm.get(), GPI_META_ICC, icc.data(), ULONG(icc.size())));
    ASSERT_TRUE(GpiSetBitmapMeta(bm.get(), GPI_META_EXIF, exif.data(), ULONG(exif.size())));
    EXPECT_EQ(Blob(bm.get(), GPI_META_ICC), icc);
    EXPECT_EQ(Blob(bm.get(), GPI_META_EXIF), exif);
    // A short buffer receives what fits; the answer is the whole size.
    uint8_t four[4] = {};
    EXPECT_EQ(GpiQueryBitmapMeta(bm.get(), GPI_META_EXIF, four, sizeof four), 8);
    EXPECT_EQ(four[0], 'M');
    // Names in byte order.
    EXPECT_EQ(Name(bm.get(), 0), "exif");
    // The ICC blob was attached first but comes second, so an index is a place in name order and
    // can shift when blobs are added or removed.
    EXPECT_EQ(Name(bm.get(), 1), "icc");
    EXPECT_EQ(Name(bm.get(), 2), "");
    // The name needs five bytes with its terminator. The call fails instead of returning a
    // shortened name.
    char tiny[3];
    EXPECT_FALSE(GpiEnumBitmapMeta(bm.get(), 0, tiny, sizeof tiny));  // "exif" does not fit

    const uint8_t replacement[] = {1, 2, 3};
    ASSERT_TRUE(GpiSetBitmapMeta(bm.get(), GPI_META_ICC, replacement, 3));
    // The comparison includes the length, so nothing of the earlier 3000 bytes may remain.
    EXPECT_EQ(Blob(bm.get(), GPI_META_ICC), std::vector<uint8_t>(replacement, replacement + 3));
    // A null pointer with size 0 removes the blob. A null pointer with any other size is an error,
    // as the next test checks.
    ASSERT_TRUE(GpiSetBitmapMeta(bm.get(), GPI_META_ICC, nullptr, 0));
    EXPECT_EQ(GpiQueryBitmapMeta(bm.get(), GPI_META_ICC, nullptr, 0), 0);
    EXPECT_EQ(Name(bm.get(), 0), "exif");
    EXPECT_EQ(Name(bm.get(), 1), "");
}

TEST(BitmapMeta, RefusesBadNamesHandlesAndSizes) {
    Owned bm(SmallBitmap());
    ASSERT_TRUE(bm);
    const uint8_t b[2] = {6, 6};
    for (const char *bad : {"", "ICC", "a b", "x/y", "name-that-is-far-too-long-to-be-one"})
        EXPECT_FALSE(GpiSetBitmapMeta(bm.get(), bad, b, 1)) << bad;
    EXPECT_FALSE(GpiSetBitmapMeta(bm.get(), nullptr, b, 1));
    // A malformed name is an error on reading too, unlike a well-formed name with no blob, which
    // gives 0.
    EXPECT_EQ(GpiQueryBitmapMeta(bm.get(), "ICC", nullptr, 0), GPI_ALTERROR);
    EXPECT_FALSE(GpiSetBitmapMeta(bm.get(), "icc", nullptr, 4));
    EXPECT_FALSE(GpiSetBitmapMeta(bm.get(), GPI_META_ORIENTATION, b, 2));  // one byte
    EXPECT_TRUE(GpiSetBitmapMeta(bm.get(), GPI_META_ORIENTATION, b, 1));
    // One byte larger than the structure, so the same buffer serves the refused size and the exact
    // one.
    const uint8_t frame[sizeof(GPIFRAMEINFO) + 1] = {};
    EXPECT_FALSE(GpiSetBitmapMeta(bm.get(), GPI_META_FRAME, frame, sizeof frame));
    EXPECT_TRUE(GpiSetBitmapMeta(bm.get(), GPI_META_FRAME, frame, sizeof(GPIFRAMEINFO)));
    std::vector<uint8_t> big(GPI_META_MAX_COMMENT + 1, 'c');
    EXPECT_FALSE(GpiSetBitmapMeta(bm.get(), GPI_META_COMMENT, big.data(), ULONG(big.size())));
    // The limit is inclusive: the same buffer less one byte is accepted.
    EXPECT_TRUE(GpiSetBitmapMeta(bm.get(), GPI_META_COMMENT, big.data(), ULONG(big.size() - 1)));
    EXPECT_FALSE(GpiSetBitmapMeta(bm.get(), "other", big.data(), ULONG(GPI_META_MAX_OTHER + 1)));

    // The bitmap's total: four full ICC-sized blobs fit 16 MiB, a fifth does not; replacing
    // one by a small one makes room again.
    std::vector<uint8_t> four(GPI_META_MAX_ICC, 1);
    Owned full(SmallBitmap());
    EXPECT_TRUE(GpiSetBitmapMeta(full.get(), "icc", four.data(), ULONG(four.size())));
    EXPECT_TRUE(GpiSetBitmapMeta(full.get(), "xmp", four.data(), ULONG(four.size())));
    four.resize(GPI_META_MAX_OTHER);
    // The names x0 to x126 are all different, so each call adds to the total instead of replacing
    // a blob.
    for (int i = 0; i < 127; ++i) {
        const std::string name = "x" + std::to_string(i);
        ASSERT_TRUE(GpiSetBitmapMeta(full.get(), name.c_str(), four.data(), ULONG(four.size())));
    }
    // 8 MiB + 127 * 64 KiB = 16 MiB - 64 KiB; one more fits, the next does not.
    ASSERT_TRUE(GpiSetBitmapMeta(full.get(), "y", four.data(), ULONG(four.size())));
    EXPECT_FALSE(GpiSetBitmapMeta(full.get(), "z", four.data(), 1));
    // The refused call must not leave an empty entry behind.
    EXPECT_EQ(GpiQueryBitmapMeta(full.get(), "z", nullptr, 0), 0);
    // Shrinking this blob from 64 KiB to 16 bytes frees 65520 bytes, so the one-byte blob refused
    // above now fits.
    ASSERT_TRUE(GpiSetBitmapMeta(full.get(), "y", four.data(), 16));
    EXPECT_TRUE(GpiSetBitmapMeta(full.get(), "z", four.data(), 1));

    // Gone with its bitmap.
    HBITMAP h = SmallBitmap();
    ASSERT_TRUE(GpiSetBitmapMeta(h, "icc", b, 2));
    ASSERT_TRUE(GpiDeleteBitmap(h));
    EXPECT_EQ(GpiQueryBitmapMeta(h, "icc", nullptr, 0), GPI_ALTERROR);
    EXPECT_FALSE(GpiSetBitmapMeta(h, "icc", b, 2));
    char name[GPI_META_MAX_NAME];
    EXPECT_FALSE(GpiEnumBitmapMeta(h, 0, name, sizeof name));
}
