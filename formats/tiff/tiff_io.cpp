// libtiff's client procedures over a Gsi stream, with silent message handlers and libtiff's own
// allocation limit.
#include "tiff_internal.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace pxl::tiff {
namespace {

// The client handle is the TiffFile that OpenLibtiff passes in, so the object must stay at its
// address while the TIFF is open. ReadProc and SeekProc choose their source through it: the
// snapshot if it has data, then the shared stream under its lock, otherwise the stream's own
// position.
TiffFile *Self(thandle_t h) { return static_cast<TiffFile *>(static_cast<void *>(h)); }

tmsize_t ReadProc(thandle_t h, void *buf, tmsize_t size) {
    TiffFile *f = Self(h);
    if (size <= 0) return 0;
    if (f->snapshot.data()) {
        // The clamp stops the subtraction wrapping if the position lies past the end. With 100
        // bytes, position 90 and a request for 20, left and n are 10, so 10 is returned and endMet
        // is set.
        const uint64_t left = f->snapshot.size() - std::min<uint64_t>(f->snapshotPos, f->snapshot.size());
        const auto n = static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(size)));
        if (n) std::memcpy(buf, f->snapshot.data() + f->snapshotPos, n);
        f->snapshotPos += n;
        if (n < static_cast<size_t>(size)) f->endMet = true;
        return static_cast<tmsize_t>(n);
    }
    if (f->sharedLock) {
        size_t got = 0;
        // Seek and read stay under one lock because another holder may move the stream in between.
        // That is also why the position is kept in snapshotPos and sought afresh for each read.
        std::lock_guard hold(*f->sharedLock);
        kit::StreamReader in(f->stream);
        if (in.Seek(f->base + f->snapshotPos) || in.ReadSome(buf, static_cast<size_t>(size), &got)) {
            f->ioError = true;
            return -1;
        }
        f->snapshotPos += got;
        if (got < static_cast<size_t>(size)) f->endMet = true;
        return static_cast<tmsize_t>(got);
    }
    size_t got = 0;
    // Reads from wherever SeekProc or the previous read left the stream. A short read is not an
    // error here; it only sets endMet, which Failure consults later.
    if (kit::StreamReader(f->stream).ReadSome(buf, static_cast<size_t>(size), &got) != NO_ERROR) {
        f->ioError = true;
        return -1;
    }
    if (got < static_cast<size_t>(size)) f->endMet = true;
    return static_cast<tmsize_t>(got);
}

tmsize_t WriteProc(thandle_t h, void *buf, tmsize_t size) {
    TiffFile *f = Self(h);
    if (size <= 0) return 0;
    // Refused without setting ioError, since nothing went wrong with the stream.
    if (f->discard) return -1;
    if (kit::StreamWriter(f->stream).Write(buf, static_cast<size_t>(size)) != NO_ERROR) {
        f->ioError = true;
        return -1;
    }
    return size;
}

toff_t SeekProc(thandle_t h, toff_t off, int whence) {
    TiffFile *f = Self(h);
    if (f->snapshot.data() || f->sharedLock) {
        // Positions of this object's own, counted from the TIFF's start.
        const uint64_t end = f->snapshot.data() ? f->snapshot.size() : f->sharedSize;
        const auto delta = static_cast<int64_t>(off);
        const int64_t from = whence == SEEK_SET   ? 0
                             : whence == SEEK_CUR ? static_cast<int64_t>(f->snapshotPos)
                                                  : static_cast<int64_t>(end);
        if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return static_cast<toff_t>(-1);
        const int64_t target = from + delta;
        // Landing exactly on the end is allowed, anything past it is refused, and a refused move
        // leaves the position unchanged.
        if (target < 0 || static_cast<uint64_t>(target) > end) return static_cast<toff_t>(-1);
        f->snapshotPos = static_cast<uint64_t>(target);
        return f->snapshotPos;
    }
    kit::StreamReader in(f->stream);
    uint64_t pos = 0, size = 0;
    if (in.Tell(&pos) || in.Size(&size)) {
        f->ioError = true;
        return static_cast<toff_t>(-1);
    }
    // libtiff passes offsets as unsigned values; relative moves may be negative.
    const auto delta = static_cast<int64_t>(off);
    int64_t target = 0;
    switch (whence) {
    // Only SEEK_SET adds base, because pos and size are already absolute stream positions. With
    // base 100, an offset of 8 seeks to 108 and is returned as 8.
    case SEEK_SET: target = static_cast<int64_t>(f->base) + delta; break;
    case SEEK_CUR: target = static_cast<int64_t>(pos) + delta; break;
    case SEEK_END: target = static_cast<int64_t>(size) + delta; break;
    default: return static_cast<toff_t>(-1);
    }
    // Keeps the target from falling before the TIFF's start or exceeding what a LONG holds.
    if (target < static_cast<int64_t>(f->base) || target > std::numeric_limits<LONG>::max())
        return static_cast<toff_t>(-1);
    const auto want = static_cast<uint64_t>(target);
    if (f->writing && want > size) {
        if (f->discard) return static_cast<toff_t>(-1);
        // libtiff moves past the end to align what it writes next; the gap is written as zeros.
        if (in.Seek(size)) {
            f->ioError = true;
            return static_cast<toff_t>(-1);
        }
        static const uint8_t zeros[64] = {};
        kit::StreamWriter out(f->stream);
        // A gap of 150 bytes goes out as 64, 64 and 22. The writes themselves bring the stream to
        // the wanted position, so no seek follows.
        for (uint64_t left = want - size; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof zeros));
            if (out.Write(zeros, n)) {
                f->ioError = true;
                return static_cast<toff_t>(-1);
            }
            left -= n;
        }
        return want - f->base;
    }
    if (in.Seek(want)) return static_cast<toff_t>(-1);
    return want - f->base;
}

// TIFFClose calls this, but the stream stays open for whoever supplied it.
int CloseProc(thandle_t) { return 0; }

toff_t SizeProc(thandle_t h) {
    TiffFile *f = Self(h);
    if (f->snapshot.data()) return f->snapshot.size();
    if (f->sharedLock) return f->sharedSize;
    uint64_t size = 0;
    if (kit::StreamReader(f->stream).Size(&size)) return 0;
    // Counted from the TIFF's start; a stream that ends before base gives 0 instead of wrapping.
    return size > f->base ? size - f->base : 0;
}

// Zero tells libtiff that mapping is unavailable, so it reads through ReadProc.
int MapProc(thandle_t, void **, toff_t *) { return 0; }
void UnmapProc(thandle_t, void *, toff_t) {}

int ErrorHandler(TIFF *, void *user, const char *, const char *fmt, va_list ap) {
    auto *f = static_cast<TiffFile *>(user);
    ++f->errors;
    // libtiff's messages for its allocation limit name it; that case is a size refusal.
    char text[256];
    va_list copy;
    // Formatting consumes an argument list, so it works on a copy and leaves the caller's list
    // intact.
    va_copy(copy, ap);
    std::vsnprintf(text, sizeof text, fmt, copy);
    va_end(copy);
    if (std::strstr(text, "Memory allocation of") || std::strstr(text, "maximum allowed") ||
        std::strstr(text, "max_single_mem_alloc"))
        f->allocRefused = true;
    return 1;  // handled: nothing reaches libtiff's global handlers
}

int WarningHandler(TIFF *, void *, const char *, const char *, va_list) { return 1; }

constexpr tmsize_t kMaxSingleAlloc = static_cast<tmsize_t>(kTable.limits.maxAllocBytes);

}  // namespace

TiffFile::~TiffFile() {
    // Closing may still call the procedures above on this object, whose members are alive until
    // this body ends. Errors met here go unreported; callers that need them use Close.
    if (tif_) TIFFClose(tif_);
}

APIRET TiffFile::OpenSnapshot(std::span<const uint8_t> bytes) {
    snapshot = bytes;
    snapshotPos = 0;
    return OpenLibtiff("r");
}

APIRET TiffFile::OpenShared(HGSI s, uint64_t start, uint64_t size, std::mutex &lock) {
    stream = s;
    base = start;
    // The size passed in covers the whole stream: 1000 with a start of 200 leaves 800.
    sharedSize = size > start ? size - start : 0;
    // Only the address is kept, so the mutex must outlive this object's reads.
    sharedLock = &lock;
    snapshotPos = 0;
    return OpenLibtiff("r");
}

APIRET TiffFile::Open(HGSI s, const char *mode) {
    stream = s;
    writing = mode[0] == 'w';
    // The TIFF starts at the stream's current position, and base must be known before OpenLibtiff,
    // which already calls the procedures.
    if (APIRET rc = kit::StreamReader(s).Tell(&base)) return rc;
    return OpenLibtiff(mode);
}

APIRET TiffFile::OpenLibtiff(const char *mode) {
    TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
    if (!opts) return IFH_ERR_NO_MEMORY;
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kMaxSingleAlloc);
    TIFFOpenOptionsSetErrorHandlerExtR(opts, ErrorHandler, this);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, WarningHandler, this);
    // "m": no memory mapping (there is no file to map).
    const char *fullMode = mode[0] == 'w' ? "wm" : "rm";
    tif_ = TIFFClientOpenExt("stream", fullMode, static_cast<thandle_t>(static_cast<void *>(this)), ReadProc,
                             WriteProc, SeekProc, CloseProc, SizeProc, MapProc, UnmapProc, opts);
    // libtiff keeps its own copy of the settings, so they are freed whether or not the open
    // succeeded.
    TIFFOpenOptionsFree(opts);
    return tif_ ? NO_ERROR : Failure();
}

APIRET TiffFile::Close() {
    if (!tif_) return NO_ERROR;
    int ok = 1;
    // TIFFClose returns no result, so flushing first is how a failed final write becomes visible.
    if (writing) ok = TIFFFlush(tif_);
    TIFFClose(tif_);
    tif_ = nullptr;
    if (discard) return NO_ERROR;
    if (!ok || ioError) return ioError ? IFH_ERR_IO : IFH_ERR_INTERNAL;
    return NO_ERROR;
}

APIRET TiffFile::Failure() const {
    // The order sets which cause wins: a stream error hides a short read, and a short read hides a
    // refused allocation. Corrupt is what remains.
    if (ioError) return IFH_ERR_IO;
    if (endMet) return IFH_ERR_TRUNCATED;
    if (allocRefused) return IFH_ERR_TOO_LARGE;
    return IFH_ERR_CORRUPT;
}

unsigned ThreadsForPieces(uint64_t pieces) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // At least two pieces per thread and at most 8 threads: 7 pieces give 3 on a large machine, 1
    // piece gives 1. The outer max also covers a core count reported as 0.
    return static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>({cores, 8, pieces / 2})));
}

void RunOnThreads(unsigned threads, const std::function<void(unsigned)> &work) {
    // The calling thread acts as number 0, so only the extra ones are requested. Fewer indexes
    // than asked for may run, so work must not tie pieces to a fixed index.
    const kit::ThreadGrant grant(threads > 1 ? threads - 1 : 0);
    std::vector<std::thread> pool;
    try {
        for (unsigned t = 1; t < grant.threads(); ++t) pool.emplace_back(work, t);
    } catch (...) {
        // Threads that cannot be started leave their pieces to the others.
    }
    work(0);
    // Joining before return keeps whatever work refers to in the caller valid for every thread.
    for (std::thread &t : pool) t.join();
}

APIRET CheckSignature(HGSI stream, uint64_t *start) {
    uint8_t magic[4];
    kit::Peek peek;
    const APIRET rc = kit::PeekBytes(stream, magic, &peek);
    *start = peek.start;
    if (rc) return rc;
    // A stream shorter than four bytes falls through to the unknown-format result.
    if (peek.got == sizeof magic) {
        // Classic TIFF (42) or BigTIFF (43), little- or big-endian.
        if (magic[0] == 'I' && magic[1] == 'I' && (magic[2] == 42 || magic[2] == 43) && magic[3] == 0)
            return NO_ERROR;
        if (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && (magic[3] == 42 || magic[3] == 43))
            return NO_ERROR;
    }
    return PXL_ERR_UNKNOWN_FORMAT;
}

}  // namespace pxl::tiff
