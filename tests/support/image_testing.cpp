/*
 * Shared checks for handler-library tests, with the small tools that feed them. Tests list files
 * and cut or damage their bytes, and the checks run such bytes through a HandlerLib, mostly over
 * memory streams. Results come back as GoogleTest failures or as a value the caller judges, such
 * as a decibel figure or a mismatch count. A fatal assertion returns only from its own function,
 * so output arguments may be unfilled afterwards. Checks that take a Stream start at its current
 * position and do not seek first.
 */
#include "image_testing.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <sstream>
#include <thread>

namespace pxltest {

std::string TestNameOf(std::string_view file) {
    // Without a dot, find gives npos and substr keeps the whole name. For example, "a-b.c.png" is
    // cut to "a-b" and becomes "a_b".
    std::string n = file.empty() ? "absent" : std::string(file.substr(0, file.find('.')));
    std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return n;
}

std::string FileTestName(const testing::TestParamInfo<std::string> &info) { return TestNameOf(info.param); }

std::vector<std::string> SortedFiles(const std::filesystem::path &dir, std::string_view extension) {
    std::vector<std::string> names;
    if (!dir.empty() && std::filesystem::is_directory(dir))
        for (const auto &e : std::filesystem::directory_iterator(dir))
            if (e.path().extension() == extension) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting keeps the list the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

// The seed must hold at least one byte and maxFlips must not be 0, since both serve as divisors.
std::string Damaged(const std::string &seed, std::mt19937 &rng, unsigned maxFlips) {
    std::string bytes = seed;
    const int flips = 1 + int(rng() % maxFlips);
    // Since C++17 the right side is evaluated first, so the new byte is drawn before its position.
    // Changing the number or order of draws changes the copies a given seed produces.
    for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] = char(rng());
    // The new length is 0 to size - 1, so a cut copy loses at least one byte and may be empty.
    if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
    return bytes;
}

double Psnr(const Pixels &a, const Pixels &b, bool opaqueOnly) {
    double se = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.bgra.size(); i += 4) {
        if (opaqueOnly && a.bgra[i + 3] != 255) continue;
        for (int c = 0; c < 3; ++c, ++n) se += std::pow(double(a.bgra[i + c]) - b.bgra[i + c], 2);
    }
    // A zero sum also covers the case of no pel compared. With each sample off by 1, se equals n
    // (three samples a pel) and the result is 10 * log10(65025), about 48.1 dB.
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * n / se);
}

void ExpectRecord(const HandlerInfo &record, const char *name, const char *extensions,
                  std::string_view signature, const std::string &caps, const std::string &mime) {
    EXPECT_STREQ(record.name, name);
    EXPECT_STREQ(record.extensions, extensions);
    ASSERT_EQ(record.signatureLength, signature.size());
    EXPECT_EQ(std::memcmp(record.signature, signature.data(), signature.size()), 0);
    const std::string flavors = record.flavors;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(flavors.rfind("caps=" + caps + ";", 0), 0u) << flavors;
    EXPECT_NE(flavors.find(";mime=" + mime + ";"), std::string::npos) << flavors;
    EXPECT_NE(flavors.find(";desc="), std::string::npos) << flavors;
}

const std::set<std::string> &HandlerEntryPoints() {
    static const std::set<std::string> names = {"IfhGetColorTable",    "IfhImageProp",      "IfhLoadImage",
                                                "IfhQueryHandlerInfo", "IfhQueryImageInfo", "IfhSaveImage"};
    return names;
}

int ExportedNames(const std::filesystem::path &library, std::set<std::string> *names) {
    std::string out;
    const int rc = RunChild({"/usr/bin/nm", "-D", "--defined-only", library.string()}, {}, &out);
    std::istringstream lines(out);
    // The name follows the last space of an nm line; without a space, npos + 1 wraps to 0 and the
    // whole line is taken.
    for (std::string line; std::getline(lines, line);) names->insert(line.substr(line.rfind(' ') + 1));
    return rc;
}

void ExpectDeclined(const HandlerLib &lib, const std::string &prefix, const std::string &bytes,
                    const DeclineChecks &checks) {
    const ULONG at = ULONG(prefix.size());
    Stream s = Stream::Memory(prefix + bytes);
    ASSERT_EQ(GsiSetPos(s.get(), LONG(at), GSI_SEEK_BEGIN, nullptr), 0u);
    ULONG pos = 0;

    // No call below is preceded by a seek, so each relies on the one before having put the stream
    // back.
    HBITMAP hbm = 0;
    EXPECT_EQ(lib.Load(s.get(), &hbm), APIRET(PXL_ERR_UNKNOWN_FORMAT));
    EXPECT_EQ(hbm, 0u);
    if (checks.positionAfterLoad) {
        GsiQueryPos(s.get(), &pos);
        EXPECT_EQ(pos, at);
    }

    BITMAPINFOHEADER2 info{};
    info.cbFix = sizeof info;
    EXPECT_EQ(lib.Info(s.get(), &info), APIRET(PXL_ERR_UNKNOWN_FORMAT));
    std::vector<RGB2> table;
    EXPECT_EQ(lib.ColorTable(s.get(), &table), APIRET(PXL_ERR_UNKNOWN_FORMAT));
    if (checks.imageCount) {
        ULONG count = 0;
        EXPECT_EQ(lib.Prop(s.get(), 1, IFH_PROP_IMAGE_COUNT, &count, sizeof count), APIRET(PXL_ERR_UNKNOWN_FORMAT));
    }
    if (checks.commentBuffer) {
        std::vector<char> text(checks.commentBuffer);
        EXPECT_EQ(lib.Prop(s.get(), 1, IFH_PROP_COMMENT, text.data(), text.size()), APIRET(PXL_ERR_UNKNOWN_FORMAT));
    }
    GsiQueryPos(s.get(), &pos);
    EXPECT_EQ(pos, at);
}

void ExpectTooLargeToLoad(const HandlerLib &lib, const std::string &bytes, uint32_t width, uint32_t height,
                          const std::vector<USHORT> &loadParam2s) {
    BITMAPINFOHEADER2 info;
    EXPECT_EQ(lib.InfoBytes(bytes, &info), 0u);
    EXPECT_EQ(info.cx, width);
    EXPECT_EQ(info.cy, height);
    for (USHORT loadParam2 : loadParam2s) {
        Bitmap bmp;
        EXPECT_EQ(lib.LoadBytes(bytes, &bmp, 0, loadParam2), APIRET(IFH_ERR_TOO_LARGE)) << "loadParam2 " << loadParam2;
        EXPECT_EQ(bmp.get(), 0u);
    }
}

void ExpectCutsRefused(const HandlerLib &lib, const std::string &whole, const std::vector<size_t> &cuts,
                       const std::string &name, const std::function<void(const std::string &cut)> &more) {
    for (size_t cut : cuts) {
        SCOPED_TRACE((name.empty() ? "" : name + " ") + "cut at " + std::to_string(cut));
        // substr clamps, so a cut at or past the end would load the whole file; cuts must be
        // shorter than that.
        const std::string part = whole.substr(0, cut);
        Bitmap bmp;
        const APIRET rc = lib.LoadBytes(part, &bmp);
        EXPECT_TRUE(IsHandlerCode(rc)) << std::hex << rc;
        EXPECT_EQ(bmp.get(), 0u);
        if (more) more(part);
    }
}

void ExpectInfoInPlace(const HandlerLib &lib, const Stream &s, ULONG at, BITMAPINFOHEADER2 *info,
                       USHORT infoParam) {
    *info = BITMAPINFOHEADER2{};
    info->cbFix = sizeof *info;
    ASSERT_EQ(lib.Info(s.get(), info, infoParam), 0u);
    ULONG pos = 0;
    GsiQueryPos(s.get(), &pos);
    EXPECT_EQ(pos, at) << "info leaves the stream where the image begins";
}

void LoadInsideAndAlone(const HandlerLib &lib, const Stream &s, std::string_view image, USHORT loadParam1,
                        Pixels *inside, Pixels *alone) {
    Bitmap in, own;
    // The handles go straight into their owners, so the bitmaps are deleted even when a later
    // assertion returns early.
    ASSERT_EQ(lib.Load(s.get(), in.out(), loadParam1), 0u);
    ASSERT_EQ(lib.LoadBytes(image, &own, loadParam1), 0u);
    ASSERT_TRUE(ReadPixels(in.get(), inside));
    ASSERT_TRUE(ReadPixels(own.get(), alone));
}

int ThreadedLoadMismatches(const std::vector<std::string> &files,
                           const std::function<APIRET(const std::string &, Bitmap *)> &load) {
    struct Result {
        APIRET rc = 0;
        std::vector<uint8_t> pels;
    };
    auto loadOne = [&](const std::string &bytes) {
        Result r;
        Bitmap bmp;
        r.rc = load(bytes, &bmp);
        Pixels px;
        if (r.rc == 0 && ReadPixels(bmp.get(), &px)) r.pels = std::move(px.bgra);
        return r;
    };
    // Filled before any thread starts and only read afterwards, so the threads share it without a
    // lock.
    std::vector<Result> expected;
    for (const std::string &f : files) expected.push_back(loadOne(f));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                for (size_t i = 0; i < files.size(); ++i) {
                    // With three files, thread 1 goes 1, 2, 0 while thread 0 goes 0, 1, 2, so
                    // different files are loaded side by side. An empty list never reaches this
                    // modulo.
                    const size_t k = (i + size_t(t)) % files.size();
                    const Result r = loadOne(files[k]);
                    if (r.rc != expected[k].rc || r.pels != expected[k].pels) ++mismatches;
                }
        });
    // The threads use locals of this function by reference, so they must end before it returns.
    for (auto &th : threads) th.join();
    return mismatches.load();
}

}  // namespace pxltest
