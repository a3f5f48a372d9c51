#include "png_deflate.h"

#include <libdeflate.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

namespace pxl::png {

namespace {

// The cores this process may run on (its affinity mask), at least 1.
unsigned Cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

constexpr size_t kWindow = 32768;

// One row of the bitmap in PNG's byte order: RGB(A) instead of BGR(A), 16-bit samples
// big-endian; indices and grey levels as they are.
void PngRow(const kit::BitmapView &v, uint32_t y, size_t rowBytes, uint8_t *out) {
    const uint8_t *in = v.RowFromTop(y);
    const uint32_t w = v.width;
    switch (v.bits) {
    case 24:
        for (uint32_t x = 0; x < w; ++x, in += 3, out += 3) out[0] = in[2], out[1] = in[1], out[2] = in[0];
        break;
    case 32:
        for (uint32_t x = 0; x < w; ++x, in += 4, out += 4)
            out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = in[3];
        break;
    case 48:
        for (uint32_t x = 0; x < w; ++x, in += 6, out += 6) {
            out[0] = in[5], out[1] = in[4], out[2] = in[3];
            out[3] = in[2], out[4] = in[1], out[5] = in[0];
        }
        break;
    case 64:
        for (uint32_t x = 0; x < w; ++x, in += 8, out += 8) {
            out[0] = in[5], out[1] = in[4], out[2] = in[3], out[3] = in[2];
            out[4] = in[1], out[5] = in[0], out[6] = in[7], out[7] = in[6];
        }
        break;
    default: std::memcpy(out, in, rowBytes); break;
    }
}

// The sum of absolute differences of n filtered bytes (each read as signed: min(v, 256 - v)),
// in blocks whose 32-bit sums cannot overflow, so that the loop vectorises.
uint64_t CostOf(const uint8_t *__restrict p, size_t n) {
    uint64_t total = 0;
    for (size_t at = 0; at < n;) {
        const size_t end = std::min(n, at + (size_t{1} << 20));
        uint32_t sum = 0;
        for (; at < end; ++at) {
            const uint8_t v = p[at];
            sum += std::min<uint8_t>(v, static_cast<uint8_t>(-v));
        }
        total += sum;
    }
    return total;
}

// The four filters of one row (`cur`, `prev` above it, n bytes, bpp bytes a pel), each loop
// free of aliasing and branches so that it vectorises.
void FilterRow(const uint8_t *__restrict cur, const uint8_t *__restrict prev, size_t n, size_t bpp,
               uint8_t *__restrict sub, uint8_t *__restrict up, uint8_t *__restrict avg, uint8_t *__restrict paeth) {
    const size_t lead = std::min(bpp, n);
    for (size_t i = 0; i < lead; ++i) {
        sub[i] = cur[i];
        avg[i] = static_cast<uint8_t>(cur[i] - prev[i] / 2);
        paeth[i] = static_cast<uint8_t>(cur[i] - prev[i]);  // the predictor is the byte above
    }
    for (size_t i = 0; i < n; ++i) up[i] = static_cast<uint8_t>(cur[i] - prev[i]);
    for (size_t i = lead; i < n; ++i) sub[i] = static_cast<uint8_t>(cur[i] - cur[i - bpp]);
    for (size_t i = lead; i < n; ++i) avg[i] = static_cast<uint8_t>(cur[i] - ((cur[i - bpp] + prev[i]) >> 1));
    for (size_t i = lead; i < n; ++i) {
        const int16_t a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
        const int16_t pa = static_cast<int16_t>(std::abs(b - c)), pb = static_cast<int16_t>(std::abs(a - c)),
                      pc = static_cast<int16_t>(std::abs(a + b - 2 * c));
        const int16_t bc = pb <= pc ? b : c;
        const int16_t pred = (pa <= pb) & (pa <= pc) ? a : bc;
        paeth[i] = static_cast<uint8_t>(cur[i] - pred);
    }
}

// Scratch of one row's filters: the raw row (filter type 0) of this row and the one above,
// and one buffer per other filter type, each a type byte and n bytes.
class RowFilters {
public:
    explicit RowFilters(size_t n) : n_(n) {
        for (auto &b : raw_) b.assign(n + 1, 0);
        for (size_t t = 1; t < 5; ++t) {
            out_[t].assign(n + 1, 0);
            out_[t][0] = static_cast<uint8_t>(t);
        }
    }
    // Where the next row's raw bytes go (after its type byte).
    uint8_t *next() { return raw_[cur_].data() + 1; }
    // Filters the row just written at next() against the one before (zeros for the first) and
    // returns the chosen row: its type byte then n bytes. The row then becomes the one above.
    const uint8_t *Filter(size_t bpp, bool adaptive) {
        const uint8_t *cur = raw_[cur_].data() + 1, *prev = raw_[cur_ ^ 1].data() + 1;
        const uint8_t *chosen = raw_[cur_].data();
        cur_ ^= 1;
        if (!adaptive) return chosen;
        const size_t n = n_;
        uint8_t *sub = out_[1].data() + 1, *up = out_[2].data() + 1, *avg = out_[3].data() + 1,
                *paeth = out_[4].data() + 1;
        FilterRow(cur, prev, n, bpp, sub, up, avg, paeth);
        uint64_t best = CostOf(cur, n);
        const uint64_t cost[5] = {best, CostOf(sub, n), CostOf(up, n), CostOf(avg, n), CostOf(paeth, n)};
        for (size_t t = 1; t < 5; ++t)
            if (cost[t] < best) {
                best = cost[t];
                chosen = out_[t].data();
            }
        return chosen;
    }

private:
    size_t n_;
    std::vector<uint8_t> raw_[2];
    std::vector<uint8_t> out_[5];
    unsigned cur_ = 0;
};

struct Segment {
    uint32_t first = 0, end = 0;  // rows [first, end)
    std::vector<uint8_t> out;     // raw deflate data
    uLong adler = 1;
    uint64_t length = 0;  // filtered bytes
};

// libdeflate's level for a save at the default level: libpng's default size within 0.5% on
// the benchmark pictures (a photograph and a decoded JPEG) at well under half of its time;
// levels 6-9 make them no smaller or only a little at up to 3x the time (bench/README.md).
constexpr int kDefaultLevel = 5;

// Segments whose filtered bytes pass this are deflated by zlib as a stream (the libdeflate
// path holds a segment's filtered bytes and its output whole).
constexpr uint64_t kWholeSegmentMax = uint64_t{64} << 20;

// What a thread keeps from one segment to the next.
struct Worker {
    libdeflate_compressor *deflater = nullptr;
    std::vector<uint8_t> filtered;  // the segment's filtered rows
    std::vector<uint8_t> out;       // its raw deflate data before it is copied to the segment
    Worker() = default;
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;
    ~Worker() {
        if (deflater) libdeflate_free_compressor(deflater);
    }
};

// Makes `size` bytes of a complete raw deflate stream in `out` (libdeflate's: its last block
// final, zero bits after it to the byte) continue into what follows: the last block's BFINAL
// bit is cleared and an empty stored block (three zero bits, zeros to the byte, LEN 0, NLEN
// 0xFFFF: what a sync flush writes) ends the data on a byte boundary. The blocks are found by
// inflating the data into `scratch`, which must hold exactly `inflated` bytes (the segment's
// filtered bytes). `out` must have room for 5 bytes more. False when the data does not inflate
// to `inflated` bytes.
bool ContinueStream(uint8_t *out, size_t &size, uint8_t *scratch, size_t inflated) {
    if (size > UINT32_MAX || inflated > UINT32_MAX) return false;
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    struct End {
        z_stream *z;
        ~End() { inflateEnd(z); }
    } end{&z};
    z.next_in = out;
    z.avail_in = static_cast<uInt>(size);
    z.next_out = scratch;
    z.avail_out = static_cast<uInt>(inflated);
    uint64_t lastBlock = 0, dataEnd = 0;  // bit positions, LSB first
    bool ended = false;
    for (;;) {
        const int rc = inflate(&z, Z_BLOCK);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) return false;
        // Stopped at a block boundary: after the final block's end code (64) the end of the
        // data, else where the next block's header begins.
        if (z.data_type & 128) {
            const uint64_t bit = uint64_t{z.total_in} * 8 - static_cast<unsigned>(z.data_type & 63);
            if (z.data_type & 64) dataEnd = bit, ended = true;
            else lastBlock = bit;
        }
    }
    if (!ended || z.total_out != inflated || z.avail_in != 0 || dataEnd <= lastBlock || (dataEnd + 7) / 8 != size)
        return false;
    out[lastBlock / 8] &= static_cast<uint8_t>(~(1u << (lastBlock % 8)));
    if (dataEnd % 8) out[dataEnd / 8] &= static_cast<uint8_t>((1u << (dataEnd % 8)) - 1);
    const size_t headerEnd = static_cast<size_t>((dataEnd + 3 + 7) / 8);
    for (size_t i = size; i < headerEnd; ++i) out[i] = 0;
    out[headerEnd] = 0, out[headerEnd + 1] = 0, out[headerEnd + 2] = 0xFF, out[headerEnd + 3] = 0xFF;
    size = headerEnd + 4;
    return true;
}

class Compressor {
public:
    explicit Compressor(const ImageDataJob &job) : job_(job), v_(*job.view) {
        deflateLevel_ = job.level < 0 ? kDefaultLevel : job.level;
        bitsPerPel_ = v_.bits;
        rowBytes_ = static_cast<size_t>((uint64_t{v_.width} * bitsPerPel_ + 7) / 8);
        bpp_ = std::max<size_t>(1, bitsPerPel_ / 8);
        adaptive_ = job.adaptive;
    }

    size_t rowBytes() const { return rowBytes_; }
    int deflateLevel() const { return deflateLevel_; }

    // Compresses `s` (ending on a byte boundary unless it is the last); false on failure
    // (memory, zlib or libdeflate).
    bool Run(Segment &s, bool last, Worker &w) const {
        const uint64_t bytes = uint64_t{s.end - s.first} * (rowBytes_ + 1);
        return bytes <= kWholeSegmentMax ? RunWhole(s, last, w, static_cast<size_t>(bytes)) : RunStream(s, last);
    }

private:
    // The segment's rows filtered into one buffer and deflated by libdeflate at once, with no
    // dictionary: an exact stream of the segment alone.
    bool RunWhole(Segment &s, bool last, Worker &w, size_t bytes) const {
        const size_t n = rowBytes_;
        RowFilters filters(n);
        if (s.first > 0) {
            PngRow(v_, s.first - 1, n, filters.next());
            filters.Filter(bpp_, false);  // only to become the row above
        }
        w.filtered.resize(bytes);
        uint8_t *at = w.filtered.data();
        for (uint32_t y = s.first; y < s.end; ++y, at += n + 1) {
            PngRow(v_, y, n, filters.next());
            std::memcpy(at, filters.Filter(bpp_, adaptive_), n + 1);
        }
        s.length = bytes;
        s.adler = libdeflate_adler32(1, w.filtered.data(), bytes);
        if (!w.deflater && !(w.deflater = libdeflate_alloc_compressor(deflateLevel_))) throw std::bad_alloc();
        const size_t bound = libdeflate_deflate_compress_bound(w.deflater, bytes);
        if (bound > SIZE_MAX - 8) throw std::bad_alloc();
        w.out.resize(bound + 8);
        size_t size = libdeflate_deflate_compress(w.deflater, w.filtered.data(), bytes, w.out.data(), bound);
        if (size == 0) return false;
        if (!last && !ContinueStream(w.out.data(), size, w.filtered.data(), bytes)) return false;
        s.out.assign(w.out.data(), w.out.data() + size);
        return true;
    }

    // The segment deflated by zlib row by row, with the 32 KiB of filtered data before it as
    // its dictionary, ended by a sync flush unless it is the last.
    bool RunStream(Segment &s, bool last) const {
        const size_t n = rowBytes_;
        RowFilters filters(n);
        // Rows before the segment whose filtered bytes make up the dictionary.
        const uint32_t dictRows = static_cast<uint32_t>(std::min<uint64_t>(s.first, (kWindow + n) / (n + 1)));
        const uint32_t from = s.first - dictRows;
        if (from > 0) {
            PngRow(v_, from - 1, n, filters.next());
            filters.Filter(bpp_, false);  // only to become the row above
        }
        std::vector<uint8_t> dict;
        dict.reserve(size_t{dictRows} * (n + 1));
        for (uint32_t y = from; y < s.first; ++y) {
            PngRow(v_, y, n, filters.next());
            const uint8_t *filtered = filters.Filter(bpp_, adaptive_);
            dict.insert(dict.end(), filtered, filtered + n + 1);
        }
        z_stream z{};
        const int strategy = adaptive_ ? Z_FILTERED : Z_DEFAULT_STRATEGY;
        if (deflateInit2(&z, job_.level, Z_DEFLATED, -15, 8, strategy) != Z_OK) return false;
        struct End {
            z_stream *z;
            ~End() { deflateEnd(z); }
        } end{&z};
        if (!dict.empty()) {
            const size_t keep = std::min(dict.size(), kWindow);
            if (deflateSetDictionary(&z, dict.data() + dict.size() - keep, static_cast<uInt>(keep)) != Z_OK)
                return false;
        }
        // Room for the whole segment at worst (deflateBound); grown should a flush need more.
        s.out.resize(deflateBound(&z, static_cast<uLong>(uint64_t{s.end - s.first} * (n + 1))) + 64);
        size_t produced = 0;
        auto pump = [&](int flush) {
            for (;;) {
                if (produced == s.out.size()) s.out.resize(s.out.size() + (64u << 10));
                z.next_out = s.out.data() + produced;
                z.avail_out = static_cast<uInt>(std::min<size_t>(s.out.size() - produced, 1u << 30));
                const uInt room = z.avail_out;
                const int rc = deflate(&z, flush);
                produced += room - z.avail_out;
                if (rc == Z_STREAM_ERROR) return false;
                if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return true;
            }
        };
        for (uint32_t y = s.first; y < s.end; ++y) {
            PngRow(v_, y, n, filters.next());
            const uint8_t *filtered = filters.Filter(bpp_, adaptive_);
            s.adler = adler32(s.adler, filtered, static_cast<uInt>(n + 1));
            s.length += n + 1;
            z.next_in = const_cast<Bytef *>(filtered);
            z.avail_in = static_cast<uInt>(n + 1);
            if (!pump(y + 1 < s.end ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH)) return false;
        }
        s.out.resize(produced);
        return true;
    }

    const ImageDataJob &job_;
    const kit::BitmapView &v_;
    int deflateLevel_ = kDefaultLevel;
    uint32_t bitsPerPel_ = 0;
    size_t rowBytes_ = 0, bpp_ = 1;
    bool adaptive_ = false;
};

std::vector<uint8_t> ZlibHeader(int level) {
    const unsigned flevel = level == 1 ? 0 : (level >= 2 && level <= 5) ? 1 : (level == 6 || level < 0) ? 2 : 3;
    const unsigned cmf = 0x78;
    unsigned flg = flevel << 6;
    flg += 31 - (cmf * 256 + flg) % 31;
    return {static_cast<uint8_t>(cmf), static_cast<uint8_t>(flg)};
}

}  // namespace

APIRET CompressImageData(const ImageDataJob &job, std::vector<std::vector<uint8_t>> *pieces) {
    const kit::BitmapView &v = *job.view;
    Compressor compressor(job);
    const uint64_t total = uint64_t{compressor.rowBytes() + 1} * v.height;
    // Segments of whole rows, of the image's own measure (the file is the same whatever the
    // threads): about 64 of them, none under 256 KiB nor (unless a row is) over 8 MiB; one for
    // images under kParallelBytes.
    const uint64_t target =
        total < kParallelBytes ? total : std::clamp<uint64_t>(total / 64, uint64_t{256} << 10, uint64_t{8} << 20);
    const uint64_t rowsPer = std::max<uint64_t>(1, target / (compressor.rowBytes() + 1));
    std::vector<Segment> segments;
    for (uint64_t y = 0; y < v.height; y += rowsPer)
        segments.push_back(Segment{static_cast<uint32_t>(y), static_cast<uint32_t>(std::min<uint64_t>(v.height, y + rowsPer))});
    const unsigned cores = Cores();
    const unsigned wanted = static_cast<unsigned>(
        std::min<uint64_t>({job.maxThreads ? job.maxThreads : cores, cores, segments.size()}));
    kit::ThreadGrant grant(wanted - 1);

    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false}, outOfMemory{false};
    auto work = [&] {
        try {
            Worker worker;
            for (size_t i; !failed && (i = next.fetch_add(1)) < segments.size();)
                if (!compressor.Run(segments[i], i + 1 == segments.size(), worker)) failed = true;
        } catch (const std::bad_alloc &) {
            outOfMemory = failed = true;
        } catch (...) {
            failed = true;
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(grant.extra());
    for (unsigned t = 0; t < grant.extra(); ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error &) {
            break;  // fewer threads: the others take the segments
        }
    }
    work();
    for (auto &t : helpers) t.join();
    if (outOfMemory) return IFH_ERR_NO_MEMORY;
    if (failed) return IFH_ERR_INTERNAL;

    uLong adler = segments[0].adler;
    for (size_t i = 1; i < segments.size(); ++i)
        adler = adler32_combine(adler, segments[i].adler, static_cast<z_off_t>(segments[i].length));
    pieces->clear();
    pieces->push_back(ZlibHeader(compressor.deflateLevel()));
    for (Segment &s : segments) pieces->push_back(std::move(s.out));
    pieces->push_back({static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                       static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)});
    return NO_ERROR;
}

}  // namespace pxl::png
