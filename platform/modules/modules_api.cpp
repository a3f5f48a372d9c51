// DosLoadModule, DosQueryProcAddr, DosFreeModule: the module loader over dlopen.
#include "modules/module_registry.h"

#include <pxl/os2dos.h>
#include <pxlguard.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Copies as much of `text` as fits with its NUL into buf[0..size); nothing without a buffer.
void CopyTruncated(PSZ buf, ULONG size, const std::string &text) {
    if (!buf || size == 0) return;
    size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

}  // namespace

using pxl::os2::Guarded;
using pxl::os2::ModuleRegistry;

// Each export runs under the platform's guard (pxlguard.h): ERROR_NOT_ENOUGH_MEMORY, else
// ERROR_INVALID_FUNCTION.

extern "C" PXLAPI APIRET DosLoadModule(PSZ pszObjNameBuf, ULONG cbObjNameBuf, PCSZ pszModName,
                                       HMODULE *phmod) {
    if (phmod) *phmod = NULLHANDLE;
    if (!pszModName || !phmod) return ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        std::string message;
        APIRET rc = ModuleRegistry::Instance().Load(pszModName, *phmod, message);
        if (rc == ERROR_BAD_EXE_FORMAT) CopyTruncated(pszObjNameBuf, cbObjNameBuf, message);
        return rc;
    });
}

extern "C" PXLAPI APIRET DosFreeModule(HMODULE hmod) {
    return Guarded([&] { return ModuleRegistry::Instance().Free(hmod); });
}

extern "C" PXLAPI APIRET DosQueryProcAddr(HMODULE hmod, ULONG ordinal, PCSZ pszName, PFN *ppfn) {
    if (ppfn) *ppfn = nullptr;
    // Only look-up by name is served: an ordinal means nothing to an ELF object.
    if (ordinal != 0 || !pszName || !ppfn) return ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        void *address = nullptr;
        APIRET rc = ModuleRegistry::Instance().QueryProc(hmod, pszName, address);
        if (rc == NO_ERROR) *ppfn = reinterpret_cast<PFN>(address);
        return rc;
    });
}
