// The calling of the five image entry points of a handler library: the parameter blocks as a
// handler receives them, and the protocol of one call.
//
// Protocol of every call: LoadModuleProc loads the entry's library into its `module` (once; a
// compare-and-swap publishes the handle, so two threads that use a handler for the first time
// at once leave one use in the entry), then resolves the entry point by name. The address is
// not kept: it is resolved again on every call. When LoadModuleProc fails its code is the
// result and no handler code runs; otherwise the entry point's result is returned unchanged.
// Handlers run on the caller's thread; no lock is held while they run.
#pragma once

#include "registry/handler_list.h"

#include <pxl/os2def.h>
#include <pxl/pxlifh.h>

namespace pxl::handlers {

using registry::HandlerEntry;

inline constexpr char kLoadImage[] = "IfhLoadImage";
inline constexpr char kQueryImageInfo[] = "IfhQueryImageInfo";
inline constexpr char kSaveImage[] = "IfhSaveImage";
inline constexpr char kImageProp[] = "IfhImageProp";
inline constexpr char kGetColorTable[] = "IfhGetColorTable";

// The LoadImageBlock of one PxlLoadImage call and the 16-bit variables that stand in for null
// pLoadParam1, pHandlerId and pLoadParam2 (one each, holding 0). Building it zeroes the block
// and stores 0 behind pBitmap, which must be a valid pointer. The block points into the
// object, so it neither copies nor moves; it lives for the one export call.
class LoadRequest {
public:
    LoadRequest(HGSI stream, PUSHORT pLoadParam1, HBITMAP *pBitmap, PUSHORT pHandlerId,
                PUSHORT pLoadParam2);
    LoadRequest(const LoadRequest &) = delete;
    LoadRequest &operator=(const LoadRequest &) = delete;

    LoadImageBlock &block() { return block_; }
    // The variable behind the block's pHandlerId: the caller's, or the substitute.
    USHORT &handlerId() { return *block_.pHandlerId; }

private:
    LoadImageBlock block_;
    USHORT loadParam1_ = 0;
    USHORT handlerId_ = 0;
    USHORT loadParam2_ = 0;
};

// The SaveImageBlock of PxlSaveImage: all 36 bytes zeroed, then the five values set.
SaveImageBlock MakeSaveBlock(HGSI stream, HBITMAP bitmap, USHORT handlerId, USHORT saveParam1,
                             ULONG saveParam2);

// The LoadImageBlock of PxlLoadColorTable: `stream` and 0 in every other byte (null pointers).
LoadImageBlock MakeColorTableBlock(HGSI stream);

// IfhLoadImage(&block). With `announce`, the entry's HandlerId is stored behind the block's
// pHandlerId after the entry point was resolved and before it is called (detection tells each
// handler it tries its number; a handler named by the application finds its number there
// already).
APIRET CallLoadImage(HandlerEntry &entry, LoadImageBlock &block, bool announce);

// IfhQueryImageInfo(stream, infoParam, pInfo).
APIRET CallQueryImageInfo(HandlerEntry &entry, HGSI stream, USHORT infoParam, PVOID pInfo);

// IfhSaveImage(&block).
APIRET CallSaveImage(HandlerEntry &entry, SaveImageBlock &block);

// IfhImageProp(propParam1, handlerId, propParam2, propParam3, propParam4, 0).
APIRET CallImageProp(HandlerEntry &entry, PXLPARAM propParam1, USHORT handlerId,
                     USHORT propParam2, PXLPARAM propParam3, PXLPARAM propParam4);

// IfhGetColorTable(&block, handlerId, 0, pColorTable).
APIRET CallGetColorTable(HandlerEntry &entry, LoadImageBlock &block, USHORT handlerId,
                         PVOID pColorTable);

}  // namespace pxl::handlers
