// PxlSaveImage, PxlQueryImageProp and PxlLoadColorTable: one handler that the application
// names by its HandlerId, no search. The handler's result comes back unchanged; 0xFF07 from it
// is no reason to try another handler.
//
// PxlSaveImage examines the bitmap before it looks the handler up, so an invalid bitmap gives
// PXL_ERR_BITMAP even for a HandlerId that no handler has. A compressed bitmap is never handed
// to a handler: it receives an uncompressed copy (PxlCopyBitmap into the queried header with
// its compression cleared), which is deleted whatever the outcome.

#include "handlers/invoke.h"
#include "registry/handler_list.h"

#include <pxl/os2gpi.h>
#include <pxl/pxlmain.h>
#include <pxl/pxlutil.h>

#include <new>

namespace pxl::dispatch {
namespace {

using registry::HandlerEntry;

constexpr ULONG kHeaderBytes = sizeof(BITMAPINFOHEADER2);  // 64: the whole header
static_assert(kHeaderBytes == 64);

// A bitmap this call created, deleted when the call ends (the result is not examined).
class TemporaryBitmap {
public:
    TemporaryBitmap() = default;
    TemporaryBitmap(const TemporaryBitmap &) = delete;
    TemporaryBitmap &operator=(const TemporaryBitmap &) = delete;
    ~TemporaryBitmap() {
        if (handle_ != NULLHANDLE) GpiDeleteBitmap(handle_);
    }
    void reset(HBITMAP handle) { handle_ = handle; }

private:
    HBITMAP handle_ = NULLHANDLE;
};

APIRET SaveImage(HGSI stream, HBITMAP bitmap, USHORT handlerId, USHORT saveParam1,
                 ULONG saveParam2) {
    BITMAPINFOHEADER2 header{};
    header.cbFix = kHeaderBytes;
    if (!GpiQueryBitmapInfoHeader(bitmap, &header)) return PXL_ERR_BITMAP;

    TemporaryBitmap copy;
    HBITMAP toSave = bitmap;
    if (header.ulCompression != BCA_UNCOMP) {
        // Every other field as queried: the copy has the size, planes and bit count of the
        // application's bitmap.
        header.ulCompression = BCA_UNCOMP;
        toSave = PxlCopyBitmap(bitmap, &header, PXL_COPY_CONVERT);
        if (toSave == NULLHANDLE) return PXL_ERR_BITMAP;
        copy.reset(toSave);
    }

    SaveImageBlock block =
        handlers::MakeSaveBlock(stream, toSave, handlerId, saveParam1, saveParam2);
    HandlerEntry *entry = nullptr;
    if (APIRET rc = registry::FindHandlerById(handlerId, entry)) return rc;
    return handlers::CallSaveImage(*entry, block);
}

APIRET QueryImageProp(PXLPARAM propParam1, USHORT handlerId, USHORT propParam2,
                      PXLPARAM propParam3, PXLPARAM propParam4) {
    HandlerEntry *entry = nullptr;
    if (APIRET rc = registry::FindHandlerById(handlerId, entry)) return rc;
    return handlers::CallImageProp(*entry, propParam1, handlerId, propParam2, propParam3,
                                   propParam4);
}

APIRET LoadColorTable(HGSI stream, PVOID pColorTable, USHORT handlerId) {
    LoadImageBlock block = handlers::MakeColorTableBlock(stream);
    HandlerEntry *entry = nullptr;
    if (APIRET rc = registry::FindHandlerById(handlerId, entry)) return rc;
    return handlers::CallGetColorTable(*entry, block, handlerId, pColorTable);
}

}  // namespace
}  // namespace pxl::dispatch

// Nothing here allocates but PxlCopyBitmap (which reports failure as 0); the catch stops a C++
// handler's exception at the boundary, after the copy is deleted.
extern "C" PXLAPI APIRET PxlSaveImage(HGSI stream, HBITMAP bitmap, USHORT handlerId,
                                      USHORT saveParam1, ULONG saveParam2) {
    try {
        return pxl::dispatch::SaveImage(stream, bitmap, handlerId, saveParam1, saveParam2);
    } catch (const std::bad_alloc &) {
        return PXL_ERR_NO_MEMORY;
    } catch (...) {
        return ERROR_INVALID_FUNCTION;
    }
}

extern "C" PXLAPI APIRET PxlQueryImageProp(PXLPARAM propParam1, USHORT handlerId,
                                           USHORT propParam2, PXLPARAM propParam3,
                                           PXLPARAM propParam4) {
    try {
        return pxl::dispatch::QueryImageProp(propParam1, handlerId, propParam2, propParam3,
                                              propParam4);
    } catch (const std::bad_alloc &) {
        return PXL_ERR_NO_MEMORY;
    } catch (...) {
        return ERROR_INVALID_FUNCTION;
    }
}

// `reserved` is never read.
extern "C" PXLAPI APIRET PxlLoadColorTable(HGSI stream, ULONG /*reserved*/, PVOID pColorTable,
                                           USHORT handlerId) {
    try {
        return pxl::dispatch::LoadColorTable(stream, pColorTable, handlerId);
    } catch (const std::bad_alloc &) {
        return PXL_ERR_NO_MEMORY;
    } catch (...) {
        return ERROR_INVALID_FUNCTION;
    }
}
