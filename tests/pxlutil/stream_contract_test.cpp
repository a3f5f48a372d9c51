// What every kind of readable stream does alike: reads, the peek-and-step-back of the
// detection, short reads at the end, seeks and their limits.
#include "gsi_test_util.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

namespace {

using pxlutiltest::Gsi;
using pxlutiltest::Pattern;
using pxlutiltest::Read;

// A readable stream with the given bytes, whatever keeps them alive.
struct Opened {
    // Set for the file kinds only; the memory kinds leave it null and fill bytes instead.
    std::unique_ptr<pxltest::TempDir> dir;
    // Held by pointer so the characters stay at one address when an Opened is moved or swapped. A
    // short string moved by value could change its address under a read-only stream that reads
    // straight from it.
    std::unique_ptr<std::string> bytes;
    std::unique_ptr<Gsi> gsi;  // last, so the stream closes before what backs it goes
};

// One test parameter: open fills an empty Opened with a stream over the given bytes and returns
// the code of the open call.
struct Kind {
    const char *name;
    std::function<APIRET(const std::string &, Opened &)> open;
};

APIRET OpenFile(const std::string &bytes, Opened &o, ULONG mode) {
    o.dir = std::make_unique<pxltest::TempDir>();
    pxltest::WriteFile(*o.dir / "stream.bin", bytes);
    o.gsi = std::make_unique<Gsi>();
    // The file has to be complete before this call, and the Gsi has to exist so that the handle
    // lands in its owner.
    return GsiOpenFile((*o.dir / "stream.bin").c_str(), mode, o.gsi->out());
}

APIRET OpenMemory(const std::string &bytes, Opened &o, ULONG flags) {
    // The stream is opened over this copy, not the argument, because a caller may pass a temporary
    // that dies before the first read.
    o.bytes = std::make_unique<std::string>(bytes);
    o.gsi = std::make_unique<Gsi>();
    return GsiOpenMemory(o.bytes->data(), static_cast<ULONG>(o.bytes->size()), flags, nullptr,
                         o.gsi->out());
}

// Test names and messages show the kind by name.
void PrintTo(const Kind &kind, std::ostream *os) { *os << kind.name; }

// Each row runs the whole suite once, so a new kind of readable stream needs only a new row here.
const Kind kKinds[] = {
    {"ReadOnlyMemory", [](auto &b, auto &o) { return OpenMemory(b, o, GSI_MEM_READONLY); }},
    {"SeededGrowableMemory", [](auto &b, auto &o) { return OpenMemory(b, o, GSI_MEM_GROWABLE); }},
    {"FileRead", [](auto &b, auto &o) { return OpenFile(b, o, GSI_OPEN_READ); }},
    {"FileReadWrite", [](auto &b, auto &o) { return OpenFile(b, o, GSI_OPEN_READWRITE); }},
};

class PxlUtilStreamContract : public ::testing::TestWithParam<Kind> {
protected:
    // Expects opened_ to be empty, as it is at the start of each test. The handle returned still
    // belongs to opened_, so tests must not close it.
    HGSI Open(const std::string &bytes) {
        EXPECT_EQ(GetParam().open(bytes, opened_), NO_ERROR);
        EXPECT_NE(opened_.gsi->get(), 0u);
        return opened_.gsi->get();
    }
    Opened opened_;
};

TEST_P(PxlUtilStreamContract, PeekThenStepBackReadsTheSameBytesAgain) {
    const std::string bytes = Pattern(200);
    HGSI h = Open(bytes);
    APIRET rc = 1;
    EXPECT_EQ(Read(h, 16, &rc), bytes.substr(0, 16));
    EXPECT_EQ(rc, NO_ERROR);
    ULONG pos = 99;
    ASSERT_EQ(GsiQueryPos(h, &pos), NO_ERROR);
    EXPECT_EQ(pos, 16u);
    ASSERT_EQ(GsiSetPos(h, -16, GSI_SEEK_CURRENT, nullptr), NO_ERROR);
    ASSERT_EQ(GsiQueryPos(h, &pos), NO_ERROR);
    EXPECT_EQ(pos, 0u);
    // Asking for exactly the 200 bytes left is no end-of-file; that code comes only when fewer
    // bytes remain than were asked for.
    EXPECT_EQ(Read(h, 200, &rc), bytes);
    EXPECT_EQ(rc, NO_ERROR);
}

TEST_P(PxlUtilStreamContract, ReadMeetingTheEndGivesTheBytesThereAndEof) {
    struct Case {
        size_t size;
        ULONG start;
        ULONG ask;
    };
    // A stream shorter than the 16-byte peek, a read crossing the end, a read at the end and
    // an empty stream.
    for (const Case c : {Case{10, 0, 16}, Case{100, 90, 16}, Case{100, 100, 16}, Case{0, 0, 16}}) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " start " << c.start);
        Opened fresh;
        // Moves the previous stream into fresh, which closes it at the end of this pass, before
        // its folder or bytes go. Opening over a filled opened_ would replace those while the old
        // stream still used them.
        std::swap(opened_, fresh);
        const std::string bytes = Pattern(c.size, 3);
        HGSI h = Open(bytes);
        ASSERT_EQ(GsiSetPos(h, static_cast<LONG>(c.start), GSI_SEEK_BEGIN, nullptr), NO_ERROR);
        APIRET rc = 0;
        EXPECT_EQ(Read(h, c.ask, &rc), bytes.substr(c.start));
        EXPECT_EQ(rc, ERROR_HANDLE_EOF);
        ULONG pos = 0;
        ASSERT_EQ(GsiQueryPos(h, &pos), NO_ERROR);
        EXPECT_EQ(pos, c.size);
        EXPECT_EQ(Read(h, 1, &rc), "");
        EXPECT_EQ(rc, ERROR_HANDLE_EOF);
    }
}

TEST_P(PxlUtilStreamContract, SeeksFollowTheirMethodAndRefuseBeforeTheStart) {
    const std::string bytes = Pattern(100, 5);
    struct Case {
        LONG offset;
        ULONG method;
        APIRET rc;
        ULONG pos;  // after the call; unchanged (from 40) when it fails
    };
    // Results are counted from position 40 in a stream of 100 bytes: -40 from the current position
    // gives 0, while -41 would give -1 and is refused. Going past the end is allowed, so 25 from
    // the end gives 125.
    const Case cases[] = {
        {0, GSI_SEEK_BEGIN, NO_ERROR, 0},
        {100, GSI_SEEK_BEGIN, NO_ERROR, 100},
        {-1, GSI_SEEK_BEGIN, ERROR_NEGATIVE_SEEK, 40},
        {10, GSI_SEEK_CURRENT, NO_ERROR, 50},
        {-40, GSI_SEEK_CURRENT, NO_ERROR, 0},
        {-41, GSI_SEEK_CURRENT, ERROR_NEGATIVE_SEEK, 40},
        {0, GSI_SEEK_END, NO_ERROR, 100},
        {-100, GSI_SEEK_END, NO_ERROR, 0},
        {-101, GSI_SEEK_END, ERROR_NEGATIVE_SEEK, 40},
        {25, GSI_SEEK_END, NO_ERROR, 125},
        {0x7FFFFFFF, GSI_SEEK_BEGIN, NO_ERROR, 0x7FFFFFFF},
        {0, 3, ERROR_INVALID_PARAMETER, 40},
    };
    HGSI h = Open(bytes);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " method " << c.method);
        // Each case starts from 40 again, so a refused seek can be told by the position still
        // being 40.
        ASSERT_EQ(GsiSetPos(h, 40, GSI_SEEK_BEGIN, nullptr), NO_ERROR);
        ULONG reported = 12345;
        EXPECT_EQ(GsiSetPos(h, c.offset, c.method, &reported), c.rc);
        if (c.rc == NO_ERROR) {
            EXPECT_EQ(reported, c.pos);
        }
        ULONG pos = 0;
        ASSERT_EQ(GsiQueryPos(h, &pos), NO_ERROR);
        EXPECT_EQ(pos, c.pos);
        // Where the position landed, the bytes there follow (none past the end).
        APIRET rc = 0;
        // The check on pos is needed because substr throws when the start lies beyond the string,
        // as at 125. At 0, 40 or 50 a full 8 bytes follow, and at 100 or later none do.
        const std::string expect = pos < bytes.size() ? bytes.substr(pos, 8) : "";
        EXPECT_EQ(Read(h, 8, &rc), expect);
        EXPECT_EQ(rc, expect.size() == 8 ? NO_ERROR : ERROR_HANDLE_EOF);
    }
    ULONG size = 0;
    ASSERT_EQ(GsiQuerySize(h, &size), NO_ERROR);
    EXPECT_EQ(size, 100u) << "seeking and reading past the end do not grow a stream";
}

TEST_P(PxlUtilStreamContract, ZeroByteReadSucceedsAnywhere) {
    HGSI h = Open(Pattern(4));
    ULONG got = 9;
    // A null buffer is accepted when the count is zero, and the count read is still stored,
    // replacing the 9.
    EXPECT_EQ(GsiRead(h, nullptr, 0, &got), NO_ERROR);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(GsiSetPos(h, 0, GSI_SEEK_END, nullptr), NO_ERROR);
    char c = 0;
    // At the end a read of zero bytes succeeds, where a read of one byte would report end-of-file.
    EXPECT_EQ(GsiRead(h, &c, 0, &got), NO_ERROR);
}

// The kind's name becomes part of the test name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, PxlUtilStreamContract, ::testing::ValuesIn(kKinds),
                         [](const auto &param) { return std::string(param.param.name); });

}  // namespace
