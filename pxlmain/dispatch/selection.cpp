#include "dispatch/selection.h"

#include "registry/path_text.h"
#include "util/pxlutil_calls.h"

namespace pxl::dispatch {

APIRET PeekLeadingBytes(HGSI stream, std::span<BYTE, kLeadBytes> lead) {
    ULONG count = kLeadBytes;
    if (APIRET rc = GsiRead(stream, lead.data(), kLeadBytes, &count)) return rc;
    // Always the full 16 back, whatever the count said (the stream library's read either
    // delivers all 16 bytes or fails).
    return GsiSetPos(stream, -static_cast<LONG>(kLeadBytes), GSI_SEEK_CURRENT, nullptr);
}

std::optional<std::string_view> ExtensionOf(std::span<char, CCHMAXPATH> path) {
    path[CCHMAXPATH - 1] = '\0';
    // The file-name part, so that a "." in a directory name does not count.
    char *name = path.data() + (util::FileNamePart(path.data()) - path.data());
    char *dot = std::strrchr(name, '.');
    if (dot == nullptr) return std::nullopt;
    char *extension = dot + 1;
    const std::size_t length = std::strlen(extension);
    registry::UpperCaseAZ(std::span<char>(extension, length));
    return std::string_view(extension, length);
}

APIRET QueryExtension(HGSI stream, std::span<char, CCHMAXPATH> path,
                      std::optional<std::string_view> &extension) {
    extension.reset();
    path[0] = '\0';
    if (APIRET rc = GsiQueryDeviceName(stream, path.data())) return rc;
    extension = ExtensionOf(path);
    return NO_ERROR;
}

}  // namespace pxl::dispatch
