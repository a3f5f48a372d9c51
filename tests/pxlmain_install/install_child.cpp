// A process that uses the real libpxlmain.so as an application would, driven line by line on
// its standard input; it answers each command with one line on its standard output.
//
//   pxlmain_install_child LIBPXLMAIN
//
//   attach           dlopen the library (its attach reads the registry)   -> "ok" or "error ..."
//   detach           dlclose it (its detach frees the handler list)       -> "ok"
//   handlers         PxlQueryRegHandlerInfo type 1, count mode           -> "<rc> <count>"
//   libraries        PxlQueryRegHandlerInfo type 2, count mode           -> "<rc> <count>"
//   install PATH     PxlInstallLib(PATH, null)                           -> "<rc>"
//   remove KEY       PxlDeinstallNamedLib(KEY)                           -> "<rc>"
//   quit             ends the process
#include <pxl/pxlmain.h>

#include <dlfcn.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

using InstallFn = APIRET (*)(PCSZ, PCSZ);
using RemoveFn = APIRET (*)(PCSZ);
using QueryFn = APIRET (*)(ULONG, USHORT, PUSHORT, PVOID, ULONG);

struct Library {
    void *handle = nullptr;
    InstallFn install = nullptr;
    RemoveFn remove = nullptr;
    QueryFn query = nullptr;
};

template <typename Fn>
Fn Symbol(void *handle, const char *name) {
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

void Reply(const std::string &line) {
    std::cout << line << '\n' << std::flush;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LIBPXLMAIN\n", argv[0]);
        return 2;
    }
    Library lib;
    for (std::string line; std::getline(std::cin, line);) {
        const std::string command = line.substr(0, line.find(' '));
        const std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
        if (command == "quit") break;
        if (command == "attach") {
            lib.handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
            if (!lib.handle) {
                Reply(std::string("error ") + dlerror());
                continue;
            }
            lib.install = Symbol<InstallFn>(lib.handle, "PxlInstallLib");
            lib.remove = Symbol<RemoveFn>(lib.handle, "PxlDeinstallNamedLib");
            lib.query = Symbol<QueryFn>(lib.handle, "PxlQueryRegHandlerInfo");
            Reply(lib.install && lib.remove && lib.query ? "ok" : "error missing exports");
        } else if (!lib.handle) {
            Reply("error not attached");
        } else if (command == "detach") {
            dlclose(lib.handle);
            lib = Library{};
            Reply("ok");
        } else if (command == "handlers" || command == "libraries") {
            USHORT count = 0;
            APIRET rc = lib.query(command == "handlers" ? PXL_QUERY_HANDLERS : PXL_QUERY_LIBRARIES,
                                  1, &count, nullptr, 0);
            Reply(std::to_string(rc) + " " + std::to_string(count));
        } else if (command == "install") {
            Reply(std::to_string(lib.install(arg.c_str(), nullptr)));
        } else if (command == "remove") {
            Reply(std::to_string(lib.remove(arg.c_str())));
        } else {
            Reply("error unknown command");
        }
    }
    return 0;
}
