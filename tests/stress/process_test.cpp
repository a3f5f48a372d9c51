// Eight processes install, remove and query handler libraries in one profile at once, for a
// bounded time. Changes of one library are serialised among the processes (a file lock per
// library, see pxl_stress_child), so "the last change" of each library is defined; queries
// run unlocked, against whatever the others are writing.
#include "stress_testing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <thread>

namespace stress {
namespace {

constexpr int kProcesses = 8;
constexpr const char *kSeconds = "20";

TEST(ManyProcesses, LeaveExactlyTheLastChangesAndAnswerConsistently) {
    pxltest::TempDir dir;
    const fs::path profile = dir / "user.ini.db";
    const fs::path work = dir / "work";
    fs::create_directories(work);
    // One to four handlers, handlers of their own numbers and flags, and a library of none.
    const std::vector<std::string> names = {"th_one", "th_two", "th_three", "th_four", "th_zero", "th_accepts"};
    std::vector<std::string> libraries;
    for (const auto &n : names) libraries.push_back(TestHandler(n).string());

    std::vector<int> status(kProcesses, -1);
    std::vector<std::string> output(kProcesses);
    std::vector<std::thread> runners;
    for (int p = 0; p < kProcesses; ++p) {
        runners.emplace_back([&, p] {
            std::vector<std::string> args = {"registry", work.string(), kSeconds, std::to_string(1000 + p)};
            args.insert(args.end(), libraries.begin(), libraries.end());
            status[p] = RunChild(profile, args, &output[p]);
        });
    }
    for (auto &r : runners) r.join();

    unsigned long installs = 0, removals = 0, numbered = 0, queries = 0;
    for (int p = 0; p < kProcesses; ++p) {
        EXPECT_EQ(status[p], 0) << "process " << p << " (its faults are on its standard error)";
        const auto w = Words(output[p]);
        ASSERT_EQ(w.size(), 5u) << output[p];
        installs += std::stoul(w[1]);
        removals += std::stoul(w[2]);
        numbered += std::stoul(w[3]);
        queries += std::stoul(w[4]);
    }
    std::cout << "[ stress   ] " << kProcesses << " processes, " << kSeconds << " s: " << installs
              << " installs, " << removals << " removals by key, " << numbered
              << " removals by number, " << queries << " query rounds\n";
    EXPECT_GT(installs, 0u);
    EXPECT_GT(queries, 0u);

    // The profile holds the registrations of the libraries whose last change was an install,
    // entry for entry as one install writes them, and nothing else.
    pxltest::ScopedEnv env("USER_INI", profile.string());
    Registry expected;
    std::set<std::string> installed;
    for (size_t i = 0; i < libraries.size(); ++i) {
        std::ifstream f(work / (std::to_string(i) + ".state"));
        std::string state;
        f >> state;
        if (state != "installed") continue;
        installed.insert(Upper(libraries[i]));
        for (const auto &[k, v] : EntriesOf(libraries[i], Upper(libraries[i]))) expected[k] = v;
    }
    EXPECT_EQ(ReadRegistry(), expected);

    // A process that attaches now reads exactly those libraries (a library of no handlers
    // adds no entry, so it is not listed).
    std::string listing;
    ASSERT_EQ(RunChild(profile, {"list"}, &listing), 0);
    const auto w = Words(listing);
    std::set<std::string> listed;
    for (size_t k = 2; k + 2 < w.size(); k += 3) listed.insert(w[k + 2]);
    std::set<std::string> withHandlers;
    for (const auto &key : installed)
        if (key != Upper(TestHandler("th_zero").string())) withHandlers.insert(key);
    EXPECT_EQ(listed, withHandlers) << listing;
}

}  // namespace
}  // namespace stress
