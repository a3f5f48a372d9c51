// pxl and the system profile: `setup --system` writes the registry a new user starts with, a user
// who never ran `pxl setup` converts at once, doctor tells a profile that lacks the
// installation's handlers and does not take an upgraded library for a changed one; the image
// commands say when nothing is registered or a registered library's file is gone; libraries
// are shown by their paths on disk.
#include "run_tool.h"
#include "sample.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pxltest::ChildOptions;
using pxltest::ChildResult;

fs::path BuiltHandlerDir() { return pxltest::BinaryDir() / "lib" / "pxl" / "handlers"; }

// An installation of its own: bin/pxl (a copy of the tool, which finds the libraries of the
// build by its run path) and lib/pxl/handlers with copies of the bundled handler libraries, so
// that a test may change them.
class ToolSystem : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(prefix_ / "bin");
        fs::create_directories(handlers_);
        fs::copy_file(pxltest::PxlExe(), exe_);
        for (const auto &e : fs::directory_iterator(BuiltHandlerDir()))
            if (e.path().extension() == ".dll") {
                fs::copy_file(e.path(), handlers_ / e.path().filename());
                ++bundled_;
            }
        ASSERT_GT(bundled_, 0u);
        ASSERT_TRUE(pxl::sample::WriteBmp24(bmp_.string(), pxl::sample::Picture(24, 16)));
    }

    // The tool as the user HOME (no USER_INI), the system profile at system_.
    ChildResult AsUser(std::vector<std::string> args, const fs::path &home) {
        return Run(std::move(args), {"HOME=" + home.string(), "XDG_CONFIG_HOME"});
    }
    // The tool as the package scripts run it: on the system profile itself.
    ChildResult AsPackage(std::vector<std::string> args) {
        return Run(std::move(args), {"USER_INI=" + system_.string()});
    }
    ChildResult Run(std::vector<std::string> args, std::vector<std::string> env) {
        args.insert(args.begin(), exe_.string());
        ChildOptions o;
        o.env = {"SYSTEM_INI=" + system_.string()};
        o.env.insert(o.env.end(), env.begin(), env.end());
        o.cwd = tmp_.path();
        return pxltest::Run(args, o);
    }
    static json Parse(const ChildResult &r) {
        json doc = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
        return doc;
    }
    fs::path UserProfile(const fs::path &home) const { return home / ".config" / "pxl" / "user.ini.db"; }

    pxltest::TempDir tmp_;
    fs::path prefix_ = tmp_ / "usr";
    fs::path exe_ = prefix_ / "bin" / "pxl";
    fs::path handlers_ = prefix_ / "lib" / "pxl" / "handlers";
    fs::path system_ = tmp_ / "etc" / "pxl" / "default.db";
    fs::path bmp_ = tmp_ / "photo.bmp";
    size_t bundled_ = 0;
};

TEST_F(ToolSystem, ANewUserConvertsRightAfterTheInstallationWroteTheSystemProfile) {
    const ChildResult setup = AsPackage({"setup", "--system", "--json"});
    ASSERT_EQ(setup.status, 0) << setup.err;
    const json doc = Parse(setup);
    EXPECT_EQ(doc["system_profile"], system_.string());
    EXPECT_TRUE(doc["written"].get<bool>());
    EXPECT_EQ(doc["installed"].size(), bundled_);
    struct stat st {};
    ASSERT_EQ(stat(system_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A user who never ran pxl setup.
    const fs::path home = tmp_ / "home" / "new";
    ASSERT_FALSE(fs::exists(UserProfile(home)));
    const ChildResult info = AsUser({"info", "--json", bmp_.string()}, home);
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(Parse(info)["files"][0]["width"], 24);
    EXPECT_TRUE(fs::is_regular_file(UserProfile(home))) << "the first use made the user's own profile";
    for (const char *ext : {"png", "jpg", "gif", "tif", "webp", "bmp"}) {
        SCOPED_TRACE(ext);
        const fs::path out = tmp_ / (std::string("out.") + ext);
        const ChildResult convert = AsUser({"convert", bmp_.string(), "-o", out.string()}, home);
        ASSERT_EQ(convert.status, 0) << convert.err;
        const ChildResult back = AsUser({"info", "--json", out.string()}, home);
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(Parse(back)["files"][0]["height"], 16);
    }
    const ChildResult doctor = AsUser({"doctor", "--json"}, home);
    EXPECT_EQ(doctor.status, 0) << doctor.out;
    const json d = Parse(doctor);
    EXPECT_TRUE(d["healthy"].get<bool>()) << d.dump(1);
    EXPECT_EQ(d["system_profile"]["libraries"], bundled_);
    EXPECT_TRUE(d["system_profile"]["not_taken_over"].empty());
}

TEST_F(ToolSystem, PackageRunsLeaveUserProfilesAlone) {
    const fs::path home = tmp_ / "home" / "old";
    ASSERT_EQ(AsUser({"install", (handlers_ / "pxlbmp.dll").string()}, home).status, 0);
    const fs::path user = UserProfile(home);
    struct stat before {};
    ASSERT_EQ(stat(user.c_str(), &before), 0);
    const std::string listed = AsUser({"list", "--libraries", "--json"}, home).out;

    // Written, then written again after a library went away.
    ASSERT_EQ(AsPackage({"setup", "--system"}).status, 0);
    fs::remove(handlers_ / "pxlgif.dll");
    const ChildResult again = AsPackage({"setup", "--system", "--json"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(Parse(again)["installed"].size(), bundled_ - 1) << "the system profile is made anew";

    struct stat after {};
    ASSERT_EQ(stat(user.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(AsUser({"list", "--libraries", "--json"}, home).out, listed);

    // Every library gone: no system profile, and a new user starts with nothing.
    for (const auto &e : fs::directory_iterator(handlers_)) fs::remove(e.path());
    const ChildResult none = AsPackage({"setup", "--system"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_FALSE(fs::exists(system_));
    const ChildResult info = AsUser({"info", bmp_.string()}, tmp_ / "home" / "later");
    EXPECT_EQ(info.status, 1);
    EXPECT_NE(info.err.find("no handlers registered; run `pxl setup`"), std::string::npos) << info.err;
}

TEST_F(ToolSystem, SetupSystemSaysWhereItCannotWrite) {
    pxltest::WriteFile(tmp_ / "etc", "a file where the folder should be");
    const ChildResult r = AsPackage({"setup", "--system"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write the system profile " + system_.string()), std::string::npos) << r.err;
    const ChildResult none = Run({"setup", "--system"}, {"SYSTEM_INI="});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no system profile location"), std::string::npos) << none.err;
}

TEST_F(ToolSystem, DoctorTellsOfTheInstallationsHandlersNotTakenOver) {
    // A profile from before the installation, with one library of its own.
    const fs::path home = tmp_ / "home" / "old";
    ASSERT_EQ(AsUser({"install", (handlers_ / "pxlbmp.dll").string()}, home).status, 0);
    ASSERT_EQ(AsPackage({"setup", "--system"}).status, 0);
    const ChildResult doctor = AsUser({"doctor"}, home);
    EXPECT_EQ(doctor.status, 1);
    EXPECT_NE(doctor.out.find("not taken over"), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find((handlers_ / "pxlpng.dll").string()), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find("pxl setup registers it"), std::string::npos) << doctor.out;
    const json d = Parse(AsUser({"doctor", "--json"}, home));
    EXPECT_EQ(d["system_profile"]["not_taken_over"].size(), bundled_ - 1);
    EXPECT_EQ(d["system_profile"]["repair"], "pxl setup");

    ASSERT_EQ(AsUser({"setup"}, home).status, 0);
    const ChildResult healthy = AsUser({"doctor"}, home);
    EXPECT_EQ(healthy.status, 0) << healthy.out;
}

// A package upgrade replaces the installation's libraries and writes the system profile again:
// the files then differ from what the user's copy recorded, but are what the installation
// registered.
TEST_F(ToolSystem, AnUpgradedInstallationIsNoChangedLibrary) {
    ASSERT_EQ(AsPackage({"setup", "--system"}).status, 0);
    const fs::path home = tmp_ / "home" / "user";
    ASSERT_EQ(AsUser({"list"}, home).status, 0);  // the first use: the copy

    // The upgrade: new files (a later time), the system profile written again.
    const auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);
    for (const char *name : {"pxlpng.dll", "pxlgif.dll"}) {
        fs::copy_file(BuiltHandlerDir() / name, handlers_ / name, fs::copy_options::overwrite_existing);
        fs::last_write_time(handlers_ / name, later);
    }
    ASSERT_EQ(AsPackage({"setup", "--system"}).status, 0);
    // And one library changed behind the installation's back.
    fs::last_write_time(handlers_ / "pxljpeg.dll", later + std::chrono::hours(1));

    const json d = Parse(AsUser({"doctor", "--json"}, home));
    std::map<std::string, std::string> state;
    for (const auto &l : d["libraries"]) state[fs::path(l["file"].get<std::string>()).filename()] = l["state"];
    EXPECT_EQ(state["pxlpng.dll"], "ok");
    EXPECT_EQ(state["pxlgif.dll"], "ok");
    EXPECT_EQ(state["pxlbmp.dll"], "ok");
    EXPECT_EQ(state["pxljpeg.dll"], "changed");
    EXPECT_FALSE(d["healthy"].get<bool>());
}

TEST_F(ToolSystem, AMissingLibraryIsNamedNotTheImage) {
    const fs::path home = tmp_ / "home" / "user";
    ASSERT_EQ(AsUser({"setup"}, home).status, 0);
    const fs::path png = tmp_ / "photo.png";
    ASSERT_EQ(AsUser({"convert", bmp_.string(), "-o", png.string()}, home).status, 0);
    fs::remove(handlers_ / "pxlpng.dll");

    const ChildResult info = AsUser({"info", png.string()}, home);
    EXPECT_EQ(info.status, 1);
    const std::string lib = (handlers_ / "pxlpng.dll").string();
    EXPECT_NE(info.err.find("handler library " + lib + ": 0x0002"), std::string::npos) << info.err;
    EXPECT_NE(info.err.find("PNG"), std::string::npos) << info.err;
    const json doc = Parse(AsUser({"info", "--json", png.string()}, home));
    EXPECT_EQ(doc["files"][0]["error"]["missing_library"]["path"], lib);
    // convert names it too; an image of another format is not affected.
    const ChildResult convert = AsUser({"convert", png.string(), "-o", (tmp_ / "back.bmp").string()}, home);
    EXPECT_NE(convert.err.find("handler library " + lib), std::string::npos) << convert.err;
    EXPECT_EQ(AsUser({"info", bmp_.string()}, home).status, 0);
}

TEST_F(ToolSystem, LibrariesAreShownByTheirPathsOnDiskWithTheKeyOnRequest) {
    const fs::path dir = tmp_ / "My Libs";
    fs::create_directories(dir);
    fs::copy_file(handlers_ / "pxlbmp.dll", dir / "PxlBmp.dll");
    const fs::path home = tmp_ / "home" / "user";
    const ChildResult install = AsUser({"install", (dir / "PxlBmp.dll").string()}, home);
    ASSERT_EQ(install.status, 0) << install.err;
    const std::string shown = (dir / "PxlBmp.dll").string();
    // The path as it is on disk (its case, "/" separators); the count is the library's own.
    EXPECT_EQ(install.out.rfind("installed " + shown + " (", 0), 0u) << install.out;
    EXPECT_NE(install.out.find(" handlers)\n"), std::string::npos) << install.out;

    const json libs = Parse(AsUser({"list", "--libraries", "--json"}, home));
    ASSERT_EQ(libs["libraries"].size(), 1u);
    const std::string key = libs["libraries"][0]["key"];
    EXPECT_EQ(key.substr(key.size() - 11), "\\PXLBMP.DLL");
    EXPECT_EQ(libs["libraries"][0]["file"], shown);

    const ChildResult list = AsUser({"list", "--libraries"}, home);
    EXPECT_NE(list.out.find(shown), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find(key), std::string::npos) << list.out;
    const ChildResult verbose = AsUser({"list", "--libraries", "-v"}, home);
    EXPECT_NE(verbose.out.find(shown), std::string::npos) << verbose.out;
    EXPECT_NE(verbose.out.find(key), std::string::npos) << verbose.out;
    const ChildResult handlers = AsUser({"list"}, home);
    EXPECT_NE(handlers.out.find(shown), std::string::npos) << handlers.out;

    const ChildResult removed = AsUser({"remove", "1"}, home);
    EXPECT_EQ(removed.out, "removed " + shown + "\n");
}

}  // namespace
