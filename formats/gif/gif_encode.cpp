// GIF encoding: one frame, the bitmap's palette kept for 1/4/8-bit bitmaps, true colour
// quantised (exact up to 256 colours, else median cut with optional Floyd-Steinberg dithering).
#include "gif_internal.h"

#include <algorithm>
#include <array>
#include <cstring>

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

// Nearest palette entry, cached per histogram cell.
class Nearest {
public:
    explicit Nearest(const std::vector<GifColorType> &palette, size_t usable)
        : palette_(palette), usable_(usable), cache_(size_t{1} << (3 * kBits), -1) {}
    uint8_t operator()(int r, int g, int b) {
        int &slot = cache_[Bin(r, g, b)];
        if (slot < 0) {
            // Searched from the cell's centre, so that a cell always maps the same way.
            const int cr = (r & ~7) | 4, cg = (g & ~7) | 4, cb = (b & ~7) | 4;
            int best = 0;
            int bestDist = 1 << 30;
            for (size_t i = 0; i < usable_; ++i) {
                const int dr = cr - palette_[i].Red, dg = cg - palette_[i].Green, db = cb - palette_[i].Blue;
                const int d = dr * dr + dg * dg + db * db;
                if (d < bestDist) bestDist = d, best = static_cast<int>(i);
            }
            slot = best;
        }
        return static_cast<uint8_t>(slot);
    }

private:
    const std::vector<GifColorType> &palette_;
    size_t usable_;
    std::vector<int> cache_;
};

void QuantizeMedianCut(const kit::BitmapView &view, bool dither, Quantized *out) {
    std::vector<Cell> hist(size_t{1} << (3 * kBits));
    bool transparent = false;
    for (uint32_t y = 0; y < view.height; ++y) {
        const uint8_t *row = view.RowFromTop(y);
        for (uint32_t x = 0; x < view.width; ++x) {
            const Bgra p = PelAt(view, row, x);
            if (p.a < 128) {
                transparent = true;
                continue;
            }
            Cell &c = hist[Bin(p.r, p.g, p.b)];
            ++c.count, c.r += p.r, c.g += p.g, c.b += p.b;
        }
    }
    const size_t colors = transparent ? 255 : 256;
    out->palette = MedianCut(hist).Run(colors);
    const size_t usable = out->palette.size();
    out->transparent = transparent ? static_cast<int>(usable) : -1;
    if (transparent) out->palette.push_back(GifColorType{0, 0, 0});
    Nearest nearest(out->palette, usable);

    out->indices.resize(size_t{view.width} * view.height);
    // Errors in sixteenths, one row ahead; two guard cells at either end.
    std::vector<int> cur(3 * (size_t{view.width} + 2)), next(cur.size());
    uint8_t *d = out->indices.data();
    for (uint32_t y = 0; y < view.height; ++y) {
        const uint8_t *row = view.RowFromTop(y);
        std::fill(next.begin(), next.end(), 0);
        for (uint32_t x = 0; x < view.width; ++x) {
            const Bgra p = PelAt(view, row, x);
            if (p.a < 128) {
                *d++ = static_cast<uint8_t>(out->transparent);
                continue;
            }
            int v[3] = {p.r, p.g, p.b};
            if (dither) {
                for (int c = 0; c < 3; ++c) v[c] = std::clamp(v[c] + cur[3 * (x + 1) + c] / 16, 0, 255);
            }
            const uint8_t idx = nearest(v[0], v[1], v[2]);
            *d++ = idx;
            if (!dither) continue;
            const GifColorType &q = out->palette[idx];
            const int e[3] = {v[0] - q.Red, v[1] - q.Green, v[2] - q.Blue};
            for (int c = 0; c < 3; ++c) {
                cur[3 * (x + 2) + c] += e[c] * 7;
                next[3 * x + c] += e[c] * 3;
                next[3 * (x + 1) + c] += e[c] * 5;
                next[3 * (x + 2) + c] += e[c];
            }
        }
        std::swap(cur, next);
    }
}

// ---- Writing -----------------------------------------------------------------------------

struct WriteContext {
    kit::StreamWriter out;
    bool failed = false;
};

int WriteToStream(GifFileType *gif, const GifByteType *buf, int len) {
    auto *ctx = static_cast<WriteContext *>(gif->UserData);
    if (len <= 0) return 0;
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

}  // namespace

void Quantize(const kit::BitmapView &view, bool dither, Quantized *out) {
    if (!QuantizeExact(view, out)) QuantizeMedianCut(view, dither, out);
}

APIRET Encode(HGSI stream, HBITMAP bitmap, USHORT saveParam1, ULONG saveParam2) {
    if (saveParam1 > 1) return IFH_ERR_BAD_PARAM;
    if (saveParam2 & ~ULONG{IFH_SAVE_INTERLACED}) return IFH_ERR_BAD_PARAM;
    const bool interlace = (saveParam2 & IFH_SAVE_INTERLACED) != 0;
    kit::BitmapView view;
    if (APIRET rc = kit::ViewBitmap(bitmap, &view)) return rc;
    if (view.width > kTable.limits.maxSide || view.height > kTable.limits.maxSide) return IFH_ERR_TOO_LARGE;
    if (view.bits != 1 && view.bits != 4 && view.bits != 8 && view.bits != 24 && view.bits != 32)
        return IFH_ERR_UNSUPPORTED;

    // Indices of every pel, top-down, and the colours they name.
    Quantized q;
    uint32_t maxIndex = 0;
    if (view.bits <= 8) {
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
    } else {
        Quantize(view, saveParam1 == 0, &q);
        for (uint8_t i : q.indices) maxIndex = std::max<uint32_t>(maxIndex, i);
    }
    // giflib's colour maps hold a power of two of entries, at least 2; missing ones are black.
    size_t mapSize = 2;
    while (mapSize < std::max<size_t>(q.palette.size(), size_t{maxIndex} + 1)) mapSize *= 2;
    q.palette.resize(mapSize, GifColorType{0, 0, 0});
    MapObject map{GifMakeMapObject(static_cast<int>(mapSize), q.palette.data())};
    if (!map.map) return IFH_ERR_NO_MEMORY;

    Encoder enc(stream);
    if (APIRET rc = enc.Open()) return rc;
    GifFileType *gif = enc.get();
    EGifSetGifVersion(gif, true);
    const int w = static_cast<int>(view.width), h = static_cast<int>(view.height);
    if (EGifPutScreenDesc(gif, w, h, 8, 0, map.map) == GIF_ERROR) return enc.Fail();
    if (q.transparent >= 0) {
        GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, q.transparent};
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, sizeof ext, ext) == GIF_ERROR) return enc.Fail();
    }
    if (EGifPutImageDesc(gif, 0, 0, w, h, interlace, nullptr) == GIF_ERROR) return enc.Fail();

    // EGifPutLine masks the line it is given, so it gets a copy.
    std::vector<GifPixelType> line(view.width);
    auto put = [&](uint32_t y) -> APIRET {
        std::memcpy(line.data(), q.indices.data() + size_t{y} * view.width, view.width);
        return EGifPutLine(gif, line.data(), w) == GIF_ERROR ? enc.Fail() : NO_ERROR;
    };
    if (interlace) {
        static constexpr uint32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (uint32_t y = kStart[pass]; y < view.height; y += kStep[pass])
                if (APIRET rc = put(y)) return rc;
    } else {
        for (uint32_t y = 0; y < view.height; ++y)
            if (APIRET rc = put(y)) return rc;
    }
    return enc.Close();
}

}  // namespace pxl::gif
