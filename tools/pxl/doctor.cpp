// pxl doctor: the profile, registered libraries whose files are missing or changed since the
// tool registered them, and handlers that compete for the same files.
#include "tool.h"

#include <pxl/os2prf.h>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace pxl::tool {

namespace {

// RunDoctor checks the handler registry in stages, gathers its findings in one JSON document and
// lets the `problems` flag decide the exit status. The stored entries are audited first; then the
// registered libraries are compared with their files, the tool's record and the system profile;
// last, handlers are grouped by the signatures and extensions they share. The helpers before it
// only return findings, and RunDoctor prints them, either as the document or as a text report
// built from the same results. A profile that cannot be read ends the run before the audit.
bool StartsWith(const std::vector<uint8_t> &bytes, const std::vector<uint8_t> &prefix) {
    return prefix.size() <= bytes.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Gives one character per byte, so positions match the signature: the bytes 89 50 4E 47 come out
// as ".PNG".
std::string Printable(const std::vector<uint8_t> &bytes) {
    std::string s;
    for (uint8_t b : bytes) s += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    return s;
}

// A set of handlers that one detection pass offers the same files, in the order it tries them.
struct Competition {
    std::string claim;  // the signature (hex) or the extension
    // For an extension this is the same text as the claim.
    std::string shown;  // the signature's printable bytes
    // These point into the handler vector given to the function that built the group, so that
    // vector must outlive the group and must not be changed meanwhile.
    std::vector<const Handler *> handlers;
};

// Signature pass: a file whose leading bytes are S goes to every handler whose signature is a
// prefix of S. Handlers without a signature take part for every file and are listed apart.
std::vector<Competition> SignatureCompetitions(const std::vector<Handler> &hs) {
    std::vector<Competition> out;
    for (const auto &x : hs) {
        if (x.signature.empty()) continue;
        // Each signature in turn plays the file's leading bytes. With handlers for 42 4D and 42 4D
        // 36, the longer one collects both handlers, while the shorter one collects only its own
        // and is dropped below.
        Competition c{HexBytes(x.signature), Printable(x.signature), {}};
        for (const auto &h : hs)
            if (!h.signature.empty() && StartsWith(x.signature, h.signature)) c.handlers.push_back(&h);
        // A signature is a prefix of itself, so its own handler is in the list and a count of one
        // means nobody competes.
        if (c.handlers.size() < 2) continue;
        // Handlers with equal signatures produce the same group once each; only the first is kept.
        const bool seen = std::any_of(out.begin(), out.end(),
                                      [&](const Competition &o) { return o.claim == c.claim; });
        if (!seen) out.push_back(std::move(c));
    }
    return out;
}

// Extension pass: the library looks the file's upper-cased extension up as a substring of each
// handler's extension text, so "TIF" reaches a handler of "TIFF" as well.
std::vector<Competition> ExtensionCompetitions(const std::vector<Handler> &hs) {
    // Distinct extensions in the order the handlers first name them, which is also the order of
    // the report.
    std::vector<std::string> words;
    for (const auto &h : hs)
        for (auto &w : Split(h.extensions, ' '))
            if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    std::vector<Competition> out;
    for (const auto &w : words) {
        // The match works in one direction: "TIF" is found in the text "TIFF", but "TIFF" is not
        // found in "TIF". Two such handlers therefore compete for .tif files and not for .tiff
        // files.
        Competition c{w, w, {}};
        for (const auto &h : hs)
            if (h.extensions.find(w) != std::string::npos) c.handlers.push_back(&h);
        if (c.handlers.size() >= 2) out.push_back(std::move(c));
    }
    return out;
}

std::string Who(const Handler &h) { return h.name + " (#" + std::to_string(h.id) + ")"; }

// ---- The registry's entries as stored ------------------------------------------------------

constexpr const char *kHandlerApps[] = {"PXL110_HANDLERS", "PXL110_SIGNATURES", "PXL110_FLAVORS"};

// What one pass over the stored entries found. A key is tested for completeness and for being
// relative independently, so it can stand in both lists.
struct RegistryAudit {
    struct Incomplete {
        std::string key;
        std::vector<std::string> faults;
    };
    std::vector<Incomplete> incomplete;
    std::vector<std::string> relative;
    std::vector<std::string> leftovers;  // "APPLICATION|key" of no registered handler
};

// Checks every registration as the library reads it: a count of 2 bytes, and for each handler
// 1..count a description that reads back in full, a signature of at most 16 bytes and a flavor
// text. Read in one snapshot, so another process's change is seen whole or not at all.
RegistryAudit AuditRegistry() {
    RegistryAudit audit;
    // Named, so that it lives until the function returns and covers the left-over scan at the end
    // as well.
    const ProfileSnapshot snapshot;
    // The handler keys that the stored counts call for; whatever else the handler applications
    // hold is left over.
    std::set<std::string> handlerKeys;
    for (const std::string &key : ProfileKeys(kLibrariesApp)) {
        std::vector<std::string> faults;
        // Stays 0 when the stored count is unusable. No handler is then checked, and the entries
        // that library does have turn up as left-overs.
        unsigned count = 0;
        const auto value = ProfileValue(kLibrariesApp, key.c_str());
        if (!value || value->size() != 2) {
            faults.push_back("its handler count is not 2 bytes");
        } else {
            // The low byte comes first: 02 00 is 2 and 01 01 is 257. Without the casts to unsigned
            // char, a byte from 0x80 up could be sign-extended and spoil the count.
            count = static_cast<unsigned char>((*value)[0]) |
                    static_cast<unsigned>(static_cast<unsigned char>((*value)[1])) << 8;
        }
        for (unsigned n = 1; n <= count; ++n) {
            const std::string hk = key + "." + std::to_string(n);
            // Noted before any check, so that the entries of a handler with faults are not
            // reported as left-overs too.
            handlerKeys.insert(hk);
            const std::string which = "handler " + std::to_string(n);
            if (const auto d = ProfileValue(kHandlerApps[0], hk.c_str())) {
                unsigned short index = 0;
                unsigned long data = 0, flags = 0;
                // The limit of 39 in the format leaves room for the terminator in these buffers;
                // raising one means raising the other.
                char name[40] = {}, ext[40] = {};
                const std::string text = d->substr(0, d->find('\0'));
                // All five fields must convert. "3;0;Name;EXT;1" gives 5, but "3;0;;EXT;1" stops
                // at 2 because %[ needs at least one character. A name of more than 39 characters
                // stops at 3, since the next character is not the expected semicolon.
                if (std::sscanf(text.c_str(), "%hu;%lu;%39[^;];%39[^;];%lu", &index, &data, name, ext,
                                &flags) != 5)
                    faults.push_back(which + "'s description does not read back in full");
            } else {
                faults.push_back(which + " has no description");
            }
            if (const auto sig = ProfileValue(kHandlerApps[1], hk.c_str())) {
                // Exactly 16 bytes still pass, and so does a signature that is stored but empty;
                // only a signature with no entry at all is reported as absent.
                if (sig->size() > 16) faults.push_back(which + "'s signature is longer than 16 bytes");
            } else {
                faults.push_back(which + " has no signature");
            }
            if (!ProfileValue(kHandlerApps[2], hk.c_str())) faults.push_back(which + " has no flavor text");
        }
        if (!faults.empty()) audit.incomplete.push_back({key, std::move(faults)});
        if (IsRelativeKey(key)) audit.relative.push_back(key);
    }
    // Needs the complete handlerKeys, so it follows the loop over the libraries. A key left in
    // several applications is listed once for each.
    for (const char *app : kHandlerApps)
        for (const std::string &hk : ProfileKeys(app))
            if (!handlerKeys.count(hk)) audit.leftovers.push_back(std::string(app) + "|" + hk);
    return audit;
}

// Whether library `key` is registered in the user profile exactly as in the system profile: its
// handler count and each handler's description, signature and flavor text.
bool SameAsSystem(const std::string &key) {
    // The comparison is byte for byte. A library the system profile does not hold has no value
    // there, so it differs from the user's count and the answer is false.
    const auto count = ProfileValue(kLibrariesApp, key.c_str());
    if (!count || count != ProfileValue(kLibrariesApp, key.c_str(), HINI_SYSTEMPROFILE) || count->size() != 2)
        return false;
    const unsigned n = static_cast<unsigned char>((*count)[0]) | static_cast<unsigned char>((*count)[1]) << 8;
    // An entry absent from both profiles counts as equal, so this tells whether the two
    // registrations match, not whether they are complete; AuditRegistry does the latter.
    for (unsigned i = 1; i <= n; ++i) {
        const std::string hk = key + "." + std::to_string(i);
        for (const char *app : kHandlerApps)
            if (ProfileValue(app, hk.c_str()) != ProfileValue(app, hk.c_str(), HINI_SYSTEMPROFILE)) return false;
    }
    return true;
}

// How to put an incomplete registration right: remove it by its key, then register the file
// again.
std::string Repair(const std::string &key) {
    // When no file is found for the key, the key itself stands in as the path to install. The
    // single quotes keep a shell from taking backslashes in the key as escapes.
    const auto file = FileOfKey(key);
    return "pxl remove '" + key + "', then pxl install '" + (file ? file->string() : key) + "'";
}

}  // namespace

// The exit status is failure for an unreadable profile or record, incomplete or relative
// registrations, system libraries not taken over, libraries that are missing, changed or outdated,
// and left-behind temporary files. Competing handlers, left-over entries, unrecorded libraries and
// records without a library are reported without affecting it.
int RunDoctor(bool asJson) {
    const Style out(STDOUT_FILENO);
    bool problems = false;
    json doc;

    // The profile and the tool's record.
    const auto profile = ProfilePath();
    std::error_code ec;
    // With an error code passed, exists reports false instead of throwing when the path cannot be
    // examined.
    const bool profileExists = profile && fs::exists(*profile, ec);
    // A USER_INI that is set but empty is reported as "default".
    doc["profile"] = {{"path", profile ? json(profile->string()) : json(nullptr)},
                      {"exists", profileExists},
                      {"from", std::getenv("USER_INI") && *std::getenv("USER_INI") ? "USER_INI" : "default"}};
    std::string recordError;
    const auto record = ToolRecord::Read(&recordError);
    const auto earlierRecord = ToolRecord::EarlierFile();
    // symlink_status does not follow a link, so a link whose target is gone still counts as an
    // earlier record. Any outcome other than a clear "not found" counts as well.
    const bool earlierExists = earlierRecord && fs::symlink_status(*earlierRecord, ec).type() !=
                                                    fs::file_type::not_found;
    doc["record"] = {{"path", profile ? json(profile->string()) : json(nullptr)},
                     {"application", ToolRecord::kApplication},
                     {"entries", record.size()},
                     {"earlier_file", earlierExists ? json(earlierRecord->string()) : json(nullptr)},
                     {"error", recordError.empty() ? json(nullptr) : json(recordError)}};
    if (!recordError.empty()) problems = true;

    // A profile that cannot be read has nothing to check: that is the problem.
    if (const auto why = ProfileUnreadable()) {
        // Returning here leaves the document with the profile, the record and the verdict only.
        // "healthy" has to be set on this path because the assignment near the end is not reached.
        doc["profile"]["readable"] = false;
        doc["profile"]["reason"] = *why;
        doc["healthy"] = false;
        if (asJson) PrintJson(doc);
        else
            std::cout << out.bold("profile") << "  " << (profile ? profile->string() : "(none)") << "  "
                      << out.red("cannot be read") << ": " << *why << '\n'
                      << out.red("problems found") << '\n';
        return kExitFailure;
    }
    doc["profile"]["readable"] = true;

    // Registrations as stored: complete, and under absolute keys.
    const RegistryAudit audit = AuditRegistry();
    json incompleteJson = json::array();
    for (const auto &i : audit.incomplete)
        incompleteJson.push_back({{"library", i.key}, {"faults", i.faults}, {"repair", Repair(i.key)}});
    doc["registry"] = {{"incomplete", incompleteJson},
                       {"relative_keys", audit.relative},
                       {"leftover_entries", audit.leftovers}};
    // Left-over entries are in the document but do not count, as they belong to no registered
    // handler.
    if (!audit.incomplete.empty() || !audit.relative.empty()) problems = true;

    // The system profile: what a new user's profile starts as, and what the installation
    // registered and recorded of its own libraries.
    const auto systemFile = SystemProfileFile();
    // Preset, so that a query which does not fill it in reads as a profile without a location.
    ULONG systemStatus = PRF_STATUS_NO_LOCATION;
    PrfQueryProfileStatus(HINI_SYSTEMPROFILE, &systemStatus);
    const bool systemReadable = systemStatus == PRF_STATUS_OK;
    // An unreadable system profile gives empty lists here and in the next line, so nothing is
    // reported as not taken over and no library is judged by the system's record.
    const auto systemKeys = systemReadable ? ProfileKeys(kLibrariesApp, HINI_SYSTEMPROFILE) : std::vector<std::string>{};
    const auto systemRecord = systemReadable ? ToolRecord::ReadSystem() : decltype(ToolRecord::ReadSystem()){};

    // Registered libraries against their files and the record.
    const auto libs = pxl::libraries();
    const auto handlers = pxl::handlers();
    // Keys are compared as exact text: a system library counts as taken over only when the user's
    // list holds the very same key.
    std::vector<std::string> notTakenOver;
    for (const auto &key : systemKeys)
        if (std::none_of(libs.begin(), libs.end(), [&](const Library &l) { return l.path == key; }))
            notTakenOver.push_back(key);
    json notTakenJson = json::array();
    for (const auto &key : notTakenOver) notTakenJson.push_back({{"key", key}, {"file", ShownPath(key)}});
    doc["system_profile"] = {
        {"path", systemFile ? json(systemFile->string()) : json(nullptr)},
        {"exists", systemStatus != PRF_STATUS_ABSENT && systemStatus != PRF_STATUS_NO_LOCATION},
        {"readable", systemReadable},
        {"libraries", systemKeys.size()},
        {"not_taken_over", notTakenJson},
        {"repair", notTakenOver.empty() ? json(nullptr) : json("pxl setup")}};
    if (!notTakenOver.empty()) problems = true;
    json libsJson = json::array();
    std::vector<std::string> lines;
    // The first test that fits decides the state. Suppose the record says 1000 bytes and the file
    // now has 1200: if the system record has those 1200 bytes and the same time, the library is
    // "ok" or "outdated", depending on SameAsSystem; otherwise it is "changed".
    for (const auto &l : libs) {
        const auto now = StampOfKey(l.path);
        const auto rec = std::find_if(record.begin(), record.end(),
                                      [&](const auto &r) { return r.first == l.path; });
        std::string state, detail;
        // This test has to come first, because the ones after it read `now` without checking it.
        if (l.missing || !now) {
            state = "missing";
            detail = "the file does not exist";
        } else if (const auto sys = std::find_if(systemRecord.begin(), systemRecord.end(),
                                                 [&](const auto &r) { return r.first == l.path; });
                   (rec == record.end() || rec->second.size != now->size || rec->second.mtimeNs != now->mtimeNs) &&
                   sys != systemRecord.end() && sys->second.size == now->size &&
                   sys->second.mtimeNs == now->mtimeNs) {
            // One of the installation's libraries, as the installation last registered it: the
            // file is what the package put there. The user's registration of it is current when
            // it is the system profile's.
            if (SameAsSystem(l.path)) {
                state = "ok";
                detail = "as installed";
            } else {
                // The file is the one the installation recorded, yet the user's registration still
                // differs from the system's in its count or in some handler's entry.
                state = "outdated";
                detail = "the installation updated it; pxl setup takes the new registration over";
            }
        } else if (rec == record.end()) {
            state = "unrecorded";
            detail = "not registered by this tool: no size or time to compare";
        } else if (rec->second.size != now->size || rec->second.mtimeNs != now->mtimeNs) {
            state = "changed";
            // Both sizes are shown even when only the time differs, as in "size 500 -> 500,
            // modified since registration". When only the size differs, the remark about the time
            // is left out.
            detail = "size " + std::to_string(rec->second.size) + " -> " + std::to_string(now->size) +
                     (rec->second.mtimeNs != now->mtimeNs ? ", modified since registration" : "");
        } else {
            state = "ok";
        }
        // "unrecorded" is missing from this list on purpose of its meaning: with no earlier stamp
        // there is nothing that could have gone wrong.
        if (state == "missing" || state == "changed" || state == "outdated") problems = true;
        // "path" and "key" both carry the key as stored; the file it resolves to is in "file",
        // which is null when there is no stamp.
        json j = {{"number", l.number}, {"path", l.path}, {"key", l.path}, {"state", state},
                  {"file", now ? json(now->file) : json(nullptr)}};
        if (rec != record.end())
            j["recorded"] = {{"size", rec->second.size}, {"mtime_ns", rec->second.mtimeNs}};
        if (now) j["current"] = {{"size", now->size}, {"mtime_ns", now->mtimeNs}};
        libsJson.push_back(std::move(j));
        if (state != "ok") {
            const std::string mark = state == "unrecorded" ? out.yellow(state) : out.red(state);
            lines.push_back("  " + mark + "  " + ShownPath(l.path) + (detail.empty() ? "" : "  (" + detail + ")"));
        }
    }
    doc["libraries"] = libsJson;
    // Record entries whose library is no longer registered. They are listed for information and
    // leave `problems` as it is.
    json stale = json::array();
    for (const auto &entry : record)
        if (std::none_of(libs.begin(), libs.end(),
                         [&](const Library &l) { return l.path == entry.first; }))
            stale.push_back(entry.first);
    doc["recorded_not_listed"] = stale;

    // Competing handlers.
    const auto owner = LibraryOfHandlers(libs);
    // Describes a handler for the JSON lists, with the key of the library that owns it, or an
    // empty text when no owner is found.
    auto brief = [&](const Handler &h) {
        std::string lib;
        for (const auto &[id, key] : owner)
            if (id == h.id) lib = key;
        return json{{"id", h.id}, {"name", h.name}, {"library", lib}};
    };
    json sigJson = json::array();
    const auto sigs = SignatureCompetitions(handlers);
    for (const auto &c : sigs) {
        json members = json::array();
        for (const Handler *h : c.handlers) members.push_back(brief(*h));
        // front() is valid because a group is kept only with two or more members. They stand in
        // the order of `handlers`, so the first member is the one tried first.
        sigJson.push_back({{"signature", c.claim}, {"handlers", members}, {"tried_first", c.handlers.front()->id}});
    }
    // Handlers without a signature are skipped by SignatureCompetitions and would otherwise not
    // appear in the signature findings at all.
    json anyJson = json::array();
    for (const auto &h : handlers)
        if (h.signature.empty()) anyJson.push_back(brief(h));
    json extJson = json::array();
    const auto exts = ExtensionCompetitions(handlers);
    for (const auto &c : exts) {
        json members = json::array();
        for (const Handler *h : c.handlers) members.push_back(brief(*h));
        extJson.push_back({{"extension", c.claim}, {"handlers", members}, {"tried_first", c.handlers.front()->id}});
    }
    doc["same_signature"] = sigJson;
    doc["no_signature"] = anyJson;
    doc["same_extension"] = extJson;
    // Temporary files that killed installs left behind.
    json leftovers = json::array();
    for (const auto &p : LeftoverTempFiles(libs)) leftovers.push_back(p.string());
    doc["leftover_files"] = leftovers;
    if (!leftovers.empty()) problems = true;
    // Must come after the last check that can set `problems`; a new check belongs above this line,
    // or the document and the exit status would disagree.
    doc["healthy"] = !problems;

    // The document is complete at this point. The text report below runs no further checks and
    // cannot change the verdict.
    if (asJson) {
        PrintJson(doc);
        return problems ? kExitFailure : kExitOk;
    }

    std::cout << out.bold("profile") << "  " << (profile ? profile->string() : "(none: set USER_INI or HOME)")
              << (profileExists ? "" : "  (not created yet)") << '\n';
    std::cout << out.bold("record") << "   " << (profile ? profile->string() : "(none)") << "  ("
              << ToolRecord::kApplication << ", " << record.size()
              << (record.size() == 1 ? " library" : " libraries") << ")\n";
    if (earlierExists)
        std::cout << "  " << out.dim("earlier record") << "  " << earlierRecord->string()
                  << "  (an earlier version's; the next install, setup or remove takes it over)\n";
    if (!recordError.empty()) std::cout << "  " << out.red("unreadable") << ": " << recordError << '\n';

    std::cout << out.bold("system") << "   "
              << (systemFile ? systemFile->string() : "(none: SYSTEM_INI is set and empty)");
    // Tells a system profile that was never written from one that exists but cannot be read.
    // Neither case counts as a problem.
    if (!systemReadable)
        std::cout << "  (" << (systemStatus == PRF_STATUS_ABSENT || systemStatus == PRF_STATUS_NO_LOCATION
                                   ? "not written: pxl setup --system, as root, writes it"
                                   : "cannot be read")
                  << ")\n";
    else
        std::cout << "  (" << systemKeys.size() << (systemKeys.size() == 1 ? " library" : " libraries")
                  << ", what a new user starts with)\n";
    for (const auto &key : notTakenOver)
        std::cout << "  " << out.red("not taken over") << "  " << ShownPath(key)
                  << "  (installed for every user, not registered in this profile; pxl setup registers it)\n";
    std::cout << out.bold("registry") << (audit.incomplete.empty() && audit.relative.empty()
                                               ? "  every registration complete, every key absolute\n"
                                               : "\n");
    for (const auto &i : audit.incomplete) {
        std::string faults;
        for (const auto &f : i.faults) faults += (faults.empty() ? "" : "; ") + f;
        std::cout << "  " << out.red("incomplete") << "  " << i.key << "  (" << faults << ")\n"
                  << "    repair: " << Repair(i.key) << '\n';
    }
    for (const auto &key : audit.relative)
        std::cout << "  " << out.red("relative key") << "  " << key
                  << "  (resolved against each process's working directory, where another file may be"
                     " loaded; repair: " << Repair(key) << " by its full path)\n";
    // The text report gives only their number; the JSON document names each one.
    if (!audit.leftovers.empty())
        std::cout << "  " << out.dim("left-over entries") << "  " << audit.leftovers.size()
                  << "  (handler keys of no registered handler; never read)\n";
    std::cout << out.bold("libraries") << "  " << libs.size() << " registered";
    // `lines` holds one entry for each library whose state is not "ok", including the merely
    // unrecorded ones.
    if (lines.empty()) std::cout << ", all present and unchanged\n";
    else {
        std::cout << '\n';
        for (const auto &l : lines) std::cout << l << '\n';
    }
    for (const auto &key : stale)
        std::cout << "  " << out.dim("recorded but not listed") << "  " << key.get<std::string>()
                  << "  (removed elsewhere, or registered without handlers)\n";

    for (const auto &p : leftovers)
        std::cout << "  " << out.red("left over") << "  " << p.get<std::string>()
                  << "  (a temporary file of a killed install; the next install into its directory removes it)\n";
    std::cout << out.bold("same signature") << (sigs.empty() ? "  none\n" : "\n");
    for (const auto &c : sigs) {
        std::string line = "  " + c.claim + " \"" + c.shown + "\": ";
        // Builds a chain such as "A (#1), then B (#4)", in the order in which the handlers are
        // tried.
        for (size_t i = 0; i < c.handlers.size(); ++i) line += (i ? ", then " : "") + Who(*c.handlers[i]);
        std::cout << line << "; " << Who(*c.handlers.front()) << " is tried first\n";
    }
    // anyJson serves only as the test for whether there are such handlers; the names are taken
    // from `handlers` again.
    if (!anyJson.empty()) {
        std::cout << out.bold("no signature") << " (offered every file in the signature pass)\n";
        for (const auto &h : handlers)
            if (h.signature.empty()) std::cout << "  " << Who(h) << '\n';
    }
    std::cout << out.bold("same extension") << (exts.empty() ? "  none\n" : "\n");
    for (const auto &c : exts) {
        std::string line = "  ." + c.claim + ": ";
        // A handler can appear here without naming this exact extension, because groups are formed
        // by substring.
        for (size_t i = 0; i < c.handlers.size(); ++i) line += (i ? ", then " : "") + Who(*c.handlers[i]);
        std::cout << line << "; " << Who(*c.handlers.front()) << " is tried first\n";
    }
    std::cout << (problems ? out.red("problems found") : out.green("no problems found")) << '\n';
    return problems ? kExitFailure : kExitOk;
}

}  // namespace pxl::tool
