// The cache of directory listings behind the case-insensitive step of the resolver: its answers
// are those of a fresh scan, whoever changed the directory and however soon after the listing
// was read.

#include "files/dir_cache.h"
#include "files/resolve.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pxl::os2::ResolvedPath;
using pxl::os2::ResolvePath;
using pxl::os2::Resolve;
using pxl::os2::files::DirCacheLimits;
using pxl::os2::files::DirListingCache;
using pxl::os2::files::KeepsDirectoryTimes;
using Names = std::vector<std::string>;

constexpr time_t kHour = 3600;

// A wall clock an hour ahead. With the test directories' modification times set an hour back
// (Backdate), their listings count as clearly older than the scan and are kept; the first change
// after that moves the modification time to the present, which the cache must notice. (A second
// change could fall within the same clock tick as the first and is never made.)
timespec AnHourAhead() {
    timespec now = pxl::os2::files::RealTimeNow();
    now.tv_sec += kHour;
    return now;
}

void Backdate(const fs::path &dir, time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), times, 0), 0) << dir;
}

std::string Upper(std::string text) {
    for (char &c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return text;
}

class DirCache : public ::testing::Test {
protected:
    void SetUp() override {
        const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        const bool kept = KeepsDirectoryTimes(fd);
        close(fd);
        if (!kept) GTEST_SKIP() << "listings are never kept on the file system of " << root_;
    }

    // The files (and the folders on their way) below the root; every folder is backdated to the
    // same second, past_.
    void Make(const std::vector<std::string> &files) {
        past_ = time(nullptr) - kHour;
        for (const auto &file : files) {
            fs::create_directories(At(file).parent_path());
            pxltest::WriteFile(At(file), "x");
        }
        for (const auto &entry : fs::recursive_directory_iterator(root_)) {
            if (entry.is_directory()) Backdate(entry.path(), past_);
        }
    }
    fs::path At(const std::string &relative) const { return root_ / relative; }

    // Asks `cache` for the variants of `name` in the folder `dir`, expecting `rc`.
    static Names Variants(DirListingCache &cache, const fs::path &dir, const std::string &name,
                          APIRET rc = NO_ERROR) {
        Names names;
        EXPECT_EQ(cache.CaseVariants(dir.string(), name, names), rc) << dir << " " << name;
        return names;
    }

    pxltest::TempDir tmp_;
    time_t past_ = 0;  // the folders' modification time after Make
    const fs::path root_ = fs::canonical(tmp_.path());  // after tmp_, which makes it
};

// Each change is made by a child process after the listing was kept and used once.
TEST_F(DirCache, AnswersFollowEveryChangeOfTheDirectory) {
    const struct {
        const char *what;
        std::vector<std::string> files;  // below the root; "d" is the folder asked
        Names before;
        const char *command;  // run by /bin/sh in the root
        Names after;
        APIRET rcAfter;
    } cases[] = {
        {"a variant created", {"d/other"}, {}, "touch d/Lib.dll", {"Lib.dll"}, NO_ERROR},
        {"the variant deleted", {"d/Lib.dll"}, {"Lib.dll"}, "rm d/Lib.dll", {}, NO_ERROR},
        {"renamed to another case", {"d/Lib.dll"}, {"Lib.dll"}, "mv d/Lib.dll d/lib.DLL",
         {"lib.DLL"}, NO_ERROR},
        {"renamed to another name", {"d/Lib.dll"}, {"Lib.dll"}, "mv d/Lib.dll d/Lib.old", {},
         NO_ERROR},
        {"a variant earlier in byte order", {"d/lib.dll", "d/Lib.DLL"}, {"Lib.DLL", "lib.dll"},
         "touch d/LIb.dll", {"LIb.dll", "Lib.DLL", "lib.dll"}, NO_ERROR},
        // The change time tells (the wait puts the change in a later tick of a coarse clock).
        {"the modification time set back after a change", {"d/x"}, {},
         "sleep 0.05 && touch d/Lib.dll && touch -m -d @$PAST d", {"Lib.dll"}, NO_ERROR},
        {"the exact name kept beside a variant", {"d/LIB.DLL", "d/Lib.dll"}, {"Lib.dll"},
         "rm d/Lib.dll", {}, NO_ERROR},
        {"a variant moved in", {"d/x", "e/LiB.dll"}, {}, "mv e/LiB.dll d/", {"LiB.dll"},
         NO_ERROR},
        // Both folders bear the same modification time.
        {"the folder replaced by another", {"d/Lib.dll", "e/lIB.dll"}, {"Lib.dll"},
         "mv d old && mv e d", {"lIB.dll"}, NO_ERROR},
        {"the folder removed", {"d/Lib.dll"}, {"Lib.dll"}, "rm -r d", {}, ERROR_PATH_NOT_FOUND},
        {"the folder replaced by a file", {"d/Lib.dll"}, {"Lib.dll"}, "rm -r d && touch d", {},
         ERROR_PATH_NOT_FOUND},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_);
        fs::create_directory(root_);
        Make(c.files);
        DirListingCache cache(DirCacheLimits{}, AnHourAhead);
        EXPECT_EQ(Variants(cache, At("d"), "LIB.DLL"), c.before);
        EXPECT_EQ(Variants(cache, At("d"), "LIB.DLL"), c.before);
        ASSERT_EQ(cache.counters().scans, 1u);
        ASSERT_EQ(cache.counters().hits, 1u);

        const std::string script = "cd '" + root_.string() + "' && " + c.command;
        ASSERT_EQ(pxltest::RunChild({"/bin/sh", "-c", script}, {"PAST=" + std::to_string(past_)}),
                  0)
            << script;
        EXPECT_EQ(Variants(cache, At("d"), "LIB.DLL", c.rcAfter), c.after);
    }
}

// A listing read while the folder's times are recent is not kept: neither just after a change,
// nor after the modification time was set back (the change time still tells).
TEST_F(DirCache, RecentlyChangedFoldersAreReadEveryTime) {
    for (const bool backdated : {false, true}) {
        SCOPED_TRACE(backdated ? "modification time set back" : "just made");
        const fs::path dir = At(backdated ? "old" : "new");
        fs::create_directory(dir);
        pxltest::WriteFile(dir / "Lib.dll", "x");
        if (backdated) Backdate(dir, time(nullptr) - kHour);
        DirListingCache cache;  // the real clock
        for (int i = 0; i < 3; ++i) EXPECT_EQ(Variants(cache, dir, "LIB.DLL"), Names{"Lib.dll"});
        EXPECT_EQ(cache.counters().scans, 3u);
        EXPECT_EQ(cache.counters().hits, 0u);
    }
}

// The contents of /proc change without its times: its listings are never kept.
TEST(DirCacheRules, PseudoFileSystemsAreReadEveryTime) {
    const std::string self = "/proc/self";
    if (!fs::exists(self + "/status")) GTEST_SKIP() << "no /proc";
    DirListingCache cache(DirCacheLimits{}, AnHourAhead);
    for (int i = 0; i < 2; ++i) {
        Names names;
        EXPECT_EQ(cache.CaseVariants(self, "STATUS", names), NO_ERROR);
        EXPECT_EQ(names, Names{"status"});
    }
    EXPECT_EQ(cache.counters().hits, 0u);
}

// A folder with more names than a listing may hold is answered from all of them, and the
// listings kept stay within both bounds, the least recently used going first.
TEST_F(DirCache, StaysWithinItsBounds) {
    std::vector<std::string> files;
    for (int i = 0; i < 20; ++i) files.push_back("big/name" + std::to_string(i) + "x");
    for (const char *dir : {"one/a", "one/b", "one/c"}) files.push_back(std::string(dir) + "/f");
    for (const char *dir : {"five/a", "five/b", "five/c"}) {
        for (int i = 0; i < 5; ++i) files.push_back(std::string(dir) + "/f" + std::to_string(i));
    }
    Make(files);

    {
        DirListingCache cache(DirCacheLimits{4, 8, 100}, AnHourAhead);
        for (int i = 0; i < 20; ++i) {
            const std::string name = "name" + std::to_string(i) + "x";
            EXPECT_EQ(Variants(cache, At("big"), Upper(name)), Names{name});
        }
        EXPECT_EQ(cache.counters().hits, 0u);
    }
    // Three folders where two fit: by their number, then by their names.
    const struct {
        const char *group;
        DirCacheLimits limits;  // directories, names per directory, total names
    } cases[] = {{"one", {2, 8, 100}}, {"five", {10, 8, 12}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.group);
        DirListingCache cache(c.limits, AnHourAhead);
        const std::string group = c.group;
        // "c" pushes out "b", used less recently than "a".
        for (const char *dir : {"/a", "/b", "/a", "/c", "/a", "/c"}) {
            EXPECT_EQ(Variants(cache, At(group + dir), "NONE"), Names{}) << dir;
        }
        EXPECT_EQ(cache.counters().scans, 3u);
        EXPECT_EQ(cache.counters().hits, 3u);
        Variants(cache, At(group + "/b"), "NONE");
        EXPECT_EQ(cache.counters().scans, 4u);
    }
}

// The resolver right after each change, with the real clock: every listing here is read within
// moments of a change, inside the same clock tick more often than not.
TEST(DirCacheResolve, FollowsChangesRightAfterTheListing) {
    pxltest::TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    for (int i = 0; i < 10; ++i) {
        const fs::path dir = root / ("d" + std::to_string(i));
        fs::create_directory(dir);
        pxltest::WriteFile(dir / "Lib.dll", "x");
        const std::string asked = (dir / "LIB.DLL").string();
        auto resolve = [&] {
            ResolvedPath out;
            const APIRET rc = ResolvePath(asked, Resolve::kExisting, out);
            return rc ? "rc " + std::to_string(rc) : out.host;
        };
        EXPECT_EQ(resolve(), (dir / "Lib.dll").string());
        pxltest::WriteFile(dir / "LIb.dll", "x");  // earlier in byte order
        EXPECT_EQ(resolve(), (dir / "LIb.dll").string());
        fs::rename(dir / "LIb.dll", dir / "LIB.DLL");  // the exact name
        EXPECT_EQ(resolve(), asked);
        fs::remove(dir / "LIB.DLL");
        EXPECT_EQ(resolve(), (dir / "Lib.dll").string());
        fs::remove(dir / "Lib.dll");
        EXPECT_EQ(resolve(), "rc " + std::to_string(ERROR_FILE_NOT_FOUND));
    }
}

// Threads resolve an upper-cased path while another renames its file between two cases. During
// a rename either name, or none, is a fair answer; once it is done, only the new name is.
TEST(DirCacheResolve, ManyThreadsWhileAnotherRenames) {
    pxltest::TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    // The whole path upper-cased, so that the kept listings of the folders above are shared too.
    ResolvedPath rootOut;
    ASSERT_EQ(ResolvePath(Upper(root.string()), Resolve::kExisting, rootOut), NO_ERROR);
    ASSERT_EQ(rootOut.host, root.string()) << "a folder above differs from another only in case";

    const fs::path dir = root / "Dir";
    fs::create_directory(dir);
    const std::string names[2] = {"Name.dat", "nAME.dat"};
    pxltest::WriteFile(dir / names[1], "x");
    const std::string asked = Upper((dir / "name.dat").string());

    constexpr int kThreads = 6, kRounds = 40, kRacing = 20;
    std::barrier<> sync(kThreads + 1);
    std::vector<std::string> faults(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto note = [&](int round, const std::string &what) {
                if (faults[t].empty()) faults[t] = "round " + std::to_string(round) + ": " + what;
            };
            for (int r = 0; r < kRounds; ++r) {
                sync.arrive_and_wait();  // the rename starts
                for (int i = 0; i < kRacing; ++i) {
                    ResolvedPath out;
                    const APIRET rc = ResolvePath(asked, Resolve::kExisting, out);
                    if (rc == ERROR_FILE_NOT_FOUND) continue;
                    if (rc || (out.host != (dir / names[0]).string() &&
                               out.host != (dir / names[1]).string())) {
                        note(r, "rc " + std::to_string(rc) + " " + out.host);
                    }
                }
                sync.arrive_and_wait();  // the rename is done
                ResolvedPath out;
                const APIRET rc = ResolvePath(asked, Resolve::kExisting, out);
                if (rc || out.host != (dir / names[r % 2]).string()) {
                    note(r, "after the rename: rc " + std::to_string(rc) + " " + out.host);
                }
            }
        });
    }
    for (int r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();
        std::error_code ec;
        fs::rename(dir / names[(r + 1) % 2], dir / names[r % 2], ec);
        EXPECT_FALSE(ec) << ec.message();
        sync.arrive_and_wait();
    }
    for (auto &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
}

}  // namespace
