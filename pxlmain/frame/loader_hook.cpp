// Loading libpxlmain.so into a process is that process's attach, unloading it the detach.
// Kept out of the core objects so that test programs linking the core do not attach at their
// own start.
//
// dlopen cannot be refused from here: when attach fails the library stays loaded with an
// empty handler list.
#include <pxl/pxlmain.h>

namespace {

__attribute__((constructor)) void OnLoad() { LibInitTerm(0, 0); }

__attribute__((destructor)) void OnUnload() { LibInitTerm(0, 1); }

}  // namespace
