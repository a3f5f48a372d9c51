// pxl check: a handler library run through the handler contract, each check in a child
// process of its own, so that a library that crashes or hangs is reported and the tool goes on.
#pragma once

#include <pxl/pxlifh.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace pxl::tool {

struct CheckArgs {
    std::string library;
    std::vector<std::string> samples;
    std::string onlyText, skipText;  // --only and --skip: comma-separated check names
    std::vector<std::string> only;   // the names of --only; empty: all
    std::vector<std::string> skip;   // the names of --skip
    double timeLimit = 10;          // seconds one load of a sample may take
    double memoryLimitMb = 64;      // peak memory of a load beyond 4 times its bitmap
    double timeout = 120;           // seconds a check's child may run before it is killed
    std::string keepChildOutput;    // a folder for each child's whole stdout and stderr; empty: none
    bool json = false;
};

CLI::App *AddCheckCommand(CLI::App &app, CheckArgs &args);
int RunCheck(const CheckArgs &args);

namespace check {

// Room the checker gives beyond every output buffer of the contract (records, headers, colour
// tables), filled with a pattern: writing past the contract is seen, not a crash of the checker.
inline constexpr size_t kGuardBytes = 4096;

// The library's entry points, resolved in the child that runs a check.
struct Entry {
    PFN_IfhQueryHandlerInfo describe = nullptr;
    PFN_IfhLoadImage load = nullptr;
    PFN_IfhQueryImageInfo info = nullptr;
    PFN_IfhSaveImage save = nullptr;
    PFN_IfhImageProp prop = nullptr;
    PFN_IfhGetColorTable colorTable = nullptr;
};

struct Sample {
    std::string name;
    std::vector<uint8_t> bytes;
};

// A bitmap handle deleted at the end of its scope.
class OwnedBitmap {
public:
    OwnedBitmap() = default;
    explicit OwnedBitmap(HBITMAP h) : h_(h) {}
    ~OwnedBitmap();
    OwnedBitmap(OwnedBitmap &&o) noexcept : h_(o.h_) { o.h_ = 0; }
    OwnedBitmap &operator=(OwnedBitmap &&o) noexcept;
    OwnedBitmap(const OwnedBitmap &) = delete;
    OwnedBitmap &operator=(const OwnedBitmap &) = delete;
    HBITMAP get() const { return h_; }
    explicit operator bool() const { return h_ != 0; }

private:
    HBITMAP h_ = 0;
};

// A memory stream closed at the end of its scope: read-only over bytes, or growable.
class MemStream {
public:
    explicit MemStream(const std::vector<uint8_t> &bytes, const char *name = nullptr);
    MemStream();  // growable, empty
    ~MemStream();
    MemStream(const MemStream &) = delete;
    MemStream &operator=(const MemStream &) = delete;
    HGSI get() const { return h_; }
    bool ok() const { return h_ != 0; }
    ULONG Pos() const;
    void Seek(ULONG pos) const;
    std::vector<uint8_t> Contents() const;

private:
    HGSI h_ = 0;
};

// What a check's child reports; the parent shows it.
class Report {
public:
    explicit Report(int fd) : fd_(fd) {}
    // What the check is doing now: named when the child crashes or hangs there.
    void Step(std::string_view what);
    void Fail(std::string_view why);
    void Note(std::string_view what);
    // A check that cannot run on this library (no samples, saves nothing).
    void Skip(std::string_view why);
    bool failed() const { return failed_; }

private:
    void Line(char kind, std::string_view text);
    int fd_;
    bool failed_ = false;
};

struct Options {
    double timeLimit = 10;
    double memoryLimitMb = 64;
};

// What a check works with: the library's entry points and records, the samples (given, or made
// by the library's own saves), and the pictures of other formats.
struct Context {
    std::string library;
    Entry entry;
    std::vector<HandlerInfo> records;
    std::vector<Sample> samples;
    Options options;
    Report *report = nullptr;
};

// The check: its name, what it checks, its body (run in the child).
struct Check {
    const char *name;
    const char *what;
    void (*run)(Context &);
};
std::span<const Check> Checks();

// Whether a record's flavors list `word` among their caps= words.
bool HasCap(const HandlerInfo &record, std::string_view word);

// ---- Pictures (check_images.cpp) -------------------------------------------------------

// A test picture of flat 16x16 blocks in up to 16 colours, 37x23 pels, of `bits` 1, 4, 8
// (palette), 24, 32 (alpha varies by block), 48 or 64 (16-bit samples that are no multiples of
// 257). 0 when the engine cannot make it.
HBITMAP MakePattern(uint32_t bits);

// The stored header of a bitmap (cbFix 64); false for a handle that is no bitmap.
bool HeaderOf(HBITMAP hbm, BITMAPINFOHEADER2 *out);
// Everything a load gives, as bytes: header fields, colour table, stored pels.
std::string Digest(HBITMAP hbm);

// The picture converted by the engine into 8-bit (bits 32) or 16-bit (bits 64) B,G,R,A samples,
// rows from the top, 4 samples a pel; nullopt when it cannot be converted.
std::optional<std::vector<uint32_t>> Samples(HBITMAP hbm, uint32_t bits);

// How far a picture `b` lies from `a` (samples of Samples(.., bits)): the mean and the largest
// difference of the colours of the pels that are opaque in `a`, in the samples' own units, and
// with `alpha` (b keeps alpha) the pels whose transparency did not come back: transparent in `a`
// but not in `b` or opaque in `a` but not in `b`. Half-transparent pels are not compared (not
// every format keeps them).
struct Difference {
    double mean = 0;
    double max = 0;
    size_t alphaFaults = 0;
    size_t pels = 0;
};
Difference Compare(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b, uint32_t bits, bool alpha);

// Pictures of other formats: a few made here (their leading bytes), random bytes, and what every
// registered handler of another library writes. None begins with one of `own`'s signatures.
std::vector<Sample> ForeignPictures(const std::string &library, const std::vector<HandlerInfo> &own,
                                    Report &report);

std::string Hex(APIRET code);
std::string CodeText(APIRET code);

}  // namespace check
}  // namespace pxl::tool
