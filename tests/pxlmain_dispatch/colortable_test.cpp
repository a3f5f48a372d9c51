// PxlQueryColorTable over real bitmaps of the engine.
#include <pxl/pxlmain.h>

#include "dispatch/colortable.h"
#include "gpi_fixture.h"

#include <gtest/gtest.h>
#include <pxlfaults.h>

#include <string>
#include <vector>

using namespace gpitest;
using pxl::dispatch::ColorTableSizesFor;

namespace {

// Fill for buffers before a call, so that any byte the call writes differs from it and the bytes
// it must leave alone can be checked one by one.
constexpr uint8_t kUntouched = 0xEE;

// Entry i is i, i / 2, ~i and i % 3, each cut to a byte: entry 5 is {5, 2, 250, 2}. The first byte
// keeps up to 256 entries distinct, so a shifted or repeated entry fails the memcmp, and the
// varying fourth byte shows whether that one is carried over too. For n = 0 the table is empty.
std::vector<RGB2> Colors(uint32_t n) {
    std::vector<RGB2> c;
    for (uint32_t i = 0; i < n; ++i)
        c.push_back({uint8_t(i), uint8_t(i >> 1), uint8_t(~i), uint8_t(i % 3)});
    return c;
}

// A 5x3 bitmap whose colour table is Colors(2^bits).
HBITMAP Make(uint32_t bits) {
    // Above 8 bits the pels hold colours themselves and not indexes, so no table is passed.
    Info info(5, 3, bits, BCA_UNCOMP, bits <= 8 ? Colors(1u << bits) : std::vector<RGB2>{});
    const std::vector<uint8_t> pels(Stride(5, bits) * 3, 0);
    return GpiCreateBitmap(0, info.header(), CBM_INIT, pels.data(), info.get());
}

// The count is the first ULONG of the result, and the entries start at offset 4. The buffer must
// hold at least 4 bytes.
ULONG CountWord(const std::vector<uint8_t> &buffer) {
    ULONG v;
    std::memcpy(&v, buffer.data(), sizeof v);
    return v;
}

// The size table, as arithmetic: the 16-bit row too, which no bitmap of the engine can have;
// and bit counts no bitmap has, where the 32-bit products wrap.
TEST(PxlQueryColorTableSizes, FollowTheTable) {
    // reported is tableBytes + 1028, that is the 4-byte count and 1024 more bytes: for 8 bits, 4 *
    // 256 + 1028 = 2052. count is 2^bits in 32 bits, hence 0 from 32 bits up. The 24-bit row is a
    // case of its own: 4 * 2^24 would still fit, yet tableBytes is 0, while 25 bits gives the
    // plain product.
    struct Row {
        ULONG bits, tableBytes, reported, count;
    } rows[] = {
        {1, 8, 1036, 2},
        {4, 64, 1092, 16},
        {8, 1024, 2052, 256},
        {16, 262144, 263172, 65536},
        {24, 0, 1028, 16777216},
        {32, 0, 1028, 0},
        {0, 4, 1032, 1},
        {25, 134217728, 134218756, 33554432},
        {30, 0, 1028, 1073741824},  // 4 * 2^30 wraps to 0
        {31, 0, 1028, 2147483648u},
        {33, 0, 1028, 0},
    };
    for (const Row &r : rows) {
        const auto s = ColorTableSizesFor(r.bits);
        EXPECT_EQ(s.tableBytes, r.tableBytes) << r.bits;
        EXPECT_EQ(s.reported, r.reported) << r.bits;
        EXPECT_EQ(s.count, r.count) << r.bits;
    }
}

struct TableRow {
    uint32_t bits;
    // count is what the buffer's first word must say, entries how many colours really follow it.
    // They part at 24 bits: the count is 16777216, but no entry is written.
    ULONG reported, count, entries;
};

void PrintTo(const TableRow &r, std::ostream *os) { *os << r.bits << " bits"; }

class PxlQueryColorTableOfBitmap : public ::testing::TestWithParam<TableRow> {};

TEST_P(PxlQueryColorTableOfBitmap, FillsCountAndEntries) {
    const TableRow &row = GetParam();
    Owned bm(Make(row.bits));
    ASSERT_TRUE(bm);
    const GPITESTCOUNTERS before = Counters();

    ULONG size = 0;
    // This has to be an ASSERT: the buffer below takes its length from the size.
    ASSERT_EQ(PxlQueryColorTable(bm.get(), &size, nullptr), NO_ERROR);
    EXPECT_EQ(size, row.reported);

    std::vector<uint8_t> buffer(size, kUntouched);
    ULONG size2 = 0;
    EXPECT_EQ(PxlQueryColorTable(bm.get(), &size2, buffer.data()), NO_ERROR);
    EXPECT_EQ(size2, row.reported);  // the same with a buffer
    EXPECT_EQ(CountWord(buffer), row.count);
    const std::vector<RGB2> expected = Colors(row.entries);
    // An empty vector's data() may be null, which memcmp does not accept even for a length of 0.
    if (!expected.empty()) {
        EXPECT_EQ(0, std::memcmp(buffer.data() + 4, expected.data(),
                                 expected.size() * sizeof(RGB2)));
    }
    // The 1024 bytes the reported size adds are not written.
    for (size_t i = 4 + row.entries * sizeof(RGB2); i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], kUntouched) << i;

    const GPITESTCOUNTERS after = Counters();
    EXPECT_EQ(after.cDcsOpened, before.cDcsOpened + 1);  // only the call with a buffer
    // Opened went up by one while open is back where it was, so the call released the context it
    // had opened.
    EXPECT_EQ(after.cDcsOpen, before.cDcsOpen);
    EXPECT_EQ(after.cSpacesOpen, before.cSpacesOpen);
    // The bitmap is left in no presentation space: it can be deleted.
    MemoryPs ps;
    // GpiSetBitmap returns the bitmap that was set before, and a new space has none, hence 0. It
    // would fail if the bitmap were still set in another space.
    EXPECT_EQ(GpiSetBitmap(ps.hps, bm.get()), 0u);
    GpiSetBitmap(ps.hps, 0);
}

INSTANTIATE_TEST_SUITE_P(Bits, PxlQueryColorTableOfBitmap,
                         ::testing::Values(TableRow{1, 1036, 2, 2}, TableRow{4, 1092, 16, 16},
                                           TableRow{8, 2052, 256, 256},
                                           TableRow{24, 1028, 16777216, 0},
                                           TableRow{32, 1028, 0, 0}),
                         [](const auto &p) { return std::to_string(p.param.bits) + "_bits"; });

TEST(PxlQueryColorTable, SizeOnlyOpensNoDeviceContext) {
    Owned bm(Make(8));
    ASSERT_TRUE(bm);
    const GPITESTCOUNTERS before = Counters();
    ULONG size = 0;
    EXPECT_EQ(PxlQueryColorTable(bm.get(), &size, nullptr), NO_ERROR);
    EXPECT_EQ(size, 2052u);
    // Compares the contexts opened, not those open now: one that was opened and closed again would
    // show only here.
    EXPECT_EQ(Counters().cDcsOpened, before.cDcsOpened);
}

TEST(PxlQueryColorTable, NullSizePointerTouchesNothing) {
    Owned bm(Make(8));
    const GPITESTCOUNTERS before = Counters();
    std::vector<uint8_t> buffer(2052, kUntouched);
    EXPECT_EQ(PxlQueryColorTable(bm.get(), nullptr, buffer.data()), ULONG(PXL_ERR_NULL_POINTER));
    // The handle is wrong as well, so this code shows that the null pointer is checked before the
    // handle.
    EXPECT_EQ(PxlQueryColorTable(0x5151, nullptr, nullptr), ULONG(PXL_ERR_NULL_POINTER));
    for (uint8_t b : buffer) ASSERT_EQ(b, kUntouched);
    EXPECT_EQ(Counters().cDcsOpened, before.cDcsOpened);
}

TEST(PxlQueryColorTable, HandleThatIsNoBitmap) {
    MemoryPs ps;
    // Not held in an Owned, because the test deletes it itself to get a stale handle.
    const HBITMAP deleted = Make(4);
    ASSERT_TRUE(GpiDeleteBitmap(deleted));
    for (HBITMAP h : {HBITMAP(0), HBITMAP(0x777), HBITMAP(ps.hps), HBITMAP(ps.hdc), deleted}) {
        // A value that no query reports, so the check below shows that a failed call leaves the
        // size unwritten.
        ULONG size = 0xDEADBEEF;
        std::vector<uint8_t> buffer(64, kUntouched);
        EXPECT_EQ(PxlQueryColorTable(h, &size, buffer.data()), ULONG(PXL_ERR_BITMAP)) << h;
        EXPECT_EQ(size, 0xDEADBEEFu);
        for (uint8_t b : buffer) ASSERT_EQ(b, kUntouched);
    }
}

// Set into another presentation space, the bitmap cannot be set into the call's own: the bits
// query fails. The size and count are written; the entries are the zero-filled query buffer's,
// never stale memory.
TEST(PxlQueryColorTable, BitmapSetElsewhereGivesAltError) {
    Owned bm(Make(4));
    MemoryPs other;
    ASSERT_EQ(GpiSetBitmap(other.hps, bm.get()), 0u);
    const GPITESTCOUNTERS before = Counters();
    ULONG size = 0;
    std::vector<uint8_t> buffer(1092, kUntouched);
    EXPECT_EQ(PxlQueryColorTable(bm.get(), &size, buffer.data()), ULONG(GPI_ALTERROR));
    EXPECT_EQ(size, 1092u);
    EXPECT_EQ(CountWord(buffer), 16u);
    for (size_t i = 4; i < 4 + 64; ++i) ASSERT_EQ(buffer[i], 0) << i;
    for (size_t i = 4 + 64; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kUntouched) << i;
    const GPITESTCOUNTERS after = Counters();
    EXPECT_EQ(after.cDcsOpen, before.cDcsOpen);  // its DC and PS were released anyway
    EXPECT_EQ(after.cSpacesOpen, before.cSpacesOpen);
    // The return value is the bitmap that was set until now, so the failed call did not take it
    // out. The same call clears the space, which lets the bitmap be deleted afterwards.
    EXPECT_EQ(GpiSetBitmap(other.hps, 0), bm.get());  // still set where it was
}

TEST(PxlQueryColorTable, QueryBufferThatCannotBeAllocated) {
    Owned bm(Make(1));
    ULONG size = 0;
    std::vector<uint8_t> buffer(1036, kUntouched);
    const GPITESTCOUNTERS before = Counters();
    // The size and count are written before this allocation, and the device context is opened
    // after it. The checks below pin that order: both values are there, the entries keep their
    // fill and no context was opened.
    PxlTestArmFault(PXL_FAULT_COLORTABLE_BUFFER, 1, PXL_FAULT_FAIL);
    EXPECT_EQ(PxlQueryColorTable(bm.get(), &size, buffer.data()), ULONG(PXL_ERR_NO_MEMORY));
    EXPECT_EQ(size, 1036u);
    EXPECT_EQ(CountWord(buffer), 2u);
    for (size_t i = 4; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kUntouched);
    EXPECT_EQ(Counters().cDcsOpened, before.cDcsOpened);
}

TEST(PxlQueryColorTable, CompressedBitmapReportsItsTable) {
    Info info(4, 1, 8, BCA_RLE8, Colors(3));
    // One run of 4 pels of colour 2, which fills the 4x1 bitmap, then the end-of-bitmap code 0, 1.
    const std::vector<uint8_t> stream = {4, 2, 0, 1};
    info.header()->cbImage = ULONG(stream.size());
    Owned bm(GpiCreateBitmap(0, info.header(), CBM_INIT, stream.data(), info.get()));
    ASSERT_TRUE(bm);
    ULONG size = 0;
    std::vector<uint8_t> buffer(2052, kUntouched);
    EXPECT_EQ(PxlQueryColorTable(bm.get(), &size, buffer.data()), NO_ERROR);
    // The count follows from the 8 bits per pel and not from the three colours given, so the
    // entries from the fourth on must be filled too.
    EXPECT_EQ(CountWord(buffer), 256u);
    const std::vector<RGB2> three = Colors(3);
    EXPECT_EQ(0, std::memcmp(buffer.data() + 4, three.data(), 3 * sizeof(RGB2)));
    for (size_t i = 4 + 3 * sizeof(RGB2); i < 4 + 1024; ++i) ASSERT_EQ(buffer[i], 0);  // black
}

}  // namespace
