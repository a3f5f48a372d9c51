// Installing and removing handler libraries: PxlInstallLib, PxlDeinstallNamedLib and
// PxlDeinstallLib. Each changes the registry in the user profile and, after a successful change
// only, rebuilds the calling process's handler list.
#pragma once

#include <pxl/os2def.h>
#include <pxl/pxlmain.h>

namespace pxl::registry {

// Registers the handler library file `sourcePath`, copied into `targetDir` first when that is
// not null. The library key is `sourcePath` as given, or the resolved directory, "\" and the
// source's file name, upper-cased (a to z only). A key that would exceed 259 characters is
// refused with PXL_ERR_BAD_PATH before anything is copied, loaded or written.
APIRET InstallLibrary(const char *sourcePath, const char *targetDir);

// Removes the registration under the library key exactly as given (not upper-cased):
// PXL_ERR_PROFILE_READ when it is not a key of PXL110_DLLS (also for a null key).
APIRET DeinstallNamedLibrary(const char *libraryPath);

// Removes library number `libraryNumber` of the registered query's type-2 numbering.
APIRET DeinstallLibrary(USHORT libraryNumber);

// Whether the name and extensions of a record, as the description string holds them (up to
// their NUL, at most 39 characters), are not empty and free of ";": an empty field or a ";"
// would make the stored string read back into other fields. An install with such a record is
// refused with ERROR_INVALID_NAME before anything is written.
bool DescriptionTextsFit(const HandlerInfo &record);

}  // namespace pxl::registry
