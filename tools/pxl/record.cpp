// The tool's record of the library files it registered (size and modification time), kept in
// a JSON file of its own beside the profile:
//   {"version": 1, "libraries": {"<KEY>": {"file": "...", "size": N, "mtime_ns": N}}}
#include "tool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace pxl::tool {

namespace {

// An exclusive lock on "<record>.lock" for the life of the object, so that two pxl processes
// do not lose each other's changes. Without the lock the update goes on (best effort).
class RecordLock {
public:
    explicit RecordLock(const fs::path &record) {
        const std::string lock = record.string() + ".lock";
        fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~RecordLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    RecordLock(const RecordLock &) = delete;
    RecordLock &operator=(const RecordLock &) = delete;

private:
    int fd_ = -1;
};

}  // namespace

std::string RecordTempPrefix(const fs::path &record) { return record.filename().string() + "."; }

namespace {

json ReadDocument(const fs::path &path, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return json::object();  // no record yet
    std::stringstream text;
    text << in.rdbuf();
    json doc = json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        if (error) *error = "not a record of this tool";
        return json::object();
    }
    return doc;
}

// Writes the document to a temporary file beside the record, through the descriptor that
// created it, and renames it over the record. The record's mode comes from the umask.
bool WriteDocument(const fs::path &path, const json &doc, std::string *error) {
    TempFile tmp(path.parent_path(), RecordTempPrefix(path), 0666, error);
    if (!tmp.ok()) return false;
    const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    int err = tmp.Write(std::as_bytes(std::span(text.data(), text.size())));
    if (err == 0) err = tmp.Publish(path, true);
    if (err != 0) {
        *error = std::strerror(err);
        return false;
    }
    return true;
}

}  // namespace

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

std::optional<fs::path> ToolRecord::Path() {
    const auto profile = ProfilePath();
    if (!profile) return std::nullopt;
    return fs::path(profile->string() + ".pxl-tool.json");
}

std::vector<std::pair<std::string, FileStamp>> ToolRecord::Read(std::string *error) {
    std::vector<std::pair<std::string, FileStamp>> out;
    const auto path = Path();
    if (!path) return out;
    const json doc = ReadDocument(*path, error);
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

void ToolRecord::Update(
    const std::vector<std::pair<std::string, std::optional<FileStamp>>> &changes) {
    if (changes.empty()) return;
    const auto path = Path();
    if (!path) {
        PrintWarning("no place for the tool's record: neither USER_INI nor HOME is set");
        return;
    }
    std::error_code ec;
    if (!path->parent_path().empty()) fs::create_directories(path->parent_path(), ec);
    const RecordLock lock(*path);
    // What killed runs left beside the record goes before a new one is written.
    const std::string prefix = RecordTempPrefix(*path);
    for (const auto &stray : StaleTempFiles(path->parent_path().empty() ? fs::path(".") : path->parent_path(),
                                            [&](std::string_view n) { return IsTempName(n, prefix); }))
        fs::remove(stray, ec);
    std::string error;
    json doc = ReadDocument(*path, &error);
    if (!error.empty()) PrintWarning(path->string() + ": " + error + "; starting it anew");
    doc["version"] = 1;
    json &libs = doc["libraries"];
    if (!libs.is_object()) libs = json::object();
    for (const auto &[key, stamp] : changes) {
        if (stamp) libs[key] = json{{"file", stamp->file}, {"size", stamp->size}, {"mtime_ns", stamp->mtimeNs}};
        else libs.erase(key);
    }
    error.clear();
    if (!WriteDocument(*path, doc, &error))
        PrintWarning("cannot write " + path->string() + ": " + error);
}

}  // namespace pxl::tool
