/*
 * Splits each input into an image index and a file, then checks the handler library's answers
 * about that image against each other. The image count comes first, because it decides whether the
 * information call and the natural load may succeed. The natural load's header is then the
 * reference for the information call and for a second load at a hashed bit depth. All calls share
 * one stream.
 */
#include "index_target.h"

#include <pxl/os2.h>
#include <pxl/pxlutil.h>

#include <memory>
#include <string>

namespace pxlfuzz {

Findings ExerciseIndex(const HandlerEntryPoints &handler, std::span<const uint8_t> input) {
    Findings findings;
    if (input.empty()) return findings;
    const USHORT index = input[0];
    const std::span<const uint8_t> bytes = input.subspan(1);
    MemoryStream stream(bytes);
    if (!stream.get()) {
        findings.Add("GsiOpenMemory failed");
        return findings;
    }
    const std::string at = "(index " + std::to_string(index) + ")";

    auto count = std::make_unique<ULONG>(0);
    const APIRET countRc = handler.prop(stream.get(), 1, IFH_PROP_IMAGE_COUNT,
                                        reinterpret_cast<PXLPARAM>(count.get()), sizeof(ULONG), 0);
    if (!AllowedHandlerResult(countRc))
        findings.Add("IfhImageProp(count): undocumented result " + Hex(countRc));
    // A count of 0 (a file in which no image is found) says that no index loads.
    const bool counted = countRc == NO_ERROR;

    // The property call may have left the position elsewhere, and the information call is meant to
    // read from the start.
    GsiSetPos(stream.get(), 0, GSI_SEEK_BEGIN, nullptr);
    auto info = std::make_unique<BITMAPINFOHEADER2>();
    info->cbFix = sizeof(BITMAPINFOHEADER2);
    const APIRET infoRc = handler.info(stream.get(), index, info.get());
    if (!AllowedHandlerResult(infoRc)) findings.Add("IfhQueryImageInfo " + at + ": undocumented result " + Hex(infoRc));

    const LoadOutcome natural = Load(handler, stream.get(), index, 0, at + " natural", findings);
    // Indexes start at zero: of 3 images counted, 2 is the last and 3 is already past the end.
    // Without a successful count, neither this test nor the next applies.
    if (counted && index >= *count) {
        if (infoRc == NO_ERROR)
            findings.Add("IfhQueryImageInfo " + at + ": succeeded past the " + std::to_string(*count) + " images counted");
        if (natural.rc == NO_ERROR)
            findings.Add("IfhLoadImage " + at + ": succeeded past the " + std::to_string(*count) + " images counted");
    }
    // Below the count only a bad-parameter result is a contradiction; other handler codes pass,
    // since a counted image may still be damaged.
    if (counted && index < *count) {
        if (infoRc == IFH_ERR_BAD_PARAM)
            findings.Add("IfhQueryImageInfo " + at + ": a bad parameter, of " + std::to_string(*count) + " images counted");
        if (natural.rc == IFH_ERR_BAD_PARAM)
            findings.Add("IfhLoadImage " + at + ": a bad parameter, of " + std::to_string(*count) + " images counted");
    }
    if (infoRc == NO_ERROR && natural.rc == NO_ERROR &&
        (info->cx != natural.header.cx || info->cy != natural.header.cy ||
         info->cBitCount != natural.header.cBitCount)) {
        findings.Add("IfhQueryImageInfo " + at + " reported " + std::to_string(info->cx) + "x" +
                     std::to_string(info->cy) + "x" + std::to_string(info->cBitCount) +
                     ", the natural load gave " + std::to_string(natural.header.cx) + "x" +
                     std::to_string(natural.header.cy) + "x" +
                     std::to_string(natural.header.cBitCount));
    }

    const uint32_t h = Fnv1a(bytes);
    // Hash bit 0 picks the depth and bit 1 the flag: a hash ending in binary 01 asks for plain 32
    // bits, one ending in 10 for 24 bits kept compressed.
    USHORT param2 = (h & 1) ? 32 : 24;
    if (h & 2) param2 |= IFH_LOAD_KEEP_COMPRESSED;
    const std::string label = at + " loadParam2 " + Hex(param2);
    const LoadOutcome variant = Load(handler, stream.get(), index, param2, label, findings);
    if (variant.rc == NO_ERROR && (param2 & IFH_LOAD_KEEP_COMPRESSED) == 0 &&
        variant.header.cBitCount != (param2 & IFH_LOAD_BITS_MASK))
        findings.Add("IfhLoadImage " + label + ": gave " + std::to_string(variant.header.cBitCount) + " bits");
    if (variant.rc == NO_ERROR && natural.rc == NO_ERROR &&
        (variant.header.cx != natural.header.cx || variant.header.cy != natural.header.cy))
        findings.Add("IfhLoadImage " + label + ": another size than the natural load");
    return findings;
}

}  // namespace pxlfuzz
