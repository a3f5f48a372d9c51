#ifdef PXL_TEST_SEAMS

#include "profile/write_fault.h"

#include "profile/profile_test_seam.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace pxl::os2::profile {

namespace {

std::mutex gMutex;
ULONG gRemaining = 0;  // write calls until the failing one, that one included; 0 = disarmed
std::once_flag gEnvRead;

// Arms the count from PXL_TEST_PROFILE_FAIL_WRITE, once per process. Call without gMutex.
void ReadEnvironmentOnce() {
    std::call_once(gEnvRead, [] {
        const char *text = std::getenv("PXL_TEST_PROFILE_FAIL_WRITE");
        if (!text) return;
        const std::string_view view(text);
        ULONG n = 0;
        const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), n);
        if (ec != std::errc() || end != view.data() + view.size()) return;
        std::lock_guard lock(gMutex);
        gRemaining = n;
    });
}

}  // namespace

bool WriteFaultDue() {
    ReadEnvironmentOnce();
    std::lock_guard lock(gMutex);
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
