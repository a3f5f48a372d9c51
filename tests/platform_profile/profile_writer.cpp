// Writes keys to the user profile ($USER_INI) and prints one character per write: 1 for
// TRUE, 0 for FALSE.
//
//   platform_profile_writer APP TAG COUNT
//
// writes, for i = 0 .. COUNT-1, the key "TAG.i" with the value "TAG:i" into APP, alternating
// between the string and the data call.
#include <pxl/os2prf.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s APP TAG COUNT\n", argv[0]);
        return 2;
    }
    const std::string app = argv[1], tag = argv[2];
    const long count = std::strtol(argv[3], nullptr, 10);
    std::string results;
    for (long i = 0; i < count; ++i) {
        const std::string key = tag + "." + std::to_string(i);
        const std::string value = tag + ":" + std::to_string(i);
        const BOOL ok = i % 2 == 0
            ? PrfWriteProfileString(HINI_USERPROFILE, app.c_str(), key.c_str(), value.c_str())
            : PrfWriteProfileData(HINI_USERPROFILE, app.c_str(), key.c_str(), value.data(),
                                  static_cast<ULONG>(value.size()));
        results += ok ? '1' : '0';
    }
    std::fputs(results.c_str(), stdout);
    return 0;
}
