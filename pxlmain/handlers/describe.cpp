/*
 * Loads a handler library, asks for its handler count, then has it fill a zeroed block of that
 * many records. DescribeAll needs a library whose Open succeeded, because both calls go through
 * the entry pointer set there.
 */
#include "handlers/describe.h"

#include <pxl/os2dos.h>
#include <pxl/pxlutil.h>
#include <pxlfaults.h>

#include <algorithm>
#include <new>

namespace pxl::handlers {

APIRET DescribedLibrary::Open(const char *path) {
    // Without this, a second Open would overwrite the held handle and leak its module.
    Release();
    PFN proc = nullptr;
    APIRET rc = LoadModuleProc(path, &module_, kDescribeEntryPoint, &proc);
    if (rc != NO_ERROR) return rc;
    // Through void(*)(): the entry point's real type is the handler contract's.
    entry_ = reinterpret_cast<PFN_IfhQueryHandlerInfo>(reinterpret_cast<void (*)()>(proc));
    return NO_ERROR;
}

void DescribedLibrary::Release() {
    entry_ = nullptr;
    if (module_ != NULLHANDLE) {
        DosFreeModule(module_);
        module_ = NULLHANDLE;
    }
}

bool RecordBlock::Allocate(USHORT count) {
    block_.reset();
    size_ = 0;
    if (count == 0) return true;
    if (faults::Due(PXL_FAULT_RECORD_BLOCK)) return false;
    block_.reset(new (std::nothrow) HandlerInfo[count]());
    if (!block_) return false;
    size_ = count;
    return true;
}

APIRET DescribeAll(const DescribedLibrary &library, RecordBlock &block, USHORT &handlers) {
    handlers = 0;
    USHORT count = 0;
    if (APIRET rc = library.Count(count)) return rc;
    if (!block.Allocate(count)) return PXL_ERR_NO_MEMORY;
    if (APIRET rc = library.Fill(count, block.records())) return rc;
    // With room for 3 records, a reported 5 gives 3 and a reported 2 gives 2.
    handlers = static_cast<USHORT>(std::min<std::size_t>(count, block.size()));
    return NO_ERROR;
}

}  // namespace pxl::handlers
