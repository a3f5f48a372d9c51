// pxl setup --system: the system profile, the installation's default registry, made anew from
// the handler libraries installed beside this pxl. Package scripts run it when handler
// libraries come or go; a user profile that does not exist yet starts as a copy of it.
#include "tool.h"

#include <pxl/os2prf.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

namespace fs = std::filesystem;

namespace pxl::tool {

namespace {

// An environment variable set for a scope and put back as it was (set or not) at its end or at
// Restore.
class EnvOverride {
public:
    EnvOverride(const char *name, const std::string &value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvOverride() { Restore(); }
    EnvOverride(const EnvOverride &) = delete;
    EnvOverride &operator=(const EnvOverride &) = delete;
    void Restore() {
        if (done_) return;
        done_ = true;
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char *name_;
    std::optional<std::string> old_;
    bool done_ = false;
};

// A private folder under $TMPDIR (else /tmp), removed with what it holds when it goes.
class TempFolder {
public:
    TempFolder() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/pxl-system-XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// Whether the handler directory of this installation holds any library file.
bool AnyHandlerLibrary() {
    std::error_code ec;
    for (const auto &dir : HandlerDirCandidates()) {
        if (!fs::is_directory(dir, ec)) continue;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::string ext = it->path().extension().string();
            if (Upper(ext) == ".DLL") return true;
        }
        return false;
    }
    return false;
}

}  // namespace

std::optional<fs::path> SystemProfileFile() {
    PRFPROFILE prof{};
    if (!PrfQueryProfile(0, &prof) || prof.cchSysName <= 1) return std::nullopt;
    std::string user(prof.cchUserName, '\0'), sys(prof.cchSysName, '\0');
    prof.pszUserName = user.data();
    prof.pszSysName = sys.data();
    if (!PrfQueryProfile(0, &prof)) return std::nullopt;
    return fs::path(std::string(sys.c_str()));
}

int RunSetupSystem(bool asJson) {
    const auto system = SystemProfileFile();
    if (!system) {
        PrintError("setup --system", "there is no system profile location (SYSTEM_INI is set and empty)");
        if (asJson) PrintJson({{"system_profile", nullptr}, {"error", ErrorJson("no system profile location")}});
        return kExitFailure;
    }
    const TempFolder temp;
    if (temp.path().empty()) {
        PrintError("setup --system", std::string("cannot make a temporary folder: ") + std::strerror(errno));
        return kExitFailure;
    }
    if (!AnyHandlerLibrary()) {
        // No handler library is installed: nothing is registered for new users either.
        std::error_code ec;
        fs::remove(*system, ec);
        if (ec) {
            PrintError("setup --system", "cannot remove the system profile " + system->string() + ": " + ec.message());
            return kExitFailure;
        }
        if (asJson) PrintJson({{"system_profile", system->string()}, {"installed", json::array()}, {"written", false}});
        else std::cout << "no handler libraries installed: no system profile\n";
        return kExitOk;
    }
    // Registered into a new profile of its own, made from nothing (a new profile would start as
    // a copy of the current system profile, keeping libraries that are gone).
    EnvOverride user("USER_INI", (temp.path() / "default.db").string());
    EnvOverride noSystem("SYSTEM_INI", "");
    json doc;
    int status = SetupRegister(asJson, doc);
    noSystem.Restore();
    doc["system_profile"] = system->string();
    if (status == kExitOk) {
        if (!PrfPublishSystemProfile(HINI_USERPROFILE)) {
            PrintError("setup --system", "cannot write the system profile " + system->string() +
                                             " (run as the owner of its folder, e.g. root)");
            doc["error"] = ErrorJson(PXL_ERR_PROFILE_WRITE);
            status = kExitFailure;
        } else if (!asJson) {
            std::cout << "wrote the system profile " << system->string() << '\n';
        }
    }
    doc["written"] = status == kExitOk;
    if (asJson) PrintJson(doc);
    return status;
}

}  // namespace pxl::tool
