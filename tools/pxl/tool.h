// Internals of the pxl tool shared by its commands.
#pragma once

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
// The key under which the library registers the file at `path` when it is installed where it
// is: the directory as the platform resolves it, a backslash and the file name, upper-cased.
// This is the form the directory scan builds, so both agree on "registered". nullopt when the
// directory cannot be resolved.
std::optional<std::string> CanonicalKey(const std::string &path);
// The key of a copy of `path` installed into `dir`.
std::optional<std::string> CanonicalKeyInto(const std::string &path, const std::string &dir);
// The file a library key names on disk, in the case found there; nullopt when absent.
std::optional<std::filesystem::path> FileOfKey(const std::string &key);

// ---- The tool's record of installed files (record.cpp) ---------------------------------

// What the tool saw of a library file when it registered it.
struct FileStamp {
    std::string file;  // the file on disk
    uintmax_t size = 0;
    int64_t mtimeNs = 0;  // nanoseconds since the epoch
};
std::optional<FileStamp> StampOfKey(const std::string &key);

// The record beside the profile (${profile}.pxl-tool.json): library key -> FileStamp. The
// library keeps no such record; the tool writes it on install and setup, drops entries on
// remove, and doctor compares it with the files.
class ToolRecord {
public:
    static std::optional<std::filesystem::path> Path();
    // Reads the record; `error` is set when it exists but cannot be read or parsed.
    static std::vector<std::pair<std::string, FileStamp>> Read(std::string *error = nullptr);
    // Stamps (or, with nullopt, forgets) the keys, under a lock and with an atomic rewrite.
    // Failures are reported as a warning: the registration itself has been made.
    static void Update(const std::vector<std::pair<std::string, std::optional<FileStamp>>> &changes);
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

// The prefix of the record's temporary files: "<record file name>.".
std::string RecordTempPrefix(const std::filesystem::path &record);
// What killed installs left: the platform's copies (".pxlcopy-" and six letters or digits) in
// the directories of registered libraries and the record's temporary files beside it, older
// than kStaleTempSeconds. The next install into the directory, or the next record update,
// removes them.
std::vector<std::filesystem::path> LeftoverTempFiles(const std::vector<Library> &libs);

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
    std::vector<std::string> inputs;
    std::optional<std::string> output;
    std::optional<std::string> to;
    std::optional<std::string> outDir;
    std::optional<unsigned> quality;
    unsigned frame = 0;
    unsigned jobs = 0;  // 0: the number of cores
    bool force = false;
    bool json = false;
};
struct ViewArgs {
    std::string file;
    unsigned frame = 0;
    unsigned width = 0;  // columns; 0: the terminal's width (80 without a terminal)
};

int RunInstall(const InstallArgs &args);
int RunRemove(const RemoveArgs &args);
int RunSetup(bool json);
int RunList(const ListArgs &args);
int RunScan(const PathArgs &args);
int RunInfo(const FilesArgs &args);
int RunConvert(const ConvertArgs &args);
int RunPalette(const PathArgs &args);
int RunView(const ViewArgs &args);
int RunDoctor(bool json);

// Why the user profile cannot be read (the platform's status in words); nullopt when it can be,
// or when it does not exist yet (nothing is registered then). registry.cpp.
std::optional<std::string> ProfileUnreadable();
// When the profile cannot be read: says so for `command` (stderr; with `asJson` one JSON
// document on stdout too) and returns true; the command then exits 1.
bool RefuseUnreadableProfile(std::string_view command, bool asJson);

// Shared by list, scan and doctor.
json HandlerJson(const Handler &h);
// The library keys of the registered handlers: HandlerId -> key.
std::vector<std::pair<USHORT, std::string>> LibraryOfHandlers(const std::vector<Library> &libs);

}  // namespace pxl::tool
