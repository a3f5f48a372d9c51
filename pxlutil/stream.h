// The streams behind HGSI: one interface over files (through the platform layer) and memory.
//
// Positions and sizes are 32-bit, as the interface reports them. A stream object is not
// thread-safe by itself; the exports hold its mutex around every call.
#pragma once

#include <pxl/os2def.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace pxl::util {

// The largest position a stream can report.
inline constexpr uint64_t kMaxPosition = 0xFFFFFFFFu;
// A growable memory stream never holds more than this (positions stay below 2 GiB).
inline constexpr uint64_t kMaxGrowableSize = 0x7FFFFFFFu;
// Bytes a file stream buffers; a read of at least this many goes straight to the caller.
inline constexpr size_t kFileBufferSize = 64 * 1024;

class Stream {
public:
    Stream() = default;
    virtual ~Stream() = default;
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // Reads up to out.size() bytes at the position and moves past them. `got` is the count
    // read; ERROR_HANDLE_EOF when the end came before out.size() bytes.
    virtual APIRET Read(std::span<std::byte> out, ULONG &got) = 0;
    // Writes every byte of `in` at the position (a gap past the end reads as zeros).
    virtual APIRET Write(std::span<const std::byte> in, ULONG &put) = 0;
    virtual APIRET Size(ULONG &size) = 0;
    // Flushes and releases what the stream holds; every later call on it gives
    // ERROR_INVALID_HANDLE.
    virtual APIRET Close() = 0;
    // The full path of the file or the memory stream's name.
    virtual std::string_view DeviceName() const = 0;
    // The bytes of a memory stream; ERROR_INVALID_FUNCTION for a file.
    virtual APIRET Memory(const void *&data, ULONG &size) const;

    // Moves the position: method GSI_SEEK_BEGIN/CURRENT/END. Before the start gives
    // ERROR_NEGATIVE_SEEK; past the end is allowed (reads there meet the end).
    APIRET SetPos(LONG offset, ULONG method, ULONG &newPos);
    ULONG Pos() const { return pos_; }

    bool closed() const { return closed_; }
    std::mutex &mutex() { return mutex_; }

protected:
    // Runs before the position moves (a file stream writes out what it buffered).
    virtual APIRET BeforeSeek() { return NO_ERROR; }

    ULONG pos_ = 0;
    bool closed_ = false;

private:
    std::mutex mutex_;
};

// Opens a file through the platform layer; mode GSI_OPEN_READ/WRITE/READWRITE.
APIRET OpenFileStream(PCSZ path, ULONG mode, std::unique_ptr<Stream> &out);

// A read-only stream over the caller's bytes, which must outlive it.
std::unique_ptr<Stream> MakeReadOnlyMemoryStream(std::span<const std::byte> data,
                                                 std::string name);
// A growable stream over an own buffer seeded with a copy of `seed`.
std::unique_ptr<Stream> MakeGrowableMemoryStream(std::span<const std::byte> seed,
                                                 std::string name);

}  // namespace pxl::util
