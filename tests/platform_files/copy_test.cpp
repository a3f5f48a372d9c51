// DosCopy over real files: into folders, replacing, refusing, onto itself, keeping modes.

#include "files_fixture.h"

#include <fcntl.h>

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
        {"src/folder.dll", "dest/x.dll", 0, ERROR_ACCESS_DENIED},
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

TEST_F(FilesCopy, KeepsTheModeBits) {
    const mode_t modes[] = {0755, 0640, 0444, 0600};
    Dir("out");
    for (mode_t mode : modes) {
        SCOPED_TRACE(mode);
        const std::string name = "m" + std::to_string(mode);
        File(name, "data");
        ASSERT_EQ(chmod(At(name).c_str(), mode), 0);
        ASSERT_EQ(Copy(name, "out", 0), NO_ERROR);
        EXPECT_EQ(Mode("out/" + name), mode);
        // Replacing takes the new source's mode, not the old target's.
        const std::string other = name + ".other";
        File(other, "other");
        ASSERT_EQ(chmod(At(other).c_str(), 0700), 0);
        ASSERT_EQ(Copy(other, "out/" + name, DCPY_EXISTING), NO_ERROR);
        EXPECT_EQ(Mode("out/" + name), 0700u);
        EXPECT_EQ(Read("out/" + name), "other");
    }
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
