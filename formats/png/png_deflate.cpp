#include "png_deflate.h"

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

// Threads the library's saves run on at once, its callers' threads included: a save counts
// itself and takes extra threads only while the sum stays within the cores, so that saves
// running side by side (a batch on every core) add none.
class ThreadBudget {
public:
    // Reserves up to `wanted` threads besides the caller's; returns how many were granted.
    unsigned Reserve(unsigned wanted) {
        const unsigned cores = Cores();
        unsigned used = inUse_.load();
        for (;;) {
            const unsigned free = used + 1 >= cores ? 0 : cores - used - 1;
            const unsigned take = std::min(wanted, free);
            if (inUse_.compare_exchange_weak(used, used + 1 + take)) return take;
        }
    }
    void Release(unsigned extra) { inUse_.fetch_sub(extra + 1); }

private:
    std::atomic<unsigned> inUse_{0};
};

ThreadBudget g_budget;

struct Reservation {
    unsigned extra = 0;
    explicit Reservation(unsigned wanted) : extra(g_budget.Reserve(wanted)) {}
    ~Reservation() { g_budget.Release(extra); }
    Reservation(const Reservation &) = delete;
    Reservation &operator=(const Reservation &) = delete;
};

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

// A filtered byte's share of the sum of absolute differences (the byte read as signed).
inline unsigned Cost(uint8_t v) { return v < 128 ? v : 256u - v; }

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
        uint64_t best = 0;
        for (size_t i = 0; i < n; ++i) best += Cost(cur[i]);
        uint8_t *sub = out_[1].data() + 1, *up = out_[2].data() + 1, *avg = out_[3].data() + 1,
                *paeth = out_[4].data() + 1;
        uint64_t cost[5] = {best, 0, 0, 0, 0};
        for (size_t i = 0; i < bpp && i < n; ++i) {
            sub[i] = cur[i];
            up[i] = static_cast<uint8_t>(cur[i] - prev[i]);
            avg[i] = static_cast<uint8_t>(cur[i] - prev[i] / 2);
            paeth[i] = static_cast<uint8_t>(cur[i] - prev[i]);  // the predictor is the byte above
        }
        for (size_t i = bpp; i < n; ++i) {
            const int a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
            sub[i] = static_cast<uint8_t>(cur[i] - a);
            up[i] = static_cast<uint8_t>(cur[i] - b);
            avg[i] = static_cast<uint8_t>(cur[i] - ((a + b) >> 1));
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            paeth[i] = static_cast<uint8_t>(cur[i] - pred);
        }
        for (size_t i = 0; i < n; ++i) {
            cost[1] += Cost(sub[i]);
            cost[2] += Cost(up[i]);
            cost[3] += Cost(avg[i]);
            cost[4] += Cost(paeth[i]);
        }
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

class Compressor {
public:
    explicit Compressor(const ImageDataJob &job) : job_(job), v_(*job.view) {
        bitsPerPel_ = v_.bits;
        rowBytes_ = static_cast<size_t>((uint64_t{v_.width} * bitsPerPel_ + 7) / 8);
        bpp_ = std::max<size_t>(1, bitsPerPel_ / 8);
        adaptive_ = job.adaptive;
    }

    size_t rowBytes() const { return rowBytes_; }

    // Compresses `s`; false on failure (memory or zlib).
    bool Run(Segment &s, bool last) const {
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

private:
    const ImageDataJob &job_;
    const kit::BitmapView &v_;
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
    // threads): about 64 of them, none under 256 KiB; one for images under kParallelBytes.
    const uint64_t target = total < kParallelBytes ? total : std::max<uint64_t>(256u << 10, total / 64);
    const uint64_t rowsPer = std::max<uint64_t>(1, target / (compressor.rowBytes() + 1));
    std::vector<Segment> segments;
    for (uint64_t y = 0; y < v.height; y += rowsPer)
        segments.push_back(Segment{static_cast<uint32_t>(y), static_cast<uint32_t>(std::min<uint64_t>(v.height, y + rowsPer))});
    const unsigned cores = Cores();
    const unsigned wanted = static_cast<unsigned>(
        std::min<uint64_t>({job.maxThreads ? job.maxThreads : cores, cores, segments.size()}));
    Reservation reservation(wanted - 1);
    const unsigned threads = 1 + reservation.extra;

    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false}, outOfMemory{false};
    auto work = [&] {
        for (size_t i; !failed && (i = next.fetch_add(1)) < segments.size();) {
            try {
                if (!compressor.Run(segments[i], i + 1 == segments.size())) failed = true;
            } catch (const std::bad_alloc &) {
                outOfMemory = failed = true;
            } catch (...) {
                failed = true;
            }
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 0; t + 1 < threads; ++t) {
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
    pieces->push_back(ZlibHeader(job.level));
    for (Segment &s : segments) pieces->push_back(std::move(s.out));
    pieces->push_back({static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                       static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)});
    return NO_ERROR;
}

}  // namespace pxl::png
