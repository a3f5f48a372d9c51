// PxlQueryHandlerInfo over real library files and directories: the handlers of one library
// (type 1) and the handler libraries of a directory (type 2), their windows and modes, the
// argument checks in their order, the registered mark, the bounds of the path buffer, and the
// release of every module loaded for the scan.
#include "install_testing.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>

using namespace install_testing;

namespace {

// Both are ULONG like the type argument, so the tables can mix them with a raw 3, the type that
// the query refuses with PXL_ERR_BAD_TYPE.
constexpr ULONG H = PXL_QUERY_HANDLERS, L = PXL_QUERY_LIBRARIES;

// A directory entry to create: a copy of a test handler library, a text file ("text"), a
// shared object without the entry point ("plain") or a directory ("dir").
struct Entry {
    std::string name;
    std::string kind;
};

// A kind other than "text", "dir" or "plain" is taken as the name of a test handler library. The
// directory may exist already, but a "plain" entry must be new, because fs::copy_file without
// options fails on an existing target.
void MakeEntries(const fs::path &dir, const std::vector<Entry> &entries) {
    fs::create_directories(dir);
    for (const Entry &e : entries) {
        if (e.kind == "text") pxltest::WriteFile(dir / e.name, "not a library");
        else if (e.kind == "dir") fs::create_directory(dir / e.name);
        else if (e.kind == "plain") fs::copy_file(PXL_NOT_A_HANDLER, dir / e.name);
        else CopyLibrary(e.kind, dir / e.name);
    }
}

// ---- Type 1 -------------------------------------------------------------------------------

struct OneLibraryCase {
    const char *what;
    std::string path;  // a test handler name, or a path
    ULONG type;
    USHORT start;
    // False passes a null count pointer; countIn and countOut then play no part.
    bool withCount;
    USHORT countIn;
    // False passes a null record pointer, which together with a count pointer selects count mode.
    bool withRecords;
    APIRET result;
    USHORT countOut;
    std::vector<int> handlers;  // the library's handler (1-based) of each record returned
};

// handlerId tells the place in the caller's buffer, not in the library: start 3 with count 5 on
// four handlers returns handlers 3 and 4 with the ids 1 and 2.
TEST(LibraryScan, TypeOneCopiesTheRequestedHandlersWithTheirPositionAsHandlerId) {
    const std::string four = TestHandler("th_four");
    // Count mode gives the library's total whatever the start (start 4 still gives 4), and it
    // accepts start 0, which a fetch refuses. A start beyond the last handler fails in both modes
    // and sets the count to 0, as the row that goes in with 9 shows. With several bad arguments
    // the index is checked before the type.
    const OneLibraryCase cases[] = {
        {"count mode", four, H, 1, true, 0, false, 0, 4, {}},
        {"count mode, start 0 is accepted", four, H, 0, true, 0, false, 0, 4, {}},
        {"count mode, start 4", four, H, 4, true, 0, false, 0, 4, {}},
        {"count mode, start 5", four, H, 5, true, 9, false, PXL_ERR_BAD_INDEX, 0, {}},
        {"start 3, count 5: lowered to 2", four, H, 3, true, 5, true, 0, 2, {3, 4}},
        {"all four", four, H, 1, true, 4, true, 0, 4, {1, 2, 3, 4}},
        {"start 2, count 2", four, H, 2, true, 2, true, 0, 2, {2, 3}},
        {"count 0", four, H, 2, true, 0, true, 0, 0, {}},
        {"start 5", four, H, 5, true, 1, true, PXL_ERR_BAD_INDEX, 0, {}},
        {"start 0", four, H, 0, true, 1, true, PXL_ERR_BAD_INDEX, 0, {}},
        {"no count: one record for start", four, H, 4, false, 0, true, 0, 0, {4}},
        {"no count, no records", four, H, 1, false, 0, false, PXL_ERR_NULL_POINTER, 0, {}},
        {"type 3, start 0: the index first", four, 3, 0, true, 1, true, PXL_ERR_BAD_INDEX, 0, {}},
        {"type 3", four, 3, 1, true, 1, true, PXL_ERR_BAD_TYPE, 0, {}},
        {"type 3, count mode", four, 3, 1, true, 1, false, PXL_ERR_BAD_TYPE, 0, {}},
        {"no handlers, count mode", TestHandler("th_zero"), H, 0, true, 3, false, 0, 0, {}},
        {"no handlers, start 1", TestHandler("th_zero"), H, 1, true, 3, true, PXL_ERR_BAD_INDEX,
         0, {}},
        // The window follows the count call, whatever the fill call reports.
        {"fill call reports more", TestHandler("th_fill_more"), H, 1, true, 5, true, 0, 2,
         {1, 2}},
        {"fill call reports fewer", TestHandler("th_fill_fewer"), H, 2, true, 1, true, 0, 1,
         {2}},
        {"the count call fails", TestHandler("th_count_fails"), H, 1, true, 2, false, 0xFE04, 0,
         {}},
        {"the fill call fails", TestHandler("th_fill_fails"), H, 1, true, 2, true, 0xFE05, 0,
         {}},
        {"count mode makes no fill call", TestHandler("th_fill_fails"), H, 1, true, 0, false, 0,
         2, {}},
    };
    for (const OneLibraryCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The library is asked directly just for rows that expect records. OwnRecords itself
        // expects both calls to succeed, so asking the libraries whose count or fill call fails
        // would fail the test before the query runs.
        const auto own = c.handlers.empty() ? std::vector<HandlerInfo>{} : OwnRecords(c.path);
        // Six records are more than the largest count a fetch row passes (5) and more than the
        // four handlers, so a write past the window lands in filled bytes and shows.
        auto records = Filled<HandlerInfo>(6);
        USHORT count = c.countIn;
        EXPECT_EQ(PxlQueryHandlerInfo(c.type, c.start, c.withCount ? &count : nullptr,
                                      c.withRecords ? records.data() : nullptr, c.path.c_str()),
                  c.result);
        if (c.withCount) {
            EXPECT_EQ(count, c.countOut);
        }
        for (std::size_t k = 0; k < records.size(); ++k) {
            SCOPED_TRACE(k);
            // Records past the expected ones must keep the fill. For a failing row the expected
            // list is empty, so all six are checked.
            if (k >= c.handlers.size()) {
                EXPECT_TRUE(Untouched(records[k]));
                continue;
            }
            // Every byte is the handler's own but handlerId.
            HandlerInfo expected = own.at(static_cast<std::size_t>(c.handlers[k] - 1));
            // The id follows the position k, so the first record returned gets 1 even when the
            // window starts at handler 4.
            expected.handlerId = static_cast<USHORT>(k + 1);
            EXPECT_EQ(std::memcmp(&records[k], &expected, sizeof expected), 0);
        }
    }
}

// Each failure must overwrite the caller's count with 0 and leave the first record as it was,
// whether the path is null, the load fails or memory runs out.
TEST(LibraryScan, TypeOneFailuresEndWithACountOf0) {
    pxltest::TempDir dir;
    pxltest::WriteFile(dir / "text.dll", "not a library");
    const std::string missing = (dir / "missing.dll").string();
    const std::string text = (dir / "text.dll").string();
    struct FailCase {
        const char *what;
        const char *path;
        bool withRecords;
        APIRET result;
    };
    // The load errors are taken from LoadModuleProc at run time instead of being written down, so
    // the rows state that the query passes the loader's own code through unchanged.
    const FailCase cases[] = {
        {"no path", nullptr, true, PXL_ERR_FILE_NOT_FOUND},
        {"no path, count mode", nullptr, false, PXL_ERR_FILE_NOT_FOUND},
        {"a missing file", missing.c_str(), true, LoadModuleCode(missing)},
        {"not a loadable object", text.c_str(), false, LoadModuleCode(text)},
        {"no IfhQueryHandlerInfo", PXL_NOT_A_HANDLER, true, LoadModuleCode(PXL_NOT_A_HANDLER)},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Three of the expected codes are computed, so a 0 among them would turn the row into a
        // test of success; this catches it.
        EXPECT_NE(c.result, 0u);
        auto records = Filled<HandlerInfo>(2);
        // Starts at a value other than 0, so the check below proves that the call wrote it.
        USHORT count = 2;
        EXPECT_EQ(PxlQueryHandlerInfo(H, 1, &count, c.withRecords ? records.data() : nullptr,
                                      c.path),
                  c.result);
        EXPECT_EQ(count, 0);
        EXPECT_TRUE(Untouched(records[0]));
    }
    // A null path wins over every other argument.
    EXPECT_EQ(PxlQueryHandlerInfo(9, 0, nullptr, nullptr, nullptr), PXL_ERR_FILE_NOT_FOUND);

    // The block for the records cannot be allocated.
    HandlerInfo record;
    USHORT count = 1;
    // The library loads, has two handlers, and start 1 is in range, so the armed fault is what
    // makes this otherwise valid call fail.
    PxlTestArmFault(PXL_FAULT_RECORD_BLOCK, 1, PXL_FAULT_FAIL);
    EXPECT_EQ(PxlQueryHandlerInfo(H, 1, &count, &record, TestHandler("th_two").c_str()),
              PXL_ERR_NO_MEMORY);
    EXPECT_EQ(count, 0);
}

// ---- Type 2 -------------------------------------------------------------------------------

struct DirectoryCase {
    const char *what;
    USHORT start;
    bool withCount;
    USHORT countIn;
    bool withRecords;
    // ERROR_NO_MORE_FILES is no failure here: it comes with valid records and says that the window
    // reached the last matching entry. A window that ends earlier gives 0.
    APIRET result;
    USHORT countOut;
    // Upper-cased entry name and handler count of each record returned.
    std::vector<std::pair<std::string, USHORT>> libraries;
};

// Runs each row against one directory. No library in it may be registered under its scan path,
// since every record is expected with status 0, and a row that fetches may pass a countIn of at
// most 6, the size of the buffer.
void RunDirectoryCases(const fs::path &dir, const std::vector<DirectoryCase> &cases) {
    // Built apart from the query: the resolved directory upper-cased, then a backslash, even
    // though the host separates with "/".
    const std::string prefix = Upper(Resolved(dir)) + "\\";
    for (const DirectoryCase &c : cases) {
        SCOPED_TRACE(c.what);
        auto records = Filled<HandlerLibInfo>(6);
        USHORT count = c.countIn;
        EXPECT_EQ(PxlQueryHandlerInfo(L, c.start, c.withCount ? &count : nullptr,
                                      c.withRecords ? records.data() : nullptr, dir.c_str()),
                  c.result);
        if (c.withCount) {
            EXPECT_EQ(count, c.countOut);
        }
        for (std::size_t k = 0; k < records.size(); ++k) {
            SCOPED_TRACE(k);
            const HandlerLibInfo &r = records[k];
            // Returned records are packed from index 0, without gaps for entries that are no
            // handler library, so everything from the expected size on must be untouched.
            if (k >= c.libraries.size()) {
                EXPECT_TRUE(Untouched(r));
                continue;
            }
            EXPECT_EQ(std::string(r.libraryPath), prefix + c.libraries[k].first);
            EXPECT_EQ(r.handlerCount, c.libraries[k].second);
            EXPECT_EQ(r.status, 0u);
            EXPECT_EQ(r.firstHandlerId, 1);
            EXPECT_EQ(r.reserved1, 0);
            EXPECT_EQ(r.reserved2, 0);
            // The text has 15 characters, so a length of 16 takes in its terminating zero; the
            // marker must match with that zero included.
            EXPECT_EQ(std::string(r.marker, sizeof r.marker),
                      std::string("Kilroy Was 'Ere", 16));
            // This field keeps the fill even in a returned record: the query leaves it unwritten.
            EXPECT_TRUE(std::all_of(std::begin(r.reserved3), std::end(r.reserved3),
                                    [](BYTE b) { return b == kFill; }));
        }
    }
}

// Two numberings meet here: start and the incoming count run over all matching entries, while the
// outgoing count and the records cover handler libraries alone.
TEST(LibraryScan, TypeTwoNumbersEveryMatchingEntryAndCountsHandlerLibraries) {
    pxltest::TempDir empty, ab, three;
    MakeEntries(ab.path(), {{"A.DLL", "text"}, {"B.DLL", "th_two"}});
    MakeEntries(three.path(), {{"X1.DLL", "th_one"}, {"X2.DLL", "th_two"}, {"X3.DLL", "th_three"}});
    const std::pair<std::string, USHORT> b = {"B.DLL", 2}, x1 = {"X1.DLL", 1},
                                         x2 = {"X2.DLL", 2}, x3 = {"X3.DLL", 3};
    {
        SCOPED_TRACE("no matching entries");
        RunDirectoryCases(empty.path(),
                          {
                              {"count mode", 1, true, 5, false, 0, 0, {}},
                              {"start 1", 1, true, 1, true, PXL_ERR_BAD_INDEX, 0, {}},
                          });
    }
    {
        SCOPED_TRACE("A.DLL is no handler library, B.DLL is one");
        // A.DLL is entry 1 and B.DLL entry 2. Start 1 with count 1 looks at A.DLL alone and
        // succeeds with no record, as B.DLL is still to come; count 2 reaches B.DLL, which lands
        // in the first record. Start 3 is past both entries and is refused.
        RunDirectoryCases(ab.path(),
                          {
                              {"count mode counts handler libraries", 1, true, 0, false, 0, 1, {}},
                              {"count mode, start 0", 0, true, 0, false, 0, 1, {}},
                              {"start 1, count 1: only A.DLL", 1, true, 1, true, 0, 0, {}},
                              {"start 2, count 1", 2, true, 1, true, ERROR_NO_MORE_FILES, 1, {b}},
                              {"start 1, count 2", 1, true, 2, true, ERROR_NO_MORE_FILES, 1, {b}},
                              {"start 3", 3, true, 1, true, PXL_ERR_BAD_INDEX, 0, {}},
                              {"start 0", 0, true, 1, true, PXL_ERR_BAD_INDEX, 0, {}},
                              {"no count: one entry", 2, false, 0, true, ERROR_NO_MORE_FILES, 0,
                               {b}},
                              {"no count, no records", 2, false, 0, false, PXL_ERR_NULL_POINTER,
                               0, {}},
                          });
    }
    {
        SCOPED_TRACE("three handler libraries");
        // Start 2 with count 1 ends before X3.DLL and gives 0; start 3 with count 1 ends on it and
        // gives ERROR_NO_MORE_FILES. A count of 0 with a record buffer is a fetch of nothing, not
        // count mode.
        RunDirectoryCases(three.path(),
                          {
                              {"count mode", 1, true, 0, false, 0, 3, {}},
                              {"start 1, count 2", 1, true, 2, true, 0, 2, {x1, x2}},
                              {"start 3, count 1", 3, true, 1, true, ERROR_NO_MORE_FILES, 1, {x3}},
                              {"start 2, count 1", 2, true, 1, true, 0, 1, {x2}},
                              {"start 1, count 3", 1, true, 3, true, ERROR_NO_MORE_FILES, 3,
                               {x1, x2, x3}},
                              {"start 2, count 0", 2, true, 0, true, 0, 0, {}},
                          });
    }
}

TEST(LibraryScan, TypeTwoMatchesDllFilesOfAnyCaseAndAttributeButNoDirectories) {
    pxltest::TempDir dir;
    // The directory b.dll and the names d.txt and x.dll.bak match nothing and take no number. The
    // text file a.dll and the plain object g.dll match by name, so they take a number although
    // they yield no record.
    MakeEntries(dir.path(), {{"a.dll", "text"},
                             {"b.dll", "dir"},
                             {"c.dll", "th_two"},
                             {".h.dll", "th_one"},
                             {"d.txt", "th_two"},
                             {"e.DlL", "th_three"},
                             {"f.dll", "th_four"},
                             {"g.dll", "plain"},
                             {"x.dll.bak", "th_two"}});
    ::chmod((dir / "f.dll").c_str(), 0444);
    // In the order of the upper-cased names: .H.DLL A.DLL C.DLL E.DLL F.DLL G.DLL.
    const std::pair<std::string, USHORT> h = {".H.DLL", 1}, c = {"C.DLL", 2}, e = {"E.DLL", 3},
                                         f = {"F.DLL", 4};
    // The entries are numbered .H.DLL 1, A.DLL 2, C.DLL 3, E.DLL 4, F.DLL 5 and G.DLL 6. Start 3
    // with count 3 therefore returns C, E and F and gives 0, because G.DLL remains. Start 6 looks
    // at G.DLL alone: no record, but the end is reached. Start 7 is out of range.
    RunDirectoryCases(dir.path(),
                      {
                          {"count mode", 1, true, 0, false, 0, 4, {}},
                          {"everything", 1, true, 6, true, ERROR_NO_MORE_FILES, 4, {h, c, e, f}},
                          {"start 2, count 1: a.dll", 2, true, 1, true, 0, 0, {}},
                          {"start 3, count 3", 3, true, 3, true, 0, 3, {c, e, f}},
                          {"start 6, count 1: g.dll", 6, true, 1, true, ERROR_NO_MORE_FILES, 0, {}},
                          {"start 7", 7, true, 1, true, PXL_ERR_BAD_INDEX, 0, {}},
                      });
}

TEST(LibraryScan, TypeTwoArgumentFailures) {
    pxltest::TempDir dir;
    pxltest::WriteFile(dir / "file", "x");
    struct ArgCase {
        const char *what;
        std::string path;
        // A std::string cannot hold a null pointer, so this flag asks for one in place of path.
        bool nullPath;
        USHORT start;
        bool withRecords;
        APIRET result;
    };
    // The last row has two faults at once, start 0 and a missing directory, and the index error
    // must win. It passes records because count mode accepts start 0.
    const ArgCase cases[] = {
        {"no path", "", true, 1, true, PXL_ERR_FILE_NOT_FOUND},
        {"a missing directory", (dir / "none").string(), false, 1, true, PXL_ERR_BAD_PATH},
        {"a file, not a directory", (dir / "file").string(), false, 1, false, PXL_ERR_BAD_PATH},
        {"start 0 before the directory is looked at", (dir / "none").string(), false, 0, true,
         PXL_ERR_BAD_INDEX},
    };
    for (const ArgCase &c : cases) {
        SCOPED_TRACE(c.what);
        auto records = Filled<HandlerLibInfo>(1);
        USHORT count = 1;
        EXPECT_EQ(PxlQueryHandlerInfo(L, c.start, &count, c.withRecords ? records.data() : nullptr,
                                      c.nullPath ? nullptr : c.path.c_str()),
                  c.result);
        EXPECT_EQ(count, 0);
        EXPECT_TRUE(Untouched(records[0]));
    }
}

// status is 1 exactly when the scan's own path (upper-cased directory, "\", upper-cased name)
// is a key of PXL110_DLLS.
TEST_F(InstallTest, TypeTwoMarksALibraryRegisteredUnderExactlyItsScanPath) {
    pxltest::TempDir src, dir;
    // The source has the same file name in another directory, so installing it into dir gives the
    // key that the scan builds for the copy there.
    const fs::path source = CopyLibrary("th_two", src / "b.dll");
    MakeEntries(dir.path(), {{"b.dll", "th_two"}});
    const std::string resolved = Resolved(dir.path());
    struct StatusCase {
        const char *what;
        std::function<void()> registerIt;
        ULONG status;
    };
    // The comparison is exact. A key in lower case, one with a trailing blank, or the key that an
    // install in place by a "/" path leaves all name the same library to a reader, yet each gives
    // status 0.
    const StatusCase cases[] = {
        {"not registered", [] {}, 0},
        {"installed into the directory",
         [&] { ASSERT_EQ(PxlInstallLib(source.c_str(), dir.str().c_str()), 0u); }, 1},
        {"the same key written directly", [&] { PutCount(Upper(resolved + "\\b.dll"), 2); }, 1},
        {"installed in place by a path with \"/\"",
         [&] { ASSERT_EQ(PxlInstallLib((dir / "b.dll").c_str(), nullptr), 0u); }, 0},
        {"the key in lower case", [&] { PutCount(resolved + "\\b.dll", 2); }, 0},
        {"the key with a trailing blank", [&] { PutCount(Upper(resolved + "\\b.dll "), 2); }, 0},
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from an empty profile; a key left by an earlier row could otherwise
        // yield a status of 1.
        ClearProfile();
        c.registerIt();
        HandlerLibInfo record{};
        USHORT count = 1;
        EXPECT_EQ(PxlQueryHandlerInfo(L, 1, &count, &record, dir.str().c_str()),
                  ERROR_NO_MORE_FILES);
        // The record is meaningful just when one was returned, so the test stops here if none was.
        ASSERT_EQ(count, 1);
        EXPECT_EQ(record.status, c.status);
        // The path does not depend on the registration: it stays the upper-cased scan path even
        // where the stored key is spelled differently.
        EXPECT_EQ(std::string(record.libraryPath), Upper(resolved) + "\\B.DLL");
    }
}

// ---- Modules ------------------------------------------------------------------------------

std::vector<std::string> Lines(const fs::path &file) {
    std::vector<std::string> lines;
    std::istringstream in(pxltest::ReadFile(file));
    // A newline at the end of the file adds no empty last line, so the result can be compared
    // directly with a list of events.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(LibraryScan, EveryModuleLoadedForAScanIsReleasedOnceBeforeItReturns) {
    pxltest::TempDir dir, events;
    MakeEntries(dir.path(), {{"X1.DLL", "th_one"}, {"X2.DLL", "th_two"}, {"X3.DLL", "th_three"},
                             {"X4.DLL", "plain"}, {"X5.DLL", "th_count_fails"}});
    const fs::path log = events / "events";
    // Set before the first scan, so that the handler libraries loaded from here on record their
    // loading and unloading in this file.
    pxltest::ScopedEnv env("PXL_TEST_HANDLER_EVENTS", log.string());
    struct ModuleCase {
        const char *what;
        ULONG type;
        USHORT start, count;
        bool fetch;
        std::string path;
        std::vector<std::string> events;
    };
    // Each unload comes directly after its load, so the order also demands that one module is
    // released before the next is loaded. X4.DLL leaves no line, being no test handler library.
    const std::vector<std::string> all = {"load th_one", "unload th_one", "load th_two",
                                          "unload th_two", "load th_three", "unload th_three",
                                          "load th_count_fails", "unload th_count_fails"};
    // Release must not depend on success. X5.DLL is unloaded although its count call fails, and
    // X2.DLL although start 3 lies beyond its two handlers, which can be known only after loading
    // it.
    const ModuleCase cases[] = {
        {"count mode loads every entry", L, 1, 0, false, dir.str(), all},
        {"fetch mode loads the window only", L, 2, 2, true, dir.str(),
         {"load th_two", "unload th_two", "load th_three", "unload th_three"}},
        {"a count call that fails", L, 5, 1, true, dir.str(),
         {"load th_count_fails", "unload th_count_fails"}},
        {"type 1", H, 1, 2, true, (dir / "X2.DLL").string(), {"load th_two", "unload th_two"}},
        {"type 1 beyond the handlers", H, 3, 1, true, (dir / "X2.DLL").string(),
         {"load th_two", "unload th_two"}},
    };
    for (const ModuleCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the events of the previous row, so each comparison sees a single call.
        fs::remove(log);
        // One more than the count keeps the vector from being empty, so data() points at a real
        // record even for a count of 0.
        std::vector<HandlerLibInfo> libraries(c.count + 1);
        std::vector<HandlerInfo> handlers(c.count + 1);
        USHORT count = c.count;
        void *records = !c.fetch ? nullptr
                        : c.type == L ? static_cast<void *>(libraries.data())
                                      : static_cast<void *>(handlers.data());
        // The result is left unchecked because some rows fail on purpose; the events are what
        // counts here.
        PxlQueryHandlerInfo(c.type, c.start, &count, records, c.path.c_str());
        EXPECT_EQ(Lines(log), c.events);
    }

    // A library the application holds keeps its own use: the scan gives back only its own.
    HeldModule held(dir / "X1.DLL");
    ASSERT_EQ(held.rc(), 0u);
    // Discards the load event of the held module, leaving just what the scan causes.
    fs::remove(log);
    USHORT count = 0;
    ASSERT_EQ(PxlQueryHandlerInfo(L, 1, &count, nullptr, dir.str().c_str()), 0u);
    // The four are X1, X2, X3 and X5. X5.DLL is counted although its count call fails, while
    // X4.DLL lacks the entry point and is not.
    EXPECT_EQ(count, 4);
    PFN proc = nullptr;
    // The entry point can still be found through the test's handle, so the module is still loaded
    // after the scan gave back its use.
    EXPECT_EQ(DosQueryProcAddr(held.handle(), 0, "IfhQueryHandlerInfo", &proc), 0u);
    const auto lines = Lines(log);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "unload th_one"), 0);
}

// ---- The path buffer ----------------------------------------------------------------------

TEST(LibraryScan, PathsThatDoNotFitThe260ByteBufferAreRefusedOrSkipped) {
    pxltest::TempDir base;
    const std::string baseFull = Resolved(base.path());
    auto dirOfLength = [&](std::size_t length, const char *name) {
        // The full length is made of the base, two separators, the name and the padding. With a
        // base of 20 characters and the name "p", 253 - 20 - 2 - 1 gives 230 letters. The base
        // must be short enough, as the unsigned subtraction would wrap round.
        fs::path dir = base / name / std::string(length - baseFull.size() - 2 - std::strlen(name), 'd');
        fs::create_directories(dir);
        // The limits tested lie one character apart, so the directory must resolve to exactly the
        // length asked for.
        EXPECT_EQ(Resolved(dir).size(), length);
        return dir;
    };
    // 253 characters: the pattern fits (259); entries of up to 5 characters fit.
    const fs::path fits = dirOfLength(253, "p");
    // With the separator, B.DLL and Z.DLL make 253 + 1 + 5 = 259 characters, which with the ending
    // zero fill the 260 bytes. LONGER.DLL makes 264 and does not fit.
    MakeEntries(fits, {{"B.DLL", "th_two"}, {"LONGER.DLL", "th_three"}, {"Z.DLL", "th_one"}});
    const std::string prefix = Upper(Resolved(fits)) + "\\";
    // The entries are B.DLL 1, LONGER.DLL 2 and Z.DLL 3. A window over all three returns B and Z
    // in adjacent records; a window on entry 2 alone returns none and gives 0, because Z.DLL
    // follows.
    RunDirectoryCases(fits, {
                                {"count mode skips the long entry", 1, true, 0, false, 0, 2, {}},
                                {"the long entry keeps its number", 1, true, 3, true,
                                 ERROR_NO_MORE_FILES, 2, {{"B.DLL", 2}, {"Z.DLL", 1}}},
                                {"only the long entry", 2, true, 1, true, 0, 0, {}},
                            });
    // 254 characters: the pattern itself does not fit.
    const fs::path tooLong = dirOfLength(254, "q");
    // A real handler library lies in the directory, so the refusal below comes from the length of
    // the path and not from an empty directory.
    MakeEntries(tooLong, {{"B.DLL", "th_two"}});
    USHORT count = 3;
    EXPECT_EQ(PxlQueryHandlerInfo(L, 0, &count, nullptr, tooLong.c_str()), PXL_ERR_BAD_PATH);
    EXPECT_EQ(count, 0);
}

// The root's full path is "/": the scan's join gives "/\NAME", which names "/NAME". Run where
// the root directory can be written to.
TEST_F(InstallTest, TheRootDirectoryJoinsToPathsThatStillLoad) {
    if (::access("/", W_OK) != 0) GTEST_SKIP() << "the root directory is not writable here";
    pxltest::TempDir src;
    // The process id keeps concurrent runs from using the same file in the shared root directory.
    const std::string name = "pxl_root_scan_" + std::to_string(::getpid()) + ".dll";
    const fs::path source = CopyLibrary("th_two", src / name);
    // Removes the installed copy however the test ends, including the early return of a failed
    // ASSERT. The error_code overload keeps the destructor from throwing when the file was not
    // created.
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } cleanup{fs::path("/") / name};

    ASSERT_EQ(PxlInstallLib(source.c_str(), "/"), 0u);
    const std::string key = "/\\" + Upper(name);
    // The profile must hold exactly seven entries: the library key, and for each of the two
    // handlers one in each of the three handler applications.
    EXPECT_EQ(KeysOf(Profile()), EntriesOf(key, 2));

    // The registered query finds the file behind the key.
    HandlerLibInfo registered{};
    // Without a count pointer one record is returned. Its status does not mean what the scan's
    // does: the same library gives 0 here and 1 in the scan below.
    ASSERT_EQ(PxlQueryRegHandlerInfo(L, 1, nullptr, &registered, 0), 0u);
    EXPECT_EQ(registered.status, 0u);

    // The scan loads it through its "/\" path and finds it registered.
    USHORT total = 0;
    ASSERT_EQ(PxlQueryHandlerInfo(L, 0, &total, nullptr, "/"), 0u);
    // Other libraries may lie in the root directory, so just a lower bound can be checked.
    ASSERT_GE(total, 1);
    std::vector<HandlerLibInfo> records(64);
    USHORT count = static_cast<USHORT>(records.size());
    APIRET rc = PxlQueryHandlerInfo(L, 1, &count, records.data(), "/");
    // Which code comes back depends on whether the 64 entries of the window reach the end of the
    // root directory's matches.
    EXPECT_TRUE(rc == 0 || rc == ERROR_NO_MORE_FILES) << rc;
    // Searches the returned records alone; those after count hold no result.
    auto found = std::find_if(records.begin(), records.begin() + count,
                              [&](const HandlerLibInfo &r) { return key == r.libraryPath; });
    ASSERT_NE(found, records.begin() + count);
    EXPECT_EQ(found->status, 1u);
    EXPECT_EQ(found->handlerCount, 2);

    // And its handlers, through the same path.
    USHORT handlers = 0;
    // Here the key itself serves as the file path, so a path taken from the registry or from a
    // scan can be handed back for a type 1 query.
    EXPECT_EQ(PxlQueryHandlerInfo(H, 0, &handlers, nullptr, key.c_str()), 0u);
    EXPECT_EQ(handlers, 2);
}

}  // namespace
