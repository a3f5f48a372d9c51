// A handler library whose entry points raise C++ exceptions instead of returning codes, to see
// what the library's exports make of them. Handler 1 (signature "OOM!", extension "OOM") runs out
// of memory in every entry point, handler 2 ("FAIL", "FAIL") raises std::runtime_error. Built
// with PXL_THROW_DESCRIBE, its IfhQueryHandlerInfo raises std::runtime_error at the fill call.
#include <pxl/pxlifh.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace {

void Fill(HandlerInfo &r, USHORT id, const char *name, const char *signature) {
    std::memset(&r, 0, sizeof r);
    r.handlerId = id;
    std::strcpy(r.name, name);
    std::strcpy(r.extensions, name);
    r.signatureLength = static_cast<ULONG>(std::strlen(signature));
    std::memcpy(r.signature, signature, r.signatureLength);
}

[[noreturn]] void Throw(USHORT handlerId) {
    if (handlerId == 1) throw std::bad_alloc();
    throw std::runtime_error("handler failure");
}

}  // namespace

extern "C" {

PXLAPI APIRET IfhQueryHandlerInfo(PUSHORT count, HandlerInfo *records) {
    if (!records) {
        *count = 2;
        return NO_ERROR;
    }
#ifdef PXL_THROW_DESCRIBE
    throw std::runtime_error("description failure");
#endif
    Fill(records[0], 1, "OOM", "OOM!");
    Fill(records[1], 2, "FAIL", "FAIL");
    *count = 2;
    return NO_ERROR;
}

PXLAPI APIRET IfhLoadImage(LoadImageBlock *block) { Throw(*block->pHandlerId); }

PXLAPI APIRET IfhQueryImageInfo(HGSI stream, USHORT, PVOID) {
    char lead[4] = {};
    ULONG got = 0;
    GsiRead(stream, lead, sizeof lead, &got);
    Throw(std::memcmp(lead, "OOM!", 4) == 0 ? 1 : 2);
}

PXLAPI APIRET IfhSaveImage(SaveImageBlock *block) { Throw(block->handlerId); }

PXLAPI APIRET IfhImageProp(PXLPARAM, USHORT handlerId, USHORT, PXLPARAM, PXLPARAM, PXLPARAM) {
    Throw(handlerId);
}

PXLAPI APIRET IfhGetColorTable(LoadImageBlock *, USHORT handlerId, ULONG, PVOID) {
    Throw(handlerId);
}

}  // extern "C"
