#ifdef PXL_TEST_SEAMS

#include "profile/write_fault.h"

#include "profile/profile_test_seam.h"

#include <signal.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

namespace pxl::os2::profile {

namespace {

std::mutex gMutex;
ULONG gRemaining = 0;      // write calls until the failing one, that one included; 0 = disarmed
ULONG gKillRemaining = 0;  // write calls until the one that kills the process; 0 = disarmed
std::once_flag gEnvRead;

std::optional<ULONG> EnvCount(const char *name) {
    const char *text = std::getenv(name);
    if (!text) return std::nullopt;
    const std::string_view view(text);
    ULONG n = 0;
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), n);
    if (ec != std::errc() || end != view.data() + view.size()) return std::nullopt;
    return n;
}

// Arms the counts from PXL_TEST_PROFILE_FAIL_WRITE and PXL_TEST_PROFILE_KILL_AT_WRITE, once
// per process. Call without gMutex.
void ReadEnvironmentOnce() {
    std::call_once(gEnvRead, [] {
        const auto fail = EnvCount("PXL_TEST_PROFILE_FAIL_WRITE");
        const auto kill = EnvCount("PXL_TEST_PROFILE_KILL_AT_WRITE");
        std::lock_guard lock(gMutex);
        if (fail) gRemaining = *fail;
        if (kill) gKillRemaining = *kill;
    });
}

}  // namespace

bool WriteFaultDue() {
    ReadEnvironmentOnce();
    std::lock_guard lock(gMutex);
    if (gKillRemaining != 0 && --gKillRemaining == 0) raise(SIGKILL);
    if (gRemaining == 0) return false;
    return --gRemaining == 0;
}

}  // namespace pxl::os2::profile

extern "C" PXLAPI void PrfTestFailWriteAfter(ULONG n) {
    using namespace pxl::os2::profile;
    ReadEnvironmentOnce();
    std::lock_guard lock(gMutex);
    gRemaining = n;
}

#endif
