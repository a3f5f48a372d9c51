#include "modules/module_registry.h"

#include "files/regular_file.h"
#include "files/resolve.h"
#include "modules/elf_check.h"

#include <dlfcn.h>
#include <link.h>

#include <limits>
#include <memory>

namespace pxl::os2 {

ModuleRegistry &ModuleRegistry::Instance() {
    // Deliberately leaked, see the declaration.
    static ModuleRegistry *const registry = new ModuleRegistry;
    return *registry;
}

APIRET ModuleRegistry::Load(std::string_view name, HMODULE &hmod, std::string &loaderMessage) {
    ResolvedPath resolved;
    if (APIRET rc = ResolvePath(name, Resolve::kExisting, resolved)) return rc;
    if (!resolved.exists) return ERROR_FILE_NOT_FOUND;
    // A FIFO or device would make the loader's open wait or read without end.
    if (APIRET rc = files::CheckRegularFile(resolved.host)) return rc;

    // A file cut short would be mapped all the same and kill the process when touched.
    if (!SegmentsWithinFile(resolved.host, loaderMessage)) return ERROR_BAD_EXE_FORMAT;

    std::lock_guard lock(mutex_);
    dlerror();  // forget an older message of this thread
    // The resolved path is absolute, so the loader never searches its own library path.
    void *dl = dlopen(resolved.host.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        const char *why = dlerror();
        loaderMessage = why ? why : "the file is not a loadable object";
        return ERROR_BAD_EXE_FORMAT;
    }

    // The loader hands back the same handle for the same object, however it was named (other
    // case, other separators, a link): that is what makes it the same module.
    if (auto it = byLoaderHandle_.find(dl); it != byLoaderHandle_.end()) {
        auto module = table_.Get(it->second);
        if (module->uses == std::numeric_limits<ULONG>::max()) {
            dlclose(dl);
            return ERROR_TOO_MANY_OPEN_FILES;
        }
        ++module->uses;
        dlclose(dl);  // the entry keeps its own reference; this one was extra
        hmod = it->second;
        return NO_ERROR;
    }

    link_map *map = nullptr;
    if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0) map = nullptr;
    auto module = std::make_shared<Module>();
    module->dl = dl;
    module->map = map;
    module->uses = 1;
    try {
        HMODULE handle = table_.Add(module);
        if (handle == NULLHANDLE) {
            dlclose(dl);
            return ERROR_TOO_MANY_OPEN_FILES;
        }
        try {
            byLoaderHandle_.emplace(dl, handle);
        } catch (...) {
            table_.Remove(handle);
            throw;
        }
        hmod = handle;
        return NO_ERROR;
    } catch (...) {
        dlclose(dl);
        throw;
    }
}

APIRET ModuleRegistry::Free(HMODULE hmod) {
    std::lock_guard lock(mutex_);
    auto module = table_.Get(hmod);
    if (!module) return ERROR_INVALID_HANDLE;
    if (--module->uses > 0) return NO_ERROR;
    table_.Remove(hmod);
    byLoaderHandle_.erase(module->dl);
    // Destructors of the object run here and may free modules of their own.
    dlclose(module->dl);
    module->dl = nullptr;
    return NO_ERROR;
}

APIRET ModuleRegistry::QueryProc(HMODULE hmod, const char *name, void *&address) {
    std::lock_guard lock(mutex_);
    auto module = table_.Get(hmod);
    if (!module) return ERROR_INVALID_HANDLE;
    void *symbol = dlsym(module->dl, name);
    if (!symbol) return ERROR_PROC_NOT_FOUND;
    // dlsym also searches the libraries the object depends on; an entry point of a module is
    // one that the module itself defines.
    if (module->map) {
        Dl_info info{};
        void *owner = nullptr;
        if (!dladdr1(symbol, &info, &owner, RTLD_DL_LINKMAP) ||
            static_cast<link_map *>(owner) != module->map) {
            return ERROR_PROC_NOT_FOUND;
        }
    }
    address = symbol;
    return NO_ERROR;
}

}  // namespace pxl::os2
