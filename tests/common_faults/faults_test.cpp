// The fault-injection seam: which pass of an armed site fails, what arming replaces and resets,
// what it refuses, and the environment form as a child process reads it.
#include <pxlfaults.h>

#include "testsupport.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace {

// TearDown disarms just these sites, so a site that a test arms must be listed here, or its arming
// reaches the next test.
constexpr ULONG kSites[] = {PXL_FAULT_PROFILE_WRITE, PXL_FAULT_RUNTIME_START,
                            PXL_FAULT_COLORTABLE_BUFFER, PXL_FAULT_RECORD_BLOCK};

// "1" for each pass of `site` that fails, "0" for each other.
std::string Pass(ULONG site, int times) {
    // Each PxlTestFaultDue call is itself a pass and advances the site's count, so two Pass calls
    // in a row continue one sequence. A kill that came due here would end the test program, so
    // kills are armed only in the probe.
    std::string out;
    for (int i = 0; i < times; ++i) out += PxlTestFaultDue(site) ? '1' : '0';
    return out;
}

class FaultSeam : public ::testing::Test {
protected:
    // What is armed belongs to the process and outlives the fixture object.
    void TearDown() override {
        for (ULONG site : kSites) PxlTestArmFault(site, 0, PXL_FAULT_FAIL);
    }
};

TEST_F(FaultSeam, AnArmedSiteActsOnItsNthPassOnlyAndCountsEveryPass) {
    struct Case {
        const char *what;
        ULONG after, action;
        int passes;
        const char *due;
    } cases[] = {
        {"fail at 3", 3, PXL_FAULT_FAIL, 5, "00100"},
        {"fail at the very next", 1, PXL_FAULT_FAIL, 3, "100"},
        {"disarmed", 0, PXL_FAULT_FAIL, 3, "000"},
    };
    for (ULONG site : kSites) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(site) + ": " + c.what);
            // Arming also sets the pass count to 0, so the count checked below holds this case's
            // passes alone.
            ASSERT_EQ(PxlTestArmFault(site, c.after, c.action), NO_ERROR);
            // Another site's passes neither use up this one's count nor add to its passes.
            for (ULONG other : kSites) {
                if (other == site) continue;
                EXPECT_EQ(Pass(other, 4), "0000");
            }
            EXPECT_EQ(Pass(site, c.passes), c.due);
            // Passes after the failing one count too, as do those of a disarmed site: "fail at 3"
            // ends at 5, "disarmed" at 3.
            EXPECT_EQ(PxlTestFaultPasses(site), ULONG(c.passes));
        }
    }
}

TEST_F(FaultSeam, ArmingReplacesWhatWasArmedAndStartsTheCountAgain) {
    ASSERT_EQ(PxlTestArmFault(PXL_FAULT_PROFILE_WRITE, 2, PXL_FAULT_FAIL), NO_ERROR);
    EXPECT_EQ(Pass(PXL_FAULT_PROFILE_WRITE, 1), "0");
    // One pass is already used. Had the count run on, the next pass would be the second and give
    // "100"; a fresh count gives "010".
    ASSERT_EQ(PxlTestArmFault(PXL_FAULT_PROFILE_WRITE, 2, PXL_FAULT_FAIL), NO_ERROR);
    EXPECT_EQ(PxlTestFaultPasses(PXL_FAULT_PROFILE_WRITE), 0u);
    EXPECT_EQ(Pass(PXL_FAULT_PROFILE_WRITE, 3), "010") << "the count runs from the second arming";
    ASSERT_EQ(PxlTestArmFault(PXL_FAULT_PROFILE_WRITE, 1, PXL_FAULT_FAIL), NO_ERROR);
    // If the arming at 1 were still in force, the first pass below would fail and give "10".
    ASSERT_EQ(PxlTestArmFault(PXL_FAULT_PROFILE_WRITE, 0, PXL_FAULT_FAIL), NO_ERROR);
    EXPECT_EQ(Pass(PXL_FAULT_PROFILE_WRITE, 2), "00") << "0 disarms";
}

TEST_F(FaultSeam, UnknownSitesAndActionsAreRefusedAndChangeNothing) {
    // The last two refused calls name this same site with a count of 1. Had either taken effect
    // with a failing action, the final check would see "100" instead of "010".
    ASSERT_EQ(PxlTestArmFault(PXL_FAULT_RECORD_BLOCK, 2, PXL_FAULT_FAIL), NO_ERROR);
    struct Case {
        ULONG site, action;
    } refused[] = {{0, PXL_FAULT_FAIL}, {PXL_FAULT_SITE_LIMIT, PXL_FAULT_FAIL},
                   {0xFFFFFFFFu, PXL_FAULT_KILL}, {PXL_FAULT_RECORD_BLOCK, PXL_FAULT_KILL + 1},
                   {PXL_FAULT_RECORD_BLOCK, 0xFFFFFFFFu}};
    for (const Case &c : refused) {
        SCOPED_TRACE(std::to_string(c.site) + " " + std::to_string(c.action));
        EXPECT_EQ(PxlTestArmFault(c.site, 1, c.action), ULONG(ERROR_INVALID_PARAMETER));
    }
    // Asking about an unknown site is harmless: it never comes due, and the pass just made is not
    // counted.
    for (ULONG site : {0u, ULONG(PXL_FAULT_SITE_LIMIT)}) {
        EXPECT_FALSE(PxlTestFaultDue(site));
        EXPECT_EQ(PxlTestFaultPasses(site), 0u);
    }
    EXPECT_EQ(Pass(PXL_FAULT_RECORD_BLOCK, 3), "010") << "the refused calls left the arming alone";
}

// ---- PXL_TEST_FAULTS in a child process ---------------------------------------------------

struct ProbeRun {
    // The exit code, or 128 plus the signal number when a signal ended the probe, so SIGKILL gives
    // 137.
    int status;
    std::string out;
};

ProbeRun Probe(const std::string &faults, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {PXL_FAULTS_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    ProbeRun r;
    r.status = pxltest::RunChild(argv, {"PXL_TEST_FAULTS=" + faults}, &r.out);
    return r;
}

// The arguments use site numbers while the variable uses names, so both must stay in step:
// profile-write is 1, runtime-start 2, colortable-buffer 3 and record-block 4. With
// "runtime-start=2" the probe prints 0, p1, 1, p2, joined as "0p11p2". With "record-block=2:kill"
// the second pass never returns, which leaves only the first "0".
TEST(FaultSeamEnvironment, ArmsTheSitesItNamesInAChildProcess) {
    struct Case {
        const char *faults;
        std::vector<std::string> args;
        const char *out;
        int status;
    } cases[] = {
        {"profile-write=3", {"pass", "1", "pass", "1", "pass", "1", "pass", "1"}, "0010", 0},
        {"profile-write=1:fail", {"pass", "1", "pass", "1"}, "10", 0},
        {"record-block=2:kill", {"pass", "4", "pass", "4", "pass", "4"}, "0", 128 + SIGKILL},
        {"runtime-start=2", {"pass", "2", "passes", "2", "pass", "2", "passes", "2"}, "0p11p2", 0},
        {"profile-write=2,colortable-buffer=1",
         {"pass", "3", "pass", "1", "pass", "1", "pass", "3"}, "1010", 0},
        {"", {"pass", "1", "passes", "1"}, "0p1", 0},
        // An arming call comes after the environment was read, and replaces what it armed.
        {"profile-write=1", {"arm", "1", "2", "0", "pass", "1", "pass", "1"}, "a001", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults);
        const ProbeRun r = Probe(c.faults, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
}

// The bad part is quoted as written, and an empty part is an error too, so a trailing or doubled
// comma is refused. 4294967296 is one more than 32 bits hold. Names match by exact case.
TEST(FaultSeamEnvironment, AValueThatDoesNotParseEndsTheProcessNamingThePart) {
    struct Case {
        const char *faults;
        const char *part;
    } cases[] = {
        {"profile-write", "profile-write"},
        {"nosuch=1", "nosuch=1"},
        {"=1", "=1"},
        {"profile-write=", "profile-write="},
        {"profile-write=x", "profile-write=x"},
        {"profile-write=-1", "profile-write=-1"},
        {"profile-write=4294967296", "profile-write=4294967296"},
        {"profile-write=1:explode", "profile-write=1:explode"},
        {"profile-write=1:count", "profile-write=1:count"},
        {"profile-write=1:", "profile-write=1:"},
        {"profile-write=1,", ""},
        {"record-block=1,,profile-write=1", ""},
        {"PROFILE-WRITE=1", "PROFILE-WRITE=1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults);
        const ProbeRun r = Probe(c.faults, {"pass", "1"});
        EXPECT_EQ(r.status, 128 + SIGABRT);
        EXPECT_NE(r.out.find("PXL_TEST_FAULTS: cannot read \"" + std::string(c.part) + "\" in \"" +
                             c.faults + "\""),
                  std::string::npos)
            << r.out;
        // The search starts at the first newline because the message itself can quote digits, as
        // in "nosuch=1". A pass made after it would have printed 0 or 1.
        EXPECT_EQ(r.out.find_first_of("01", r.out.find('\n')), std::string::npos)
            << "no pass was made";
    }
}

}  // namespace
