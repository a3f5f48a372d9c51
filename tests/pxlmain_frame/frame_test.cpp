// Attach and detach of libpxlmain.so: LibInitTerm over the core objects, the real shared object
// loaded and unloaded in a child process, and what the shared object exports.
#include "registry/handler_list.h"
#include "registry_testing.h"

#include <pxl/pxlmain.h>
#include <pxlfaults.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>

using namespace registry_testing;
using pxl::registry::ProcessHandlerList;

namespace {

// These tests share the process-wide handler list: LibInitTerm called directly fills or empties it
// in the test process. The tests that start the probe leave that list alone, because there the
// attach runs in the child.
class FrameAttach : public ProfileTest {
protected:
    // This runs even when a failed assertion ended the test early, so a list left attached does
    // not reach the next test.
    void TearDown() override { pxl::registry::FreeHandlerList(); }

    // Two handlers of A, then three of B, which makes the 5 the tests count. It is static so that
    // the lambdas in the case table below can call it without a fixture object. A failed ASSERT
    // leaves only this helper, not the test that called it.
    static void RegisterAAndB() {
        ASSERT_EQ(pxl::registry::RegisterLibrary("A.DLL", Records("a", 2)), NO_ERROR);
        ASSERT_EQ(pxl::registry::RegisterLibrary("B.DLL", Records("b", 3)), NO_ERROR);
    }
};

// ---- LibInitTerm in this process --------------------------------------------------------

TEST_F(FrameAttach, FlagZeroAttachesAnyOtherFlagDetaches) {
    RegisterAAndB();
    // Each detach follows an attach, so there is always a list to free, and each later attach
    // shows that the list can be built again after a detach.
    struct Case {
        ULONG flag;
        USHORT count;  // handler count afterwards
    } cases[] = {{0, 5}, {1, 0}, {0, 5}, {2, 0}, {0, 5}, {0xFFFFFFFFu, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flag);
        EXPECT_EQ(LibInitTerm(0x1234, c.flag), 1u);
        EXPECT_EQ(ProcessHandlerList().count(), c.count);
        // The head and the name buffer are checked besides the count, so a detach that only reset
        // the count would fail here.
        EXPECT_EQ(ProcessHandlerList().head() != nullptr, c.count != 0);
        EXPECT_EQ(ProcessHandlerList().libraryNames().buffer != nullptr, c.count != 0);
    }
}

TEST_F(FrameAttach, AttachSucceedsWithAListReadInPart) {
    RegisterAAndB();
    Delete("PXL110_FLAVORS", "A.DLL.1");
    EXPECT_EQ(LibInitTerm(0, 0), 1u);
    // A's first handler stays, without its flavor keys, and A's second is not read; B's three are
    // unaffected, hence 1 + 3 = 4. The child test below shows the same list entry by entry.
    EXPECT_EQ(ProcessHandlerList().count(), 4);
    EXPECT_EQ(LibInitTerm(0, 1), 1u);
}

TEST_F(FrameAttach, ARuntimeThatDoesNotStartFailsAttachBeforeTheProfileIsRead) {
    RegisterAAndB();
    struct Case {
        ULONG failingStart;  // the start the runtime-start fault falls on; 0: none
        // With 1 the first start fails and attach returns 0. With 2 the fault waits for a second
        // start, which a single attach does not reach, so attach returns 1 with all 5 handlers.
        ULONG attach;
    } cases[] = {{1, 0}, {0, 1}, {2, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failingStart);
        PxlTestArmFault(PXL_FAULT_RUNTIME_START, c.failingStart, PXL_FAULT_FAIL);
        EXPECT_EQ(LibInitTerm(0, 0), c.attach);
        EXPECT_EQ(ProcessHandlerList().count(), c.attach ? 5 : 0);
        EXPECT_EQ(LibInitTerm(0, 1), 1u);  // detach never fails, attached or not
        EXPECT_EQ(ProcessHandlerList().head(), nullptr);
        // Disarms the fault: in the last case it has not struck yet and would otherwise fall on a
        // later start in this process.
        PxlTestArmFault(PXL_FAULT_RUNTIME_START, 0, PXL_FAULT_FAIL);
    }
}

// ---- The shared object in a child process -----------------------------------------------

struct ProbeResult {
    int exitCode = -1;
    std::map<std::string, std::string> values;  // the probe's name=value lines
    std::vector<std::string> trace;             // the attach trace, line by line
};

// `libraries`: handler libraries the probe registers and loads before it unloads the library.
ProbeResult RunProbe(const pxltest::TempDir &dir, const std::vector<std::string> &env,
                     const std::vector<std::string> &libraries = {}) {
    ProbeResult r;
    const auto trace = dir / "attach.trace";
    // Without this, a trace left in the folder would pass for this run's if the child wrote none.
    std::remove(trace.c_str());
    pxltest::ScopedEnv traceEnv("PXL_TEST_ATTACH_TRACE", trace.string());
    std::string out;
    // The order is the one the probe expects: platform library, library under test, profile. The
    // profile path must match the USER_INI the caller set, or the probe would watch a file the
    // attach does not open.
    std::vector<std::string> argv = {PXL_ATTACH_PROBE, PXL_UTIL_LIBRARY, PXL_MAIN_LIBRARY,
                                     (dir / "user.ini.db").string()};
    argv.insert(argv.end(), libraries.begin(), libraries.end());
    r.exitCode = pxltest::RunChild(argv, env, &out);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        // Splits at the first '=', so a value may hold further ones; lines without any are
        // dropped.
        if (eq != std::string::npos) r.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    std::istringstream traced(pxltest::ReadFile(trace));
    for (std::string line; std::getline(traced, line);) r.trace.push_back(line);
    return r;
}

TEST_F(FrameAttach, LoadingAndUnloadingTheLibraryAttachesAndDetachesTheProcess) {
    // The list runs from the last registered handler to the first: B's third is entry 5, B's first
    // is entry 3 and A's first is entry 1.
    const std::vector<std::string> aAndB = {
        "attach 1 count=5 keys=1",         "entry 5 3 3 30 2 B.DLL|b 3|B3",
        "entry 4 2 2 20 2 B.DLL|b 2|B2",   "entry 3 1 1 10 2 B.DLL|b 1|B1",
        "entry 2 2 2 20 2 A.DLL|a 2|A2",   "entry 1 1 1 10 2 A.DLL|a 1|A1",
        "detach count=5 modules=0"};
    struct Case {
        const char *what;
        std::function<void()> setup;
        std::vector<std::string> env;
        bool profileOpened;
        std::vector<std::string> trace;
    } cases[] = {
        {"a registry of A and B", [] { RegisterAAndB(); }, {}, true, aAndB},
        {"the runtime does not start",
         [] { RegisterAAndB(); },
         {"PXL_TEST_FAULTS=runtime-start=1"},
         false,
         {"attach 0 count=0 keys=0", "detach count=0 modules=0"}},
        {"no PXL110_DLLS",
         [] { PutString("OTHER_APP", "KEY", "value"); },
         {},
         true,
         {"attach 1 count=0 keys=0", "detach count=0 modules=0"}},
        {"A's first flavor text missing",
         [] { RegisterAAndB(); Delete("PXL110_FLAVORS", "A.DLL.1"); },
         {},
         true,
         {"attach 1 count=4 keys=1", "entry 4 3 3 30 2 B.DLL|b 3|B3",
          "entry 3 2 2 20 2 B.DLL|b 2|B2", "entry 2 1 1 10 2 B.DLL|b 1|B1",
          "entry 1 1 1 10 0 A.DLL|a 1|A1", "detach count=4 modules=0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pxltest::TempDir dir;
        pxltest::ScopedEnv ini("USER_INI", (dir / "user.ini.db").string());
        // Runs only after USER_INI points into this case's folder, so that the records land in the
        // profile handed to the probe.
        c.setup();
        ProbeResult r = RunProbe(dir, c.env);
        // Exit code 0 means the probe got as far as printing profile_opens; without that value the
        // std::stoi below would throw on an empty string.
        ASSERT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.values["platform"], "1");
        EXPECT_EQ(r.values["watch"], "1");
        EXPECT_EQ(r.values["dlopen"], "1");  // the loader cannot refuse the library here
        EXPECT_EQ(r.values["libinitterm"], "1");
        EXPECT_EQ(r.values["dlclose"], "0");
        EXPECT_EQ(r.values["trace_detached"], "1");
        // A probe that could not watch reports -1, which would count as not opened; the watch
        // check above rules that out.
        EXPECT_EQ(std::stoi(r.values["profile_opens"]) > 0, c.profileOpened)
            << r.values["profile_opens"];
        EXPECT_EQ(r.trace, c.trace);
    }
}

// Unloading the library frees the handler list, and with it every handler library that its
// handlers loaded: none stays mapped. Test handler variants and the format handlers of this
// build, each registered and then loaded by a call addressed to each of its handlers.
TEST_F(FrameAttach, UnloadingTheLibraryUnmapsEveryHandlerLibraryItsHandlersLoaded) {
    std::vector<std::string> libraries;
    for (const char *variant : {"th_one", "th_four"})
        libraries.push_back((std::filesystem::path(PXL_TEST_HANDLER_DIR) / (std::string(variant) + ".dll")).string());
    for (const char *format : {"bmp", "png", "jpeg", "gif", "tiff", "webp"}) {
        const auto dll = std::filesystem::path(PXL_HANDLER_DIR) / ("pxl" + std::string(format) + ".dll");
        // Formats this build did not produce are skipped, so the expected number comes from the
        // size of the list, not from a constant.
        if (std::filesystem::exists(dll)) libraries.push_back(dll.string());
    }
    pxltest::TempDir dir;
    pxltest::ScopedEnv ini("USER_INI", (dir / "user.ini.db").string());
    // The profile starts without handlers; the probe registers them itself after the attach, so
    // the list freed at unload is one that grew while the library was in use.
    const ProbeResult r = RunProbe(dir, {}, libraries);
    ASSERT_EQ(r.exitCode, 0);
    const std::string n = std::to_string(libraries.size());
    EXPECT_EQ(r.values.at("installed"), n);
    // At least one handler per library; a library that registers several raises the number above
    // n.
    EXPECT_GE(std::stoi(r.values.at("handlers")), static_cast<int>(libraries.size()));
    // Gives the zero below its meaning: libraries that were never mapped would also count as 0
    // after the unload.
    EXPECT_EQ(r.values.at("mapped_before"), n) << "every library loaded by its handlers";
    EXPECT_EQ(r.values.at("dlclose"), "0");
    EXPECT_EQ(r.values.at("trace_detached"), "1");
    EXPECT_EQ(r.values.at("mapped_after"), "0") << "handler libraries left mapped after the unload";
}

// ---- Exports ----------------------------------------------------------------------------

TEST(FrameExports, OnlyTheLibrarysExportsAreVisible) {
    const std::set<std::string> exports = {
        "PxlQueryImageInfo", "PxlInstallLib",     "PxlDeinstallNamedLib",  "PxlLoadImage",
        "PxlQueryImageProp", "PxlQueryHandlerInfo", "PxlDeinstallLib",     "PxlLoadColorTable",
        "PxlSaveImage",      "PxlQueryColorTable", "PxlQueryRegHandlerInfo", "LibInitTerm"};
    std::string out;
    ASSERT_EQ(pxltest::RunChild({PXL_NM, "-D", "--defined-only", PXL_MAIN_LIBRARY}, {}, &out), 0);
    std::set<std::string> defined;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        // A defined symbol is printed as address, type and name; lines with fewer fields are
        // ignored.
        if (fields >> address >> type >> name) defined.insert(name);
    }
    // Also keeps empty nm output from passing, since the loop below would then have nothing to
    // check. The loop works one way: it reports a visible name outside the set, not a listed name
    // that is absent.
    EXPECT_TRUE(defined.count("LibInitTerm"));
    for (const std::string &name : defined) EXPECT_TRUE(exports.count(name)) << name;
}

}  // namespace
