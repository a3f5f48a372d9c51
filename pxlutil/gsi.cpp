// The Gsi exports: one handle table of streams, each call made under the stream's own mutex.
#include <pxlguard.h>
#include "stream.h"

#include <pxlhandles.h>

#include <pxl/pxlutil.h>

#include <algorithm>
#include <cstring>

namespace pxl::util {
namespace {

using StreamTable = pxl::os2::HandleTable<Stream>;

// Destroyed at exit, so a file stream never closed still writes out its buffer then (the
// platform's own tables outlive every exit handler).
StreamTable &Streams() {
    // Built on the first call; the language guarantees a single construction even when several
    // threads arrive together.
    static StreamTable table;
    return table;
}

// Looks the stream up and runs fn(stream) under its lock; ERROR_INVALID_HANDLE for a handle
// that is not open (also one closed by another thread after the lookup).
template <typename Fn>
APIRET WithStream(HGSI hgsi, Fn &&fn) {
    // This reference keeps the stream alive until the call ends, even if GsiClose takes it out of
    // the table meanwhile.
    std::shared_ptr<Stream> stream = Streams().Get(hgsi);
    if (!stream) return ERROR_INVALID_HANDLE;
    std::lock_guard lock(stream->mutex());
    // Has to be tested under the lock: GsiClose closes the stream while holding the same mutex, so
    // an earlier test could pass just before the close.
    if (stream->closed()) return ERROR_INVALID_HANDLE;
    return fn(*stream);
}

// Takes ownership of the stream and stores the handle only on success, so the 0 that the open
// calls put in *phgsi survives a failure.
APIRET Register(std::unique_ptr<Stream> stream, HGSI *phgsi) {
    std::shared_ptr<Stream> shared(std::move(stream));
    const HGSI h = Streams().Add(shared);
    if (h == 0) {
        // The table did not take the stream, so it is closed here. The caller gets the table's
        // error, not the result of this close.
        shared->Close();
        return ERROR_TOO_MANY_OPEN_FILES;
    }
    *phgsi = h;
    return NO_ERROR;
}

}  // namespace
}  // namespace pxl::util

using pxl::os2::Guarded;
using pxl::util::Stream;
using pxl::util::WithStream;

extern "C" {

PXLAPI APIRET GsiOpenFile(PCSZ pszPath, ULONG mode, HGSI *phgsi) {
    if (phgsi) *phgsi = 0;
    if (!pszPath || !phgsi) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> APIRET {
        std::unique_ptr<Stream> stream;
        if (APIRET rc = pxl::util::OpenFileStream(pszPath, mode, stream)) return rc;
        return pxl::util::Register(std::move(stream), phgsi);
    });
}

// A GSI_MEM_READONLY stream refers to the caller's bytes without copying them, so they must stay
// valid until the handle is closed. A GSI_MEM_GROWABLE stream copies them and needs them only
// during this call. A null pData is accepted when cbData is 0.
PXLAPI APIRET GsiOpenMemory(const void *pData, ULONG cbData, ULONG flags, PCSZ pszName,
                            HGSI *phgsi) {
    if (phgsi) *phgsi = 0;
    if (!phgsi || (!pData && cbData > 0)) return ERROR_INVALID_PARAMETER;
    // The value must equal one of the two flags exactly; a combination is refused.
    if (flags != GSI_MEM_READONLY && flags != GSI_MEM_GROWABLE) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> APIRET {
        std::span<const std::byte> data(static_cast<const std::byte *>(pData), cbData);
        // A std::string must not be built from a null pointer, so a missing name becomes an empty
        // one.
        std::string name = pszName ? pszName : "";
        std::unique_ptr<Stream> stream;
        if (flags == GSI_MEM_READONLY) {
            stream = pxl::util::MakeReadOnlyMemoryStream(data, std::move(name));
        } else {
            // Tested before the bytes are copied, so the limit that later writes keep to also
            // holds for the initial contents.
            if (cbData > pxl::util::kMaxGrowableSize) return ERROR_NOT_ENOUGH_MEMORY;
            stream = pxl::util::MakeGrowableMemoryStream(data, std::move(name));
        }
        return pxl::util::Register(std::move(stream), phgsi);
    });
}

// The address is used after the stream's lock is released. For a growable stream it holds only
// until a write enlarges the buffer or the handle is closed. Both outputs stay untouched on
// failure.
PXLAPI APIRET GsiQueryMemory(HGSI hgsi, const void **ppData, PULONG pcbData) {
    if (!ppData || !pcbData) return ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        return WithStream(hgsi, [&](Stream &s) {
            const void *data = nullptr;
            ULONG size = 0;
            const APIRET rc = s.Memory(data, size);
            if (rc == NO_ERROR) {
                *ppData = data;
                *pcbData = size;
            }
            return rc;
        });
    });
}

PXLAPI APIRET GsiClose(HGSI hgsi) {
    return Guarded([&]() -> APIRET {
        // Removing the handle first turns later calls away, while a call that already holds the
        // stream finishes before the lock below is granted.
        std::shared_ptr<Stream> stream = pxl::util::Streams().Remove(hgsi);
        if (!stream) return ERROR_INVALID_HANDLE;
        std::lock_guard lock(stream->mutex());
        // The handle is gone even if this fails. For a file, this is where an error in writing the
        // last buffered bytes comes back.
        return stream->Close();
    });
}

// A short read returns ERROR_HANDLE_EOF together with the bytes it did get: asking for 100 with 40
// left stores 40 in *pcbActual, so the count matters despite the error code.
PXLAPI APIRET GsiRead(HGSI hgsi, PVOID pBuffer, ULONG cbRead, PULONG pcbActual) {
    if (pcbActual) *pcbActual = 0;
    if (!pcbActual || (!pBuffer && cbRead > 0)) return ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        return WithStream(hgsi, [&](Stream &s) {
            return s.Read(std::span(static_cast<std::byte *>(pBuffer), cbRead), *pcbActual);
        });
    });
}

// *pcbActual is either cbWrite or, with an error, 0. A failed file write may still have put some
// bytes on disk.
PXLAPI APIRET GsiWrite(HGSI hgsi, const void *pBuffer, ULONG cbWrite, PULONG pcbActual) {
    if (pcbActual) *pcbActual = 0;
    if (!pcbActual || (!pBuffer && cbWrite > 0)) return ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        return WithStream(hgsi, [&](Stream &s) {
            return s.Write(std::span(static_cast<const std::byte *>(pBuffer), cbWrite),
                           *pcbActual);
        });
    });
}

PXLAPI APIRET GsiSetPos(HGSI hgsi, LONG offset, ULONG method, PULONG pulNewPos) {
    return Guarded([&] {
        return WithStream(hgsi, [&](Stream &s) {
            ULONG pos = 0;
            const APIRET rc = s.SetPos(offset, method, pos);
            // The new position is optional for the caller and is stored only when the move
            // succeeded.
            if (rc == NO_ERROR && pulNewPos) *pulNewPos = pos;
            return rc;
        });
    });
}

PXLAPI APIRET GsiQueryPos(HGSI hgsi, PULONG pulPos) {
    if (!pulPos) return ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        return WithStream(hgsi, [&](Stream &s) {
            *pulPos = s.Pos();
            return APIRET{NO_ERROR};
        });
    });
}

// For a file the size includes bytes still waiting in the write buffer, and the stream's own
// position does not move.
PXLAPI APIRET GsiQuerySize(HGSI hgsi, PULONG pulSize) {
    if (!pulSize) return ERROR_INVALID_PARAMETER;
    return Guarded([&] { return WithStream(hgsi, [&](Stream &s) { return s.Size(*pulSize); }); });
}

PXLAPI APIRET GsiQueryDeviceName(HGSI hgsi, PSZ pszBuf) {
    if (!pszBuf) return ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        return WithStream(hgsi, [&](Stream &s) {
            // The buffer has CCHMAXPATH bytes. A name that does not fit with its NUL is never
            // cut (a cut name would give detection another file's extension): the call fails
            // with ERROR_FILENAME_EXCED_RANGE and leaves "" behind.
            const std::string_view name = s.DeviceName();
            // The comparison is >= because the NUL needs a byte too: the longest name that fits
            // has CCHMAXPATH - 1 characters.
            if (name.size() >= CCHMAXPATH) {
                pszBuf[0] = '\0';
                return APIRET{ERROR_FILENAME_EXCED_RANGE};
            }
            std::memcpy(pszBuf, name.data(), name.size());
            // A string_view carries no terminator of its own, so it is added here.
            pszBuf[name.size()] = '\0';
            return APIRET{NO_ERROR};
        });
    });
}

}  // extern "C"
