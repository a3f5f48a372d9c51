// The system profile ($SYSTEM_INI) on real SQLite files in a temporary folder: its publication
// from a user profile, its read-only reads, and the first use of a missing user profile, which
// starts as a copy of it.
#include <pxl/os2prf.h>

#include "child_process.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pxltest::ScopedEnv;
using pxltest::TempDir;

std::optional<std::string> Read(HINI hini, const char *app, const char *key) {
    ULONG size = 0;
    if (!PrfQueryProfileSize(hini, app, key, &size)) return std::nullopt;
    std::string bytes(size, '\0');
    ULONG got = size;
    if (!PrfQueryProfileData(hini, app, key, bytes.data(), &got) || got != size) return std::nullopt;
    return bytes;
}

std::string Text(HINI hini, const char *app, const char *key) {
    char buf[128] = {};
    PrfQueryProfileString(hini, app, key, "<none>", buf, sizeof buf);
    return buf;
}

ULONG Status(HINI hini) {
    ULONG status = 0xFFFF;
    EXPECT_TRUE(PrfQueryProfileStatus(hini, &status));
    return status;
}

// The journal mode an SQLite file's header records: 1 rollback, 2 WAL (bytes 18 and 19).
int JournalVersion(const fs::path &db) {
    const std::string bytes = pxltest::ReadFile(db);
    return bytes.size() >= 100 ? static_cast<unsigned char>(bytes[18]) : -1;
}

class SystemProfile : public ::testing::Test {
protected:
    // Makes the system profile from a user profile of its own holding `keys` KEY=VALUE in APP.
    void Publish(const std::vector<std::pair<std::string, std::string>> &keys) {
        const fs::path source = dir_ / ("source" + std::to_string(++sources_) + ".db");
        ScopedEnv ini("USER_INI", source.string());
        {
            // Made from nothing: a new profile would start as a copy of the current one.
            ScopedEnv none("SYSTEM_INI", std::string());
            for (const auto &[k, v] : keys)
                ASSERT_TRUE(PrfWriteProfileString(HINI_USERPROFILE, "APP", k.c_str(), v.c_str()));
        }
        ASSERT_TRUE(PrfPublishSystemProfile(HINI_USERPROFILE));
    }

    TempDir dir_;
    fs::path system_ = dir_ / "etc" / "pxl" / "default.db";
    fs::path user_ = dir_ / "home" / ".config" / "pxl" / "user.ini.db";
    ScopedEnv systemEnv_{"SYSTEM_INI", system_.string()};
    ScopedEnv userEnv_{"USER_INI", user_.string()};
    int sources_ = 0;
};

TEST_F(SystemProfile, PublishedWholeReadableByEveryoneWithARollbackJournal) {
    const mode_t old = umask(077);
    Publish({{"jpeg", "1"}, {"png", "2"}});
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(system_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "whatever the publisher's umask";
    ASSERT_EQ(stat(system_.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(JournalVersion(system_), 1) << "readers without write access need a rollback journal";
    // Nothing of the publication is left beside it.
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(system_.parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"default.db"});

    EXPECT_EQ(Text(HINI_SYSTEMPROFILE, "APP", "png"), "2");
    EXPECT_EQ(Status(HINI_SYSTEMPROFILE), ULONG(PRF_STATUS_OK));
    // Read only through the profile calls.
    EXPECT_FALSE(PrfWriteProfileString(HINI_SYSTEMPROFILE, "APP", "gif", "3"));
    EXPECT_EQ(Text(HINI_SYSTEMPROFILE, "APP", "gif"), "<none>");

    // A second publication replaces the first whole.
    Publish({{"tiff", "4"}});
    EXPECT_EQ(Text(HINI_SYSTEMPROFILE, "APP", "png"), "<none>");
    EXPECT_EQ(Text(HINI_SYSTEMPROFILE, "APP", "tiff"), "4");
}

TEST_F(SystemProfile, AMissingUserProfileStartsAsACopyOnItsFirstRead) {
    Publish({{"jpeg", "1"}, {"png", "2"}});
    ASSERT_FALSE(fs::exists(user_));
    EXPECT_EQ(Text(HINI_USERPROFILE, "APP", "jpeg"), "1");
    ASSERT_TRUE(fs::is_regular_file(user_)) << "the read made the copy";
    EXPECT_EQ(JournalVersion(user_), 2) << "a user profile has the WAL journal";
    struct stat st {};
    ASSERT_EQ(stat(user_.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The copy is the user's own: its changes stay there, and a new publication reaches it no
    // more.
    ASSERT_TRUE(PrfWriteProfileString(HINI_USERPROFILE, "APP", "mine", "x"));
    ASSERT_TRUE(PrfWriteProfileString(HINI_USERPROFILE, "APP", "jpeg", nullptr));
    Publish({{"jpeg", "new"}, {"webp", "5"}});
    EXPECT_EQ(Text(HINI_USERPROFILE, "APP", "jpeg"), "<none>");
    EXPECT_EQ(Text(HINI_USERPROFILE, "APP", "webp"), "<none>");
    EXPECT_EQ(Text(HINI_USERPROFILE, "APP", "mine"), "x");
    EXPECT_EQ(Text(HINI_SYSTEMPROFILE, "APP", "mine"), "<none>");
    EXPECT_EQ(Text(HINI_SYSTEMPROFILE, "APP", "jpeg"), "new");
}

TEST_F(SystemProfile, AMissingUserProfileStartsAsACopyOnItsFirstWrite) {
    Publish({{"jpeg", "1"}});
    ASSERT_TRUE(PrfWriteProfileString(HINI_USERPROFILE, "OTHER", "k", "v"));
    EXPECT_EQ(Text(HINI_USERPROFILE, "APP", "jpeg"), "1");
    EXPECT_EQ(Text(HINI_USERPROFILE, "OTHER", "k"), "v");
}

TEST_F(SystemProfile, AnExistingUserProfileIsNeverTouched) {
    ASSERT_TRUE(PrfWriteProfileString(HINI_USERPROFILE, "APP", "own", "1"));
    struct stat before {}, after {};
    ASSERT_EQ(stat(user_.c_str(), &before), 0);
    Publish({{"jpeg", "1"}});
    EXPECT_EQ(Text(HINI_USERPROFILE, "APP", "jpeg"), "<none>");
    EXPECT_EQ(*Read(HINI_USERPROFILE, "APP", nullptr), std::string("own\0\0", 5));
    ASSERT_EQ(stat(user_.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "the same file";
}

// A system profile that is not one of ours is never copied: the user profile stays missing for
// reads, and the first write makes an empty one.
struct NotAProfileCase {
    const char *name;
    std::string bytes;  // the file in the system profile's place; "" with `directory`
    bool directory = false;
};

class SystemProfileNotCopied : public SystemProfile,
                               public ::testing::WithParamInterface<NotAProfileCase> {};

TEST_P(SystemProfileNotCopied, ReadsFindNothingAndTheFirstWriteStartsEmpty) {
    const auto &c = GetParam();
    fs::create_directories(system_.parent_path());
    if (c.directory) fs::create_directory(system_);
    else pxltest::WriteFile(system_, c.bytes);
    EXPECT_EQ(Text(HINI_USERPROFILE, "APP", "jpeg"), "<none>");
    EXPECT_FALSE(fs::exists(user_));
    EXPECT_EQ(Status(HINI_USERPROFILE), ULONG(PRF_STATUS_ABSENT));
    EXPECT_NE(Status(HINI_SYSTEMPROFILE), ULONG(PRF_STATUS_OK));
    ASSERT_TRUE(PrfWriteProfileString(HINI_USERPROFILE, "APP", "k", "v"));
    ULONG size = 0;
    ASSERT_TRUE(PrfQueryProfileSize(HINI_USERPROFILE, nullptr, nullptr, &size));
    EXPECT_EQ(*Read(HINI_USERPROFILE, nullptr, nullptr), std::string("APP\0\0", 5));
    // Nothing was written into the system profile's place.
    if (!c.directory) {
        EXPECT_EQ(pxltest::ReadFile(system_), c.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SystemProfileNotCopied,
    ::testing::Values(NotAProfileCase{"Empty", ""}, NotAProfileCase{"Garbage", "not a database at all"},
                      NotAProfileCase{"CutShort", std::string("SQLite format 3\0", 16)},
                      NotAProfileCase{"Directory", "", true}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(SystemProfile, NoSystemProfileMeansAnEmptyStart) {
    ScopedEnv none("SYSTEM_INI", std::string());
    EXPECT_EQ(Text(HINI_USERPROFILE, "APP", "jpeg"), "<none>");
    EXPECT_FALSE(fs::exists(user_));
    EXPECT_EQ(Status(HINI_SYSTEMPROFILE), ULONG(PRF_STATUS_NO_LOCATION));
    PRFPROFILE prof{};
    ASSERT_TRUE(PrfQueryProfile(0, &prof));
    EXPECT_EQ(prof.cchSysName, 1u);
}

TEST_F(SystemProfile, TheProfileNamesIncludeTheSystemProfile) {
    PRFPROFILE prof{};
    ASSERT_TRUE(PrfQueryProfile(0, &prof));
    ASSERT_EQ(prof.cchSysName, system_.string().size() + 1);
    std::string user(prof.cchUserName, 'x'), sys(prof.cchSysName, 'x');
    prof.pszUserName = user.data();
    prof.pszSysName = sys.data();
    ASSERT_TRUE(PrfQueryProfile(0, &prof));
    EXPECT_EQ(std::string(sys.c_str()), system_.string());
    EXPECT_EQ(std::string(user.c_str()), user_.string());
}

TEST_F(SystemProfile, PublicationIsRefusedWhereItCannotBeMade) {
    // No user profile to copy.
    EXPECT_FALSE(PrfPublishSystemProfile(HINI_USERPROFILE));
    EXPECT_FALSE(fs::exists(system_));
    ASSERT_TRUE(PrfWriteProfileString(HINI_USERPROFILE, "APP", "k", "v"));
    EXPECT_FALSE(PrfPublishSystemProfile(HINI_SYSTEMPROFILE));
    EXPECT_FALSE(PrfPublishSystemProfile(HINI_PROFILE));
    {
        ScopedEnv none("SYSTEM_INI", std::string());
        EXPECT_FALSE(PrfPublishSystemProfile(HINI_USERPROFILE));
    }
    // Inside a snapshot or a transaction.
    ASSERT_TRUE(PrfBeginReadSnapshot(HINI_USERPROFILE));
    EXPECT_FALSE(PrfPublishSystemProfile(HINI_USERPROFILE));
    ASSERT_TRUE(PrfEndReadSnapshot(HINI_USERPROFILE));
    ASSERT_TRUE(PrfBeginTransaction(HINI_USERPROFILE));
    EXPECT_FALSE(PrfPublishSystemProfile(HINI_USERPROFILE));
    ASSERT_TRUE(PrfRollbackTransaction(HINI_USERPROFILE));
    EXPECT_FALSE(fs::exists(system_));

    // Onto itself: the system profile written in place keeps its rollback journal.
    ASSERT_TRUE(PrfPublishSystemProfile(HINI_USERPROFILE));
    ScopedEnv same("USER_INI", system_.string());
    EXPECT_FALSE(PrfPublishSystemProfile(HINI_USERPROFILE));
    ASSERT_TRUE(PrfWriteProfileString(HINI_USERPROFILE, "APP", "in-place", "1"));
    EXPECT_EQ(JournalVersion(system_), 1);
    EXPECT_EQ(Text(HINI_SYSTEMPROFILE, "APP", "in-place"), "1");

    // A folder that cannot be made.
    ScopedEnv user("USER_INI", user_.string());
    pxltest::WriteFile(dir_ / "file", "x");
    ScopedEnv blocked("SYSTEM_INI", (dir_ / "file" / "default.db").string());
    EXPECT_FALSE(PrfPublishSystemProfile(HINI_USERPROFILE));
}

// Processes that start at once on a missing user profile: each copies the system profile
// beside it and links its copy into place; one copy wins and every process's writes land in
// it, next to the system profile's keys.
TEST_F(SystemProfile, ProcessesStartingAtOnceEndWithOneCompleteProfile) {
    std::vector<std::pair<std::string, std::string>> keys;
    for (int i = 0; i < 50; ++i) keys.emplace_back("sys" + std::to_string(i), "v" + std::to_string(i));
    Publish(keys);
    constexpr int kWriters = 6, kKeys = 20;
    std::vector<std::string> outputs(kWriters);
    std::vector<int> status(kWriters, -1);
    {
        std::vector<std::jthread> runners;
        for (int w = 0; w < kWriters; ++w)
            runners.emplace_back([&, w] {
                status[w] = pxltest::RunChild(
                    {PXL_PROFILE_WRITER, "APP", "w" + std::to_string(w), std::to_string(kKeys)}, {},
                    &outputs[w]);
            });
    }
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(status[w], 0);
        EXPECT_EQ(outputs[w], std::string(kKeys, '1'));
    }
    for (const auto &[k, v] : keys) EXPECT_EQ(Text(HINI_USERPROFILE, "APP", k.c_str()), v);
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kKeys; ++i) {
            const std::string key = "w" + std::to_string(w) + "." + std::to_string(i);
            EXPECT_EQ(Text(HINI_USERPROFILE, "APP", key.c_str()), "w" + std::to_string(w) + ":" + std::to_string(i));
        }
    // Nothing but the profile and its journal files is left beside it.
    for (const auto &e : fs::directory_iterator(user_.parent_path()))
        EXPECT_EQ(e.path().filename().string().rfind("user.ini.db", 0), 0u) << e.path();
    for (const auto &e : fs::directory_iterator(user_.parent_path()))
        EXPECT_EQ(e.path().string().find(".pxlnew-"), std::string::npos) << e.path();
}

// Publications while copies are made: every copy is one whole publication, never a mix.
TEST_F(SystemProfile, ACopyIsAlwaysOneWholePublication) {
    constexpr int kKeys = 40, kRounds = 30;
    std::vector<std::pair<std::string, std::string>> first;
    for (int i = 0; i < kKeys; ++i) first.emplace_back("k." + std::to_string(i), "0");
    Publish(first);
    const fs::path sourceDir = dir_ / "publisher";
    std::string published;
    // The environment is changed by this thread and copied for each child by the other: the
    // two never at once (the copies and the publications still overlap: a copy is read while a
    // child publishes).
    std::mutex environment;
    std::jthread publishing([&] {
        // Each round a profile of its own in a new process, its keys all of that round, then
        // published.
        for (int v = 1; v <= kRounds; ++v) {
            std::string out;
            const std::string source = (sourceDir / ("p" + std::to_string(v) + ".db")).string();
            std::lock_guard hold(environment);
            pxltest::RunChild({PXL_PROFILE_WRITER, "APP", "k", std::to_string(kKeys), "publish"},
                              {"USER_INI=" + source, "PXL_WRITER_VALUE=" + std::to_string(v)}, &out);
            published += out.substr(out.size() - 1);
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        const fs::path copy = dir_ / "copies" / ("c" + std::to_string(round) + ".db");
        std::optional<ScopedEnv> ini;
        {
            std::lock_guard hold(environment);
            ini.emplace("USER_INI", copy.string());
        }
        struct Restore {
            std::mutex &lock;
            std::optional<ScopedEnv> &env;
            ~Restore() {
                std::lock_guard hold(lock);
                env.reset();
            }
        } restore{environment, ini};
        const std::string seen = Text(HINI_USERPROFILE, "APP", "k.0");
        ASSERT_NE(seen, "<none>") << "round " << round;
        for (int i = 1; i < kKeys; ++i) {
            const std::string key = "k." + std::to_string(i);
            ASSERT_EQ(Text(HINI_USERPROFILE, "APP", key.c_str()), seen) << "round " << round << " " << key;
        }
    }
    publishing.join();
    EXPECT_EQ(published, std::string(kRounds, 'P'));
}

}  // namespace
