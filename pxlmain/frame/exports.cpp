// The exports of libpxlmain.so, in the order of their ordinals, and the module entry point.
//
// Each export is one call into the internal function that does its work; that function gives
// the code and never sees the C boundary. Every call runs through the one guard (pxlguard.h):
// running out of memory gives PXL_ERR_NO_MEMORY, any other exception (one raised by a C++
// handler library's code, a lock that cannot be taken) ERROR_INVALID_FUNCTION.
#include "dispatch/addressed.h"
#include "dispatch/colortable.h"
#include "dispatch/detection.h"
#include "frame/lifecycle.h"
#include "registry/handler_list.h"
#include "registry/install.h"
#include "registry/library_scan.h"
#include "registry/registered_query.h"

#include <pxl/pxlmain.h>
#include <pxlguard.h>

namespace {

template <typename Fn>
APIRET Guarded(Fn &&fn) noexcept {
    return pxl::guard::Guarded<pxl::guard::kMainCodes>(static_cast<Fn &&>(fn));
}

}  // namespace

namespace d = pxl::dispatch;
namespace r = pxl::registry;

// 1
extern "C" PXLAPI APIRET PxlQueryImageInfo(HGSI stream, USHORT infoParam, PVOID pInfo) {
    return Guarded([&] { return d::QueryImageInfo(stream, infoParam, pInfo); });
}

// 2
extern "C" PXLAPI APIRET PxlInstallLib(PCSZ sourcePath, PCSZ targetDir) {
    return Guarded([&] { return r::InstallLibrary(sourcePath, targetDir); });
}

// 3
extern "C" PXLAPI APIRET PxlDeinstallNamedLib(PCSZ libraryPath) {
    return Guarded([&] { return r::DeinstallNamedLibrary(libraryPath); });
}

// 4
extern "C" PXLAPI APIRET PxlLoadImage(HGSI stream, PUSHORT pLoadParam1, HBITMAP *pBitmap,
                                      PUSHORT pHandlerId, PUSHORT pLoadParam2) {
    return Guarded(
        [&] { return d::LoadImage(stream, pLoadParam1, pBitmap, pHandlerId, pLoadParam2); });
}

// 5
extern "C" PXLAPI APIRET PxlQueryImageProp(PXLPARAM propParam1, USHORT handlerId,
                                           USHORT propParam2, PXLPARAM propParam3,
                                           PXLPARAM propParam4) {
    return Guarded([&] {
        return d::QueryImageProp(propParam1, handlerId, propParam2, propParam3, propParam4);
    });
}

// 6
extern "C" PXLAPI APIRET PxlQueryHandlerInfo(ULONG type, USHORT start, PUSHORT count,
                                             PVOID records, PCSZ path) {
    return Guarded([&] { return r::ScanLibraries(type, start, count, records, path); });
}

// 7
extern "C" PXLAPI APIRET PxlDeinstallLib(USHORT libraryNumber) {
    return Guarded([&] { return r::DeinstallLibrary(libraryNumber); });
}

// 8 (`reserved` is never read)
extern "C" PXLAPI APIRET PxlLoadColorTable(HGSI stream, ULONG /*reserved*/, PVOID pColorTable,
                                           USHORT handlerId) {
    return Guarded([&] { return d::LoadColorTable(stream, pColorTable, handlerId); });
}

// 9
extern "C" PXLAPI APIRET PxlSaveImage(HGSI stream, HBITMAP bitmap, USHORT handlerId,
                                      USHORT saveParam1, ULONG saveParam2) {
    return Guarded(
        [&] { return d::SaveImage(stream, bitmap, handlerId, saveParam1, saveParam2); });
}

// 10
extern "C" PXLAPI APIRET PxlQueryColorTable(HBITMAP bitmap, PULONG pTableSize, PVOID pTable) {
    return Guarded([&] { return d::QueryColorTable(bitmap, pTableSize, pTable); });
}

// 11
extern "C" PXLAPI APIRET PxlQueryRegHandlerInfo(ULONG type, USHORT start, PUSHORT count,
                                                PVOID records, ULONG reserved) {
    return Guarded([&] {
        return r::QueryRegistered(r::ProcessHandlerList(), type, start, count, records, reserved);
    });
}

// The module entry point, called by the loader hook (loader_hook.cpp) when the shared object is
// loaded into a process (flag 0) and unloaded. The module handle is not used. An exception
// fails attach (0); detach never reports failure (1).
extern "C" PXLAPI ULONG LibInitTerm(ULONG /*hmod*/, ULONG flag) {
    if (flag == 0) return pxl::guard::GuardedValue<ULONG>(0, [] { return pxl::frame::Attach(); });
    return pxl::guard::GuardedValue<ULONG>(1, [] { return pxl::frame::Detach(); });
}
