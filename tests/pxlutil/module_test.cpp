// LoadModuleProc over a real shared object built beside the tests.
#include "testsupport.h"

#include <pxl/os2dos.h>
#include <pxl/pxlutil.h>

#include <gtest/gtest.h>

namespace {

// Checks LoadModuleProc through its return code and what it leaves in the caller's handle and
// entry point variables. A zero handle asks for a load from the path, while a non-zero one is
// taken as a module already loaded. Tests that load the fixture give their use back with
// DosFreeModule and then look it up again to see that it is gone, so a use left behind by one test
// would upset the others.
constexpr const char *kFixture = PXLUTIL_FIXTURE_MODULE;

// True while `hmod` names a loaded module.
bool Loaded(HMODULE hmod) {
    // The address found is thrown away; only the return code counts. The lookup also needs the
    // module to export FixtureAnswer, so this helper suits the fixture module alone.
    PFN pfn = nullptr;
    return DosQueryProcAddr(hmod, 0, "FixtureAnswer", &pfn) == NO_ERROR;
}

TEST(PxlUtilLoadModuleProc, LoadsOnceAndReusesTheStoredHandle) {
    HMODULE hmod = 0;
    PFN answer = nullptr;
    ASSERT_EQ(LoadModuleProc(kFixture, &hmod, "FixtureAnswer", &answer), NO_ERROR);
    ASSERT_NE(hmod, 0u);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42u);

    // With a handle stored the path is not used: nothing is loaded a second time.
    const HMODULE first = hmod;
    PFN other = nullptr;
    ASSERT_EQ(LoadModuleProc("no/such/module.dll", &hmod, "FixtureOther", &other), NO_ERROR);
    EXPECT_EQ(hmod, first);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other(), 7u);

    // One use was taken, so one release unloads it.
    ASSERT_EQ(DosFreeModule(hmod), NO_ERROR);
    EXPECT_FALSE(Loaded(hmod));
}

TEST(PxlUtilLoadModuleProc, MissingEntryPointKeepsTheHandleForTheCaller) {
    HMODULE hmod = 0;
    // The pointer starts non-null so that the null check below proves the failed lookup cleared
    // it.
    PFN pfn = reinterpret_cast<PFN>(reinterpret_cast<void (*)()>(&Loaded));
    EXPECT_EQ(LoadModuleProc(kFixture, &hmod, "NoSuchEntryPoint", &pfn), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(pfn, nullptr);
    // The load itself succeeded, so the caller now owns one use and must free it despite the error
    // code.
    ASSERT_NE(hmod, 0u);
    EXPECT_TRUE(Loaded(hmod));
    EXPECT_EQ(DosFreeModule(hmod), NO_ERROR);
    EXPECT_FALSE(Loaded(hmod));
}

TEST(PxlUtilLoadModuleProc, LoadFailuresStoreNoHandle) {
    pxltest::TempDir dir;
    pxltest::WriteFile(dir / "text.dll", "this is no shared object");
    struct Case {
        const char *what;
        std::string path;
        APIRET rc;
    };
    // An empty path counts as a missing file, whereas a null one is a bad argument. The last path
    // has 260 characters, one more than fits in CCHMAXPATH with its NUL.
    const Case cases[] = {
        {"missing file", (dir / "missing.dll").string(), ERROR_FILE_NOT_FOUND},
        {"missing folder", (dir / "nope" / "x.dll").string(), ERROR_PATH_NOT_FOUND},
        {"not a module", (dir / "text.dll").string(), ERROR_BAD_EXE_FORMAT},
        {"empty path", "", ERROR_FILE_NOT_FOUND},
        {"path too long", std::string(CCHMAXPATH, 'a'), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HMODULE hmod = 0;
        PFN pfn = nullptr;
        EXPECT_EQ(LoadModuleProc(c.path.c_str(), &hmod, "FixtureAnswer", &pfn), c.rc);
        EXPECT_EQ(hmod, 0u);
        EXPECT_EQ(pfn, nullptr);
    }
}

TEST(PxlUtilLoadModuleProc, StoredHandleThatIsNotLoadedFails) {
    // Any non-zero value counts as stored, so the valid path is not tried as a fallback and the
    // variable keeps its value.
    HMODULE hmod = 0xDEAD;
    PFN pfn = nullptr;
    EXPECT_EQ(LoadModuleProc(kFixture, &hmod, "FixtureAnswer", &pfn), ERROR_INVALID_HANDLE);
    EXPECT_EQ(hmod, 0xDEADu);
    EXPECT_EQ(pfn, nullptr);
}

TEST(PxlUtilLoadModuleProc, NullArgumentsGiveInvalidParameter) {
    HMODULE hmod = 0;
    PFN pfn = nullptr;
    EXPECT_EQ(LoadModuleProc(nullptr, &hmod, "FixtureAnswer", &pfn), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(LoadModuleProc(kFixture, nullptr, "FixtureAnswer", &pfn), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(LoadModuleProc(kFixture, &hmod, nullptr, &pfn), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(LoadModuleProc(kFixture, &hmod, "FixtureAnswer", nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(hmod, 0u) << "nothing was loaded";
}

}  // namespace
