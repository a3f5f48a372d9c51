// The tool's record of the library files it registered (size and modification time), kept in
// the user profile under the tool's own application, one value per library key:
//   PXL110_TOOLRECORD / <library key> = "1;<size>;<mtime in ns>;<file>"
// Earlier versions kept it in a JSON file beside the profile, with a lock file of its own:
//   {"version": 1, "libraries": {"<KEY>": {"file": "...", "size": N, "mtime_ns": N}}}
// Until the first update takes that file over, its entries are read from there.
#include "tool.h"

#include <pxl/os2prf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace fs = std::filesystem;

namespace pxl::tool {

std::optional<std::string> ProfileValue(const char *app, const char *key, HINI hini) {
    // The size and the bytes come from one state of the profile: another process's write
    // between the two calls would make the bytes not fit and the value look absent. (The
    // system profile is replaced whole, never written in place: a replacement between the two
    // calls reads as absent.)
    const std::optional<ProfileSnapshot> snapshot =
        hini == HINI_USERPROFILE ? std::make_optional<ProfileSnapshot>() : std::nullopt;
    ULONG size = 0;
    if (!PrfQueryProfileSize(hini, app, key, &size)) return std::nullopt;
    std::string bytes(size, '\0');
    ULONG got = size;
    if (!PrfQueryProfileData(hini, app, key, bytes.data(), &got) || got != size)
        return std::nullopt;
    return bytes;
}

std::vector<std::string> ProfileKeys(const char *app, HINI hini) {
    std::vector<std::string> keys;
    const auto list = ProfileValue(app, nullptr, hini);
    if (!list) return keys;
    for (size_t at = 0; at < list->size() && (*list)[at] != '\0';) {
        const size_t end = list->find('\0', at);
        if (end == std::string::npos) break;
        keys.push_back(list->substr(at, end - at));
        at = end + 1;
    }
    return keys;
}

std::optional<FileStamp> StampOfKey(const std::string &key) {
    const auto file = FileOfKey(key);
    if (!file) return std::nullopt;
    struct stat st {};
    if (::stat(file->c_str(), &st) != 0) return std::nullopt;
    FileStamp s;
    s.file = file->string();
    s.size = static_cast<uintmax_t>(st.st_size);
    s.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

std::string EarlierRecordTempPrefix(const fs::path &record) { return record.filename().string() + "."; }

namespace {

using Entries = std::vector<std::pair<std::string, FileStamp>>;

std::string Encode(const FileStamp &s) {
    return "1;" + std::to_string(s.size) + ";" + std::to_string(s.mtimeNs) + ";" + s.file;
}

template <typename T>
bool ParseField(std::string_view &text, T &out) {
    const size_t end = text.find(';');
    if (end == std::string_view::npos) return false;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, out);
    if (ec != std::errc() || ptr != text.data() + end) return false;
    text.remove_prefix(end + 1);
    return true;
}

std::optional<FileStamp> Decode(std::string_view text) {
    FileStamp s;
    unsigned version = 0;
    if (!ParseField(text, version) || version != 1 || !ParseField(text, s.size) ||
        !ParseField(text, s.mtimeNs))
        return std::nullopt;
    s.file = std::string(text);
    return s;
}

// The profile's entries; the keys of values that cannot be read go to `unreadable`.
Entries ReadStore(std::vector<std::string> &unreadable, HINI hini = HINI_USERPROFILE) {
    Entries out;
    for (const std::string &key : ProfileKeys(ToolRecord::kApplication, hini)) {
        const auto value = ProfileValue(ToolRecord::kApplication, key.c_str(), hini);
        const auto stamp = value ? Decode(*value) : std::nullopt;
        if (stamp) out.emplace_back(key, *stamp);
        else unreadable.push_back(key);
    }
    return out;
}

// At most this many bytes of an earlier version's record file are read (a few hundred bytes a
// library).
constexpr off_t kMaxEarlierRecordBytes = off_t{16} << 20;

// The bytes of an earlier version's record file: nullopt when there is none; `error` is set
// when something else stands under its name (opened without following a link or blocking on
// a FIFO) or it cannot be read in full.
std::optional<std::string> ReadEarlierBytes(const fs::path &path, std::string &error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        error = path.string() + ": " + std::strerror(errno);
        return std::string();
    }
    std::string bytes;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxEarlierRecordBytes) {
        error = path.string() + ": not a record of this tool";
    } else {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        bytes.resize(done);
    }
    ::close(fd);
    return bytes;
}

// An earlier version's record file: its entries, `found` when something stands under its
// name, `error` when that cannot be read as one.
Entries ReadEarlier(const fs::path &path, bool &found, std::string &error) {
    Entries out;
    const auto text = ReadEarlierBytes(path, error);
    found = text.has_value();
    if (!found || !error.empty()) return out;
    const json doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = path.string() + ": not a record of this tool";
        return out;
    }
    const auto libs = doc.find("libraries");
    if (libs == doc.end() || !libs->is_object()) return out;
    for (const auto &[key, value] : libs->items()) {
        if (!value.is_object()) continue;
        FileStamp s;
        s.file = value.value("file", std::string());
        s.size = value.value("size", uintmax_t(0));
        s.mtimeNs = value.value("mtime_ns", int64_t(0));
        out.emplace_back(key, s);
    }
    return out;
}

bool Contains(const Entries &entries, const std::string &key) {
    return std::any_of(entries.begin(), entries.end(), [&](const auto &e) { return e.first == key; });
}

std::string Joined(const std::vector<std::string> &keys) {
    std::string out;
    for (const auto &k : keys) out += (out.empty() ? "" : ", ") + k;
    return out;
}

bool Put(const std::string &key, const FileStamp &stamp) {
    const std::string value = Encode(stamp);
    return PrfWriteProfileData(HINI_USERPROFILE, ToolRecord::kApplication, key.c_str(), value.data(),
                               static_cast<ULONG>(value.size()));
}

}  // namespace

std::optional<fs::path> ToolRecord::EarlierFile() {
    const auto profile = ProfilePath();
    if (!profile) return std::nullopt;
    return fs::path(profile->string() + ".pxl-tool.json");
}

std::vector<std::pair<std::string, FileStamp>> ToolRecord::Read(std::string *error) {
    std::vector<std::string> unreadable;
    Entries out;
    {
        const ProfileSnapshot snapshot;
        out = ReadStore(unreadable);
    }
    std::string problem;
    if (!unreadable.empty()) problem = "the entries of " + Joined(unreadable) + " cannot be read";
    if (const auto earlier = EarlierFile()) {
        bool found = false;
        std::string earlierError;
        for (auto &entry : ReadEarlier(*earlier, found, earlierError))
            if (!Contains(out, entry.first) &&
                std::find(unreadable.begin(), unreadable.end(), entry.first) == unreadable.end())
                out.push_back(std::move(entry));
        if (!earlierError.empty()) problem += (problem.empty() ? "" : "; ") + earlierError;
    }
    if (error) *error = problem;
    return out;
}

void ToolRecord::Update(
    const std::vector<std::pair<std::string, std::optional<FileStamp>>> &changes) {
    if (changes.empty()) return;
    const auto profile = ProfilePath();
    if (!profile) {
        PrintWarning("no place for the tool's record: neither USER_INI nor HOME is set");
        return;
    }
    const auto earlier = EarlierFile();
    std::error_code ec;
    // What killed earlier versions left beside their record file goes first.
    const fs::path dir = earlier->has_parent_path() ? earlier->parent_path() : fs::path(".");
    const std::string prefix = EarlierRecordTempPrefix(*earlier);
    for (const auto &stray : StaleTempFiles(dir, [&](std::string_view n) { return IsTempName(n, prefix); }))
        fs::remove(stray, ec);

    ProfileTransaction transaction;
    if (!transaction.held()) {
        PrintWarning("cannot write the tool's record in the profile " + profile->string());
        return;
    }
    bool ok = true;
    // Read under the transaction's write lock: another process taking the same file over has
    // either committed (its entries are in the profile) or not begun.
    bool earlierFound = false;
    std::string earlierError;
    for (const auto &[key, stamp] : ReadEarlier(*earlier, earlierFound, earlierError))
        if (!ProfileValue(kApplication, key.c_str())) ok = ok && Put(key, stamp);
    for (const auto &[key, stamp] : changes) {
        const auto old = ProfileValue(kApplication, key.c_str());
        if (stamp) {
            if (old && !Decode(*old))
                PrintWarning("the tool's record of " + key + " could not be read; it is written anew");
            ok = ok && Put(key, *stamp);
        } else if (old) {
            ok = ok && PrfWriteProfileData(HINI_USERPROFILE, kApplication, key.c_str(), nullptr, 0);
        }
    }
    if (!ok || !transaction.Finish(PrfCommitTransaction)) {
        PrintWarning("cannot write the tool's record in the profile " + profile->string());
        return;
    }
    if (earlierFound) {
        if (!earlierError.empty()) PrintWarning(earlierError + "; its entries are lost");
        fs::remove(*earlier, ec);
        fs::remove(earlier->string() + ".lock", ec);
    }
}

std::vector<std::pair<std::string, FileStamp>> ToolRecord::ReadSystem() {
    std::vector<std::string> unreadable;
    return ReadStore(unreadable, HINI_SYSTEMPROFILE);
}

}  // namespace pxl::tool
