#include "handlers/invoke.h"

#include "util/pxlutil_calls.h"

#include <cstring>

namespace pxl::handlers {
namespace {

// Loads the entry's library when it is not loaded yet and resolves `name` into `fn`.
template <typename Fn>
APIRET Resolve(HandlerEntry &entry, const char *name, Fn &fn) {
    PFN proc = nullptr;
    if (APIRET rc = util::LoadModuleProcShared(entry.libraryPath, entry.module, name, proc))
        return rc;
    // Through void(*)(): the generic function pointer type converts without a cast warning.
    fn = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
    return NO_ERROR;
}

}  // namespace

LoadRequest::LoadRequest(HGSI stream, PUSHORT pLoadParam1, HBITMAP *pBitmap, PUSHORT pHandlerId,
                         PUSHORT pLoadParam2) {
    // Every byte, padding of a 64-bit layout included, is 0 before the fields are set.
    std::memset(&block_, 0, sizeof block_);
    block_.stream = stream;
    block_.pHandlerId = pHandlerId ? pHandlerId : &handlerId_;
    block_.pLoadParam2 = pLoadParam2 ? pLoadParam2 : &loadParam2_;
    block_.pLoadParam1 = pLoadParam1 ? pLoadParam1 : &loadParam1_;
    block_.pBitmap = pBitmap;
    *pBitmap = NULLHANDLE;
}

SaveImageBlock MakeSaveBlock(HGSI stream, HBITMAP bitmap, USHORT handlerId, USHORT saveParam1,
                             ULONG saveParam2) {
    SaveImageBlock block;
    std::memset(&block, 0, sizeof block);
    block.stream = stream;
    block.bitmap = bitmap;
    block.handlerId = handlerId;
    block.saveParam1 = saveParam1;
    block.saveParam2 = saveParam2;
    return block;
}

LoadImageBlock MakeColorTableBlock(HGSI stream) {
    LoadImageBlock block;
    std::memset(&block, 0, sizeof block);
    block.stream = stream;
    return block;
}

APIRET CallLoadImage(HandlerEntry &entry, LoadImageBlock &block, bool announce) {
    PFN_IfhLoadImage fn = nullptr;
    if (APIRET rc = Resolve(entry, kLoadImage, fn)) return rc;
    if (announce) *block.pHandlerId = entry.id;
    return fn(&block);
}

APIRET CallQueryImageInfo(HandlerEntry &entry, HGSI stream, USHORT infoParam, PVOID pInfo) {
    PFN_IfhQueryImageInfo fn = nullptr;
    if (APIRET rc = Resolve(entry, kQueryImageInfo, fn)) return rc;
    return fn(stream, infoParam, pInfo);
}

APIRET CallSaveImage(HandlerEntry &entry, SaveImageBlock &block) {
    PFN_IfhSaveImage fn = nullptr;
    if (APIRET rc = Resolve(entry, kSaveImage, fn)) return rc;
    return fn(&block);
}

APIRET CallImageProp(HandlerEntry &entry, PXLPARAM propParam1, USHORT handlerId,
                     USHORT propParam2, PXLPARAM propParam3, PXLPARAM propParam4) {
    PFN_IfhImageProp fn = nullptr;
    if (APIRET rc = Resolve(entry, kImageProp, fn)) return rc;
    return fn(propParam1, handlerId, propParam2, propParam3, propParam4, 0);
}

APIRET CallGetColorTable(HandlerEntry &entry, LoadImageBlock &block, USHORT handlerId,
                         PVOID pColorTable) {
    PFN_IfhGetColorTable fn = nullptr;
    if (APIRET rc = Resolve(entry, kGetColorTable, fn)) return rc;
    return fn(&block, handlerId, 0, pColorTable);
}

}  // namespace pxl::handlers
