// The state behind pxlfaults.h: one record per site, under one lock, and the one reader of
// PXL_TEST_FAULTS. Compiled into libpxlos2.so only, so the state exists once per process.
#ifdef PXL_TEST_SEAMS

#include "pxlfaults.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

namespace {

struct Site {
    ULONG remaining = 0;  // passes until the armed one, that one included; 0 = disarmed
    ULONG action = PXL_FAULT_FAIL;
    ULONG passes = 0;     // since the site was last armed
};

// The names of PXL_TEST_FAULTS, by site number (0 is no site).
constexpr std::array<std::string_view, PXL_FAULT_SITE_LIMIT> kSiteNames = {
    "", "profile-write", "runtime-start", "colortable-buffer", "record-block"};
constexpr std::array<std::string_view, 2> kActionNames = {"fail", "kill"};  // by action

std::mutex gMutex;
std::array<Site, PXL_FAULT_SITE_LIMIT> gSites;
std::once_flag gEnvRead;

bool ValidSite(ULONG site) { return site > 0 && site < PXL_FAULT_SITE_LIMIT; }
bool ValidAction(ULONG action) { return action < kActionNames.size(); }

// Call with gMutex held.
void Arm(ULONG site, ULONG after, ULONG action) {
    gSites[site] = Site{after, action, 0};
}

template <std::size_t N>
std::optional<ULONG> IndexOf(const std::array<std::string_view, N> &names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (!name.empty() && names[i] == name) return static_cast<ULONG>(i);
    return std::nullopt;
}

[[noreturn]] void Refuse(std::string_view text, std::string_view item) {
    std::fprintf(stderr, "PXL_TEST_FAULTS: cannot read \"%.*s\" in \"%.*s\"\n",
                 static_cast<int>(item.size()), item.data(), static_cast<int>(text.size()),
                 text.data());
    std::abort();
}

// One item: <site>=<n>[:<action>].
void ArmItem(std::string_view text, std::string_view item) {
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) Refuse(text, item);
    const auto site = IndexOf(kSiteNames, item.substr(0, eq));
    std::string_view count = item.substr(eq + 1);
    ULONG action = PXL_FAULT_FAIL;
    if (const auto colon = count.find(':'); colon != std::string_view::npos) {
        const auto named = IndexOf(kActionNames, count.substr(colon + 1));
        if (!named) Refuse(text, item);
        action = *named;
        count = count.substr(0, colon);
    }
    ULONG after = 0;
    const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), after);
    if (!site || count.empty() || ec != std::errc() || end != count.data() + count.size())
        Refuse(text, item);
    Arm(*site, after, action);
}

// Arms what PXL_TEST_FAULTS names, once per process. Call without gMutex.
void ReadEnvironmentOnce() {
    std::call_once(gEnvRead, [] {
        const char *value = std::getenv("PXL_TEST_FAULTS");
        if (!value) return;
        const std::string_view text(value);
        if (text.empty()) return;
        std::lock_guard lock(gMutex);
        for (std::size_t at = 0; at <= text.size();) {
            const auto comma = std::min(text.find(',', at), text.size());
            ArmItem(text, text.substr(at, comma - at));
            at = comma + 1;
        }
    });
}

}  // namespace

extern "C" {

PXLAPI APIRET PxlTestArmFault(ULONG site, ULONG after, ULONG action) {
    if (!ValidSite(site) || !ValidAction(action)) return ERROR_INVALID_PARAMETER;
    ReadEnvironmentOnce();
    std::lock_guard lock(gMutex);
    Arm(site, after, action);
    return NO_ERROR;
}

PXLAPI BOOL PxlTestFaultDue(ULONG site) {
    if (!ValidSite(site)) return FALSE;
    ReadEnvironmentOnce();
    std::lock_guard lock(gMutex);
    Site &s = gSites[site];
    ++s.passes;
    if (s.remaining == 0 || --s.remaining != 0) return FALSE;
    if (s.action == PXL_FAULT_KILL) raise(SIGKILL);
    return TRUE;
}

PXLAPI ULONG PxlTestFaultPasses(ULONG site) {
    if (!ValidSite(site)) return 0;
    ReadEnvironmentOnce();
    std::lock_guard lock(gMutex);
    return gSites[site].passes;
}

}  // extern "C"

#endif
