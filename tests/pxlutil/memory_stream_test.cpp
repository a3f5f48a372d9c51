// Memory streams: bounds of the caller's buffer, the growable own buffer, names.
#include "gsi_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using pxlutiltest::DeviceName;
using pxlutiltest::Gsi;
using pxlutiltest::Pattern;
using pxlutiltest::Read;

std::string Contents(HGSI h) {
    const void *data = nullptr;
    ULONG size = 0;
    EXPECT_EQ(GsiQueryMemory(h, &data, &size), NO_ERROR);
    EXPECT_NE(data, nullptr);
    return data ? std::string(static_cast<const char *>(data), size) : std::string();
}

APIRET Write(HGSI h, std::string_view bytes, ULONG *put = nullptr) {
    ULONG n = 0;
    APIRET rc = GsiWrite(h, bytes.data(), static_cast<ULONG>(bytes.size()), &n);
    if (put) *put = n;
    return rc;
}

TEST(PxlUtilMemoryStream, ReadOnlyStreamReadsOnlyInsideTheCallersBytes) {
    // The stream covers the middle of a larger block: nothing outside it may be read.
    const std::string block = "BEFORE" + Pattern(32) + "AFTER";
    Gsi s;
    ASSERT_EQ(GsiOpenMemory(block.data() + 6, 32, GSI_MEM_READONLY, nullptr, s.out()), NO_ERROR);
    APIRET rc = 0;
    EXPECT_EQ(Read(s.get(), 64, &rc), block.substr(6, 32));
    EXPECT_EQ(rc, ERROR_HANDLE_EOF);

    ULONG put = 9;
    EXPECT_EQ(Write(s.get(), "x", &put), ERROR_ACCESS_DENIED);
    EXPECT_EQ(put, 0u);
    EXPECT_EQ(block.substr(6, 32), Pattern(32));

    const void *data = nullptr;
    ULONG size = 0;
    ASSERT_EQ(GsiQueryMemory(s.get(), &data, &size), NO_ERROR);
    EXPECT_EQ(data, block.data() + 6);
    EXPECT_EQ(size, 32u);
}

TEST(PxlUtilMemoryStream, GrowableStreamWritesGrowsAndReadsBack) {
    Gsi s;
    ASSERT_EQ(GsiOpenMemory(nullptr, 0, GSI_MEM_GROWABLE, nullptr, s.out()), NO_ERROR);
    EXPECT_EQ(Contents(s.get()), "");

    ULONG put = 0;
    ASSERT_EQ(Write(s.get(), "Hello", &put), NO_ERROR);
    EXPECT_EQ(put, 5u);
    // A gap left by a write past the end reads as zeros.
    ASSERT_EQ(GsiSetPos(s.get(), 3, GSI_SEEK_END, nullptr), NO_ERROR);
    ASSERT_EQ(Write(s.get(), "World"), NO_ERROR);
    // Overwriting inside keeps the size.
    ASSERT_EQ(GsiSetPos(s.get(), 1, GSI_SEEK_BEGIN, nullptr), NO_ERROR);
    ASSERT_EQ(Write(s.get(), "EL"), NO_ERROR);
    const std::string expect = std::string("HELlo\0\0\0World", 13);
    EXPECT_EQ(Contents(s.get()), expect);

    ULONG size = 0, pos = 0;
    ASSERT_EQ(GsiQuerySize(s.get(), &size), NO_ERROR);
    EXPECT_EQ(size, 13u);
    ASSERT_EQ(GsiQueryPos(s.get(), &pos), NO_ERROR);
    EXPECT_EQ(pos, 3u);
    ASSERT_EQ(GsiSetPos(s.get(), 0, GSI_SEEK_BEGIN, nullptr), NO_ERROR);
    APIRET rc = 0;
    EXPECT_EQ(Read(s.get(), 100, &rc), expect);
    EXPECT_EQ(rc, ERROR_HANDLE_EOF);

    // Large growth keeps every byte in place.
    const std::string big = Pattern(3 * 1024 * 1024 + 7);
    ASSERT_EQ(Write(s.get(), big), NO_ERROR);
    EXPECT_EQ(Contents(s.get()), expect + big);
}

TEST(PxlUtilMemoryStream, SeededGrowableStreamCopiesTheSeed) {
    std::string seed = "seed bytes";
    Gsi s;
    ASSERT_EQ(GsiOpenMemory(seed.data(), static_cast<ULONG>(seed.size()), GSI_MEM_GROWABLE,
                            nullptr, s.out()),
              NO_ERROR);
    seed[0] = 'X';  // the caller's buffer is free again after the open
    ASSERT_EQ(GsiSetPos(s.get(), 0, GSI_SEEK_END, nullptr), NO_ERROR);
    ASSERT_EQ(Write(s.get(), "!"), NO_ERROR);
    EXPECT_EQ(Contents(s.get()), "seed bytes!");
    EXPECT_EQ(seed, "Xeed bytes");
}

TEST(PxlUtilMemoryStream, GrowableStreamStopsAtItsCap) {
    Gsi s;
    ASSERT_EQ(GsiOpenMemory("abc", 3, GSI_MEM_GROWABLE, nullptr, s.out()), NO_ERROR);
    // Positions may go past the cap; a write that would end beyond it fails and changes nothing.
    ASSERT_EQ(GsiSetPos(s.get(), 0x7FFFFFFF, GSI_SEEK_BEGIN, nullptr), NO_ERROR);
    ULONG put = 9;
    EXPECT_EQ(Write(s.get(), "x", &put), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(put, 0u);
    ASSERT_EQ(GsiSetPos(s.get(), 0xFFFF, GSI_SEEK_CURRENT, nullptr), NO_ERROR);
    EXPECT_EQ(Write(s.get(), "x"), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(Contents(s.get()), "abc");
    // A seek past what 32 bits can name is refused.
    EXPECT_EQ(GsiSetPos(s.get(), 0x7FFFFFFF, GSI_SEEK_CURRENT, nullptr), ERROR_INVALID_PARAMETER);
    // A seed larger than the cap is refused at the open.
    Gsi big;
    EXPECT_EQ(GsiOpenMemory("x", 0x80000000u, GSI_MEM_GROWABLE, nullptr, big.out()),
              ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(big.get(), 0u);
}

// The name given is what the query reports, whole; a name that does not fit the 260 bytes is
// never cut: "name too long", with "" in the buffer.
TEST(PxlUtilMemoryStream, DeviceNameIsTheNameGivenNeverCut) {
    const std::string fits(CCHMAXPATH - 1, 'n');
    const std::string longName(CCHMAXPATH, 'n');
    const std::string veryLong(300, 'n');
    struct Case {
        const char *name;
        APIRET rc;
        std::string expect;
    };
    const Case cases[] = {
        {nullptr, NO_ERROR, ""},
        {"", NO_ERROR, ""},
        {"picture.BMP", NO_ERROR, "picture.BMP"},
        {"dir\\sub/photo.jpg", NO_ERROR, "dir\\sub/photo.jpg"},
        {fits.c_str(), NO_ERROR, fits},
        {longName.c_str(), ERROR_FILENAME_EXCED_RANGE, ""},
        {veryLong.c_str(), ERROR_FILENAME_EXCED_RANGE, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? std::to_string(std::strlen(c.name)) : "(null)");
        for (ULONG flags : {GSI_MEM_READONLY, GSI_MEM_GROWABLE}) {
            Gsi s;
            ASSERT_EQ(GsiOpenMemory("abc", 3, flags, c.name, s.out()), NO_ERROR);
            // Nothing is written past the 260 bytes the interface promises.
            char buf[CCHMAXPATH + 40];
            std::memset(buf, 0x7F, sizeof buf);
            ASSERT_EQ(GsiQueryDeviceName(s.get(), buf), c.rc);
            EXPECT_EQ(std::string(buf), c.expect);
            for (size_t i = CCHMAXPATH; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0x7F) << i;
        }
    }
}

TEST(PxlUtilMemoryStream, OpenRefusesBadArguments) {
    struct Case {
        const char *what;
        const void *data;
        ULONG size;
        ULONG flags;
        bool withHandle;
    };
    const Case cases[] = {
        {"no data but a size", nullptr, 5, GSI_MEM_READONLY, true},
        {"no data but a seed size", nullptr, 5, GSI_MEM_GROWABLE, true},
        {"unknown flags", "abc", 3, 2, true},
        {"no handle variable", "abc", 3, GSI_MEM_READONLY, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HGSI h = 77;
        EXPECT_EQ(GsiOpenMemory(c.data, c.size, c.flags, nullptr, c.withHandle ? &h : nullptr),
                  ERROR_INVALID_PARAMETER);
        if (c.withHandle) {
            EXPECT_EQ(h, 0u);
        }
    }
    // An empty read-only stream needs no bytes at all.
    Gsi empty;
    ASSERT_EQ(GsiOpenMemory(nullptr, 0, GSI_MEM_READONLY, nullptr, empty.out()), NO_ERROR);
    APIRET rc = 0;
    EXPECT_EQ(Read(empty.get(), 16, &rc), "");
    EXPECT_EQ(rc, ERROR_HANDLE_EOF);
}

}  // namespace
