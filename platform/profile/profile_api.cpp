// The profile functions over the user profile store.
//
// HINI_USERPROFILE is read and written; HINI_SYSTEMPROFILE is read only (its writes fail);
// any other handle gives FALSE / 0. Null pointers where a
// result must go give FALSE / 0. No exception leaves these functions: a failed allocation
// reads as nothing found or a failed write.

#include <pxl/os2prf.h>
#include <pxlfaults.h>
#include <pxlguard.h>

#include "profile/profile_store.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pxl::os2::profile {
namespace {

// The profile a read handle names; nullopt for a handle that names none.
std::optional<Which> ReadProfile(HINI hini) {
    if (hini == HINI_USERPROFILE) return Which::User;
    if (hini == HINI_SYSTEMPROFILE) return Which::System;
    return std::nullopt;
}

// The store's bytes for a query: a value, or with a null key the key list of `app`, or with
// a null application the application list.
std::optional<std::string> Lookup(Which which, PCSZ app, PCSZ key) {
    if (!app) return QueryAppList(which);
    if (!key) return QueryKeyList(app, which);
    return QueryValue(app, key, which);
}

// Lookup, with a store that cannot answer (an allocation or a lock that fails) read as nothing
// found: a string query then copies its default, as for a missing key.
std::optional<std::string> LookupOrNothing(Which which, PCSZ app, PCSZ key) noexcept {
    try {
        return Lookup(which, app, key);
    } catch (...) {
        return std::nullopt;
    }
}

// Copies text (up to its first NUL) cut to leave room for the NUL that always follows it.
// Returns the bytes written, NUL included; `out` is not empty.
ULONG CopyText(std::string_view text, std::span<char> out) {
    text = text.substr(0, text.find('\0'));
    const size_t n = std::min(text.size(), out.size() - 1);
    std::memcpy(out.data(), text.data(), n);
    out[n] = '\0';
    return static_cast<ULONG>(n + 1);
}

// Copies a list (keys each ending in NUL, then one more NUL) cut to `out`; a cut list still
// ends in NUL. Returns the bytes written; `out` is not empty.
ULONG CopyList(std::string_view list, std::span<char> out) {
    const size_t n = std::min(list.size(), out.size());
    std::memcpy(out.data(), list.data(), n);
    if (n < list.size()) out[n - 1] = '\0';
    return static_cast<ULONG>(n);
}

// One write call: the fault seam first, then the change. Null data deletes: the key, or the
// whole application when the key is null too. Data without a key is no valid request.
BOOL Write(HINI hini, PCSZ app, PCSZ key, std::optional<std::string_view> data) {
    if (pxl::faults::Due(PXL_FAULT_PROFILE_WRITE)) {
        // A refused write dooms a transaction as a failed one does.
        DoomWriteTransaction();
        return FALSE;
    }
    if (hini != HINI_USERPROFILE || !app) return FALSE;
    if (!key) return !data && DeleteApp(app);
    if (!data) return DeleteKey(app, key);
    return PutValue(app, key, *data);
}

}  // namespace
}  // namespace pxl::os2::profile

using namespace pxl::os2::profile;
using pxl::guard::GuardedValue;

// Each export that reaches the store runs under the guard (pxlguard.h): an exception gives its
// failure value, FALSE or 0.
extern "C" {

PXLAPI BOOL PrfQueryProfileSize(HINI hini, PCSZ pszApp, PCSZ pszKey, PULONG pulReqLen) {
    const auto which = ReadProfile(hini);
    if (!which || !pulReqLen) return FALSE;
    return GuardedValue<BOOL>(FALSE, [&]() -> BOOL {
        const auto bytes = Lookup(*which, pszApp, pszKey);
        if (!bytes || bytes->size() > std::numeric_limits<ULONG>::max()) return FALSE;
        *pulReqLen = static_cast<ULONG>(bytes->size());
        return TRUE;
    });
}

PXLAPI ULONG PrfQueryProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszDefault,
                                   PVOID pBuffer, ULONG cchBufferMax) {
    const auto which = ReadProfile(hini);
    if (!which || !pBuffer || cchBufferMax == 0) return 0;
    const std::span<char> out(static_cast<char *>(pBuffer), cchBufferMax);
    return GuardedValue<ULONG>(0, [&]() -> ULONG {
        if (const auto bytes = LookupOrNothing(*which, pszApp, pszKey))
            return pszApp && pszKey ? CopyText(*bytes, out) : CopyList(*bytes, out);
        return pszDefault ? CopyText(pszDefault, out) : 0;
    });
}

PXLAPI BOOL PrfQueryProfileData(HINI hini, PCSZ pszApp, PCSZ pszKey, PVOID pBuffer,
                                PULONG pulBufferLength) {
    if (!pulBufferLength) return FALSE;
    const ULONG room = *pulBufferLength;
    *pulBufferLength = 0;
    // A null buffer is acceptable only when it is asked to hold nothing.
    const auto which = ReadProfile(hini);
    if (!which || (!pBuffer && room != 0)) return FALSE;
    return GuardedValue<BOOL>(FALSE, [&]() -> BOOL {
        const auto bytes = Lookup(*which, pszApp, pszKey);
        if (!bytes) return FALSE;
        const size_t n = std::min<size_t>(bytes->size(), room);
        if (n != 0) std::memcpy(pBuffer, bytes->data(), n);
        *pulBufferLength = static_cast<ULONG>(n);
        return n == bytes->size();
    });
}

PXLAPI BOOL PrfWriteProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszData) {
    return GuardedValue<BOOL>(FALSE, [&] {
        std::optional<std::string_view> data;
        // The text is stored with its NUL.
        if (pszData) data = std::string_view(pszData, std::strlen(pszData) + 1);
        return Write(hini, pszApp, pszKey, data);
    });
}

PXLAPI BOOL PrfWriteProfileData(HINI hini, PCSZ pszApp, PCSZ pszKey, const void *pData,
                                ULONG cchDataLen) {
    return GuardedValue<BOOL>(FALSE, [&] {
        std::optional<std::string_view> data;
        if (pData) data = std::string_view(static_cast<const char *>(pData), cchDataLen);
        return Write(hini, pszApp, pszKey, data);
    });
}

PXLAPI BOOL PrfBeginReadSnapshot(HINI hini) {
    if (hini != HINI_USERPROFILE) return FALSE;
    BeginReadSnapshot();
    return TRUE;
}

PXLAPI BOOL PrfEndReadSnapshot(HINI hini) {
    if (hini != HINI_USERPROFILE) return FALSE;
    return EndReadSnapshot() ? TRUE : FALSE;
}

PXLAPI BOOL PrfBeginTransaction(HINI hini) {
    if (hini != HINI_USERPROFILE) return FALSE;
    return BeginWriteTransaction() ? TRUE : FALSE;
}

PXLAPI BOOL PrfCommitTransaction(HINI hini) {
    if (hini != HINI_USERPROFILE) return FALSE;
    return CommitWriteTransaction() ? TRUE : FALSE;
}

PXLAPI BOOL PrfRollbackTransaction(HINI hini) {
    if (hini != HINI_USERPROFILE) return FALSE;
    return RollbackWriteTransaction() ? TRUE : FALSE;
}

PXLAPI BOOL PrfQueryProfileStatus(HINI hini, PULONG pulStatus) {
    const auto which = ReadProfile(hini);
    if (!which || !pulStatus) return FALSE;
    *pulStatus = static_cast<ULONG>(ProfileStatus(*which));
    return TRUE;
}

PXLAPI BOOL PrfPublishSystemProfile(HINI hini) {
    if (hini != HINI_USERPROFILE) return FALSE;
    return PublishSystemProfile() ? TRUE : FALSE;
}

PXLAPI BOOL PrfQueryProfile(HAB /*hab*/, PRFPROFILE *pPrfProfile) {
    return GuardedValue<BOOL>(FALSE, [&]() -> BOOL {
        if (!pPrfProfile) return FALSE;
        const auto path = UserProfilePath();
        if (!path) return FALSE;
        const std::string user = path->string();
        // No system profile location ($SYSTEM_INI set and empty): its name is the empty text.
        const auto systemPath = SystemProfilePath();
        const std::string system = systemPath ? systemPath->string() : std::string();
        const ULONG userNeed = static_cast<ULONG>(user.size() + 1);
        const ULONG sysNeed = static_cast<ULONG>(system.size() + 1);
        const bool sizesOnly = pPrfProfile->cchUserName == 0 && pPrfProfile->cchSysName == 0;
        if (sizesOnly) {
            pPrfProfile->cchUserName = userNeed;
            pPrfProfile->cchSysName = sysNeed;
            return TRUE;
        }
        if (!pPrfProfile->pszUserName || pPrfProfile->cchUserName < userNeed ||
            !pPrfProfile->pszSysName || pPrfProfile->cchSysName < sysNeed) {
            return FALSE;
        }
        std::memcpy(pPrfProfile->pszUserName, user.c_str(), userNeed);
        std::memcpy(pPrfProfile->pszSysName, system.c_str(), sysNeed);
        pPrfProfile->cchUserName = userNeed;
        pPrfProfile->cchSysName = sysNeed;
        return TRUE;
    });
}

}  // extern "C"
