// Memory streams: read-only over the caller's bytes, or growable over an own buffer.
#include "stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace pxl::util {
namespace {

// Copies what lies between `pos` and the end of `bytes` into `out`, bounded by both.
APIRET ReadFrom(std::span<const std::byte> bytes, ULONG &pos, std::span<std::byte> out,
                ULONG &got) {
    // The position may lie past the end. With 10 bytes and pos 12, the unsigned subtraction would
    // wrap to a huge count, so 0 is used instead.
    const size_t avail = pos < bytes.size() ? bytes.size() - pos : 0;
    const size_t n = std::min(avail, out.size());
    // An empty span may have a null address, which memcpy must not be given even for 0 bytes.
    if (n > 0) std::memcpy(out.data(), bytes.data() + pos, n);
    pos += static_cast<ULONG>(n);
    got = static_cast<ULONG>(n);
    // With 10 bytes, pos 8 and room for 5, 2 bytes are copied, pos becomes 10 and the result is
    // ERROR_HANDLE_EOF. A request for 0 bytes succeeds even at the end.
    return n < out.size() ? ERROR_HANDLE_EOF : NO_ERROR;
}

// Holds a view of the caller's bytes, which must outlive the open stream; only the name is an own
// copy.
class ReadOnlyMemoryStream final : public Stream {
public:
    ReadOnlyMemoryStream(std::span<const std::byte> data, std::string name)
        : data_(data), name_(std::move(name)) {}

    APIRET Read(std::span<std::byte> out, ULONG &got) override {
        return ReadFrom(data_, pos_, out, got);
    }
    APIRET Write(std::span<const std::byte>, ULONG &put) override {
        put = 0;
        return ERROR_ACCESS_DENIED;
    }
    APIRET Size(ULONG &size) override {
        size = static_cast<ULONG>(data_.size());
        return NO_ERROR;
    }
    APIRET Close() override {
        closed_ = true;
        // Drops the view, so the stream no longer refers to memory the caller may now free.
        data_ = {};
        return NO_ERROR;
    }
    std::string_view DeviceName() const override { return name_; }
    // Hands back the caller's own address, which is null if the stream was opened on a null
    // pointer with 0 bytes.
    APIRET Memory(const void *&data, ULONG &size) const override {
        data = data_.data();
        size = static_cast<ULONG>(data_.size());
        return NO_ERROR;
    }

private:
    std::span<const std::byte> data_;
    std::string name_;
};

// Owns its bytes and never holds more than kMaxGrowableSize through Write. Growing may move the
// buffer, which invalidates addresses given out by Memory.
class GrowableMemoryStream final : public Stream {
public:
    GrowableMemoryStream(std::span<const std::byte> seed, std::string name)
        : bytes_(seed.begin(), seed.end()), name_(std::move(name)) {}

    APIRET Read(std::span<std::byte> out, ULONG &got) override {
        return ReadFrom(bytes_, pos_, out, got);
    }

    APIRET Write(std::span<const std::byte> in, ULONG &put) override {
        put = 0;
        // Returns before any growth, so writing nothing at a position past the end does not
        // lengthen the stream.
        if (in.empty()) return NO_ERROR;
        // Added in 64 bits, so a position near the 32-bit limit cannot wrap round and slip under
        // the size test.
        const uint64_t end = uint64_t{pos_} + in.size();
        if (end > kMaxGrowableSize) return ERROR_NOT_ENOUGH_MEMORY;
        if (end > bytes_.size()) {
            try {
                // Runs before the copy and before pos_ changes, so running out of memory leaves
                // contents and position as they were.
                Grow(static_cast<size_t>(end));
            } catch (const std::bad_alloc &) {
                return ERROR_NOT_ENOUGH_MEMORY;
            }
        }
        std::memcpy(bytes_.data() + pos_, in.data(), in.size());
        pos_ = static_cast<ULONG>(end);
        put = static_cast<ULONG>(in.size());
        return NO_ERROR;
    }

    APIRET Size(ULONG &size) override {
        size = static_cast<ULONG>(bytes_.size());
        return NO_ERROR;
    }
    APIRET Close() override {
        closed_ = true;
        // Swapping with an empty vector gives the memory back at once; clear() would keep the
        // capacity.
        std::vector<std::byte>().swap(bytes_);
        return NO_ERROR;
    }
    std::string_view DeviceName() const override { return name_; }
    APIRET Memory(const void *&data, ULONG &size) const override {
        // Never null, so an empty stream still gives an address to read 0 bytes from.
        static const std::byte kEmpty{};
        data = bytes_.empty() ? &kEmpty : bytes_.data();
        size = static_cast<ULONG>(bytes_.size());
        return NO_ERROR;
    }

private:
    // Grows to `size` bytes (a gap is zero-filled), doubling the capacity but never past the
    // cap, so a stream near the cap does not reserve twice what it may hold.
    void Grow(size_t size) {
        if (size > bytes_.capacity()) {
            // At capacity 100, a need for 101 reserves 200 and a need for 500 reserves 500, so
            // many small writes cause few reallocations.
            const size_t doubled = std::max(size, bytes_.capacity() * 2);
            // The cap cannot cut this below the needed size, because Write has already checked
            // that size against it.
            bytes_.reserve(std::min<size_t>(doubled, kMaxGrowableSize));
        }
        // Writing 4 bytes at position 20 of a 10-byte stream resizes it to 24: bytes 10 to 19 stay
        // zero and Write fills the last 4.
        bytes_.resize(size);
    }

    std::vector<std::byte> bytes_;
    std::string name_;
};

}  // namespace

std::unique_ptr<Stream> MakeReadOnlyMemoryStream(std::span<const std::byte> data,
                                                 std::string name) {
    return std::make_unique<ReadOnlyMemoryStream>(data, std::move(name));
}

// Copies the seed, so the caller may release it afterwards. It must not exceed kMaxGrowableSize,
// which GsiOpenMemory tests beforehand.
std::unique_ptr<Stream> MakeGrowableMemoryStream(std::span<const std::byte> seed,
                                                 std::string name) {
    return std::make_unique<GrowableMemoryStream>(seed, std::move(name));
}

}  // namespace pxl::util
