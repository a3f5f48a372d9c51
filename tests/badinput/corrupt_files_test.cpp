// The corrupt files of the shared corpora, through the exports with every handler library of
// this tree registered: each is refused by its load (a handler's code, or no handler takes it)
// and leaves no bitmap; the information and colour-table calls end with a defined code. The
// questionable files (variants the formats leave open) load or are refused the same way. None
// may crash or hang.
#include "handler_harness.h"
#include "testsupport.h"

#include "registry/handler_list.h"

#include <pxl/pxlifh.h>
#include <pxl/pxlmain.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct File {
    std::string label;  // corpus-relative path
    fs::path path;
    bool corrupt;       // must be refused; else it may load
};

void PrintTo(const File &f, std::ostream *os) { *os << f.label; }

// Files of bmpsuite b/ that the bitmap handler loads by its own choice: the header fields that
// are wrong are ones the load does not use (image data size, file size, densities), the
// palette indices beyond the table show as black, a bit-field channel of no bits reads as 0.
// They count with the questionable files: loaded into a valid bitmap, or refused.
const char *const kLoadedByChoice[] = {"badbitssize.bmp", "baddens1.bmp", "baddens2.bmp",
                                       "badfilesize.bmp", "pal8badindex.bmp", "rgb16-880.bmp"};

bool LoadedByChoice(const std::string &name) {
    return std::find_if(std::begin(kLoadedByChoice), std::end(kLoadedByChoice),
                        [&](const char *n) { return name == n; }) != std::end(kLoadedByChoice);
}

// bmpsuite b/ (bad), PngSuite x* (corrupt), the two damaged fax files of the TIFF set; and the
// questionable ones: bmpsuite q/, the GIF suite's frames out of bounds, the TIFF directory loops.
std::vector<File> Files() {
    std::vector<File> files;
    const auto corpora = pxltest::CorporaDir();
    if (!corpora) return files;
    auto add = [&](const fs::path &dir, bool corrupt, auto &&wanted) {
        std::error_code ec;
        std::vector<fs::path> found;
        for (const auto &e : fs::directory_iterator(*corpora / dir, ec))
            if (e.is_regular_file() && wanted(e.path().filename().string())) found.push_back(e.path());
        std::sort(found.begin(), found.end());
        for (const auto &p : found) files.push_back({(dir / p.filename()).string(), p, corrupt});
    };
    auto all = [](const std::string &) { return true; };
    add("bmpsuite/b", true, [](const std::string &n) { return !LoadedByChoice(n); });
    add("bmpsuite/b", false, LoadedByChoice);
    add("pngsuite", true, [](const std::string &n) { return n[0] == 'x' && n.size() > 4 && n.substr(n.size() - 4) == ".png"; });
    add("tiff-libtiff/images", true, [](const std::string &n) { return n.rfind("testfax3_bug", 0) == 0; });
    add("bmpsuite/q", false, all);
    add("gif-suite/gifs", false, [](const std::string &n) { return n.find("out_of_bounds") != std::string::npos; });
    add("tiff-libtiff/images", false, [](const std::string &n) { return n.rfind("test_ifd_loop", 0) == 0; });
    return files;
}

std::string Name(const testing::TestParamInfo<File> &p) {
    std::string n = p.param.label;
    for (char &c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

bool HandlerCode(APIRET rc) { return rc >= 0xFE01 && rc <= 0xFE1F; }

class AllHandlers : public testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<pxltest::TempDir>();
        profile_ = std::make_unique<pxltest::ScopedEnv>("USER_INI", (*dir_ / "user.ini.db").string());
        pxl::registry::LoadHandlerList();
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(pxltest::HandlerPath(""), ec)) {
            if (e.path().extension() == ".dll") {
                ASSERT_EQ(PxlInstallLib(e.path().c_str(), nullptr), NO_ERROR) << e.path();
            }
        }
    }
    void TearDown() override {
        pxl::registry::FreeHandlerList();
        profile_.reset();
        dir_.reset();
    }

private:
    std::unique_ptr<pxltest::TempDir> dir_;
    std::unique_ptr<pxltest::ScopedEnv> profile_;
};

const auto *const g_env = testing::AddGlobalTestEnvironment(new AllHandlers);

class CorpusFile : public testing::TestWithParam<File> {};

TEST_P(CorpusFile, IsRefusedOrLoadsWithoutACrash) {
    const File &f = GetParam();
    const std::string bytes = pxltest::ReadFile(f.path);
    const std::string name = f.path.filename().string();

    {
        pxltest::Stream s = pxltest::Stream::Memory(bytes, name.c_str());
        HBITMAP bitmap = 0x77;
        USHORT handlerId = 0;
        const APIRET rc = PxlLoadImage(s.get(), nullptr, &bitmap, &handlerId, nullptr);
        if (f.corrupt) {
            EXPECT_TRUE(HandlerCode(rc) || rc == PXL_ERR_UNKNOWN_FORMAT) << "load gave " << std::hex << rc;
        } else {
            EXPECT_TRUE(rc == NO_ERROR || HandlerCode(rc) || rc == PXL_ERR_UNKNOWN_FORMAT)
                << "load gave " << std::hex << rc;
        }
        if (rc == NO_ERROR) {
            pxltest::Pixels pels;
            EXPECT_TRUE(pxltest::ReadPixels(bitmap, &pels)) << "the loaded bitmap cannot be read";
            GpiDeleteBitmap(bitmap);
        } else {
            EXPECT_EQ(bitmap, 0u) << "a refused load left a bitmap";
        }
        if (rc != NO_ERROR && rc != PXL_ERR_UNKNOWN_FORMAT) {
            // The handler that refused it: its colour table ends with a defined code too.
            pxltest::Stream again = pxltest::Stream::Memory(bytes, name.c_str());
            std::vector<uint8_t> table(IFH_COLOR_TABLE_BYTES);
            const APIRET ct = PxlLoadColorTable(again.get(), 0, table.data(), handlerId);
            EXPECT_TRUE(ct == NO_ERROR || HandlerCode(ct) || ct == PXL_ERR_UNKNOWN_FORMAT) << std::hex << ct;
        }
    }
    {
        pxltest::Stream s = pxltest::Stream::Memory(bytes, name.c_str());
        BITMAPINFOHEADER2 info{};
        info.cbFix = sizeof info;
        const APIRET rc = PxlQueryImageInfo(s.get(), 0, &info);
        EXPECT_TRUE(rc == NO_ERROR || HandlerCode(rc) || rc == PXL_ERR_UNKNOWN_FORMAT) << "info gave " << std::hex << rc;
    }
}

INSTANTIATE_TEST_SUITE_P(Corpora, CorpusFile, testing::ValuesIn(Files()), Name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusFile);

}  // namespace
