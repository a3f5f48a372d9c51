// pxl install, remove, setup, list and scan: the registry of handler libraries.
#include "tool.h"

#include <pxl/os2prf.h>
#include <pxl/pxlifh.h>
#include <pxl/pxlutil.h>

#include <unistd.h>

#include <iostream>

namespace fs = std::filesystem;

namespace pxl::tool {

namespace {

// The caps words of a handler: its flavors' caps= list; for a registered handler without one,
// what IFH_PROP_CAPS answers, in the words of the handler contract (pxl::kIfhCapWords).
std::vector<std::string> CapsWords(const Handler &h, bool registered) {
    if (const auto caps = h.flavor("caps")) return Split(*caps, ',');
    std::vector<std::string> out;
    if (!registered) return out;
    try {
        const ULONG bits = pxl::caps(h.id);
        for (const auto &[bit, word] : kIfhCapWords)
            if (bits & bit) out.emplace_back(word);
    } catch (const Error &) {
        // A handler that cannot be asked shows no capabilities.
    }
    return out;
}

std::string Join(const std::vector<std::string> &items, std::string_view sep) {
    std::string out;
    for (const auto &s : items) {
        if (!out.empty()) out += sep;
        out += s;
    }
    return out;
}

json HandlerJsonWith(const Handler &h, bool registered) {
    json j = {{"id", h.id},
              {"name", h.name},
              {"extensions", Split(h.extensions, ' ')},
              {"caps", CapsWords(h, registered)},
              {"mime", h.flavor("mime").value_or("")},
              {"description", h.flavor("desc").value_or("")},
              {"signature", HexBytes(h.signature)},
              {"flags", h.flags & ~PXL_LIB_MISSING},
              {"handler_data", h.handlerData},
              {"flavors", h.flavors}};
    if (registered) j["missing"] = h.libraryMissing();
    return j;
}

std::string Plural(size_t n, std::string_view word) {
    return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// Handler counts of registered libraries by key.
USHORT RegisteredCount(const std::vector<Library> &libs, const std::string &key) {
    for (const auto &l : libs)
        if (l.path == key) return l.handlerCount;
    return 0;
}

bool AllDigits(std::string_view s) {
    return !s.empty() && s.size() <= 5 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A library registered by install or setup.
struct Installed {
    std::string source;  // as the user named it
    std::string key;
    bool already = false;  // registered before, under this key, from this very file
};

// Registers the library file at `file`: copied into `into` when given, else where it is. Either
// way the library is given a target directory and so forms the key itself, the way the
// directory scan does (the directory resolved, a backslash and the file name, upper-cased);
// where it is, the copy onto itself changes nothing. The key is never relative. Returns the
// key as the library wrote it: the registered key that names the registered file; nullopt when
// none does (the key names another file whose name differs only in case, or another process
// removed it meanwhile).
std::optional<std::string> InstallLibrary(const std::string &file, const std::optional<std::string> &into) {
    const std::string dir = into ? *into : DirectoryOf(file);
    pxl::install(file, dir);
    const std::string registered = into ? dir + "/" + GetFileName(file.c_str(), 0, 0) : file;
    for (const auto &key : KeysNaming(registered))
        if (!IsRelativeKey(key)) return key;
    return std::nullopt;
}

constexpr std::string_view kKeyNamesAnother =
    "registered, but its key does not name this file (another file's name differs only in case, "
    "or it was removed meanwhile)";

// The libraries that one install or setup registers, and those it could not.
class Registrations {
public:
    explicit Registrations(std::string_view command) : command_(command) {}

    void Add(const std::string &file, const std::optional<std::string> &into) {
        try {
            if (!into)
                if (auto key = AlreadyRegistered(file)) {
                    done_.push_back({file, std::move(*key), true});
                    return;
                }
            if (auto key = InstallLibrary(file, into)) {
                done_.push_back({file, std::move(*key)});
                return;
            }
            Fail(file, kKeyNamesAnother, ErrorJson(kKeyNamesAnother));
        } catch (const Error &e) {
            PrintError(command_ + ": " + file, e.code());
            failed_.push_back({{"library", file}, {"error", ErrorJson(e.code())}});
        }
    }

    // Stamps what was registered in the tool's record; unless `asJson`, says "<verb> KEY (N
    // handlers)" for each, "already registered KEY (N handlers)" for those that were. Returns
    // them for JSON (with their sources when `withSource`).
    json Finish(std::string_view verb, bool withSource, bool asJson) const {
        const auto libs = pxl::libraries();
        std::vector<std::pair<std::string, std::optional<FileStamp>>> stamps;
        json installed = json::array();
        for (const auto &d : done_) {
            if (!d.already) stamps.emplace_back(d.key, StampOfKey(d.key));
            const USHORT n = RegisteredCount(libs, d.key);
            json j = {{"library", d.key}, {"file", ShownPath(d.key)}};
            if (withSource) j["source"] = d.source;
            j["handlers"] = n;
            j["already_registered"] = d.already;
            installed.push_back(std::move(j));
            if (!asJson)
                std::cout << (d.already ? std::string_view("already registered") : verb) << ' '
                          << ShownPath(d.key) << " (" << Plural(n, "handler") << ")\n";
        }
        ToolRecord::Update(stamps);
        return installed;
    }

    const json &failed() const { return failed_; }
    int status() const { return failed_.empty() ? kExitOk : kExitFailure; }

private:
    // The absolute key under which `file` is registered, when the tool's record holds for it the
    // stamp the file still has: registering it again would write the same records. nullopt
    // otherwise (not registered, registered by another program, or the file changed since).
    // A record that cannot be read whole, or an earlier version's record file still to be taken
    // over, is rewritten by registering again.
    std::optional<std::string> AlreadyRegistered(const std::string &file) {
        if (!record_) {
            std::string error;
            record_ = ToolRecord::Read(&error);
            std::error_code ec;
            const auto earlier = ToolRecord::EarlierFile();
            if (!error.empty() || (earlier && fs::exists(*earlier, ec))) record_->clear();
        }
        for (const auto &key : KeysNaming(file)) {
            if (IsRelativeKey(key)) continue;
            const auto now = StampOfKey(key);
            if (!now) continue;
            for (const auto &[recorded, stamp] : *record_)
                if (recorded == key && stamp.file == now->file && stamp.size == now->size &&
                    stamp.mtimeNs == now->mtimeNs)
                    return key;
        }
        return std::nullopt;
    }

    void Fail(const std::string &file, std::string_view message, json error) {
        PrintError(command_ + ": " + file, message);
        failed_.push_back({{"library", file}, {"error", std::move(error)}});
    }

    std::string command_;
    std::vector<Installed> done_;
    json failed_ = json::array();
    std::optional<std::vector<std::pair<std::string, FileStamp>>> record_;
};

}  // namespace

json HandlerJson(const Handler &h) { return HandlerJsonWith(h, true); }

std::optional<std::string> ProfileUnreadable() {
    ULONG status = PRF_STATUS_OK;
    if (!PrfQueryProfileStatus(HINI_USERPROFILE, &status)) return std::nullopt;
    switch (status) {
    case PRF_STATUS_OK:
    case PRF_STATUS_ABSENT: return std::nullopt;
    case PRF_STATUS_NO_LOCATION: return "there is no place for it (set USER_INI or HOME)";
    case PRF_STATUS_NOT_FILE: return "it is not a regular file (a directory, FIFO or device)";
    case PRF_STATUS_DANGLING: return "it is a symbolic link to nothing";
    case PRF_STATUS_NO_ACCESS: return "it cannot be opened (permissions)";
    case PRF_STATUS_NOT_DATABASE: return "it is not an SQLite database";
    case PRF_STATUS_FOREIGN: return "it is an SQLite database of another application; it is left as it is";
    case PRF_STATUS_DAMAGED: return "it is damaged";
    default: return "status " + std::to_string(status);
    }
}

bool RefuseUnreadableProfile(std::string_view command, bool asJson) {
    const auto why = ProfileUnreadable();
    if (!why) return false;
    const auto path = ProfilePath();
    const std::string where = path ? path->string() : std::string("(none)");
    PrintError(command, PXL_ERR_PROFILE_READ, "the profile " + where + " cannot be read: " + *why);
    if (asJson)
        PrintJson({{"error", ErrorJson(PXL_ERR_PROFILE_READ)},
                   {"profile", {{"path", where}, {"readable", false}, {"reason", *why}}}});
    return true;
}

std::vector<std::pair<USHORT, std::string>> LibraryOfHandlers(const std::vector<Library> &libs) {
    std::vector<std::pair<USHORT, std::string>> out;
    for (const auto &l : libs)
        for (unsigned i = 0; i < l.handlerCount; ++i)
            out.emplace_back(static_cast<USHORT>(l.firstHandlerId + i), l.path);
    return out;
}

// ---- install -----------------------------------------------------------------------------

int RunInstall(const InstallArgs &args) {
    Registrations registered("install");
    for (const std::string &lib : args.libraries) registered.Add(lib, args.into);
    const json installed = registered.Finish("installed", true, args.json);
    if (args.json) PrintJson({{"installed", installed}, {"failed", registered.failed()}});
    return registered.status();
}

// ---- remove ------------------------------------------------------------------------------

int RunRemove(const RemoveArgs &args) {
    std::string removedKey;
    try {
        if (AllDigits(args.target)) {
            const unsigned long number = std::stoul(args.target);
            if (number == 0 || number > 0xFFFF) throw Error(PXL_ERR_BAD_INDEX, args.target);
            for (const auto &l : pxl::libraries())
                if (l.number == number) removedKey = l.path;
            try {
                pxl::uninstall(static_cast<USHORT>(number));
            } catch (const Error &e) {
                if (e.code() == PXL_WARN_LIB_MISSING && !removedKey.empty())
                    PrintWarning("the file of library " + args.target +
                                 " is missing; remove it by its key: pxl remove '" +
                                 removedKey + "'");
                throw;
            }
        } else {
            // The key as given first (the library compares it exactly), then the registered
            // keys that name the same file as the path given.
            std::vector<std::string> tries{args.target};
            for (auto &key : KeysNaming(args.target))
                if (key != args.target) tries.push_back(std::move(key));
            std::optional<Error> first;
            for (const auto &key : tries) {
                try {
                    pxl::uninstall(key);
                    removedKey = key;
                    break;
                } catch (const Error &e) {
                    if (!first) first = Error(e.code(), args.target);
                    if (e.code() != PXL_ERR_PROFILE_READ) break;
                }
            }
            if (removedKey.empty()) throw *first;
        }
    } catch (const Error &e) {
        // The library answers a key it does not hold with PXL_ERR_PROFILE_READ; only when the
        // profile itself cannot be read is that what went wrong.
        const auto unreadable = e.code() == PXL_ERR_PROFILE_READ ? ProfileUnreadable() : std::nullopt;
        const bool unknown = e.code() == PXL_ERR_PROFILE_READ && !unreadable;
        if (unknown)
            PrintError("remove: " + args.target,
                       "not registered (pxl list --libraries shows the registered libraries)");
        else
            PrintError("remove: " + args.target, e.code(), unreadable.value_or(""));
        if (args.json) {
            json error = ErrorJson(e.code());
            if (unknown) error["detail"] = "not registered";
            PrintJson({{"removed", nullptr}, {"error", error}});
        }
        return kExitFailure;
    }
    ToolRecord::Update({{removedKey, std::nullopt}});
    if (args.json) PrintJson({{"removed", removedKey}});
    else std::cout << "removed " << ShownPath(removedKey) << '\n';
    return kExitOk;
}

// ---- setup -------------------------------------------------------------------------------

int RunSetup(bool asJson) {
    json doc;
    const int status = SetupRegister(asJson, doc);
    if (asJson) PrintJson(doc);
    return status;
}

int SetupRegister(bool asJson, json &doc) {
    std::optional<fs::path> dir;
    std::error_code ec;
    const auto candidates = HandlerDirCandidates();
    for (const auto &c : candidates)
        if (fs::is_directory(c, ec)) {
            dir = c;
            break;
        }
    if (!dir) {
        std::string where;
        for (const auto &c : candidates) where += (where.empty() ? "" : ", ") + c.string();
        PrintError("setup", "no handler directory (looked in " + where + ")");
        doc = {{"handler_dir", nullptr}, {"installed", json::array()}, {"error", ErrorJson(PXL_ERR_BAD_PATH)}};
        return kExitFailure;
    }
    std::vector<Library> found;
    try {
        found = pxl::scanDirectory(dir->string());
    } catch (const Error &e) {
        PrintError("setup: " + dir->string(), e.code());
        doc = {{"handler_dir", dir->string()}, {"installed", json::array()}, {"error", ErrorJson(e.code())}};
        return kExitFailure;
    }
    if (found.empty()) {
        PrintError("setup", "no handler libraries in " + dir->string());
        doc = {{"handler_dir", dir->string()}, {"installed", json::array()}, {"failed", json::array()}};
        return kExitFailure;
    }
    // Each where it is, as install registers a file: the key the library forms is the scan's path.
    Registrations registered("setup");
    for (const auto &lib : found) registered.Add(lib.path, std::nullopt);
    const json installed = registered.Finish("registered", false, asJson);
    doc = {{"handler_dir", dir->string()}, {"installed", installed}, {"failed", registered.failed()}};
    return registered.status();
}

// ---- list --------------------------------------------------------------------------------

int RunList(const ListArgs &args) {
    const Style out(STDOUT_FILENO);
    // A profile that cannot be read lists nothing: that is no empty registry.
    if (RefuseUnreadableProfile("list", args.json)) return kExitFailure;
    const auto libs = pxl::libraries();
    if (args.libraries) {
        if (args.json) {
            json arr = json::array();
            for (const auto &l : libs)
                arr.push_back({{"number", l.number}, {"path", l.path}, {"key", l.path},
                               {"file", l.missing ? json(nullptr) : json(ShownPath(l.path))},
                               {"first_handler", l.firstHandlerId}, {"handlers", l.handlerCount},
                               {"missing", l.missing}});
            PrintJson({{"libraries", arr}});
            return kExitOk;
        }
        if (libs.empty()) {
            std::cout << "no handler libraries registered\n";
            return kExitOk;
        }
        std::vector<std::string> header{"#", "HANDLERS", "LIBRARY", "STATUS"};
        if (args.verbose) header.emplace_back("KEY");
        Table t(header);
        for (const auto &l : libs) {
            const std::string ids =
                l.handlerCount == 0 ? "-"
                : l.handlerCount == 1
                    ? std::to_string(l.firstHandlerId)
                    : std::to_string(l.firstHandlerId) + "-" +
                          std::to_string(l.firstHandlerId + l.handlerCount - 1);
            std::vector<std::string> row{std::to_string(l.number), ids, ShownPath(l.path),
                                         l.missing ? out.red("missing") : "ok"};
            if (args.verbose) row.push_back(l.path);
            t.Add(std::move(row));
        }
        t.Print(out);
        return kExitOk;
    }
    const auto handlers = pxl::handlers();
    const auto owner = LibraryOfHandlers(libs);
    auto libraryOf = [&](USHORT id) {
        for (const auto &[hid, key] : owner)
            if (hid == id) return key;
        return std::string();
    };
    // -v: the save options of each handler that saves (its library is loaded to ask it).
    auto optionsOf = [&](const Handler &h) -> std::optional<std::vector<SaveOption>> {
        if (!args.verbose || h.libraryMissing() || !canSave(h)) return std::nullopt;
        try {
            return pxl::saveOptions(h.id);
        } catch (const Error &) {
            return std::vector<SaveOption>{};
        }
    };
    if (args.json) {
        json arr = json::array();
        for (const auto &h : handlers) {
            json j = HandlerJson(h);
            j["library"] = libraryOf(h.id);
            if (const auto options = optionsOf(h)) {
                json list = json::array();
                for (const SaveOption &o : *options) list.push_back(SaveOptionJson(o));
                j["save_options"] = std::move(list);
            }
            j["library_file"] = j["library"].get<std::string>().empty()
                                    ? json(nullptr) : json(ShownPath(libraryOf(h.id)));
            arr.push_back(std::move(j));
        }
        PrintJson({{"handlers", arr}});
        return kExitOk;
    }
    if (handlers.empty()) {
        std::cout << kNoHandlers << '\n';
        return kExitOk;
    }
    std::vector<std::string> header{"ID", "NAME", "EXTENSIONS", "CAPS", "LIBRARY"};
    if (args.verbose) header.emplace_back("KEY");
    Table t(header);
    for (const auto &h : handlers) {
        const std::string key = libraryOf(h.id);
        std::string lib = key.empty() ? key : ShownPath(key);
        if (h.libraryMissing()) lib.append(" ").append(out.red("(missing)"));
        std::vector<std::string> row{std::to_string(h.id), h.name, h.extensions, Join(CapsWords(h, true), ","), lib};
        if (args.verbose) row.push_back(key);
        t.Add(std::move(row));
    }
    t.Print(out);
    if (args.verbose) {
        std::cout << "\nsave options (pxl convert -O NAME[=VALUE]):\n";
        for (const auto &h : handlers)
            if (const auto options = optionsOf(h)) {
                std::cout << "  " << out.bold(h.name) << " (#" << h.id << ")\n";
                PrintSaveOptions(*options, 4);
            }
    }
    return kExitOk;
}

// ---- scan --------------------------------------------------------------------------------

int RunScan(const PathArgs &args) {
    const Style out(STDOUT_FILENO);
    std::error_code ec;
    try {
        if (fs::is_directory(args.path, ec)) {
            const auto found = pxl::scanDirectory(args.path);
            json arr = json::array();
            int status = kExitOk;
            for (const auto &lib : found) {
                json handlers = json::array();
                std::vector<Handler> hs;
                try {
                    hs = pxl::scanLibrary(lib.path);
                } catch (const Error &e) {
                    PrintError("scan: " + lib.path, e.code());
                    status = kExitFailure;
                }
                for (const auto &h : hs) handlers.push_back(HandlerJsonWith(h, false));
                arr.push_back({{"path", lib.path}, {"registered", lib.registered},
                               {"handlers", handlers}});
                if (!args.json) {
                    std::cout << out.bold(lib.path) << "  "
                              << (lib.registered ? out.green("registered") : "not registered")
                              << "  " << Plural(hs.size(), "handler") << '\n';
                    Table t({"#", "NAME", "EXTENSIONS", "SIGNATURE", "CAPS"});
                    for (const auto &h : hs)
                        t.Add({std::to_string(h.id), h.name, h.extensions, HexBytes(h.signature),
                               Join(CapsWords(h, false), ",")});
                    if (!t.empty()) t.Print(out, 2);
                }
            }
            if (args.json) PrintJson({{"directory", args.path}, {"libraries", arr}});
            else if (found.empty()) std::cout << "no handler libraries in " << args.path << '\n';
            return status;
        }
        const auto hs = pxl::scanLibrary(args.path);
        if (args.json) {
            json arr = json::array();
            for (const auto &h : hs) arr.push_back(HandlerJsonWith(h, false));
            PrintJson({{"library", args.path}, {"handlers", arr}});
            return kExitOk;
        }
        Table t({"#", "NAME", "EXTENSIONS", "SIGNATURE", "CAPS"});
        for (const auto &h : hs)
            t.Add({std::to_string(h.id), h.name, h.extensions, HexBytes(h.signature),
                   Join(CapsWords(h, false), ",")});
        if (t.empty()) std::cout << args.path << " holds no handlers\n";
        else t.Print(out);
        return kExitOk;
    } catch (const Error &e) {
        PrintError("scan: " + args.path, e.code());
        if (args.json) PrintJson({{"path", args.path}, {"error", ErrorJson(e.code())}});
        return kExitFailure;
    }
}

}  // namespace pxl::tool
