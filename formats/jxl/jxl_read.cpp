// JPEG XL reading over libjxl (jxl_read.h).
#include "jxl_read.h"

#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace pxl::jxl {
namespace {

// libjxl's allocations for one decoder, counted against the table's working-memory bound.
// Each block carries its size in front of it.
struct Budget {
    // Bytes now out on loan to libjxl, without the 16-byte headers. It is atomic because the
    // decoder's worker threads may allocate and free at the same time.
    std::atomic<uint64_t> used{0};
    // Set when the limit refuses a request and not cleared afterwards. Failure() reads it to tell
    // a picture that needs too much memory from a damaged one.
    std::atomic<bool> exceeded{false};
};
// Room for the stored size. It is 16 rather than sizeof(size_t) so that the address handed out
// keeps the 16-byte alignment malloc gives on 64-bit platforms.
constexpr size_t kHeader = 16;

void *BudgetAlloc(void *opaque, size_t size) {
    auto *b = static_cast<Budget *>(opaque);
    // The first test keeps a huge size out of the counter, so the addition cannot wrap. The second
    // adds before it compares, so two threads cannot both slip under the limit: fetch_add returns
    // the old total, and adding size to it gives this caller's own new total.
    if (size > kTable.limits.maxCodecMemory || b->used.fetch_add(size) + size > kTable.limits.maxCodecMemory) {
        // Only a request that passed the first test was added to the counter, so only that one is
        // taken back.
        if (size <= kTable.limits.maxCodecMemory) b->used.fetch_sub(size);
        b->exceeded = true;
        return nullptr;
    }
    auto *p = static_cast<uint8_t *>(std::malloc(size + kHeader));
    if (!p) {
        b->used.fetch_sub(size);
        return nullptr;
    }
    std::memcpy(p, &size, sizeof size);
    return p + kHeader;
}

void BudgetFree(void *opaque, void *address) {
    // Freeing null has to do nothing, as with free(): there is no header in front of it to read.
    if (!address) return;
    auto *p = static_cast<uint8_t *>(address) - kHeader;
    size_t size = 0;
    std::memcpy(&size, p, sizeof size);
    static_cast<Budget *>(opaque)->used.fetch_sub(size);
    std::free(p);
}

// A decoder over the whole file with its thread pool, both freed together.
class Decoder {
public:
    // With `threads` false the decoder runs on the calling thread, which is enough for callers
    // that read only headers and boxes.
    explicit Decoder(bool threads) {
        // libjxl keeps the address of budget_ as its opaque pointer, so a Decoder must stay where
        // it was built; the deleted copy operations see to that.
        manager_ = {&budget_, BudgetAlloc, BudgetFree};
        dec_ = JxlDecoderCreate(&manager_);
        if (dec_ && threads) {
            runner_ = JxlThreadParallelRunnerCreate(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads());
            // A pool that cannot be created is no error: decoding then runs on the calling thread,
            // only slower.
            if (runner_) JxlDecoderSetParallelRunner(dec_, JxlThreadParallelRunner, runner_);
        }
    }
    ~Decoder() {
        // The decoder goes before the pool it was given. Its frees still come through BudgetFree,
        // which works because budget_ is a member and outlives this body.
        if (dec_) JxlDecoderDestroy(dec_);
        if (runner_) JxlThreadParallelRunnerDestroy(runner_);
    }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;
    JxlDecoder *get() const { return dec_; }

    APIRET Start(const JxlFile &file, int events) {
        // The constructor cannot report a failed JxlDecoderCreate, so it shows up here. Callers
        // must have a successful Start behind them before they use get().
        if (!dec_) return IFH_ERR_NO_MEMORY;
        if (JxlDecoderSubscribeEvents(dec_, events) != JXL_DEC_SUCCESS) return IFH_ERR_INTERNAL;
        // The input is not closed: libjxl then reports a file cut short as wanting more input
        // instead of printing its complaint on stderr.
        if (JxlDecoderSetInput(dec_, file.bytes.data(), file.bytes.size()) != JXL_DEC_SUCCESS) return IFH_ERR_INTERNAL;
        return NO_ERROR;
    }
    // The code of a status that ends decoding.
    APIRET Failure(JxlDecoderStatus status) const {
        // Tested first, so a file that is cut short is reported as truncated whatever the budget
        // says.
        if (status == JXL_DEC_NEED_MORE_INPUT) return IFH_ERR_TRUNCATED;
        return budget_.exceeded ? IFH_ERR_TOO_LARGE : IFH_ERR_CORRUPT;
    }

private:
    Budget budget_;
    JxlMemoryManager manager_{};
    JxlDecoder *dec_ = nullptr;
    void *runner_ = nullptr;
};

Facts FactsOf(const JxlBasicInfo &info) {
    Facts f;
    f.width = info.xsize, f.height = info.ysize;
    if (info.orientation >= JXL_ORIENT_TRANSPOSE) std::swap(f.width, f.height);
    f.bits = info.bits_per_sample;
    // A sample format with exponent bits is floating point; integer samples state 0.
    f.floatSamples = info.exponent_bits_per_sample != 0;
    f.alpha = info.alpha_bits != 0;
    f.grey = info.num_color_channels == 1;
    f.animated = info.have_animation;
    return f;
}

// One row of libjxl's output (grey, grey+alpha, RGB or RGBA; 8-bit bytes or little-endian
// 16-bit words) into a bitmap row of `bits`.
void ConvertRow(const uint8_t *src, uint32_t width, uint32_t channels, bool wide, uint8_t *dst, uint32_t bits) {
    if (!wide && channels == 3 && bits == 24) {  // the common case: 8-bit RGB into BGR, nothing to blend
        for (uint32_t x = 0; x < width; ++x, src += 3, dst += 3) dst[0] = src[2], dst[1] = src[1], dst[2] = src[0];
        return;
    }
    // From here on the output is one of 24 (BGR), 32 (BGRA), 48 or 64 bits (the same orders in
    // 16-bit words).
    const bool deepOut = bits >= 48, alphaOut = bits == 32 || bits == 64;
    const bool grey = channels <= 2, hasAlpha = channels == 2 || channels == 4;
    for (uint32_t x = 0; x < width; ++x) {
        uint32_t s[4];
        for (uint32_t c = 0; c < channels; ++c)
            s[c] = wide ? kit::Le16(src + (size_t(x) * channels + c) * 2) : src[size_t(x) * channels + c];
        // Grey is copied to all three colours. It must not read s[1], which is the alpha of a
        // grey+alpha pel and is not set at all for plain grey.
        uint32_t r = s[0], g = grey ? s[0] : s[1], b = grey ? s[0] : s[2];
        // Alpha is the last channel: s[1] of two, s[3] of four. Without one the pel counts as
        // opaque, so the blends below are skipped and a 32 or 64-bit row gets full alpha.
        uint32_t a = hasAlpha ? s[channels - 1] : (wide ? 65535 : 255);
        if (!wide && !deepOut) {
            if (!alphaOut && a != 255) {
                const uint8_t a8 = uint8_t(a);
                r = kit::OverWhite(uint8_t(r), a8), g = kit::OverWhite(uint8_t(g), a8), b = kit::OverWhite(uint8_t(b), a8);
            }
            dst[0] = uint8_t(b), dst[1] = uint8_t(g), dst[2] = uint8_t(r);
            if (alphaOut) dst[3] = uint8_t(a);
            dst += alphaOut ? 4 : 3;
            continue;
        }
        if (!wide) r = kit::To16(uint8_t(r)), g = kit::To16(uint8_t(g)), b = kit::To16(uint8_t(b)), a = kit::To16(uint8_t(a));
        // The blend runs at 16 bits, before any reduction to 8, so a 24-bit result from deep
        // samples is rounded to 8 bits only once, at the end.
        if (!alphaOut && a != 65535) {
            const uint16_t a16 = uint16_t(a);
            r = kit::OverWhite16(uint16_t(r), a16), g = kit::OverWhite16(uint16_t(g), a16), b = kit::OverWhite16(uint16_t(b), a16);
        }
        if (deepOut) {
            const uint32_t out[4] = {b, g, r, a};
            // Low byte first, three or four words a pel: dst moves on by 6 bytes at 48 bits and by
            // 8 at 64.
            const uint32_t n = alphaOut ? 4 : 3;
            for (uint32_t c = 0; c < n; ++c) dst[2 * c] = uint8_t(out[c]), dst[2 * c + 1] = uint8_t(out[c] >> 8);
            dst += 2 * n;
        } else {
            dst[0] = kit::To8(uint16_t(b)), dst[1] = kit::To8(uint16_t(g)), dst[2] = kit::To8(uint16_t(r));
            if (alphaOut) dst[3] = kit::To8(uint16_t(a));
            dst += alphaOut ? 4 : 3;
        }
    }
}

}  // namespace

APIRET ReadFile(HGSI stream, JxlFile *file) {
    uint8_t head[12];
    kit::Peek peek;
    // Nothing here seeks back on the way out, so a stream that is declined is left wherever
    // PeekBytes leaves it.
    if (APIRET rc = kit::PeekBytes(stream, head, &peek)) return rc;
    file->start = peek.start;
    const std::string_view box = kHandlers[1].signature;
    // A bare codestream needs just two bytes, the container's signature all twelve; the got checks
    // keep a very short stream from being matched against bytes of head that were not filled.
    if (peek.got >= 2 && head[0] == 0xFF && head[1] == 0x0A) {
        file->container = false;
    } else if (peek.got >= box.size() && std::memcmp(head, box.data(), box.size()) == 0) {
        file->container = true;
    } else {
        return PXL_ERR_UNKNOWN_FORMAT;
    }
    kit::StreamReader in(stream);
    uint64_t size = 0;
    if (APIRET rc = in.Size(&size)) return rc;
    // Keeps the unsigned subtraction below from wrapping to a huge length.
    if (size < peek.start) return IFH_ERR_IO;
    // Only the part from the image's start counts: a 1000-byte stream with the image at 200 gives
    // 800 bytes. The limit is checked before the buffer is allocated.
    if (size - peek.start > kTable.limits.maxFileBytes) return IFH_ERR_TOO_LARGE;
    file->bytes.resize(static_cast<size_t>(size - peek.start));
    return in.Read(file->bytes.data(), file->bytes.size());
}

// Walks libjxl's events until it knows enough. Without countFrames it stops at the basic
// information and `frames` keeps its default of 1, so callers that need the real number must ask
// for the count.
APIRET Inspect(const JxlFile &file, bool countFrames, Facts *facts) {
    Decoder d(false);
    if (APIRET rc = d.Start(file, JXL_DEC_BASIC_INFO | (countFrames ? JXL_DEC_FRAME : 0))) return rc;
    bool haveInfo = false;
    uint32_t frames = 0;
    for (;;) {
        const JxlDecoderStatus st = JxlDecoderProcessInput(d.get());
        if (st == JXL_DEC_BASIC_INFO) {
            JxlBasicInfo info;
            if (JxlDecoderGetBasicInfo(d.get(), &info) != JXL_DEC_SUCCESS) return IFH_ERR_CORRUPT;
            *facts = FactsOf(info);
            haveInfo = true;
            if (!countFrames) return NO_ERROR;
        } else if (st == JXL_DEC_FRAME) {
            // Counts first, then compares: a file with exactly maxFrames frames passes, and one
            // more is refused.
            if (++frames > kTable.limits.maxFrames) return IFH_ERR_TOO_LARGE;
            JxlFrameHeader header;
            if (JxlDecoderGetFrameHeader(d.get(), &header) != JXL_DEC_SUCCESS) return IFH_ERR_CORRUPT;
            // The count ends at the last frame's header, so the data behind that header is not
            // waited for.
            if (header.is_last) {
                facts->frames = frames;
                return NO_ERROR;
            }
        } else if (st == JXL_DEC_SUCCESS) {
            if (!haveInfo || frames == 0) return IFH_ERR_CORRUPT;
            facts->frames = frames;
            return NO_ERROR;
        } else {
            return d.Failure(st);
        }
    }
}

// Answers libjxl's events in turn: basic information fixes the formats, the frame header gives the
// timing, the buffer request allocates the pels, and the full image is converted. `out` is created
// only in that last step, while `timing` and `animated` are filled earlier and mean something only
// when NO_ERROR comes back.
APIRET Decode(const JxlFile &file, uint32_t index, uint32_t bits, kit::BitmapBuilder *out, GPIFRAMEINFO *timing,
              bool *animated) {
    Decoder d(true);
    if (APIRET rc = d.Start(file, JXL_DEC_BASIC_INFO | JXL_DEC_FRAME | JXL_DEC_FULL_IMAGE)) return rc;
    // A file may store its colours already multiplied by alpha. libjxl divides that back out, so
    // ConvertRow gets straight alpha and does not apply it twice.
    JxlDecoderSetUnpremultiplyAlpha(d.get(), JXL_TRUE);
    Facts facts;
    JxlBasicInfo info{};
    JxlPixelFormat format{};
    std::unique_ptr<uint8_t[]> pels;
    size_t pelBytes = 0;
    uint32_t channels = 3;
    bool wide = false;
    bool sawLast = false;  // the last frame's header went by (frames skipped past the index)
    for (;;) {
        const JxlDecoderStatus st = JxlDecoderProcessInput(d.get());
        switch (st) {
        case JXL_DEC_BASIC_INFO: {
            if (JxlDecoderGetBasicInfo(d.get(), &info) != JXL_DEC_SUCCESS) return IFH_ERR_CORRUPT;
            facts = FactsOf(info);
            // Settled before the size check and the choice of `wide`, which both depend on the
            // real depth.
            if (bits == 0) bits = facts.NaturalBits();
            // The cap is met before any pel is decoded.
            if (APIRET rc = kit::CheckDimensions(facts.width, facts.height, std::max<uint32_t>(bits, 32))) return rc;
            // A deep bitmap asks libjxl for 16-bit samples even when the file has 8.
            wide = facts.bits > 8 || facts.floatSamples || bits >= 48;
            channels = (facts.grey ? 1 : 3) + (facts.alpha ? 1 : 0);
            // The final 0 asks for rows without padding, which the size check and the row
            // arithmetic below count on.
            format = {channels, wide ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_LITTLE_ENDIAN, 0};
            *animated = facts.animated;
            *timing = GPIFRAMEINFO{sizeof(GPIFRAMEINFO), 0, GPI_DISPOSE_NONE, 0, info.animation.num_loops};
            // Has to come before the first frame is processed. An index of 2 passes over two
            // frames, and the next image delivered is the third.
            if (index > 0) JxlDecoderSkipFrames(d.get(), index);
            break;
        }
        case JXL_DEC_FRAME: {
            JxlFrameHeader header;
            if (JxlDecoderGetFrameHeader(d.get(), &header) != JXL_DEC_SUCCESS) return IFH_ERR_CORRUPT;
            sawLast = header.is_last;
            // A numerator of 0 would divide by zero below; the delay then stays 0.
            if (facts.animated && info.animation.tps_numerator) {
                // Ticks to milliseconds, multiplied before dividing so that little is lost: 1 tick
                // at 30000/1001 ticks a second is 1001000 / 30000, cut to 33 ms.
                const uint64_t ms = uint64_t(header.duration) * 1000u * info.animation.tps_denominator /
                                    info.animation.tps_numerator;
                timing->ulDelayMs = static_cast<ULONG>(std::min<uint64_t>(ms, 0xFFFFFFFFu));
            }
            break;
        }
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
            size_t size = 0;
            if (JxlDecoderImageOutBufferSize(d.get(), &format, &size) != JXL_DEC_SUCCESS) return IFH_ERR_CORRUPT;
            uint64_t want = 0;
            // libjxl's size must be exactly width * height * channels * sample bytes, such as
            // 15000 for 100 x 50 in 8-bit RGB. Any other layout would put the row pointers used
            // later in the wrong place.
            if (!kit::CheckedMul(uint64_t(facts.width) * facts.height, uint64_t(channels) * (wide ? 2 : 1), &want) ||
                want != size)
                return IFH_ERR_CORRUPT;
            // Not cleared: libjxl writes every byte of it (a cleared 36 MB buffer cost a pass
            // over it before the decode).
            pels.reset(new (std::nothrow) uint8_t[size]);
            pelBytes = size;
            if (!pels) return IFH_ERR_NO_MEMORY;
            // libjxl keeps this plain pointer and writes through it, so pels must not be reset
            // before the full image arrives.
            if (JxlDecoderSetImageOutBuffer(d.get(), &format, pels.get(), pelBytes) != JXL_DEC_SUCCESS)
                return IFH_ERR_CORRUPT;
            break;
        }
        case JXL_DEC_FULL_IMAGE: {
            if (!pels) return IFH_ERR_CORRUPT;
            if (APIRET rc = out->Create(facts.width, facts.height, bits)) return rc;
            // The multiplication is done in size_t, and the result matches the unpadded layout
            // checked when the buffer was made.
            const size_t rowBytes = size_t(facts.width) * channels * (wide ? 2 : 1);
            for (uint32_t y = 0; y < facts.height; ++y)
                ConvertRow(pels.get() + y * rowBytes, facts.width, channels, wide, out->RowFromTop(y), bits);
            return NO_ERROR;
        }
        case JXL_DEC_SUCCESS: return IFH_ERR_BAD_PARAM;  // fewer frames than the index
        default:
            // Skipped frames end where the last one did: fewer frames than the index.
            if (st == JXL_DEC_NEED_MORE_INPUT && sawLast) return IFH_ERR_BAD_PARAM;
            return d.Failure(st);
        }
    }
}

// Does its best and reports no error: whatever cannot be read is left empty, so damaged metadata
// does not stop a picture from loading.
Metadata ReadMetadata(const JxlFile &file) {
    Metadata meta;
    Decoder d(false);
    if (d.Start(file, JXL_DEC_COLOR_ENCODING | JXL_DEC_BOX)) return meta;
    // Boxes may be stored Brotli-compressed. This unpacks them, and the JXL_TRUE given to
    // JxlDecoderGetBoxType below names the type inside, so both forms are matched alike.
    JxlDecoderSetDecompressBoxes(d.get(), JXL_TRUE);
    std::vector<uint8_t> box;
    // Not null exactly while libjxl holds `box` as its output buffer; it names the blob the bytes
    // are meant for.
    std::vector<uint8_t> *target = nullptr;
    auto finishBox = [&] {
        if (!target) return;
        // Returns the bytes left unused at the end of the buffer: with 1000 offered and 900 left,
        // the box held 100.
        const size_t left = JxlDecoderReleaseBoxBuffer(d.get());
        box.resize(box.size() - std::min(left, box.size()));
        // The first box of a type that has content wins; later ones are dropped.
        if (target->empty()) *target = std::move(box);
        box.clear();
        target = nullptr;
    };
    std::vector<uint8_t> exif;
    for (;;) {
        const JxlDecoderStatus st = JxlDecoderProcessInput(d.get());
        if (st == JXL_DEC_COLOR_ENCODING) {
            size_t size = 0;
            if (JxlDecoderGetICCProfileSize(d.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) == JXL_DEC_SUCCESS &&
                size > 0 && size <= GPI_META_MAX_ICC) {
                meta.icc.resize(size);
                if (JxlDecoderGetColorAsICCProfile(d.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA, meta.icc.data(),
                                                   size) != JXL_DEC_SUCCESS)
                    meta.icc.clear();
            }
            if (!file.container) break;  // a bare codestream has no boxes
        } else if (st == JXL_DEC_BOX) {
            // The start of a box is the only sign that the one before it ended. Its buffer must
            // also be released before another can be set.
            finishBox();
            JxlBoxType type;
            if (JxlDecoderGetBoxType(d.get(), type, JXL_TRUE) != JXL_DEC_SUCCESS) break;
            // The type is four characters without a terminating zero, hence the explicit length;
            // "xml " includes its space.
            const std::string_view t(type, 4);
            size_t limit = 0;
            if (t == "Exif") target = &exif, limit = GPI_META_MAX_EXIF + 4;
            else if (t == "xml ") target = &meta.xmp, limit = GPI_META_MAX_XMP;
            if (target) {
                // The buffer is made as large as the limit allows, so a box that asks for more
                // output is known to be over it.
                box.resize(limit);
                if (JxlDecoderSetBoxBuffer(d.get(), box.data(), box.size()) != JXL_DEC_SUCCESS) target = nullptr;
            }
        } else if (st == JXL_DEC_BOX_NEED_MORE_OUTPUT) {
            // Beyond its limit: the blob is left off.
            JxlDecoderReleaseBoxBuffer(d.get());
            box.clear();
            // With no target the next finishBox stores nothing, so the cut-off part is not taken
            // for the whole blob.
            target = nullptr;
        } else {
            // The end of the bytes ends a box that runs to the end of the file.
            if (st == JXL_DEC_SUCCESS || st == JXL_DEC_NEED_MORE_INPUT) finishBox();
            break;
        }
    }
    // The Exif box: a 32-bit offset to the TIFF header, then the block.
    const std::span<const uint8_t> tiff = kit::ExifFromBox(exif);
    if (!tiff.empty()) {
        meta.exif.assign(tiff.begin(), tiff.end());
        // The decoded pels are already turned. The old value would make a reader of the block turn
        // them a second time.
        kit::SetExifOrientation(meta.exif, 1);
    }
    return meta;
}

}  // namespace pxl::jxl
