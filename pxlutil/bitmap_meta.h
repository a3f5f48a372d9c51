// The metadata blobs of bitmaps, moved through the engine's public interface.
#pragma once

#include <pxl/os2gpi.h>

#include <memory>
#include <new>

namespace pxl::util {

// Gives `to` every blob of `from`; false when one cannot be read or attached.
inline bool CopyMeta(HBITMAP from, HBITMAP to) {
    char name[GPI_META_MAX_NAME];
    for (ULONG i = 0; GpiEnumBitmapMeta(from, i, name, sizeof name); ++i) {
        const LONG size = GpiQueryBitmapMeta(from, name, nullptr, 0);
        if (size <= 0) return false;
        auto bytes = std::make_unique_for_overwrite<BYTE[]>(size_t(size));
        if (GpiQueryBitmapMeta(from, name, bytes.get(), ULONG(size)) != size) return false;
        if (!GpiSetBitmapMeta(to, name, bytes.get(), ULONG(size))) return false;
    }
    return true;
}

}  // namespace pxl::util
