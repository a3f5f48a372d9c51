// libFuzzer program for the profile reader over damaged bytes. Each process writes its
// profiles to a folder of its own, in /dev/shm when that is writable, removed at exit.
#include "profile_target.h"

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
    std::string templ = std::string(base && *base ? base : "/tmp") + "/pxlfuzz-profile.XXXXXX";
    if (!mkdtemp(templ.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_folder = templ;
    std::atexit(RemoveFolder);
    if (APIRET rc = pxlfuzz::SetProfileFolder(g_folder)) {
        std::fprintf(stderr, "cannot write the valid profile: 0x%lX\n", static_cast<unsigned long>(rc));
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pxlfuzz::AbortOnFindings(pxlfuzz::ExerciseProfileBytes({data, size}));
    return 0;
}
