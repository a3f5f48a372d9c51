// The registered handler query (PxlQueryRegHandlerInfo), answered from a handler list.
//
// Type 1 gives one HandlerInfo per handler, numbered by HandlerId, in the list's order (so the
// records of a window come out in descending HandlerId). Type 2 gives one HandlerLibInfo per
// library group of the list, numbered from 1 in list order (library 1 is the library whose
// handlers head the list). records null asks for the number of records; count null asks for one
// record, and then `reserved` must be 0.
#pragma once

#include "registry/handler_list.h"

#include <pxl/os2def.h>

namespace pxl::registry {

APIRET QueryRegistered(const HandlerList &list, ULONG type, USHORT start, USHORT *count,
                       void *records, ULONG reserved);

}  // namespace pxl::registry
