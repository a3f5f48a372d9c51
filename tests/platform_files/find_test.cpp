// The directory search: patterns, attribute masks, order, buffers and search handles.

#include "files_fixture.h"

#include "files/path_walk.h"

#include <cstddef>
#include <cstring>

namespace pxlfiles {
namespace {

// Drives DosFindFirst, DosFindNext and DosFindClose over small trees built in a temporary folder.
// FindAll takes a search from open to close and hands back the decoded entries in the order
// reported, so the tests on sorting and masks compare plain lists. The tests on handles, buffer
// sizes and snapshots call the services themselves, because there the single return codes matter.
// Two in-out values run through the calls: the handle, which starts as HDIR_CREATE or HDIR_SYSTEM,
// and the count, which drops to 0 when nothing is delivered and so is set back to 1 before the
// next call.
constexpr ULONG kFiles = FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM;  // the scan's mask 7
constexpr ULONG kScanBuffer = 286;
// An entry takes kNameOffset + name length + 1 bytes, the last one for the NUL; the size limits
// below are built from this sum.
constexpr size_t kNameOffset = offsetof(FILEFINDBUF3, achName);

struct Found {
    std::string name;
    ULONG attributes;
    ULONG size;
};

class FilesFind : public FilesTest {
protected:
    // Runs a whole search on a new handle and gives what it reported, in order.
    std::vector<Found> FindAll(const std::string &pattern, ULONG mask, APIRET *last = nullptr) {
        // The loop fetches one entry per call and stops at the first code other than NO_ERROR. A
        // caller that passes `last` judges that code itself; without it the search has to end in
        // ERROR_NO_MORE_FILES.
        std::vector<Found> found;
        HDIR hdir = HDIR_CREATE;
        alignas(4) unsigned char buffer[kScanBuffer];
        ULONG count = 1;
        APIRET rc = DosFindFirst(pattern.c_str(), &hdir, mask, buffer, sizeof buffer, &count,
                                 FIL_STANDARD);
        if (rc == NO_ERROR) {
            EXPECT_NE(hdir, HDIR_CREATE);
        }
        while (rc == NO_ERROR) {
            EXPECT_EQ(count, 1u);
            found.push_back(Decode(buffer));
            count = 1;
            rc = DosFindNext(hdir, buffer, sizeof buffer, &count);
        }
        // The call that ended the loop delivered nothing, so it must have changed the 1 it was
        // given to 0. This holds for a DosFindFirst that failed at once as well.
        EXPECT_EQ(count, 0u);
        if (last) *last = rc;
        else EXPECT_EQ(rc, ERROR_NO_MORE_FILES) << pattern;
        // A failed DosFindFirst leaves HDIR_CREATE in place, and then there is no search to close.
        if (hdir != HDIR_CREATE) {
            EXPECT_EQ(DosFindClose(hdir), NO_ERROR);
        }
        return found;
    }
    static Found Decode(const unsigned char *buffer) {
        FILEFINDBUF3 entry;
        // Only the part before the name is copied, so entry.achName stays unset and the name is
        // taken from the raw buffer. Copying also means the buffer needs no alignment, and several
        // tests pass a plain char array.
        std::memcpy(&entry, buffer, kNameOffset);
        // The length byte sits directly before the name. It can hold 255, the longest name the
        // tests create.
        const size_t length = buffer[kNameOffset - 1];
        // Each call asks for one entry, so there is no following one to point to.
        EXPECT_EQ(entry.oNextEntryOffset, 0u);
        EXPECT_EQ(buffer[kNameOffset + length], '\0');
        return {std::string(reinterpret_cast<const char *>(buffer) + kNameOffset, length),
                entry.attrFile, entry.cbFile};
    }
    static std::vector<std::string> Names(const std::vector<Found> &found) {
        std::vector<std::string> names;
        for (const auto &f : found) names.push_back(f.name);
        return names;
    }
};

TEST_F(FilesFind, SortsByTheUpperCasedNames) {
    // Raw byte order would put "_x.dll" before the lower-case names; upper-cased it comes after.
    for (const char *name : {"b.dll", "_x.dll", "A.DLL", "c.Dll", "a.dlx", "[.dll", "Zz.dll"}) {
        File(std::string("libs/") + name, name);
    }
    // Upper-cased, Z is 0x5A, [ is 0x5B and _ is 0x5F, which gives the order Zz, [, _x. By raw
    // bytes the lower-case b.dll and c.Dll (0x62, 0x63) would come last. The names are still
    // reported in their case on disk.
    EXPECT_EQ(Names(FindAll(At("libs/*.DLL"), kFiles)),
              (std::vector<std::string>{"A.DLL", "b.dll", "c.Dll", "Zz.dll", "[.dll", "_x.dll"}));
    // The scan's own form: the whole directory upper-cased, a backslash, the pattern.
    EXPECT_EQ(Names(FindAll(pxl::os2::files::UpperAscii(At("libs")) + "\\*.dll", kFiles)).size(), 6u);
    // The question mark stands for exactly one character, so Zz.dll and _x.dll drop out. a.dlx
    // follows A.DLL because L sorts before X, whatever the case on disk.
    EXPECT_EQ(Names(FindAll(At("LIBS/?.dl?"), kFiles)),
              (std::vector<std::string>{"A.DLL", "a.dlx", "b.dll", "c.Dll", "[.dll"}));
    EXPECT_EQ(Names(FindAll(At("libs/zz.DLL"), kFiles)), std::vector<std::string>{"Zz.dll"});
}

TEST_F(FilesFind, TheMaskDecidesWhichSpecialEntriesAppear) {
    File("d/plain.dll", "12345");
    File("d/.hidden.dll");
    File("d/locked.dll");
    // Taking away the write permission is what makes the entry read-only; .hidden.dll is hidden
    // through its leading dot.
    fs::permissions(At("d/locked.dll"), fs::perms::owner_read);
    Dir("d/folder.dll");
    // The sizes are the bytes written: five for "12345", one for the "x" that File writes by
    // default. A directory reports 0.
    const Found plain{"plain.dll", FILE_NORMAL, 5}, hidden{".hidden.dll", FILE_HIDDEN, 1},
        locked{"locked.dll", FILE_READONLY, 1}, folder{"folder.dll", FILE_DIRECTORY, 0};
    // The mask adds special entries to the plain ones and never takes plain.dll away. An entry
    // with a special attribute shows up only if its bit is set: FILE_HIDDEN brings .hidden.dll but
    // not locked.dll. FILE_ARCHIVED is accepted and changes nothing here.
    const struct {
        ULONG mask;
        std::vector<Found> expected;
    } cases[] = {
        {FILE_NORMAL, {plain}},
        {FILE_HIDDEN, {hidden, plain}},
        {FILE_READONLY, {locked, plain}},
        {kFiles, {hidden, locked, plain}},
        {FILE_DIRECTORY, {folder, plain}},
        {kFiles | FILE_DIRECTORY, {hidden, folder, locked, plain}},
        {kFiles | FILE_ARCHIVED, {hidden, locked, plain}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mask);
        const auto found = FindAll(At("d/*"), c.mask);
        // Must stop the test on a mismatch, because the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(found.size(), c.expected.size());
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].name, c.expected[i].name);
            EXPECT_EQ(found[i].attributes, c.expected[i].attributes) << found[i].name;
            EXPECT_EQ(found[i].size, c.expected[i].size) << found[i].name;
        }
    }
    // "." and ".." are never reported, whatever the pattern and mask.
    for (const char *pattern : {"d/.*", "d/.", "d/.."}) {
        // No `last` is passed, so FindAll also requires that "d/." and "d/.." end in
        // ERROR_NO_MORE_FILES: the dots are taken as a pattern, not as a folder to step into.
        for (const Found &f : FindAll(At(pattern), kFiles | FILE_DIRECTORY)) {
            EXPECT_NE(f.name, ".");
            EXPECT_NE(f.name, "..");
        }
    }
}

TEST_F(FilesFind, NothingFoundAndTheEndGiveNoMoreFiles) {
    File("d/one.dll");
    Dir("empty");
    APIRET rc = 0;
    // An empty folder and a pattern without a match both give the end-of-list code, so a caller
    // can't tell them apart from the code.
    EXPECT_TRUE(FindAll(At("empty/*"), kFiles, &rc).empty());
    EXPECT_EQ(rc, ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindAll(At("d/*.exe"), kFiles, &rc).empty());
    EXPECT_EQ(rc, ERROR_NO_MORE_FILES);

    // At the end the search stays open and keeps saying so, until it is closed.
    HDIR hdir = HDIR_CREATE;
    unsigned char buffer[kScanBuffer];
    ULONG count = 1;
    ASSERT_EQ(DosFindFirst(At("d/*").c_str(), &hdir, kFiles, buffer, sizeof buffer, &count,
                           FIL_STANDARD),
              NO_ERROR);
    // One file matches and DosFindFirst has already delivered it, so each of these calls is past
    // the end. Asking repeatedly shows that the first such answer does not close the handle.
    for (int i = 0; i < 3; ++i) {
        count = 1;
        EXPECT_EQ(DosFindNext(hdir, buffer, sizeof buffer, &count), ERROR_NO_MORE_FILES);
        EXPECT_EQ(count, 0u);
    }
    EXPECT_EQ(DosFindClose(hdir), NO_ERROR);
    count = 1;
    // Only the close makes the handle invalid: the same call that gave ERROR_NO_MORE_FILES above
    // now gives ERROR_INVALID_HANDLE.
    EXPECT_EQ(DosFindNext(hdir, buffer, sizeof buffer, &count), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosFindClose(hdir), ERROR_INVALID_HANDLE);
}

TEST_F(FilesFind, TheEntryMustFitWithItsNameAndNul) {
    const std::string longest(255, 'n');
    // The 255 n's sort before "short", so the long name is the first entry and "short" is the one
    // left for DosFindNext.
    File("d/" + longest);
    File("d/short");
    Dir("long");
    File("long/" + longest);

    // The scan's 286-byte buffer holds the longest name there is.
    const auto found = FindAll(At("long/*"), kFiles);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, longest);

    // One byte short: 111, nothing written past the size, and the entry is still the next one.
    const ULONG need = static_cast<ULONG>(kNameOffset + longest.size() + 1);
    // The 16 bytes beyond the size passed to the service are there to catch writes past it.
    std::vector<unsigned char> buffer(kScanBuffer + 16, 0xA5);
    HDIR hdir = HDIR_CREATE;
    ULONG count = 1;
    ASSERT_EQ(DosFindFirst(At("d/*").c_str(), &hdir, kFiles, buffer.data(), kScanBuffer, &count,
                           FIL_STANDARD),
              NO_ERROR);
    EXPECT_EQ(Decode(buffer.data()).name, longest);
    // Wipes the first entry, or its remains would look like a write by the next call.
    std::fill(buffer.begin(), buffer.end(), 0xA5);
    count = 1;
    // "short" needs five characters and a NUL. With room for five the call fails, and the retry
    // with six must deliver the same name, so an overflow does not move the search on.
    ASSERT_EQ(DosFindNext(hdir, buffer.data(), kNameOffset + 5, &count), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == 0xA5; }));
    count = 1;
    ASSERT_EQ(DosFindNext(hdir, buffer.data(), kNameOffset + 6, &count), NO_ERROR);
    EXPECT_EQ(Decode(buffer.data()).name, "short");
    EXPECT_TRUE(std::all_of(buffer.begin() + kNameOffset + 6, buffer.end(),
                            [](unsigned char b) { return b == 0xA5; }));
    EXPECT_EQ(DosFindClose(hdir), NO_ERROR);

    // DosFindFirst with too small a buffer opens no search.
    hdir = HDIR_CREATE;
    count = 1;
    // need - 1 leaves out just the NUL of the 255-character name.
    EXPECT_EQ(DosFindFirst(At("long/*").c_str(), &hdir, kFiles, buffer.data(), need - 1, &count,
                           FIL_STANDARD),
              ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(hdir, HDIR_CREATE);
    EXPECT_EQ(count, 0u);
}

// HDIR_SYSTEM names one shared search, while HDIR_CREATE yields a new handle per search. The test
// interleaves both kinds to show that neither moves the other's position.
TEST_F(FilesFind, TheSystemHandleHoldsOneSearchPerProcess) {
    File("first/a1");
    File("first/a2");
    File("first/a3");
    File("second/b1");
    File("second/b2");
    unsigned char buffer[kScanBuffer];
    auto first = [&](const std::string &dir) {
        HDIR hdir = HDIR_SYSTEM;
        ULONG count = 1;
        APIRET rc = DosFindFirst(At(dir).c_str(), &hdir, kFiles, buffer, sizeof buffer, &count,
                                 FIL_STANDARD);
        // Checked on failures too: the system handle is a fixed value and is not replaced by a new
        // one.
        EXPECT_EQ(hdir, HDIR_SYSTEM);
        return rc;
    };
    auto next = [&](HDIR hdir) {
        ULONG count = 1;
        APIRET rc = DosFindNext(hdir, buffer, sizeof buffer, &count);
        // Folds name and return code into one string, so that a single comparison covers both. "rc
        // 18" is ERROR_NO_MORE_FILES and "rc 6" is ERROR_INVALID_HANDLE.
        return rc == NO_ERROR ? Decode(buffer).name : "rc " + std::to_string(rc);
    };

    ASSERT_EQ(first("first/*"), NO_ERROR);
    EXPECT_EQ(Decode(buffer).name, "a1");
    EXPECT_EQ(next(HDIR_SYSTEM), "a2");
    // A new search on the system handle replaces the first one.
    ASSERT_EQ(first("second/*"), NO_ERROR);
    EXPECT_EQ(Decode(buffer).name, "b1");
    EXPECT_EQ(next(HDIR_SYSTEM), "b2");
    EXPECT_EQ(next(HDIR_SYSTEM), "rc 18");

    // A created handle is a search of its own, untouched by the system one.
    HDIR own = HDIR_CREATE;
    ULONG count = 1;
    ASSERT_EQ(DosFindFirst(At("first/*").c_str(), &own, kFiles, buffer, sizeof buffer, &count,
                           FIL_STANDARD),
              NO_ERROR);
    EXPECT_NE(own, HDIR_SYSTEM);
    EXPECT_NE(own, HDIR_CREATE);
    EXPECT_NE(own, NULLHANDLE);
    // Restarts the system search while `own` stands at a1; own must go on with a2.
    ASSERT_EQ(first("second/*"), NO_ERROR);
    EXPECT_EQ(next(own), "a2");
    EXPECT_EQ(next(HDIR_SYSTEM), "b2");
    EXPECT_EQ(DosFindClose(own), NO_ERROR);

    // A search that finds nothing ends the one before it.
    EXPECT_EQ(first("second/*.none"), ERROR_NO_MORE_FILES);
    // Code 6 and not 18: a search that ran to its end stays open, but a DosFindFirst without a
    // match leaves no search behind at all.
    EXPECT_EQ(next(HDIR_SYSTEM), "rc 6");
    EXPECT_EQ(DosFindClose(HDIR_SYSTEM), ERROR_INVALID_HANDLE);
    ASSERT_EQ(first("first/*"), NO_ERROR);
    EXPECT_EQ(DosFindClose(HDIR_SYSTEM), NO_ERROR);
    EXPECT_EQ(next(HDIR_SYSTEM), "rc 6");
}

TEST_F(FilesFind, TheEntriesAreASnapshot) {
    File("d/a");
    File("d/c");
    HDIR hdir = HDIR_CREATE;
    unsigned char buffer[kScanBuffer];
    ULONG count = 1;
    ASSERT_EQ(DosFindFirst(At("d/*").c_str(), &hdir, kFiles, buffer, sizeof buffer, &count,
                           FIL_STANDARD),
              NO_ERROR);
    // Both changes fall between the two calls. A search that read the folder as it went would now
    // give b and miss c; the list fixed by DosFindFirst gives c, though it is gone from disk.
    File("d/b");
    fs::remove(At("d/c"));
    count = 1;
    ASSERT_EQ(DosFindNext(hdir, buffer, sizeof buffer, &count), NO_ERROR);
    EXPECT_EQ(Decode(buffer).name, "c");
    count = 1;
    EXPECT_EQ(DosFindNext(hdir, buffer, sizeof buffer, &count), ERROR_NO_MORE_FILES);
    EXPECT_EQ(DosFindClose(hdir), NO_ERROR);
}

TEST_F(FilesFind, BadSearchesGiveClearCodes) {
    File("Dir/Sub/x.dll");
    // Makes the patterns below relative to Dir. The object is destroyed before the fixture's
    // temporary folder, so the process has left that folder by then.
    ScopedCwd cwd(At("Dir"));
    const struct {
        std::string pattern;
        APIRET rc;
    } cases[] = {
        {"SUB\\*.DLL", NO_ERROR},
        {"sub/X.DLL", NO_ERROR},
        {"*", ERROR_NO_MORE_FILES},          // Sub is a directory
        {"nosuch/*.dll", ERROR_PATH_NOT_FOUND},
        {"nosuch/deeper/*.dll", ERROR_PATH_NOT_FOUND},
        {"s*/x.dll", ERROR_PATH_NOT_FOUND},  // wildcards only in the last component
        {"sub/x.dll/*", ERROR_PATH_NOT_FOUND},
        {"sub/", ERROR_INVALID_NAME},
        {"", ERROR_FILE_NOT_FOUND},
        {"C:*.dll", ERROR_PATH_NOT_FOUND},
        {"C:\\*.dll", ERROR_PATH_NOT_FOUND},
        {std::string(256, 'a') + "/*.dll", ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 30));
        HDIR hdir = HDIR_CREATE;
        unsigned char buffer[kScanBuffer];
        ULONG count = 1;
        EXPECT_EQ(DosFindFirst(c.pattern.c_str(), &hdir, kFiles, buffer, sizeof buffer, &count,
                               FIL_STANDARD),
                  c.rc);
        EXPECT_EQ(count, c.rc == NO_ERROR ? 1u : 0u);
        if (c.rc == NO_ERROR) EXPECT_EQ(DosFindClose(hdir), NO_ERROR);
        else EXPECT_EQ(hdir, HDIR_CREATE);
    }

    // What a call may ask for: one entry, FIL_STANDARD, known attributes, a real handle.
    const struct {
        const char *what;
        HDIR hdir;
        ULONG mask;
        ULONG count;
        ULONG level;
        APIRET rc;
    } calls[] = {
        {"two entries", HDIR_CREATE, kFiles, 2, FIL_STANDARD, ERROR_INVALID_PARAMETER},
        {"no entry", HDIR_CREATE, kFiles, 0, FIL_STANDARD, ERROR_INVALID_PARAMETER},
        {"other level", HDIR_CREATE, kFiles, 1, 2, ERROR_INVALID_PARAMETER},
        {"unknown attribute", HDIR_CREATE, 0x0100, 1, FIL_STANDARD, ERROR_INVALID_PARAMETER},
        {"stale handle", 0x7777, kFiles, 1, FIL_STANDARD, ERROR_INVALID_HANDLE},
        {"handle 0", NULLHANDLE, kFiles, 1, FIL_STANDARD, ERROR_INVALID_HANDLE},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.what);
        HDIR hdir = c.hdir;
        unsigned char buffer[kScanBuffer];
        ULONG count = c.count;
        EXPECT_EQ(DosFindFirst("sub/*", &hdir, c.mask, buffer, sizeof buffer, &count, c.level),
                  c.rc);
        EXPECT_EQ(hdir, c.hdir);
    }
}

}  // namespace
}  // namespace pxlfiles
