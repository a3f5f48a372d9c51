/*
 * Loads a picture from the input, saves it through each handler record that claims to save, and
 * loads the result back to compare. The first load must succeed without findings, since its bitmap
 * and header are the source and reference for all that follows. The library's own records decide
 * which handlers are tried, and those that claim several images per stream also go through a page
 * sequence. Refusals with a handler code are accepted; what is saved must load again at the same
 * width and height.
 */
#include "save_target.h"

#include "handler_call.h"

#include <pxl/os2.h>
#include <pxl/pxlutil.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pxlfuzz {
namespace {

constexpr uint64_t kMaxSavePels = uint64_t{4} << 20;

// Whether the caps list of a flavor text ("caps=load,info,save;...") names `word`.
bool HasCap(std::string_view flavors, std::string_view word) {
    const size_t at = flavors.find("caps=");
    if (at == std::string_view::npos) return false;
    std::string_view caps = flavors.substr(at + 5);
    caps = caps.substr(0, caps.find(';'));
    while (!caps.empty()) {
        const size_t comma = caps.find(',');
        if (caps.substr(0, comma) == word) return true;
        if (comma == std::string_view::npos) break;
        caps.remove_prefix(comma + 1);
    }
    return false;
}

// The library's handler records through the two-call protocol.
std::vector<HandlerInfo> Describe(const HandlerEntryPoints &handler, Findings &findings) {
    USHORT count = 0;
    APIRET rc = handler.describe(&count, nullptr);
    if (rc != NO_ERROR) {
        findings.Add("IfhQueryHandlerInfo (count): " + Hex(rc));
        return {};
    }
    std::vector<HandlerInfo> records(count);
    USHORT filled = count;
    rc = handler.describe(&filled, records.data());
    if (rc != NO_ERROR || filled != count) {
        findings.Add("IfhQueryHandlerInfo (fill): " + Hex(rc) + ", " + std::to_string(filled) +
                     " of " + std::to_string(count));
        return {};
    }
    return records;
}

// Options for one save, spread over what the handlers document and a little past it.
struct SaveOptions {
    USHORT param1;
    ULONG param2;
};

// The two values come from different parts of the hash, so they vary separately. For h = 100, 100
// % 12 picks the fifth quality of param1, which is 4, and 100 / 16 = 6 picks the last param2,
// 0x80.
SaveOptions PickOptions(uint32_t h) {
    static constexpr USHORT kParam1[] = {0, 1, 2, 3, 4, 5, 9, 10, 11, 50, 100, 101};
    static constexpr ULONG kParam2[] = {0, IFH_SAVE_INTERLACED, IFH_SAVE_LOSSLESS, IFH_SAVE_RLE,
                                        IFH_SAVE_INTERLACED | IFH_SAVE_RLE, IFH_SAVE_STRIP, 0x80};
    return {kParam1[h % std::size(kParam1)], kParam2[(h / 16) % std::size(kParam2)]};
}

// Several images into one stream: the bitmap twice (IFH_SAVE_MORE, then the last) loads back
// as two images of its size; a sequence abandoned after one image ends with success.
void ExerciseSequences(const HandlerEntryPoints &handler, USHORT id, HBITMAP bitmap, const BITMAPINFOHEADER2 &size,
                       Findings &findings) {
    const std::string what = "IfhSaveImage of handler " + std::to_string(id) + " in a sequence";
    OutputStream out;
    if (!out.get()) return;
    APIRET rc = pxlcall::Save(handler.save, out.get(), bitmap, id, 0, IFH_SAVE_MORE);
    // The second save runs only if the first was accepted, and having no flag it ends the
    // sequence.
    if (rc == NO_ERROR) rc = pxlcall::Save(handler.save, out.get(), bitmap, id, 0, 0);
    if (rc != NO_ERROR) {
        // A handler may refuse the bitmap with one of its own codes; only a result outside that
        // range is a finding. Either way the sequence is then abandoned and nothing is read back.
        if (!(rc >= 0xFE01 && rc <= 0xFE1F)) findings.Add(what + ": undocumented result " + Hex(rc));
        pxlcall::Save(handler.save, out.get(), 0, id, 0, IFH_SAVE_ABANDON);
        return;
    }
    const std::vector<uint8_t> saved = out.Bytes();
    MemoryStream again(saved);
    auto count = std::make_unique<ULONG>(0);
    rc = handler.prop(again.get(), id, IFH_PROP_IMAGE_COUNT, reinterpret_cast<PXLPARAM>(count.get()), sizeof(ULONG), 0);
    if (rc != NO_ERROR || *count != 2)
        findings.Add(what + ": the stream holds " + std::to_string(*count) + " images (" + Hex(rc) + ")");
    for (USHORT index : {USHORT(0), USHORT(1)}) {
        // Loaded in its natural format, since a handler may store another depth; only the width
        // and height have to match the original.
        const LoadOutcome image =
            Load(handler, again.get(), index, 0, "(image " + std::to_string(index) + " of " + what + ")", findings);
        if (image.rc != NO_ERROR)
            findings.Add(what + ": image " + std::to_string(index) + " loads with " + Hex(image.rc));
        else if (image.header.cx != size.cx || image.header.cy != size.cy)
            findings.Add(what + ": image " + std::to_string(index) + " loads as " + std::to_string(image.header.cx) +
                         "x" + std::to_string(image.header.cy));
    }

    // The abandon check uses a fresh stream, apart from the finished sequence above. A refusal of
    // the first image ends it without a finding, as there is then no sequence to abandon.
    OutputStream abandoned;
    if (!abandoned.get()) return;
    if (pxlcall::Save(handler.save, abandoned.get(), bitmap, id, 0, IFH_SAVE_MORE) != NO_ERROR) return;
    rc = pxlcall::Save(handler.save, abandoned.get(), 0, id, 0, IFH_SAVE_ABANDON);
    if (rc != NO_ERROR) findings.Add(what + ": abandoning gave " + Hex(rc));
}

}  // namespace

Findings ExerciseSave(const HandlerEntryPoints &handler, std::span<const uint8_t> bytes) {
    Findings findings;
    MemoryStream input(bytes);
    if (!input.get()) {
        findings.Add("GsiOpenMemory failed");
        return findings;
    }
    const uint32_t h = Fnv1a(bytes);
    static constexpr USHORT kBits[] = {0, 24, 32, 48, 64};
    // The hash chooses the depth of the bitmap to be saved, 0 being the natural format, and the
    // quotient left over seeds the save options. A hash of 7 gives 7 % 5 = 2, so 32 bits, and a
    // salt of 1.
    const USHORT bits = kBits[h % 5];
    OwnedBitmap bitmap;
    const LoadOutcome loaded =
        Load(handler, input.get(), 0, bits, "(to save, bits " + std::to_string(bits) + ")",
             findings, &bitmap);
    // A load that failed or broke a rule ends the run here, so later findings are about saving and
    // not about a doubtful source bitmap.
    if (loaded.rc != NO_ERROR || !findings.empty()) return findings;
    if (uint64_t{loaded.header.cx} * loaded.header.cy > kMaxSavePels) return findings;

    const std::vector<HandlerInfo> records = Describe(handler, findings);
    uint32_t salt = h / 5;
    for (const HandlerInfo &record : records) {
        // The length is bounded by the field, so a text that fills it without a terminating zero
        // is not read past its end.
        const std::string_view flavors(record.flavors, strnlen(record.flavors, sizeof record.flavors));
        if (!HasCap(flavors, "save")) continue;
        if (HasCap(flavors, "multisave")) ExerciseSequences(handler, record.handlerId, bitmap.get(), loaded.header, findings);
        // Two saves per handler: default options and a pick of the input's.
        for (const SaveOptions options : {SaveOptions{0, 0}, PickOptions(salt)}) {
            salt = salt * 2654435761u + 1;
            const std::string what = "IfhSaveImage of handler " + std::to_string(record.handlerId) +
                                     " (saveParam1 " + std::to_string(options.param1) +
                                     ", saveParam2 " + Hex(options.param2) + ", a " +
                                     std::to_string(loaded.header.cx) + "x" +
                                     std::to_string(loaded.header.cy) + "x" +
                                     std::to_string(loaded.header.cBitCount) + " bitmap)";
            OutputStream out;
            if (!out.get()) {
                findings.Add("GsiOpenMemory (growable) failed");
                return findings;
            }
            const APIRET rc = pxlcall::Save(handler.save, out.get(), bitmap.get(), record.handlerId,
                                            options.param1, options.param2);
            // The accepted range is narrower than AllowedHandlerResult's: 0xFF07 is a finding for
            // a save.
            if (rc != NO_ERROR && !(rc >= 0xFE01 && rc <= 0xFE1F)) {
                findings.Add(what + ": undocumented result " + Hex(rc));
                continue;
            }
            if (rc != NO_ERROR) continue;
            const std::vector<uint8_t> saved = out.Bytes();
            if (saved.empty()) {
                findings.Add(what + ": succeeded and wrote nothing");
                continue;
            }

            MemoryStream again(saved);
            // The information call comes before the load but is judged after it, because it is
            // compared with the reloaded header and not with the original, whose depth the saved
            // format may not keep.
            auto info = std::make_unique<BITMAPINFOHEADER2>();
            info->cbFix = sizeof(BITMAPINFOHEADER2);
            const APIRET infoRc = handler.info(again.get(), 0, info.get());
            const LoadOutcome reloaded = Load(handler, again.get(), 0, 0, "(of " + what + ")", findings);
            if (reloaded.rc != NO_ERROR) {
                findings.Add(what + ": the library's load refuses what it saved: " + Hex(reloaded.rc));
                // Without a reloaded header there is nothing to compare, so the size and
                // information checks are skipped.
                continue;
            }
            if (reloaded.header.cx != loaded.header.cx || reloaded.header.cy != loaded.header.cy)
                findings.Add(what + ": loads again as " + std::to_string(reloaded.header.cx) + "x" +
                             std::to_string(reloaded.header.cy));
            if (infoRc != NO_ERROR)
                findings.Add(what + ": IfhQueryImageInfo on it gave " + Hex(infoRc));
            else if (info->cx != reloaded.header.cx || info->cy != reloaded.header.cy ||
                     info->cBitCount != reloaded.header.cBitCount)
                findings.Add(what + ": IfhQueryImageInfo on it reported " + std::to_string(info->cx) +
                             "x" + std::to_string(info->cy) + "x" + std::to_string(info->cBitCount) +
                             ", its load " + std::to_string(reloaded.header.cBitCount) + " bits");
        }
    }
    return findings;
}

}  // namespace pxlfuzz
