#include "registry/path_text.h"

#include <cstring>

namespace pxl::registry {

void UpperCaseAZ(std::span<char> text) {
    for (char &c : text) {
        if (c == '\0') break;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
}

bool AppendBounded(std::span<char> buffer, std::string_view tail) {
    const void *nul = std::memchr(buffer.data(), '\0', buffer.size());
    if (!nul) return false;
    auto used = static_cast<std::size_t>(static_cast<const char *>(nul) - buffer.data());
    if (tail.size() >= buffer.size() - used) return false;
    std::memcpy(buffer.data() + used, tail.data(), tail.size());
    buffer[used + tail.size()] = '\0';
    return true;
}

std::size_t CopyStringBounded(std::span<char> field, const char *source) {
    if (field.empty()) return 0;
    std::size_t n = source ? strnlen(source, field.size() - 1) : 0;
    if (n > 0) std::memcpy(field.data(), source, n);
    field[n] = '\0';
    return n;
}

}  // namespace pxl::registry
