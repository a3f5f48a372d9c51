// Handler selection for PxlLoadImage and PxlQueryImageInfo: the leading bytes of the stream,
// the extension of the file behind it, and the passes over the handler list.
//
// A pass walks the list from its head (highest HandlerId first) and tries each entry that
// meets the pass's condition until one returns anything but PXL_ERR_UNKNOWN_FORMAT (0xFF07);
// that result ends the pass. A pass that tries no entry, or whose every entry declines, ends
// with 0xFF07. Nothing on this path allocates or reads the profile.
#pragma once

#include "registry/handler_list.h"

#include <pxl/os2def.h>
#include <pxl/pxlmain.h>
#include <pxl/pxlutil.h>

#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace pxl::dispatch {

using registry::HandlerEntry;

inline constexpr ULONG kLeadBytes = PXL_SIGNATURE_SIZE;  // the peek at the stream, 16 bytes
using LeadBytes = std::span<const BYTE, kLeadBytes>;

// Reads 16 bytes from the stream's position and steps back by 16 from where the read left it.
// 0, or the code of GsiRead or GsiSetPos. The count GsiRead reports is not examined.
APIRET PeekLeadingBytes(HGSI stream, std::span<BYTE, kLeadBytes> lead);

// The extension of the file name in `path` (a NUL-terminated path in a writable 260-byte
// buffer): the text after the last "." of the file-name part (after the last "\", "/" or ":"),
// upper-cased in place (a to z only). An empty text after a final "." is an empty extension;
// a file name without "." has none (nullopt).
std::optional<std::string_view> ExtensionOf(std::span<char, CCHMAXPATH> path);

// The name of the file behind the stream (GsiQueryDeviceName) into `path`, and its extension.
// 0, or GsiQueryDeviceName's code.
APIRET QueryExtension(HGSI stream, std::span<char, CCHMAXPATH> path,
                      std::optional<std::string_view> &extension);

// Signature pass: the first signatureLength bytes of the lead equal the entry's (a length of
// 0 always takes part). An entry whose signature was never read takes no part.
inline bool SignatureMatches(const HandlerEntry &entry, LeadBytes lead) {
    if (!entry.signatureRead) return false;
    const ULONG length = entry.signatureLength < kLeadBytes ? entry.signatureLength : kLeadBytes;
    return std::memcmp(lead.data(), entry.signature, length) == 0;
}

// Extension pass: the extension occurs anywhere in the entry's extensions text (case-sensitive;
// the empty extension occurs in every text). A missing extension occurs in no text.
inline bool ExtensionOccurs(const HandlerEntry &entry, std::optional<std::string_view> extension) {
    if (!extension) return false;
    const std::string_view text(entry.extensions, strnlen(entry.extensions, PXL_EXTENSIONS_SIZE));
    return text.find(*extension) != std::string_view::npos;
}

// One pass from `head`: tryHandler(entry) for every entry with takesPart(entry), in list order,
// until a result other than 0xFF07.
template <typename Condition, typename Try>
APIRET RunPass(HandlerEntry *head, Condition &&takesPart, Try &&tryHandler) {
    for (HandlerEntry *entry = head; entry != nullptr; entry = entry->next.get()) {
        if (!takesPart(*entry)) continue;
        const APIRET result = tryHandler(*entry);
        if (result != PXL_ERR_UNKNOWN_FORMAT) return result;
    }
    return PXL_ERR_UNKNOWN_FORMAT;
}

}  // namespace pxl::dispatch
