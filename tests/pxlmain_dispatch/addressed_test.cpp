// PxlSaveImage, PxlQueryImageProp and PxlLoadColorTable over real handler libraries and real
// bitmaps of the graphics engine: the handler named by its HandlerId, what it receives, the
// uncompressed copy of a compressed bitmap and its deletion on every path.
#include "dispatch_testing.h"
#include "gpi/gpi_test_seam.h"

#include <pxl/os2gpi.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <vector>

using namespace dispatch_testing;

namespace {

// Taken before and after a call, so a test compares differences and not absolute values. cBitmaps
// must return to its old value once a copy is deleted, while cPelAllocations stays raised and so
// still shows that a copy was made.
GPITESTCOUNTERS Counters() {
    GPITESTCOUNTERS c{};
    GpiTestQueryCounters(&c);
    return c;
}

// Invalid stands for a handle with no bitmap behind it. It is not meant for MakeBitmap, and there
// is nothing to delete after its case.
enum class Kind { Uncompressed, Compressed, Malformed, Invalid };

// A small picture in one of the engine's compressions, and what its uncompressed rows hold.
struct Compressed {
    const char *name;
    // pels must hold cx * cy entries, because Rows indexes it as y * cx + x.
    ULONG bits, compression, cx, cy;
    std::vector<BYTE> data;
    std::vector<ULONG> pels;  // bottom row first: palette indices, or 0xRRGGBB at 24 bits
};

// The data must decode to exactly the pels beside it, since the save test compares the two byte
// for byte. In "rle8", 3, 5 gives 5 5 5 and 1, 7 gives 7, which is the bottom row; 4, 9 then gives
// 9 9 9 9. Indices at 8 bits must stay below 16, the size of the colour table that MakeCompressed
// writes.
const Compressed kCompressions[] = {
    {"rle8", 8, BCA_RLE8, 4, 2, {3, 5, 1, 7, 0, 0, 4, 9, 0, 1}, {5, 5, 5, 7, 9, 9, 9, 9}},
    {"rle4", 4, BCA_RLE4, 5, 2, {5, 0x12, 0, 0, 0, 5, 0x12, 0x34, 0x50, 0, 0, 1},
     {1, 2, 1, 2, 1, 1, 2, 3, 4, 5}},
    {"rle24", 24, BCA_RLE24, 3, 2,
     {2, 0x10, 0x20, 0x30, 1, 0x40, 0x50, 0x60, 0, 0, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 1},
     {0x302010, 0x302010, 0x605040, 0x030201, 0x060504, 0x090807}},
    // Row 0: white 2, black 3, white 3; row 1: black 8.
    {"huffman1d", 1, BCA_HUFFMAN1D, 8, 2, {0x7A, 0x0D, 0x45},
     {0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}},
};

// The stored rows of the picture uncompressed: bottom-up, each padded to 32 bits.
std::vector<BYTE> Rows(const Compressed &c) {
    // Rounds the bits of a row up to whole 32-bit units: 5 pels of 4 bits are 20 bits and take 4
    // bytes, 3 pels of 24 bits are 72 bits and take 12 bytes, of which 9 are used.
    const size_t stride = (size_t{c.cx} * c.bits + 31) / 32 * 4;
    // Must start as zeros: pels below 8 bits are ORed in, and the padding bytes are part of the
    // later comparison.
    std::vector<BYTE> rows(stride * c.cy, 0);
    for (ULONG y = 0; y < c.cy; ++y) {
        for (ULONG x = 0; x < c.cx; ++x) {
            const ULONG v = c.pels[y * c.cx + x];
            BYTE *row = rows.data() + y * stride;
            if (c.bits == 24) {
                // Lowest byte first, so 0x302010 is stored as 0x10, 0x20, 0x30.
                for (int k = 0; k < 3; ++k) row[3 * x + k] = static_cast<BYTE>(v >> (8 * k));
            } else {
                const ULONG bit = x * c.bits;
                // The leftmost pel takes the highest bits of its byte. At 4 bits, pel 0 is shifted
                // by 4 and pel 1 by 0, so the row 1 2 1 2 1 becomes 0x12, 0x12, 0x10 and a padding
                // byte.
                row[bit / 8] |= static_cast<BYTE>(v << (8 - c.bits - bit % 8));
            }
        }
    }
    return rows;
}

// Makes an engine bitmap that keeps the compressed data; the caller has to delete it. A failure is
// reported here, but the null handle is still returned.
HBITMAP MakeCompressed(const Compressed &c) {
    // 2 colours at 1 bit, 16 at 4 bits, 16 instead of 256 at 8 bits, and none at 24 bits. The cap
    // matches the 16 table entries reserved in info; a larger count would write past its end.
    const ULONG colours = c.bits <= 8 ? std::min<ULONG>(16, 1u << c.bits) : 0;
    std::vector<BYTE> info(sizeof(BITMAPINFOHEADER2) + 16 * sizeof(RGB2), 0);
    auto *bmi = reinterpret_cast<BITMAPINFO2 *>(info.data());
    bmi->cbFix = sizeof(BITMAPINFOHEADER2);
    bmi->cx = c.cx;
    bmi->cy = c.cy;
    bmi->cPlanes = 1;
    bmi->cBitCount = static_cast<USHORT>(c.bits);
    bmi->cclrUsed = colours;
    for (ULONG i = 0; i < colours; ++i) {
        RGB2 rgb{static_cast<BYTE>(i * 16), static_cast<BYTE>(255 - i), static_cast<BYTE>(i), 0};
        std::memcpy(info.data() + bmi->cbFix + i * sizeof(RGB2), &rgb, sizeof rgb);
    }
    bmi->ulCompression = c.compression;
    // The length of the encoded data, which cannot be worked out from the width, height and bit
    // count.
    bmi->cbImage = static_cast<ULONG>(c.data.size());
    HBITMAP h = GpiCreateBitmap(0, reinterpret_cast<BITMAPINFOHEADER2 *>(bmi), CBM_INIT,
                                c.data.data(), bmi);
    EXPECT_NE(h, NULLHANDLE) << c.name;
    return h;
}

// A 4 x 2 bitmap of 8 bits a pel with a 16-colour table: uncompressed, RLE8, or RLE8 data
// without its end (kept as given, but no copy can be decoded from it).
HBITMAP MakeBitmap(Kind kind) {
    const bool compressed = kind != Kind::Uncompressed;
    std::vector<BYTE> info(sizeof(BITMAPINFOHEADER2) + 16 * sizeof(RGB2), 0);
    auto *bmi = reinterpret_cast<BITMAPINFO2 *>(info.data());
    bmi->cbFix = sizeof(BITMAPINFOHEADER2);
    bmi->cx = 4;
    bmi->cy = 2;
    bmi->cPlanes = 1;
    bmi->cBitCount = 8;
    bmi->cclrUsed = 16;
    for (int i = 0; i < 16; ++i) {
        RGB2 c{static_cast<BYTE>(i * 16), static_cast<BYTE>(255 - i), static_cast<BYTE>(i), 0};
        std::memcpy(info.data() + bmi->cbFix + i * sizeof(RGB2), &c, sizeof c);
    }
    // Rows bottom-up: 5 5 5 7, then 9 9 9 9; RLE8 encodes the same picture.
    const std::vector<BYTE> plain = {5, 5, 5, 7, 9, 9, 9, 9};
    const std::vector<BYTE> rle8 = {3, 5, 1, 7, 0, 0, 4, 9, 0, 1};
    // The same data without the final 0, 1. Both rows are complete, so only the missing end mark
    // makes it undecodable.
    const std::vector<BYTE> cut = {3, 5, 1, 7, 0, 0, 4, 9};
    // Malformed has to be tested first, because compressed is true for it as well.
    const std::vector<BYTE> &data = kind == Kind::Malformed ? cut : compressed ? rle8 : plain;
    bmi->ulCompression = compressed ? BCA_RLE8 : BCA_UNCOMP;
    bmi->cbImage = static_cast<ULONG>(data.size());
    HBITMAP h = GpiCreateBitmap(0, reinterpret_cast<BITMAPINFOHEADER2 *>(bmi), CBM_INIT,
                                data.data(), bmi);
    EXPECT_NE(h, NULLHANDLE);
    return h;
}

// Gives an all-zero header when the query fails. The save test relies on this twice: cbFix 0 shows
// that a copy no longer exists, and an invalid handle compares equal before and after the call.
BITMAPINFOHEADER2 HeaderOf(HBITMAP h) {
    BITMAPINFOHEADER2 header{};
    header.cbFix = sizeof header;
    if (!GpiQueryBitmapInfoHeader(h, &header)) return BITMAPINFOHEADER2{};
    return header;
}

// Returns a copy of the bytes, not the engine's pointer, so a later change to the bitmap cannot
// alter the value saved before the call. Empty when the bits cannot be had.
std::string StoredBits(HBITMAP h) {
    PBYTE bits = nullptr;
    ULONG size = 0;
    if (!GpiQueryBitmapPointer(h, &bits, &size) || !bits) return {};
    return std::string(reinterpret_cast<const char *>(bits), size);
}

// The handlers of every case here, by HandlerId.
const std::vector<Handler> kNamed = {
    {kAccepts, "SIG", "X"},      // 1: 0 to everything
    {kFails, "SIG", "X"},        // 2: 0xFE03 save, 0xFE04 property, 0xFE05 colour table
    {kDeclinesAll, "SIG", "X"},  // 3: 0xFF07 to everything
    {kDeleted, "SIG", "X"},      // 4: its library file is gone
    {kNotAHandler, "SIG", "X"},  // 5: a library without the entry points
};

// The table also fixes which error wins. A bitmap that is invalid or cannot be decoded gives
// PXL_ERR_BITMAP even when the HandlerId is unknown too, so the bitmap is dealt with before the
// handler. A handler's own error such as 0xFE03 is passed on unchanged, but 0xFF07 becomes
// PXL_ERR_UNKNOWN_FORMAT.
TEST_F(DispatchTest, SaveImageHandsTheNamedHandlerAnUncompressedBitmap) {
    struct Case {
        const char *what;
        Kind kind;
        USHORT handlerId;
        APIRET result;
        bool called;
    } cases[] = {
        {"uncompressed", Kind::Uncompressed, 1, NO_ERROR, true},
        {"compressed", Kind::Compressed, 1, NO_ERROR, true},
        {"uncompressed, the handler fails", Kind::Uncompressed, 2, 0xFE03, true},
        {"compressed, the handler fails", Kind::Compressed, 2, 0xFE03, true},
        {"compressed, the handler answers 0xFF07", Kind::Compressed, 3, PXL_ERR_UNKNOWN_FORMAT,
         true},
        {"compressed, its library deleted", Kind::Compressed, 4, ERROR_FILE_NOT_FOUND, false},
        {"compressed, no entry point", Kind::Compressed, 5, ERROR_PROC_NOT_FOUND, false},
        {"compressed, handlerId 0", Kind::Compressed, 0, PXL_ERR_BAD_INDEX, false},
        {"compressed, an unknown handler", Kind::Compressed, 9, PXL_ERR_BAD_INDEX, false},
        {"uncompressed, handlerId 0", Kind::Uncompressed, 0, PXL_ERR_BAD_INDEX, false},
        {"invalid bitmap, an unknown handler", Kind::Invalid, 9, PXL_ERR_BITMAP, false},
        {"invalid bitmap, handlerId 0", Kind::Invalid, 0, PXL_ERR_BITMAP, false},
        {"invalid bitmap, a handler that would take it", Kind::Invalid, 1, PXL_ERR_BITMAP, false},
        {"no copy to be had", Kind::Malformed, 1, PXL_ERR_BITMAP, false},
        {"no copy to be had, an unknown handler", Kind::Malformed, 9, PXL_ERR_BITMAP, false},
    };
    Use(kNamed);
    MemoryStream stream("", "out.x");
    // Every compressed case once for each compression of the engine.
    struct Run {
        const Case *c;
        const Compressed *compression;  // null: the case's own bitmap
    };
    // The 7 compressed cases run with each of the 4 compressions and the other 8 once, 36 runs in
    // all. The runs point into the two arrays, which outlive them.
    std::vector<Run> runs;
    for (const Case &c : cases) {
        if (c.kind != Kind::Compressed) {
            runs.push_back({&c, nullptr});
            continue;
        }
        for (const Compressed &k : kCompressions) runs.push_back({&c, &k});
    }
    for (const auto &[cp, compression] : runs) {
        const Case &c = *cp;
        SCOPED_TRACE(std::string(c.what) + (compression ? std::string(", ") + compression->name : ""));
        const HBITMAP bitmap = c.kind == Kind::Invalid ? HBITMAP{0xFFFFFFF0}
                               : compression          ? MakeCompressed(*compression)
                                                      : MakeBitmap(c.kind);
        const BITMAPINFOHEADER2 before = HeaderOf(bitmap);
        const std::string bitsBefore = StoredBits(bitmap);
        // Read after the test's own bitmap was made, so that its creation does not count as a
        // copy.
        const GPITESTCOUNTERS countersBefore = Counters();

        EXPECT_EQ(PxlSaveImage(stream.get(), bitmap, c.handlerId, 0xA1A1, 0xB2B2C3C3), c.result);

        const GPITESTCOUNTERS countersAfter = Counters();
        EXPECT_EQ(countersAfter.cBitmaps, countersBefore.cBitmaps) << "no bitmap left behind";
        // A compressed bitmap is copied before the handler is looked up, whatever follows.
        if (c.kind == Kind::Compressed) {
            EXPECT_GT(countersAfter.cPelAllocations, countersBefore.cPelAllocations);
        } else if (c.kind != Kind::Malformed) {
            // No new pels means that no needless copy was made. Malformed is left out of both
            // checks, as the failed attempt may allocate or not.
            EXPECT_EQ(countersAfter.cPelAllocations, countersBefore.cPelAllocations);
        }
        // The application's bitmap is not changed.
        const BITMAPINFOHEADER2 after = HeaderOf(bitmap);
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
        EXPECT_EQ(StoredBits(bitmap), bitsBefore);

        const std::vector<Call> calls = TakeCalls();
        ASSERT_EQ(calls.size(), c.called ? 1u : 0u);
        if (c.called) {
            EXPECT_EQ(calls[0].handler, c.handlerId);
            EXPECT_EQ(calls[0].entry, static_cast<ULONG>(TH_ENTRY_SAVE_IMAGE));
            // The handler library's own record of the call. Its header and bits have to be
            // captured during the call, because a copy is already deleted when the test looks.
            const TestHandlerCall got = Module(Library(c.handlerId)).Log().back();
            // The offsets below cover the whole block: stream at 0, bitmap at 4, HandlerId at 8,
            // the fourth argument at 10 and the last at 24. Bytes 12 to 23 and 28 to 35 must be
            // zero.
            ASSERT_EQ(got.blockBytes, 36u);
            EXPECT_EQ(At<HGSI>(got, 0), stream.get());
            EXPECT_EQ(At<USHORT>(got, 8), c.handlerId);
            EXPECT_EQ(At<USHORT>(got, 10), 0xA1A1);
            EXPECT_TRUE(ZeroBytes(got, 12, 24));
            EXPECT_EQ(At<ULONG>(got, 24), 0xB2B2C3C3u);
            EXPECT_TRUE(ZeroBytes(got, 28, 36));
            const HBITMAP received = At<HBITMAP>(got, 4);
            ASSERT_TRUE(got.bitmapValid);
            EXPECT_EQ(got.bitmapHeader.ulCompression, static_cast<ULONG>(BCA_UNCOMP));
            EXPECT_EQ(got.bitmapHeader.cx, before.cx);
            EXPECT_EQ(got.bitmapHeader.cy, before.cy);
            EXPECT_EQ(got.bitmapHeader.cBitCount, before.cBitCount);
            if (c.kind == Kind::Uncompressed) {
                EXPECT_EQ(received, bitmap) << "the application's own bitmap";
            } else {
                EXPECT_NE(received, bitmap) << "a copy";
                EXPECT_FALSE(HeaderOf(received).cbFix) << "the copy is gone after the call";
            }
            if (compression) {
                // The copy holds the picture, decoded into plain rows.
                const std::vector<BYTE> rows = Rows(*compression);
                // The record has room for TH_BITS_BYTES only. The largest picture here, "rle24",
                // needs 2 rows of 12 bytes; a bigger one added to the table must still fit.
                ASSERT_LE(rows.size(), size_t{TH_BITS_BYTES});
                EXPECT_EQ(got.bitsBytes, rows.size());
                EXPECT_EQ(std::vector<BYTE>(got.bits, got.bits + std::min<size_t>(got.bitsBytes, rows.size())),
                          rows);
            }
        }
        // The deletion must succeed, which shows that the call removed its own copy and left the
        // application's bitmap to its owner.
        if (c.kind != Kind::Invalid) {
            EXPECT_TRUE(GpiDeleteBitmap(bitmap));
        }
    }
}

// Property and colour table errors differ for handler 2 (0xFE04 and 0xFE05), so a call sent to the
// wrong entry point would show. HandlerId 6 is one past the last of the five handlers, and 0 is
// below the first.
TEST_F(DispatchTest, PropertiesAndColourTablesGoToTheNamedHandlerOnly) {
    struct Case {
        USHORT handlerId;
        APIRET prop, color;
        bool called;
    } cases[] = {
        {1, NO_ERROR, NO_ERROR, true},
        {2, 0xFE04, 0xFE05, true},
        {3, PXL_ERR_UNKNOWN_FORMAT, PXL_ERR_UNKNOWN_FORMAT, true},  // no other handler asked
        {4, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, false},
        {5, ERROR_PROC_NOT_FOUND, ERROR_PROC_NOT_FOUND, false},
        {0, PXL_ERR_BAD_INDEX, PXL_ERR_BAD_INDEX, false},
        {6, PXL_ERR_BAD_INDEX, PXL_ERR_BAD_INDEX, false},
    };
    Use(kNamed);
    // Values that use every bit the arguments can carry.
    const PXLPARAM p1 = ~PXLPARAM{0} / 3, p4 = ~PXLPARAM{0} - 1;
    BYTE buffer[IFH_COLOR_TABLE_BYTES] = {};
    const PXLPARAM p3 = reinterpret_cast<PXLPARAM>(buffer);
    MemoryStream stream("", "palette.x");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.handlerId);
        EXPECT_EQ(PxlQueryImageProp(p1, c.handlerId, 0xFFFF, p3, p4), c.prop);
        std::vector<Call> calls = TakeCalls();
        ASSERT_EQ(calls.size(), c.called ? 1u : 0u);
        if (c.called) {
            EXPECT_EQ(calls[0].handler, c.handlerId);
            const TestHandlerCall got = Module(Library(c.handlerId)).Log().back();
            ASSERT_EQ(got.entry, static_cast<ULONG>(TH_ENTRY_IMAGE_PROP));
            ASSERT_EQ(got.argCount, 6u);
            // The caller passes five arguments; the handler gets a sixth, which must be 0.
            const PXLPARAM expected[6] = {p1, c.handlerId, 0xFFFF, p3, p4, 0};
            for (int i = 0; i < 6; ++i) EXPECT_EQ(got.args[i], expected[i]) << "argument " << i;
        }

        // The reserved argument is never read: the same result whatever it holds.
        for (ULONG reserved : {0u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(reserved);
            EXPECT_EQ(PxlLoadColorTable(stream.get(), reserved, buffer, c.handlerId), c.color);
            calls = TakeCalls();
            ASSERT_EQ(calls.size(), c.called ? 1u : 0u);
            // Skips the checks of the record only; the other reserved value is still tried.
            if (!c.called) continue;
            EXPECT_EQ(calls[0].handler, c.handlerId);
            const TestHandlerCall got = Module(Library(c.handlerId)).Log().back();
            ASSERT_EQ(got.entry, static_cast<ULONG>(TH_ENTRY_GET_COLOR_TABLE));
            ASSERT_EQ(got.argCount, 4u);
            EXPECT_EQ(got.args[1], c.handlerId);
            EXPECT_EQ(got.args[2], 0u) << "the third argument";
            EXPECT_EQ(got.args[3], p3);
            // A block that holds only the stream: every pointer field null.
            ASSERT_EQ(got.blockBytes, sizeof(LoadImageBlock));
            // Checks the bytes on both sides of the stream field by offset, so that the test
            // covers the whole block whatever the layout of LoadImageBlock.
            EXPECT_TRUE(ZeroBytes(got, 0, offsetof(LoadImageBlock, stream)));
            EXPECT_EQ(At<HGSI>(got, offsetof(LoadImageBlock, stream)), stream.get());
            EXPECT_TRUE(ZeroBytes(got, offsetof(LoadImageBlock, stream) + sizeof(HGSI),
                                  sizeof(LoadImageBlock)));
        }
    }
}

TEST(DispatchExports, TheImageExportsAreVisibleInTheSharedLibrary) {
    std::string out;
    ASSERT_EQ(pxltest::RunChild({PXL_NM, "-D", "--defined-only", PXL_MAIN_LIBRARY}, {}, &out), 0);
    std::istringstream lines(out);
    std::set<std::string> defined;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        // Type T is a defined global symbol in the code section. Lines without all three fields
        // are skipped. The names are compared as nm prints them, without demangling, so an export
        // that lost its C linkage would be missed in the set and fail below.
        if (fields >> address >> type >> name && type == "T") defined.insert(name);
    }
    for (const char *name : {"PxlLoadImage", "PxlQueryImageInfo", "PxlSaveImage",
                             "PxlQueryImageProp", "PxlLoadColorTable"})
        EXPECT_TRUE(defined.count(name)) << name;
}

}  // namespace
