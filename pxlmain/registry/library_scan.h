// The handler library scan (PxlQueryHandlerInfo): what library files on disk offer, whether
// registered or not. Type 1 describes the handlers of one library file as HandlerInfo records;
// type 2 lists the handler libraries matching "*.DLL" in one directory as HandlerLibInfo
// records. Every library loaded for the scan is released before the call returns; the handler
// list is neither read nor changed.
#pragma once

#include <pxl/os2def.h>

namespace pxl::registry {

APIRET ScanLibraries(ULONG type, USHORT start, USHORT *count, void *records, const char *path);

}  // namespace pxl::registry
