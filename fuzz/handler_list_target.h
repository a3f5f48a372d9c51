// The handler-list fuzz body: arbitrary registry contents in the user profile, read by the
// handler list, walked, and queried through PxlQueryRegHandlerInfo.
//
// The input is a sequence of operations on the four registry applications (PXL110_DLLS,
// PXL110_HANDLERS, PXL110_SIGNATURES, PXL110_FLAVORS): register a library key with a count
// value (two bytes, or a value of any length), write a handler's description string (free text,
// or fields that look like the writer's), its signature, its flavor text, a complete handler,
// a raw value under any key, or delete a key. Handler keys are built from the library keys
// written before, as the registry builds them ("<library key>.<n>").
#pragma once

#include "findings.h"

#include <cstdint>
#include <span>

namespace pxlfuzz {

// Replaces the registry in the current user profile ($USER_INI, which the caller points at a
// throw-away file) with the decoded entries, then loads the process's handler list from it.
// Findings: a load result other than 0, PXL_ERR_PROFILE_READ or PXL_ERR_NO_MEMORY; HandlerIds
// that do not run N..1 along the list; a signature length above 16; a text field without its
// NUL; a library path outside the list's key buffer; a library's entries not adjacent; any
// registered query (count and fetch, both types, a window from the input) whose result, count
// or records disagree with the list. The list is freed before the call returns.
Findings ExerciseHandlerList(std::span<const uint8_t> input);

// The second half of ExerciseHandlerList: loads the process's handler list from the current
// user profile as it stands, checks it and the registered queries, and frees it.
Findings ReadAndCheckHandlerList(uint32_t hash);

}  // namespace pxlfuzz
