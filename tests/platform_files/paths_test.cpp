// The path rules: separators, dot names, case-insensitive resolution, full names.

#include "files_fixture.h"

#include "files/resolve.h"
#include "files/wildcard.h"

#include <cstring>

namespace pxlfiles {
namespace {

using pxl::os2::NamesEqualIgnoringCase;
using pxl::os2::Resolve;
using pxl::os2::ResolvedPath;
using pxl::os2::ResolvePath;

// A tree with case to get wrong at every level, and a folder of names that differ only in case.
class FilesPaths : public FilesTest {
protected:
    // The twins and the pair need a host file system that tells case apart; otherwise they would
    // collapse into one file each. In byte order upper case comes first: README, Readme, readme,
    // and Mixed.dll before mIXED.dll.
    void SetUp() override {
        File("Alpha/Beta/gamma.TXT");
        File("twins/README");
        File("twins/Readme");
        File("twins/readme");
        File("pair/Mixed.dll");
        File("pair/mIXED.dll");
    }
};

// One call of ResolvePath with its expected result. For rows that fail, host is nullptr and
// neither host nor exists is looked at.
struct ResolveCase {
    const char *path;  // below the fixture's folder
    // kExisting wants the whole path on disk. kCreate lets the last name be missing, but still
    // needs its parent to be a folder.
    Resolve mode;
    APIRET rc;
    const char *host;  // below the fixture's folder, when rc is 0
    // False with rc 0 happens only under kCreate, for a name that is still free.
    bool exists;
};

TEST_F(FilesPaths, ResolvesBelowAnAbsoluteFolder) {
    // Dot names are worked out on the text before the disk is searched, so alpha/nosuch/../beta
    // resolves although nosuch does not exist. Under kExisting a missing last name gives
    // ERROR_FILE_NOT_FOUND, a missing or non-folder component earlier on ERROR_PATH_NOT_FOUND.
    // kCreate finds gamma.TXT under another spelling and returns that file, so no second one
    // differing in case would arise.
    const ResolveCase cases[] = {
        {"Alpha/Beta/gamma.TXT", Resolve::kExisting, NO_ERROR, "Alpha/Beta/gamma.TXT", true},
        {"alpha/beta/GAMMA.txt", Resolve::kExisting, NO_ERROR, "Alpha/Beta/gamma.TXT", true},
        {"ALPHA\\BETA\\gamma.txt", Resolve::kExisting, NO_ERROR, "Alpha/Beta/gamma.TXT", true},
        {"alpha\\beta/Gamma.Txt", Resolve::kExisting, NO_ERROR, "Alpha/Beta/gamma.TXT", true},
        {"alpha/./beta/../BETA/gamma.txt", Resolve::kExisting, NO_ERROR, "Alpha/Beta/gamma.TXT",
         true},
        {"alpha//beta\\\\", Resolve::kExisting, NO_ERROR, "Alpha/Beta", true},
        {"alpha/nosuch/../beta", Resolve::kExisting, NO_ERROR, "Alpha/Beta", true},
        {"alpha/beta/missing.txt", Resolve::kExisting, ERROR_FILE_NOT_FOUND, nullptr, false},
        {"alpha/missing/gamma.txt", Resolve::kExisting, ERROR_PATH_NOT_FOUND, nullptr, false},
        {"alpha/beta/gamma.txt/x", Resolve::kExisting, ERROR_PATH_NOT_FOUND, nullptr, false},
        {"alpha/beta/New.Txt", Resolve::kCreate, NO_ERROR, "Alpha/Beta/New.Txt", false},
        {"alpha/beta/GAMMA.TXT", Resolve::kCreate, NO_ERROR, "Alpha/Beta/gamma.TXT", true},
        {"alpha/missing/new.txt", Resolve::kCreate, ERROR_PATH_NOT_FOUND, nullptr, false},
        {"alpha/beta/gamma.txt/new", Resolve::kCreate, ERROR_PATH_NOT_FOUND, nullptr, false},
        // Two names differing only in case: the exact one wins, else the first in byte order.
        {"twins/README", Resolve::kExisting, NO_ERROR, "twins/README", true},
        {"twins/Readme", Resolve::kExisting, NO_ERROR, "twins/Readme", true},
        {"twins/readme", Resolve::kExisting, NO_ERROR, "twins/readme", true},
        {"TWINS/ReadMe", Resolve::kExisting, NO_ERROR, "twins/README", true},
        {"twins/rEADME", Resolve::kCreate, NO_ERROR, "twins/README", true},
        {"pair/MIXED.DLL", Resolve::kExisting, NO_ERROR, "pair/Mixed.dll", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        ResolvedPath out;
        ASSERT_EQ(ResolvePath(At(c.path), c.mode, out), c.rc);
        // A failed call promises nothing about `out`, so its fields are not compared.
        if (c.rc != NO_ERROR) continue;
        EXPECT_EQ(out.host, At(c.host));
        EXPECT_EQ(out.exists, c.exists);
    }
}

TEST_F(FilesPaths, RelativePathsStartAtTheCurrentDirectory) {
    // The tests expect absolute host paths, so the resolver has to put this folder in front and
    // still correct the case of what follows it.
    ScopedCwd cwd(At("Alpha"));
    const struct {
        const char *path;
        std::string host;
    } cases[] = {
        {"beta/GAMMA.TXT", At("Alpha/Beta/gamma.TXT")},
        {".\\BETA", At("Alpha/Beta")},
        {".", At("Alpha")},
        {"..", Root()},
        {"..\\twins\\readme", At("twins/readme")},
        {"BETA/..", At("Alpha")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        ResolvedPath out;
        ASSERT_EQ(ResolvePath(c.path, Resolve::kExisting, out), NO_ERROR);
        EXPECT_EQ(out.host, c.host);
        EXPECT_TRUE(out.exists);
    }
}

TEST_F(FilesPaths, TheRootIsASlashAndDotDotStaysThere) {
    for (const char *path : {"/", "\\", "/..", "\\..\\..", "//"}) {
        SCOPED_TRACE(path);
        ResolvedPath out;
        ASSERT_EQ(ResolvePath(path, Resolve::kExisting, out), NO_ERROR);
        EXPECT_EQ(out.host, "/");
        EXPECT_TRUE(out.exists);
    }
    // ".." above the root of a long path lands in the root as well, then goes down again.
    ResolvedPath out;
    // The text is relative, so the climb starts at the current directory, and 40 steps are meant
    // to be more than its depth. substr(1) drops the slash of Root(), as the last "../" already
    // ends in one. The climb takes 120 characters and "/ALPHA" 6, so Root() may have up to 134
    // before the 259 limit is hit.
    std::string up;
    for (int i = 0; i < 40; ++i) up += "../";
    ASSERT_EQ(ResolvePath(up + Root().substr(1) + "/ALPHA", Resolve::kExisting, out), NO_ERROR);
    EXPECT_EQ(out.host, At("Alpha"));
}

TEST_F(FilesPaths, TextThatIsNoPathGivesAClearCode) {
    const std::string exactly259 = "/" + std::string(258, 'a');
    // The explicit length 3 keeps the zero byte, at which a plain literal would end. The 4000
    // slashes would collapse to the root if the length were not checked first. A drive letter is
    // refused with ERROR_PATH_NOT_FOUND, with or without a path behind it.
    const struct {
        std::string path;
        APIRET rc;
    } cases[] = {
        {"", ERROR_FILE_NOT_FOUND},
        {"C:", ERROR_PATH_NOT_FOUND},
        {"c:\\autoexec.bat", ERROR_PATH_NOT_FOUND},
        {"Z:/", ERROR_PATH_NOT_FOUND},
        {std::string("a\0b", 3), ERROR_INVALID_NAME},
        // 259 characters is the longest path; its one name is too long for the host.
        {exactly259, ERROR_FILENAME_EXCED_RANGE},
        {"/" + std::string(259, 'a'), ERROR_FILENAME_EXCED_RANGE},
        {std::string(4000, '/'), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.substr(0, 20) + " (" + std::to_string(c.path.size()) + ")");
        // Both modes must give the same code: the text is refused for what it is, not for what is
        // on disk.
        for (Resolve mode : {Resolve::kExisting, Resolve::kCreate}) {
            ResolvedPath out;
            EXPECT_EQ(ResolvePath(c.path, mode, out), c.rc);
        }
    }
}

TEST_F(FilesPaths, TheLengthLimitCountsTheTextAsWritten) {
    // Folders of 50 characters until the path, as written, is exactly 259 or 260 characters.
    std::string dir = Root();
    while (dir.size() + 51 <= 200) dir += "/" + std::string(50, 'd');
    fs::create_directories(dir);
    const std::string at259 = dir + "/" + std::string(259 - dir.size() - 1, 'f');
    const std::string at260 = at259 + "g";
    ASSERT_EQ(at259.size(), 259u);
    // Written under the host's own path, so both files do exist and the refusal of the longer one
    // can't be mistaken for a missing file.
    pxltest::WriteFile(at259, "259");
    pxltest::WriteFile(at260, "260");

    ResolvedPath out;
    EXPECT_EQ(ResolvePath(at259, Resolve::kExisting, out), NO_ERROR);
    EXPECT_EQ(out.host, at259);
    EXPECT_EQ(ResolvePath(at260, Resolve::kExisting, out), ERROR_FILENAME_EXCED_RANGE);

    // The same files through the public services.
    FILESTATUS3 status{};
    EXPECT_EQ(DosQueryPathInfo(at259.c_str(), FIL_STANDARD, &status, sizeof status), NO_ERROR);
    // The three bytes "259" written above.
    EXPECT_EQ(status.cbFile, 3u);
    EXPECT_EQ(DosQueryPathInfo(at260.c_str(), FIL_STANDARD, &status, sizeof status),
              ERROR_FILENAME_EXCED_RANGE);
    HFILE hf = NULLHANDLE;
    ULONG action = 0;
    EXPECT_EQ(DosOpen(at260.c_str(), &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READONLY, nullptr),
              ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(DosDelete(at260.c_str()), ERROR_FILENAME_EXCED_RANGE);
    // DosDelete must refuse the path before it touches the file.
    EXPECT_TRUE(fs::exists(at260));
}

TEST(FilesNames, CompareIgnoringAsciiCaseOnly) {
    // The false pairs catch folding by bit 0x20 alone: [ and { (0x5B, 0x7B), @ and ` (0x40, 0x60),
    // _ and 0x7F, and the bytes 0xE4 and 0xC4 differ by just that bit but are no ASCII letters.
    const struct {
        const char *a;
        const char *b;
        bool equal;
    } cases[] = {
        {"abc", "ABC", true},     {"MiXeD.Dll", "mixed.DLL", true}, {"", "", true},
        {"abc", "abcd", false},   {"a[", "A{", false},              {"@", "`", false},
        {"\xe4", "\xc4", false},  {"_", "\x7f", false},             {"Z", "z", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(NamesEqualIgnoringCase(c.a, c.b), c.equal);
        // Swapped arguments must give the same answer.
        EXPECT_EQ(NamesEqualIgnoringCase(c.b, c.a), c.equal);
    }
}

TEST(FilesNames, WildcardsMatchIgnoringCase) {
    // A star may stand for nothing, a question mark needs one character, and the dot is an
    // ordinary character: "*.DLL" takes ".dll" but not "dll". "a*b" on "abab" needs a matcher that
    // goes back to the star, as the first b is not the last character. "*a*a*a*b" offers many ways
    // to split the a's, and each one fails.
    const struct {
        const char *pattern;
        const char *name;
        bool match;
    } cases[] = {
        {"*.DLL", "png.dll", true},    {"*.DLL", "PNG.DLL", true},   {"*.DLL", ".dll", true},
        {"*.DLL", "png.dlls", false},  {"*.DLL", "dll", false},      {"*.DLL", "a.b.dll", true},
        {"?.dll", "a.dll", true},      {"?.dll", "ab.dll", false},   {"?.dll", ".dll", false},
        {"*", "anything", true},       {"*", "", true},              {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},    {"a*b", "abab", true},        {"**x", "x", true},
        {"name", "NAME", true},        {"name", "name2", false},     {"*a*a*a*b", "aaaaaaaaaaaa", false},
        {"\xe4*", "\xc4x", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.name);
        EXPECT_EQ(pxl::os2::files::MatchesWildcard(c.pattern, c.name), c.match);
    }
}

// FIL_QUERYFULLNAME: the components that exist in the case on disk, the rest as written.
TEST_F(FilesPaths, FullNamesKeepTheCaseOnDiskAndTheRestAsWritten) {
    // A missing component is no error here, nor is a name below a file: gamma.txt/Below is
    // answered, where ResolvePath gives ERROR_PATH_NOT_FOUND. From the first missing component on,
    // the text is kept as written, while dot names and a trailing separator are still removed.
    const struct {
        const char *path;
        const char *full;
    } cases[] = {
        {"alpha\\BETA\\gamma.txt", "Alpha/Beta/gamma.TXT"},
        {"alpha/beta/NoSuch/More.txt", "Alpha/Beta/NoSuch/More.txt"},
        {"ALPHA/NoSuch/../beta/./x", "Alpha/Beta/x"},
        {"alpha/beta/gamma.txt/Below", "Alpha/Beta/gamma.TXT/Below"},
        {"Twins\\readME\\", "twins/README"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        char buffer[CCHMAXPATH * 2];
        ASSERT_EQ(DosQueryPathInfo(At(c.path).c_str(), FIL_QUERYFULLNAME, buffer, sizeof buffer),
                  NO_ERROR);
        EXPECT_EQ(std::string(buffer), At(c.full));
    }
}

TEST_F(FilesPaths, AFullNameMustFitWithItsNul) {
    const std::string path = At("alpha/beta/gamma.txt");
    const std::string full = At("Alpha/Beta/gamma.TXT");
    std::vector<char> buffer(full.size() + 16, '#');
    // The size counts the terminating NUL, so a name of n characters needs n + 1 bytes.
    const ULONG fits = static_cast<ULONG>(full.size() + 1);
    for (ULONG size : {ULONG{0}, ULONG{1}, fits - 1}) {
        SCOPED_TRACE(size);
        std::fill(buffer.begin(), buffer.end(), '#');
        EXPECT_EQ(DosQueryPathInfo(path.c_str(), FIL_QUERYFULLNAME, buffer.data(), size),
                  ERROR_BUFFER_OVERFLOW);
        // Looks only at the bytes from `size` on. What a failed call leaves inside the buffer is
        // not laid down.
        EXPECT_TRUE(std::all_of(buffer.begin() + size, buffer.end(), [](char c) { return c == '#'; }));
    }
    std::fill(buffer.begin(), buffer.end(), '#');
    ASSERT_EQ(DosQueryPathInfo(path.c_str(), FIL_QUERYFULLNAME, buffer.data(), fits), NO_ERROR);
    EXPECT_EQ(std::string(buffer.data()), full);
    EXPECT_TRUE(std::all_of(buffer.begin() + fits, buffer.end(), [](char c) { return c == '#'; }));
}

}  // namespace
}  // namespace pxlfiles
