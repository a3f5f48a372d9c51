#include "registry/registered_query.h"

#include "registry/path_text.h"
#include "util/pxlutil_calls.h"

#include <pxl/pxlmain.h>

#include <cstring>

namespace pxl::registry {

namespace {

// Handler fields as a string copy writes them: the text and its NUL, nothing after it.
void CopyField(std::span<char> field, const char *text) { CopyStringBounded(field, text); }

static_assert(sizeof(PXL_MARKER) == sizeof(HandlerLibInfo{}.marker), "the marker fills its field");

void FillHandlerRecord(const HandlerEntry &e, HandlerInfo &r) {
    r.flags = e.flags;
    if (!util::FileExists(e.libraryPath)) r.flags |= PXL_LIB_MISSING;
    r.handlerData = e.handlerData;
    r.handlerId = e.id;
    // r.reserved is not written.
    r.signatureLength = e.signatureLength;
    // Only the valid bytes; the rest of the caller's field keeps what it held. The list never
    // holds more than 16.
    std::memcpy(r.signature, e.signature,
                e.signatureLength < sizeof r.signature ? e.signatureLength : sizeof r.signature);
    CopyField(r.name, e.name);
    CopyField(r.flavors, e.flavors);
    CopyField(r.extensions, e.extensions);
}

// Fills a library record; returns whether the library's file is missing.
bool FillLibraryRecord(const HandlerEntry &last, const char *libraryPath, USHORT groupSize,
                       HandlerLibInfo &r) {
    bool missing = !util::FileExists(libraryPath);
    r.status = missing ? PXL_LIB_MISSING : 0;
    // The last node of a group in list order holds the library's lowest HandlerId.
    r.firstHandlerId = last.id;
    r.handlerCount = groupSize;
    r.reserved1 = 0;
    r.reserved2 = 0;
    CopyStringBounded(r.libraryPath, libraryPath);
    std::memcpy(r.marker, PXL_MARKER, sizeof r.marker);
    // r.reserved3 is never written.
    return missing;
}

APIRET QueryHandlers(const HandlerList &list, USHORT start, USHORT *count, USHORT wanted,
                     HandlerInfo *records) {
    const ULONG n = list.count();
    if (!records) {
        *count = static_cast<USHORT>(n);
        return NO_ERROR;
    }
    // The window start .. start + wanted - 1, already bounded by N.
    const ULONG end = ULONG{start} + wanted;
    USHORT written = 0;
    for (const HandlerEntry *e = list.head(); e; e = e->next.get()) {
        if (e->id >= start && e->id < end && written < wanted)
            FillHandlerRecord(*e, records[written++]);
    }
    if (count) *count = written;
    return NO_ERROR;
}

APIRET QueryLibraries(const HandlerList &list, USHORT start, USHORT *count, USHORT wanted,
                      HandlerLibInfo *records) {
    APIRET result = NO_ERROR;
    bool missingSeen = false;
    ULONG libraries = 0;  // i
    USHORT groupSize = 0;  // g
    USHORT written = 0;
    const ULONG end = ULONG{start} + wanted;
    const HandlerEntry *e = list.head();
    const char *current = e ? e->libraryPath : nullptr;
    for (; e; e = e->next.get()) {
        ++groupSize;
        const HandlerEntry *next = e->next.get();
        // Libraries are told apart by their stored key: one copy per library in the list.
        if (next && next->libraryPath == current) continue;
        ++libraries;
        if (records && libraries >= start && libraries < end && written < wanted) {
            if (FillLibraryRecord(*e, current, groupSize, records[written++])) missingSeen = true;
        }
        groupSize = 0;
        if (next) {
            current = next->libraryPath;
        } else if (libraries < start) {
            result = PXL_ERR_BAD_INDEX;
        }
    }
    if (count) *count = static_cast<USHORT>(records ? written : libraries);
    return missingSeen ? PXL_WARN_LIB_MISSING : result;
}

}  // namespace

APIRET QueryRegistered(const HandlerList &list, ULONG type, USHORT start, USHORT *count,
                       void *records, ULONG reserved) {
    // 1. An empty list.
    if (!list.head()) {
        if (count) *count = 0;
        return PXL_ERR_NO_HANDLERS;
    }
    // 2. No count: one record, and only with a record array and a reserved argument of 0.
    USHORT wanted = 1;
    if (!count) {
        if (reserved != 0 || !records) return PXL_ERR_NULL_POINTER;
    } else {
        wanted = *count;
    }
    const ULONG n = list.count();
    if (records) {
        // 3. Fetch mode.
        if (start == 0) return PXL_ERR_BAD_INDEX;
        if (type == PXL_QUERY_HANDLERS) {
            if (start > n || wanted == 0) return PXL_ERR_BAD_INDEX;
            if (ULONG{start} + wanted > n + 1) wanted = static_cast<USHORT>(n + 1 - start);
        } else if (type != PXL_QUERY_LIBRARIES) {
            return PXL_ERR_BAD_TYPE;
        }
    } else if (type != PXL_QUERY_HANDLERS && type != PXL_QUERY_LIBRARIES) {
        // 4. Count mode.
        return PXL_ERR_BAD_TYPE;
    }

    if (type == PXL_QUERY_HANDLERS)
        return QueryHandlers(list, start, count, wanted, static_cast<HandlerInfo *>(records));
    return QueryLibraries(list, start, count, wanted, static_cast<HandlerLibInfo *>(records));
}

}  // namespace pxl::registry
