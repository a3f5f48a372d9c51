// libFuzzer program for file streams. Each process keeps its files in a folder of its own, in
// /dev/shm when that is writable (the large files are sparse), removed at exit.
#include "file_stream_target.h"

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
    std::string templ = std::string(base && *base ? base : "/tmp") + "/pxlfuzz-files.XXXXXX";
    if (!mkdtemp(templ.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_folder = templ;
    std::atexit(RemoveFolder);
    pxlfuzz::SetFileStreamFolder(g_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pxlfuzz::AbortOnFindings(pxlfuzz::ExerciseFileStream({data, size}));
    return 0;
}
