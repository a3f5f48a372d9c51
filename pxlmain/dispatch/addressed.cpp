// PxlSaveImage, PxlQueryImageProp and PxlLoadColorTable: one handler that the application
// names by its HandlerId, no search. The handler's result comes back unchanged; 0xFF07 from it
// is no reason to try another handler.
//
// PxlSaveImage examines the bitmap before it looks the handler up, so an invalid bitmap gives
// PXL_ERR_BITMAP even for a HandlerId that no handler has. A compressed bitmap is never handed
// to a handler: it receives an uncompressed copy (PxlCopyBitmap into the queried header with
// its compression cleared), which is deleted whatever the outcome.

#include "dispatch/addressed.h"

#include "handlers/invoke.h"
#include "registry/handler_list.h"

#include <pxl/os2gpi.h>
#include <pxl/pxlmain.h>
#include <pxl/pxlutil.h>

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

}  // namespace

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

}  // namespace pxl::dispatch
