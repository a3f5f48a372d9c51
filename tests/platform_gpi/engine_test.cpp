// The graphics engine: bitmap creation and its limits, headers, device contexts, presentation
// spaces, the one-PS rule, and concurrent use of the handle tables.
#include "gpi_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace gpitest;

namespace {

// Builds a full-size header for one plane and leaves the other fields zero. Nothing is checked
// here, so tests can also use it to build headers that creation must refuse.
BITMAPINFOHEADER2 Header(uint32_t cx, uint32_t cy, uint32_t bits,
                         uint32_t compression = BCA_UNCOMP) {
    BITMAPINFOHEADER2 h{};
    h.cbFix = sizeof h;
    h.cx = cx;
    h.cy = cy;
    h.cPlanes = 1;
    h.cBitCount = static_cast<USHORT>(bits);
    h.ulCompression = compression;
    return h;
}

TEST(GpiRowBytes, PadsRowsToFourBytes) {
    // A row takes its bits rounded up to whole 32-bit words, times four bytes. For example, 33
    // pels of 1 bit need two words, or 8 bytes, and 5 pels of 24 bits are 120 bits, or four words
    // and 16 bytes. A result too large for the return type is reported as 0, the same as an empty
    // row.
    struct Case {
        ULONG cx, bits, expected;
    } cases[] = {
        {1, 1, 4},   {32, 1, 4},  {33, 1, 8},  {5, 4, 4},   {9, 4, 8},          {3, 8, 4},
        {5, 8, 8},   {1, 24, 4},  {3, 24, 12}, {5, 24, 16}, {7, 32, 28},        {0, 8, 0},
        {8, 0, 0},   {0xFFFFFFFF, 32, 0} /* 16 GiB a row: overflows the result */,
    };
    for (const Case &c : cases)
        EXPECT_EQ(GpiRowBytes(c.cx, c.bits), c.expected) << c.cx << "x" << c.bits;
}

// Headers and options that every creation refuses, without creating or allocating anything.
TEST(GpiCreateBitmap, RefusesBadInput) {
    struct Case {
        std::string name;
        BITMAPINFOHEADER2 header;
        ULONG options = 0;
        bool withData = false;
    };
    // Takes the header by value and returns the altered copy, so the shared good header stays as
    // it was for the next case.
    auto with = [](BITMAPINFOHEADER2 h, auto fn) {
        fn(h);
        return h;
    };
    const BITMAPINFOHEADER2 good = Header(4, 4, 8);
    // Most cases break one rule only, so that another check cannot hide a missing one. For the
    // cap, 32768 pels of 32 bits make a 128 KiB row; 8192 such rows are exactly 1 GiB and the case
    // asks for 8193. In the last two cases a single row already needs 4 GiB or more.
    const std::vector<Case> cases = {
        {"cbFix_15", with(good, [](auto &h) { h.cbFix = 15; })},
        {"cbFix_65", with(good, [](auto &h) { h.cbFix = 65; })},
        {"cbFix_0", with(good, [](auto &h) { h.cbFix = 0; })},
        {"bits_0", Header(4, 4, 0)},
        {"bits_2", Header(4, 4, 2)},
        {"bits_16", Header(4, 4, 16)},
        {"bits_33", Header(4, 4, 33)},
        {"cx_0", Header(0, 4, 8)},
        {"cy_0", Header(4, 0, 8)},
        {"planes_0", with(good, [](auto &h) { h.cPlanes = 0; })},
        {"planes_2", with(good, [](auto &h) { h.cPlanes = 2; })},
        {"unknown_compression", Header(4, 4, 8, 7)},
        {"rle8_on_4_bits", Header(4, 4, 4, BCA_RLE8)},
        {"rle4_on_8_bits", Header(4, 4, 8, BCA_RLE4)},
        {"huffman_on_8_bits", Header(4, 4, 8, BCA_HUFFMAN1D)},
        {"rle24_on_32_bits", Header(4, 4, 32, BCA_RLE24)},
        {"compressed_without_data", Header(4, 4, 8, BCA_RLE8)},
        {"init_without_data", good, CBM_INIT, false},
        {"over_the_cap", Header(32768, 8193, 32)},
        {"row_overflows", Header(0xFFFFFFFF, 1, 32)},
        {"rows_overflow", Header(0x40000000, 0xFFFFFFFF, 32)},
    };
    // The counters are compared with their values at the start, so bitmaps that exist already do
    // not matter.
    const GPITESTCOUNTERS before = Counters();
    for (const Case &c : cases) {
        EXPECT_EQ(GpiCreateBitmap(0, &c.header, c.options, nullptr, nullptr), GPI_ERROR) << c.name;
        // Creation in place takes no options, so the case that depends on CBM_INIT applies to the
        // first call only.
        if (c.options == 0) {
            // Starts as a non-null value, so the check below proves that the failed call cleared
            // the pointer itself.
            PBYTE bits = reinterpret_cast<PBYTE>(1);
            EXPECT_EQ(GpiCreateBitmapInPlace(&c.header, nullptr, &bits), GPI_ERROR) << c.name;
            EXPECT_EQ(bits, nullptr) << c.name;
        }
    }
    EXPECT_EQ(GpiCreateBitmap(0, nullptr, 0, nullptr, nullptr), GPI_ERROR);
    EXPECT_EQ(GpiCreateBitmapInPlace(nullptr, nullptr, nullptr), GPI_ERROR);
    const BITMAPINFOHEADER2 h = Header(4, 4, 8);
    // The header is good here; what is missing is a place to return the address of the pels.
    EXPECT_EQ(GpiCreateBitmapInPlace(&h, nullptr, nullptr), GPI_ERROR);
    const GPITESTCOUNTERS after = Counters();
    EXPECT_EQ(after.cBitmaps, before.cBitmaps);
    EXPECT_EQ(after.cPelAllocations, before.cPelAllocations);
}

TEST(GpiCreateBitmap, RefusesBadInitialisationData) {
    const BITMAPINFOHEADER2 h = Header(4, 2, 8);
    // Longer than any of the uncompressed layouts described below, the largest being 24 bytes for
    // two rows of 24-bit pels. The refusals therefore come from the descriptions and not from
    // short data.
    const std::vector<uint8_t> data(64, 1);
    struct Case {
        std::string name;
        Info info;
        const BITMAPINFOHEADER2 *header;
    };
    BITMAPINFOHEADER2 rle = Header(4, 2, 8, BCA_RLE8);
    std::vector<Case> cases;
    // The Info describes the data and the header describes the bitmap. Both must give the same
    // width and height, as the data is not scaled or cropped.
    cases.push_back({"info_other_width", Info(5, 2, 8), &h});
    cases.push_back({"info_other_height", Info(4, 3, 8), &h});
    cases.push_back({"info_bits_16", Info(4, 2, 16), &h});
    // True-colour data is not matched to a palette, so a palette bitmap refuses it.
    cases.push_back({"palette_from_24_bits", Info(4, 2, 24), &h});
    cases.push_back({"rle_without_cbImage", Info(4, 2, 8, BCA_RLE8), &rle});
    cases.push_back({"rle_from_uncompressed", Info(4, 2, 8), &rle});
    Info tooBig(4, 2, 8, BCA_RLE8);
    // The buffer has only 64 bytes, so this size must be refused before any data is read.
    tooBig.header()->cbImage = GPI_MAX_BITMAP_BYTES + 1;
    cases.push_back({"rle_cbImage_over_cap", tooBig, &rle});
    Info badCbFix(4, 2, 8);
    badCbFix.header()->cbFix = 70;
    cases.push_back({"info_cbFix_70", badCbFix, &h});
    // Compressed data decoded at creation into an uncompressed bitmap must be sound.
    Info broken(4, 2, 8, BCA_RLE8);
    // As pairs of count and value these are two runs of one pel each, with no end code after them.
    broken.header()->cbImage = 4;  // bytes 1 1 1 1: runs without an end
    cases.push_back({"malformed_rle_into_uncompressed", broken, &h});

    const GPITESTCOUNTERS before = Counters();
    for (Case &c : cases)
        EXPECT_EQ(GpiCreateBitmap(0, c.header, CBM_INIT, data.data(), c.info.get()), GPI_ERROR)
            << c.name;
    // Matches the header, so each of the next two calls fails only because of its one null
    // argument.
    Info ok(4, 2, 8);
    EXPECT_EQ(GpiCreateBitmap(0, &h, CBM_INIT, data.data(), nullptr), GPI_ERROR);
    EXPECT_EQ(GpiCreateBitmap(0, &h, CBM_INIT, nullptr, ok.get()), GPI_ERROR);
    // The first argument may be 0 for no presentation space, but any other value must be a live
    // one.
    EXPECT_EQ(GpiCreateBitmap(0x7777, &h, 0, nullptr, nullptr), GPI_ERROR);  // no such PS
    EXPECT_EQ(Counters().cBitmaps, before.cBitmaps);
}

TEST(GpiCreateBitmap, CapIsOneGibibyteOfPels) {
    // Exactly 1 GiB is allowed (the mapping's pages are not touched), one row more is not.
    const BITMAPINFOHEADER2 atCap = Header(16384, 16384, 32);
    // A row is 16384 * 4 = 65536 bytes, and 16384 rows make 2^30. The refused bitmap below is one
    // 64 KiB row larger.
    Owned big(GpiCreateBitmap(0, &atCap, 0, nullptr, nullptr));
    ASSERT_TRUE(big);
    PBYTE p = nullptr;
    ULONG cb = 0;
    ASSERT_TRUE(GpiQueryBitmapPointer(big.get(), &p, &cb));
    EXPECT_EQ(cb, GPI_MAX_BITMAP_BYTES);

    const GPITESTCOUNTERS before = Counters();
    const BITMAPINFOHEADER2 over = Header(16384, 16385, 32);
    EXPECT_EQ(GpiCreateBitmap(0, &over, 0, nullptr, nullptr), GPI_ERROR);
    PBYTE bits = nullptr;
    EXPECT_EQ(GpiCreateBitmapInPlace(&over, nullptr, &bits), GPI_ERROR);
    // Both refusals must come before any memory for pels is requested.
    EXPECT_EQ(Counters().cPelAllocations, before.cPelAllocations);
}

TEST(GpiCreateBitmap, LargeBitmapsAreHugePageAlignedMappings) {
    const GPITESTCOUNTERS before = Counters();
    // A row is 12000 bytes, so the pels take 36,000,000 bytes.
    const BITMAPINFOHEADER2 large = Header(4000, 3000, 24);
    PBYTE bits = nullptr;
    Owned big(GpiCreateBitmapInPlace(&large, nullptr, &bits));
    ASSERT_TRUE(big);
    // The divisor is 2 MiB, the size of a huge page.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bits) % (2u << 20), 0u);
    EXPECT_EQ(Counters().cMappedAllocations, before.cMappedAllocations + 1);
    // The last row is writable to its last byte.
    bits[size_t(GpiRowBytes(4000, 24)) * 3000 - 1] = 1;

    const BITMAPINFOHEADER2 small = Header(64, 64, 8);
    Owned little(GpiCreateBitmapInPlace(&small, nullptr, &bits));
    ASSERT_TRUE(little);
    // At 4096 bytes this bitmap gets its pels another way, so the count of mappings stays where
    // the large one left it.
    EXPECT_EQ(Counters().cMappedAllocations, before.cMappedAllocations + 1);
}

TEST(GpiQueryBitmapInfoHeader, WritesOnlyCbFixBytes) {
    // The optional fields are given values so that they can be checked after the round trip, not
    // just read back as zero.
    BITMAPINFOHEADER2 h = Header(7, 3, 4);
    h.cxResolution = 2835;
    h.cclrImportant = 5;
    h.usUnits = 1;
    Owned bm(GpiCreateBitmap(0, &h, 0, nullptr, nullptr));
    ASSERT_TRUE(bm);

    // The caller's cbFix sets how much is written. Every size is tried on the same bitmap, and 63
    // stops one byte short of the full header, so the copy need not end on a field boundary.
    for (ULONG cbFix : {16u, 20u, 24u, 36u, 40u, 63u, 64u}) {
        BITMAPINFOHEADER2 out;
        // The fill marks bytes that the call has not written. It must come before cbFix is set, or
        // it would overwrite it.
        std::memset(&out, 0xCC, sizeof out);
        out.cbFix = cbFix;
        ASSERT_TRUE(GpiQueryBitmapInfoHeader(bm.get(), &out)) << cbFix;
        BITMAPINFOHEADER2 full{};
        full.cbFix = 64;
        ASSERT_TRUE(GpiQueryBitmapInfoHeader(bm.get(), &full));
        // The field is part of the bytes compared, so the reference must carry the same size as
        // the shorter header.
        full.cbFix = cbFix;
        EXPECT_EQ(0, std::memcmp(&out, &full, cbFix)) << cbFix;
        const auto *raw = reinterpret_cast<const uint8_t *>(&out);
        for (size_t i = cbFix; i < sizeof out; ++i) ASSERT_EQ(raw[i], 0xCC) << cbFix << " @" << i;
    }

    BITMAPINFOHEADER2 full{};
    full.cbFix = 64;
    ASSERT_TRUE(GpiQueryBitmapInfoHeader(bm.get(), &full));
    EXPECT_EQ(full.cx, 7u);
    EXPECT_EQ(full.cy, 3u);
    EXPECT_EQ(full.cPlanes, 1);
    EXPECT_EQ(full.cBitCount, 4);
    EXPECT_EQ(full.ulCompression, ULONG(BCA_UNCOMP));
    // Seven pels of 4 bits are 28 bits, padded to 4 bytes, so three rows take 12. The header
    // passed in left this field at zero.
    EXPECT_EQ(full.cbImage, GpiRowBytes(7, 4) * 3);
    EXPECT_EQ(full.cxResolution, 2835u);
    // The header asked for no particular number of colours, so the full 2^4 is reported.
    EXPECT_EQ(full.cclrUsed, 16u);
    EXPECT_EQ(full.cclrImportant, 5u);
    EXPECT_EQ(full.usUnits, 1);
}

TEST(GpiQueryBitmapInfoHeader, RefusesBadArguments) {
    const BITMAPINFOHEADER2 h = Header(2, 2, 8);
    Owned bm(GpiCreateBitmap(0, &h, 0, nullptr, nullptr));
    ASSERT_TRUE(bm);
    // Supplies live handles of other kinds, so that two of the cases fail on the kind of handle
    // and not because it is unknown.
    MemoryPs ps;
    struct Case {
        const char *name;
        HBITMAP hbm;
        ULONG cbFix;
    } cases[] = {
        {"cbFix_15", bm.get(), 15},  {"cbFix_65", bm.get(), 65}, {"no_handle", 0, 64},
        {"unknown_handle", 0x12345, 64}, {"ps_handle", ps.hps, 64}, {"dc_handle", ps.hdc, 64},
    };
    for (const Case &c : cases) {
        BITMAPINFOHEADER2 out;
        std::memset(&out, 0xCC, sizeof out);
        out.cbFix = c.cbFix;
        EXPECT_FALSE(GpiQueryBitmapInfoHeader(c.hbm, &out)) << c.name;
        const auto *raw = reinterpret_cast<const uint8_t *>(&out);
        // Starts after the four bytes of cbFix, which the test wrote itself. Everything else must
        // still hold the fill, so a refused call writes nothing.
        for (size_t i = 4; i < sizeof out; ++i) ASSERT_EQ(raw[i], 0xCC) << c.name;
    }
    EXPECT_FALSE(GpiQueryBitmapInfoHeader(bm.get(), nullptr));
}

TEST(GpiDevices, OpenOnlyMemoryContextsOnTheDisplayDriver) {
    DEVOPENSTRUC display{};
    display.pszDriverName = const_cast<PSZ>("DISPLAY");
    DEVOPENSTRUC lower{};
    lower.pszDriverName = const_cast<PSZ>("display");
    DEVOPENSTRUC printer{};
    printer.pszDriverName = const_cast<PSZ>("PRINTER");
    // Zeroed, so its driver name is a null pointer.
    DEVOPENSTRUC none{};
    struct Case {
        const char *name;
        // The count says how many leading items of the structure the caller supplies. Two are
        // enough to include the driver name; with one, the name is ignored even though the
        // structure holds it.
        LONG type, count;
        DEVOPENSTRUC *data;
        bool opens;
    } cases[] = {
        {"memory_display", OD_MEMORY, 5, &display, true},
        {"memory_display_two_items", OD_MEMORY, 2, &display, true},
        {"lower_case_driver", OD_MEMORY, 5, &lower, true},
        {"other_type", 2, 5, &display, false},
        {"other_driver", OD_MEMORY, 5, &printer, false},
        {"no_driver", OD_MEMORY, 5, &none, false},
        {"driver_not_passed", OD_MEMORY, 1, &display, false},
        {"no_data", OD_MEMORY, 5, nullptr, false},
    };
    for (const Case &c : cases) {
        const HDC hdc = DevOpenDC(0, c.type, "*", c.count, c.data, 0);
        EXPECT_EQ(hdc != DEV_ERROR, c.opens) << c.name;
        // Closes what was opened, even when the case expected a refusal, so a failing case does
        // not leave a context behind.
        if (hdc) {
            EXPECT_EQ(DevCloseDC(hdc), DEV_OK) << c.name;
        }
    }
}

TEST(GpiDevices, PresentationSpaceLifecycle) {
    DEVOPENSTRUC dop{};
    dop.pszDriverName = const_cast<PSZ>("DISPLAY");
    const HDC hdc = DevOpenDC(0, OD_MEMORY, "*", 5, &dop, 0);
    ASSERT_NE(hdc, DEV_ERROR);
    SIZEL size{4, 4};
    // The same call succeeds below once GPIA_ASSOC is added, so the missing association is the
    // only reason for this refusal.
    EXPECT_EQ(GpiCreatePS(0, hdc, &size, PU_PELS | GPIT_MICRO), GPI_ERROR);  // not associated
    EXPECT_EQ(GpiCreatePS(0, 0, &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC), GPI_ERROR);
    EXPECT_EQ(GpiCreatePS(0, 0x5555, &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC), GPI_ERROR);
    const HPS hps = GpiCreatePS(0, hdc, &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
    ASSERT_NE(hps, GPI_ERROR);
    EXPECT_NE(hps, hdc);
    // One PS per DC; the DC stays open while its PS exists.
    EXPECT_EQ(GpiCreatePS(0, hdc, nullptr, PU_PELS | GPIT_MICRO | GPIA_ASSOC), GPI_ERROR);
    // The order is fixed: the presentation space must be destroyed first, and only then can its
    // device context be closed.
    EXPECT_EQ(DevCloseDC(hdc), DEV_ERROR);
    EXPECT_TRUE(GpiDestroyPS(hps));
    EXPECT_FALSE(GpiDestroyPS(hps));
    EXPECT_EQ(DevCloseDC(hdc), DEV_OK);
    EXPECT_EQ(DevCloseDC(hdc), DEV_ERROR);
    // The handle value is unchanged, but a closed context cannot be given a new space.
    EXPECT_EQ(GpiCreatePS(0, hdc, &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC), GPI_ERROR);
}

TEST(GpiSetBitmap, BitmapIsSetIntoOnePresentationSpaceAtATime) {
    const BITMAPINFOHEADER2 h = Header(2, 2, 24);
    Owned a(GpiCreateBitmap(0, &h, 0, nullptr, nullptr));
    Owned b(GpiCreateBitmap(0, &h, 0, nullptr, nullptr));
    ASSERT_TRUE(a && b);
    MemoryPs one, two;
    // The result is the bitmap that was set before, or 0 if there was none. Failure needs its own
    // value, HBM_ERROR, because 0 is a valid answer.
    EXPECT_EQ(GpiSetBitmap(one.hps, a.get()), 0u);
    EXPECT_EQ(GpiSetBitmap(one.hps, a.get()), a.get());  // again: it was the one set
    // The refused call leaves the second space empty, which is why setting the same bitmap further
    // down returns 0.
    EXPECT_EQ(GpiSetBitmap(two.hps, a.get()), HBM_ERROR);
    EXPECT_FALSE(GpiDeleteBitmap(a.get()));  // set into a PS
    EXPECT_EQ(GpiSetBitmap(one.hps, b.get()), a.get());  // replaces a, which is free again
    EXPECT_EQ(GpiSetBitmap(two.hps, a.get()), 0u);
    // Passing 0 takes the bitmap out and returns it; doing so again returns 0 and is no error.
    EXPECT_EQ(GpiSetBitmap(two.hps, 0), a.get());
    EXPECT_EQ(GpiSetBitmap(two.hps, 0), 0u);
    EXPECT_EQ(GpiSetBitmap(two.hps, 0x4444), HBM_ERROR);
    EXPECT_EQ(GpiSetBitmap(0x4444, a.get()), HBM_ERROR);
    EXPECT_EQ(GpiSetBitmap(two.hps, two.hps), HBM_ERROR);  // a PS handle is no bitmap

    // Destroying a PS releases its bitmap.
    DEVOPENSTRUC dop{};
    dop.pszDriverName = const_cast<PSZ>("DISPLAY");
    const HDC hdc = DevOpenDC(0, OD_MEMORY, "*", 5, &dop, 0);
    const HPS hps = GpiCreatePS(0, hdc, nullptr, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
    // The first space still holds b from above and must give it up before another space can take
    // it.
    ASSERT_EQ(GpiSetBitmap(one.hps, 0), b.get());
    ASSERT_EQ(GpiSetBitmap(hps, b.get()), 0u);
    // The bitmap is left set on purpose. That another space accepts it two lines below shows that
    // it was released and not deleted.
    EXPECT_TRUE(GpiDestroyPS(hps));
    EXPECT_EQ(DevCloseDC(hdc), DEV_OK);
    EXPECT_EQ(GpiSetBitmap(two.hps, b.get()), 0u);
    EXPECT_EQ(GpiSetBitmap(two.hps, 0), b.get());
}

TEST(GpiDeleteBitmap, HandlesBecomeInvalid) {
    const BITMAPINFOHEADER2 h = Header(3, 3, 1);
    const HBITMAP hbm = GpiCreateBitmap(0, &h, 0, nullptr, nullptr);
    ASSERT_NE(hbm, GPI_ERROR);
    EXPECT_TRUE(GpiDeleteBitmap(hbm));
    // A second deletion must fail cleanly, as must each later use of the dead handle.
    EXPECT_FALSE(GpiDeleteBitmap(hbm));
    BITMAPINFOHEADER2 out{};
    out.cbFix = 64;
    EXPECT_FALSE(GpiQueryBitmapInfoHeader(hbm, &out));
    MemoryPs ps;
    EXPECT_EQ(GpiSetBitmap(ps.hps, hbm), HBM_ERROR);
    EXPECT_FALSE(GpiDeleteBitmap(0));
    EXPECT_FALSE(GpiDeleteBitmap(ps.hps));
    // A new bitmap never reuses the handle.
    Owned next(GpiCreateBitmap(0, &h, 0, nullptr, nullptr));
    // If the value came back, an old copy of the handle would silently refer to the new bitmap.
    EXPECT_NE(next.get(), hbm);
}

TEST(GpiQueryBitmapColors, ReportsTheBitmapsTable) {
    // Three entries are fewer than the 256 that 8 bits can address. The bitmap keeps the table it
    // was given and reports three.
    const std::vector<RGB2> palette = {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}};
    Info info(2, 1, 8, BCA_UNCOMP, palette);
    // Two pels with two bytes of padding; both indexes lie within the three-entry table.
    const std::vector<uint8_t> data = {0, 2, 0, 0};
    Owned bm(GpiCreateBitmap(0, info.header(), CBM_INIT, data.data(), info.get()));
    ASSERT_TRUE(bm);
    RGB2 out[4];
    std::memset(out, 0xCC, sizeof out);
    EXPECT_EQ(GpiQueryBitmapColors(bm.get(), out, 4), 3);
    EXPECT_EQ(0, std::memcmp(out, palette.data(), 3 * sizeof(RGB2)));
    // The fourth entry was offered but the table has only three, so it must keep the fill.
    EXPECT_EQ(out[3].bBlue, 0xCC);
    std::memset(out, 0xCC, sizeof out);
    EXPECT_EQ(GpiQueryBitmapColors(bm.get(), out, 1), 3);  // copies one, reports three
    EXPECT_EQ(out[0].bRed, 3);
    EXPECT_EQ(out[1].bBlue, 0xCC);
    // With no buffer and a count of 0 the call just reports the size. With no buffer but a count
    // above 0 it is an error.
    EXPECT_EQ(GpiQueryBitmapColors(bm.get(), nullptr, 0), 3);
    EXPECT_EQ(GpiQueryBitmapColors(bm.get(), nullptr, 2), GPI_ALTERROR);
    EXPECT_EQ(GpiQueryBitmapColors(0x9999, out, 4), GPI_ALTERROR);

    const BITMAPINFOHEADER2 h24 = Header(2, 2, 24);
    Owned rgb(GpiCreateBitmap(0, &h24, 0, nullptr, nullptr));
    // Having no table is a normal answer of 0, different from the error for an unknown handle.
    EXPECT_EQ(GpiQueryBitmapColors(rgb.get(), out, 4), 0);
    // Without a table a palette bitmap has 2^bits black entries.
    const BITMAPINFOHEADER2 h4 = Header(2, 2, 4);
    Owned four(GpiCreateBitmap(0, &h4, 0, nullptr, nullptr));
    RGB2 sixteen[16];
    std::memset(sixteen, 0xCC, sizeof sixteen);
    EXPECT_EQ(GpiQueryBitmapColors(four.get(), sixteen, 16), 16);
    // The three channels combined give 0 only if each of them is 0.
    for (const RGB2 &c : sixteen) EXPECT_EQ(c.bBlue | c.bGreen | c.bRed, 0);
}

TEST(GpiCreateBitmapInPlace, RowsAreWrittenInPlace) {
    const std::vector<RGB2> palette = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    Info colors(10, 3, 1, BCA_UNCOMP, palette);
    PBYTE bits = nullptr;
    Owned bm(GpiCreateBitmapInPlace(colors.header(), colors.get(), &bits));
    ASSERT_TRUE(bm);
    ASSERT_NE(bits, nullptr);
    // Ten pels of 1 bit need two bytes, padded to 4.
    const ULONG stride = GpiRowBytes(10, 1);
    for (uint32_t y = 0; y < 3; ++y) {
        // The leftmost pel is the highest bit, so row 2 gets 0x20, which is pel 2. Together the
        // rows draw a white diagonal on black.
        bits[y * stride] = uint8_t(0x80 >> y);  // pel y of row y is white
        bits[y * stride + 1] = 0;
    }
    PBYTE p = nullptr;
    ULONG cb = 0;
    ASSERT_TRUE(GpiQueryBitmapPointer(bm.get(), &p, &cb));
    // The query must return the address given at creation, not that of a copy, so writes through
    // either pointer reach the same pels.
    EXPECT_EQ(p, bits);
    EXPECT_EQ(cb, stride * 3);
    EXPECT_EQ(GpiQueryBitmapColors(bm.get(), nullptr, 0), 2);

    const std::vector<uint8_t> rgba = ReadBits(bm.get(), 32);
    ASSERT_EQ(rgba.size(), size_t(10 * 4 * 3));
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 10; ++x) {
            // Rows of 32-bit pels need no padding, so the position follows from the width alone:
            // pel 3 of row 1 starts at byte 52.
            const uint8_t *pel = &rgba[(y * 10 + x) * 4];
            const uint8_t v = x == y ? 255 : 0;
            EXPECT_EQ(pel[0], v);
            EXPECT_EQ(pel[2], v);
            EXPECT_EQ(pel[3], 255);
        }
    // The padding after each row's pels reads as zero (own format copies whole rows).
    const std::vector<uint8_t> own = ReadBits(bm.get(), 1);
    // Bytes 0 and 1 hold the ten pels. The test never wrote bytes 2 and 3, so zeros here show that
    // no stray memory contents come out with a row.
    for (uint32_t y = 0; y < 3; ++y)
        for (ULONG i = 2; i < stride; ++i) EXPECT_EQ(own[y * stride + i], 0) << y;

    EXPECT_FALSE(GpiQueryBitmapPointer(bm.get(), nullptr, &cb));
    EXPECT_FALSE(GpiQueryBitmapPointer(bm.get(), &p, nullptr));
    EXPECT_FALSE(GpiQueryBitmapPointer(0x31337, &p, &cb));
}

// Threads create, query and delete bitmaps at once, and compete for one shared bitmap: handles
// stay unique, counts return to where they were, and the bitmap is never set into two
// presentation spaces at the same time.
TEST(GpiConcurrency, CreateDeleteAndSetFromManyThreads) {
    const GPITESTCOUNTERS before = Counters();
    const BITMAPINFOHEADER2 shared = Header(8, 8, 8);
    Owned contested(GpiCreateBitmap(0, &shared, 0, nullptr, nullptr));
    ASSERT_TRUE(contested);

    constexpr int kThreads = 8, kRounds = 400;
    // These are atomic because all the threads update them. The threads count failures and the
    // main thread checks the totals after they end.
    std::atomic<int> holders{0}, overlaps{0}, failures{0}, acquired{0};
    // Sized before the threads start. Each thread appends only to its own list and the main thread
    // reads the lists after joining, so they need no lock.
    std::vector<std::vector<HBITMAP>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop variable changes while the
        // threads run.
        threads.emplace_back([&, t] {
            MemoryPs ps;
            if (!ps.hps) {
                ++failures;
                return;
            }
            for (int i = 0; i < kRounds; ++i) {
                // Width runs from 1 to 17 and the format alternates, so successive bitmaps differ
                // in size; the height depends on the thread.
                const BITMAPINFOHEADER2 h = Header(1 + (i % 17), 1 + (t % 5), i % 2 ? 24 : 8);
                const HBITMAP hbm = GpiCreateBitmap(0, &h, 0, nullptr, nullptr);
                if (!hbm) {
                    ++failures;
                    continue;
                }
                // Recorded before the possible deletion below, so that handles already deleted
                // also count in the uniqueness check.
                made[t].push_back(hbm);
                BITMAPINFOHEADER2 out{};
                out.cbFix = 64;
                if (!GpiQueryBitmapInfoHeader(hbm, &out) || out.cx != h.cx) ++failures;
                if (i % 3 == 0 && !GpiDeleteBitmap(hbm)) ++failures;

                // HBM_ERROR is expected here and is not counted as a failure: it means that
                // another thread holds the bitmap at that moment.
                if (GpiSetBitmap(ps.hps, contested.get()) != HBM_ERROR) {
                    // fetch_add returns the count before this thread joined, so anything but 0
                    // means two holders at once.
                    if (holders.fetch_add(1) != 0) ++overlaps;
                    ++acquired;
                    // Work on it while holding it, as a reader would.
                    std::vector<uint8_t> rows(8 * 4 * 8);
                    Info info(8, 8, 32);
                    if (GpiQueryBitmapBits(ps.hps, 0, 8, rows.data(), info.get()) != 8) ++failures;
                    // Must come before the bitmap is taken out of the space. Otherwise another
                    // thread could set it first, find the count still at 1 and report an overlap
                    // that never happened.
                    holders.fetch_sub(1);
                    if (GpiSetBitmap(ps.hps, 0) != contested.get()) ++failures;
                }
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    // Without at least one success, the overlap check above would pass without having tested
    // anything.
    EXPECT_GT(acquired.load(), 0);

    std::set<HBITMAP> unique;
    size_t total = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (size_t i = 0; i < made[t].size(); ++i) {
            unique.insert(made[t][i]);
            ++total;
            // The index equals the round number as long as no creation failed, which was checked
            // above. Every third bitmap was deleted by its own thread: 134 of the 400, leaving 266
            // for each thread to be deleted here.
            if (i % 3 != 0) {
                EXPECT_TRUE(GpiDeleteBitmap(made[t][i]));
            }
        }
    }
    // A handle given out twice would make the set smaller than the total, even if the first bitmap
    // had been deleted by then.
    EXPECT_EQ(unique.size(), total);
    const GPITESTCOUNTERS after = Counters();
    EXPECT_EQ(after.cBitmaps, before.cBitmaps + 1);  // the contested one, still alive
    // Each thread's MemoryPs goes out of scope before its thread is joined, so the contexts and
    // spaces must be back at their starting counts.
    EXPECT_EQ(after.cDcsOpen, before.cDcsOpen);
    EXPECT_EQ(after.cSpacesOpen, before.cSpacesOpen);
}

}  // namespace
