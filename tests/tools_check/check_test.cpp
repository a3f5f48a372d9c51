// pxl check over test handler libraries: one built as it should be passes every check; each
// built with one fault fails the check that looks for it, for that fault's reason, and passes
// the others. Usage errors and files that are no handler libraries are refused.
#include "run_tool.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

fs::path Fixture(const std::string &name) { return fs::path(PXL_CHECK_FIXTURE_DIR) / ("check_" + name + ".dll"); }

struct Checked {
    pxltest::ChildResult run;
    json doc;
};

// `pxl check LIB --json ARGS...` in an empty profile (only the pictures made by the tool itself
// are foreign).
Checked Check(const fs::path &lib, std::vector<std::string> args = {}) {
    pxltest::TempDir dir;
    std::vector<std::string> argv = {pxltest::PxlExe().string(), "check", lib.string(), "--json"};
    argv.insert(argv.end(), args.begin(), args.end());
    pxltest::ChildOptions options;
    options.env = {"USER_INI=" + (dir / "profile.db").string()};
    options.timeoutSeconds = 300;
    Checked c{pxltest::Run(argv, options), {}};
    c.doc = json::parse(c.run.out, nullptr, false);
    return c;
}

const json *Find(const json &doc, const std::string &name) {
    for (const json &c : doc["checks"])
        if (c["name"] == name) return &c;
    return nullptr;
}

std::string Reasons(const json &check) {
    std::string all;
    for (const auto &r : check["reasons"]) all += r.get<std::string>() + "\n";
    return all;
}

TEST(PxlCheck, PassesACorrectHandlerLibraryInPlainC) {
    const Checked c = Check(Fixture("good"));
    ASSERT_FALSE(c.doc.is_discarded()) << c.run.out << c.run.err;
    EXPECT_EQ(c.run.status, 0) << c.run.out;
    EXPECT_EQ(c.doc["failed"], 0);
    EXPECT_EQ(c.doc["skipped"], 0);
    EXPECT_EQ(c.doc["checks"].size(), 12u);
    for (const json &check : c.doc["checks"]) EXPECT_EQ(check["status"], "passed") << check.dump();
    EXPECT_TRUE(c.run.err.empty()) << c.run.err;
}

struct Fault {
    const char *fixture;  // check_<fixture>.dll
    const char *check;    // the check that fails
    const char *reason;   // a part of its reason
    std::vector<std::string> args;
};

class PxlCheckFault : public ::testing::TestWithParam<Fault> {};

TEST_P(PxlCheckFault, FailsTheCheckForItsReasonAndOnlyThatOne) {
    const Fault &f = GetParam();
    const Checked c = Check(Fixture(f.fixture), f.args);
    ASSERT_FALSE(c.doc.is_discarded()) << c.run.out << c.run.err;
    EXPECT_EQ(c.run.status, 1);
    EXPECT_EQ(c.doc["ok"], false);
    const json *check = Find(c.doc, f.check);
    ASSERT_NE(check, nullptr);
    EXPECT_EQ((*check)["status"], "failed") << check->dump();
    EXPECT_NE(Reasons(*check).find(f.reason), std::string::npos) << Reasons(*check);
    for (const json &other : c.doc["checks"])
        if (other["name"] != f.check) {
            EXPECT_EQ(other["status"], "passed") << other.dump();
        }
}

INSTANTIATE_TEST_SUITE_P(
    OnePerCheck, PxlCheckFault,
    ::testing::Values(
        Fault{"describe", "describe", "wrote beyond the 1 records"},
        Fault{"records", "records", "extensions \"pxt\" are not upper case"},
        Fault{"declines", "declines", "load returned 0xFE01"},
        Fault{"truncated", "truncated", "crashed with SIGSEGV during load of own save of a 24-bit picture cut to"},
        Fault{"info", "info", "info says 38x23 24 bits, load gives 37x23 24 bits"},
        Fault{"index", "index", "image 1 of 1: load succeeded"},
        Fault{"positions", "positions", "info left the stream at 9, not 0"},
        Fault{"palette", "palette", "the colour table's count is 300"},
        Fault{"roundtrip", "roundtrip", "24-bit picture: loads back different"},
        Fault{"threads", "threads", "loads on 8 threads at once gave another result than one load alone"},
        Fault{"quiet", "quiet", "bytes on stderr (\"loading a 37x23 picture"},
        Fault{"time", "bounds", "the load took 1.", {"--time-limit", "1"}},
        Fault{"memory", "bounds", "the load's peak memory grew by ", {"--memory-limit", "32"}}),
    [](const ::testing::TestParamInfo<Fault> &p) { return std::string(p.param.fixture); });

TEST(PxlCheck, ReportsAHangAsTheCheckThatHung) {
    // The time fixture sleeps 1.5 s in its first load: a check given 1 s is stopped and named.
    const Checked c = Check(Fixture("time"), {"--only", "info", "--timeout", "1"});
    ASSERT_FALSE(c.doc.is_discarded()) << c.run.out << c.run.err;
    EXPECT_EQ(c.run.status, 1);
    const json *info = Find(c.doc, "info");
    ASSERT_NE(info, nullptr);
    EXPECT_NE(Reasons(*info).find("no answer within 1 s during load of own save"), std::string::npos)
        << Reasons(*info);
}

TEST(PxlCheck, AChildThatEndsEarlyIsReportedWithWhatItSaidAndAllItWroteIsKept) {
    pxltest::TempDir dir;
    const fs::path kept = dir / "children";
    const Checked c = Check(Fixture("exits"), {"--only", "describe,info", "--keep-child-output", kept.string()});
    ASSERT_FALSE(c.doc.is_discarded()) << c.run.out << c.run.err;
    EXPECT_EQ(c.run.status, 1);
    const json *info = Find(c.doc, "info");
    ASSERT_NE(info, nullptr);
    // The reason quotes the first line the child wrote on stderr.
    const std::string why = Reasons(*info);
    EXPECT_NE(why.find("the child process ended (status 3) during load of "), std::string::npos) << why;
    EXPECT_NE(why.find(": \"giving up on a 37x23 picture\"\n"), std::string::npos) << why;
    // The folder holds all of it, more than the report keeps, and nothing of a child that wrote
    // nothing.
    EXPECT_EQ(pxltest::ReadFile(kept / "info.stderr"), "giving up on a 37x23 picture\n" + std::string(5000, '.') + "\n");
    EXPECT_FALSE(fs::exists(kept / "info.stdout"));
    EXPECT_FALSE(fs::exists(kept / "describe.stderr"));
    EXPECT_EQ(Find(c.doc, "describe")->at("status"), "passed");

    // A folder that cannot be made is refused before any check runs.
    pxltest::WriteFile(dir / "file", "");
    const Checked bad = Check(Fixture("good"), {"--keep-child-output", (dir / "file" / "sub").string()});
    EXPECT_EQ(bad.run.status, 1);
    EXPECT_NE(bad.run.err.find("no folder for the children's output"), std::string::npos) << bad.run.err;
}

TEST(PxlCheck, OnlyAndSkipChooseTheChecks) {
    const Checked only = Check(Fixture("records"), {"--only", "describe,records"});
    ASSERT_FALSE(only.doc.is_discarded()) << only.run.out;
    EXPECT_EQ(only.doc["checks"].size(), 2u);
    EXPECT_EQ(only.run.status, 1);
    const Checked skip = Check(Fixture("records"), {"--skip", "records"});
    ASSERT_FALSE(skip.doc.is_discarded()) << skip.run.out;
    EXPECT_EQ(skip.doc["checks"].size(), 11u);
    EXPECT_EQ(skip.run.status, 0) << skip.run.out;
}

TEST(PxlCheck, GivenSamplesAreUsedInsteadOfOwnSaves) {
    pxltest::TempDir dir;
    // A 2x1 palette picture: two colours, indices 1 and 0.
    const std::string sample("PXTI\2\0\1\0\1\2\0\xff\0\0\0\0\xff\1\0", 19);
    pxltest::WriteFile(dir / "two.pxt", sample);
    // A file of another format among the samples is no fault of the library's.
    pxltest::WriteFile(dir / "notes.txt", "not a picture at all\n");
    const Checked c = Check(Fixture("good"), {(dir / "two.pxt").string(), (dir / "notes.txt").string()});
    ASSERT_FALSE(c.doc.is_discarded()) << c.run.out;
    EXPECT_EQ(c.run.status, 0) << c.run.out;
    EXPECT_EQ(c.doc["samples"], json::array({"two.pxt", "notes.txt"}));
    // Cut to its header, the sample still crashes the truncated fixture: given samples are used.
    const Checked t = Check(Fixture("truncated"), {(dir / "two.pxt").string(), "--only", "truncated"});
    EXPECT_NE(Reasons(*Find(t.doc, "truncated")).find("two.pxt cut to"), std::string::npos) << t.run.out;
}

TEST(PxlCheck, RefusesWhatIsNoHandlerLibraryAndWrongUsage) {
    pxltest::TempDir dir;
    pxltest::WriteFile(dir / "text.dll", "not a shared object");
    const Checked c = Check(dir / "text.dll", {"--only", "describe"});
    ASSERT_FALSE(c.doc.is_discarded()) << c.run.out;
    EXPECT_EQ(c.run.status, 1);
    EXPECT_NE(Reasons(*Find(c.doc, "describe")).find("the library does not give IfhQueryHandlerInfo"),
              std::string::npos);

    EXPECT_EQ(Check(dir / "missing.dll").run.status, 1);
    const Checked unknown = Check(Fixture("good"), {"--only", "nonsense"});
    EXPECT_EQ(unknown.run.status, 2);
    EXPECT_NE(unknown.run.err.find("no check named \"nonsense\""), std::string::npos) << unknown.run.err;
    EXPECT_EQ(pxltest::Run({pxltest::PxlExe().string(), "check"}).status, 2);
}

TEST(PxlCheck, TextReportNamesEachCheckAndTheCounts) {
    pxltest::TempDir dir;
    pxltest::ChildOptions options;
    options.env = {"USER_INI=" + (dir / "profile.db").string()};
    const auto run = pxltest::Run({pxltest::PxlExe().string(), "check", Fixture("palette").string()}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("FAILED   palette"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("passed   describe"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("12 checks: 11 passed, 1 failed, 0 skipped"), std::string::npos) << run.out;
}

}  // namespace
