/*
 * Runs one image handler library over the input, served as a read-only memory stream, and collects
 * each broken promise as a finding. OpenHandlerLibrary fills the table of entry points and has to
 * succeed first, since ExerciseHandler calls through it without testing the pointers. The calls
 * share one stream and move its position, so it is put back to the start before each call after
 * the first. Small owner classes close the stream and delete the bitmaps on every return path. The
 * natural load's header serves as the reference for the image information.
 */
#include "handler_target.h"

#include "handler_call.h"

#include <pxl/os2.h>
#include <pxl/pxlutil.h>

#include <cstring>
#include <memory>

namespace pxlfuzz {
namespace {

// The step through void (*)() keeps compilers from warning about a cast between unlike function
// types. The result may be called only if Fn is the function's real type.
template <typename Fn>
Fn As(PFN pfn) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(pfn));
}

// Back to the start: every call finds the image where an application would leave it.
void Rewind(HGSI stream) { GsiSetPos(stream, 0, GSI_SEEK_BEGIN, nullptr); }

// Reads every pel of the bitmap as 32-bit rows, as an application would. Bitmaps above
// 16 Mpel are not read (time, not memory, is the limit).
bool PelsReadBack(HBITMAP hbm, const BITMAPINFOHEADER2 &header) {
    // The product is taken in 64 bits; 65536 by 65536 would wrap to 0 in 32 bits and pass as
    // small. An image of 4096 by 4096 lies exactly on the limit and is still read. A skipped
    // bitmap returns true, so it is no finding.
    if (uint64_t{header.cx} * header.cy > (16u << 20)) return true;
    return pxlcall::ReadPels(hbm, 32).has_value();
}

}  // namespace

bool AllowedHandlerResult(APIRET rc) {
    // Both ends of the range count as allowed, so 0xFE00 and 0xFE20 are findings.
    return rc == NO_ERROR || rc == PXL_ERR_UNKNOWN_FORMAT || (rc >= 0xFE01 && rc <= 0xFE1F);
}

// 32-bit FNV-1a, wrapping by design. It makes the extra load's parameters depend on the whole
// input and come out the same when the input is run again.
uint32_t Fnv1a(std::span<const uint8_t> bytes) {
    uint32_t h = 2166136261u;
    for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
    return h;
}

MemoryStream::MemoryStream(std::span<const uint8_t> bytes) {
    if (GsiOpenMemory(bytes.data(), static_cast<ULONG>(bytes.size()), GSI_MEM_READONLY, nullptr,
                      &h_) != NO_ERROR)
        h_ = 0;
}

MemoryStream::~MemoryStream() {
    if (h_) GsiClose(h_);
}

OwnedBitmap::~OwnedBitmap() {
    // Neither 0 nor HBM_ERROR is a bitmap, so neither is passed on for deletion.
    if (h_ && h_ != HBM_ERROR) GpiDeleteBitmap(h_);
}

LoadOutcome Load(const HandlerEntryPoints &handler, HGSI stream, USHORT index, USHORT param2,
                 const std::string &label, Findings &findings, OwnedBitmap *keep) {
    LoadOutcome outcome;
    Rewind(stream);
    OwnedBitmap own;
    // With keep, the bitmap goes to the caller and outlives this call; without it, own deletes the
    // bitmap on return and only the copied header and the result remain.
    OwnedBitmap &bitmap = keep ? *keep : own;
    outcome.rc = pxlcall::Load(handler.load, stream, bitmap.out(), index, param2);
    const std::string what = "IfhLoadImage " + label;
    if (!AllowedHandlerResult(outcome.rc)) findings.Add(what + ": undocumented result " + Hex(outcome.rc));
    if (outcome.rc != NO_ERROR) {
        // A failing handler must leave the handle at 0, or an application that trusts the result
        // code would lose the bitmap.
        if (bitmap.get() != 0) findings.Add(what + ": failed with " + Hex(outcome.rc) + " but left a bitmap");
        return outcome;
    }
    // The query reads cbFix to learn how much of the header it may fill, so it is set first.
    outcome.header.cbFix = sizeof outcome.header;
    if (bitmap.get() == 0 || !GpiQueryBitmapInfoHeader(bitmap.get(), &outcome.header)) {
        findings.Add(what + ": succeeded without a valid bitmap");
        return outcome;
    }
    // A bitmap kept compressed has no pels to read back as rows of its own.
    if (outcome.header.ulCompression == BCA_UNCOMP || outcome.header.ulCompression == BCA_RLE8 ||
        outcome.header.ulCompression == BCA_RLE4 || outcome.header.ulCompression == BCA_RLE24) {
        if (!PelsReadBack(bitmap.get(), outcome.header))
            findings.Add(what + ": the loaded bitmap's pels cannot be read");
    }
    return outcome;
}

// Stops at the first step that fails and returns its code. The entry points after it are then
// unset, so out may be used only after NO_ERROR.
APIRET OpenHandlerLibrary(const char *path, HandlerEntryPoints &out) {
    char error[256] = {};
    if (APIRET rc = DosLoadModule(error, sizeof error, path, &out.module)) return rc;
    PFN pfn = nullptr;
    // Ordinal 0 makes DosQueryProcAddr look the function up by its name.
    if (APIRET rc = DosQueryProcAddr(out.module, 0, "IfhLoadImage", &pfn)) return rc;
    out.load = As<PFN_IfhLoadImage>(pfn);
    if (APIRET rc = DosQueryProcAddr(out.module, 0, "IfhQueryImageInfo", &pfn)) return rc;
    out.info = As<PFN_IfhQueryImageInfo>(pfn);
    if (APIRET rc = DosQueryProcAddr(out.module, 0, "IfhGetColorTable", &pfn)) return rc;
    out.colorTable = As<PFN_IfhGetColorTable>(pfn);
    if (APIRET rc = DosQueryProcAddr(out.module, 0, "IfhImageProp", &pfn)) return rc;
    out.prop = As<PFN_IfhImageProp>(pfn);
    if (APIRET rc = DosQueryProcAddr(out.module, 0, "IfhSaveImage", &pfn)) return rc;
    out.save = As<PFN_IfhSaveImage>(pfn);
    if (APIRET rc = DosQueryProcAddr(out.module, 0, "IfhQueryHandlerInfo", &pfn)) return rc;
    out.describe = As<PFN_IfhQueryHandlerInfo>(pfn);
    return NO_ERROR;
}

Findings ExerciseHandler(const HandlerEntryPoints &handler, std::span<const uint8_t> bytes) {
    Findings findings;
    MemoryStream stream(bytes);
    if (!stream.get()) {
        findings.Add("GsiOpenMemory failed");
        return findings;
    }

    // Information: a header of exactly 64 bytes on the heap, so a write past it is caught.
    auto info = std::make_unique<BITMAPINFOHEADER2>();
    info->cbFix = sizeof(BITMAPINFOHEADER2);
    // The stream has just been opened and stands at its start, so this call needs no Rewind.
    const APIRET infoRc = handler.info(stream.get(), 0, info.get());
    if (!AllowedHandlerResult(infoRc))
        findings.Add("IfhQueryImageInfo: undocumented result " + Hex(infoRc));

    const LoadOutcome natural = Load(handler, stream.get(), 0, 0, "(natural)", findings);
    // Compared only when both calls succeed: a damaged image may have a readable header and still
    // fail to load. Both calls pass index 0, so they have to agree on width, height and depth.
    if (infoRc == NO_ERROR && natural.rc == NO_ERROR &&
        (info->cx != natural.header.cx || info->cy != natural.header.cy ||
         info->cBitCount != natural.header.cBitCount)) {
        findings.Add("IfhQueryImageInfo reported " + std::to_string(info->cx) + "x" +
                     std::to_string(info->cy) + "x" + std::to_string(info->cBitCount) +
                     ", the natural load gave " + std::to_string(natural.header.cx) + "x" +
                     std::to_string(natural.header.cy) + "x" +
                     std::to_string(natural.header.cBitCount));
    }

    // The colour table into a buffer of exactly the documented size.
    {
        Rewind(stream.get());
        auto table = std::make_unique<uint8_t[]>(IFH_COLOR_TABLE_BYTES);
        const std::span<uint8_t, IFH_COLOR_TABLE_BYTES> view(table.get(), IFH_COLOR_TABLE_BYTES);
        const APIRET rc = pxlcall::ColorTable(handler.colorTable, stream.get(), 1, view);
        if (!AllowedHandlerResult(rc)) findings.Add("IfhGetColorTable: undocumented result " + Hex(rc));
        ULONG count = 0;
        // The table starts with its entry count. It is copied out because the buffer is plain
        // bytes, and it is zeroed beforehand, so reading it is defined even after a failed call;
        // the value is judged only on success.
        std::memcpy(&count, table.get(), sizeof count);
        if (rc == NO_ERROR && count > 256)
            findings.Add("IfhGetColorTable: " + std::to_string(count) + " entries");
    }

    // Properties that read the stream: the image count into exactly one ULONG, the comment
    // into a small buffer.
    {
        Rewind(stream.get());
        auto value = std::make_unique<ULONG>(0);
        APIRET rc = handler.prop(stream.get(), 1, IFH_PROP_IMAGE_COUNT,
                                 reinterpret_cast<PXLPARAM>(value.get()), sizeof(ULONG), 0);
        if (!AllowedHandlerResult(rc)) findings.Add("IfhImageProp(count): undocumented result " + Hex(rc));
        // The count query may have moved the position, so the comment query needs its own Rewind.
        Rewind(stream.get());
        constexpr size_t kCommentBytes = 64;
        auto comment = std::make_unique<char[]>(kCommentBytes);
        rc = handler.prop(stream.get(), 1, IFH_PROP_COMMENT,
                          reinterpret_cast<PXLPARAM>(comment.get()), kCommentBytes, 0);
        if (!AllowedHandlerResult(rc)) findings.Add("IfhImageProp(comment): undocumented result " + Hex(rc));
        // The search is bounded by the buffer, so a text without a NUL is reported rather than
        // read past. A comment of 63 characters and its NUL just fits.
        if (rc == NO_ERROR && !std::memchr(comment.get(), '\0', kCommentBytes))
            findings.Add("IfhImageProp(comment): the text has no NUL within the buffer");
    }

    // The metadata properties, each into a heap buffer of exactly its size, so that a write
    // past it is caught: a blob's ULONG size and the bytes that fit, the orientation 1..8, the
    // file information up to its cbFix.
    {
        // Small on purpose: a longer profile has to be cut to what fits behind its size.
        constexpr size_t kBlobBytes = 24;
        for (const USHORT property : {USHORT(IFH_PROP_ICC), USHORT(IFH_PROP_EXIF), USHORT(IFH_PROP_XMP)}) {
            Rewind(stream.get());
            auto blob = std::make_unique<uint8_t[]>(kBlobBytes);
            const APIRET rc = handler.prop(stream.get(), 1, property, reinterpret_cast<PXLPARAM>(blob.get()),
                                           kBlobBytes, 0);
            if (!AllowedHandlerResult(rc))
                findings.Add("IfhImageProp(" + std::to_string(property) + "): undocumented result " + Hex(rc));
        }
        Rewind(stream.get());
        // Starts at 0, outside 1 to 8, so a handler that reports success without writing a value
        // is caught.
        auto orientation = std::make_unique<ULONG>(0);
        APIRET rc = handler.prop(stream.get(), 1, IFH_PROP_ORIENTATION,
                                 reinterpret_cast<PXLPARAM>(orientation.get()), sizeof(ULONG), 0);
        if (!AllowedHandlerResult(rc)) findings.Add("IfhImageProp(orientation): undocumented result " + Hex(rc));
        if (rc == NO_ERROR && (*orientation < 1 || *orientation > 8))
            findings.Add("IfhImageProp(orientation): " + std::to_string(*orientation));
        Rewind(stream.get());
        // The structure starts zeroed, so a compression word the handler leaves alone passes as an
        // empty text.
        auto fileInfo = std::make_unique<IFHFILEINFO>();
        fileInfo->cbFix = sizeof(IFHFILEINFO);
        rc = handler.prop(stream.get(), 1, IFH_PROP_FILE_INFO, reinterpret_cast<PXLPARAM>(fileInfo.get()),
                          sizeof(IFHFILEINFO), 0);
        if (!AllowedHandlerResult(rc)) findings.Add("IfhImageProp(file info): undocumented result " + Hex(rc));
        if (rc == NO_ERROR && !std::memchr(fileInfo->szCompression, '\0', sizeof fileInfo->szCompression))
            findings.Add("IfhImageProp(file info): the compression word has no NUL");
    }

    // One more load with parameters of the input's own.
    const uint32_t h = Fnv1a(bytes);
    static constexpr USHORT kBits[] = {0, 24, 32, 48, 64};
    // The remainders and quotients split the hash into independent choices, 3 * 5 * 2 = 30 in all.
    // For h = 22: index 22 % 3 = 1, depth kBits[7 % 5] = 32, and 22 / 15 = 1 is odd, so
    // IFH_LOAD_KEEP_COMPRESSED is added.
    const auto index = static_cast<USHORT>(h % 3);
    USHORT param2 = kBits[(h / 3) % 5];
    if ((h / 15) % 2) param2 |= IFH_LOAD_KEEP_COMPRESSED;
    const std::string label = "(index " + std::to_string(index) + ", loadParam2 " + Hex(param2) + ")";
    const LoadOutcome variant = Load(handler, stream.get(), index, param2, label, findings);
    // The depth is checked only where one was requested: 0 leaves it to the handler, and a bitmap
    // kept compressed need not have the requested depth.
    if (variant.rc == NO_ERROR && (param2 & IFH_LOAD_KEEP_COMPRESSED) == 0 &&
        (param2 & IFH_LOAD_BITS_MASK) != 0 &&
        variant.header.cBitCount != (param2 & IFH_LOAD_BITS_MASK))
        findings.Add("IfhLoadImage " + label + ": gave " + std::to_string(variant.header.cBitCount) +
                     " bits");
    return findings;
}

}  // namespace pxlfuzz
