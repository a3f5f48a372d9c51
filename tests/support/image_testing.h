// Checks and tools the handler-library tests share: naming and listing test files, damaging
// bytes, comparing pictures, and the checks every handler passes the same way (declining what
// is not its format, refusing files cut short, loading on several threads, exporting only the
// entry points). The checks report through GoogleTest; those with fatal assertions are meant to
// be called inside ASSERT_NO_FATAL_FAILURE.
#pragma once

#include "handler_harness.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pxltest {

// A test name made of a file name: up to its first dot, with every character that is not a
// letter or digit made '_'; "absent" for an empty name (the stand-in when a corpus is missing).
std::string TestNameOf(std::string_view file);
// TestNameOf the parameter, for suites whose parameter is a file name.
std::string FileTestName(const testing::TestParamInfo<std::string> &info);

// The names of the files in `dir` whose extension is `extension` (".png"), sorted; none when
// `dir` is empty or no folder.
std::vector<std::string> SortedFiles(const std::filesystem::path &dir, std::string_view extension);

// A copy of `seed` with 1 to `maxFlips` bytes set at random and, one time in four, cut short at
// random, all drawn from `rng` (a fixed seed gives the same copies again).
std::string Damaged(const std::string &seed, std::mt19937 &rng, unsigned maxFlips);

// Peak signal-to-noise ratio in dB over blue, green and red of two equally sized pictures; 99
// when they agree. With `opaqueOnly`, only over the pels `a` shows fully.
double Psnr(const Pixels &a, const Pixels &b, bool opaqueOnly = false);

// A handler's record: its name, its extensions, its signature, and flavors that begin with
// "caps=CAPS;" and hold ";mime=MIME;" and ";desc=". Fatal when the signature's length differs.
void ExpectRecord(const HandlerInfo &record, const char *name, const char *extensions,
                  std::string_view signature, const std::string &caps, const std::string &mime);

// The six entry points of a handler library.
const std::set<std::string> &HandlerEntryPoints();
// The names a shared object exports (nm -D --defined-only) into `names`; returns nm's exit
// status.
int ExportedNames(const std::filesystem::path &library, std::set<std::string> *names);

// What ExpectDeclined asks besides Load, Info and ColorTable.
struct DeclineChecks {
    bool imageCount = true;          // IFH_PROP_IMAGE_COUNT
    size_t commentBuffer = 0;        // IFH_PROP_COMMENT into a buffer of this size; 0: not asked
    bool positionAfterLoad = false;  // the stream's position right after the load as well
};
// `bytes` after `prefix` in one stream, positioned where `bytes` begin: Load (no bitmap), Info,
// ColorTable and the properties `checks` name all give PXL_ERR_UNKNOWN_FORMAT, and the stream
// is still where `bytes` begin. Fatal when the stream cannot be positioned.
void ExpectDeclined(const HandlerLib &lib, const std::string &prefix, const std::string &bytes,
                    const DeclineChecks &checks);

// `bytes` declare a picture of width x height beyond the engine's cap: Info gives that size
// (the cap applies to a load only), and Load (loadParam1 0, loadParam2 each of `loadParam2s`)
// refuses it with IFH_ERR_TOO_LARGE and no bitmap.
void ExpectTooLargeToLoad(const HandlerLib &lib, const std::string &bytes, uint32_t width, uint32_t height,
                          const std::vector<USHORT> &loadParam2s);

// Every cut of `whole` (its first `cut` bytes) loads with a handler code and no bitmap (Load
// with both parameters 0), each under the trace "NAME cut at CUT" ("cut at CUT" without a name);
// `more`, when given, runs on each cut under the same trace.
void ExpectCutsRefused(const HandlerLib &lib, const std::string &whole, const std::vector<size_t> &cuts,
                       const std::string &name,
                       const std::function<void(const std::string &cut)> &more = nullptr);

// Info (with a zeroed header of full cbFix) on the image `s` is at, which is offset `at` of the
// stream, and leaves the stream there. Fatal when Info fails.
void ExpectInfoInPlace(const HandlerLib &lib, const Stream &s, ULONG at, BITMAPINFOHEADER2 *info,
                       USHORT infoParam = 0);

// Loads the image `s` is at and `image` from a stream of its own, both with `loadParam1`, and
// reads both pictures. Fatal when a load or a read fails.
void LoadInsideAndAlone(const HandlerLib &lib, const Stream &s, std::string_view image, USHORT loadParam1,
                        Pixels *inside, Pixels *alone);

// Loads every file once with `load` on this thread, then on 4 threads at once, 3 rounds each,
// every thread starting at another file; returns how many of those loads gave another code or
// other pels than the first one did.
int ThreadedLoadMismatches(const std::vector<std::string> &files,
                           const std::function<APIRET(const std::string &, Bitmap *)> &load);

}  // namespace pxltest
