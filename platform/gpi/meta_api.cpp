// Metadata blobs of bitmaps: named byte strings the engine keeps with a bitmap and never reads.
// They live in the Bitmap object, so GpiDeleteBitmap frees them with the pels.

#include <pxl/os2gpi.h>
#include <pxlguard.h>

#include "gpi/engine.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace pxl::gpi {
namespace {

// The caller's name, bounded: a name longer than the longest valid one is no name.
std::optional<std::string_view> NameOf(PCSZ pszName) {
    if (pszName == nullptr) return std::nullopt;
    const size_t n = strnlen(pszName, GPI_META_MAX_NAME);
    const std::string_view name(pszName, n);
    if (!ValidMetaName(name)) return std::nullopt;
    return name;
}

BOOL SetMeta(HBITMAP hbm, PCSZ pszName, const BYTE *pb, ULONG cb) {
    const auto name = NameOf(pszName);
    if (!name || (cb > 0 && pb == nullptr)) return FALSE;
    auto bitmap = TheEngine().bitmaps.Get(hbm);
    if (!bitmap) return FALSE;
    // Checked against the limit before anything is copied.
    if (cb > MetaLimit(*name)) return FALSE;
    return bitmap->SetMeta(*name, {pb, cb}) ? TRUE : FALSE;
}

LONG QueryMeta(HBITMAP hbm, PCSZ pszName, PBYTE pb, ULONG cbMax) {
    const auto name = NameOf(pszName);
    if (!name) return GPI_ALTERROR;
    auto bitmap = TheEngine().bitmaps.Get(hbm);
    if (!bitmap) return GPI_ALTERROR;
    const auto blob = bitmap->Meta(*name);
    if (!blob) return 0;
    const size_t n = std::min<size_t>(blob->size(), cbMax);
    if (n > 0) {
        if (pb == nullptr) return GPI_ALTERROR;
        std::memcpy(pb, blob->data(), n);
    }
    return LONG(blob->size());  // at most GPI_META_MAX_TOTAL
}

BOOL EnumMeta(HBITMAP hbm, ULONG index, PSZ pszName, ULONG cchName) {
    if (pszName == nullptr) return FALSE;
    auto bitmap = TheEngine().bitmaps.Get(hbm);
    if (!bitmap) return FALSE;
    const auto name = bitmap->MetaNameAt(index);
    if (!name || name->size() >= cchName) return FALSE;
    std::memcpy(pszName, name->c_str(), name->size() + 1);
    return TRUE;
}

}  // namespace
}  // namespace pxl::gpi

using pxl::guard::GuardedValue;

extern "C" {

PXLAPI BOOL GpiSetBitmapMeta(HBITMAP hbm, PCSZ pszName, const BYTE *pb, ULONG cb) {
    return GuardedValue<BOOL>(FALSE, [&] { return pxl::gpi::SetMeta(hbm, pszName, pb, cb); });
}

PXLAPI LONG GpiQueryBitmapMeta(HBITMAP hbm, PCSZ pszName, PBYTE pb, ULONG cbMax) {
    return GuardedValue<LONG>(GPI_ALTERROR,
                              [&] { return pxl::gpi::QueryMeta(hbm, pszName, pb, cbMax); });
}

PXLAPI BOOL GpiEnumBitmapMeta(HBITMAP hbm, ULONG index, PSZ pszName, ULONG cchName) {
    return GuardedValue<BOOL>(FALSE,
                              [&] { return pxl::gpi::EnumMeta(hbm, index, pszName, cchName); });
}

}  // extern "C"
