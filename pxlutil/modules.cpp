// LoadModuleProc: a module loaded on first use, then an entry point resolved by name.
#include <pxl/os2dos.h>
#include <pxl/pxlutil.h>

extern "C" PXLAPI APIRET LoadModuleProc(PCSZ pszPath, HMODULE *phmod, PCSZ pszProcName,
                                        PFN *ppfn) {
    if (!pszPath || !phmod || !pszProcName || !ppfn) return ERROR_INVALID_PARAMETER;
    *ppfn = nullptr;
    if (*phmod == NULLHANDLE) {
        // The loader's message is of no use to the callers: they pass the code on.
        char message[CCHMAXPATH] = {};
        HMODULE hmod = NULLHANDLE;
        if (APIRET rc = DosLoadModule(message, sizeof message, pszPath, &hmod)) return rc;
        *phmod = hmod;
    }
    // On failure the handle stays stored: the caller releases it with DosFreeModule.
    const APIRET rc = DosQueryProcAddr(*phmod, 0, pszProcName, ppfn);
    if (rc != NO_ERROR) *ppfn = nullptr;
    return rc;
}
