// The process's handler list: one HandlerEntry per registered handler, read from the user
// profile at attach and after every successful install or removal.
//
// The list is a singly linked chain from the head, the most recently created entry first, so
// the HandlerIds along it are N, N-1, ..., 1 (N the handler count). The entries of one library
// stand together, its highest-numbered handler first; the library that PXL110_DLLS lists last
// heads the list. All library keys live in one buffer that the entries borrow from.
//
// No lock guards the list: LoadHandlerList and FreeHandlerList destroy every entry, so no other
// thread may walk the list or hold an entry while they run. An entry changes after a load only
// in `module`, which the first image call of its handler stores (compare-and-swap, so two
// threads using the handler at once store one handle).
#pragma once

#include "registry/profile_format.h"

#include <pxl/os2def.h>
#include <pxl/pxlmain.h>

#include <atomic>
#include <memory>

namespace pxl::registry {

struct HandlerEntry {
    USHORT id = 0;            // HandlerId: 1 for the first entry a load creates, then counting up
    USHORT libIndex = 0;      // the handler's number as its library reported it
    ULONG flags = 0;
    ULONG handlerData = 0;
    ULONG signatureLength = 0;  // valid bytes of signature, 0 to 16
    BYTE signature[PXL_SIGNATURE_SIZE] = {};
    // Whether the flavor text and the signature were read. An entry whose reading stopped
    // there has no signature to compare (its length 0 would match every stream), so it takes
    // no part in the signature pass; the other passes still meet it.
    bool signatureRead = false;
    const char *libraryPath = nullptr;  // the library key in the list's buffer (borrowed)
    std::atomic<HMODULE> module{NULLHANDLE};  // owned; released when the entry is destroyed
    char name[PXL_NAME_SIZE] = {};
    char extensions[PXL_EXTENSIONS_SIZE] = {};
    char flavors[PXL_FLAVORS_SIZE] = {};
    std::unique_ptr<HandlerEntry> next;  // toward HandlerId 1

    HandlerEntry() = default;
    HandlerEntry(const HandlerEntry &) = delete;
    HandlerEntry &operator=(const HandlerEntry &) = delete;
    // Releases `module` (results not examined), then the entries after this one, one at a time.
    ~HandlerEntry();
};

class HandlerList {
public:
    constexpr HandlerList() = default;
    HandlerList(const HandlerList &) = delete;
    HandlerList &operator=(const HandlerList &) = delete;
    ~HandlerList() { Free(); }

    // Frees the list, then reads the registry into it. 0, PXL_ERR_PROFILE_READ when some
    // handler could not be read in full (the list keeps what was read), PXL_ERR_NO_MEMORY when
    // an allocation failed (likewise).
    APIRET Load();
    // Releases every entry's module (once per entry), the entries and the key buffer.
    void Free();
    // The entry with this HandlerId: 0, or PXL_ERR_BAD_INDEX with `entry` null. 0 never matches.
    APIRET FindById(USHORT id, HandlerEntry *&entry) const;

    HandlerEntry *head() const { return head_.get(); }
    USHORT count() const { return count_; }
    const LibraryKeys &libraryNames() const { return names_; }

private:
    void ReadLibrary(std::string_view key, const char *storedKey, APIRET &result, bool &full);

    std::unique_ptr<HandlerEntry> head_;
    USHORT count_ = 0;
    LibraryKeys names_;
};

// The list of this process (one per process; never destroyed, emptied at detach).
HandlerList &ProcessHandlerList();

// The operations on the process's list.
APIRET LoadHandlerList();
void FreeHandlerList();
APIRET FindHandlerById(USHORT id, HandlerEntry *&entry);

}  // namespace pxl::registry
