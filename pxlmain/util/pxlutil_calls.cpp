#include "util/pxlutil_calls.h"

#include <pxl/os2dos.h>

namespace pxl::util {

bool FileExists(const char *path) { return AssertFile(path, nullptr, 0, 1) != 0; }

bool ResolveDirectory(const char *directory, std::span<char, CCHMAXPATH> fullPath) {
    fullPath[0] = '\0';
    if (AssertFile(directory, fullPath.data(), CCHMAXPATH, 0) == 0) {
        fullPath[0] = '\0';
        return false;
    }
    fullPath[CCHMAXPATH - 1] = '\0';
    return true;
}

const char *FileNamePart(const char *path) { return GetFileName(path, 0, 0); }

APIRET LoadModuleProcShared(const char *path, std::atomic<HMODULE> &module, const char *procName,
                            PFN &proc) {
    proc = nullptr;
    HMODULE current = module.load(std::memory_order_acquire);
    if (current != NULLHANDLE) return LoadModuleProc(path, &current, procName, &proc);

    HMODULE mine = NULLHANDLE;
    APIRET rc = LoadModuleProc(path, &mine, procName, &proc);
    if (mine == NULLHANDLE) return rc;
    HMODULE winner = NULLHANDLE;
    if (module.compare_exchange_strong(winner, mine, std::memory_order_acq_rel)) return rc;
    // Another thread stored its handle first. Resolve through that handle, which the slot
    // keeps alive, before giving this thread's use back: were the file replaced between the
    // two loads, the two handles would name different modules, and an address from the one
    // given back could dangle.
    rc = LoadModuleProc(path, &winner, procName, &proc);
    DosFreeModule(mine);
    return rc;
}

}  // namespace pxl::util
