// The library's calls into PxlUtil for files and directories, over a real folder.
#include "registry_testing.h"
#include "util/pxlutil_calls.h"

#include <filesystem>

namespace {

// Checks the file, directory and file name helpers against a real temporary folder, where names in
// another case must still match and a path that is no directory must give an empty result.
TEST(RegistryPxlUtilCalls, FilesAndDirectories) {
    pxltest::TempDir dir;
    std::filesystem::create_directory(dir / "Sub");
    pxltest::WriteFile(dir / "Sub" / "Lib.dll", "x");
    // The temporary folder may itself lie behind a symbolic link, so the expected path is resolved
    // too.
    const std::string canonical = std::filesystem::canonical(dir / "Sub").string();
    struct Case {
        std::string path;
        bool file;
        std::string directory;  // the resolved directory, "" when it is none
    } cases[] = {
        {(dir / "Sub" / "Lib.dll").string(), true, ""},
        {(dir / "SUB" / "LIB.DLL").string(), true, ""},  // names match ignoring case
        {(dir / "Sub").string(), false, canonical},
        {(dir / "sub").string(), false, canonical},
        {(dir / "absent").string(), false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(pxl::util::FileExists(c.path.c_str()), c.file);
        char full[CCHMAXPATH];
        // Filled so that an empty string afterwards proves that a failed call stored the
        // terminator itself.
        std::memset(full, 'x', sizeof full);
        EXPECT_EQ(pxl::util::ResolveDirectory(c.path.c_str(), full), !c.directory.empty());
        EXPECT_EQ(std::string(full), c.directory);
    }
}

// Both kinds of slash end the folder part. A path ending in one gives the empty string at its NUL,
// so the upper bound allows equality.
TEST(RegistryPxlUtilCalls, FileNamePartPointsIntoThePath) {
    const char *paths[] = {"C:\\PXL\\LIB.DLL", "dir/sub/lib.dll", "LIB.DLL", "dir/"};
    const char *names[] = {"LIB.DLL", "lib.dll", "LIB.DLL", ""};
    for (int i = 0; i < 4; ++i) {
        const char *name = pxl::util::FileNamePart(paths[i]);
        EXPECT_STREQ(name, names[i]);
        EXPECT_GE(name, paths[i]);
        EXPECT_LE(name, paths[i] + std::strlen(paths[i]));
    }
}

}  // namespace
