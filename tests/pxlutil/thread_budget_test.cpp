// The process's thread budget (PxlReserveThreads / PxlReleaseThreads) under a real affinity
// mask set with sched_setaffinity: extra threads never pass the cores, whatever the callers at
// once; a thread is counted once however many reservations it nests; what is released comes
// back.
#include <pxl/pxlutil.h>

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Runs the test on the first `cores` cores of the current mask (threads started meanwhile
// inherit it) and puts the mask back after; ok() is false when the mask has too few.
class Affinity {
public:
    explicit Affinity(unsigned cores) {
        CPU_ZERO(&saved_);
        if (sched_getaffinity(0, sizeof saved_, &saved_) != 0 || unsigned(CPU_COUNT(&saved_)) < cores) return;
        cpu_set_t fewer;
        CPU_ZERO(&fewer);
        for (unsigned cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
            if (CPU_ISSET(cpu, &saved_)) CPU_SET(cpu, &fewer), ++taken;
        ok_ = sched_setaffinity(0, sizeof fewer, &fewer) == 0;
    }
    ~Affinity() {
        if (ok_) sched_setaffinity(0, sizeof saved_, &saved_);
    }
    bool ok() const { return ok_; }

private:
    cpu_set_t saved_;
    bool ok_ = false;
};

// Reserves on another thread (one that holds nothing yet), releases at once, and returns the
// grant.
ULONG GrantOnOtherThread(ULONG wanted) {
    ULONG got = 0;
    std::thread([&] {
        got = PxlReserveThreads(wanted);
        PxlReleaseThreads(got);
    }).join();
    return got;
}

TEST(ThreadBudget, GrantsFollowTheCoresOfTheAffinityMask) {
    for (const unsigned cores : {1u, 2u, 3u}) {
        SCOPED_TRACE(std::to_string(cores) + " cores");
        Affinity mask(cores);
        if (!mask.ok()) GTEST_SKIP() << "the process may not run on " << cores << " cores";
        EXPECT_EQ(GrantOnOtherThread(0), 0u);
        EXPECT_EQ(GrantOnOtherThread(100), cores - 1);
        if (cores > 1) {
            EXPECT_EQ(GrantOnOtherThread(1), 1u);
        }
    }
}

// Many callers at once, each asking for a few threads: the extra threads held never pass the
// cores less one, and the callers that hold extra threads, counted with them, never pass the
// cores. When all have released, the whole budget is there again.
TEST(ThreadBudget, CallersAtOnceNeverGetMoreThanTheCores) {
    const unsigned cores = 3;
    Affinity mask(cores);
    if (!mask.ok()) GTEST_SKIP() << "the process may not run on " << cores << " cores";
    std::atomic<unsigned> extras{0}, withExtras{0}, granted{0};
    std::atomic<bool> over{false};
    std::vector<std::thread> callers;
    for (unsigned t = 0; t < 8; ++t)
        callers.emplace_back([&, t] {
            for (unsigned i = 0; i < 3000; ++i) {
                const ULONG got = PxlReserveThreads((t + i) % 4);
                if (got) {
                    granted += 1;
                    if (extras += got; extras > cores - 1) over = true;
                    if (withExtras += 1 + got; withExtras > cores) over = true;
                    std::this_thread::yield();
                    extras -= got;
                    withExtras -= 1 + got;
                }
                PxlReleaseThreads(got);
            }
        });
    for (auto &c : callers) c.join();
    EXPECT_FALSE(over);
    EXPECT_GT(granted.load(), 0u);
    EXPECT_EQ(GrantOnOtherThread(100), cores - 1);
}

TEST(ThreadBudget, AThreadIsCountedOnceAcrossNestedReservations) {
    const unsigned cores = 2;
    Affinity mask(cores);
    if (!mask.ok()) GTEST_SKIP() << "the process may not run on " << cores << " cores";
    // A job thread counts itself; a save it runs may still have the other core.
    const ULONG job = PxlReserveThreads(0);
    EXPECT_EQ(job, 0u);
    const ULONG save = PxlReserveThreads(5);
    EXPECT_EQ(save, 1u);
    EXPECT_EQ(GrantOnOtherThread(5), 0u);  // both cores are taken
    PxlReleaseThreads(save);
    EXPECT_EQ(GrantOnOtherThread(5), 0u);  // the job thread and the other thread fill them
    PxlReleaseThreads(job);
    EXPECT_EQ(GrantOnOtherThread(5), 1u);
}

TEST(ThreadBudget, ReleasesBeyondWhatIsHeldTakeNothingFromOthers) {
    const unsigned cores = 3;
    Affinity mask(cores);
    if (!mask.ok()) GTEST_SKIP() << "the process may not run on " << cores << " cores";
    PxlReleaseThreads(7);  // this thread holds nothing
    EXPECT_EQ(GrantOnOtherThread(100), cores - 1);
    const ULONG mine = PxlReserveThreads(1);
    EXPECT_EQ(mine, 1u);
    EXPECT_EQ(GrantOnOtherThread(100), 0u);  // this thread and its extra one, the other caller: 3
    PxlReleaseThreads(50);                    // cut to the one it holds
    EXPECT_EQ(GrantOnOtherThread(100), cores - 1);
}

}  // namespace
