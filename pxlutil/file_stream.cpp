// File streams over the platform layer's files, with one buffer that holds either bytes read
// ahead or bytes waiting to be written, never both.
#include "stream.h"

#include <pxl/os2dos.h>
#include <pxl/pxlutil.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

namespace pxl::util {
namespace {

constexpr int64_t kMaxStep = std::numeric_limits<LONG>::max();

// A read this large is split into parts read at once by several threads: copying out of the
// page cache is the whole cost of reading an uncompressed picture, and one thread copies at a
// fraction of the memory's speed. Parts are whole MiB, at least 4 MiB each.
constexpr size_t kParallelReadMin = size_t{16} << 20;
constexpr size_t kParallelPartMin = size_t{4} << 20;
constexpr size_t kParallelPartAlign = size_t{1} << 20;
constexpr unsigned kParallelReadersMax = 4;

// One part of a parallel read: `out` read at `offset`.
struct ReadPart {
    uint64_t offset = 0;
    std::span<std::byte> out;
    ULONG got = 0;
    APIRET rc = NO_ERROR;

    void Run(HFILE hf) {
        rc = DosReadAt(hf, static_cast<ULONG>(offset), out.data(), static_cast<ULONG>(out.size()),
                       &got);
    }
};

// Reads `out` at `pos` in parts on up to four threads (the caller's among them); `got` is the
// count of bytes read without a gap from `pos`, as one read would give: a part cut short by the
// end of the file ends it, and the first failing part's code is the result. Bytes of `out`
// past `got` may have been written. Fewer threads are used when no more can be started.
APIRET ReadInParallel(HFILE hf, uint64_t pos, std::span<std::byte> out, size_t &got) {
    got = 0;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t byCount = out.size() / kParallelPartMin;
    const unsigned readers = static_cast<unsigned>(
        std::min<size_t>({kParallelReadersMax, cores, std::max<size_t>(1, byCount)}));
    size_t partSize = (out.size() + readers - 1) / readers;
    partSize = (partSize + kParallelPartAlign - 1) / kParallelPartAlign * kParallelPartAlign;

    std::array<ReadPart, kParallelReadersMax> parts;
    unsigned count = 0;
    for (size_t at = 0; at < out.size(); at += partSize, ++count) {
        parts[count].offset = pos + at;
        parts[count].out = out.subspan(at, std::min(partSize, out.size() - at));
    }
    std::array<std::thread, kParallelReadersMax> helpers;
    for (unsigned i = 1; i < count; ++i) {
        try {
            helpers[i] = std::thread([&part = parts[i], hf] { part.Run(hf); });
        } catch (const std::system_error &) {
            parts[i].Run(hf);  // no thread to be had: this one reads the part itself
        }
    }
    parts[0].Run(hf);
    for (auto &helper : helpers)
        if (helper.joinable()) helper.join();

    for (unsigned i = 0; i < count; ++i) {
        got += parts[i].got;
        if (parts[i].rc != NO_ERROR) return parts[i].rc;
        if (parts[i].got < parts[i].out.size()) break;
    }
    return NO_ERROR;
}

// The full name DosQueryPathInfo gives for `path`; the path as given when it cannot.
std::string QueryFullName(PCSZ path) {
    for (size_t size = 1024; size <= 64 * 1024; size *= 2) {
        std::vector<char> buf(size);
        const APIRET rc = DosQueryPathInfo(path, FIL_QUERYFULLNAME, buf.data(),
                                           static_cast<ULONG>(buf.size()));
        if (rc == NO_ERROR) return std::string(buf.data(), strnlen(buf.data(), buf.size()));
        if (rc != ERROR_BUFFER_OVERFLOW) break;
    }
    return path;
}

class FileStream final : public Stream {
public:
    explicit FileStream(ULONG mode) : mode_(mode), buf_(kFileBufferSize) {}

    ~FileStream() override {
        // A stream never closed still writes out what it buffered.
        if (open_) Close();
    }

    void Attach(HFILE hf, std::string fullName) {
        hf_ = hf;
        open_ = true;
        fullName_ = std::move(fullName);
    }

    APIRET Read(std::span<std::byte> out, ULONG &got) override {
        got = 0;
        if (mode_ == GSI_OPEN_WRITE) return ERROR_ACCESS_DENIED;
        if (APIRET rc = Flush()) return rc;
        // Positions stop at the largest one a stream can name.
        const size_t want = static_cast<size_t>(
            std::min<uint64_t>(out.size(), kMaxPosition - pos_));
        size_t done = 0;
        APIRET rc = NO_ERROR;
        if (state_ == State::kRead && pos_ >= bufStart_ && pos_ - bufStart_ < bufLen_) {
            const size_t n = std::min(want, static_cast<size_t>(bufStart_ + bufLen_ - pos_));
            std::memcpy(out.data(), buf_.data() + (pos_ - bufStart_), n);
            done = n;
            pos_ += static_cast<ULONG>(n);
        }
        while (done < want && rc == NO_ERROR) {
            const size_t rest = want - done;
            if (rest >= buf_.size()) {
                // Large reads go straight into the caller's memory: no second copy.
                size_t n = 0;
                rc = ReadOs(pos_, out.subspan(done, rest), n);
                done += n;
                pos_ += static_cast<ULONG>(n);
                break;
            }
            size_t n = 0;
            state_ = State::kEmpty;
            rc = ReadOs(pos_, buf_, n);
            if (n == 0) break;
            state_ = State::kRead;
            bufStart_ = pos_;
            bufLen_ = n;
            const size_t take = std::min(rest, n);
            std::memcpy(out.data() + done, buf_.data(), take);
            done += take;
            pos_ += static_cast<ULONG>(take);
        }
        got = static_cast<ULONG>(done);
        if (rc != NO_ERROR) return rc;
        return done < out.size() ? ERROR_HANDLE_EOF : NO_ERROR;
    }

    APIRET Write(std::span<const std::byte> in, ULONG &put) override {
        put = 0;
        if (mode_ == GSI_OPEN_READ) return ERROR_ACCESS_DENIED;
        if (in.empty()) return NO_ERROR;
        if (uint64_t{pos_} + in.size() > kMaxPosition) return ERROR_INVALID_PARAMETER;
        if (state_ == State::kRead) state_ = State::kEmpty;
        if (state_ == State::kWrite &&
            (pos_ != bufStart_ + bufLen_ || bufLen_ + in.size() > buf_.size())) {
            if (APIRET rc = Flush()) return rc;
        }
        if (in.size() >= buf_.size()) {
            if (APIRET rc = WriteOs(pos_, in)) return rc;
        } else {
            if (state_ == State::kEmpty) {
                state_ = State::kWrite;
                bufStart_ = pos_;
                bufLen_ = 0;
            }
            std::memcpy(buf_.data() + bufLen_, in.data(), in.size());
            bufLen_ += in.size();
        }
        pos_ += static_cast<ULONG>(in.size());
        put = static_cast<ULONG>(in.size());
        return NO_ERROR;
    }

    APIRET Size(ULONG &size) override {
        ULONG end = 0;
        osPosKnown_ = false;
        if (APIRET rc = DosSetFilePtr(hf_, 0, FILE_END, &end)) return rc;
        osPos_ = end;
        osPosKnown_ = true;
        uint64_t pending = state_ == State::kWrite ? bufStart_ + bufLen_ : 0;
        size = static_cast<ULONG>(std::max<uint64_t>(end, pending));
        return NO_ERROR;
    }

    APIRET Close() override {
        const APIRET flushed = Flush();
        const APIRET closedRc = open_ ? DosClose(hf_) : NO_ERROR;
        open_ = false;
        closed_ = true;
        return flushed != NO_ERROR ? flushed : closedRc;
    }

    std::string_view DeviceName() const override { return fullName_; }

protected:
    APIRET BeforeSeek() override { return Flush(); }

private:
    enum class State { kEmpty, kRead, kWrite };

    // Writes out the bytes waiting in the buffer. They are dropped when that fails: the error
    // comes back from this call (a seek, read, size query or close).
    APIRET Flush() {
        if (state_ != State::kWrite) return NO_ERROR;
        state_ = State::kEmpty;
        return WriteOs(bufStart_, std::span<const std::byte>(buf_.data(), bufLen_));
    }

    // Moves the platform's file pointer to `pos` unless it is there already. DosSetFilePtr
    // takes a signed 32-bit distance, so positions past 2 GiB are reached in steps.
    APIRET SeekOs(uint64_t pos) {
        if (osPosKnown_ && osPos_ == pos) return NO_ERROR;
        osPosKnown_ = false;
        ULONG actual = 0;
        int64_t step = std::min<int64_t>(static_cast<int64_t>(pos), kMaxStep);
        if (APIRET rc = DosSetFilePtr(hf_, static_cast<LONG>(step), FILE_BEGIN, &actual))
            return rc;
        for (uint64_t at = step; at < pos; at += step) {
            step = std::min<int64_t>(static_cast<int64_t>(pos - at), kMaxStep);
            if (APIRET rc = DosSetFilePtr(hf_, static_cast<LONG>(step), FILE_CURRENT, &actual))
                return rc;
        }
        osPos_ = pos;
        osPosKnown_ = true;
        return NO_ERROR;
    }

    // Reads at `pos` until `out` is full or the file ends; `got` is the count read.
    APIRET ReadOs(uint64_t pos, std::span<std::byte> out, size_t &got) {
        got = 0;
        // Offsets of positional reads are 32 bits, as the stream's positions are.
        if (out.size() >= kParallelReadMin && pos + out.size() - 1 <= kMaxPosition &&
            out.size() <= std::numeric_limits<ULONG>::max()) {
            osPosKnown_ = false;  // the file pointer is where the last read left it
            return ReadInParallel(hf_, pos, out, got);
        }
        if (APIRET rc = SeekOs(pos)) return rc;
        while (got < out.size()) {
            const ULONG chunk = static_cast<ULONG>(
                std::min<size_t>(out.size() - got, std::numeric_limits<ULONG>::max()));
            ULONG actual = 0;
            const APIRET rc = DosRead(hf_, out.data() + got, chunk, &actual);
            got += actual;
            osPos_ += actual;
            if (rc != NO_ERROR) {
                osPosKnown_ = false;
                return rc;
            }
            if (actual == 0) break;
        }
        return NO_ERROR;
    }

    APIRET WriteOs(uint64_t pos, std::span<const std::byte> in) {
        if (APIRET rc = SeekOs(pos)) return rc;
        size_t done = 0;
        while (done < in.size()) {
            const ULONG chunk = static_cast<ULONG>(
                std::min<size_t>(in.size() - done, std::numeric_limits<ULONG>::max()));
            ULONG actual = 0;
            const APIRET rc = DosWrite(hf_, in.data() + done, chunk, &actual);
            done += actual;
            osPos_ += actual;
            if (rc != NO_ERROR) {
                osPosKnown_ = false;
                return rc;
            }
            if (actual == 0) return ERROR_DISK_FULL;
        }
        return NO_ERROR;
    }

    ULONG mode_;
    HFILE hf_ = 0;
    bool open_ = false;
    std::string fullName_;
    std::vector<std::byte> buf_;
    State state_ = State::kEmpty;
    uint64_t bufStart_ = 0;  // file offset of buf_[0]
    size_t bufLen_ = 0;      // valid (read) or waiting (write) bytes in buf_
    uint64_t osPos_ = 0;     // where the platform's file pointer is, when osPosKnown_
    bool osPosKnown_ = false;
};

}  // namespace

APIRET OpenFileStream(PCSZ path, ULONG mode, std::unique_ptr<Stream> &out) {
    ULONG flags = 0;
    ULONG access = 0;
    switch (mode) {
    case GSI_OPEN_READ:
        flags = OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;
        access = OPEN_ACCESS_READONLY;
        break;
    case GSI_OPEN_WRITE:
        flags = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;
        access = OPEN_ACCESS_WRITEONLY;
        break;
    case GSI_OPEN_READWRITE:
        flags = OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;
        access = OPEN_ACCESS_READWRITE;
        break;
    default:
        return ERROR_INVALID_PARAMETER;
    }
    // Allocated before the file is opened, so running out of memory leaves nothing open.
    auto stream = std::make_unique<FileStream>(mode);
    HFILE hf = 0;
    ULONG action = 0;
    if (APIRET rc = DosOpen(path, &hf, &action, 0, FILE_NORMAL, flags,
                            access | OPEN_SHARE_DENYNONE, nullptr))
        return rc;
    std::string fullName;
    try {
        fullName = QueryFullName(path);
    } catch (...) {
        DosClose(hf);
        throw;
    }
    stream->Attach(hf, std::move(fullName));
    out = std::move(stream);
    return NO_ERROR;
}

}  // namespace pxl::util
