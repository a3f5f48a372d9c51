// pxl-smoke, run as `make demo` runs it: in its own process with a throw-away profile.
#include "testsupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Named by the build: the test environment's PXL_BINARY_DIR does not reach every test.
std::filesystem::path SmokeTool() { return PXL_SMOKE_TOOL; }

TEST(PxlUtilSmokeTool, EveryStepWorksInAFreshFolder) {
    pxltest::TempDir dir;
    const auto profile = dir / "profile.db";
    std::string out;
    const int status = pxltest::RunChild({SmokeTool().string(), dir.str()},
                                         {"USER_INI=" + profile.string()}, &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    // It worked on the throw-away profile and in the folder it was given.
    EXPECT_TRUE(std::filesystem::exists(profile)) << out;
    EXPECT_TRUE(std::filesystem::exists(dir / "Smoke" / "Copy.txt")) << out;
}

TEST(PxlUtilSmokeTool, FailingStepsGiveAFailingStatus) {
    pxltest::TempDir dir;
    std::string out;
    // A folder that does not exist: the file steps cannot work.
    const int status = pxltest::RunChild({SmokeTool().string(), (dir / "missing").string()},
                                         {"USER_INI=" + (dir / "profile.db").string()}, &out);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("FAIL"), std::string::npos) << out;
    EXPECT_EQ(pxltest::RunChild({SmokeTool().string()}), 2) << "no folder given";
    // Without a throw-away profile it leaves the user's profile alone.
    pxltest::ScopedEnv noProfile("USER_INI", std::nullopt);
    pxltest::ScopedEnv home("HOME", dir.str());
    pxltest::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(pxltest::RunChild({SmokeTool().string(), dir.str()}), 2);
    EXPECT_FALSE(std::filesystem::exists(dir / ".config")) << "no default profile was made";
    EXPECT_FALSE(std::filesystem::exists(dir / "Smoke"));
}

}  // namespace
