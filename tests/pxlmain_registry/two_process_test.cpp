// Two processes attached to the real libpxlmain.so at once share only the profile: a library
// that one installs or removes reaches the other's handler list at its next attach or its own
// next successful change, not before.
#include "install_testing.h"

#include "child_process.h"

#include <atomic>
#include <cstdio>
#include <thread>

using namespace install_testing;

namespace {

// A child process running pxlmain_install_child, one command line in, one reply line out.
class Child {
public:
    Child() : process_({PXL_INSTALL_CHILD, PXL_MAIN_LIBRARY}, pxltest::ChildOptions{}, /*talk=*/true) {}
    ~Child() {
        process_.WriteLine("quit");
        process_.Wait();
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool running() const { return process_.running(); }

    std::string Ask(const std::string &command) {
        if (!running()) return "error no child";
        if (!process_.WriteLine(command)) return "error no reply";
        return process_.ReadLine().value_or("error no reply");
    }

private:
    pxltest::ChildProcess process_;
};

std::string Handlers(USHORT n) {
    return n == 0 ? std::to_string(PXL_ERR_NO_HANDLERS) + " 0" : "0 " + std::to_string(n);
}

TEST_F(ProfileTest, AChangeByOneProcessReachesAnotherOnlyAtItsNextAttachOrChange) {
    Child a, b;
    ASSERT_TRUE(a.running());
    ASSERT_TRUE(b.running());
    ASSERT_EQ(a.Ask("attach"), "ok");
    ASSERT_EQ(b.Ask("attach"), "ok");
    const std::string two = TestHandler("th_two"), three = TestHandler("th_three"),
                      one = TestHandler("th_one");

    struct Step {
        const char *what;
        Child &who;
        std::string command;
        std::string reply;
        std::string aHandlers, bHandlers;  // what each then reports
    };
    const Step steps[] = {
        {"A installs th_two", a, "install " + two, "0", Handlers(2), Handlers(0)},
        {"B attaches again and sees it", b, "detach", "ok", Handlers(2), "error not attached"},
        {"", b, "attach", "ok", Handlers(2), Handlers(2)},
        {"A installs th_three", a, "install " + three, "0", Handlers(5), Handlers(2)},
        {"a failed change of B does not rebuild its list", b, "remove NOT.DLL",
         std::to_string(PXL_ERR_PROFILE_READ), Handlers(5), Handlers(2)},
        {"B installs th_one and reads all three", b, "install " + one, "0", Handlers(5),
         Handlers(6)},
        {"A removes th_two; B keeps its list", a, "remove " + Upper(two), "0", Handlers(4),
         Handlers(6)},
        {"B removes th_three and reads the rest", b, "remove " + Upper(three), "0", Handlers(4),
         Handlers(1)},
        {"A attaches again", a, "detach", "ok", "error not attached", Handlers(1)},
        {"", a, "attach", "ok", Handlers(1), Handlers(1)},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(s.what) + ": " + s.command);
        EXPECT_EQ(s.who.Ask(s.command), s.reply);
        EXPECT_EQ(a.Ask("handlers"), s.aHandlers);
        EXPECT_EQ(b.Ask("handlers"), s.bHandlers);
    }
    EXPECT_EQ(a.Ask("libraries"), "0 1");
}

// Each registration or removal is one transaction: a process killed at any of its writes
// leaves the library registered whole or not at all, never in part.
TEST_F(ProfileTest, AProcessKilledAtAnyWriteOfAnInstallOrRemovalLeavesAllOrNothing) {
    const std::string three = TestHandler("th_three"), key = Upper(three);
    constexpr int kWrites = 10;  // the count, then three values for each of three handlers
    const std::string child = PXL_INSTALL_CHILD, lib = PXL_MAIN_LIBRARY;
    for (int kill = 1; kill <= kWrites; ++kill) {
        SCOPED_TRACE("killed at write " + std::to_string(kill));
        install_testing::ClearProfile();
        const std::string armed = "PXL_TEST_FAULTS=profile-write=" + std::to_string(kill) + ":kill";
        EXPECT_EQ(pxltest::RunChild({child, lib, "attach", "install " + three}, {armed}), 128 + SIGKILL);
        EXPECT_TRUE(install_testing::Profile().empty()) << "a part of the registration stayed";

        ASSERT_EQ(pxltest::RunChild({child, lib, "attach", "install " + three}), 0);
        const auto registered = install_testing::Profile();
        ASSERT_EQ(install_testing::KeysOf(registered), install_testing::EntriesOf(key, 3));
        EXPECT_EQ(pxltest::RunChild({child, lib, "attach", "remove " + key}, {armed}), 128 + SIGKILL);
        EXPECT_EQ(install_testing::Profile(), registered) << "a part of the removal was made";
    }
}

// A process that installs and removes a library over and over; every list that another
// process reads meanwhile holds the library whole (3 handlers, every one read in full) or not
// at all.
TEST_F(ProfileTest, AReaderNeverSeesAHalfRegisteredLibrary) {
    ASSERT_EQ(PxlInstallLib(TestHandler("th_one").c_str(), nullptr), 0u);
    const std::string three = TestHandler("th_three");
    std::string out;
    int status = -1;
    std::atomic<bool> done{false};
    std::jthread writer([&] {
        status = pxltest::RunChild({PXL_INSTALL_CHILD, PXL_MAIN_LIBRARY, "attach", "cycle 150 " + three}, {},
                                   &out);
        done = true;
    });
    int reads = 0, torn = 0, seenWith = 0;
    while (!done || reads == 0) {
        const APIRET rc = pxl::registry::LoadHandlerList();
        const USHORT n = pxl::registry::ProcessHandlerList().count();
        ++reads;
        if (rc != NO_ERROR || (n != 1 && n != 4)) ++torn;
        seenWith += n == 4;
    }
    writer.join();
    pxl::registry::FreeHandlerList();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "ok\n0\n");
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    std::cout << "[ reader   ] " << reads << " reads, " << seenWith << " with the library\n";
}

// A removal that cannot write the profile (a read-only file in a read-only folder) fails with
// the write code and keeps the registration. Root passes permissions, so the child drops to
// the unprivileged user first; where that user cannot run the build, the test is skipped.
TEST_F(ProfileTest, ARemovalThatCannotWriteReportsTheWriteCodeAndRemovesNothing) {
    ASSERT_EQ(PxlInstallLib(TestHandler("th_two").c_str(), nullptr), 0u);
    const std::string key = Upper(TestHandler("th_two"));
    const auto before = install_testing::Profile();
    const fs::path dir = profile_.parent_path();
    fs::permissions(profile_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    for (const char *suffix : {"-wal", "-shm"}) {
        std::error_code ec;
        fs::permissions(profile_.string() + suffix, fs::perms::owner_read | fs::perms::group_read |
                                                        fs::perms::others_read, ec);
    }
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    std::string out;
    const int status = pxltest::RunChild(
        {PXL_INSTALL_CHILD, "as-nobody", PXL_MAIN_LIBRARY, "attach", "libraries", "remove " + key}, {}, &out);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    fs::permissions(profile_, fs::perms::owner_write, fs::perm_options::add);
    if (status == 77) GTEST_SKIP() << "the unprivileged user cannot run the build's programs here";
    ASSERT_EQ(status, 0);
    EXPECT_EQ(out, "ok\n0 1\n" + std::to_string(PXL_ERR_PROFILE_WRITE) + "\n");
    EXPECT_EQ(install_testing::Profile(), before);
}

}  // namespace
