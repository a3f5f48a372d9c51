// Text helpers for library keys and the paths built beside them, all bounded by their buffers.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace pxl::registry {

// Upper-cases the letters a to z, up to the first NUL or the end of `text`; every other byte
// (also bytes above 127) stays as it is.
void UpperCaseAZ(std::span<char> text);

// Appends `tail` to the NUL-terminated text in `buffer` when the whole, with its NUL, fits into
// the buffer. False, with the buffer unchanged, when it does not (or the buffer holds no NUL).
bool AppendBounded(std::span<char> buffer, std::string_view tail);

// Copies the NUL-terminated `source` with its NUL into `field`, as a string copy does: the
// bytes after the NUL are not written. A text longer than the field is cut to size - 1
// characters. Returns the number of characters copied (without the NUL).
std::size_t CopyStringBounded(std::span<char> field, const char *source);

}  // namespace pxl::registry
