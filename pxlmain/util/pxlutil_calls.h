// The calls into PxlUtil, with the arguments the library passes (its file and path checks and
// its module loading). Codes of PxlUtil pass through unchanged.
#pragma once

#include <pxl/os2def.h>
#include <pxl/pxlutil.h>

#include <atomic>
#include <span>

namespace pxl::util {

// AssertFile(path, null, 0, 1): whether the path names an existing file.
bool FileExists(const char *path);

// AssertFile(directory, buffer, 260, 0): whether the path names an existing directory; its full
// path, NUL-terminated, is then in `fullPath`.
bool ResolveDirectory(const char *directory, std::span<char, CCHMAXPATH> fullPath);

// GetFileName(path, 0, 0): the file-name part of the path, a pointer into `path`.
const char *FileNamePart(const char *path);

// LoadModuleProc for a module handle that several threads may store at once (the `module` of
// a handler entry): when `module` holds 0 the library is loaded and its handle stored with a
// compare-and-swap; a thread that loses the race resolves through the handle that won and
// gives its own use back, so the slot holds one use. A handle stored by the load stays stored when resolving fails, for the owner of the
// slot to release. The result is LoadModuleProc's.
APIRET LoadModuleProcShared(const char *path, std::atomic<HMODULE> &module, const char *procName,
                            PFN &proc);

}  // namespace pxl::util
