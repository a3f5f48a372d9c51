// Many threads that use handlers for the first time at once: each entry ends up holding exactly
// one use of its library, and every call gets its handler. (Run under -DPXL_SANITIZE=thread
// too: the entry's module handle is published without a lock.)
#include "dispatch_testing.h"

#include <atomic>
#include <latch>
#include <thread>

using namespace dispatch_testing;

namespace {

TEST_F(DispatchTest, ThreadsUsingHandlersForTheFirstTimeLeaveOneUseInEachEntry) {
    constexpr int kThreads = 12;
    constexpr int kRounds = 15;
    // A record per call would only slow the race down.
    pxltest::ScopedEnv quiet("PXL_TEST_HANDLER_CALLS", std::nullopt);
    std::string image = "SIG";
    image.resize(32, '.');

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // Every load meets handler 2 first (it declines), then handler 1; the queries and
        // property calls reach handler 3 directly.
        Use({{kAccepts, "SIG", "A"}, {kDeclines, "SIG", "B"}, {kAccepts, "ZZZ", "C"}});
        // The test's own use of each library comes first, so it is the last one left.
        Module own1(Library(1)), own2(Library(2)), own3(Library(3));

        std::latch start(kThreads);
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                MemoryStream stream(image, "t.c");
                start.arrive_and_wait();
                if (t % 2 == 0) {
                    USHORT id = 0;
                    HBITMAP bitmap = 0;
                    if (PxlLoadImage(stream.get(), nullptr, &bitmap, &id, nullptr) != NO_ERROR ||
                        id != 1 || bitmap != kAcceptedBitmap)
                        ++wrong;
                } else {
                    HBITMAP bitmap = 0;
                    if (PxlQueryImageProp(0, 3, 0, 0, 0) != NO_ERROR) ++wrong;
                    if (PxlLoadImage(stream.get(), nullptr, &bitmap, nullptr, nullptr) != NO_ERROR)
                        ++wrong;
                }
            });
        }
        for (auto &thread : threads) thread.join();
        EXPECT_EQ(wrong.load(), 0);

        for (const Module *own : {&own1, &own2, &own3}) {
            pxl::registry::HandlerEntry *entry = nullptr;
            const USHORT id = static_cast<USHORT>(own == &own1 ? 1 : own == &own2 ? 2 : 3);
            ASSERT_EQ(pxl::registry::FindHandlerById(id, entry), NO_ERROR);
            EXPECT_EQ(entry->module.load(), own->get()) << id;
        }
        pxl::registry::FreeHandlerList();
        // The list gave back one use per entry: the test's own is the only one left.
        for (const Module *own : {&own1, &own2, &own3}) {
            EXPECT_EQ(DosFreeModule(own->get()), NO_ERROR);
            EXPECT_EQ(DosFreeModule(own->get()), static_cast<APIRET>(ERROR_INVALID_HANDLE))
                << "an entry kept a second use";
        }
    }
}

}  // namespace
