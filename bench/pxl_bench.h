// pxl-bench: the suites and helper modes of the main benchmark program.
#pragma once

#include <pxl/pxlmain.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pxl::bench {

struct Options {
    std::string suite;     // "decode" or "registry"
    std::string pictures;  // the folder of pxl-bench-pictures
    std::string work;      // scratch folder (outputs of the whole-process runs, library copies)
    std::string pxlTool;   // the pxl program
    std::string magick;    // ImageMagick's convert
    std::string vips;      // vips
    std::string only;      // register only the benchmarks whose name contains this
    std::string contenders;  // comma-separated: the only contenders rounds keep
    std::string roundMinTime;  // seconds, the least time of one repetition of a round
    int prepareRegistry = 0;  // helper mode: fill the profile with this many handlers
    std::string rss;          // helper mode: peak memory of one load by this contender
    std::string rssFile, rssWarm, rssOut;
};

// Register the benchmarks of a suite; false (after printing why) when it cannot run.
bool RegisterDecodeSuite(const Options &opt);
// Deep pels (part of the decode suite): 16-bit pictures loaded at 48 bits (deep_bench.cpp).
bool RegisterDeepSuite(const Options &opt);
// The PNG save against libpng at its defaults, times and sizes (png_encode_bench.cpp).
bool RegisterPngEncodeSuite(const Options &opt);

// One call of a contender; false with the reason in *error.
using Body = std::function<bool(std::string *error)>;
struct Contender {
    std::string name;
    Body body;
};
// A benchmark whose iterations are rounds in which every contender takes a turn (pxl_bench.cpp
// says how); the first contender is the one the ratios are of.
void RegisterRound(const std::string &name, std::vector<Contender> contenders,
                   std::map<std::string, double> counters, int warmup, int timed);
bool RegisterRegistrySuite(const Options &opt);

// Helper modes; the process's exit code.
int RunPrepareRegistry(const Options &opt);
int RunRss(const Options &opt);

// The registered handlers by name, from PxlQueryRegHandlerInfo (type 1).
std::map<std::string, USHORT> RegisteredHandlers();
// The registered libraries (type 2): key (as registered) and the handlers' HandlerIds.
struct RegisteredLibrary {
    std::string key;
    USHORT first = 0;
    USHORT count = 0;
};
std::vector<RegisteredLibrary> RegisteredLibraries();

}  // namespace pxl::bench
