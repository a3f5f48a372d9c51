// Test builds only: a line-based record of what attach and detach did, appended to the file
// named by PXL_TEST_ATTACH_TRACE, so a test that loads libpxlmain.so in a child process can
// see the handler list the process got. Release builds compile none of it.
//
//   attach <result> count=<handler count> keys=<1 when the key buffer is held, else 0>
//   entry <id> <libIndex> <flags> <handlerData> <signatureLength> <libraryPath>|<name>|<extensions>
//   detach count=<handler count> modules=<entries holding a module>
#pragma once

#include <pxl/os2def.h>

namespace pxl::frame {

#if PXL_TEST_SEAMS
void TraceAttach(ULONG result);
void TraceDetach();
#else
inline void TraceAttach(ULONG) {}
inline void TraceDetach() {}
#endif

}  // namespace pxl::frame
