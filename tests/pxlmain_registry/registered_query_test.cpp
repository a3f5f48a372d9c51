// PxlQueryRegHandlerInfo over handler lists built by real installs: argument checks in their
// order, windows of both types in both modes, the fields written and those left alone, and the
// marks of a library whose file is gone.
#include "install_testing.h"

#include <algorithm>
#include <cstring>

using namespace install_testing;

namespace {


// ---- Argument checks and windows -----------------------------------------------------------

struct QueryCase {
    const char *what;
    ULONG type;
    USHORT start;
    // False passes a null count pointer, and countIn and countOut then play no part in the check.
    bool withCount;
    USHORT countIn;
    // False passes null records, which asks for the number alone instead of a window.
    bool withRecords;
    ULONG reserved;
    APIRET result;
    USHORT countOut;
    // Expected records from index 0 on. The buffers hold 8, and those past the end of this list
    // must be untouched, so it stays empty for count mode and for failures.
    std::vector<USHORT> ids;  // type 1: handlerId of each record; type 2: firstHandlerId
    // Read at the same indexes as ids, so a library row needs as many sizes as ids.
    std::vector<USHORT> sizes = {};  // type 2: handlerCount of each record
};

// Runs the rows against the list as it stands, so the caller installs its libraries first. Each
// row gets fresh buffers, and the records behind the expected ones are checked too, which shows a
// write past the lowered count as well as a wrong record.
void RunQueryCases(const std::vector<QueryCase> &cases) {
    for (const QueryCase &c : cases) {
        SCOPED_TRACE(c.what);
        USHORT count = c.countIn;
        auto handlers = Filled<HandlerInfo>(8);
        auto libraries = Filled<HandlerLibInfo>(8);
        // Types other than PXL_QUERY_LIBRARIES, the unknown 0 and 3 included, get the handler
        // buffer. The loop below picks its buffer by the same test, so the two must change
        // together.
        void *records = !c.withRecords                  ? nullptr
                        : c.type == PXL_QUERY_LIBRARIES ? static_cast<void *>(libraries.data())
                                                        : static_cast<void *>(handlers.data());
        EXPECT_EQ(PxlQueryRegHandlerInfo(c.type, c.start, c.withCount ? &count : nullptr, records,
                                         c.reserved),
                  c.result);
        if (c.withCount) {
            EXPECT_EQ(count, c.countOut);
        }
        // Goes over the whole buffer rather than over ids, so a failed call has to leave all 8
        // records as they were filled.
        for (std::size_t i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            if (c.type == PXL_QUERY_LIBRARIES) {
                if (i < c.ids.size()) {
                    EXPECT_EQ(libraries[i].firstHandlerId, c.ids[i]);
                    EXPECT_EQ(libraries[i].handlerCount, c.sizes[i]);
                } else {
                    EXPECT_TRUE(Untouched(libraries[i]));
                }
            } else if (i < c.ids.size()) {
                EXPECT_EQ(handlers[i].handlerId, c.ids[i]);
            } else {
                EXPECT_TRUE(Untouched(handlers[i]));
            }
        }
    }
}

constexpr ULONG H = PXL_QUERY_HANDLERS, L = PXL_QUERY_LIBRARIES;

// Some rows set a second error beside the empty list, such as type 3, or reserved 1 without a
// count, and PXL_ERR_NO_HANDLERS still wins. A count that was passed in drops from 7 to 0.
TEST_F(InstallTest, AnEmptyListAnswersNoHandlersForEveryTypeAndMode) {
    RunQueryCases({
        {"type 1, count mode", H, 1, true, 7, false, 0, PXL_ERR_NO_HANDLERS, 0, {}},
        {"type 1, fetch mode", H, 1, true, 7, true, 0, PXL_ERR_NO_HANDLERS, 0, {}},
        {"type 2, count mode", L, 1, true, 7, false, 0, PXL_ERR_NO_HANDLERS, 0, {}},
        {"type 2, fetch mode", L, 1, true, 7, true, 0, PXL_ERR_NO_HANDLERS, 0, {}},
        {"no count at all: the empty list comes first", H, 0, false, 0, false, 1,
         PXL_ERR_NO_HANDLERS, 0, {}},
        {"type 3", 3, 1, true, 7, true, 0, PXL_ERR_NO_HANDLERS, 0, {}},
    });
}

// For handlers, start is the lowest HandlerId of the window and the records come highest first:
// start 2 with count 3 covers 2 to 4 and gives 4, 3, 2. A count that reaches too far is cut to N -
// start + 1, so start 5 of 5 leaves 1.
TEST_F(InstallTest, HandlerWindowsComeOutInDescendingHandlerIds) {
    // th_two holds HandlerIds 1 and 2, th_three 3 to 5.
    ASSERT_EQ(PxlInstallLib(TestHandler("th_two").c_str(), nullptr), 0u);
    ASSERT_EQ(PxlInstallLib(TestHandler("th_three").c_str(), nullptr), 0u);
    // A failed handler fetch leaves count as it came in. The rows with two errors fix the order of
    // the checks: start 0 is reported before type 3.
    RunQueryCases({
        {"count mode: N, start not examined", H, 0, true, 0, false, 0, 0, 5, {}},
        {"count mode, start beyond N", H, 99, true, 0, false, 0, 0, 5, {}},
        {"start 2, count 3", H, 2, true, 3, true, 0, 0, 3, {4, 3, 2}},
        {"start 5, count 10: lowered to 1", H, 5, true, 10, true, 0, 0, 1, {5}},
        {"everything", H, 1, true, 5, true, 0, 0, 5, {5, 4, 3, 2, 1}},
        {"start 6: beyond N, count unchanged", H, 6, true, 1, true, 0, PXL_ERR_BAD_INDEX, 1, {}},
        {"count 0", H, 1, true, 0, true, 0, PXL_ERR_BAD_INDEX, 0, {}},
        {"start 0", H, 0, true, 2, true, 0, PXL_ERR_BAD_INDEX, 2, {}},
        {"no count: one record for start", H, 3, false, 0, true, 0, 0, 0, {3}},
        {"no count, start 0", H, 0, false, 0, true, 0, PXL_ERR_BAD_INDEX, 0, {}},
        {"no count, reserved 1", H, 3, false, 0, true, 1, PXL_ERR_NULL_POINTER, 0, {}},
        {"no count, no records", H, 3, false, 0, false, 0, PXL_ERR_NULL_POINTER, 0, {}},
        {"type 3, fetch mode", 3, 1, true, 1, true, 0, PXL_ERR_BAD_TYPE, 1, {}},
        {"type 3, fetch mode, start 0: the index first", 3, 0, true, 1, true, 0,
         PXL_ERR_BAD_INDEX, 1, {}},
        {"type 3, count mode", 3, 1, true, 1, false, 0, PXL_ERR_BAD_TYPE, 1, {}},
        {"type 0, count mode", 0, 1, true, 1, false, 0, PXL_ERR_BAD_TYPE, 1, {}},
    });
}

// For libraries, start is a position in the list counted from 1, not a HandlerId. Start 2 with
// count 5 has two libraries left, so count becomes 2 and the records show first HandlerIds 4 and
// 1, with 1 and 3 handlers.
TEST_F(InstallTest, LibraryWindowsCountLibraryGroupsInListOrder) {
    // Installed in this order, the list holds th_two (HandlerIds 6, 5), th_one (4) and
    // th_three (3, 2, 1): libraries 1, 2 and 3 of 2, 1 and 3 handlers.
    for (const char *lib : {"th_three", "th_one", "th_two"})
        ASSERT_EQ(PxlInstallLib(TestHandler(lib).c_str(), nullptr), 0u);
    // The rules differ from those for handlers: a fetch with count 0 succeeds, a fetch from beyond
    // the last library sets count to 0, and count mode does examine start, so 4 fails although the
    // number 3 is still stored.
    RunQueryCases({
        {"count mode", L, 1, true, 0, false, 0, 0, 3, {}},
        {"count mode, start 0", L, 0, true, 0, false, 0, 0, 3, {}},
        {"count mode, start 4: the number all the same", L, 4, true, 0, false, 0,
         PXL_ERR_BAD_INDEX, 3, {}},
        {"all three", L, 1, true, 3, true, 0, 0, 3, {5, 4, 1}, {2, 1, 3}},
        {"start 2, count 5", L, 2, true, 5, true, 0, 0, 2, {4, 1}, {1, 3}},
        {"start 3, count 1", L, 3, true, 1, true, 0, 0, 1, {1}, {3}},
        {"start 4", L, 4, true, 1, true, 0, PXL_ERR_BAD_INDEX, 0, {}},
        {"count 0", L, 2, true, 0, true, 0, 0, 0, {}},
        {"start 0", L, 0, true, 2, true, 0, PXL_ERR_BAD_INDEX, 2, {}},
        {"no count: one record for start", L, 2, false, 0, true, 0, 0, 0, {4}, {1}},
        {"no count, reserved 7", L, 2, false, 0, true, 7, PXL_ERR_NULL_POINTER, 0, {}},
    });
}

// ---- Fields ------------------------------------------------------------------------------

TEST_F(InstallTest, RecordsCarryTheStoredValuesAndLeaveTheUnwrittenBytes) {
    ASSERT_EQ(PxlInstallLib(TestHandler("th_four").c_str(), nullptr), 0u);
    // The library is registered under its path in upper case, and libraryPath has to give that
    // form back.
    const std::string key = Upper(TestHandler("th_four"));

    // Handler 3 of th_four: handlerId 13 in its library, flags 0, signature "ABC".
    auto handlers = Filled<HandlerInfo>(1);
    // A null count fetches the one record for start. th_four is alone in the list, so its third
    // handler has HandlerId 3, and the record must show that number rather than the library's own
    // 13.
    ASSERT_EQ(PxlQueryRegHandlerInfo(H, 3, nullptr, handlers.data(), 0), 0u);
    const HandlerInfo &r = handlers[0];
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(r.handlerData, 300u);
    EXPECT_EQ(r.handlerId, 3);
    EXPECT_EQ(r.reserved, 0xA5A5) << "offset 10 is not written";
    EXPECT_EQ(r.signatureLength, 3u);
    // Built with a length, because fill and not a NUL follows the signature.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.signature), 3), "ABC");
    for (int i = 3; i < 16; ++i) EXPECT_EQ(r.signature[i], kFill) << "signature byte " << i;
    EXPECT_STREQ(r.name, "th_four handler 3");
    EXPECT_STREQ(r.extensions, "TH_FOUR3");
    EXPECT_STREQ(r.flavors, "caps=load,info;mime=x-test/th_four;desc=th_four 3");
    // Strings are copied with their NUL and nothing after it.
    EXPECT_EQ(static_cast<BYTE>(r.name[std::strlen(r.name) + 1]), kFill);

    auto libraries = Filled<HandlerLibInfo>(1);
    ASSERT_EQ(PxlQueryRegHandlerInfo(L, 1, nullptr, libraries.data(), 0), 0u);
    const HandlerLibInfo &lib = libraries[0];
    EXPECT_EQ(lib.status, 0u);
    EXPECT_EQ(lib.firstHandlerId, 1);
    EXPECT_EQ(lib.handlerCount, 4);
    EXPECT_EQ(lib.reserved1, 0);
    EXPECT_EQ(lib.reserved2, 0);
    EXPECT_EQ(std::string(lib.libraryPath), key);
    // The length 16 takes in the NUL after the 15 characters, so the marker field must be 16 bytes
    // long and end in that NUL.
    EXPECT_EQ(std::string(lib.marker, sizeof lib.marker), std::string("Kilroy Was 'Ere", 16));
    for (BYTE b : lib.reserved3) ASSERT_EQ(b, kFill) << "reserved3 is never written";
}

// A handler query puts the mark into the flags and still returns 0. A library query puts it into
// status and returns PXL_WARN_LIB_MISSING, but only when its window holds the missing library.
TEST_F(InstallTest, ALibraryWhoseFileIsGoneIsMarkedInFlagsAndStatus) {
    pxltest::TempDir dir;
    // Copies are installed, so that deleting one does not take the built library away from other
    // tests.
    const fs::path four = CopyLibrary("th_four", dir / "four.dll");
    const fs::path two = CopyLibrary("th_two", dir / "two.dll");
    // th_four: HandlerIds 1 to 4 (library 2); th_two: 5 and 6 (library 1).
    ASSERT_EQ(PxlInstallLib(four.c_str(), nullptr), 0u);
    ASSERT_EQ(PxlInstallLib(two.c_str(), nullptr), 0u);
    // Deleted after both installs, so the registration stays while the file is gone.
    fs::remove(four);

    struct MissingCase {
        const char *what;
        ULONG type;
        USHORT start, count;
        APIRET result;
        // In record order, and as many as the count must report. Type 1 starts at HandlerId 6, so
        // the two zeros of th_two stand before the marks of th_four. 0x7FFFFFFF with bit 31 added,
        // for example, is 0xFFFFFFFF.
        std::vector<ULONG> marks;  // flags of each record (type 1), status (type 2)
    };
    const MissingCase cases[] = {
        // th_four's own flags keep their bits; bit 31 is added.
        {"type 1, all", H, 1, 6, 0,
         {0, 0, 0x7FFFFFFF | PXL_LIB_MISSING, PXL_LIB_MISSING, 0x40000002 | PXL_LIB_MISSING,
          0x1 | PXL_LIB_MISSING}},
        {"type 2, all", L, 1, 2, PXL_WARN_LIB_MISSING, {0, PXL_LIB_MISSING}},
        {"type 2, only the missing one", L, 2, 1, PXL_WARN_LIB_MISSING, {PXL_LIB_MISSING}},
        {"type 2, a window without it", L, 1, 1, 0, {0}},
        {"type 2, count mode checks nothing", L, 1, 0, 0, {}},
    };
    for (const MissingCase &c : cases) {
        SCOPED_TRACE(c.what);
        USHORT count = c.count;
        auto handlers = Filled<HandlerInfo>(6);
        auto libraries = Filled<HandlerLibInfo>(2);
        // In this table a count of 0 stands for count mode, with null records, and not for a fetch
        // of nothing.
        const bool fetch = c.count > 0;
        void *records = !fetch ? nullptr
                        : c.type == L ? static_cast<void *>(libraries.data())
                                      : static_cast<void *>(handlers.data());
        EXPECT_EQ(PxlQueryRegHandlerInfo(c.type, c.start, &count, records, 0), c.result);
        if (!fetch) {
            EXPECT_EQ(count, 2);
            continue;
        }
        // Stops on a mismatch, since the loop would otherwise compare records that the call did
        // not report.
        ASSERT_EQ(count, c.marks.size());
        for (std::size_t i = 0; i < c.marks.size(); ++i)
            EXPECT_EQ(c.type == L ? libraries[i].status : handlers[i].flags, c.marks[i]) << i;
    }

    // A library that cannot be removed by number is removed by the key the query reports.
    EXPECT_EQ(PxlDeinstallLib(2), PXL_WARN_LIB_MISSING);
    // The refused removal left the library in place, so it is still number 2 and the query can
    // supply its key.
    HandlerLibInfo missing{};
    EXPECT_EQ(PxlQueryRegHandlerInfo(L, 2, nullptr, &missing, 0), PXL_WARN_LIB_MISSING);
    EXPECT_EQ(PxlDeinstallNamedLib(missing.libraryPath), 0u);
    // The four handlers of th_four are gone and the two of th_two are left.
    EXPECT_EQ(ListCount(), 2);
}

}  // namespace
