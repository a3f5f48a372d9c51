// The process's loaded modules: one entry per loaded shared object, with a use count.
#pragma once

#include <pxlhandles.h>

#include <pxl/os2def.h>

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

struct link_map;

namespace pxl::os2 {

class ModuleRegistry {
public:
    // The one registry of the process. It is never destroyed: libraries release their modules
    // from their own destructors at exit, after the static objects of this library are gone.
    static ModuleRegistry &Instance();

    // Resolves `name` with the path rules and loads it, or counts one more use of the module
    // already loaded from the same file. On ERROR_BAD_EXE_FORMAT `loaderMessage` holds the
    // loader's explanation.
    APIRET Load(std::string_view name, HMODULE &hmod, std::string &loaderMessage);

    // Gives one use back; the object is unloaded when none is left.
    APIRET Free(HMODULE hmod);

    // The address of the entry point `name` defined by the module itself (not by a library it
    // depends on).
    APIRET QueryProc(HMODULE hmod, const char *name, void *&address);

private:
    struct Module {
        void *dl = nullptr;          // dlopen handle, one loader reference per entry
        link_map *map = nullptr;     // identifies the object when matching symbol owners
        ULONG uses = 0;
    };

    ModuleRegistry() = default;

    // Recursive: the loader runs constructors and destructors of the object under the lock,
    // and those may load or free modules themselves (a library that loads its plug-ins when
    // attached). The registry is consistent whenever the loader is called.
    std::recursive_mutex mutex_;
    HandleTable<Module> table_;
    std::unordered_map<void *, HMODULE> byLoaderHandle_;
};

}  // namespace pxl::os2
