// The two-call description protocol of IfhQueryHandlerInfo: a handler library loaded only for
// the query, a count call, a block of HandlerInfo records sized by that count, a fill call.
// Used by the install and by both forms of the library scan.
#pragma once

#include <pxl/os2def.h>
#include <pxl/pxlifh.h>
#include <pxl/pxlmain.h>

#include <cstddef>
#include <memory>
#include <span>

namespace pxl::handlers {

inline constexpr char kDescribeEntryPoint[] = "IfhQueryHandlerInfo";

// A handler library loaded for one query and released (once) when the object dies.
class DescribedLibrary {
public:
    DescribedLibrary() = default;
    DescribedLibrary(const DescribedLibrary &) = delete;
    DescribedLibrary &operator=(const DescribedLibrary &) = delete;
    ~DescribedLibrary() { Release(); }

    // LoadModuleProc(path, module, "IfhQueryHandlerInfo", entry) with a module handle of 0 on
    // entry: 0, or LoadModuleProc's code. A module that was loaded although resolving failed
    // is held as well, so it is released all the same.
    APIRET Open(const char *path);
    // The module handle, 0 when nothing is held.
    HMODULE module() const { return module_; }
    // DosFreeModule of the held module, if any; its result is not examined.
    void Release();

    // Count call: records null; the handler stores its number of handlers in `count`.
    APIRET Count(USHORT &count) const { return entry_(&count, nullptr); }
    // Fill call: `count` holds the block's size in records on entry and the handler's number
    // on return; an empty block is passed as a null array.
    APIRET Fill(USHORT &count, std::span<HandlerInfo> block) const {
        return entry_(&count, block.empty() ? nullptr : block.data());
    }

private:
    HMODULE module_ = NULLHANDLE;
    PFN_IfhQueryHandlerInfo entry_ = nullptr;
};

// The caller's block of `count` records (count * 1112 bytes; at most 65535 records, so the
// product cannot overflow). Its content is zero, though the contract leaves it unspecified.
// Empty for a count of 0. False when the block cannot be allocated (in test builds also at
// the fault site PXL_FAULT_RECORD_BLOCK, passed by each allocation of a count above 0).
class RecordBlock {
public:
    bool Allocate(USHORT count);
    std::span<HandlerInfo> records() { return {block_.get(), size_}; }
    std::span<const HandlerInfo> records() const { return {block_.get(), size_}; }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<HandlerInfo[]> block_;
    std::size_t size_ = 0;
};

// Steps 2 to 4 of the protocol on an opened library, as the install runs them: the count call,
// the block, the fill call (with a null array for a count of 0). `handlers` is the number the
// fill call reported, bounded by the block: a handler that reports more records than it was
// given room for never makes a caller read past the block. Codes: the handler's, unchanged, or
// PXL_ERR_NO_MEMORY.
APIRET DescribeAll(const DescribedLibrary &library, RecordBlock &block, USHORT &handlers);

}  // namespace pxl::handlers
