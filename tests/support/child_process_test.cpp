// The child-process helper the tests and benchmarks share: what reaches the child (arguments,
// environment, working directory, input) and what comes back (output, status, signal, the
// watchdog's kill), for programs and for forked functions.
#include "child_process.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>

namespace {

using pxltest::ChildOptions;
using pxltest::RunProcess;

TEST(ChildProcess, ArgumentsEnvironmentDirectoryAndInputReachTheChild) {
    pxltest::TempDir dir;
    // Set in this process first, so the bare name in o.env has something to remove. The shell's
    // ${NAME-unset} prints "unset" only when the variable is absent, not when it is merely empty.
    pxltest::ScopedEnv inherited("PXL_CHILD_GONE", "still here");
    ChildOptions o;
    o.env = {"PXL_CHILD_SET=a b", "PXL_CHILD_GONE"};
    o.cwd = dir.path();
    o.input = std::string(200000, 'x') + "\nend";  // more than a pipe holds
    const auto r = RunProcess({"/bin/sh", "-c",
                               "printf '%s|%s|' \"$1\" \"$PXL_CHILD_SET\"; echo \"${PXL_CHILD_GONE-unset}|$(pwd)\";"
                               " wc -c >&2; exit 3",
                               "sh", "one arg"},
                              o);
    // The shell may report the physical directory, so symbolic links in the temporary path are
    // resolved before comparing.
    EXPECT_EQ(r.out, "one arg|a b|unset|" + std::filesystem::canonical(dir.path()).string() + "\n");
    // 200000 letters, the newline and the three of "end" make 200004. Some versions of wc pad the
    // count with blanks, which are skipped.
    EXPECT_EQ(r.err.substr(r.err.find_first_not_of(' ')), "200004\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timedOut);
}

TEST(ChildProcess, SignalsWatchdogAndStartFailuresAreReported) {
    const auto killed = RunProcess({"/bin/sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(killed.signal, SIGTERM);
    EXPECT_EQ(killed.status, 128 + SIGTERM);

    ChildOptions o;
    o.timeoutSeconds = 1;
    // exec puts sleep in the shell's own process. As a separate child it would survive the SIGKILL
    // and hold the stdout pipe open.
    const auto hung = RunProcess({"/bin/sh", "-c", "echo started; exec sleep 600"}, o);
    EXPECT_TRUE(hung.timedOut);
    EXPECT_EQ(hung.signal, SIGKILL);
    EXPECT_EQ(hung.out, "started\n");

    EXPECT_THROW(RunProcess({"/nonexistent/program"}), std::runtime_error);
    // The program exists, so only the directory can make this start fail.
    ChildOptions badDir;
    badDir.cwd = "/nonexistent/folder";
    EXPECT_THROW(RunProcess({"/bin/true"}, badDir), std::runtime_error);
}

TEST(ChildProcess, ARunningChildTalksIsSignalledAndReaped) {
    pxltest::ChildProcess cat({"/bin/cat"}, {}, /*talk=*/true);
    ASSERT_TRUE(cat.running());
    ASSERT_TRUE(cat.WriteLine("hello"));
    EXPECT_EQ(cat.ReadLine(), "hello");
    const auto done = cat.Wait();  // end of its input ends it
    EXPECT_EQ(done.status, 0);
    EXPECT_FALSE(cat.running());

    pxltest::ChildProcess sleeper({"/bin/sleep", "600"}, {});
    // SIGINT differs from Kill's default, so the signal reported below shows that the argument was
    // used.
    sleeper.Kill(SIGINT);
    EXPECT_EQ(sleeper.Wait().signal, SIGINT);
}

TEST(ChildProcess, AForkedFunctionAnswersOrIsKilledByTheWatchdog) {
    // The explicit length keeps the zero byte; built from the literal alone, the string would end
    // after "a".
    const auto answered = pxltest::RunInChild([] { return std::string("a\0b", 3); });
    EXPECT_EQ(answered.status, 0);
    EXPECT_EQ(answered.out, std::string("a\0b", 3));

    const auto threw = pxltest::RunInChild([]() -> std::string { throw std::runtime_error("x"); });
    EXPECT_EQ(threw.status, 1);

    const auto hung = pxltest::RunInChild([] {
        // pause() returns after a handled signal, hence the loop.
        for (;;) pause();
        return std::string();
    }, 1);
    EXPECT_TRUE(hung.timedOut);
    EXPECT_EQ(hung.signal, SIGKILL);
}

}  // namespace
