// The profile fuzz body: the handler-list read (what attach runs) and the registered-handler
// queries over a user profile whose SQLite bytes are damaged. The profile starts as a valid
// one that the platform wrote (a registry of twelve libraries), and the input is a patch of
// its bytes.
//
// Input: operations until its end (at most 64), one byte each followed by its arguments:
// overwrite bytes at an offset, flip bits of one byte, store a big-endian 32-bit value (one of
// the values SQLite's headers and pages make much of, or the input's), cut or extend the file,
// or copy a range within it. Offsets are 16 bits, taken modulo the file's size.
#pragma once

#include "findings.h"

#include <pxl/os2def.h>

#include <cstdint>
#include <filesystem>
#include <span>

namespace pxlfuzz {

// Writes the valid profile in `folder` (made when missing) and remembers its bytes; USER_INI
// is changed by this call and by every ExerciseProfileBytes. 0, or the failing write's code.
APIRET SetProfileFolder(const std::filesystem::path &folder);

// Writes the patched profile as a new file, points USER_INI at it and runs
// ReadAndCheckHandlerList (handler_list_target.h) over it: the same findings.
Findings ExerciseProfileBytes(std::span<const uint8_t> input);

}  // namespace pxlfuzz
