// DosCopy over real files: into folders, replacing, refusing, onto itself, modes from the umask,
// what killed copies left behind.

#include "files_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

namespace pxlfiles {
namespace {

class FilesCopy : public FilesTest {
protected:
    APIRET Copy(const std::string &from, const std::string &to, ULONG options) {
        return DosCopy(At(from).c_str(), At(to).c_str(), options);
    }
};

TEST_F(FilesCopy, IntoAFolderUnderTheSourcesNameOnDisk) {
    File("src/Png.Dll", "png bytes");
    Dir("Handlers");
    // The source written in another case still arrives under its name as it is on disk.
    for (const char *target : {"handlers", "HANDLERS\\", "handlers/."}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(Copy("SRC\\PNG.DLL", target, DCPY_EXISTING), NO_ERROR);
        EXPECT_EQ(List("Handlers"), std::vector<std::string>{"Png.Dll"});
        EXPECT_EQ(Read("Handlers/Png.Dll"), "png bytes");
    }
}

TEST_F(FilesCopy, ReplacesOnlyWhenAsked) {
    const struct {
        const char *what;
        bool folder;   // the target is the folder, not the file
        const char *existing;  // the name already in the folder
        ULONG options;
        APIRET rc;
        const char *content;   // of the existing name afterwards
    } cases[] = {
        {"file, replace", false, "lib.dll", DCPY_EXISTING, NO_ERROR, "new"},
        {"file, keep", false, "lib.dll", 0, ERROR_FILE_EXISTS, "old"},
        {"folder, replace", true, "lib.dll", DCPY_EXISTING, NO_ERROR, "new"},
        {"folder, keep", true, "lib.dll", 0, ERROR_FILE_EXISTS, "old"},
        // A file of the same name in other case is the target: replaced, never duplicated.
        {"other case, replace", false, "LIB.DLL", DCPY_EXISTING, NO_ERROR, "new"},
        {"other case, keep", false, "LIB.DLL", 0, ERROR_FILE_EXISTS, "old"},
        {"other case in folder, replace", true, "Lib.Dll", DCPY_EXISTING, NO_ERROR, "new"},
        {"other case in folder, keep", true, "Lib.Dll", 0, ERROR_FILE_EXISTS, "old"},
    };
    File("new/lib.dll", "new");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = std::string("to ") + c.what;
        File(dir + "/" + c.existing, "old");
        const std::string target = c.folder ? dir : dir + "/lib.dll";
        ASSERT_EQ(Copy("new/lib.dll", target, c.options), c.rc);
        EXPECT_EQ(List(dir), std::vector<std::string>{c.existing});
        EXPECT_EQ(Read(dir + "/" + c.existing), c.content);
    }
}

TEST_F(FilesCopy, OntoItselfSucceedsAndChangesNothing) {
    File("Lib/Self.dll", "keep me");
    fs::create_hard_link(At("Lib/Self.dll"), At("Lib/Link.dll"));
    const struct {
        const char *target;
        ULONG options;
    } cases[] = {
        {"Lib/Self.dll", 0},         {"Lib/Self.dll", DCPY_EXISTING}, {"LIB/SELF.DLL", 0},
        {"lib", DCPY_EXISTING},      {"lib\\", 0},                    {"Lib/Link.dll", 0},
    };
    fs::file_time_type before = fs::last_write_time(At("Lib/Self.dll"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        ASSERT_EQ(Copy("lib/self.dll", c.target, c.options), NO_ERROR);
        EXPECT_EQ(Read("Lib/Self.dll"), "keep me");
        EXPECT_EQ(fs::last_write_time(At("Lib/Self.dll")), before);
        EXPECT_EQ(List("Lib"), (std::vector<std::string>{"Link.dll", "Self.dll"}));
    }
}

TEST_F(FilesCopy, FailuresGiveTheirCodesAndLeaveNothingBehind) {
    File("src/lib.dll", "bytes");
    Dir("src/folder.dll");
    Dir("dest");
    Dir("dest/lib.dll");  // a folder where the file would go
    const struct {
        const char *from;
        const char *to;
        ULONG options;
        APIRET rc;
    } cases[] = {
        {"src/missing.dll", "dest/x.dll", 0, ERROR_FILE_NOT_FOUND},
        {"nosuch/lib.dll", "dest/x.dll", 0, ERROR_PATH_NOT_FOUND},
        {"src/lib.dll", "nosuch/x.dll", 0, ERROR_PATH_NOT_FOUND},
        {"src/lib.dll", "nosuch\\", 0, ERROR_PATH_NOT_FOUND},
        {"src/lib.dll", "dest/nosuch/", DCPY_EXISTING, ERROR_PATH_NOT_FOUND},
        {"src/lib.dll", "src/lib.dll/x", 0, ERROR_PATH_NOT_FOUND},
        {"src/folder.dll", "dest/x.dll", 0, ERROR_DIRECTORY},
        {"src/lib.dll", "dest", DCPY_EXISTING, ERROR_ACCESS_DENIED},
        {"src/lib.dll", "dest/y.dll", 0x0002, ERROR_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(Copy(c.from, c.to, c.options), c.rc);
    }
    EXPECT_EQ(List("dest"), std::vector<std::string>{"lib.dll"});
    EXPECT_TRUE(fs::is_directory(At("dest/lib.dll")));
    EXPECT_EQ(List("src"), (std::vector<std::string>{"folder.dll", "lib.dll"}));
    EXPECT_EQ(List(), (std::vector<std::string>{"dest", "src"}));
}

// Sets the process's umask for the object's life.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
    ~ScopedUmask() { umask(old_); }
    ScopedUmask(const ScopedUmask &) = delete;
    ScopedUmask &operator=(const ScopedUmask &) = delete;

private:
    mode_t old_;
};

// The copy's mode is 0777 (a source anyone may execute) or 0666 less the umask, whatever the
// source's bits: a world-writable source gives no world-writable copy under umask 077.
TEST_F(FilesCopy, ModesComeFromTheUmaskNotTheSource) {
    const struct {
        mode_t source;
        mode_t mask;
        mode_t copy;
    } cases[] = {
        {0777, 077, 0700}, {0777, 022, 0755}, {0755, 077, 0700}, {0700, 022, 0755},
        {0666, 077, 0600}, {0666, 022, 0644}, {0644, 077, 0600}, {0600, 022, 0644},
        {0444, 022, 0644}, {04755, 022, 0755}, {0711, 0, 0777},
    };
    Dir("out");
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.source) + " under " + std::to_string(c.mask));
        const std::string name = "m" + std::to_string(n++);
        File(name, "data");
        ASSERT_EQ(chmod(At(name).c_str(), c.source), 0);
        const ScopedUmask mask(c.mask);
        ASSERT_EQ(Copy(name, "out", 0), NO_ERROR);
        EXPECT_EQ(Mode("out/" + name), c.copy);
        // Replacing gives the same: neither the old target's bits nor the source's stay.
        ASSERT_EQ(chmod(At("out/" + name).c_str(), 0777), 0);
        ASSERT_EQ(Copy(name, "out/" + name, DCPY_EXISTING), NO_ERROR);
        EXPECT_EQ(Mode("out/" + name), c.copy);
        EXPECT_EQ(Read("out/" + name), "data");
    }
}

// A copy killed before its rename leaves ".pxlcopy-" and six letters or digits. The next copy
// into that directory removes such files of this user when they are older than an hour; a
// younger one may be a copy still running, and other names, links and folders stay.
TEST_F(FilesCopy, NextCopyRemovesWhatKilledCopiesLeft) {
    File("lib.dll", "library");
    Dir("dest");
    const struct {
        const char *name;
        bool old;
        bool removed;
    } planted[] = {
        {".pxlcopy-Ab12Cd", true, true},  {".pxlcopy-zzzzzz", true, true},
        {".pxlcopy-Ab12Ce", false, false}, {".pxlcopy-Ab12C", true, false},
        {".pxlcopy-Ab12Cde", true, false}, {".pxlcopy-Ab-2Cd", true, false},
        {"pxlcopy-Ab12Cd", true, false},   {"keep.dll", true, false},
    };
    const std::time_t twoHoursAgo = std::time(nullptr) - 2 * 60 * 60;
    for (const auto &p : planted) {
        File(std::string("dest/") + p.name, "stray");
        if (p.old) {
            const struct timespec times[2] = {{twoHoursAgo, 0}, {twoHoursAgo, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, At(std::string("dest/") + p.name).c_str(), times, 0), 0);
        }
    }
    // An old link and an old folder of that name are not files of a copy.
    fs::create_symlink(At("lib.dll"), At("dest/.pxlcopy-LiNk00"));
    Dir("dest/.pxlcopy-DiR000");
    const struct timespec times[2] = {{twoHoursAgo, 0}, {twoHoursAgo, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, At("dest/.pxlcopy-LiNk00").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, At("dest/.pxlcopy-DiR000").c_str(), times, 0), 0);

    ASSERT_EQ(Copy("lib.dll", "dest", 0), NO_ERROR);
    for (const auto &p : planted) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(fs::exists(At(std::string("dest/") + p.name)), !p.removed);
    }
    EXPECT_TRUE(fs::is_symlink(At("dest/.pxlcopy-LiNk00")));
    EXPECT_TRUE(fs::is_directory(At("dest/.pxlcopy-DiR000")));
    EXPECT_EQ(Read("dest/lib.dll"), "library");
    EXPECT_EQ(Read("lib.dll"), "library");
}

// The copy replaces the file by renaming: whoever had the old one open keeps reading it whole.
TEST_F(FilesCopy, AReaderOfTheOldFileKeepsItWhole) {
    const std::string oldBytes(100000, 'o');
    File("old/lib.dll", oldBytes);
    File("new/lib.dll", std::string(50, 'n'));
    const int fd = open(At("old/lib.dll").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(Copy("new/lib.dll", "old", DCPY_EXISTING), NO_ERROR);
    std::string seen(oldBytes.size() + 1, '\0');
    const ssize_t n = pread(fd, seen.data(), seen.size(), 0);
    close(fd);
    ASSERT_EQ(n, static_cast<ssize_t>(oldBytes.size()));
    seen.resize(static_cast<size_t>(n));
    EXPECT_EQ(seen, oldBytes);
    EXPECT_EQ(Read("old/lib.dll"), std::string(50, 'n'));
    EXPECT_EQ(List("old"), std::vector<std::string>{"lib.dll"});
}

TEST_F(FilesCopy, CopiesLargeAndEmptyFilesExactly) {
    std::string large;
    for (int i = 0; i < 300000; ++i) large += static_cast<char>(i * 7 + i / 256);
    File("large.bin", large);
    File("empty.bin", "");
    ASSERT_EQ(Copy("large.bin", "large.copy", 0), NO_ERROR);
    ASSERT_EQ(Copy("empty.bin", "empty.copy", 0), NO_ERROR);
    EXPECT_EQ(Read("large.copy"), large);
    EXPECT_TRUE(fs::exists(At("empty.copy")));
    EXPECT_EQ(Read("empty.copy"), "");
}

}  // namespace
}  // namespace pxlfiles
