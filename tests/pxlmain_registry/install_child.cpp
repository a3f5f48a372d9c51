// A process that uses the real libpxlmain.so as an application would, driven line by line on
// its standard input; it answers each command with one line on its standard output.
//
//   pxlmain_install_child [as-nobody] LIBPXLMAIN [COMMAND...]
//
// With commands as arguments it runs those, one reply line each, and ends; "as-nobody" first
// drops root to the unprivileged user (exit 77 when it cannot, or cannot then read LIBPXLMAIN).
//
//   attach           dlopen the library (its attach reads the registry)   -> "ok" or "error ..."
//   detach           dlclose it (its detach frees the handler list)       -> "ok"
//   handlers         PxlQueryRegHandlerInfo type 1, count mode           -> "<rc> <count>"
//   libraries        PxlQueryRegHandlerInfo type 2, count mode           -> "<rc> <count>"
//   install PATH     PxlInstallLib(PATH, null)                           -> "<rc>"
//   remove KEY       PxlDeinstallNamedLib(KEY)                           -> "<rc>"
//   cycle N PATH     N times install PATH, then remove its key PATH      -> "<failures>"
//   quit             ends the process
#include <pxl/pxlmain.h>

#include <dlfcn.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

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

// One command; false for "quit".
bool Run(Library &lib, const char *path, const std::string &line) {
    const std::string command = line.substr(0, line.find(' '));
    const std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    if (command == "quit") return false;
    if (command == "attach") {
        lib.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!lib.handle) {
            Reply(std::string("error ") + dlerror());
            return true;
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
        APIRET rc = lib.query(command == "handlers" ? PXL_QUERY_HANDLERS : PXL_QUERY_LIBRARIES, 1,
                              &count, nullptr, 0);
        Reply(std::to_string(rc) + " " + std::to_string(count));
    } else if (command == "install") {
        Reply(std::to_string(lib.install(arg.c_str(), nullptr)));
    } else if (command == "remove") {
        Reply(std::to_string(lib.remove(arg.c_str())));
    } else if (command == "cycle") {
        std::istringstream in(arg);
        long n = 0;
        std::string file;
        in >> n >> file;
        std::string key = file;
        for (char &c : key)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        long failures = 0;
        for (long i = 0; i < n; ++i) {
            failures += lib.install(file.c_str(), nullptr) != 0;
            failures += lib.remove(key.c_str()) != 0;
        }
        Reply(std::to_string(failures));
    } else {
        Reply("error unknown command");
    }
    return true;
}

constexpr int kCannotRunAsNobody = 77;

}  // namespace

int main(int argc, char **argv) {
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "as-nobody") == 0) {
        first = 2;
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            return kCannotRunAsNobody;
        if (argc > 2 && access(argv[2], R_OK) != 0) return kCannotRunAsNobody;
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: %s [as-nobody] LIBPXLMAIN [COMMAND...]\n", argv[0]);
        return 2;
    }
    const char *path = argv[first];
    Library lib;
    if (argc > first + 1) {
        for (int k = first + 1; k < argc; ++k)
            if (!Run(lib, path, argv[k])) break;
        return 0;
    }
    for (std::string line; std::getline(std::cin, line);)
        if (!Run(lib, path, line)) break;
    return 0;
}
