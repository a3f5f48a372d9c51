// Bad input to every file service: null pointers, empty and over-long paths. Each gives a clear
// code, nothing crashes, nothing on disk changes.

#include "files_fixture.h"

#include <functional>

namespace pxlfiles {
namespace {

// Each test starts with dir/file.txt open and ends with a check that the file still holds its
// original text, whatever calls were made in between.
class FilesBadInput : public FilesTest {
protected:
    void SetUp() override {
        File("dir/file.txt", "content");
        // Opened for reading and writing, so that neither the read cases nor the write cases can
        // fail merely for lack of access.
        ASSERT_EQ(DosOpen(At("dir/file.txt").c_str(), &hf_, &action_, 0, FILE_NORMAL,
                          OPEN_ACTION_OPEN_IF_EXISTS, OPEN_ACCESS_READWRITE, nullptr),
                  NO_ERROR);
    }
    void TearDown() override {
        // A successful close also shows that none of the refused calls closed or spoiled the
        // handle.
        EXPECT_EQ(DosClose(hf_), NO_ERROR);
        EXPECT_EQ(Read("dir/file.txt"), "content");
    }
    HFILE hf_ = NULLHANDLE;
    ULONG action_ = 0;
};

TEST_F(FilesBadInput, NullPointersGiveInvalidParameter) {
    // The string needs a name because path borrows its characters; c_str() of a temporary would
    // dangle by the time the lambdas run.
    const std::string file = At("dir/file.txt");
    const char *path = file.c_str();
    HFILE hf = NULLHANDLE;
    ULONG ul = 0;
    HDIR hdir = HDIR_CREATE;
    // Must hold at least the 286 bytes that the find cases claim for it.
    char buffer[300];
    FILESTATUS3 status;
    // Each case puts a null where a pointer is required. The last argument of DosOpen and the
    // second of DosCreateDir may be null, as the successful calls in this file show. The lambdas
    // capture by reference and share ul, so the find cases with a count set it to 1 first,
    // whatever an earlier call left there.
    const struct {
        const char *what;
        std::function<APIRET()> call;
    } cases[] = {
        {"DosOpen name", [&] { return DosOpen(nullptr, &hf, &ul, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, 0, nullptr); }},
        {"DosOpen handle", [&] { return DosOpen(path, nullptr, &ul, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, 0, nullptr); }},
        {"DosOpen action", [&] { return DosOpen(path, &hf, nullptr, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, 0, nullptr); }},
        {"DosRead buffer", [&] { return DosRead(hf_, nullptr, 4, &ul); }},
        {"DosRead count", [&] { return DosRead(hf_, buffer, 4, nullptr); }},
        {"DosReadAt buffer", [&] { return DosReadAt(hf_, 0, nullptr, 4, &ul); }},
        {"DosReadAt count", [&] { return DosReadAt(hf_, 0, buffer, 4, nullptr); }},
        {"DosWrite buffer", [&] { return DosWrite(hf_, nullptr, 4, &ul); }},
        {"DosWrite count", [&] { return DosWrite(hf_, "abcd", 4, nullptr); }},
        {"DosSetFilePtr position", [&] { return DosSetFilePtr(hf_, 0, FILE_END, nullptr); }},
        {"DosDelete", [&] { return DosDelete(nullptr); }},
        {"DosCreateDir", [&] { return DosCreateDir(nullptr, nullptr); }},
        {"DosQueryPathInfo name", [&] { return DosQueryPathInfo(nullptr, FIL_STANDARD, &status, sizeof status); }},
        {"DosQueryPathInfo standard buffer", [&] { return DosQueryPathInfo(path, FIL_STANDARD, nullptr, sizeof status); }},
        {"DosQueryPathInfo full-name buffer", [&] { return DosQueryPathInfo(path, FIL_QUERYFULLNAME, nullptr, 300); }},
        {"DosCopy source", [&] { return DosCopy(nullptr, path, DCPY_EXISTING); }},
        {"DosCopy target", [&] { return DosCopy(path, nullptr, DCPY_EXISTING); }},
        {"DosFindFirst pattern", [&] { ul = 1; return DosFindFirst(nullptr, &hdir, 7, buffer, 286, &ul, FIL_STANDARD); }},
        {"DosFindFirst handle", [&] { ul = 1; return DosFindFirst(path, nullptr, 7, buffer, 286, &ul, FIL_STANDARD); }},
        {"DosFindFirst buffer", [&] { ul = 1; return DosFindFirst(path, &hdir, 7, nullptr, 286, &ul, FIL_STANDARD); }},
        {"DosFindFirst count", [&] { return DosFindFirst(path, &hdir, 7, buffer, 286, nullptr, FIL_STANDARD); }},
        {"DosFindNext buffer", [&] { ul = 1; return DosFindNext(HDIR_SYSTEM, nullptr, 286, &ul); }},
        {"DosFindNext count", [&] { return DosFindNext(HDIR_SYSTEM, buffer, 286, nullptr); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), ERROR_INVALID_PARAMETER);
    }
    // All find cases share this variable, so a search handle stored by any refused call would show
    // here.
    EXPECT_EQ(hdir, HDIR_CREATE);
    EXPECT_EQ(List("dir"), std::vector<std::string>{"file.txt"});

    // A count of 0 needs no buffer.
    ULONG done = 9;
    EXPECT_EQ(DosRead(hf_, nullptr, 0, &done), NO_ERROR);
    // done started at 9, so 0 proves that the count was written and not just left alone.
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(DosWrite(hf_, nullptr, 0, &done), NO_ERROR);
    EXPECT_EQ(done, 0u);
}

// Every service that takes a path: empty, 259 characters (the longest, here naming nothing),
// 260 and far more.
TEST_F(FilesBadInput, PathsAreCheckedBeforeUse) {
    const std::string existing = At("dir/file.txt");
    std::string at259 = At("dir/");
    // Pads the path to exactly 259 characters: if At("dir/") has 20, 239 letters are added. The
    // next string is one longer, so the pair sits on both sides of the limit.
    at259 += std::string(259 - at259.size(), 'p');
    const std::string at260 = at259 + "q";
    const std::string huge(10000, 'h');
    // Two codes per path, because only the 259-character row tells the services apart: looking for
    // it finds nothing, creating it works.
    const struct {
        std::string path;
        APIRET rc;        // of the services that look for an existing file
        APIRET createRc;  // of those that create
    } paths[] = {
        {"", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {at259, ERROR_FILE_NOT_FOUND, NO_ERROR},
        {at260, ERROR_FILENAME_EXCED_RANGE, ERROR_FILENAME_EXCED_RANGE},
        {huge, ERROR_FILENAME_EXCED_RANGE, ERROR_FILENAME_EXCED_RANGE},
    };
    ASSERT_EQ(at259.size(), 259u);
    ASSERT_LE(at259.size() - At("dir/").size(), 255u);  // one name the host accepts
    for (const auto &p : paths) {
        // The length identifies the row (0, 259, 260 or 10000) without printing ten thousand
        // letters.
        SCOPED_TRACE(p.path.size());
        const char *path = p.path.c_str();
        HFILE hf = NULLHANDLE;
        ULONG action = 0;
        EXPECT_EQ(DosOpen(path, &hf, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, 0, nullptr), p.rc);
        EXPECT_EQ(DosDelete(path), p.rc);
        FILESTATUS3 status;
        EXPECT_EQ(DosQueryPathInfo(path, FIL_STANDARD, &status, sizeof status), p.rc);
        char full[CCHMAXPATH];
        // Asking for the full name does not need the file to exist, so the 259-character path
        // succeeds here although the standard query above fails. The other rows keep their error.
        EXPECT_EQ(DosQueryPathInfo(path, FIL_QUERYFULLNAME, full, sizeof full),
                  p.createRc == NO_ERROR ? NO_ERROR : p.rc);
        // The target is the fixture's file and replacing is allowed, so a copy that touched its
        // target before checking the source would be caught in TearDown.
        EXPECT_EQ(DosCopy(path, existing.c_str(), DCPY_EXISTING), p.rc);
        HDIR hdir = HDIR_CREATE;
        ULONG count = 1;
        char buffer[286];
        // A well-formed pattern that matches nothing gives ERROR_NO_MORE_FILES, which is the
        // 259-character row. The empty path stays ERROR_FILE_NOT_FOUND and the two long ones
        // ERROR_FILENAME_EXCED_RANGE.
        EXPECT_EQ(DosFindFirst(path, &hdir, 7, buffer, sizeof buffer, &count, FIL_STANDARD),
                  p.rc == ERROR_FILE_NOT_FOUND && !p.path.empty() ? ERROR_NO_MORE_FILES : p.rc);

        // Those that create: the 259-character path is a real name.
        EXPECT_EQ(DosCopy(existing.c_str(), path, 0), p.createRc);
        // Removes the file just copied, which frees the same name for the folder created next.
        EXPECT_EQ(DosDelete(path), p.createRc);
        EXPECT_EQ(DosCreateDir(path, nullptr), p.createRc);
        if (p.createRc == NO_ERROR) {
            EXPECT_TRUE(fs::is_directory(p.path));
            // Without this the new folder would appear in the final listing of dir.
            fs::remove(p.path);
        }
    }
    EXPECT_EQ(List("dir"), std::vector<std::string>{"file.txt"});
}

}  // namespace
}  // namespace pxlfiles
