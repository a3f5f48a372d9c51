// libFuzzer program for the handler-list reader. Each process writes its registry to a
// profile of its own, in /dev/shm when that is writable (a profile write per operation is the
// cost of every input), removed at exit.
#include "handler_list_target.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {
std::string g_folder;

void RemoveFolder() {
    std::error_code ec;
    if (!g_folder.empty()) std::filesystem::remove_all(g_folder, ec);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/pxlfuzz.XXXXXX";
    if (!mkdtemp(templ.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_folder = templ;
    std::atexit(RemoveFolder);
    setenv("USER_INI", (g_folder + "/user.ini.db").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pxlfuzz::AbortOnFindings(pxlfuzz::ExerciseHandlerList({data, size}));
    return 0;
}
