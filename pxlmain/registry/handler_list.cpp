#include "registry/handler_list.h"

#include <pxl/os2dos.h>
#include <pxl/os2prf.h>

#include <cstring>
#include <limits>
#include <new>

namespace pxl::registry {

namespace {

// The process's list. It is never destroyed: the unload hook empties it through detach, and
// at process exit that hook runs after the static destructors, so a destroyed list would be
// touched there.
union ProcessList {
    constexpr ProcessList() : list() {}
    ~ProcessList() {}
    HandlerList list;
};

constinit ProcessList g_process;

// Reads between its making and its end see one state of the user profile (see
// PrfBeginReadSnapshot): a list read under it is never half of an install made meanwhile by
// another process, and the database's locks are taken once rather than for each of the ~6 reads
// of every handler.
class ProfileReadSnapshot {
public:
    ProfileReadSnapshot() : held_(PrfBeginReadSnapshot(HINI_USERPROFILE)) {}
    ~ProfileReadSnapshot() {
        if (held_) PrfEndReadSnapshot(HINI_USERPROFILE);
    }
    ProfileReadSnapshot(const ProfileReadSnapshot &) = delete;
    ProfileReadSnapshot &operator=(const ProfileReadSnapshot &) = delete;

private:
    BOOL held_;
};

}  // namespace

HandlerEntry::~HandlerEntry() {
    if (HMODULE m = module.exchange(NULLHANDLE)) DosFreeModule(m);
    // Unlinking one entry at a time keeps a long chain from recursing.
    std::unique_ptr<HandlerEntry> rest = std::move(next);
    while (rest) rest = std::move(rest->next);
}

void HandlerList::Free() {
    while (head_) head_ = std::move(head_->next);
    names_ = LibraryKeys{};
    count_ = 0;
}

APIRET HandlerList::FindById(USHORT id, HandlerEntry *&entry) const {
    entry = nullptr;
    if (id == 0) return PXL_ERR_BAD_INDEX;
    for (HandlerEntry *e = head_.get(); e; e = e->next.get()) {
        if (e->id == id) {
            entry = e;
            return NO_ERROR;
        }
    }
    return PXL_ERR_BAD_INDEX;
}

// One library's handlers, 1..its count. A flavor text or signature that cannot be read ends
// the library (its entry stays); the load goes on with the next library.
void HandlerList::ReadLibrary(std::string_view key, const char *storedKey, APIRET &result,
                              bool &full) {
    USHORT handlers = 0;
    if (!ReadLibraryCount(storedKey, handlers)) {
        result = PXL_ERR_PROFILE_READ;
        return;
    }
    // A key too long for its handler keys names no readable handler: the library is skipped.
    if (!HandlerKeysFit(key, handlers)) {
        result = PXL_ERR_PROFILE_READ;
        return;
    }
    for (ULONG n = 1; n <= handlers; ++n) {
        // HandlerIds are 16 bits: handlers past the 65535th get no entry.
        if (count_ == std::numeric_limits<USHORT>::max()) {
            result = PXL_ERR_PROFILE_READ;
            full = true;
            return;
        }
        KeyBuffer handlerKey;
        FormatHandlerKey(key, static_cast<USHORT>(n), handlerKey);

        Description description;
        ReadDescription(handlerKey.data(), description);

        auto entry = std::make_unique<HandlerEntry>();
        entry->next = std::move(head_);
        head_ = std::move(entry);
        HandlerEntry &e = *head_;
        e.id = ++count_;
        e.libraryPath = storedKey;
        e.libIndex = description.libIndex;
        e.handlerData = description.handlerData;
        std::memcpy(e.name, description.name, sizeof e.name);
        std::memcpy(e.extensions, description.extensions, sizeof e.extensions);
        e.flags = description.flags;

        if (!ReadFlavors(handlerKey.data(), e.flavors) ||
            !ReadSignature(handlerKey.data(), e.signatureLength, e.signature)) {
            result = PXL_ERR_PROFILE_READ;
            return;
        }
        e.signatureRead = true;
    }
}

APIRET HandlerList::Load() {
    Free();
    APIRET result = NO_ERROR;
    const ProfileReadSnapshot snapshot;
    try {
        names_ = ReadLibraryKeys();
        bool full = false;
        ForEachLibraryKey(names_, [&](std::string_view key, const char *stored) {
            if (!full) ReadLibrary(key, stored, result, full);
        });
    } catch (const std::bad_alloc &) {
        // The list keeps what was read before.
        result = PXL_ERR_NO_MEMORY;
    }
    return result;
}

HandlerList &ProcessHandlerList() { return g_process.list; }

APIRET LoadHandlerList() { return g_process.list.Load(); }

void FreeHandlerList() { g_process.list.Free(); }

APIRET FindHandlerById(USHORT id, HandlerEntry *&entry) {
    return g_process.list.FindById(id, entry);
}

}  // namespace pxl::registry
