// PxlLoadImage and PxlQueryImageInfo: the handler is found by the stream's leading bytes (the
// signature pass), then by the extension of the file behind the stream (the extension pass);
// PxlQueryImageInfo then offers the image to every handler the extension pass skipped (the
// remaining-handlers pass). An application that knows the handler names it to PxlLoadImage.
//
// The stream is never rewound: the peek is taken where the application left it and steps
// back by 16, and nothing repositions the stream between two handlers. A handler that declines
// in the signature pass is tried again when a later pass takes it in.
//
// A null pBitmap is refused with PXL_ERR_NULL_POINTER before any handler is called or the
// stream is read.

#include "dispatch/detection.h"

#include "dispatch/selection.h"
#include "handlers/invoke.h"

#include <pxl/pxlmain.h>

namespace pxl::dispatch {

using handlers::CallLoadImage;
using handlers::CallQueryImageInfo;
using handlers::LoadRequest;

APIRET LoadImage(HGSI stream, PUSHORT pLoadParam1, HBITMAP *pBitmap, PUSHORT pHandlerId,
                 PUSHORT pLoadParam2) {
    if (pBitmap == nullptr) return PXL_ERR_NULL_POINTER;
    LoadRequest request(stream, pLoadParam1, pBitmap, pHandlerId, pLoadParam2);
    LoadImageBlock &block = request.block();

    // Direct path: the named handler only, its result as it is (0xFF07 included), the stream
    // not read.
    if (const USHORT named = request.handlerId(); named != 0) {
        HandlerEntry *entry = nullptr;
        if (APIRET rc = registry::FindHandlerById(named, entry)) return rc;
        return CallLoadImage(*entry, block, /*announce=*/false);
    }

    BYTE lead[kLeadBytes] = {};
    if (APIRET rc = PeekLeadingBytes(stream, lead)) return rc;

    // Each handler tried finds its own HandlerId behind pHandlerId; after a failure the
    // number of the last handler called stays there.
    auto tryHandler = [&block](HandlerEntry &entry) {
        return CallLoadImage(entry, block, /*announce=*/true);
    };
    HandlerEntry *head = registry::ProcessHandlerList().head();

    const APIRET bySignature = RunPass(
        head, [&lead](const HandlerEntry &e) { return SignatureMatches(e, lead); }, tryHandler);
    if (bySignature != PXL_ERR_UNKNOWN_FORMAT) return bySignature;

    char path[CCHMAXPATH];
    std::optional<std::string_view> extension;
    if (APIRET rc = QueryExtension(stream, path, extension)) return rc;
    return RunPass(
        head, [extension](const HandlerEntry &e) { return ExtensionOccurs(e, extension); },
        tryHandler);
}

APIRET QueryImageInfo(HGSI stream, USHORT infoParam, PVOID pInfo) {
    BYTE lead[kLeadBytes] = {};
    if (APIRET rc = PeekLeadingBytes(stream, lead)) return rc;

    auto tryHandler = [stream, infoParam, pInfo](HandlerEntry &entry) {
        return CallQueryImageInfo(entry, stream, infoParam, pInfo);
    };
    HandlerEntry *head = registry::ProcessHandlerList().head();

    const APIRET bySignature = RunPass(
        head, [&lead](const HandlerEntry &e) { return SignatureMatches(e, lead); }, tryHandler);
    if (bySignature != PXL_ERR_UNKNOWN_FORMAT) return bySignature;

    char path[CCHMAXPATH];
    std::optional<std::string_view> extension;
    if (APIRET rc = QueryExtension(stream, path, extension)) return rc;
    const APIRET byExtension = RunPass(
        head, [extension](const HandlerEntry &e) { return ExtensionOccurs(e, extension); },
        tryHandler);
    if (byExtension != PXL_ERR_UNKNOWN_FORMAT) return byExtension;

    // The two passes split the list: every handler is offered the image once over them. A
    // file name without "." has no extension, which no text contains, so every handler is in
    // this pass.
    return RunPass(
        head, [extension](const HandlerEntry &e) { return !ExtensionOccurs(e, extension); },
        tryHandler);
}

}  // namespace pxl::dispatch
