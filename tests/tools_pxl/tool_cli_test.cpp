// The pxl program run as a child process against a throw-away profile and the real handler
// libraries of this build: exit statuses, what goes to stdout and stderr, JSON read back,
// batches with a failing file, outputs that must not be overwritten or left half-written.
#include "tool_fixture.h"

#include <pxl/pxlifh.h>
#include <pxl/pxlmain.h>
#include <pxl/pxlutil.h>

#include <pxl/os2prf.h>

#include <pxl/os2dos.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using pxltest::ChildOptions;
using pxltest::ChildResult;

namespace {

using namespace tooltest;

// The tool's own application in the profile, which holds its record.
constexpr const char *kRecordApp = "PXL110_TOOLRECORD";

// ---- Conventions -----------------------------------------------------------------------------

TEST_F(ToolTest, EveryCommandHasHelp) {
    for (const char *cmd : {"install", "remove", "setup", "list", "scan", "info", "convert",
                            "palette", "view", "thumbnail", "thumbnailer", "doctor"}) {
        SCOPED_TRACE(cmd);
        const ChildResult r = Pxl({cmd, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(cmd), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("--help"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    const ChildResult top = Pxl({"--help"});
    EXPECT_EQ(top.status, 0);
    for (const char *cmd : {"install", "convert", "doctor"}) EXPECT_NE(top.out.find(cmd), std::string::npos);
}

TEST_F(ToolTest, VersionGoesToStdout) {
    const ChildResult r = Pxl({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("pxl ") + PXL_PROJECT_VERSION + "\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(ToolTest, UsageErrorsExitWithTwo) {
    const std::string in = Sample().string();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"list", "--bogus"},
        {"list", "setup"},                            // a command's word, not a second command
        {"--json", "list"},                           // an option before the command
        {"install"},
        {"info"},
        {"convert", in},                              // neither -o nor --to
        {"convert", in, in, "-o", "x.png"},           // -o with two inputs
        {"convert", in, "-o", "x.png", "--to", "gif"},
        {"convert", in, "--out-dir", "d"},            // --out-dir without --to
        {"convert", in, "--to", "jpg", "--quality", "101"},
        {"convert", in, "--to", "jpg", "--jobs", "0"},
        {"convert", in, "--to", ""},
        {"convert", in, "--to", "."},
        {"convert", in, "--to", "png", "--skip-existing", "--force"},
        {"convert", in, "--to", "png", "-n", "-f"},
        {"convert", in, "-o", "noextension"},
        {"view", in, "--width", "x"},
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const auto &a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        const ChildResult r = Pxl(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_FALSE(r.err.empty());
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(ToolTest, FailuresReportCodeAndTextOnStderr) {
    RegisterBundled();
    pxltest::WriteFile(tmp_ / "junk.xyz", std::string(64, 'z'));
    struct Case {
        std::vector<std::string> args;
        APIRET code;
    };
    const std::vector<Case> cases = {
        {{"info", "missing.png"}, ERROR_FILE_NOT_FOUND},
        {{"info", "junk.xyz"}, PXL_ERR_UNKNOWN_FORMAT},
        {{"palette", "junk.xyz"}, PXL_ERR_UNKNOWN_FORMAT},
        {{"view", "missing.png"}, ERROR_FILE_NOT_FOUND},
        {{"remove", "999"}, PXL_ERR_BAD_INDEX},
        {{"install", "missing.dll"}, PXL_ERR_FILE_NOT_FOUND},
        {{"scan", "missing.dll"}, ERROR_FILE_NOT_FOUND},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const ChildResult r = Pxl(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(Hex(c.code) + " " + Text(c.code)), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.args[1]), std::string::npos) << r.err;
    }
}

// A word that names no command is said to be one, with the commands there are; an option
// before any command is left to the parser.
TEST_F(ToolTest, AnUnknownCommandIsNamedWithTheCommands) {
    const ChildResult r = Pxl({"resize", "in.png"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("unknown command 'resize'"), std::string::npos) << r.err;
    for (const char *cmd : {"install", "remove", "setup", "list", "scan", "info", "convert",
                            "palette", "view", "thumbnail", "thumbnailer", "doctor"})
        EXPECT_NE(r.err.find(cmd), std::string::npos) << cmd << ": " << r.err;
    EXPECT_EQ(r.err.find("subcommand"), std::string::npos) << r.err;
}

// The library answers a key it does not hold with its profile-read code: the tool says the
// library is not registered, and keeps the code for scripts.
TEST_F(ToolTest, RemovingALibraryThatIsNotRegisteredSaysSo) {
    RegisterBundled();
    const auto before = StoredKeys("PXL110_DLLS");
    for (const std::string target : {"/nonexistent.dll", "NOT-REGISTERED.DLL"}) {
        SCOPED_TRACE(target);
        const ChildResult r = Pxl({"remove", target});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("remove: " + target + ": not registered"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(Text(PXL_ERR_PROFILE_READ)), std::string::npos) << r.err;
        const json doc = PxlJson({"remove", "--json", target}, 1);
        EXPECT_TRUE(doc["removed"].is_null());
        EXPECT_EQ(doc["error"]["code"], PXL_ERR_PROFILE_READ);
        EXPECT_EQ(doc["error"]["detail"], "not registered");
    }
    EXPECT_EQ(StoredKeys("PXL110_DLLS"), before);
}

// ---- Colour and progress only on a terminal --------------------------------------------

TEST_F(ToolTest, ColourOnlyOnATerminalAndNeverWithNoColor) {
    RegisterBundled();
    struct Case {
        bool terminal;
        std::vector<std::string> env;
        bool colour;
    };
    const std::vector<Case> cases = {
        {false, {}, false},
        {true, {}, true},
        {true, {"NO_COLOR=1"}, false},
        {true, {"TERM=dumb"}, false},
        {true, {"NO_COLOR="}, true},  // empty NO_COLOR does not count
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.terminal ? "terminal" : "pipe") + (c.env.empty() ? "" : " " + c.env[0]));
        ChildOptions o;
        o.stdoutTerminal = c.terminal;
        o.env = c.env;
        const ChildResult r = Pxl({"list"}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("PNG"), std::string::npos);
        EXPECT_EQ(HasEscape(r.out), c.colour) << r.out;
    }
}

TEST_F(ToolTest, ProgressBarOnlyWhenStderrIsATerminal) {
    RegisterBundled();
    std::vector<std::string> args = {"convert", "--to", "png", "--out-dir", "out"};
    for (int i = 0; i < 4; ++i) args.push_back(Sample("in/s" + std::to_string(i) + ".bmp").string());
    fs::create_directories(tmp_ / "out");
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        ChildOptions o;
        o.stderrTerminal = terminal;
        std::vector<std::string> a = args;
        a.push_back("--force");
        const ChildResult r = Pxl(a, o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("4/4") != std::string::npos, terminal) << r.err;
        EXPECT_EQ(r.err.find('\r') != std::string::npos, terminal);
    }
}

// ---- JSON for scripts --------------------------------------------------------------------

TEST_F(ToolTest, RegistryCommandsReportJson) {
    const json setup = PxlJson({"setup", "--json"});
    ASSERT_TRUE(setup["installed"].is_array());
    EXPECT_EQ(setup["failed"].size(), 0u);
    std::vector<std::string> keys;
    for (const auto &i : setup["installed"]) keys.push_back(i["library"]);
    EXPECT_GE(keys.size(), 6u);

    const json list = PxlJson({"list", "--json"});
    std::vector<int> ids;
    std::vector<std::string> names;
    for (const auto &h : list["handlers"]) {
        ids.push_back(h["id"]);
        names.push_back(h["name"]);
        EXPECT_FALSE(h["missing"].get<bool>());
        EXPECT_NE(std::find(keys.begin(), keys.end(), h["library"].get<std::string>()), keys.end());
        EXPECT_TRUE(h["caps"].is_array());
    }
    // Detection order: the highest HandlerId first, down to 1.
    ASSERT_FALSE(ids.empty());
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], int(ids.size() - i));
    for (const char *n : {"PNG", "JPEG", "GIF", "WebP", "Bitmap"})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;

    const json libs = PxlJson({"list", "--libraries", "--json"});
    size_t handlerTotal = 0;
    for (const auto &l : libs["libraries"]) handlerTotal += l["handlers"].get<size_t>();
    EXPECT_EQ(handlerTotal, ids.size());
    EXPECT_EQ(libs["libraries"].size(), keys.size());

    // The scan builds the same keys that setup registered, so it reports them as registered.
    const json scan = PxlJson({"scan", HandlerDir().string(), "--json"});
    ASSERT_EQ(scan["libraries"].size(), keys.size());
    for (const auto &l : scan["libraries"]) {
        EXPECT_TRUE(l["registered"].get<bool>()) << l["path"];
        EXPECT_FALSE(l["handlers"].empty());
    }
    const json one = PxlJson({"scan", (HandlerDir() / "pxlpng.dll").string(), "--json"});
    ASSERT_EQ(one["handlers"].size(), 1u);
    EXPECT_EQ(one["handlers"][0]["name"], "PNG");
    EXPECT_EQ(one["handlers"][0]["signature"], "89504E470D0A1A0A");

    const json doctor = PxlJson({"doctor", "--json"});
    EXPECT_TRUE(doctor["healthy"].get<bool>());
    EXPECT_EQ(doctor["profile"]["path"], profile_.string());
    EXPECT_EQ(doctor["libraries"].size(), keys.size());
    for (const auto &l : doctor["libraries"]) EXPECT_EQ(l["state"], "ok") << l["path"];
}

TEST_F(ToolTest, ImageCommandsReportJson) {
    RegisterBundled();
    const fs::path bmp = Sample("pic.bmp", 40, 30);
    ASSERT_EQ(Pxl({"convert", bmp.string(), "-o", "pic.gif"}).status, 0);

    const json info = PxlJson({"info", "--json", bmp.string(), "pic.gif", "missing.png"}, 1);
    ASSERT_EQ(info["files"].size(), 3u);
    const json &b = info["files"][0];
    EXPECT_EQ(b["width"], 40);
    EXPECT_EQ(b["height"], 30);
    EXPECT_EQ(b["bits"], 24);
    EXPECT_EQ(b["palette"], 0);
    EXPECT_EQ(b["handler"]["name"], "Bitmap");
    EXPECT_EQ(b["bytes"], fs::file_size(bmp));
    const json &g = info["files"][1];
    EXPECT_EQ(g["handler"]["name"], "GIF");
    EXPECT_EQ(g["images"], 1);
    EXPECT_GT(g["palette"].get<int>(), 0);
    EXPECT_EQ(info["files"][2]["error"]["code"], ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(info["files"][2]["error"]["text"], Text(ERROR_FILE_NOT_FOUND));

    const json pal = PxlJson({"palette", "--json", "pic.gif"});
    EXPECT_EQ(pal["bits"], 8);
    EXPECT_EQ(pal["entries"].size(), g["palette"].get<size_t>());
    EXPECT_EQ(pal["entries"][0]["index"], 0);
    const json none = PxlJson({"palette", "--json", bmp.string()});
    EXPECT_TRUE(none["entries"].empty());

    const json conv = PxlJson({"convert", "--json", bmp.string(), "-o", "pic.png"});
    ASSERT_EQ(conv["results"].size(), 1u);
    EXPECT_TRUE(conv["results"][0]["ok"].get<bool>());
    EXPECT_EQ(conv["results"][0]["saved_by"]["name"], "PNG");
    EXPECT_EQ(conv["results"][0]["loaded_by"]["name"], "Bitmap");
    EXPECT_EQ(conv["results"][0]["bytes"], fs::file_size(tmp_ / "pic.png"));
    EXPECT_EQ(conv["converted"], 1);
}

// ---- convert ------------------------------------------------------------------------------

TEST_F(ToolTest, ConvertedPictureLoadsBackIdentical) {
    RegisterBundled();
    const fs::path bmp = Sample("pic.bmp", 50, 20);
    for (const char *ext : {"png", "tif", "bmp"}) {
        SCOPED_TRACE(ext);
        const std::string out = std::string("round.") + ext;
        ASSERT_EQ(Pxl({"convert", bmp.string(), "-o", out}).status, 0);
        const std::string again = std::string("again-") + ext + ".bmp";
        ASSERT_EQ(Pxl({"convert", out, "-o", again}).status, 0);
        // Through a lossless format and back: the header's size and format and every pel
        // byte of the BMP the tool started from (the resolution fields are the writer's).
        const std::string got = pxltest::ReadFile(tmp_ / again), want = pxltest::ReadFile(bmp);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got.substr(0, 38) == want.substr(0, 38));
        EXPECT_TRUE(got.substr(54) == want.substr(54));
    }
}

TEST_F(ToolTest, BatchGoesOnPastABadFile) {
    RegisterBundled();
    const fs::path a = Sample("in/a.bmp"), c = Sample("in/c.bmp");
    std::string broken = pxl::sample::Bmp24(pxl::sample::Picture(8, 8)).substr(0, 30);  // header cut short
    pxltest::WriteFile(tmp_ / "in" / "b.bmp", broken);
    fs::create_directories(tmp_ / "out");
    const ChildResult r = Pxl({"convert", "--json", "--to", "png", "--out-dir", "out", "--jobs", "2",
                               a.string(), (tmp_ / "in" / "b.bmp").string(), c.string()});
    EXPECT_EQ(r.status, 1);
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["converted"], 2);
    EXPECT_EQ(doc["failed"], 1);
    EXPECT_TRUE(doc["results"][0]["ok"].get<bool>());
    EXPECT_FALSE(doc["results"][1]["ok"].get<bool>());
    EXPECT_TRUE(doc["results"][2]["ok"].get<bool>());
    EXPECT_NE(r.err.find("b.bmp"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(doc["results"][1]["error"]["hex"].get<std::string>()), std::string::npos);
    EXPECT_TRUE(fs::exists(tmp_ / "out" / "a.png"));
    EXPECT_TRUE(fs::exists(tmp_ / "out" / "c.png"));
    EXPECT_FALSE(fs::exists(tmp_ / "out" / "b.png"));
    EXPECT_TRUE(HiddenEntries(tmp_ / "out").empty());
}

TEST_F(ToolTest, ManyFilesOnManyThreads) {
    RegisterBundled();
    std::vector<std::string> args = {"convert", "--json", "--to", "png", "--out-dir", "out", "--jobs", "6"};
    for (int i = 0; i < 18; ++i)
        args.push_back(Sample("in/p" + std::to_string(i) + ".bmp", 30 + i, 20 + i).string());
    fs::create_directories(tmp_ / "out");
    const ChildResult r = Pxl(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["converted"], 18);
    const json info = PxlJson({"info", "--json", "out/p0.png", "out/p17.png"});
    EXPECT_EQ(info["files"][0]["width"], 30);
    EXPECT_EQ(info["files"][1]["width"], 47);
    EXPECT_EQ(info["files"][1]["height"], 37);
}

TEST_F(ToolTest, ExistingOutputIsKeptWithoutForce) {
    RegisterBundled();
    const fs::path bmp = Sample();
    pxltest::WriteFile(tmp_ / "out.png", "keep me");
    const ChildResult r = Pxl({"convert", bmp.string(), "-o", "out.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(Hex(ERROR_FILE_EXISTS)), std::string::npos) << r.err;
    EXPECT_EQ(pxltest::ReadFile(tmp_ / "out.png"), "keep me");

    const ChildResult forced = Pxl({"convert", bmp.string(), "-o", "out.png", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(pxltest::ReadFile(tmp_ / "out.png").substr(1, 3), "PNG");
    EXPECT_TRUE(HiddenEntries(tmp_.path()).empty());
}

TEST_F(ToolTest, TwoInputsForOneOutputDoNotBothWrite) {
    RegisterBundled();
    const fs::path a = Sample("a/x.bmp", 20, 10), b = Sample("b/x.bmp", 30, 10);
    fs::create_directories(tmp_ / "out");
    const ChildResult r = Pxl({"convert", "--json", "--to", "png", "--out-dir", "out", "--force",
                               a.string(), b.string()});
    EXPECT_EQ(r.status, 1);
    const json doc = json::parse(r.out);
    EXPECT_TRUE(doc["results"][0]["ok"].get<bool>());
    EXPECT_FALSE(doc["results"][1]["ok"].get<bool>());
    EXPECT_EQ(PxlJson({"info", "--json", "out/x.png"})["files"][0]["width"], 20);
}

TEST_F(ToolTest, OutDirIsMadeWithItsParents) {
    RegisterBundled();
    const fs::path a = Sample("a.bmp", 20, 10), b = Sample("b.bmp", 30, 10);
    const ChildResult r = Pxl({"convert", "--to", "png", "--out-dir", "web/new/deep", a.string(), b.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(PxlJson({"info", "--json", "web/new/deep/b.png"})["files"][0]["width"], 30);
    EXPECT_TRUE(fs::exists(tmp_ / "web" / "new" / "deep" / "a.png"));
    // A file where the directory should be: nothing is written, and the reason is given.
    pxltest::WriteFile(tmp_ / "plain", "x");
    const ChildResult blocked = Pxl({"convert", "--to", "png", "--out-dir", "plain/sub", a.string()});
    EXPECT_EQ(blocked.status, 1);
    EXPECT_NE(blocked.err.find("plain/sub"), std::string::npos) << blocked.err;
    EXPECT_EQ(pxltest::ReadFile(tmp_ / "plain"), "x");
}

// A re-run batch with --skip-existing leaves the outputs there are, converts the rest and fails
// only for what fails.
TEST_F(ToolTest, SkipExistingLeavesOutputsAndReportsThemSkipped) {
    RegisterBundled();
    const fs::path a = Sample("in/a.bmp", 20, 10), b = Sample("in/b.bmp", 30, 10);
    pxltest::WriteFile(tmp_ / "in" / "bad.bmp", "BM not a bitmap");
    fs::create_directories(tmp_ / "out");
    pxltest::WriteFile(tmp_ / "out" / "a.png", "keep me");
    for (const char *flag : {"--skip-existing", "-n"}) {
        SCOPED_TRACE(flag);
        fs::remove(tmp_ / "out" / "b.png");
        const ChildResult text = Pxl({"convert", "--to", "png", "--out-dir", "out", flag, a.string(), b.string()});
        EXPECT_EQ(text.status, 0) << text.err;
        EXPECT_EQ(text.err, "");
        EXPECT_NE(text.out.find("out/a.png (skipped"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("1 skipped"), std::string::npos) << text.out;
        EXPECT_EQ(pxltest::ReadFile(tmp_ / "out" / "a.png"), "keep me");
        EXPECT_EQ(PxlJson({"info", "--json", "out/b.png"})["files"][0]["width"], 30);
    }
    const ChildResult r = Pxl({"convert", "--json", "--to", "png", "--out-dir", "out", "-n", a.string(),
                               b.string(), (tmp_ / "in" / "bad.bmp").string()});
    EXPECT_EQ(r.status, 1);
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["converted"], 0);
    EXPECT_EQ(doc["skipped"], 2);
    EXPECT_EQ(doc["failed"], 1);
    const char *states[] = {"skipped", "skipped", "failed"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(doc["results"][i]["state"], states[i]) << i;
        EXPECT_EQ(doc["results"][i]["ok"].get<bool>(), i < 2) << i;
    }
    EXPECT_EQ(pxltest::ReadFile(tmp_ / "out" / "a.png"), "keep me");
    EXPECT_TRUE(HiddenEntries(tmp_ / "out").empty());
}

// A real write failure: the child may not grow a file past a few kilobytes (RLIMIT_FSIZE), so
// the save fails partway through writing.
TEST_F(ToolTest, NoPartialOutputWhenTheWriteFails) {
    RegisterBundled();
    const fs::path bmp = Sample("big.bmp", 1000, 800);  // 2.4 MB as BMP
    pxltest::WriteFile(tmp_ / "old.bmp", "previous contents");
    struct Case {
        std::string out;
        bool force;
    };
    for (const Case &c : {Case{"new.bmp", false}, Case{"old.bmp", true}}) {
        SCOPED_TRACE(c.out);
        ChildOptions o;
        o.fileSizeLimit = 1 << 20;  // room for the profile, not for the output
        std::vector<std::string> args = {"convert", bmp.string(), "-o", c.out};
        if (c.force) args.push_back("--force");
        const ChildResult r = Pxl(args, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("big.bmp"), std::string::npos) << r.err;
        // A write failure, as the handler or the stream reports it.
        const bool writeFailed = r.err.find(Hex(IFH_ERR_IO)) != std::string::npos ||
                                 r.err.find(Hex(ERROR_WRITE_FAULT)) != std::string::npos ||
                                 r.err.find(Hex(ERROR_DISK_FULL)) != std::string::npos;
        EXPECT_TRUE(writeFailed) << r.err;
        EXPECT_TRUE(HiddenEntries(tmp_.path()).empty());
    }
    EXPECT_FALSE(fs::exists(tmp_ / "new.bmp"));
    EXPECT_EQ(pxltest::ReadFile(tmp_ / "old.bmp"), "previous contents");
}

TEST_F(ToolTest, FrameBeyondTheImagesFailsWithoutOutput) {
    RegisterBundled();
    const fs::path bmp = Sample();
    const ChildResult r = Pxl({"convert", bmp.string(), "-o", "f.png", "--frame", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("frame 3 out of range (1 image)"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(tmp_ / "f.png"));
}

TEST_F(ToolTest, QualityReachesHandlersThatTakeOne) {
    RegisterBundled();
    const fs::path bmp = Sample("q.bmp", 120, 90);
    ASSERT_EQ(Pxl({"convert", bmp.string(), "-o", "low.jpg", "--quality", "5"}).status, 0);
    ASSERT_EQ(Pxl({"convert", bmp.string(), "-o", "high.jpg", "--quality", "98"}).status, 0);
    EXPECT_LT(fs::file_size(tmp_ / "low.jpg"), fs::file_size(tmp_ / "high.jpg"));
    // PNG's first save option is a compression level, not a quality: not passed on.
    const ChildResult png = Pxl({"convert", bmp.string(), "-o", "q.png", "--quality", "50"});
    EXPECT_EQ(png.status, 0) << png.err;
    EXPECT_NE(png.err.find("--quality ignored"), std::string::npos) << png.err;
}

TEST_F(ToolTest, NoSaverForTheExtension) {
    RegisterBundled();
    const fs::path bmp = Sample();
    for (const char *out : {"x.xyz", "x.pn", "x.jfi"}) {  // no handler, nor a part of a word
        SCOPED_TRACE(out);
        const ChildResult r = Pxl({"convert", bmp.string(), "-o", out});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("no registered handler saves"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(tmp_ / out));
    }
    // A word of the extension list that is not the first one works.
    EXPECT_EQ(Pxl({"convert", bmp.string(), "-o", "x.jfif"}).status, 0);
}

// ---- install, remove, doctor -------------------------------------------------------------

TEST_F(ToolTest, InstallRemoveAndDoctorFollowTheFiles) {
    RegisterBundled();
    fs::create_directories(tmp_ / "libs");
    fs::copy_file(HandlerDir() / "pxlpng.dll", tmp_ / "libs" / "pxlpng.dll");
    const std::string pngKey = Upper((tmp_ / "libs").string()) + "\\PXLPNG.DLL";
    const std::string gifKey = Upper((tmp_ / "into").string()) + "\\PXLGIF.DLL";

    // Where it is, by a relative path: registered under the key the scan builds, and the file
    // (copied onto itself) stays the same file with nothing beside it.
    struct stat before {}, after {};
    ASSERT_EQ(::stat((tmp_ / "libs" / "pxlpng.dll").c_str(), &before), 0);
    const json inst = PxlJson({"install", "--json", "libs/pxlpng.dll"});
    EXPECT_EQ(inst["installed"][0]["library"], pngKey);
    EXPECT_EQ(inst["installed"][0]["handlers"], 1);
    ASSERT_EQ(::stat((tmp_ / "libs" / "pxlpng.dll").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp_ / "libs"), fs::directory_iterator()), 1);
    EXPECT_TRUE(PxlJson({"scan", "--json", "libs"})["libraries"][0]["registered"].get<bool>());
    // Copied into a directory.
    fs::create_directories(tmp_ / "into");
    const json into = PxlJson({"install", "--json", "--into", "into", (HandlerDir() / "pxlgif.dll").string()});
    EXPECT_EQ(into["installed"][0]["library"], gifKey);
    EXPECT_TRUE(fs::exists(tmp_ / "into" / "pxlgif.dll"));

    // The copy of the PNG library claims what the bundled one claims, and wins as the later.
    json doctor = PxlJson({"doctor", "--json"});
    const json libs = PxlJson({"list", "--libraries", "--json"})["libraries"];
    int copyFirst = 0;
    for (const auto &l : libs)
        if (l["path"] == pngKey) copyFirst = l["first_handler"];
    bool pngSignature = false, pngExtension = false;
    for (const auto &c : doctor["same_signature"])
        if (c["signature"] == "89504E470D0A1A0A") {
            pngSignature = true;
            EXPECT_EQ(c["tried_first"], copyFirst);
            EXPECT_EQ(c["handlers"].size(), 2u);
        }
    for (const auto &c : doctor["same_extension"])
        if (c["extension"] == "PNG") {
            pngExtension = true;
            EXPECT_EQ(c["tried_first"], copyFirst);
        }
    EXPECT_TRUE(pngSignature);
    EXPECT_TRUE(pngExtension);
    EXPECT_TRUE(doctor["healthy"].get<bool>());

    // Changed and missing files.
    { std::ofstream(tmp_ / "libs" / "pxlpng.dll", std::ios::app) << "tail"; }
    fs::remove(tmp_ / "into" / "pxlgif.dll");
    const ChildResult text = Pxl({"doctor"});
    EXPECT_EQ(text.status, 1);
    doctor = PxlJson({"doctor", "--json"}, 1);
    EXPECT_FALSE(doctor["healthy"].get<bool>());
    std::string pngState, gifState;
    int gifNumber = 0;
    for (const auto &l : doctor["libraries"]) {
        if (l["path"] == pngKey) pngState = l["state"];
        if (l["path"] == gifKey) {
            gifState = l["state"];
            gifNumber = l["number"];
        }
    }
    EXPECT_EQ(pngState, "changed");
    EXPECT_EQ(gifState, "missing");
    const json listed = PxlJson({"list", "--json"});
    bool markedMissing = false;
    for (const auto &h : listed["handlers"])
        if (h["library"] == gifKey) markedMissing = h["missing"].get<bool>();
    EXPECT_TRUE(markedMissing);

    // A library whose file is gone cannot be removed by number, only by its key.
    const ChildResult byNumber = Pxl({"remove", std::to_string(gifNumber)});
    EXPECT_EQ(byNumber.status, 1);
    EXPECT_NE(byNumber.err.find(Hex(PXL_WARN_LIB_MISSING)), std::string::npos) << byNumber.err;
    EXPECT_NE(byNumber.err.find(gifKey), std::string::npos) << byNumber.err;
    EXPECT_EQ(PxlJson({"remove", "--json", gifKey})["removed"], gifKey);
    // A path names the library as well as its key does.
    EXPECT_EQ(PxlJson({"remove", "--json", "libs/pxlpng.dll"})["removed"], pngKey);

    doctor = PxlJson({"doctor", "--json"});
    EXPECT_TRUE(doctor["healthy"].get<bool>());
    EXPECT_EQ(doctor["record"]["entries"], doctor["libraries"].size());

    // By number: the first library listed.
    const std::string first = PxlJson({"list", "--libraries", "--json"})["libraries"][0]["path"];
    EXPECT_EQ(PxlJson({"remove", "--json", "1"})["removed"], first);
}

// A record that cannot be read, in the profile or in an earlier version's file beside it, is a
// problem for doctor; the next setup writes it anew with a warning and all is well again.
TEST_F(ToolTest, UnreadableRecordIsReportedAndRewritten) {
    const struct {
        const char *name;
        bool unrecorded;  // whether doctor then finds no stamp for the libraries
        std::function<void()> spoil;
    } cases[] = {
        {"values in the profile that are no stamps", true,
         [this] {
             for (const auto &key : StoredKeys(kRecordApp))
                 ASSERT_TRUE(Store(kRecordApp, key, "not;a;stamp")) << key;
         }},
        {"an earlier version's file that is not JSON", false,
         [this] { pxltest::WriteFile(EarlierRecord(), "{ not json"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = tmp_ / ("unreadable-" + std::to_string(&c - cases));
        fs::create_directories(dir);
        profile_ = dir / "profile.db";
        RegisterBundled();
        c.spoil();
        json doctor = PxlJson({"doctor", "--json"}, 1);
        EXPECT_FALSE(doctor["healthy"].get<bool>());
        EXPECT_TRUE(doctor["record"]["error"].is_string());
        for (const auto &l : doctor["libraries"]) EXPECT_EQ(l["state"], c.unrecorded ? "unrecorded" : "ok");
        const ChildResult again = Pxl({"setup"});
        EXPECT_EQ(again.status, 0);
        EXPECT_NE(again.err.find("warning"), std::string::npos) << again.err;
        doctor = PxlJson({"doctor", "--json"});
        EXPECT_TRUE(doctor["healthy"].get<bool>());
        for (const auto &l : doctor["libraries"]) EXPECT_EQ(l["state"], "ok");
        EXPECT_FALSE(fs::exists(EarlierRecord()));
    }
}

// The record an earlier version kept beside the profile (a JSON file with a lock file) is read
// until the next change of the record takes its entries over into the profile and removes both
// files; entries the profile holds already are newer and stay.
TEST_F(ToolTest, AnEarlierRecordBesideTheProfileIsTakenOver) {
    fs::create_directories(tmp_ / "libs");
    for (const char *lib : {"pxlpng.dll", "pxlgif.dll", "pxlbmp.dll"})
        fs::copy_file(HandlerDir() / lib, tmp_ / "libs" / lib);
    const auto keyOf = [&](const char *lib) { return Upper((tmp_ / "libs").string()) + "\\" + Upper(lib); };
    // The PNG library registered and recorded in the profile; the GIF library registered as an
    // earlier version left it, its record only in the file beside the profile, which also holds
    // out-of-date stamps of the other two.
    for (const char *lib : {"pxlpng.dll", "pxlgif.dll"}) ASSERT_EQ(Pxl({"install", "libs/" + std::string(lib)}).status, 0);
    ASSERT_TRUE(Store(kRecordApp, nullptr, std::nullopt));
    ASSERT_EQ(Pxl({"install", "libs/pxlpng.dll"}).status, 0);
    ASSERT_EQ(StoredKeys(kRecordApp), std::vector<std::string>{keyOf("pxlpng.dll")});
    const auto stampOf = [&](const char *lib, uintmax_t sizeDelta) {
        const fs::path file = tmp_ / "libs" / lib;
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return json{{"file", file.string()}, {"size", uintmax_t(st.st_size) + sizeDelta},
                    {"mtime_ns", int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec}};
    };
    const json earlier = {{"version", 1},
                          {"libraries", {{keyOf("pxlpng.dll"), stampOf("pxlpng.dll", 7)},
                                         {keyOf("pxlgif.dll"), stampOf("pxlgif.dll", 7)},
                                         {keyOf("pxlbmp.dll"), stampOf("pxlbmp.dll", 7)}}}};
    pxltest::WriteFile(EarlierRecord(), earlier.dump());
    pxltest::WriteFile(EarlierRecord().string() + ".lock", "");

    const auto states = [&](int status) {
        std::map<std::string, std::string> out;
        const json doc = PxlJson({"doctor", "--json"}, status);
        for (const auto &l : doc["libraries"]) out[l["path"]] = l["state"];
        return out;
    };
    // Read from the file while it is there, under the profile's own entries.
    EXPECT_EQ(states(1), (std::map<std::string, std::string>{{keyOf("pxlpng.dll"), "ok"},
                                                             {keyOf("pxlgif.dll"), "changed"}}));
    EXPECT_EQ(PxlJson({"doctor", "--json"}, 1)["record"]["earlier_file"], EarlierRecord().string());
    EXPECT_EQ(StoredKeys(kRecordApp), std::vector<std::string>{keyOf("pxlpng.dll")}) << "doctor changed the profile";

    // The next install takes it over; its own fresh stamp wins over the file's.
    ASSERT_EQ(Pxl({"install", "libs/pxlbmp.dll"}).status, 0);
    EXPECT_FALSE(fs::exists(EarlierRecord()));
    EXPECT_FALSE(fs::exists(EarlierRecord().string() + ".lock"));
    auto stored = StoredKeys(kRecordApp);
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<std::string>{keyOf("pxlbmp.dll"), keyOf("pxlgif.dll"), keyOf("pxlpng.dll")}));
    EXPECT_EQ(states(1), (std::map<std::string, std::string>{{keyOf("pxlpng.dll"), "ok"},
                                                             {keyOf("pxlgif.dll"), "changed"},
                                                             {keyOf("pxlbmp.dll"), "ok"}}));
    const json doc = PxlJson({"doctor", "--json"}, 1);
    EXPECT_TRUE(doc["record"]["earlier_file"].is_null());
    EXPECT_EQ(doc["record"]["entries"], 3);
}

// Processes that install at the same time keep each other's entries in the tool's record.
TEST_F(ToolTest, ConcurrentInstallsAllRecorded) {
    constexpr int kProcesses = 8;
    fs::create_directories(tmp_ / "libs");
    for (int i = 0; i < kProcesses; ++i)
        fs::copy_file(pxltest::BinaryDir() / "tests" / "handlers" / "th_two.dll",
                      tmp_ / "libs" / ("lib" + std::to_string(i) + ".dll"));
    std::vector<ChildResult> results(kProcesses);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kProcesses; ++i)
            threads.emplace_back([&, i] { results[i] = Pxl({"install", "libs/lib" + std::to_string(i) + ".dll"}); });
    }
    for (const auto &r : results) EXPECT_EQ(r.status, 0) << r.err;
    const json doctor = PxlJson({"doctor", "--json"});
    EXPECT_EQ(doctor["record"]["entries"], kProcesses);
    EXPECT_EQ(doctor["libraries"].size(), size_t(kProcesses));
    for (const auto &l : doctor["libraries"]) EXPECT_EQ(l["state"], "ok") << l["path"];
}

TEST_F(ToolTest, SetupTwiceRegistersTheSame) {
    RegisterBundled();
    const json first = PxlJson({"list", "--json"});
    RegisterBundled();
    EXPECT_EQ(PxlJson({"list", "--json"}), first);
}

// A library registered under the same key from the same file (size and modification time as
// recorded) is said to be already registered, and the profile is not written at all.
TEST_F(ToolTest, RegisteringARegisteredLibraryAgainChangesNothing) {
    RegisterBundled();
    fs::create_directories(tmp_ / "mine");
    const fs::path lib = tmp_ / "mine" / "pxlgif.dll";
    fs::copy_file(HandlerDir() / "pxlgif.dll", lib);
    ASSERT_EQ(Pxl({"install", lib.string()}).status, 0);
    const std::string bytes = pxltest::ReadFile(profile_);
    const auto mtime = fs::last_write_time(profile_);
    const auto names = Names(tmp_.path());

    const ChildResult setup = Pxl({"setup"});
    EXPECT_EQ(setup.status, 0) << setup.err;
    size_t lines = 0;
    for (const auto &line : Lines(setup.out)) {
        EXPECT_TRUE(line.starts_with("already registered ")) << line;
        ++lines;
    }
    EXPECT_EQ(lines, PxlJson({"scan", "--json", HandlerDir().string()})["libraries"].size());
    const ChildResult install = Pxl({"install", lib.string(), (HandlerDir() / "pxlbmp.dll").string()});
    EXPECT_EQ(install.status, 0) << install.err;
    EXPECT_EQ(Lines(install.out).size(), 2u);
    for (const auto &line : Lines(install.out)) EXPECT_TRUE(line.starts_with("already registered ")) << line;
    const json again = PxlJson({"install", "--json", lib.string()});
    EXPECT_TRUE(again["installed"][0]["already_registered"].get<bool>());
    EXPECT_EQ(again["installed"][0]["handlers"], 1);
    EXPECT_EQ(pxltest::ReadFile(profile_), bytes);
    EXPECT_EQ(fs::last_write_time(profile_), mtime);
    EXPECT_EQ(Names(tmp_.path()), names);

    // The file changed since it was registered: it is registered again.
    fs::last_write_time(lib, fs::last_write_time(lib) - std::chrono::hours(1));
    const json changed = PxlJson({"install", "--json", lib.string()});
    EXPECT_FALSE(changed["installed"][0]["already_registered"].get<bool>());
    EXPECT_EQ(PxlJson({"doctor", "--json"})["healthy"], true);
}

TEST_F(ToolTest, EmptyRegistryIsNoFailure) {
    EXPECT_EQ(PxlJson({"list", "--json"})["handlers"].size(), 0u);
    EXPECT_EQ(PxlJson({"list", "--libraries", "--json"})["libraries"].size(), 0u);
    const ChildResult r = Pxl({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("pxl setup"), std::string::npos);
    // Nothing registered: nothing loads, and the tool says why instead of blaming the image.
    const fs::path bmp = Sample();
    const ChildResult info = Pxl({"info", bmp.string()});
    EXPECT_EQ(info.status, 1);
    EXPECT_NE(info.err.find("no handlers registered; run `pxl setup`"), std::string::npos) << info.err;
    EXPECT_EQ(info.err.find("unknown image format"), std::string::npos) << info.err;
    const json doc = PxlJson({"info", "--json", bmp.string()}, 1);
    EXPECT_EQ(doc["files"][0]["error"]["code"], PXL_ERR_UNKNOWN_FORMAT);
    EXPECT_EQ(doc["files"][0]["error"]["detail"], "no handlers registered; run `pxl setup`");
    const ChildResult convert = Pxl({"convert", bmp.string(), "-o", (tmp_ / "out.png").string()});
    EXPECT_EQ(convert.status, 1);
    EXPECT_NE(convert.err.find("no handlers registered; run `pxl setup`"), std::string::npos) << convert.err;
}

// ---- view ---------------------------------------------------------------------------------

size_t Columns(std::string_view line) {
    size_t n = 0;
    for (unsigned char c : line)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

TEST_F(ToolTest, ViewDrawsSymbolsWithoutATerminal) {
    RegisterBundled();
    const fs::path bmp = Sample("v.bmp", 160, 120);
    struct Case {
        std::vector<std::string> extra;
        size_t columns;
    };
    for (const Case &c : {Case{{}, 80}, Case{{"-w", "33"}, 33}}) {
        SCOPED_TRACE(c.columns);
        std::vector<std::string> args = {"view", bmp.string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ChildResult r = Pxl(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(HasEscape(r.out));
        size_t lines = 0, widest = 0;
        std::string_view rest = r.out;
        while (!rest.empty()) {
            const size_t end = rest.find('\n');
            widest = std::max(widest, Columns(rest.substr(0, end)));
            ++lines;
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        EXPECT_EQ(widest, c.columns);
        EXPECT_GT(lines, 3u);
    }
    ChildOptions tty;
    tty.stdoutTerminal = true;
    const ChildResult drawn = Pxl({"view", bmp.string()}, tty);
    EXPECT_EQ(drawn.status, 0);
    EXPECT_TRUE(HasEscape(drawn.out));
}

// A 32-bit BMP (BITMAPV4HEADER with an alpha mask), top-down, of `w` x `h` pels: one colour,
// with alpha `inner` in the middle half of each side and 0 around it.
std::string HalfTransparentBmp(int32_t w, int32_t h, uint8_t inner) {
    std::string pels;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const bool in = x >= w / 4 && x < 3 * w / 4 && y >= h / 4 && y < 3 * h / 4;
            pels += {char(40), char(160), char(220), char(in ? inner : 0)};
        }
    std::string info(108, '\0');
    auto put = [&](std::string &to, size_t at, uint32_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) to[at + i] = char(v >> (8 * i));
    };
    put(info, 0, 108, 4);
    put(info, 4, uint32_t(w), 4);
    put(info, 8, uint32_t(-h), 4);
    put(info, 12, 1, 2);
    put(info, 14, 32, 2);
    put(info, 16, 3, 4);  // bit fields
    put(info, 20, uint32_t(pels.size()), 4);
    put(info, 40, 0x00FF0000, 4);
    put(info, 44, 0x0000FF00, 4);
    put(info, 48, 0x000000FF, 4);
    put(info, 52, 0xFF000000, 4);
    std::string file = "BM" + std::string(12, '\0');
    put(file, 2, uint32_t(14 + info.size() + pels.size()), 4);
    put(file, 10, uint32_t(14 + info.size()), 4);
    return file + info + pels;
}

// Without colour the picture is composited over the background before symbols are chosen: a
// half-transparent square shows as symbols, the transparent border as blank.
TEST_F(ToolTest, ViewWithoutColourShowsAHalfTransparentShape) {
    RegisterBundled();
    for (const uint8_t alpha : {uint8_t(100), uint8_t(255)}) {
        SCOPED_TRACE(int(alpha));
        pxltest::WriteFile(tmp_ / "half.bmp", HalfTransparentBmp(64, 32, alpha));
        {
            ChildOptions o;
            o.env = {"NO_COLOR=1"};
            const ChildResult r = Pxl({"view", "half.bmp", "-w", "40"}, o);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(HasEscape(r.out));
            const auto lines = Lines(r.out);
            ASSERT_GT(lines.size(), 4u);
            auto blank = [](const std::string &line) {
                return line.find_first_not_of(' ') == std::string::npos;
            };
            EXPECT_TRUE(blank(lines.front())) << r.out;
            EXPECT_TRUE(blank(lines.back())) << r.out;
            const std::string &middle = lines[lines.size() / 2];
            EXPECT_FALSE(blank(middle)) << r.out;
            EXPECT_TRUE(middle.starts_with("     ")) << r.out;  // the border left of the square
        }
    }
}

// ---- What the tool loads -----------------------------------------------------------------

TEST_F(ToolTest, OnlyViewMapsTheDrawingLibraries) {
    RegisterBundled();
    const fs::path bmp = Sample("start.bmp", 32, 24);
    const std::vector<std::string> drawing = {"libchafa", "libglib", "libpcre2", "pxl-view.so"};
    struct Case {
        std::string name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"convert", {"convert", bmp.string(), "-o", "start.png", "--force"}},
        {"list", {"list"}},
        {"info", {"info", bmp.string()}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string trace = LoaderTrace(c.name, c.args);
        for (const auto &lib : drawing) EXPECT_EQ(trace.find(lib), std::string::npos) << lib;
    }
    const std::string view = LoaderTrace("view", {"view", bmp.string(), "-w", "20"});
    for (const auto &lib : {"pxl-view.so", "libchafa"}) EXPECT_NE(view.find(lib), std::string::npos) << lib;
}

// The tool copied into a tree of its own (bin/pxl, lib/pxl/), whose drawing module is missing
// or broken; the libraries it links are still found through its run path.
TEST_F(ToolTest, ViewWithoutAWorkingModuleFailsAndTheRestWorks) {
    RegisterBundled();
    const fs::path bmp = Sample("m.bmp", 32, 24);
    struct Case {
        std::string name;
        std::optional<fs::path> module;  // copied in as lib/pxl/pxl-view.so
        std::string says;
    };
    pxltest::WriteFile(tmp_ / "garbage.so", std::string(4096, 'x'));
    const std::vector<Case> cases = {
        {"missing", std::nullopt, "pxl-view.so is missing"},
        {"not an object", tmp_ / "garbage.so", "cannot load"},
        {"no entry point", HandlerDir() / "pxlbmp.dll", "has no entry point PxlViewDraw"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tree = tmp_ / ("tree-" + std::to_string(&c - cases.data()));
        fs::create_directories(tree / "bin");
        fs::create_directories(tree / "lib" / "pxl");
        fs::copy_file(pxltest::PxlExe(), tree / "bin" / "pxl");
        if (c.module) fs::copy_file(*c.module, tree / "lib" / "pxl" / "pxl-view.so");
        const std::string exe = (tree / "bin" / "pxl").string();
        const ChildResult view = RunExe(exe, {"view", bmp.string()});
        EXPECT_EQ(view.status, 1);
        EXPECT_NE(view.err.find(c.says), std::string::npos) << view.err;
        EXPECT_EQ(view.out, "");
        const ChildResult conv = RunExe(exe, {"convert", bmp.string(), "-o", "m.png", "--force"});
        EXPECT_EQ(conv.status, 0) << conv.err;
        EXPECT_EQ(RunExe(exe, {"list"}).status, 0);
    }
}

// ---- The saver ----------------------------------------------------------------------------

// convert reads the registered list only down to the saver, a page at a time; its choice must
// stay the one of the whole list: the first handler in detection order that has the extension
// as a word and saves. Twelve more GIF handlers on top push the others past the first pages.
TEST_F(ToolTest, SaverIsTheFirstInDetectionOrderThatSaves) {
    RegisterBundled();
    fs::create_directories(tmp_ / "more");
    std::vector<std::string> install = {"install"};
    for (int i = 0; i < 12; ++i) {
        const fs::path copy = tmp_ / "more" / ("gif" + std::to_string(i) + ".dll");
        fs::copy_file(HandlerDir() / "pxlgif.dll", copy);
        install.push_back(copy.string());
    }
    ASSERT_EQ(Pxl(install).status, 0);
    const json list = PxlJson({"list", "--json"});
    auto expected = [&](const std::string &ext) -> const json * {
        for (const auto &h : list["handlers"]) {
            const auto &exts = h["extensions"], &caps = h["caps"];
            if (std::find(exts.begin(), exts.end(), Upper(ext)) != exts.end() &&
                std::find(caps.begin(), caps.end(), "save") != caps.end())
                return &h;
        }
        return nullptr;
    };
    auto nameOf = [&](int id) {
        for (const auto &h : list["handlers"])
            if (h["id"] == id) return h["name"].get<std::string>();
        return std::string();
    };
    // What the output is named after: of the saver's library, the first handler that saves the
    // extension and whose signature the written bytes begin with (a library may write one form
    // whichever of its handlers is called, as the TIFF one writes Intel byte order); else the
    // saver.
    auto writtenAs = [&](const json &saver, const std::string &ext, const std::string &bytes) -> const json & {
        for (const auto &h : list["handlers"]) {
            const auto &exts = h["extensions"], &caps = h["caps"];
            const std::string sig = h["signature"];
            if (h["library"] != saver["library"] || sig.empty() || sig.size() / 2 > bytes.size() ||
                std::find(exts.begin(), exts.end(), Upper(ext)) == exts.end() ||
                std::find(caps.begin(), caps.end(), "save") == caps.end())
                continue;
            std::string lead;
            for (size_t i = 0; i < sig.size() / 2; ++i) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(bytes[i]));
                lead += hex;
            }
            if (lead == sig) return h;
        }
        return saver;
    };
    const fs::path bmp = Sample("s.bmp", 24, 16);
    ASSERT_EQ(Pxl({"convert", bmp.string(), "-o", "s.gif"}).status, 0);
    for (const std::string ext : {"bmp", "dib", "png", "jpg", "jfif", "gif", "tif", "tiff", "webp"}) {
        SCOPED_TRACE(ext);
        const json *want = expected(ext);
        ASSERT_NE(want, nullptr);
        for (const fs::path &in : {bmp, tmp_ / "s.gif"}) {
            const json conv = PxlJson({"convert", "--json", in.string(), "-o", "out." + ext, "--force"});
            ASSERT_EQ(conv["results"].size(), 1u);
            const json &r = conv["results"][0];
            ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
            const json &named = writtenAs(*want, ext, pxltest::ReadFile(tmp_ / ("out." + ext)));
            EXPECT_EQ(r["saved_by"]["id"], named["id"]);
            EXPECT_EQ(r["saved_by"]["name"], named["name"]);
            EXPECT_EQ(r["loaded_by"]["name"], nameOf(r["loaded_by"]["id"].get<int>()));
        }
        const ChildResult text = Pxl({"convert", bmp.string(), "-o", "out." + ext, "--force"});
        ASSERT_EQ(text.status, 0) << text.err;
        const json &named = writtenAs(*want, ext, pxltest::ReadFile(tmp_ / ("out." + ext)));
        EXPECT_NE(text.out.find("(" + named["name"].get<std::string>() + ", "), std::string::npos) << text.out;
    }
    // Both TIFF handlers save .tif: the one named is the one whose signature was written.
    const json &tiff = writtenAs(*expected("tif"), "tif", pxltest::ReadFile(tmp_ / "out.tif"));
    EXPECT_FALSE(tiff["signature"].get<std::string>().empty());
}

// ---- Profiles that cannot be read, and files of others ----------------------------------------

// SQL run on a file by SQLite itself, as another application would.
void ForeignSql(const fs::path &file, const std::string &sql) {
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

struct UnreadableCase {
    const char *name;
    std::function<void(const fs::path &profile)> make;
    const char *reason;  // in the tool's message
};

TEST_F(ToolTest, AProfileThatCannotBeReadIsSaidSoAndTheReadingCommandsFail) {
    const fs::path bmp = Sample();
    const UnreadableCase cases[] = {
        {"random bytes", [](const fs::path &p) { pxltest::WriteFile(p, std::string(3000, '\x93')); },
         "not an SQLite database"},
        {"a registry cut short",
         [&](const fs::path &p) {
             RegisterBundled();
             const std::string head = pxltest::ReadFile(p).substr(0, 4096);
             for (const char *suffix : {"", "-wal", "-shm"}) fs::remove(p.string() + suffix);
             pxltest::WriteFile(p, head);
         },
         "damaged"},
        {"a directory", [](const fs::path &p) { fs::create_directory(p); }, "not a regular file"},
        {"a FIFO", [](const fs::path &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"a dangling link", [](const fs::path &p) { fs::create_symlink(p.parent_path() / "gone.db", p); },
         "link to nothing"},
        {"another application's database",
         [](const fs::path &p) { ForeignSql(p, "CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT)"); },
         "another application"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        profile_ = tmp_ / (std::string("unreadable-") + std::to_string(&c - cases) + ".db");
        c.make(profile_);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"list"}, {"list", "--libraries"}, {"info", bmp.string()}}) {
            SCOPED_TRACE(args[0]);
            const ChildResult r = Pxl(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(Hex(PXL_ERR_PROFILE_READ)), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("cannot be read"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        }
        const ChildResult doctor = Pxl({"doctor"});
        EXPECT_EQ(doctor.status, 1);
        EXPECT_NE(doctor.out.find("cannot be read"), std::string::npos) << doctor.out;
        const json doc = PxlJson({"doctor", "--json"}, 1);
        EXPECT_FALSE(doc["profile"]["readable"].get<bool>());
        EXPECT_FALSE(doc["healthy"].get<bool>());
    }
}

TEST_F(ToolTest, AFileThatIsNoProfileOfOursStaysByteIdenticalThroughEveryCommand) {
    const std::string lib = (HandlerDir() / "pxlpng.dll").string();
    const std::vector<std::pair<const char *, std::function<void(const fs::path &)>>> files = {
        {"another application's database",
         [](const fs::path &p) {
             ForeignSql(p, "PRAGMA journal_mode=DELETE; CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT);"
                           "INSERT INTO notes(text) VALUES('keep me')");
         }},
        {"a table of the profile's name and another shape",
         [](const fs::path &p) { ForeignSql(p, "CREATE TABLE profile(name TEXT, value TEXT)"); }},
        {"a zero-length file", [](const fs::path &p) { pxltest::WriteFile(p, ""); }},
    };
    for (const auto &[name, make] : files) {
        SCOPED_TRACE(name);
        const fs::path dir = tmp_ / ("foreign-" + std::to_string(&make - &files[0].second));
        fs::create_directories(dir);
        profile_ = dir / "profile.db";
        make(profile_);
        const std::string bytes = pxltest::ReadFile(profile_);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"list"}, {"doctor"}, {"install", lib}, {"setup"}, {"remove", "1"},
              {"remove", Upper(lib)}}) {
            SCOPED_TRACE(args[0]);
            EXPECT_EQ(Pxl(args).status, 1);
            EXPECT_EQ(pxltest::ReadFile(profile_), bytes) << "the file was changed";
        }
        // No log, no new database, no journal, no record or lock file beside it.
        EXPECT_EQ(Names(dir), std::vector<std::string>{"profile.db"});
    }
}

TEST_F(ToolTest, DoctorReportsIncompleteRegistrationsAndRelativeKeysWithTheirRepair) {
    fs::create_directories(tmp_ / "libs");
    fs::copy_file(HandlerDir() / "pxlpng.dll", tmp_ / "libs" / "pxlpng.dll");
    const std::string key = Upper((tmp_ / "libs").string()) + "\\PXLPNG.DLL";
    // By a bare name in its own directory and by a relative path: the same absolute key.
    for (const auto &[path, cwd] : {std::pair{"pxlpng.dll", tmp_ / "libs"}, std::pair{"libs/pxlpng.dll", tmp_.path()}}) {
        SCOPED_TRACE(path);
        ChildOptions options;
        options.cwd = cwd;
        const ChildResult r = Pxl({"install", "--json", path}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(json::parse(r.out)["installed"][0]["library"], key);
    }
    json doc = PxlJson({"doctor", "--json"});
    EXPECT_TRUE(doc["registry"]["incomplete"].empty());
    EXPECT_TRUE(doc["registry"]["relative_keys"].empty()) << "the tool registered a relative key";

    // A registration that lost an entry (as a crash between two single writes left it).
    {
        pxltest::ScopedEnv ini("USER_INI", profile_.string());
        ASSERT_TRUE(PrfWriteProfileString(HINI_USERPROFILE, "PXL110_FLAVORS", (key + ".1").c_str(), nullptr));
    }
    const ChildResult text = Pxl({"doctor"});
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.out.find("incomplete"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("repair: pxl remove '" + key + "'"), std::string::npos) << text.out;
    doc = PxlJson({"doctor", "--json"}, 1);
    ASSERT_EQ(doc["registry"]["incomplete"].size(), 1u);
    EXPECT_EQ(doc["registry"]["incomplete"][0]["library"], key);
    EXPECT_EQ(doc["registry"]["incomplete"][0]["faults"][0], "handler 1 has no flavor text");

    // The repair it names puts it right.
    ASSERT_EQ(Pxl({"remove", key}).status, 0);
    ASSERT_EQ(Pxl({"install", "libs/pxlpng.dll"}).status, 0);
    EXPECT_TRUE(PxlJson({"doctor", "--json"})["healthy"].get<bool>());

    // A relative key, as PxlInstallLib registers a relative path, is a risk.
    {
        pxltest::ScopedEnv ini("USER_INI", profile_.string());
        const char none[2] = {0, 0};
        ASSERT_TRUE(PrfWriteProfileData(HINI_USERPROFILE, "PXL110_DLLS", "LIBS/PXLPNG.DLL", none, 2));
    }
    doc = PxlJson({"doctor", "--json"}, 1);
    EXPECT_EQ(doc["registry"]["relative_keys"], json::array({"LIBS/PXLPNG.DLL"}));
    EXPECT_NE(Pxl({"doctor"}).out.find("relative key"), std::string::npos);
}

// ---- Files on disk: types, long paths, temporary files, modes, signals ----------------------

class FilesToolTest : public ToolTest {
protected:
    // Runs the tool under `timeout`, which kills it after a generous limit: a call that blocks
    // (an open of a FIFO) fails the test with status 137 instead of hanging the suite.
    ChildResult PxlWatched(std::vector<std::string> args) {
        args.insert(args.begin(), {"-s", "KILL", "120", pxltest::PxlExe().string()});
        return RunExe("/usr/bin/timeout", std::move(args));
    }
    // Runs the tool under `sh -c 'umask M; exec pxl ...'`.
    ChildResult PxlUnderUmask(const char *mask, std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", std::string("umask ") + mask + " && exec \"$0\" \"$@\"",
                                   pxltest::PxlExe().string()});
        return RunExe("/bin/sh", std::move(args));
    }
};

// The entries of a directory, sorted.
std::vector<std::string> EntriesOf(const fs::path &dir) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

mode_t ModeOf(const fs::path &p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

void MakeOld(const fs::path &p) {
    const std::time_t then = std::time(nullptr) - 2 * 60 * 60;
    const struct timespec times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Information comes from the information call and the colour table: a picture whose pels are
// missing is described, and only a load says it is truncated.
TEST_F(FilesToolTest, InfoLoadsNoPicture) {
    RegisterBundled();
    const fs::path full = Sample("whole.bmp", 40, 30);
    std::string bytes = pxltest::ReadFile(full);
    pxltest::WriteFile(tmp_ / "cut.bmp", bytes.substr(0, 54 + 10));
    // A PNG whose header declares 30000 x 30000 RGB pels (2.7 GB, over the bitmap cap), with
    // 100 bytes of pels.
    const uint32_t side = 30000;
    pxltest::WriteFile(tmp_ / "huge.png",
                       std::string(
                                   "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A\x00\x00\x00\x0D\x49\x48\x44\x52\x00\x00\x75\x30\x00\x00\x75\x30"
                                   "\x08\x02\x00\x00\x00\xE9\x45\x6F\xED\x00\x00\x00\x0C\x49\x44\x41\x54\x78\x9C\x63\x60\xA0\x3D\x00"
                                   "\x00\x00\x64\x00\x01\x86\x64\x3C\x35\x00\x00\x00\x00\x49\x45\x4E\x44\xAE\x42\x60\x82",
                                   69));
    ASSERT_EQ(Pxl({"convert", full.string(), "-o", "pal.gif"}).status, 0);

    const json info = PxlJson({"info", "--json", "cut.bmp", "huge.png", "pal.gif"});
    ASSERT_EQ(info["files"].size(), 3u);
    const json &cut = info["files"][0];
    EXPECT_EQ(cut["width"], 40);
    EXPECT_EQ(cut["height"], 30);
    EXPECT_EQ(cut["bits"], 24);
    EXPECT_EQ(cut["palette"], 0);
    EXPECT_EQ(cut["handler"]["name"], "Bitmap");
    EXPECT_EQ(cut["bytes"], 64);
    EXPECT_EQ(info["files"][1]["width"], side);
    EXPECT_EQ(info["files"][1]["height"], side);
    EXPECT_EQ(info["files"][1]["handler"]["name"], "PNG");
    // The colour table through the handler that answered.
    EXPECT_EQ(info["files"][2]["handler"]["name"], "GIF");
    EXPECT_EQ(info["files"][2]["palette"], PxlJson({"palette", "--json", "pal.gif"})["entries"].size());

    const ChildResult load = Pxl({"convert", "cut.bmp", "-o", "cut.png"});
    EXPECT_EQ(load.status, 1);
    EXPECT_NE(load.err.find(Hex(IFH_ERR_TRUNCATED)), std::string::npos) << load.err;
}

// A FIFO or a device is refused by its type before it is read, and a directory is said to be
// one: every command ends at once with a code.
TEST_F(FilesToolTest, FifosDevicesAndDirectoriesEndAtOnce) {
    RegisterBundled();
    ASSERT_EQ(mkfifo((tmp_ / "fifo.bmp").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((tmp_ / "fifo.dll").c_str(), 0600), 0);
    fs::create_directories(tmp_ / "dir.bmp");
    fs::create_directories(tmp_ / "dest");
    const struct {
        std::vector<std::string> args;
        APIRET code;
    } cases[] = {
        {{"info", "fifo.bmp"}, ERROR_OPEN_FAILED},
        {{"info", "/dev/zero"}, ERROR_OPEN_FAILED},
        {{"info", "dir.bmp"}, ERROR_DIRECTORY},
        {{"convert", "fifo.bmp", "-o", "out.png"}, ERROR_OPEN_FAILED},
        {{"install", "fifo.dll"}, ERROR_OPEN_FAILED},
        {{"install", "--into", "dest", "fifo.dll"}, ERROR_OPEN_FAILED},
        {{"install", "--into", "dest", "/dev/zero"}, ERROR_OPEN_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const ChildResult r = PxlWatched(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(Hex(c.code) + " " + Text(c.code)), std::string::npos) << r.err;
    }
    EXPECT_NE(Text(ERROR_DIRECTORY).find("is a directory"), std::string::npos);
    EXPECT_TRUE(EntriesOf(tmp_ / "dest").empty());
    EXPECT_FALSE(fs::exists(tmp_ / "out.png"));
}

// A relative path under 260 characters in a working directory so deep that the full path is
// longer: a picture is still found by its signature, and where the name is needed detection
// ends with "name too long" instead of working on a cut name. A path the platform cannot hold
// is refused when it is opened.
TEST_F(FilesToolTest, LongPathsAreNeverCut) {
    RegisterBundled();
    fs::path deep = tmp_.path();
    while (deep.string().size() < 300) deep /= std::string(60, 'd');
    fs::create_directories(deep);
    Sample(fs::relative(deep / "pic.bmp", tmp_.path()).string(), 8, 8);
    pxltest::WriteFile(deep / "junk.bmp", "no signature of any handler here");
    ChildOptions o;
    o.cwd = deep;
    const ChildResult ok = Pxl({"info", "--json", "pic.bmp"}, o);
    EXPECT_EQ(ok.status, 0) << ok.err;
    const ChildResult junk = Pxl({"info", "junk.bmp"}, o);
    EXPECT_EQ(junk.status, 1);
    EXPECT_NE(junk.err.find(Hex(ERROR_FILENAME_EXCED_RANGE)), std::string::npos) << junk.err;

    const std::string tooLong = std::string(200, 'x') + "/" + std::string(60, 'y') + ".bmp";
    const ChildResult refused = Pxl({"info", tooLong});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(Hex(ERROR_FILENAME_EXCED_RANGE)), std::string::npos) << refused.err;
}

// Another user who may write in the output directory replaces convert's temporary file with a
// link to a victim the moment it appears. The output is written only through the descriptor
// that created the temporary file, and a conversion succeeds only when the output's name holds
// that file after the rename: the victim stays as it was, and a reported output is never the link.
TEST_F(FilesToolTest, ConvertNeverWritesThroughAPlantedLink) {
    RegisterBundled();
    const fs::path bmp = Sample("pic.bmp", 300, 200);
    fs::create_directories(tmp_ / "out");
    pxltest::WriteFile(tmp_ / "victim", "precious");
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, (tmp_ / "out").c_str(), IN_CREATE), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> swapped{0};
    std::thread attacker([&] {
        alignas(inotify_event) char buf[4096];
        while (!stop) {
            const ssize_t n = read(watch, buf, sizeof buf);
            if (n <= 0) {
                std::this_thread::yield();
                continue;
            }
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
                const std::string name = e->len ? e->name : "";
                if (name.find(".pxl-") != std::string::npos) {
                    const fs::path p = tmp_ / "out" / name;
                    const fs::path side = tmp_ / "out" / (name + ".link");
                    std::error_code ec;
                    fs::create_symlink(tmp_ / "victim", side, ec);
                    if (!ec && ::rename(side.c_str(), p.c_str()) == 0) ++swapped;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    });
    for (int i = 0; i < 20; ++i) {
        const std::string out = "out/p" + std::to_string(i) + ".png";
        const ChildResult r = Pxl({"convert", bmp.string(), "-o", out});
        const fs::path p = tmp_ / out;
        if (r.status == 0) {
            EXPECT_FALSE(fs::is_symlink(p)) << out;
            EXPECT_EQ(PxlJson({"info", "--json", out})["files"][0]["width"], 300);
        } else {
            // The swap came between the tool's last look and its rename: the name may hold the
            // planted link (as the other user could have made it anyway), never the victim's
            // bytes changed, and the tool says the output failed.
            EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(p))) << out;
            EXPECT_NE(r.err.find("cannot rename into place"), std::string::npos) << r.err;
        }
    }
    stop = true;
    attacker.join();
    close(watch);
    EXPECT_GT(swapped.load(), 0) << "the attack never happened";
    EXPECT_EQ(pxltest::ReadFile(tmp_ / "victim"), "precious");
}

// Every file the tool makes takes its mode from the umask, never from a source: a library
// copied by install --into (0777 & ~umask, even from a world-writable source), the profile
// that the install creates and convert's output (0666 & ~umask).
TEST_F(FilesToolTest, CreatedFilesTakeTheirModeFromTheUmask) {
    const struct {
        const char *mask;
        mode_t library, data;
    } cases[] = {{"077", 0700, 0600}, {"022", 0755, 0644}, {"027", 0750, 0640}, {"002", 0775, 0664}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mask);
        const fs::path dir = tmp_ / (std::string("u") + c.mask);
        fs::create_directories(dir / "dest");
        fs::copy_file(HandlerDir() / "pxlbmp.dll", dir / "pxlbmp.dll");
        fs::permissions(dir / "pxlbmp.dll", fs::perms::all);
        profile_ = dir / "profile.db";
        ASSERT_EQ(PxlUnderUmask(c.mask, {"install", "--into", (dir / "dest").string(),
                                                (dir / "pxlbmp.dll").string()}).status, 0);
        EXPECT_EQ(ModeOf(dir / "dest" / "pxlbmp.dll"), c.library);
        EXPECT_EQ(ModeOf(profile_), c.data);  // which holds the tool's record as well
        const fs::path bmp = Sample((std::string("u") + c.mask) + "/in.bmp", 8, 8);
        ASSERT_EQ(PxlUnderUmask(c.mask, {"convert", bmp.string(), "-o", (dir / "out.bmp").string()})
                      .status, 0);
        EXPECT_EQ(ModeOf(dir / "out.bmp"), c.data);
        // Directories --out-dir makes: 0777 less the umask, as mkdir -p makes them.
        ASSERT_EQ(PxlUnderUmask(c.mask, {"convert", bmp.string(), "--to", "bmp", "--out-dir",
                                         (dir / "made" / "deeper").string()}).status, 0);
        EXPECT_EQ(ModeOf(dir / "made"), c.library);
        EXPECT_EQ(ModeOf(dir / "made" / "deeper"), c.library);
        EXPECT_EQ(ModeOf(dir / "made" / "deeper" / "in.bmp"), c.data);
    }
}

// SIGINT, SIGTERM or SIGHUP while install copies a library into a directory end the tool with
// that signal and leave no temporary copy and nothing beside the profile.
TEST_F(FilesToolTest, SignalDuringInstallLeavesNoTemporaryFiles) {
    // A large sparse source, so that the copy is still running when the signal comes.
    {
        std::ofstream big(tmp_ / "big.dll", std::ios::binary);
        big.seekp((std::streamoff{512} << 20) - 1);
        big.put('\0');
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const fs::path dest = tmp_ / ("dest" + std::to_string(sig));
        fs::create_directories(dest);
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, dest.c_str(), IN_CREATE), 0);
        ChildOptions options;
        options.env = {"USER_INI=" + profile_.string()};
        options.cwd = tmp_.path();
        options.discardOutput = true;
        pxltest::ChildProcess child({pxltest::PxlExe().string(), "install", "--into", dest.string(), "big.dll"},
                                    options);
        // The signal goes as soon as the temporary copy appears.
        alignas(inotify_event) char buf[4096];
        bool seen = false;
        while (!seen) {
            pollfd p{watch, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) break;  // generous: the copy never began
            const ssize_t n = read(watch, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
                if (e->len && std::string(e->name).starts_with(".pxlcopy-")) seen = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        child.Kill(sig);
        const ChildResult ended = child.Wait();
        close(watch);
        EXPECT_TRUE(seen);
        ASSERT_NE(ended.signal, 0) << ended.status;
        EXPECT_EQ(ended.signal, sig);
        EXPECT_TRUE(EntriesOf(dest).empty()) << EntriesOf(dest).front();
        // Nothing beside the profile but its database's own files ("profile.db-...").
        for (const auto &name : EntriesOf(tmp_.path())) EXPECT_FALSE(name.starts_with("profile.db.")) << name;
    }
}

// What a SIGKILL leaves (a copy's ".pxlcopy-" file, a temporary file of the record file that
// earlier versions kept beside the profile) is reported by
// doctor once it is older than an hour, and removed by the next install into that directory;
// younger files, which may belong to a run still going, stay and are not reported.
TEST_F(FilesToolTest, LeftoversOfKilledInstallsAreReportedAndRemovedLater) {
    fs::create_directories(tmp_ / "dest");
    ASSERT_EQ(Pxl({"install", "--into", "dest", (HandlerDir() / "pxlbmp.dll").string()}).status, 0);
    const std::string record = "profile.db.pxl-tool.json.";
    const struct {
        fs::path path;
        bool old;
    } planted[] = {
        {tmp_ / "dest" / ".pxlcopy-Old111", true},
        {tmp_ / "dest" / ".pxlcopy-New111", false},
        {tmp_ / (record + "Old222"), true},
        {tmp_ / (record + "New222"), false},
        {tmp_ / "dest" / ".pxlcopy-notours.txt", true},
    };
    for (const auto &p : planted) {
        pxltest::WriteFile(p.path, "stray");
        if (p.old) MakeOld(p.path);
    }
    json doc = PxlJson({"doctor", "--json"}, 1);
    std::vector<std::string> reported;
    for (const auto &p : doc["leftover_files"]) reported.push_back(fs::path(p.get<std::string>()).filename());
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{".pxlcopy-Old111", record + "Old222"}));
    EXPECT_NE(Pxl({"doctor"}).out.find("left over"), std::string::npos);

    ASSERT_EQ(Pxl({"install", "--into", "dest", (HandlerDir() / "pxlgif.dll").string()}).status, 0);
    for (const auto &p : planted) {
        SCOPED_TRACE(p.path);
        EXPECT_EQ(fs::exists(p.path), !p.old || p.path.filename() == ".pxlcopy-notours.txt");
    }
    doc = PxlJson({"doctor", "--json"});
    EXPECT_TRUE(doc["leftover_files"].empty());
}

}  // namespace
