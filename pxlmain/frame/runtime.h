// The language runtime the library's code relies on: started at attach before the first
// allocation of the handler list, stopped at detach after the list is freed.
//
// On this system the C++ runtime is up before any library constructor runs, so there is
// nothing to start; the step is kept so that attach's failure path stays real. Test builds
// make the start fail at the fault site PXL_FAULT_RUNTIME_START (pxlfaults.h).
#pragma once

namespace pxl::frame {

bool StartRuntime();
void StopRuntime();

}  // namespace pxl::frame
