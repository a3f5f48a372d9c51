// Internals of the pxl tool shared by its commands.
#pragma once

#include <pxl/os2prf.h>
#include <pxl/pxl.hpp>

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pxl::tool {

using nlohmann::json;

// Exit statuses of every command.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// ---- Output (output.cpp) -------------------------------------------------------------------

// ANSI styling for one stream: on only when that stream is a terminal, TERM is not "dumb" and
// NO_COLOR is unset or empty.
class Style {
public:
    explicit Style(int fd);
    bool on() const { return on_; }
    std::string bold(std::string_view s) const { return wrap("1", s); }
    std::string dim(std::string_view s) const { return wrap("2", s); }
    std::string red(std::string_view s) const { return wrap("31", s); }
    std::string green(std::string_view s) const { return wrap("32", s); }
    std::string yellow(std::string_view s) const { return wrap("33", s); }

private:
    std::string wrap(std::string_view code, std::string_view s) const;
    bool on_;
};

bool IsTerminal(int fd);

// "pxl: error: <what>: 0xFF07 <text>" on stderr, with " (<detail>)" when there is one.
void PrintError(std::string_view what, APIRET code, std::string_view detail = {});
// "pxl: error: <what>: <message>" on stderr, for failures that carry no library code.
void PrintError(std::string_view what, std::string_view message);
void PrintWarning(std::string_view message);
// The error object scripts see: {"code": 65287, "hex": "0xFF07", "text": "..."}.
json ErrorJson(APIRET code);
json ErrorJson(std::string_view message);
// One JSON document on stdout.
void PrintJson(const json &doc);

// A plain text table: a header row, then rows; columns padded to their widest cell.
class Table {
public:
    explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
    // Cells may carry Style escapes: widths count only what shows.
    void Add(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
    void Print(const Style &style, size_t indent = 0) const;
    bool empty() const { return rows_.empty(); }

private:
    std::vector<std::string> header_;
    std::vector<std::vector<std::string>> rows_;
};

std::string HexBytes(const std::vector<uint8_t> &bytes);
std::string CompressionName(ULONG compression);
// Splits on a separator, dropping empty items.
std::vector<std::string> Split(std::string_view text, char separator);
std::string Upper(std::string_view text);

// ---- Places (paths.cpp) ----------------------------------------------------------------------

std::filesystem::path ExecutablePath();
// Where the handler libraries of this build or installation are: ../lib/pxl/handlers from the
// executable (build tree and installed prefix), then the configured library directory.
std::vector<std::filesystem::path> HandlerDirCandidates();
// Where `pxl view`'s drawing module may be: ../lib/pxl/pxl-view.so from the executable (build
// tree), then the configured library directory's pxl/ (installed tree).
std::vector<std::filesystem::path> ViewModuleCandidates();
// The user profile's file: $USER_INI, else ${XDG_CONFIG_HOME:-$HOME/.config}/pxl/user.ini.db;
// nullopt when neither can be formed.
std::optional<std::filesystem::path> ProfilePath();
// The directory a file lies in, as written: "." for a bare name, "/" for the root. A library is
// installed where it is by naming this directory as its target (the copy onto itself changes
// nothing), so that the library forms the key as the directory scan does: the directory
// resolved, a backslash and the file name, upper-cased.
std::string DirectoryOf(const std::string &path);
// The full path the platform resolves `path` to (existing components in the case found on
// disk, the rest as written); nullopt when it cannot be resolved.
std::optional<std::string> FullName(const std::string &path);
// A library key that is not absolute, resolved against each process's working directory.
bool IsRelativeKey(std::string_view key);
// The registered library keys that name the file at `path`: the same full path once resolved
// (the platform compares names without regard to case) and, when it exists, the same file.
// Absolute keys first, in the order of the registry; the tool itself writes absolute keys only.
std::vector<std::string> KeysNaming(const std::string &path);
// The file a library key names on disk, in the case found there; nullopt when absent.
std::optional<std::filesystem::path> FileOfKey(const std::string &key);

// ---- The profile's values and the tool's record in it (record.cpp) ----------------------

// A scope on the user profile: `Begin` at its making, `End` at its end unless Finish ended it
// otherwise. A snapshot's reads see one state of the profile; a transaction's writes reach it
// together when finished with PrfCommitTransaction, else not at all.
template <BOOL (*Begin)(HINI), BOOL (*End)(HINI)>
class ProfileScope {
public:
    ProfileScope() : held_(Begin(HINI_USERPROFILE) != FALSE) {}
    ~ProfileScope() {
        if (held_) End(HINI_USERPROFILE);
    }
    ProfileScope(const ProfileScope &) = delete;
    ProfileScope &operator=(const ProfileScope &) = delete;
    bool held() const { return held_; }
    // Ends the scope through `finish` (a commit); false when it was not held or `finish` failed.
    bool Finish(BOOL (*finish)(HINI)) {
        const bool held = std::exchange(held_, false);
        return held && finish(HINI_USERPROFILE) != FALSE;
    }

private:
    bool held_;
};
using ProfileSnapshot = ProfileScope<PrfBeginReadSnapshot, PrfEndReadSnapshot>;
using ProfileTransaction = ProfileScope<PrfBeginTransaction, PrfRollbackTransaction>;

// The library's application of library keys and handler counts.
inline constexpr const char *kLibrariesApp = "PXL110_DLLS";
// One value of the user profile (or `hini`, HINI_SYSTEMPROFILE), as stored; nullopt when absent
// or unreadable.
std::optional<std::string> ProfileValue(const char *app, const char *key, HINI hini = HINI_USERPROFILE);
// The keys of one application of the user profile (or `hini`), in their stored order.
std::vector<std::string> ProfileKeys(const char *app, HINI hini = HINI_USERPROFILE);

// What the tool saw of a library file when it registered it.
struct FileStamp {
    std::string file;  // the file on disk
    uintmax_t size = 0;
    int64_t mtimeNs = 0;  // nanoseconds since the epoch
};
std::optional<FileStamp> StampOfKey(const std::string &key);

// The record of what the tool registered: library key -> FileStamp, kept in the user profile
// under the tool's own application, which the library never reads. The tool writes it on
// install and setup, drops entries on remove, and doctor compares it with the files.
class ToolRecord {
public:
    static constexpr const char *kApplication = "PXL110_TOOLRECORD";
    // Reads the record in one snapshot of the profile; `error` is set when entries of it cannot
    // be read. Entries of an earlier version's record file that has not been taken over yet are
    // read too, under the profile's own.
    static std::vector<std::pair<std::string, FileStamp>> Read(std::string *error = nullptr);
    // The record that `pxl setup --system` wrote into the system profile: what the installation
    // registered (entries that cannot be read are left out).
    static std::vector<std::pair<std::string, FileStamp>> ReadSystem();
    // Stamps (or, with nullopt, forgets) the keys in one profile transaction; the first update
    // takes an earlier version's record file over (its entries join the profile's, which win)
    // and removes it. Failures are reported as a warning: the registration itself has been made.
    static void Update(const std::vector<std::pair<std::string, std::optional<FileStamp>>> &changes);
    // The file beside the profile in which earlier versions of the tool kept the record
    // (${profile}.pxl-tool.json); nullopt when the profile has no place.
    static std::optional<std::filesystem::path> EarlierFile();
};

// ---- Temporary files (tempfile.cpp) ----------------------------------------------------

// Temporary names are a prefix and this many letters or digits.
constexpr size_t kTempRandomChars = 6;
// A temporary file older than this (by modification time) was left by a killed run.
constexpr long kStaleTempSeconds = 60 * 60;
// At most this many temporary files are known to the signal handler at once.
constexpr size_t kMaxTempFiles = 256;

// SIGINT, SIGTERM and SIGHUP remove the temporary files being written (the tool's and the
// platform layer's copies) and end the tool with that signal.
void InstallSignalCleanup();

// Whether `name` is `prefix` followed by kTempRandomChars letters or digits.
bool IsTempName(std::string_view name, std::string_view prefix);

// The regular files of this user in `dir` whose names `matches` and that are older than
// kStaleTempSeconds: what killed runs left behind.
std::vector<std::filesystem::path> StaleTempFiles(
    const std::filesystem::path &dir, const std::function<bool(std::string_view)> &matches);

struct TempSlot;

// A new file in `dir` named `prefix` and random characters, created exclusively (never through a
// link) with `mode` & ~umask, written only through its own descriptor and removed unless it was
// published. Known to the signal handler while it exists.
class TempFile {
public:
    // `error` receives the reason when the file cannot be made (ok() is false then).
    TempFile(const std::filesystem::path &dir, std::string_view prefix, mode_t mode,
             std::string *error);
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    bool ok() const { return fd_ >= 0; }
    // 0 or an errno value.
    int Write(std::span<const std::byte> bytes);
    // Syncs the file and renames it to `target` once its name is seen to still hold this file
    // (EPERM when something else was put there); without `replace` an existing target stays
    // and the result is EEXIST. 0 or an errno value.
    int Publish(const std::filesystem::path &target, bool replace);

private:
    void Withdraw();
    int dirFd_ = -1;
    int fd_ = -1;
    std::string name_;
    TempSlot *slot_ = nullptr;
};

// The prefix of the temporary files beside `target` that become it: ".<name>.pxl-".
inline std::string TempPrefix(const std::filesystem::path &target) {
    std::string prefix(1, '.');
    prefix += target.filename().string();
    prefix += ".pxl-";
    return prefix;
}

// The prefix of the temporary files of an earlier version's record: "<record file name>.".
std::string EarlierRecordTempPrefix(const std::filesystem::path &record);
// What killed installs left: the platform's copies (".pxlcopy-" and six letters or digits) in
// the directories of registered libraries, and the temporary files of an earlier version's
// record beside the profile, older than kStaleTempSeconds. The next install into the directory,
// or the next record update, removes them.
std::vector<std::filesystem::path> LeftoverTempFiles(const std::vector<Library> &libs);

// ---- Save options (saveopts.cpp) ---------------------------------------------------------

json SaveOptionJson(const SaveOption &o);
// One line an option: "-O syntax  description", indented.
void PrintSaveOptions(const std::vector<SaveOption> &options, size_t indent);
// The save parameters of -O settings and --quality for `saver`: nullopt with the reason (which
// names the valid options or values) when one is wrong. --quality of a handler without a
// "quality" option sets `warnQuality` and is left out.
std::optional<SaveOptions> ResolveSaveOptions(const Handler &saver, const std::vector<SaveOption> &options,
                                              const std::vector<std::string> &settings,
                                              std::optional<unsigned> quality, bool *warnQuality,
                                              std::string *why);

// ---- What a conversion loses (losses.cpp) --------------------------------------------------

// What a saver keeps, from its capabilities and from probe pictures it saved, read back through
// its file information: alpha, only a palette (an 8-bit probe reads back as one), 16 bits a
// sample (an 8-bit probe reads back as RGB or grey, and a 16-bit one with 16 bits).
struct SaverTraits {
    bool alpha = false;
    bool deep = false;
    bool paletteOnly = false;
};
SaverTraits ProbeSaver(const Handler &saver);
// The metadata a bitmap carries into its save: blob sizes and orientation.
struct Carried {
    ULONG icc = 0, exif = 0, xmp = 0;
    ULONG orientation = 1;
};
Carried CarriedBy(const Bitmap &bitmap);
// `warning` once: an equal one already there is not added again.
void AddWarning(std::vector<std::string> *warnings, std::string warning);
// Transparency into a saver without alpha, more than 256 colours into a palette-only saver;
// `format` names the output's format in the warnings ("JPG").
void PelLosses(const Bitmap &bitmap, const SaverTraits &traits, const std::string &format,
               std::vector<std::string> *warnings);
// The blobs and orientation `carried` that the saved stream `out` does not hold, as its saver
// reads it back.
void MetadataLosses(const Carried &carried, Stream &out, const Handler &saver, const std::string &format,
                    std::vector<std::string> *warnings);

// ---- Thumbnails (thumbnail.cpp, thumbnailer.cpp) --------------------------------------------

struct ThumbSize {
    uint32_t width = 0, height = 0;
};
// The size that fits width x height within size x size, the sides kept in proportion (at
// least 1); never larger than it was.
ThumbSize FitWithin(uint32_t width, uint32_t height, uint32_t size);
// The picture scaled to `to` with pixman's separable convolution filter (alpha premultiplied
// while filtering); nullopt when pixman cannot make the filter.
std::optional<Pixels> Scaled(const Pixels &in, ThumbSize to);

// The mime types of the handlers that load, each once, sorted.
std::vector<std::string> LoadedMimeTypes(const std::vector<Handler> &handlers);
// The freedesktop .thumbnailer entry that runs `exec thumbnail %i %o --size %s` for the mime
// types of `handlers`.
std::string ThumbnailerEntry(const std::vector<Handler> &handlers, const std::string &exec);
// Writes `entry` to `path` whole (a temporary file renamed over it); false with the reason.
bool WriteThumbnailer(const std::filesystem::path &path, const std::string &entry, std::string *why);

// ---- Commands ------------------------------------------------------------------------------

struct InstallArgs {
    std::vector<std::string> libraries;
    std::optional<std::string> into;
    bool json = false;
};
struct RemoveArgs {
    std::string target;
    bool json = false;
};
struct ListArgs {
    bool libraries = false;
    bool verbose = false;  // the stored keys, and the save options of the handlers that save
    bool json = false;
};
struct PathArgs {
    std::string path;
    bool json = false;
};
struct FilesArgs {
    std::vector<std::string> files;
    bool json = false;
};
struct ConvertArgs {
    std::vector<std::string> inputs;  // "-": standard input
    std::optional<std::string> output;  // "-": standard output
    std::optional<std::string> to;
    std::optional<std::string> outDir;
    std::optional<unsigned> quality;
    std::vector<std::string> options;       // -O NAME[=VALUE], the saver's save options
    std::optional<std::string> helpFormat;  // show the save options of this extension's saver
    std::optional<unsigned> frame;          // one image only; else every image the output holds
    unsigned jobs = 0;  // 0: the number of cores
    bool force = false;
    bool skipExisting = false;  // existing outputs stay and are reported as skipped
    bool strip = false;         // IFH_SAVE_STRIP
    bool autoOrient = false;    // turned upright from the EXIF orientation
    bool json = false;
};
struct ThumbnailArgs {
    std::string input;
    std::string output;
    uint32_t size = 256;  // the longest side, pels
};
struct ThumbnailerArgs {
    std::optional<std::string> scan;    // the handler libraries of this directory, not the registry
    std::optional<std::string> exec;    // the program the entry runs (default: this one)
    std::optional<std::string> output;  // the file written (default: standard output)
};
struct ViewArgs {
    std::string file;
    unsigned frame = 0;
    unsigned width = 0;  // columns; 0: the terminal's width (80 without a terminal)
};

int RunInstall(const InstallArgs &args);
int RunRemove(const RemoveArgs &args);
int RunSetup(bool json);
// The work of pxl setup without its JSON document, which goes to `doc`; the exit status.
int SetupRegister(bool asJson, json &doc);
// pxl setup --system: the system profile made anew from the handler libraries of this
// installation (system.cpp).
int RunSetupSystem(bool json);
// The system profile's file as the platform names it; nullopt when it has none.
std::optional<std::filesystem::path> SystemProfileFile();
int RunList(const ListArgs &args);
int RunScan(const PathArgs &args);
int RunInfo(const FilesArgs &args);
int RunConvert(const ConvertArgs &args);
int RunPalette(const PathArgs &args);
int RunView(const ViewArgs &args);
int RunThumbnail(const ThumbnailArgs &args);
int RunThumbnailer(const ThumbnailerArgs &args);
int RunDoctor(bool json);

// Why the user profile cannot be read (the platform's status in words); nullopt when it can be,
// or when it does not exist yet (nothing is registered then). registry.cpp.
std::optional<std::string> ProfileUnreadable();
// When the profile cannot be read: says so for `command` (stderr; with `asJson` one JSON
// document on stdout too) and returns true; the command then exits 1.
bool RefuseUnreadableProfile(std::string_view command, bool asJson);

// ---- The registry's part in errors and paths (diagnose.cpp) ---------------------------

// How a registered library is shown to a person: the file its key names as the resolver finds
// it on disk (its real case, '/' separators); for a missing file the key with '/' separators.
std::string ShownPath(const std::string &key);
// Whether no handler is registered (false when the registry cannot be read).
bool RegistryEmpty();
// What to say instead of "unknown image format" when nothing is registered.
extern std::string_view kNoHandlers;
// An image command's failure on `file` as the registry explains it: `message` when no handler
// is registered; the missing library (shown path, key, its handlers' names) when the code is
// the loader's and a registered library whose file is missing would have been offered the
// file. Both empty when the code stands alone.
struct ImageFailure {
    APIRET code = 0;
    std::string message;
    std::string library, key, handlers;
};
ImageFailure ExplainImageFailure(const std::string &file, APIRET code);
// The error line of an image command (`command`: "info", "convert", ...), explained as above.
void PrintImageError(std::string_view command, const std::string &file, APIRET code);
// ErrorJson with the explanation: "detail" and "missing_library" {path, key, handlers}.
json ImageErrorJson(const std::string &file, APIRET code);

// Shared by list, scan and doctor.
json HandlerJson(const Handler &h);
// The library keys of the registered handlers: HandlerId -> key.
std::vector<std::pair<USHORT, std::string>> LibraryOfHandlers(const std::vector<Library> &libs);

}  // namespace pxl::tool
