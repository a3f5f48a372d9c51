// Writes keys to the user profile ($USER_INI) and prints one character per write: 1 for
// TRUE, 0 for FALSE.
//
//   platform_profile_writer APP TAG COUNT [tx|publish]
//
// writes, for i = 0 .. COUNT-1, the key "TAG.i" with the value "TAG:i" into APP, alternating
// between the string and the data call; with $PXL_WRITER_VALUE set every value is that text
// instead. With "tx" all writes are one transaction: "B" is printed when it began, "C" when it
// was committed ("b" / "c" when that failed). With "publish" the profile is then published as
// the system profile: "P" when that succeeded, "p" when not.
#include <pxl/os2prf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
    if (argc != 4 &&
        !(argc == 5 && (std::strcmp(argv[4], "tx") == 0 || std::strcmp(argv[4], "publish") == 0))) {
        std::fprintf(stderr, "usage: %s APP TAG COUNT [tx|publish]\n", argv[0]);
        return 2;
    }
    const bool transaction = argc == 5 && std::strcmp(argv[4], "tx") == 0;
    const bool publish = argc == 5 && std::strcmp(argv[4], "publish") == 0;
    const char *fixed = std::getenv("PXL_WRITER_VALUE");
    const std::string app = argv[1], tag = argv[2];
    const long count = std::strtol(argv[3], nullptr, 10);
    std::string results;
    if (transaction) results += PrfBeginTransaction(HINI_USERPROFILE) ? 'B' : 'b';
    for (long i = 0; i < count; ++i) {
        const std::string key = tag + "." + std::to_string(i);
        const std::string value = fixed ? std::string(fixed) : tag + ":" + std::to_string(i);
        const BOOL ok = i % 2 == 0
            ? PrfWriteProfileString(HINI_USERPROFILE, app.c_str(), key.c_str(), value.c_str())
            : PrfWriteProfileData(HINI_USERPROFILE, app.c_str(), key.c_str(), value.data(),
                                  static_cast<ULONG>(value.size()));
        results += ok ? '1' : '0';
    }
    if (transaction) results += PrfCommitTransaction(HINI_USERPROFILE) ? 'C' : 'c';
    if (publish) results += PrfPublishSystemProfile(HINI_USERPROFILE) ? 'P' : 'p';
    std::fputs(results.c_str(), stdout);
    return 0;
}
