// Process attach and detach, run by LibInitTerm.
#pragma once

#include <pxl/os2def.h>

namespace pxl::frame {

// Starts the runtime, then loads the handler list (its result is not examined). 1, or 0 when
// the runtime does not start: then nothing else is done and the profile is not read.
ULONG Attach();
// Frees the handler list, then stops the runtime that attach started. Always 1.
ULONG Detach();

}  // namespace pxl::frame
