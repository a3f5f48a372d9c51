// Faults around the registry and the handler libraries, each in a child process that uses the
// real libpxlmain.so: an install killed at any moment, profiles that are read-only, corrupt or
// on a full disk, profile writes that fail one by one, and handler library files that are
// missing, cut short or no shared object at all. None may crash; each ends with its code.
//
// A handler library that itself crashes when it is loaded (its initialisation faults) takes
// the calling process with it: handler libraries run in the caller's process, and no code can
// stand between the loader and them. That is a limit of the design, not tested here.
#include "stress_testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

namespace stress {
namespace {

using Clock = std::chrono::steady_clock;

// "<rc> <rc of the count query>" of the child's install mode.
struct InstallOutcome {
    int status = -1;
    unsigned long rc = ~0ul, countRc = ~0ul;
    std::string out;  // the child's standard output
};

InstallOutcome Install(const fs::path &profile, const std::vector<std::string> &prefix,
                       const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    std::vector<std::string> all(prefix);
    all.push_back("install");
    all.insert(all.end(), args.begin(), args.end());
    std::string out;
    InstallOutcome o;
    o.status = RunChild(profile, all, &out, env);
    o.out = out;
    const auto w = Words(out);
    if (o.status == 0 && w.size() == 2) {
        o.rc = std::stoul(w[0]);
        o.countRc = std::stoul(w[1]);
    }
    return o;
}

// The profile can be opened and read by a process that attaches now.
void ExpectReadable(const fs::path &profile) {
    std::string out;
    EXPECT_EQ(RunChild(profile, {"list"}, &out), 0) << out;
    const auto w = Words(out);
    ASSERT_GE(w.size(), 2u) << out;
    EXPECT_TRUE(w[0] == "0" || w[0] == std::to_string(PXL_ERR_NO_HANDLERS)) << out;
}

// The file in `dir` that a case-insensitive lookup of `name` finds, temporary copies aside.
fs::path FileIn(const fs::path &dir, const std::string &name) {
    for (const auto &e : fs::directory_iterator(dir))
        if (Upper(e.path().filename().string()) == Upper(name)) return e.path();
    return dir / name;
}

TEST(Faults, AnInstallKilledAnywhereLeavesTheCopyOldOrNewAndTheProfileReadable) {
    pxltest::TempDir dir;
    const fs::path profile = dir / "user.ini.db";
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "target");
    // A large library (trailing bytes do not keep an ELF object from loading), so that the
    // kills fall into the copy, the load and the profile writes alike.
    const std::string fresh = pxltest::ReadFile(TestHandler("th_four")) + std::string(24u << 20, '\x5A');
    const std::string old = pxltest::ReadFile(TestHandler("th_one"));
    const fs::path source = dir / "src" / "big.dll";
    pxltest::WriteFile(source, fresh);
    const std::vector<std::string> argv = {kChild, "install", source.string(), (dir / "target").string()};
    const std::vector<std::string> env = {"USER_INI=" + profile.string()};

    // One install to its end gives the span over which the kills are spread.
    pxltest::WriteFile(dir / "target" / "BIG.DLL", old);
    const auto began = Clock::now();
    {
        pxltest::ChildProcess whole(argv, {.env = env});
        ASSERT_EQ(whole.Wait().status, 0);
    }
    const auto span = Clock::now() - began;
    ASSERT_EQ(pxltest::ReadFile(FileIn(dir / "target", "BIG.DLL")), fresh);

    int sawOld = 0, sawNew = 0;
    constexpr int kKills = 24;
    for (int i = 0; i <= kKills; ++i) {
        pxltest::WriteFile(FileIn(dir / "target", "BIG.DLL"), old);
        {
            pxltest::ChildProcess p(argv, {.env = env});
            if (i < kKills) {
                std::this_thread::sleep_for(span * i / (kKills - 4));
                p.Kill();
            }
            p.Wait();
        }
        const std::string now = pxltest::ReadFile(FileIn(dir / "target", "BIG.DLL"));
        EXPECT_TRUE(now == old || now == fresh) << "kill " << i << ": a file of " << now.size() << " bytes";
        sawOld += now == old;
        sawNew += now == fresh;
        ExpectReadable(profile);
    }
    std::cout << "[ stress   ] killed installs: " << sawOld << " left the old file, " << sawNew
              << " the new one\n";
    // The first kill falls before the copy, the last run is not killed.
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
}

struct ProfileCase {
    const char *name;
    std::function<void(const fs::path &dir, const fs::path &profile)> prepare;
    std::vector<std::string> prefix;      // child options (as-nobody, fsize N)
    std::vector<unsigned long> accepted;  // the install's possible results
    bool keepsFile;                       // the profile's bytes stay as they were
};

void RegisterOne(const fs::path &, const fs::path &profile) {
    ASSERT_EQ(Install(profile, {}, {TestHandler("th_one").string()}).rc, 0u);
}

void PrintTo(const ProfileCase &c, std::ostream *os) { *os << c.name; }

class ProfileFault : public testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileFault, RefusesTheWriteWithItsCodeAndKeepsTheProcessListAsItWas) {
    const ProfileCase &c = GetParam();
    pxltest::TempDir dir;
    const fs::path profile = dir / "user.ini.db";
    c.prepare(dir.path(), profile);
    const std::string before = fs::exists(profile) ? pxltest::ReadFile(profile) : std::string();
    Registry registered;
    {
        pxltest::ScopedEnv env("USER_INI", profile.string());
        registered = ReadRegistry();
    }

    const InstallOutcome o = Install(profile, c.prefix, {TestHandler("th_four").string()});
    if (o.status == 77)
        GTEST_SKIP() << "the unprivileged user cannot run the build's programs here: " << o.out;
    ASSERT_EQ(o.status, 0) << c.name;
    EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), o.rc), c.accepted.end()) << o.rc;
    if (o.rc == PXL_ERR_PROFILE_WRITE) {
        // A failed install does not rebuild the list: the process still has what it read.
        EXPECT_EQ(o.countRc, registered.empty() ? PXL_ERR_NO_HANDLERS : NO_ERROR);
    }

    // Write access back, as after the fault: the profile is still readable.
    std::error_code ec;
    fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    if (fs::exists(profile)) fs::permissions(profile, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, ec);
    if (c.keepsFile) {
        EXPECT_EQ(pxltest::ReadFile(profile), before);
    }
    if (o.rc == PXL_ERR_PROFILE_WRITE && c.keepsFile) {
        pxltest::ScopedEnv env("USER_INI", profile.string());
        EXPECT_EQ(ReadRegistry(), registered);
    }
    if (o.rc == NO_ERROR) {
        pxltest::ScopedEnv env("USER_INI", profile.string());
        const Registry now = ReadRegistry();
        for (const auto &[k, v] : EntriesOf(TestHandler("th_four"), Upper(TestHandler("th_four").string())))
            EXPECT_EQ(now.count(k) ? now.at(k) : "<absent>", v) << k;
    }
    ExpectReadable(profile);
}

const ProfileCase kProfileCases[] = {
    // Permissions apply to root only after it drops to an unprivileged user.
    {"ReadOnly",
     [](const fs::path &dir, const fs::path &profile) {
         RegisterOne(dir, profile);
         fs::permissions(profile, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
     },
     {"as-nobody"}, {PXL_ERR_PROFILE_WRITE}, true},
    {"NotADatabase",
     [](const fs::path &, const fs::path &profile) { pxltest::WriteFile(profile, NoiseBytes(8192, 1)); },
     {}, {PXL_ERR_PROFILE_WRITE}, true},
    {"DatabaseHeaderThenNoise",
     [](const fs::path &, const fs::path &profile) {
         pxltest::WriteFile(profile, std::string("SQLite format 3\0", 16) + NoiseBytes(8176, 2));
     },
     {}, {PXL_ERR_PROFILE_WRITE}, true},
    {"DatabaseCutShort",
     [](const fs::path &dir, const fs::path &profile) {
         RegisterOne(dir, profile);
         fs::resize_file(profile, 4096);
     },
     {}, {NO_ERROR, PXL_ERR_PROFILE_WRITE}, false},
    // A full disk: RLIMIT_FSIZE in the child; writes past the limit fail with EFBIG.
    {"DiskFullAtOnce", [](const fs::path &, const fs::path &) {}, {"fsize", "0"},
     {PXL_ERR_PROFILE_WRITE}, false},
    {"DiskFullAfter4KiB", [](const fs::path &, const fs::path &) {}, {"fsize", "4096"},
     {NO_ERROR, PXL_ERR_PROFILE_WRITE}, false},
    {"DiskFullAfter16KiB", [](const fs::path &, const fs::path &) {}, {"fsize", "16384"},
     {NO_ERROR, PXL_ERR_PROFILE_WRITE}, false},
    {"DiskFullAfter64KiB", RegisterOne, {"fsize", "65536"}, {NO_ERROR, PXL_ERR_PROFILE_WRITE}, false},
};

template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case> &p) {
    return p.param.name;
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProfileFault, testing::ValuesIn(kProfileCases),
                         CaseName<ProfileCase>);

// The n-th profile write of the install fails (the profile's fault seam): the install's one
// transaction is rolled back, so nothing of it stays; it reports PXL_ERR_PROFILE_WRITE and the
// list is not rebuilt. th_four makes 13 writes (its count, then three per handler).
TEST(Faults, EachFailingProfileWriteOfAnInstallStopsItThere) {
    for (int n : {1, 2, 6, 12, 13, 14}) {
        SCOPED_TRACE("write " + std::to_string(n) + " fails");
        pxltest::TempDir dir;
        const fs::path profile = dir / "user.ini.db";
        const InstallOutcome o = Install(profile, {}, {TestHandler("th_four").string()},
                                         {"PXL_TEST_FAULTS=profile-write=" + std::to_string(n)});
        ASSERT_EQ(o.status, 0);
        pxltest::ScopedEnv env("USER_INI", profile.string());
        if (n <= 13) {
            EXPECT_EQ(o.rc, PXL_ERR_PROFILE_WRITE);
            EXPECT_EQ(o.countRc, PXL_ERR_NO_HANDLERS);
            EXPECT_EQ(ReadRegistry().size(), 0u);
        } else {
            EXPECT_EQ(o.rc, NO_ERROR);
            EXPECT_EQ(o.countRc, NO_ERROR);
            EXPECT_EQ(ReadRegistry().size(), 13u);
        }
        ExpectReadable(profile);
    }
}

struct LibraryFileCase {
    const char *name;
    std::function<void(const fs::path &)> make;  // makes (or not) the file at the path
    unsigned long installRc;
    // Results of PxlQueryImageInfo, PxlLoadImage and PxlSaveImage when a registered
    // library's file is replaced so before its first use.
    std::string useResults;
};

const LibraryFileCase kLibraryFiles[] = {
    {"Intact", [](const fs::path &p) { fs::copy_file(TestHandler("th_accepts"), p); }, NO_ERROR, "0 0 0"},
    {"Missing", [](const fs::path &) {}, PXL_ERR_FILE_NOT_FOUND, "2 2 2"},
    {"Empty", [](const fs::path &p) { pxltest::WriteFile(p, ""); }, ERROR_BAD_EXE_FORMAT, "193 193 193"},
    {"Text", [](const fs::path &p) { pxltest::WriteFile(p, "not a library\n"); }, ERROR_BAD_EXE_FORMAT,
     "193 193 193"},
    {"CutShort",
     [](const fs::path &p) { pxltest::WriteFile(p, pxltest::ReadFile(TestHandler("th_accepts")).substr(0, 4096)); },
     ERROR_BAD_EXE_FORMAT, "193 193 193"},
    {"ADirectory", [](const fs::path &p) { fs::create_directories(p); }, PXL_ERR_FILE_NOT_FOUND, ""},
    {"NoEntryPoints", [](const fs::path &p) { fs::copy_file(PXL_UTIL_LIBRARY, p); }, ERROR_PROC_NOT_FOUND,
     "127 127 127"},
};

void PrintTo(const LibraryFileCase &c, std::ostream *os) { *os << c.name; }

class LibraryFile : public testing::TestWithParam<LibraryFileCase> {};

TEST_P(LibraryFile, GivesItsCodeToTheInstallAndToTheImageCalls) {
    const LibraryFileCase &c = GetParam();
    pxltest::TempDir dir;
    const fs::path profile = dir / "user.ini.db";
    const fs::path lib = dir / "lib" / "handler.dll";
    fs::create_directories(lib.parent_path());

    c.make(lib);
    const InstallOutcome o = Install(profile, {}, {lib.string()});
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.rc, c.installRc);
    {
        pxltest::ScopedEnv env("USER_INI", profile.string());
        EXPECT_EQ(ReadRegistry().empty(), c.installRc != NO_ERROR);
    }
    if (c.useResults.empty()) return;

    // Registered while intact, then replaced before this process first uses it.
    pxltest::TempDir other;
    const fs::path registered = other / "user.ini.db";
    std::error_code ec;
    fs::remove_all(lib, ec);
    fs::copy_file(TestHandler("th_accepts"), lib);
    ASSERT_EQ(Install(registered, {}, {lib.string()}).rc, 0u);
    fs::remove_all(lib, ec);
    c.make(lib);
    // Bytes no signature claims, in a file whose extension is the test handler's.
    const fs::path image = dir / "picture.th_accepts1";
    pxltest::WriteFile(image, "neither signature nor format");
    std::string out;
    ASSERT_EQ(RunChild(registered, {"use", image.string()}, &out), 0) << out;
    EXPECT_EQ(out, c.useResults + "\n");
}

INSTANTIATE_TEST_SUITE_P(Files, LibraryFile, testing::ValuesIn(kLibraryFiles),
                         CaseName<LibraryFileCase>);

}  // namespace
}  // namespace stress
