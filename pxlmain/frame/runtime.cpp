/*
 * Gives attach its start result; stopping has nothing to undo.
 */
#include "frame/runtime.h"

#include <pxlfaults.h>

namespace pxl::frame {

bool StartRuntime() { return !faults::Due(PXL_FAULT_RUNTIME_START); }

void StopRuntime() {}

}  // namespace pxl::frame
