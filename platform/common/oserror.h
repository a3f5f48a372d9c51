// The one place where a host error (errno) becomes a platform result code.
#pragma once

#include <pxl/os2def.h>

namespace pxl::os2 {

// Maps an errno value to the platform's code. `notFound` is the code an ENOENT stands for at
// the call site: ERROR_FILE_NOT_FOUND for the last component, ERROR_PATH_NOT_FOUND for a
// directory on the way.
APIRET ApiretFromErrno(int err, APIRET notFound = ERROR_FILE_NOT_FOUND);

}  // namespace pxl::os2
