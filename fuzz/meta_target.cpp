/*
 * Checks what a handler library says about a file's metadata, then loads the picture at 64 and 48
 * bits and may save those bitmaps as a page sequence. The property checks run first and on every
 * input whose stream opens, even one that holds no loadable picture. The deep loads depend on the
 * size the information call reports, and the page sequence on both loads, the library's
 * capabilities and a smaller size limit. The helpers add to one Findings, and the loaded bitmaps
 * live until ExerciseMeta returns.
 */
#include "meta_target.h"

#include "handler_call.h"

#include <pxl/os2.h>
#include <pxl/pxlutil.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace pxlfuzz {
namespace {

// Limits for the costly steps: a picture of 2048x2048 is just within the deep-load limit, and one
// of 1024x1024 just within the limit for saving pages. A blob told as larger than 16 MiB is never
// fetched, so a damaged length cannot ask for a huge buffer.
constexpr uint64_t kMaxSavePels = uint64_t{1} << 20;
constexpr ULONG kMaxBlobRead = 16u << 20;
constexpr uint64_t kMaxDeepPels = uint64_t{4} << 20;

ULONG StreamPos(HGSI stream) {
    ULONG pos = 0;
    GsiQueryPos(stream, &pos);
    return pos;
}

// Calls the property into a heap buffer of exactly `size` bytes (so a write past it is
// caught), its first bytes from `head`; the buffer's bytes come back in *out.
APIRET Prop(const HandlerEntryPoints &handler, HGSI stream, USHORT property, std::span<const uint8_t> head,
            size_t size, std::vector<uint8_t> *out) {
    auto buffer = std::make_unique<uint8_t[]>(size);
    // Zeroed first, so bytes the library leaves alone read back as 0 and not as old heap contents.
    // A head longer than the buffer is cut to fit.
    std::memset(buffer.get(), 0, size);
    if (!head.empty()) std::memcpy(buffer.get(), head.data(), std::min(head.size(), size));
    const APIRET rc = handler.prop(stream, 1, property, reinterpret_cast<PXLPARAM>(buffer.get()), size, 0);
    out->assign(buffer.get(), buffer.get() + size);
    return rc;
}

// Reads the leading ULONG without checking the length, so the buffer must hold at least that many
// bytes; each call to Prop here asks for enough. The copy avoids an unaligned read.
ULONG Ulong(const std::vector<uint8_t> &b) {
    ULONG v = 0;
    std::memcpy(&v, b.data(), sizeof v);
    return v;
}

void CheckProperties(const HandlerEntryPoints &handler, HGSI stream, Findings &findings) {
    const struct {
        USHORT property;
        const char *name;
    } blobs[] = {{IFH_PROP_ICC, "icc"}, {IFH_PROP_EXIF, "exif"}, {IFH_PROP_XMP, "xmp"}};
    std::vector<uint8_t> out;
    for (const auto &b : blobs) {
        const std::string what = std::string("IfhImageProp(") + b.name + ")";
        GsiSetPos(stream, 0, GSI_SEEK_BEGIN, nullptr);
        // The first buffer has room for the size alone. If it tells 100, the second call gets 104
        // bytes: the size again, then the blob.
        const APIRET rc = Prop(handler, stream, b.property, {}, 4, &out);
        if (!AllowedHandlerResult(rc)) findings.Add(what + ": undocumented result " + Hex(rc));
        if (StreamPos(stream) != 0) findings.Add(what + ": the stream was moved");
        // A refusal with an allowed code ends the checks for this blob without a finding.
        if (rc != NO_ERROR) continue;
        const ULONG size = Ulong(out);
        if (size > kMaxBlobRead) continue;
        const APIRET whole = Prop(handler, stream, b.property, {}, 4 + size_t{size}, &out);
        if (whole != NO_ERROR) findings.Add(what + ": the size was told, the whole blob refused with " + Hex(whole));
        else if (Ulong(out) != size) findings.Add(what + ": two calls told two sizes");
    }
    GsiSetPos(stream, 0, GSI_SEEK_BEGIN, nullptr);
    APIRET rc = Prop(handler, stream, IFH_PROP_ORIENTATION, {}, sizeof(ULONG), &out);
    if (!AllowedHandlerResult(rc)) findings.Add("IfhImageProp(orientation): undocumented result " + Hex(rc));
    if (rc == NO_ERROR && (Ulong(out) < 1 || Ulong(out) > 8))
        findings.Add("IfhImageProp(orientation): " + std::to_string(Ulong(out)) + " is no orientation");
    // The buffer starts with its own length in cbFix and is no longer than that, so a library that
    // fills the full structure when only 8 bytes were offered writes past the end.
    for (const ULONG cbFix : {ULONG{8}, ULONG{sizeof(IFHFILEINFO)}}) {
        GsiSetPos(stream, 0, GSI_SEEK_BEGIN, nullptr);
        const auto *fix = reinterpret_cast<const uint8_t *>(&cbFix);
        rc = Prop(handler, stream, IFH_PROP_FILE_INFO, {fix, sizeof cbFix}, cbFix, &out);
        if (!AllowedHandlerResult(rc)) findings.Add("IfhImageProp(file info): undocumented result " + Hex(rc));
        if (rc == NO_ERROR && Ulong(out) != cbFix) findings.Add("IfhImageProp(file info): cbFix was changed");
    }
}

void CheckMeta(HBITMAP hbm, const std::string &what, Findings &findings) {
    const struct {
        const char *name;
        ULONG limit;
    } limits[] = {{GPI_META_ICC, GPI_META_MAX_ICC}, {GPI_META_EXIF, GPI_META_MAX_EXIF},
                  {GPI_META_XMP, GPI_META_MAX_XMP}, {GPI_META_COMMENT, GPI_META_MAX_COMMENT}};
    for (const auto &l : limits) {
        const LONG n = GpiQueryBitmapMeta(hbm, l.name, nullptr, 0);
        // The sign is tested before the cast, since a negative result would otherwise turn into a
        // large unsigned number.
        if (n < 0 || static_cast<ULONG>(n) > l.limit) findings.Add(what + ": blob " + l.name + " of " + std::to_string(n));
    }
    BYTE o = 0;
    const LONG n = GpiQueryBitmapMeta(hbm, GPI_META_ORIENTATION, &o, 1);
    // No orientation blob (0) is fine; otherwise it must be one byte holding 1 to 8.
    if (n != 0 && (n != 1 || o < 1 || o > 8)) findings.Add(what + ": orientation blob of " + std::to_string(n) + " bytes");
}

APIRET SaveOne(const HandlerEntryPoints &handler, HGSI stream, HBITMAP hbm, ULONG flags) {
    SaveImageBlock block{};
    block.stream = stream;
    block.bitmap = hbm;
    block.handlerId = 1;
    block.saveParam2 = flags;
    return handler.save(&block);
}

void SavePages(const HandlerEntryPoints &handler, HBITMAP deep64, HBITMAP deep48, Findings &findings) {
    OutputStream out;
    if (!out.get()) {
        findings.Add("GsiOpenMemory (growable) failed");
        return;
    }
    const HBITMAP pages[] = {deep64, deep64, deep48};
    for (size_t i = 0; i < 3; ++i) {
        // Pages 0 and 1 announce that more follow, and page 2 carries no flag and so ends the
        // sequence. Mixing depths makes the library write pages of 64 and 48 bits into one file.
        const APIRET rc = SaveOne(handler, out.get(), pages[i], i < 2 ? IFH_SAVE_MORE : 0);
        if (rc != NO_ERROR) {
            findings.Add("IfhSaveImage(page " + std::to_string(i) + "): a bitmap the library loaded refused with " + Hex(rc));
            // A sequence refused before its last page is ended with an abandon call, which takes
            // no bitmap.
            if (i < 2) SaveOne(handler, out.get(), 0, IFH_SAVE_ABANDON);
            return;
        }
    }
    const std::vector<uint8_t> saved = out.Bytes();
    // The stream reads straight from the saved vector, which is declared first and so outlives it.
    MemoryStream again(saved);
    ULONG count = 0;
    const APIRET rc = handler.prop(again.get(), 1, IFH_PROP_IMAGE_COUNT, reinterpret_cast<PXLPARAM>(&count), sizeof count, 0);
    if (rc != NO_ERROR || count != 3)
        findings.Add("the saved pages count " + std::to_string(count) + " (" + Hex(rc) + "), not 3");
}

}  // namespace

Findings ExerciseMeta(const HandlerEntryPoints &handler, std::span<const uint8_t> bytes) {
    Findings findings;
    MemoryStream stream(bytes);
    if (!stream.get()) {
        findings.Add("GsiOpenMemory failed");
        return findings;
    }
    CheckProperties(handler, stream.get(), findings);
    // Pictures above 4 Mpel are not loaded deep (time, not memory, is the limit).
    BITMAPINFOHEADER2 info{};
    info.cbFix = sizeof info;
    GsiSetPos(stream.get(), 0, GSI_SEEK_BEGIN, nullptr);
    // The product is taken in 64 bits: in 32 bits a picture of 65536x65536 would wrap to 0 and
    // pass the limit.
    if (handler.info(stream.get(), 0, &info) != NO_ERROR || uint64_t{info.cx} * info.cy > kMaxDeepPels) return findings;
    OwnedBitmap deep64, deep48;
    const LoadOutcome l64 = Load(handler, stream.get(), 0, 64, "(64 bits)", findings, &deep64);
    const LoadOutcome l48 = Load(handler, stream.get(), 0, 48, "(48 bits)", findings, &deep48);
    if (l64.rc == NO_ERROR && l64.header.cBitCount != 64) findings.Add("IfhLoadImage(64 bits) gave " + std::to_string(l64.header.cBitCount));
    if (l48.rc == NO_ERROR && l48.header.cBitCount != 48) findings.Add("IfhLoadImage(48 bits) gave " + std::to_string(l48.header.cBitCount));
    if (l64.rc == NO_ERROR) CheckMeta(deep64.get(), "IfhLoadImage(64 bits)", findings);
    ULONG caps = 0;
    // Capabilities belong to the library and not to a file, so no stream is given. The result is
    // not looked at: caps starts at 0, and if nothing is stored the page sequence is skipped.
    handler.prop(0, 1, IFH_PROP_CAPS, reinterpret_cast<PXLPARAM>(&caps), sizeof caps, 0);
    if ((caps & IFH_CAP_MULTISAVE) && l64.rc == NO_ERROR && l48.rc == NO_ERROR &&
        uint64_t{l64.header.cx} * l64.header.cy <= kMaxSavePels)
        SavePages(handler, deep64.get(), deep48.get(), findings);
    return findings;
}

}  // namespace pxlfuzz
