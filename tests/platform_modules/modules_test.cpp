// The module loader over real shared objects: the fixtures built beside this test, private
// copies of them in temporary folders, and files that are no loadable object.
#include <pxl/os2dos.h>

#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using IntFn = int (*)();

// A handle value no test expects back. Variables start with it, so a check for NULLHANDLE after a
// failed load proves that the loader stored one, not that the variable was left alone.
constexpr HMODULE kGarbage = 0xDEADBEEF;

// Only its address is used, as a non-null starting value for a PFN that a failed query has to
// clear.
APIRET Stale() { return 0; }

struct LoadResult {
    APIRET rc;
    HMODULE hmod;
};

// Passes no message buffer, so tests that look at the message call DosLoadModule directly. The
// handle comes back even on failure, since what a refused load leaves there is checked too.
LoadResult Load(const std::string &name) {
    HMODULE hmod = kGarbage;
    APIRET rc = DosLoadModule(nullptr, 0, name.c_str(), &hmod);
    return {rc, hmod};
}

// Calls an int(void) entry point of the module; -1 when it cannot be resolved.
int Call(HMODULE hmod, const char *name) {
    PFN pfn = nullptr;
    // Ordinal 0 selects the lookup by name. A freed handle fails here too, so tests can call
    // through one and get -1 instead of jumping into unloaded code.
    if (DosQueryProcAddr(hmod, 0, name, &pfn) != NO_ERROR || !pfn) return -1;
    return reinterpret_cast<IntFn>(pfn)();
}

std::string WithBackslashes(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Gives each test its own folder and log file. The fixture module finds the log through
// PXL_MODFIX_LOG and adds "c" when it is constructed and "d" when it is destroyed, so the log's
// text shows the order of real loads and unloads.
class ModulesTest : public ::testing::Test {
protected:
    // A private copy of a fixture module: the constructor and destructor runs logged for it
    // belong to this test alone, whatever else the process has loaded.
    fs::path Copy(const fs::path &relative, const char *source = PXL_MODFIX_PATH) {
        fs::path target = tmp_.path() / relative;
        // The relative path may name a subfolder, as in "Lib/ModFix.dll", and copy_file does not
        // create missing folders.
        fs::create_directories(target.parent_path());
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        return target;
    }

    // No log file means that no constructor has run yet, which reads as an empty log.
    std::string Log() const { return fs::exists(log_) ? pxltest::ReadFile(log_) : ""; }

    // The order of these three members matters: log_ is built from tmp_ and logEnv_ from log_.
    // They are destroyed in reverse, so the folder goes last.
    pxltest::TempDir tmp_;
    fs::path log_ = tmp_ / "log.txt";
    pxltest::ScopedEnv logEnv_{"PXL_MODFIX_LOG", log_.string()};
};

TEST_F(ModulesTest, UseCountsDecideWhenTheObjectIsUnloaded) {
    const std::string path = Copy("modfix.dll").string();

    auto first = Load(path);
    ASSERT_EQ(first.rc, NO_ERROR);
    EXPECT_NE(first.hmod, NULLHANDLE);
    EXPECT_EQ(Call(first.hmod, "FixtureValue"), 4711);
    EXPECT_EQ(Log(), "c");

    auto second = Load(path);
    ASSERT_EQ(second.rc, NO_ERROR);
    EXPECT_EQ(second.hmod, first.hmod);
    EXPECT_EQ(Log(), "c") << "a second load must not load the object again";

    // Both loads returned the same handle, so freeing it twice gives back two uses. The first free
    // takes the count from 2 to 1 and must leave the code mapped.
    ASSERT_EQ(DosFreeModule(first.hmod), NO_ERROR);
    EXPECT_EQ(Log(), "c") << "one use is left";
    EXPECT_EQ(Call(first.hmod, "FixtureValue"), 4711);

    ASSERT_EQ(DosFreeModule(first.hmod), NO_ERROR);
    EXPECT_EQ(Log(), "cd");
    EXPECT_EQ(DosFreeModule(first.hmod), ERROR_INVALID_HANDLE);
    PFN pfn = nullptr;
    EXPECT_EQ(DosQueryProcAddr(first.hmod, 0, "FixtureValue", &pfn), ERROR_INVALID_HANDLE);
    EXPECT_EQ(pfn, nullptr);

    // Loading it again loads the object again, under a new handle.
    auto again = Load(path);
    ASSERT_EQ(again.rc, NO_ERROR);
    // A new handle keeps a leftover copy of the old one from reaching the reloaded object.
    EXPECT_NE(again.hmod, first.hmod);
    EXPECT_EQ(Call(again.hmod, "FixtureValue"), 4711);
    EXPECT_EQ(Log(), "cdc");
    EXPECT_EQ(DosFreeModule(again.hmod), NO_ERROR);
    EXPECT_EQ(Log(), "cdcd");
}

// Every way of naming the one file is the one module: the registry stores upper-cased keys,
// and paths may come with the platform's separators.
TEST_F(ModulesTest, EverySpellingOfOneFileIsOneModule) {
    // Mixed case in both folder and file name makes the all-upper and the all-lower spelling
    // differ from what is on disk.
    const fs::path file = Copy("Lib/ModFix.dll");
    const std::string base = tmp_.str();
    fs::create_symlink(file, tmp_ / "alias.dll");
    // A hard link has no target to resolve, so no clean-up of the path text can match it to the
    // first name; the loader has to recognise the file itself.
    fs::create_hard_link(file, tmp_ / "hardlink.dll");

    // The mixed case walks into Lib, stays there for ".", goes back up for ".." and enters lib
    // again, so it ends at the same file as the plain spellings.
    struct Case {
        const char *what;
        std::string name;
    } cases[] = {
        {"as on disk", file.string()},
        {"upper case", base + "/LIB/MODFIX.DLL"},
        {"lower case", base + "/lib/modfix.dll"},
        {"backslashes", WithBackslashes(file.string())},
        {"mixed separators, dot and dot-dot", base + "\\Lib/./..\\lib\\MODFIX.dll"},
        {"symbolic link", (tmp_ / "alias.dll").string()},
        {"hard link", (tmp_ / "hardlink.dll").string()},
    };

    // Takes the first use. The seven cases below add one each, which makes eight uses of a single
    // loaded object.
    auto reference = Load(file.string());
    ASSERT_EQ(reference.rc, NO_ERROR);
    for (const auto &c : cases) {
        auto loaded = Load(c.name);
        ASSERT_EQ(loaded.rc, NO_ERROR) << c.what << ": " << c.name;
        EXPECT_EQ(loaded.hmod, reference.hmod) << c.what << ": " << c.name;
    }
    EXPECT_EQ(Log(), "c");

    // One use per load: the reference and every case.
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Seven frees bring the count from eight to one, and the module must answer after each of
        // them. The eighth, after the loop, unloads it.
        ASSERT_EQ(DosFreeModule(reference.hmod), NO_ERROR);
        EXPECT_EQ(Call(reference.hmod, "FixtureValue"), 4711) << "after free " << i + 1;
    }
    EXPECT_EQ(Log(), "c");
    ASSERT_EQ(DosFreeModule(reference.hmod), NO_ERROR);
    EXPECT_EQ(Log(), "cd");
    EXPECT_EQ(DosFreeModule(reference.hmod), ERROR_INVALID_HANDLE);
}

// Both files are copies of one fixture, so equal contents must not make them one module: each has
// its own constructor run, handle and use count.
TEST_F(ModulesTest, DifferentFilesAreDifferentModules) {
    auto a = Load(Copy("a.dll").string());
    auto b = Load(Copy("b.dll").string());
    ASSERT_EQ(a.rc, NO_ERROR);
    ASSERT_EQ(b.rc, NO_ERROR);
    EXPECT_NE(a.hmod, b.hmod);
    EXPECT_EQ(Log(), "cc");

    ASSERT_EQ(DosFreeModule(a.hmod), NO_ERROR);
    EXPECT_EQ(Log(), "ccd");
    EXPECT_EQ(Call(b.hmod, "FixtureValue"), 4711);
    EXPECT_EQ(Call(a.hmod, "FixtureValue"), -1);
    ASSERT_EQ(DosFreeModule(b.hmod), NO_ERROR);
    EXPECT_EQ(Log(), "ccdd");
}

TEST_F(ModulesTest, MissingFilesAndBadPathsGiveThePathCodes) {
    // The file exists directly in the base folder, so a loader that ignored the bad folder in
    // "nodir/present.dll" would find it and fail the test.
    Copy("present.dll");
    pxltest::WriteFile(tmp_ / "plain.txt", "text");
    const std::string base = tmp_.str();
    // The code depends on where the path breaks: a missing last part gives ERROR_FILE_NOT_FOUND,
    // while a missing part before it, or one that is no folder, gives ERROR_PATH_NOT_FOUND.
    struct Case {
        const char *what;
        std::string name;
        APIRET rc;
    } cases[] = {
        {"missing file", base + "/absent.dll", ERROR_FILE_NOT_FOUND},
        {"missing file, backslashes", WithBackslashes(base + "/absent.dll"),
         ERROR_FILE_NOT_FOUND},
        {"missing directory on the way", base + "/nodir/present.dll", ERROR_PATH_NOT_FOUND},
        {"a file on the way", base + "/plain.txt/present.dll", ERROR_PATH_NOT_FOUND},
        {"drive letter", "C:\\present.dll", ERROR_PATH_NOT_FOUND},
        {"empty name", "", ERROR_FILE_NOT_FOUND},
    };
    for (const auto &c : cases) {
        auto loaded = Load(c.name);
        EXPECT_EQ(loaded.rc, c.rc) << c.what << ": " << c.name;
        EXPECT_EQ(loaded.hmod, NULLHANDLE) << c.what;
    }
    EXPECT_EQ(Log(), "") << "nothing may have been loaded";
}

// The path limit counts the name as given: 259 characters load, 260 and more do not, even
// when the file is there.
TEST_F(ModulesTest, PathsOfTheLimitAndBeyond) {
    // tmp/ddd.../ddd/m.dll of exactly `length` characters, with the file in place.
    auto pathOfLength = [&](size_t length) {
        const std::string leaf = "/m.dll";
        std::string dir = tmp_.str();
        // Adds folders until dir and the 6-character leaf reach the length. With a 20-character
        // base and length 600, names of 200, 200 and 171 characters bring dir to 221, 422 and 594.
        while (dir.size() + leaf.size() < length) {
            size_t remaining = length - leaf.size() - dir.size();
            size_t n = remaining - 1;  // the rest of the name after its "/"
            // A remainder of 202 shows why 3 is taken off: a name of 200 would leave 1 character,
            // enough for a slash but no name. 199 leaves 2, which fits "/d".
            if (n > 200) n = std::min<size_t>(200, remaining - 3);  // leave room for one more
            dir += "/" + std::string(n, 'd');
        }
        fs::create_directories(dir);
        const std::string path = dir + leaf;
        fs::copy_file(PXL_MODFIX_PATH, path, fs::copy_options::overwrite_existing);
        return path;
    };
    // CCHMAXPATH counts the terminating NUL, so the longest name that fits is one character
    // shorter.
    struct Case {
        size_t length;
        APIRET rc;
    } cases[] = {{CCHMAXPATH - 1, NO_ERROR},
                 {CCHMAXPATH, ERROR_FILENAME_EXCED_RANGE},
                 {CCHMAXPATH + 1, ERROR_FILENAME_EXCED_RANGE},
                 {600, ERROR_FILENAME_EXCED_RANGE}};
    for (const auto &c : cases) {
        const std::string path = pathOfLength(c.length);
        // These two checks make sure that a refusal can only come from the length, not from a
        // missing file. The first also catches a temporary folder already too long for the case.
        ASSERT_EQ(path.size(), c.length);
        ASSERT_TRUE(fs::exists(path));
        auto loaded = Load(path);
        EXPECT_EQ(loaded.rc, c.rc) << "length " << c.length;
        if (loaded.rc == NO_ERROR) {
            EXPECT_EQ(Call(loaded.hmod, "FixtureValue"), 4711);
            EXPECT_EQ(DosFreeModule(loaded.hmod), NO_ERROR);
        } else {
            EXPECT_EQ(loaded.hmod, NULLHANDLE);
        }
    }
}

TEST_F(ModulesTest, FilesThatAreNoLoadableObject) {
    pxltest::WriteFile(tmp_ / "x.dll", "This is a text file, not a shared object.\n");
    const std::string image = pxltest::ReadFile(PXL_MODFIX_PATH);
    // 64 bytes is the size of a 64-bit ELF header, so this file starts like a library but lacks
    // everything the header points to.
    pxltest::WriteFile(tmp_ / "cut.dll", std::string_view(image).substr(0, 64));
    pxltest::WriteFile(tmp_ / "empty.dll", "");
    fs::create_directory(tmp_ / "folder.dll");
    // A directory is refused by its type before the loader sees it.
    {
        auto hmod = kGarbage;
        char message[64] = {};
        EXPECT_EQ(DosLoadModule(message, sizeof message, (tmp_ / "folder.dll").c_str(), &hmod),
                  ERROR_DIRECTORY);
        EXPECT_EQ(hmod, NULLHANDLE);
    }

    // "X.DLL" is x.dll in another case: it has to be found and then refused for its contents, not
    // reported as missing.
    for (const char *leaf : {"x.dll", "cut.dll", "empty.dll", "X.DLL"}) {
        SCOPED_TRACE(leaf);
        const std::string name = (tmp_ / leaf).string();
        char message[4096];
        std::memset(message, '#', sizeof message);
        auto hmod = kGarbage;
        ASSERT_EQ(DosLoadModule(message, sizeof message, name.c_str(), &hmod),
                  ERROR_BAD_EXE_FORMAT);
        EXPECT_EQ(hmod, NULLHANDLE);
        // Has to hold before the next line, which reads up to the first NUL and would run past the
        // array without one.
        ASSERT_NE(std::memchr(message, '\0', sizeof message), nullptr);
        const std::string full = message;
        EXPECT_FALSE(full.empty()) << "the loader's message belongs in the buffer";

        // Smaller buffers get the message cut, always NUL-terminated, never written beyond.
        for (ULONG size : {0u, 1u, 2u, 7u, static_cast<ULONG>(full.size()),
                           static_cast<ULONG>(full.size() + 1)}) {
            // The 16 extra bytes keep a guard area behind the largest size tried, which is at most
            // 4096 because the full message and its NUL fitted the buffer above.
            char buf[4096 + 16];
            std::memset(buf, '#', sizeof buf);
            ASSERT_EQ(DosLoadModule(buf, size, name.c_str(), &hmod), ERROR_BAD_EXE_FORMAT);
            // One byte goes to the NUL: size 7 keeps 6 characters and ends at buf[6], and size
            // full.size() loses the last one. Size 0 leaves no room even for the NUL, so nothing
            // may be written.
            size_t kept = size == 0 ? 0 : std::min<size_t>(full.size(), size - 1);
            if (size > 0) {
                EXPECT_EQ(std::string(buf, kept), full.substr(0, kept)) << "size " << size;
                EXPECT_EQ(buf[kept], '\0') << "size " << size;
            }
            EXPECT_EQ(std::count(buf + size, buf + sizeof buf, '#'),
                      static_cast<std::ptrdiff_t>(sizeof buf - size))
                << "written beyond size " << size;
        }
        // No buffer at all is allowed.
        EXPECT_EQ(DosLoadModule(nullptr, sizeof message, name.c_str(), &hmod),
                  ERROR_BAD_EXE_FORMAT);
    }
}

TEST_F(ModulesTest, EntryPointsAreTheModulesOwn) {
    auto loaded = Load(Copy("modfix.dll").string());
    ASSERT_EQ(loaded.rc, NO_ERROR);
    EXPECT_EQ(Call(loaded.hmod, "FixtureValue"), 4711);
    // Only modfix.dll was copied to the folder, yet its dependency must still resolve.
    EXPECT_EQ(Call(loaded.hmod, "FixtureDepValue"), 43) << "calls into its dependency";

    // Absent here: unknown names, hidden functions, names only a dependency defines, case
    // variants (entry point names compare exactly).
    for (const char *name : {"NoSuchEntry", "", "Attach", "ModDepValue", "printf", "fixturevalue"}) {
        PFN pfn = &Stale;  // must be cleared
        // A plain dlsym on a library's handle also searches its dependencies and would find
        // ModDepValue and printf, so the loader has to limit the result to the module itself.
        EXPECT_EQ(DosQueryProcAddr(loaded.hmod, 0, name, &pfn), ERROR_PROC_NOT_FOUND) << name;
        EXPECT_EQ(pfn, nullptr) << name;
    }
    EXPECT_EQ(DosFreeModule(loaded.hmod), NO_ERROR);
}

TEST_F(ModulesTest, NullAndBadArguments) {
    const std::string path = Copy("modfix.dll").string();
    auto loaded = Load(path);
    ASSERT_EQ(loaded.rc, NO_ERROR);
    const HMODULE good = loaded.hmod;
    HMODULE hmod = kGarbage;
    PFN pfn = nullptr;
    char buf[64];

    // The calls run in order while the table is being filled, before any result is compared. The
    // checks on hmod and pfn after the loop therefore see what all of them left behind.
    struct Case {
        const char *what;
        APIRET rc;
        APIRET expected;
    } cases[] = {
        {"load without a name", DosLoadModule(buf, sizeof buf, nullptr, &hmod),
         ERROR_INVALID_PARAMETER},
        {"load without a handle variable", DosLoadModule(buf, sizeof buf, path.c_str(), nullptr),
         ERROR_INVALID_PARAMETER},
        {"query without a name", DosQueryProcAddr(good, 0, nullptr, &pfn),
         ERROR_INVALID_PARAMETER},
        {"query without a result variable", DosQueryProcAddr(good, 0, "FixtureValue", nullptr),
         ERROR_INVALID_PARAMETER},
        {"query by ordinal", DosQueryProcAddr(good, 1, "FixtureValue", &pfn),
         ERROR_INVALID_PARAMETER},
        {"query by ordinal without a name", DosQueryProcAddr(good, 1, nullptr, &pfn),
         ERROR_INVALID_PARAMETER},
        {"query on handle 0", DosQueryProcAddr(NULLHANDLE, 0, "FixtureValue", &pfn),
         ERROR_INVALID_HANDLE},
        {"query on a handle never given", DosQueryProcAddr(good + 1000, 0, "FixtureValue", &pfn),
         ERROR_INVALID_HANDLE},
        {"free handle 0", DosFreeModule(NULLHANDLE), ERROR_INVALID_HANDLE},
        {"free a handle never given", DosFreeModule(0xFFFFFFFFu), ERROR_INVALID_HANDLE},
    };
    for (const auto &c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
    // Only the load without a name was given this variable, so that refused call must have
    // replaced kGarbage.
    EXPECT_EQ(hmod, NULLHANDLE);
    EXPECT_EQ(pfn, nullptr);

    // None of them took or gave back a use.
    EXPECT_EQ(DosFreeModule(good), NO_ERROR);
    EXPECT_EQ(Log(), "cd");
}

// A module whose constructor loads another module and whose destructor frees it: the loader
// runs both while it loads and unloads the outer one.
TEST_F(ModulesTest, ModulesLoadedAndFreedWhileLoadingAndUnloading) {
    const std::string inner = Copy("inner.dll").string();
    const std::string outer = Copy("outer.dll", PXL_MODNEST_PATH).string();
    // Must be set before the outer module loads, because its constructor reads the variable during
    // that load.
    pxltest::ScopedEnv target("PXL_MODNEST_TARGET", inner);

    // The constructor calls DosLoadModule from inside this call, on the same thread. A loader that
    // held a non-recursive lock while opening the object would hang here.
    auto nest = Load(outer);
    ASSERT_EQ(nest.rc, NO_ERROR);
    PFN pfn = nullptr;
    ASSERT_EQ(DosQueryProcAddr(nest.hmod, 0, "NestedResult", &pfn), NO_ERROR);
    EXPECT_EQ(reinterpret_cast<APIRET (*)()>(pfn)(), NO_ERROR);
    ASSERT_EQ(DosQueryProcAddr(nest.hmod, 0, "NestedHandle", &pfn), NO_ERROR);
    // Read now, because the function and the value it returns live in the outer module and are
    // gone once that is freed.
    const HMODULE nested = reinterpret_cast<HMODULE (*)()>(pfn)();
    EXPECT_EQ(Log(), "c");

    auto ours = Load(inner);
    ASSERT_EQ(ours.rc, NO_ERROR);
    EXPECT_EQ(ours.hmod, nested);
    ASSERT_EQ(DosFreeModule(ours.hmod), NO_ERROR);
    EXPECT_EQ(Call(nested, "FixtureValue"), 4711) << "the outer module still holds it";

    ASSERT_EQ(DosFreeModule(nest.hmod), NO_ERROR);
    EXPECT_EQ(Log(), "cd") << "the outer module's destructor gave the last use back";
    EXPECT_EQ(DosFreeModule(nested), ERROR_INVALID_HANDLE);
}

// Many threads loading, calling and freeing one module: every call succeeds and the object
// is loaded and unloaded in whole pairs.
TEST_F(ModulesTest, ConcurrentLoadsAndFreesKeepCountsExact) {
    const std::string path = Copy("modfix.dll").string();
    // Odd threads use this spelling and even ones the name on disk, so both compete for the same
    // module entry.
    const std::string upper = tmp_.str() + "/MODFIX.DLL";
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const std::string &name = t % 2 ? upper : path;
            for (int i = 0; i < 200; ++i) {
                auto loaded = Load(name);
                // Stops at the first failure, so a failed load is never called or freed. Failures
                // are only counted here and checked once after the join.
                if (loaded.rc != NO_ERROR || Call(loaded.hmod, "FixtureValue") != 4711 ||
                    DosFreeModule(loaded.hmod) != NO_ERROR) {
                    ++failures;
                }
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    const std::string log = Log();
    ASSERT_FALSE(log.empty());
    // Built to at least the log's length in whole pairs. A log of "cdc" is compared with "cdcd"
    // and fails, so a missing unload shows as well as a wrong order. The number of pairs itself
    // depends on how the threads overlap.
    std::string pairs;
    while (pairs.size() < log.size()) pairs += "cd";
    EXPECT_EQ(log, pairs) << "loaded twice at once, or unloaded while in use";
    // One load and one free must end at zero uses. If the threads had left a use behind, the
    // handle would still be valid for the second free.
    auto after = Load(path);
    ASSERT_EQ(after.rc, NO_ERROR);
    EXPECT_EQ(DosFreeModule(after.hmod), NO_ERROR);
    EXPECT_EQ(DosFreeModule(after.hmod), ERROR_INVALID_HANDLE);
}

}  // namespace
