// AssertFile and GetFileName.
#include "gsi_test_util.h"
#include "testsupport.h"

#include <pxl/pxlutil.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

using pxlutiltest::ScopedCwd;

// Exercises AssertFile on a real directory tree and GetFileName on plain strings. Before each
// AssertFile test the fixture builds a small tree with mixed-case names and records the canonical
// folder, which prefixes the expected full paths. Flag 1 asks for a file and flag 0 for a
// directory; given a buffer, flag 0 also writes the resolved path. Tests with relative paths
// switch the current directory of the whole process through ScopedCwd, so they must not share a
// process with other threads that depend on it.
class PxlUtilAssertFile : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "Data" / "Sub");
        pxltest::WriteFile(dir_ / "Data" / "Image.BMP", "BM");
        // This must follow the creation of the tree, since canonical fails on a path that does not
        // exist. It also resolves links, so the prefix holds even if the temporary folder is
        // reached through one.
        root_ = fs::canonical(dir_.path()).string();
    }
    pxltest::TempDir dir_;
    std::string root_;  // the temporary folder as the disk spells it
};

TEST_F(PxlUtilAssertFile, TellsFilesFromDirectoriesAndResolvesDirectories) {
    ScopedCwd cwd(dir_.path());
    struct Case {
        const char *path;
        ULONG asFile;         // flag 1
        ULONG asDirectory;    // flag 0
        const char *full;     // what flag 0 writes after root_, when it is non-zero
    };
    // Case and separator style do not matter, and the result has the spelling on disk. Separators
    // at the end are dropped for a directory but make a file's path match nothing. "Data\Sub\..\."
    // enters Sub, steps back to Data and stays there, giving "/Data".
    const Case cases[] = {
        {"Data/Image.BMP", 1, 0, nullptr},
        {"data\\image.bmp", 1, 0, nullptr},
        {"Data", 0, 1, "/Data"},
        {"DATA", 0, 1, "/Data"},
        {"data\\sub", 0, 1, "/Data/Sub"},
        {"data\\", 0, 1, "/Data"},
        {"data/sub//", 0, 1, "/Data/Sub"},
        {"Data\\Sub\\..\\.", 0, 1, "/Data"},
        {".", 0, 1, ""},
        {"Data/Image.BMP/", 0, 0, nullptr},
        {"Data\\Image.BMP\\", 0, 0, nullptr},
        {"missing", 0, 0, nullptr},
        {"Data/missing", 0, 0, nullptr},
        {"", 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(AssertFile(c.path, nullptr, 0, 1) != 0, c.asFile != 0);
        EXPECT_EQ(AssertFile(c.path, nullptr, 0, 0) != 0, c.asDirectory != 0);
        char buf[CCHMAXPATH];
        // The fill holds no NUL, so the one that ends the string read below has to come from the
        // call.
        std::memset(buf, 'x', sizeof buf);
        const ULONG found = AssertFile(c.path, buf, sizeof buf, 0);
        EXPECT_EQ(found != 0, c.asDirectory != 0);
        if (found) {
            EXPECT_EQ(std::string(buf), root_ + c.full);
        }
    }
}

TEST_F(PxlUtilAssertFile, RootIsTheOnlyFullPathWithASeparatorAtTheEnd) {
    // Either separator, or a mixed run of them, collapses to the single "/".
    for (const char *path : {"/", "\\", "//", "\\/\\"}) {
        SCOPED_TRACE(path);
        char buf[CCHMAXPATH] = "junk";
        EXPECT_NE(AssertFile(path, buf, sizeof buf, 0), 0u);
        EXPECT_STREQ(buf, "/");
        EXPECT_EQ(AssertFile(path, nullptr, 0, 1), 0u);
    }
}

TEST_F(PxlUtilAssertFile, FullPathMustFitWithItsNul) {
    // The expected length is that of the disk spelling, while the path asked for differs from it
    // in case only.
    const std::string full = root_ + "/Data/Sub";
    const std::string path = (dir_ / "data" / "SUB").string();
    struct Case {
        size_t size;
        bool fits;
    };
    // For a full path of 30 characters, 31 bytes fit and 30 do not. One byte has room for the NUL
    // alone, and with size 0 not even that may be written.
    for (const Case c : {Case{full.size() + 1, true}, Case{full.size(), false},
                         Case{1, false}, Case{0, false}}) {
        SCOPED_TRACE(c.size);
        // The buffer sits inside a larger block: nothing may be written past its size.
        std::string block(full.size() + 32, '#');
        const ULONG found = AssertFile(path.c_str(), block.data(), static_cast<ULONG>(c.size), 0);
        EXPECT_EQ(found != 0, c.fits);
        if (c.fits) {
            EXPECT_EQ(std::string(block.c_str()), full);
        } else if (c.size > 0) {
            EXPECT_EQ(block[0], '\0') << "no partial path is left behind";
        }
        EXPECT_EQ(block.substr(c.size), std::string(block.size() - c.size, '#'));
    }
}

TEST_F(PxlUtilAssertFile, PathLengthsAtAndPastTheLimit) {
    // A 259-character relative path to a directory, and the same with one more character.
    const std::string a(120, 'a'), b(120, 'b');
    // The lengths add up as 120 + 1 + 120 + 1 + 17 = 259, with each part short enough to be a
    // legal file name.
    const std::string rel259 = a + "/" + b + "/" + std::string(17, 'c');
    ASSERT_EQ(rel259.size(), 259u);
    fs::create_directories(dir_ / rel259);
    // This file gives the "/f" case below a real target, so its refusal comes from the length and
    // not from a missing file.
    pxltest::WriteFile(dir_ / (rel259 + "/f"), "");
    ScopedCwd cwd(dir_.path());

    EXPECT_NE(AssertFile(rel259.c_str(), nullptr, 0, 0), 0u);
    EXPECT_EQ(AssertFile(rel259.c_str(), nullptr, 0, 1), 0u);
    // Its full path is longer than 259 characters: it does not fit the usual 260 bytes...
    const std::string full = root_ + "/" + rel259;
    char buf[CCHMAXPATH];
    EXPECT_EQ(AssertFile(rel259.c_str(), buf, sizeof buf, 0), 0u);
    // ...but does fit a larger buffer.
    std::string big(1024, '\0');
    ASSERT_NE(AssertFile(rel259.c_str(), big.data(), static_cast<ULONG>(big.size()), 0), 0u);
    EXPECT_EQ(std::string(big.c_str()), full);

    // 260 characters or more are refused, even when they only add separators.
    for (const std::string &longer : {rel259 + "/", rel259 + "\\\\", rel259 + "/f",
                                      std::string(300, 'a')}) {
        // The lengths are 260, 261, 261 and 300. The first three name things that exist, so only
        // the limit can reject them.
        SCOPED_TRACE(longer.size());
        EXPECT_EQ(AssertFile(longer.c_str(), nullptr, 0, 0), 0u);
        EXPECT_EQ(AssertFile(longer.c_str(), nullptr, 0, 1), 0u);
    }
}

TEST(PxlUtilAssertFileArguments, NullPathIsNeverFound) {
    // Unlike a buffer that is too small, which gets an empty string, a null path leaves the buffer
    // as it was.
    char buf[CCHMAXPATH] = "untouched";
    EXPECT_EQ(AssertFile(nullptr, nullptr, 0, 0), 0u);
    EXPECT_EQ(AssertFile(nullptr, nullptr, 0, 1), 0u);
    EXPECT_EQ(AssertFile(nullptr, buf, sizeof buf, 0), 0u);
    EXPECT_STREQ(buf, "untouched");
}

TEST(PxlUtilGetFileName, PointsAfterTheLastSeparator) {
    struct Case {
        const char *path;
        size_t offset;  // of the file name inside path
    };
    // A colon separates as well as both slashes: in "a/b\c:d" the last separator is the colon at
    // 5, so the name starts at 6. A path that ends in a separator yields a pointer to its NUL, not
    // null, and ".." gets no special treatment.
    const Case cases[] = {
        {"picture.bmp", 0},
        {"dir\\picture.bmp", 4},
        {"dir/picture.bmp", 4},
        {"C:picture.bmp", 2},
        {"C:\\dir\\sub/picture.bmp", 11},
        {"a/b\\c:d", 6},
        {"dir/", 4},
        {"dir\\", 4},
        {"/", 1},
        {"", 0},
        {"..", 0},
        {"name.with.dots", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // A writable copy: the result is a pointer into it, usable to change the name in place.
        std::string path = c.path;
        PSZ name = GetFileName(path.c_str(), 0, 0);
        ASSERT_NE(name, nullptr);
        // Subtracting is valid only because the result points into this same string; a pointer to
        // a copy would make the offset meaningless.
        EXPECT_EQ(name - path.data(), static_cast<ptrdiff_t>(c.offset));
        EXPECT_STREQ(name, c.path + c.offset);
    }
    EXPECT_EQ(GetFileName(nullptr, 0, 0), nullptr);
}

}  // namespace
