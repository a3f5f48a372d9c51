// GIF encoding: one image or an animation (several images into one stream), the bitmap's
// palette kept for 1/4/8-bit bitmaps, true colour quantised (exact up to 256 colours, else
// median cut with optional Floyd-Steinberg dithering); frame delays, the loop count and the
// comment written from the bitmaps' metadata. The image data comes from the handler's own LZW
// coder (gif_lzw.cpp), on a thread beside the mapping when that runs on several; giflib
// writes every other record of the file.
#include "gif_internal.h"


#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

namespace pxl::gif {
namespace {


struct Bgra {
    uint8_t b, g, r, a;
};

Bgra PelAt(const kit::BitmapView &view, const uint8_t *row, uint32_t x) {
    if (view.bits == 32) return {row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3]};
    return {row[3 * x], row[3 * x + 1], row[3 * x + 2], 255};
}

uint32_t Key(const Bgra &p) { return (uint32_t{p.r} << 16) | (uint32_t{p.g} << 8) | p.b; }

// Colour -> palette index for at most 256 colours: open addressing in a fixed table. (A
// standard hash map's template code would be exported from this library.)
class ColorIndex {
public:
    // The index of `key`, or -1.
    int Find(uint32_t key) const {
        for (uint32_t i = Hash(key);; i = (i + 1) & (kSlots - 1)) {
            if (!used_[i]) return -1;
            if (keys_[i] == key) return values_[i];
        }
    }
    void Insert(uint32_t key, uint8_t value) {
        uint32_t i = Hash(key);
        while (used_[i]) i = (i + 1) & (kSlots - 1);
        used_[i] = true, keys_[i] = key, values_[i] = value;
    }

private:
    static constexpr uint32_t kSlots = 1024;  // four times the most colours kept
    static uint32_t Hash(uint32_t key) { return (key * 2654435761u) >> 22; }
    std::array<uint32_t, kSlots> keys_{};
    std::array<uint8_t, kSlots> values_{};
    std::array<bool, kSlots> used_{};
};

// Exact palette when the opaque pels hold few enough colours; false when they hold more.
bool QuantizeExact(const kit::BitmapView &view, Quantized *out) {
    ColorIndex index;
    bool transparent = false;
    std::vector<uint32_t> order;
    for (uint32_t y = 0; y < view.height; ++y) {
        const uint8_t *row = view.RowFromTop(y);
        for (uint32_t x = 0; x < view.width; ++x) {
            const Bgra p = PelAt(view, row, x);
            if (p.a < 128) {
                transparent = true;
                continue;
            }
            const uint32_t k = Key(p);
            if (index.Find(k) >= 0) continue;
            if (order.size() == 256) return false;
            index.Insert(k, static_cast<uint8_t>(order.size()));
            order.push_back(k);
        }
    }
    if (transparent && order.size() == 256) return false;
    out->palette.clear();
    for (uint32_t k : order)
        out->palette.push_back(GifColorType{static_cast<GifByteType>(k >> 16), static_cast<GifByteType>(k >> 8),
                                            static_cast<GifByteType>(k)});
    out->transparent = transparent ? static_cast<int>(order.size()) : -1;
    if (transparent) out->palette.push_back(GifColorType{0, 0, 0});
    out->indices.resize(size_t{view.width} * view.height);
    uint8_t *d = out->indices.data();
    for (uint32_t y = 0; y < view.height; ++y) {
        const uint8_t *row = view.RowFromTop(y);
        for (uint32_t x = 0; x < view.width; ++x) {
            const Bgra p = PelAt(view, row, x);
            *d++ = static_cast<uint8_t>(p.a < 128 ? out->transparent : index.Find(Key(p)));
        }
    }
    return true;
}

// ---- Median cut over a 5-bit-per-channel histogram --------------------------------------

constexpr int kBits = 5;
constexpr int kSide = 1 << kBits;
int Bin(int r, int g, int b) { return (r >> 3) << (2 * kBits) | (g >> 3) << kBits | (b >> 3); }

struct Cell {
    uint64_t count = 0, r = 0, g = 0, b = 0;
};

struct Box {
    std::array<int, 3> lo{}, hi{};  // inclusive, per channel r, g, b
    uint64_t count = 0;
};

class MedianCut {
public:
    explicit MedianCut(const std::vector<Cell> &hist) : hist_(hist) {}

    std::vector<GifColorType> Run(size_t colors) {
        Box all;
        all.hi = {kSide - 1, kSide - 1, kSide - 1};
        Shrink(&all);
        std::vector<Box> boxes{all};
        while (boxes.size() < colors) {
            // The most populous box that can still be split.
            auto it = std::max_element(boxes.begin(), boxes.end(), [](const Box &a, const Box &b) {
                return Splittable(a) < Splittable(b) || (Splittable(a) == Splittable(b) && a.count < b.count);
            });
            if (!Splittable(*it)) break;
            Box a = *it, b = *it;
            Split(&a, &b);
            *it = a;
            boxes.push_back(b);
        }
        std::vector<GifColorType> palette;
        for (const Box &box : boxes) palette.push_back(Mean(box));
        return palette;
    }

private:
    static bool Splittable(const Box &b) {
        return b.count > 1 && (b.lo[0] < b.hi[0] || b.lo[1] < b.hi[1] || b.lo[2] < b.hi[2]);
    }

    template <typename Fn>
    void ForEach(const Box &box, Fn &&fn) const {
        for (int r = box.lo[0]; r <= box.hi[0]; ++r)
            for (int g = box.lo[1]; g <= box.hi[1]; ++g)
                for (int b = box.lo[2]; b <= box.hi[2]; ++b) {
                    const Cell &c = hist_[(r << (2 * kBits)) | (g << kBits) | b];
                    if (c.count) fn(r, g, b, c);
                }
    }

    void Shrink(Box *box) const {
        std::array<int, 3> lo{kSide, kSide, kSide}, hi{-1, -1, -1};
        uint64_t count = 0;
        ForEach(*box, [&](int r, int g, int b, const Cell &c) {
            const int v[3] = {r, g, b};
            for (int i = 0; i < 3; ++i) lo[i] = std::min(lo[i], v[i]), hi[i] = std::max(hi[i], v[i]);
            count += c.count;
        });
        box->count = count;
        if (count) box->lo = lo, box->hi = hi;
    }

    // Cuts along the longest side at the median pel.
    void Split(Box *a, Box *b) const {
        int axis = 0;
        for (int i = 1; i < 3; ++i)
            if (a->hi[i] - a->lo[i] > a->hi[axis] - a->lo[axis]) axis = i;
        std::array<uint64_t, kSide> slice{};
        ForEach(*a, [&](int r, int g, int bb, const Cell &c) {
            const int v[3] = {r, g, bb};
            slice[v[axis]] += c.count;
        });
        uint64_t acc = 0;
        int cut = a->lo[axis];
        for (int i = a->lo[axis]; i < a->hi[axis]; ++i) {
            acc += slice[i];
            cut = i;
            if (acc * 2 >= a->count) break;
        }
        b->lo[axis] = cut + 1;
        a->hi[axis] = cut;
        Shrink(a);
        Shrink(b);
    }

    GifColorType Mean(const Box &box) const {
        Cell sum;
        ForEach(box, [&](int, int, int, const Cell &c) {
            sum.count += c.count, sum.r += c.r, sum.g += c.g, sum.b += c.b;
        });
        if (!sum.count) return GifColorType{0, 0, 0};
        return GifColorType{static_cast<GifByteType>((sum.r + sum.count / 2) / sum.count),
                            static_cast<GifByteType>((sum.g + sum.count / 2) / sum.count),
                            static_cast<GifByteType>((sum.b + sum.count / 2) / sum.count)};
    }

    const std::vector<Cell> &hist_;
};

// Runs fn(0) .. fn(n - 1) on the caller's thread and up to `threads - 1` more, each index
// once; fewer threads when they cannot be started.
template <typename Fn>
void ForEachIndex(unsigned threads, uint32_t n, Fn &&fn) {
    std::atomic<uint32_t> next{0};
    auto work = [&] {
        for (uint32_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i);
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (...) {
            break;  // the threads started take the rest
        }
    }
    work();
    for (std::thread &t : helpers) t.join();
}

// Threads for a picture of `pels`: one below kParallelPels, else up to kMaxThreads within the
// cores the process may use.
constexpr size_t kParallelPels = size_t{1} << 18;
constexpr unsigned kMaxThreads = 8;
unsigned ThreadsFor(size_t pels) {
    if (pels < kParallelPels) return 1;
    cpu_set_t set;
    unsigned cores = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
    if (!cores) cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min(cores, kMaxThreads);
}

// The lookup cube: the nearest usable palette entry of every 5-bit histogram cell, searched
// from the cell's centre so that a cell always maps the same way. Filled whole before the
// mapping (red slices on several threads), then only read.
std::vector<uint8_t> NearestCube(const std::vector<GifColorType> &palette, size_t usable, unsigned threads) {
    std::vector<uint8_t> cube(size_t{1} << (3 * kBits));
    ForEachIndex(threads, kSide, [&](uint32_t r5) {
        const int cr = int(r5 << 3) | 4;
        for (int g5 = 0; g5 < kSide; ++g5)
            for (int b5 = 0; b5 < kSide; ++b5) {
                const int cg = (g5 << 3) | 4, cb = (b5 << 3) | 4;
                int best = 0, bestDist = 1 << 30;
                for (size_t i = 0; i < usable; ++i) {
                    const int dr = cr - palette[i].Red, dg = cg - palette[i].Green, db = cb - palette[i].Blue;
                    const int d = dr * dr + dg * dg + db * db;
                    if (d < bestDist) bestDist = d, best = static_cast<int>(i);
                }
                cube[(r5 << (2 * kBits)) | (uint32_t(g5) << kBits) | uint32_t(b5)] = static_cast<uint8_t>(best);
            }
    });
    return cube;
}

// The histogram of the opaque pels; `transparent` set when there are others. Bands of rows on
// several threads, each into a histogram of its own, summed at the end.
template <int Bpp>
std::vector<Cell> Histogram(const kit::BitmapView &view, unsigned threads, bool *transparent) {
    constexpr uint32_t kBand = 64;  // rows
    const uint32_t bands = (view.height + kBand - 1) / kBand;
    threads = std::min<unsigned>(threads, std::max<uint32_t>(bands, 1));
    std::vector<std::vector<Cell>> parts(threads, std::vector<Cell>(size_t{1} << (3 * kBits)));
    std::vector<uint8_t> seeThrough(threads, 0);
    std::atomic<unsigned> slots{0};
    ForEachIndex(threads, threads, [&](uint32_t) {
        const unsigned me = slots.fetch_add(1);
        std::vector<Cell> &hist = parts[me];
        for (uint32_t band = me; band < bands; band += threads)
            for (uint32_t y = band * kBand; y < std::min(view.height, (band + 1) * kBand); ++y) {
                const uint8_t *p = view.RowFromTop(y);
                for (uint32_t x = 0; x < view.width; ++x, p += Bpp) {
                    if (Bpp == 4 && p[3] < 128) {
                        seeThrough[me] = 1;
                        continue;
                    }
                    Cell &c = hist[Bin(p[2], p[1], p[0])];
                    ++c.count, c.r += p[2], c.g += p[1], c.b += p[0];
                }
            }
    });
    for (unsigned t = 1; t < threads; ++t)
        for (size_t i = 0; i < parts[0].size(); ++i) {
            Cell &d = parts[0][i];
            const Cell &c = parts[t][i];
            d.count += c.count, d.r += c.r, d.g += c.g, d.b += c.b;
        }
    *transparent = std::find(seeThrough.begin(), seeThrough.end(), 1) != seeThrough.end();
    return std::move(parts[0]);
}

// How far the mapping has gone in each row (pels finished), for the rows below (the errors
// they take) and for the LZW coder (whole rows). A waiter spins a little, then sleeps on the
// counter: a thread the scheduler has put aside must not leave the others burning cores on a
// loaded machine.
class RowProgress {
public:
    explicit RowProgress(uint32_t rows) : done_(new std::atomic<uint32_t>[rows]) {
        for (uint32_t y = 0; y < rows; ++y) done_[y].store(0, std::memory_order_relaxed);
    }
    void Report(uint32_t row, uint32_t pels) {
        done_[row].store(pels, std::memory_order_release);
        done_[row].notify_all();  // a load of the waiter count when nobody sleeps
    }
    // Returns once `row` has at least `pels` pels finished; what they were written with is
    // visible then.
    void WaitFor(uint32_t row, uint32_t pels) const {
        for (unsigned spins = 0;; ++spins) {
            const uint32_t now = done_[row].load(std::memory_order_acquire);
            if (now >= pels) return;
            if (spins > 256) done_[row].wait(now, std::memory_order_acquire);
        }
    }

private:
    std::unique_ptr<std::atomic<uint32_t>[]> done_;
};

// The rows a thread diffuses side by side: one row's pels form a chain (each takes the error
// of the one to its left), so several rows interleaved keep the core busy where one would
// leave it waiting on that chain.
constexpr uint32_t kBandRows = 4;
// How many pels a row of a band runs behind the one above. One would do for the errors (a pel
// needs those of the pel above and right of it), but then a row takes them in the step the
// row above stores them, which chains the band's rows into one; at two each row takes what
// the step before stored, and the rows' steps overlap.
constexpr uint32_t kSkew = 2;

// The rows of errors the wavefront of `threads` keeps (none without dithering): enough for
// every band in flight and as many again, so that a band seldom waits for one to be through.
uint32_t ErrorRing(bool dither, unsigned threads) { return dither ? (2 * threads + 2) * kBandRows : 0; }

// A row of a band being diffused: its pels, its indices, the errors pushed down into it from
// the row above and those it pushes into the row below, in sixteenths, a pel of margin each
// side (the pel at x at 3 * (x + 1)). What the row pushes down is summed as it goes and
// stored whole: the pel below-left of x is complete once x has given it its 3/16.
struct DiffusedRow {
    const uint8_t *src;
    uint8_t *d;
    const int *in;
    int *out;
    int carry[3];  // 7/16 of the error of the pel to the left
    int left[3];   // below the pel to the left: 5/16 of its error and 1/16 of the one before
    int below[3];  // below this pel: 1/16 of the error of the pel to the left
};

// The palette's colours as the diffusion reads them: a table per channel, so that a pel's
// three come in one step after its index.
struct PaletteColumns {
    int r[256], g[256], b[256];
};

// Maps pel x of `row` through the cube and spreads its error: 7/16 to the right, 3/16, 5/16
// and 1/16 below left, below and below right.
template <int Bpp>
inline void DiffusePel(DiffusedRow &row, uint32_t x, const uint8_t *cube, const PaletteColumns &pal,
                       uint8_t transparent) {
    const uint8_t *p = row.src + size_t{x} * Bpp;
    int *out = row.out + 3 * size_t{x};
    int e[3] = {0, 0, 0};
    if (Bpp == 4 && p[3] < 128) {
        row.d[x] = transparent;
    } else {
        const int *in = row.in + 3 * (size_t{x} + 1);
        const int r = std::clamp(p[2] + (in[0] + row.carry[0]) / 16, 0, 255);
        const int g = std::clamp(p[1] + (in[1] + row.carry[1]) / 16, 0, 255);
        const int b = std::clamp(p[0] + (in[2] + row.carry[2]) / 16, 0, 255);
        const uint8_t idx = cube[Bin(r, g, b)];
        row.d[x] = idx;
        e[0] = r - pal.r[idx], e[1] = g - pal.g[idx], e[2] = b - pal.b[idx];
    }
    for (int c = 0; c < 3; ++c) {
        row.carry[c] = e[c] * 7;
        out[c] = row.left[c] + e[c] * 3;
        row.left[c] = row.below[c] + e[c] * 5;
        row.below[c] = e[c];
    }
}

// Stores what the row's last pels pushed below themselves and below-right of the last.
inline void FinishDiffusedRow(DiffusedRow &row, uint32_t width) {
    int *out = row.out + 3 * size_t{width};
    for (int c = 0; c < 3; ++c) out[c] = row.left[c], out[3 + c] = row.below[c];
}

// Maps the pels to palette indices through the cube, with Floyd-Steinberg error diffusion
// when `dither`. Errors are in sixteenths: each row has a buffer of the errors pushed down
// into it, in a ring of `ring` buffers (`errors`: ring * 3 * (width + 2)). A thread takes a
// band of kBandRows rows and steps through them together, row k kSkew pels behind row k - 1
// (the errors a pel takes from the row above are complete once the pel above and right of it
// is mapped). The bands run as a wavefront on several threads: a band's first row takes its
// pels only as far as the row above has gone past them. So every pel sees the errors it
// would going row by row on one thread, and the indices are the same. Without dithering the
// rows are independent. Every row's progress goes to `progress`. Allocates nothing and
// throws nothing.
template <int Bpp>
void MapRows(const kit::BitmapView &view, bool dither, const std::vector<GifColorType> &palette,
             const std::vector<uint8_t> &cube, int transparent, unsigned threads, uint32_t ring, int *errors,
             RowProgress &progress, uint8_t *indices) {
    const uint32_t w = view.width, h = view.height;
    if (!w || !h) return;
    const uint8_t *const cubeData = cube.data();
    const uint8_t clear = static_cast<uint8_t>(transparent);
    if (!dither) {
        ForEachIndex(std::min(threads, h), h, [&](uint32_t y) {
            const uint8_t *p = view.RowFromTop(y), *const lookup = cubeData;
            uint8_t *d = indices + size_t{y} * w;
            for (uint32_t x = 0; x < w; ++x, p += Bpp)
                d[x] = Bpp == 4 && p[3] < 128 ? clear : lookup[Bin(p[2], p[1], p[0])];
            progress.Report(y, w);
        });
        return;
    }
    PaletteColumns pal{};
    for (size_t i = 0; i < std::min<size_t>(palette.size(), 256); ++i)
        pal.r[i] = palette[i].Red, pal.g[i] = palette[i].Green, pal.b[i] = palette[i].Blue;
    constexpr uint32_t kStep = 256;  // steps between reports of the rows' progress
    const size_t span = 3 * (size_t{w} + 2);
    const uint32_t bands = (h + kBandRows - 1) / kBandRows;
    std::fill_n(errors, span, 0);  // nothing is pushed into the first row
    ForEachIndex(threads, bands, [&](uint32_t band) {
        const uint8_t *const lookup = cubeData;
        const uint32_t y0 = band * kBandRows, rows = std::min(kBandRows, h - y0);
        // The band's `out` buffers last held the errors of the rows `ring` rows up: the last
        // of those (and so every one before it) must be through.
        if (y0 + rows >= ring) progress.WaitFor(y0 + rows - ring, w);
        DiffusedRow r[kBandRows];
        for (uint32_t k = 0; k < rows; ++k) {
            const uint32_t y = y0 + k;
            r[k] = {view.RowFromTop(y), indices + size_t{y} * w, errors + size_t{y % ring} * span,
                    errors + size_t{(y + 1) % ring} * span, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
        }
        // Step t maps pel t - kSkew * k of row k, the rows in order.
        const uint32_t steps = w + kSkew * (rows - 1);
        for (uint32_t t0 = 0; t0 < steps; t0 += kStep) {
            const uint32_t t1 = std::min(steps, t0 + kStep);
            if (y0 > 0) progress.WaitFor(y0 - 1, std::min(w, t1 + 1));
            for (uint32_t t = t0; t < t1; ++t) {
                if (rows == kBandRows && t >= kSkew * (kBandRows - 1) && t < w) {
                    // Every row in step: the rows' loop with a constant count.
                    for (uint32_t k = 0; k < kBandRows; ++k) DiffusePel<Bpp>(r[k], t - kSkew * k, lookup, pal, clear);
                    if (t == w - 1) FinishDiffusedRow(r[0], w);
                    continue;
                }
                const uint32_t first = t >= w ? (t - w) / kSkew + 1 : 0, end = std::min(rows, t / kSkew + 1);
                for (uint32_t k = first; k < end; ++k) {
                    DiffusePel<Bpp>(r[k], t - kSkew * k, lookup, pal, clear);
                    if (t - kSkew * k == w - 1) FinishDiffusedRow(r[k], w);
                }
            }
            for (uint32_t k = 0; k < rows; ++k)
                progress.Report(y0 + k, t1 > kSkew * k ? std::min(w, t1 - kSkew * k) : 0);
        }
    });
}

// Codes the rows of `indices` (width * height, top-down) in file order into `coder`, each row
// once `ready(y)` has returned, then finishes the code stream.
template <typename Ready>
void CodeRows(const uint8_t *indices, uint32_t width, uint32_t height, bool interlace, LzwCoder *coder,
              Ready &&ready) {
    ForEachFileRow(height, interlace, [&](uint32_t y) {
        ready(y);
        coder->Put(indices + size_t{y} * width, width);
    });
    coder->Finish();
}

// The entries of the colour map that holds `colors`: a power of two, at least 2.
size_t MapEntries(size_t colors) {
    size_t n = 2;
    while (n < colors) n *= 2;
    return n;
}

template <int Bpp>
void QuantizeMedianCut(const kit::BitmapView &view, bool dither, bool interlace, unsigned threads,
                       Quantized *out) {
    bool transparent = false;
    const std::vector<Cell> hist = Histogram<Bpp>(view, threads, &transparent);
    const size_t colors = transparent ? 255 : 256;
    out->palette = MedianCut(hist).Run(colors);
    const size_t usable = out->palette.size();
    out->transparent = transparent ? static_cast<int>(usable) : -1;
    if (transparent) out->palette.push_back(GifColorType{0, 0, 0});
    const std::vector<uint8_t> cube = NearestCube(out->palette, usable, threads);

    // Everything the mapping and the coding use is allocated before either starts, and
    // neither throws once started.
    const uint32_t w = view.width, h = view.height;
    const size_t pels = size_t{w} * h;
    out->indices.resize(pels);
    out->coded = LzwCoder(MinCodeSize(MapEntries(out->palette.size())), pels);
    const uint32_t ring = ErrorRing(dither, threads);
    std::vector<int> errors(size_t{ring} * 3 * (size_t{w} + 2));
    RowProgress progress(h);
    uint8_t *const indices = out->indices.data();
    std::thread coding;
    if (threads > 1) {
        try {
            coding = std::thread([&] {
                CodeRows(indices, w, h, interlace, &out->coded, [&](uint32_t y) { progress.WaitFor(y, w); });
            });
        } catch (...) {
            // no thread to be had: coded after the mapping
        }
    }
    // The coder is one of the `threads`. The mapping beside it needs no more of them than keep
    // it fed: a mapping thread takes about 1.4 times the coder's time for the same rows, so 4
    // leave it slack, and more would only wait for it (while a wavefront of many threads
    // stalls whenever the scheduler puts one of them aside).
    constexpr unsigned kMappersBesideCoder = 4;
    const unsigned mappers = coding.joinable() ? std::min(threads - 1, kMappersBesideCoder) : threads;
    MapRows<Bpp>(view, dither, out->palette, cube, out->transparent, mappers, ring, errors.data(), progress, indices);
    if (coding.joinable()) coding.join();
    else CodeRows(indices, w, h, interlace, &out->coded, [](uint32_t) {});
}

// ---- Writing -----------------------------------------------------------------------------

struct WriteContext {
    kit::StreamWriter out;
    bool failed = false;
    bool discard = false;  // an abandoned file: nothing more is written, not even the trailer
};

int WriteToStream(GifFileType *gif, const GifByteType *buf, int len) {
    auto *ctx = static_cast<WriteContext *>(gif->UserData);
    if (len <= 0) return 0;
    if (ctx->discard) return len;
    if (ctx->out.Write(buf, static_cast<size_t>(len)) != NO_ERROR) {
        ctx->failed = true;
        return 0;
    }
    return len;
}

class Encoder {
public:
    explicit Encoder(HGSI stream) : ctx_{kit::StreamWriter(stream)} {}
    ~Encoder() {
        if (gif_) EGifCloseFile(gif_, nullptr);
    }
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;

    APIRET Open() {
        int err = 0;
        gif_ = EGifOpen(&ctx_, WriteToStream, &err);
        return gif_ ? NO_ERROR : Code(err);
    }
    // Writes the trailer and releases the encoder.
    APIRET Close() {
        int err = 0;
        GifFileType *gif = gif_;
        gif_ = nullptr;
        return EGifCloseFile(gif, &err) == GIF_ERROR ? Code(err) : NO_ERROR;
    }
    GifFileType *get() const { return gif_; }
    // Whatever giflib writes from now on (the trailer as it closes) is dropped.
    void Discard() { ctx_.discard = true; }
    APIRET Fail() const { return Code(gif_ ? gif_->Error : E_GIF_ERR_WRITE_FAILED); }
    APIRET Code(int err) const {
        if (ctx_.failed) return IFH_ERR_IO;
        switch (err) {
        case E_GIF_ERR_NOT_ENOUGH_MEM: return IFH_ERR_NO_MEMORY;
        case E_GIF_ERR_WRITE_FAILED:
        case E_GIF_ERR_OPEN_FAILED:
        case E_GIF_ERR_CLOSE_FAILED: return IFH_ERR_IO;
        default: return IFH_ERR_INTERNAL;
        }
    }

private:
    WriteContext ctx_;
    GifFileType *gif_ = nullptr;
};

struct MapObject {
    ColorMapObject *map = nullptr;
    ~MapObject() {
        if (map) GifFreeMapObject(map);
    }
};

// One image ready to be written: its image data (the indices coded) and the colours they
// name, padded to a power of two of entries as giflib's maps hold them (at least 2; missing
// ones black).
struct Frame {
    uint32_t width = 0, height = 0;
    Quantized q;  // the indices themselves are dropped once coded
    ULONG delayMs = 0;
    bool timed = false;  // the bitmap has GPI_META_FRAME
};

APIRET MakeFrame(HBITMAP bitmap, bool dither, bool interlace, Frame *out) {
    kit::BitmapView view;
    if (APIRET rc = kit::ViewBitmap(bitmap, &view)) return rc;
    if (view.width > kTable.limits.maxSide || view.height > kTable.limits.maxSide) return IFH_ERR_TOO_LARGE;
    if (view.bits != 1 && view.bits != 4 && view.bits != 8 && view.bits != 24 && view.bits != 32)
        return IFH_ERR_UNSUPPORTED;
    Quantized &q = out->q;
    if (view.bits <= 8) {
        uint32_t maxIndex = 0;
        q.indices.resize(size_t{view.width} * view.height);
        uint8_t *d = q.indices.data();
        const uint32_t perByte = 8 / view.bits, mask = (1u << view.bits) - 1;
        for (uint32_t y = 0; y < view.height; ++y) {
            const uint8_t *s = view.RowFromTop(y);
            for (uint32_t x = 0; x < view.width; ++x) {
                const uint32_t shift = 8 - view.bits * (x % perByte + 1);
                *d = static_cast<uint8_t>((s[x / perByte] >> shift) & mask);
                maxIndex = std::max<uint32_t>(maxIndex, *d++);
            }
        }
        for (const RGB2 &c : view.palette) q.palette.push_back(GifColorType{c.bRed, c.bGreen, c.bBlue});
        q.palette.resize(MapEntries(std::max<size_t>(q.palette.size(), size_t{maxIndex} + 1)), GifColorType{0, 0, 0});
        q.coded = LzwCoder(MinCodeSize(q.palette.size()), q.indices.size());
        CodeRows(q.indices.data(), view.width, view.height, interlace, &q.coded, [](uint32_t) {});
    } else {
        // Every index names an entry of the palette.
        Quantize(view, dither, interlace, &q);
        q.palette.resize(MapEntries(q.palette.size()), GifColorType{0, 0, 0});
    }
    if (!q.coded.ok() || MinCodeSize(q.palette.size()) != q.coded.minCodeSize()) return IFH_ERR_INTERNAL;
    std::vector<uint8_t>().swap(q.indices);
    out->width = view.width;
    out->height = view.height;
    GPIFRAMEINFO timing{};
    out->timed = kit::QueryFrame(bitmap, &timing);
    out->delayMs = out->timed ? timing.ulDelayMs : 0;
    return NO_ERROR;
}

bool SameMap(const std::vector<GifColorType> &a, const std::vector<GifColorType> &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const GifColorType &x, const GifColorType &y) {
               return x.Red == y.Red && x.Green == y.Green && x.Blue == y.Blue;
           });
}

// A GIF being written: the screen and first image's palette as the global map, then image
// after image. Each image is held back until the next one is known: an image is written whole
// over the screen, so the one before it is disposed to the background when the next has
// transparent pels (else they would show it), and left in place otherwise.
class Writer {
public:
    explicit Writer(HGSI stream) : enc_(stream) {}

    // Opens the file with `first`'s size and palette; `loops` is the plays of an animation (0
    // for ever, 1 writes no loop extension); `comment` goes before the first image.
    APIRET Begin(Frame first, bool interlace, ULONG loops, const std::vector<uint8_t> &comment) {
        interlace_ = interlace;
        if (APIRET rc = enc_.Open()) return rc;
        GifFileType *gif = enc_.get();
        EGifSetGifVersion(gif, true);
        MapObject map{GifMakeMapObject(static_cast<int>(first.q.palette.size()), first.q.palette.data())};
        if (!map.map) return IFH_ERR_NO_MEMORY;
        global_ = first.q.palette;
        width_ = first.width;
        height_ = first.height;
        if (EGifPutScreenDesc(gif, static_cast<int>(width_), static_cast<int>(height_), 8, 0, map.map) == GIF_ERROR)
            return enc_.Fail();
        if (loops != 1) {
            // NETSCAPE2.0 counts the repeats after the first play; 0 loops for ever.
            const ULONG repeats = loops == 0 ? 0 : std::min<ULONG>(loops - 1, 65535);
            const GifByteType app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
            const GifByteType sub[] = {1, static_cast<GifByteType>(repeats & 0xFF), static_cast<GifByteType>(repeats >> 8)};
            if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
                EGifPutExtensionBlock(gif, sizeof app, app) == GIF_ERROR ||
                EGifPutExtensionBlock(gif, sizeof sub, sub) == GIF_ERROR || EGifPutExtensionTrailer(gif) == GIF_ERROR)
                return enc_.Fail();
        }
        if (!comment.empty()) {
            if (EGifPutExtensionLeader(gif, COMMENT_EXT_FUNC_CODE) == GIF_ERROR) return enc_.Fail();
            for (size_t at = 0; at < comment.size(); at += 255) {
                const size_t n = std::min<size_t>(255, comment.size() - at);
                if (EGifPutExtensionBlock(gif, static_cast<int>(n), comment.data() + at) == GIF_ERROR) return enc_.Fail();
            }
            if (EGifPutExtensionTrailer(gif) == GIF_ERROR) return enc_.Fail();
        }
        pending_ = std::move(first);
        return NO_ERROR;
    }

    APIRET Add(Frame next) {
        if (next.width != width_ || next.height != height_) return IFH_ERR_BAD_PARAM;
        animated_ = true;
        if (APIRET rc = Put(pending_, next.q.transparent >= 0 ? DISPOSE_BACKGROUND : DISPOSE_DO_NOT)) return rc;
        pending_ = std::move(next);
        return NO_ERROR;
    }

    void Abandon() { enc_.Discard(); }

    // Writes the last image and the trailer.
    APIRET Finish() {
        if (APIRET rc = Put(pending_, animated_ ? DISPOSE_DO_NOT : DISPOSAL_UNSPECIFIED)) return rc;
        return enc_.Close();
    }

private:
    APIRET Put(const Frame &f, int disposal) {
        GifFileType *gif = enc_.get();
        if (animated_ || f.timed || f.q.transparent >= 0) {
            const int delay = static_cast<int>(std::min<ULONG>((f.delayMs + 5) / 10, 65535));
            GraphicsControlBlock gcb{disposal, false, delay, f.q.transparent};
            GifByteType ext[4];
            EGifGCBToExtension(&gcb, ext);
            if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, sizeof ext, ext) == GIF_ERROR) return enc_.Fail();
        }
        MapObject local;
        if (!SameMap(f.q.palette, global_)) {
            local.map = GifMakeMapObject(static_cast<int>(f.q.palette.size()), f.q.palette.data());
            if (!local.map) return IFH_ERR_NO_MEMORY;
        }
        // giflib keeps a copy of the previous image's local map and, given none for this one,
        // drops its pointer without freeing it: free it here so a sequence leaks nothing.
        if (!local.map && gif->Image.ColorMap) {
            GifFreeMapObject(gif->Image.ColorMap);
            gif->Image.ColorMap = nullptr;
        }
        const int w = static_cast<int>(f.width), h = static_cast<int>(f.height);
        if (EGifPutImageDesc(gif, 0, 0, w, h, interlace_, local.map) == GIF_ERROR) return enc_.Fail();
        // giflib has written the minimum code size (that of the map, as the frame's coder
        // took it); the code stream follows in sub-blocks of up to 255 bytes, then the empty
        // block that ends them.
        const LzwCoder &coded = f.q.coded;
        GifByteType block[256];
        for (size_t at = 0; at < coded.size(); at += 255) {
            const size_t n = std::min<size_t>(255, coded.size() - at);
            block[0] = static_cast<GifByteType>(n);
            std::memcpy(block + 1, coded.data() + at, n);
            const int rc = at == 0 ? EGifPutCode(gif, coded.minCodeSize(), block) : EGifPutCodeNext(gif, block);
            if (rc == GIF_ERROR) return enc_.Fail();
        }
        if (EGifPutCodeNext(gif, nullptr) == GIF_ERROR) return enc_.Fail();
        return NO_ERROR;
    }

    Encoder enc_;
    bool interlace_ = false, animated_ = false;
    uint32_t width_ = 0, height_ = 0;
    std::vector<GifColorType> global_;
    Frame pending_;
};

// A sequence of IFH_SAVE_MORE calls on one stream: its writer and the first call's options.
struct Sequence {
    explicit Sequence(HGSI stream) : writer(stream) {}
    // A sequence dropped before its last image ends the stream where it is.
    ~Sequence() {
        if (!finished) writer.Abandon();
    }
    APIRET Finish() {
        finished = true;
        return writer.Finish();
    }
    Writer writer;
    bool finished = false;
    bool dither = true;
    bool interlace = false;  // every image of the sequence, as the first call asked
};

kit::SaveSequences<Sequence> &Sequences() {
    static kit::SaveSequences<Sequence> sequences;
    return sequences;
}

}  // namespace

void Quantize(const kit::BitmapView &view, bool dither, bool interlace, Quantized *out) {
    if (QuantizeExact(view, out)) {
        out->coded = LzwCoder(MinCodeSize(MapEntries(out->palette.size())), out->indices.size());
        CodeRows(out->indices.data(), view.width, view.height, interlace, &out->coded, [](uint32_t) {});
        return;
    }
    const kit::ThreadGrant grant(ThreadsFor(size_t{view.width} * view.height) - 1);
    const unsigned threads = grant.threads();
    if (view.bits == 32) QuantizeMedianCut<4>(view, dither, interlace, threads, out);
    else QuantizeMedianCut<3>(view, dither, interlace, threads, out);
}

APIRET Encode(const SaveImageBlock &block) {
    const ULONG flags = block.saveParam2;
    if (flags & IFH_SAVE_ABANDON) {
        Sequences().Take(block.stream);  // dropped, with what it had not written
        return NO_ERROR;
    }
    const bool more = (flags & IFH_SAVE_MORE) != 0;
    std::unique_ptr<Sequence> seq = Sequences().Take(block.stream);
    if (seq) {
        // A failing call ends the sequence: its state goes with `seq`.
        Frame next;
        if (APIRET rc = MakeFrame(block.bitmap, seq->dither, seq->interlace, &next)) return rc;
        if (APIRET rc = seq->writer.Add(std::move(next))) return rc;
        if (!more) return seq->Finish();
        Sequences().Put(block.stream, std::move(seq));
        return NO_ERROR;
    }
    if (block.saveParam1 > 1) return IFH_ERR_BAD_PARAM;
    if (flags & ~ULONG{IFH_SAVE_INTERLACED | IFH_SAVE_STRIP | IFH_SAVE_MORE}) return IFH_ERR_BAD_PARAM;
    seq = std::make_unique<Sequence>(block.stream);
    seq->dither = block.saveParam1 == 0;
    seq->interlace = (flags & IFH_SAVE_INTERLACED) != 0;
    Frame first;
    if (APIRET rc = MakeFrame(block.bitmap, seq->dither, seq->interlace, &first)) return rc;
    GPIFRAMEINFO timing{};
    // An animation without timing loops for ever, as animations mostly do.
    const ULONG loops = kit::QueryFrame(block.bitmap, &timing) ? timing.ulLoopCount : more ? 0 : 1;
    std::vector<uint8_t> comment;
    if (!(flags & IFH_SAVE_STRIP)) comment = kit::QueryMeta(block.bitmap, GPI_META_COMMENT);
    if (APIRET rc = seq->writer.Begin(std::move(first), seq->interlace, loops, comment)) return rc;
    if (!more) return seq->Finish();
    Sequences().Put(block.stream, std::move(seq));
    return NO_ERROR;
}

}  // namespace pxl::gif
